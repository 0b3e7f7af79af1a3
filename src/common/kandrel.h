// The one internal header of the library: arithmetic guarantees, R's API, and the
// helpers that every kernel shares (argument checks, group indexing, result set-up).
// Include it first in every source file, before any other header.
#ifndef KANDREL_KANDREL_H
#define KANDREL_KANDREL_H

// Every sum is formed one rounded operation at a time. Forbid the compiler from fusing a
// multiply and an add into one FMA, whatever -march or -O a user's Makevars sets.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__FAST_MATH__)
#error "Kandrel's kernels rely on IEEE arithmetic in a fixed order: build without -ffast-math"
#endif

#define R_NO_REMAP
#include <Rinternals.h>

#include <climits>
#include <cstddef>

namespace kandrel {

// ---- errors -------------------------------------------------------------------------
// All messages read "<entry>: <what is wrong>". Each raises an R error and does not
// return; callers make sure no object with a destructor is alive at that point.

[[noreturn]] void fail(const char *entry, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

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

// The length of a vector whose length defines n (vectors longer than INT_MAX are
// refused by doubles_arg and ints_arg).
int count_of(const Doubles &x, const char *entry, const char *arg);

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

// The caller's count of group k as a divisor; an NA count is refused (any other value,
// zero and negative ones included, is used as given).
[[noreturn]] void bad_count(const char *entry, int k) __attribute__((cold, noinline));
inline double count_divisor(const int *counts, int k, const char *entry) {
  if (counts[k] == NA_INTEGER) bad_count(entry, k);
  return static_cast<double>(counts[k]);
}

// ---- shared loops -------------------------------------------------------------------

// f(i, g) for every observation i in ascending order, g its group index.
template <class F>
inline void each_obs(const Codes &c, R_xlen_t n, F f) {
  for (R_xlen_t i = 0; i < n; ++i) f(i, group_index(c, i));
}

// acc[g] += term(i, g) for every observation i in ascending order: the one group-sum
// loop, each group's terms arriving in ascending observation order.
template <class Term>
inline void group_sum(const Codes &c, R_xlen_t n, double *acc, Term term) {
  each_obs(c, n, [&](R_xlen_t i, int g) { acc[g] += term(i, g); });
}

// ---- numbers ------------------------------------------------------------------------

// Zero-guarded reciprocal: 1/x, but exactly 0 for x = +0 or -0 (NaN stays NaN).
inline double recip0(double x) { return x != 0.0 ? 1.0 / x : 0.0; }

inline void set_zero(double *x, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) x[i] = 0.0;
}

// A fresh double vector's data, zero-filled.
inline double *zeroed(SEXP x) {
  double *p = REAL(x);
  set_zero(p, XLENGTH(x));
  return p;
}

// ---- kernels shared between entry points ------------------------------------------

// Sum-to-zero effects of a balanced layout with m observations per group, written into
// E (K = c.n_groups elements, zeroed by the caller). One column of Anovamean/Anovabmean.
void balanced_effects(const Codes &c, R_xlen_t n, const double *y, int m, double *E);

// S, the sum of the zero-guarded reciprocals of var[0..K-1] in ascending order.
double total_weight(const double *var, int K);

// Sum-to-zero effects with group weights recip0(var[g]) and their total S, written into
// E (zeroed by the caller). One column of UAnovamean/UAnovabmean.
void weighted_effects(const Codes &c, R_xlen_t n, const double *y, const double *var,
                      double S, double *E);

// The factors of the product M = a·b of the effect-variance kernels: a is an r × q double
// matrix, b a double vector read as q × r (column-major), holding at least r·q elements.
// M[k, j] = sum over l of a[k + r·l]·b[l + q·j]; it is never stored.
struct Product {
  const double *a;
  const double *b;
  int r;
  int q;
};
// Both read and checked (types, and the length of b) for the named entry point.
Product product_args(SEXP a, SEXP b, const char *entry);

}  // namespace kandrel

#endif
