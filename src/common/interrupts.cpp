// The count of work between two looks at R's interrupt flag (see work_done).
#include "common/interrupts.h"

namespace kandrel {

R_xlen_t work_left = kPollWork;

void poll_interrupt() {
  // Reset first: R_CheckUserInterrupt does not return when an interrupt is pending.
  work_left = kPollWork;
  R_CheckUserInterrupt();
}

}  // namespace kandrel
