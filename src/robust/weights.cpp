// Weights of one reweighting step of a robust M-estimate, psi(z)/z per residual:
// Huber (.C; scale and constant from the caller), HuberWeight (standardized residuals,
// constant 2.5) and TukeyWeight (biweight, band |r| < k*s).
#include "common/kandrel.h"
#include "common/entry_points.h"

#include <cmath>

using namespace kandrel;

void Huber(double *r, double *w, int *n_obs, double *scale, double *k) {
  const int n = *n_obs;
  if (n <= 0) return;  // w is left as the caller gave it
  const double s = *scale, c = *k;
  const double b = s * c;
  // Every weight is written below, so w needs no zero-filling first. A NaN residual
  // fails the band test and gets weight 1.
  // Two weights at a time, each lane evaluated in the scalar order: r/s, its absolute
  // value, k divided by that; the band test |r| > s*k picks it or 1.
  const v2d ss = splat2(s), cc = splat2(c), bb = splat2(b), one = splat2(1.0);
  write_pairs(
      w, n,
      [&](R_xlen_t i) {
        const v2d r2 = load2(r + i);
        return select_gt(abs2(r2), bb, cc / abs2(r2 / ss), one);
      },
      [&](R_xlen_t i) { return std::fabs(r[i]) > b ? c / std::fabs(r[i] / s) : 1.0; });
}

SEXP HuberWeight(SEXP z) {
  const char *entry = "HuberWeight";
  const Doubles zv = doubles_arg(z, entry, "z");
  const int n = count_of(zv, entry, "z");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  double *o = REAL(out);
  const double *x = zv.data;
  // Two weights at a time: both lanes' quotients are formed and the band test picks.
  const v2d c = splat2(2.5), one = splat2(1.0);
  write_pairs(
      o, n,
      [&](R_xlen_t i) {
        const v2d a = abs2(load2(x + i));
        return select_gt(a, c, c / a, one);
      },
      [&](R_xlen_t i) { return std::fabs(x[i]) > 2.5 ? 2.5 / std::fabs(x[i]) : 1.0; });
  Rf_unprotect(1);
  return out;
}

SEXP TukeyWeight(SEXP r, SEXP scale, SEXP k) {
  const char *entry = "TukeyWeight";
  const Doubles rv = doubles_arg(r, entry, "r");
  const int n = count_of(rv, entry, "r");
  const double s = double_scalar(scale, entry, "scale");
  const double c = double_scalar(k, entry, "k");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  double *o = REAL(out);
  const double *x = rv.data;
  const double b = c * s;
  // Two weights at a time, each lane as the scalar loop below: "b > |r|" so that a NaN
  // residual falls outside the band (weight 0), u = r/b, and 1 - u*u formed once, squared.
  const v2d bb = splat2(b), one = splat2(1.0), zero = splat2(0.0);
  write_pairs(
      o, n,
      [&](R_xlen_t i) {
        const v2d r2 = load2(x + i);
        const v2d u = r2 / bb;
        const v2d f = one - u * u;
        return select_gt(bb, abs2(r2), f * f, zero);
      },
      [&](R_xlen_t i) {
        if (!(b > std::fabs(x[i]))) return 0.0;
        const double u = x[i] / b;
        const double f = 1.0 - u * u;
        return f * f;
      });
  Rf_unprotect(1);
  return out;
}
