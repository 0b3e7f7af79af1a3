// What the robust family's summaries share: their arguments.
#ifndef KANDREL_ROBUST_H
#define KANDREL_ROBUST_H

#include "common/arguments.h"

namespace kandrel {

// The residuals r of a fit (n, their number) with p parameters, the current scale s and
// the tuning constant k, as Robustobj, Robustvar, Huberscale and Tukeyscale read them;
// Robustobj has no n_params (nullptr, p = 0).
struct RobustFit {
  const double *r;
  int n;
  int p;
  double s;
  double k;
};

inline RobustFit robust_args(const char *entry, SEXP r, SEXP n_params, SEXP scale, SEXP k) {
  const Doubles rv = doubles_arg(r, entry, "r");
  const int p = n_params ? count_scalar(n_params, entry, "n_params") : 0;
  const double s = double_scalar(scale, entry, "scale");
  return RobustFit{rv.data, count_of(rv), p, s, double_scalar(k, entry, "k")};
}

}  // namespace kandrel

#endif
