// What the kernels assume of the platform, checked when the library is compiled.
#include "common/exact.h"

#include <cfloat>
#include <limits>

static_assert(sizeof(int) == 4, "R's integers are 32-bit ints");
static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE 754");
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double at every step");
static_assert(sizeof(R_xlen_t) >= 8, "index arithmetic on matrices needs 64 bits");
