// The arguments of the entry points: the one voice of their errors, the readers and
// checks of vectors, matrices and scalars, and group codes checked where they are read.
#ifndef KANDREL_ARGUMENTS_H
#define KANDREL_ARGUMENTS_H

#include "common/exact.h"

namespace kandrel {

// All messages read "<entry>: <what is wrong>". Each raises an R error and does not
// return; callers make sure no object with a destructor is alive at that point.

[[noreturn]] void fail(const char *entry, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The plural ending of a noun counted n times: "" for 1, "s" otherwise.
inline const char *plural(long long n) { return n == 1 ? "" : "s"; }

// ---- arguments of the .Call entry points -------------------------------------------

struct Doubles {
  const double *data;
  R_xlen_t length;
};
struct Ints {
  const int *data;
  R_xlen_t length;
};
struct Matrix {
  const double *data;
  int rows;
  int cols;
};

Doubles doubles_arg(SEXP x, const char *entry, const char *arg);
Ints ints_arg(SEXP x, const char *entry, const char *arg);
Matrix matrix_arg(SEXP x, const char *entry, const char *arg);

// The length of a vector read by doubles_arg, whose length defines n, as an int: it
// refused any vector longer than INT_MAX.
inline int count_of(const Doubles &x) { return static_cast<int>(x.length); }

// First element of a length-1 (or longer) argument.
double double_scalar(SEXP x, const char *entry, const char *arg);
int int_scalar(SEXP x, const char *entry, const char *arg);
// An integer size or count: not NA and at least `least`.
int size_scalar(SEXP x, const char *entry, const char *arg, int least);
// A count that enters arithmetic: any value but NA.
int count_scalar(SEXP x, const char *entry, const char *arg);
// A size passed to a .C entry point as an int array.
int size_value(int value, const char *entry, const char *arg, int least);
// A count passed to a .C entry point that enters arithmetic: any value but NA.
int count_value(int value, const char *entry, const char *arg);

// `have` elements where `need` are required; `why` says where `need` comes from.
void need_length(R_xlen_t have, R_xlen_t need, const char *entry, const char *arg,
                 const char *why);

// ---- group codes --------------------------------------------------------------------

// A group code vector together with the range it must lie in, 1..n_groups. The code of
// each observation is checked in the pass that reads it: a separate validation pass
// would cost as much as the kernel's own pass.
struct Codes {
  const int *code;
  int n_groups;
  const char *entry;
  const char *arg;
  // Where n_groups comes from when no argument holds it, e.g. "the length of 'means'".
  const char *range_of = nullptr;
};

[[noreturn]] void bad_code(const Codes &c, R_xlen_t i) __attribute__((cold, noinline));

// Index (code - 1) of observation i, or an R error when the code is outside 1..n_groups
// (NA included). The unsigned difference wraps every bad code, NA too, above the range.
inline int group_index(const Codes &c, R_xlen_t i) {
  const unsigned g = static_cast<unsigned>(c.code[i]) - 1u;
  if (g >= static_cast<unsigned>(c.n_groups)) bad_code(c, i);
  return static_cast<int>(g);
}

// A vector of observations x (n, its length) with the n codes of their groups in
// `group`, as the entry points that take both read them first.
struct Grouped {
  const double *x;
  int n;
  const int *group;
  const char *entry;
  // The codes, to lie in 1..n_groups; range_of as in Codes.
  Codes codes(int n_groups, const char *range_of = nullptr) const {
    return Codes{group, n_groups, entry, "group", range_of};
  }
};
Grouped grouped_args(SEXP x, SEXP group, const char *entry, const char *x_name);

// The caller's count of group k as a divisor; an NA count is refused (any other value,
// zero and negative ones included, is used as given).
[[noreturn]] void bad_count(const char *entry, int k) __attribute__((cold, noinline));
inline double count_divisor(const int *counts, int k, const char *entry) {
  if (counts[k] == NA_INTEGER) bad_count(entry, k);
  return static_cast<double>(counts[k]);
}

}  // namespace kandrel

#endif
