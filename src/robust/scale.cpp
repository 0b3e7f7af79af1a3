// One step of the M-estimate of scale for each psi function, from the residuals r of a
// fit with p parameters, the current scale s and the tuning constant k.
// Huberscale: the next squared scale, sum clip(r, -k*s, k*s)^2 / ((n - p) * beta) with
//   beta = E[min(Z^2, k^2)] for a standard normal Z.
// Tukeyscale: the new scale sigma solving sum rho(r/(k*sigma)) = (n - p) * E[rho(Z/k)]
//   for the residuals inside the band |r| <= k*s, a cubic in t = 1/sigma^2 solved by
//   Cardano's formula.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "robust/robust.h"

#include <cmath>

// Last: Rmath.h defines macros for short names (beta, sign, ...) that must not reach
// other headers. The distribution functions are called by their full Rf_ names.
#include <Rmath.h>

using namespace kandrel;

SEXP Huberscale(SEXP r, SEXP n_params, SEXP scale, SEXP k) {
  const char *entry = "Huberscale";
  const RobustFit f = robust_args(entry, r, n_params, scale, k);
  const int n = f.n, p = f.p;
  const double s = f.s, c = f.k;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 1));
  const double k2 = c * c;
  const double P3 = Rf_pchisq(k2, 3.0, 1, 0);
  const double P1 = Rf_pchisq(k2, 1.0, 1, 0);
  const double tail = (1.0 - P1) * k2;
  const double lo = (-c) * s, hi = c * s;
  const double *x = f.r;
  double sum = 0.0;
  in_chunks(n, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) {
      // Below, then above: a NaN residual fails both tests and is kept as it is.
      const double v = x[i] < lo ? lo : (x[i] > hi ? hi : x[i]);
      sum += v * v;
    }
  });
  const double np = static_cast<double>(static_cast<long long>(n) - p);
  REAL(out)[0] = sum / (np * (P3 + tail));
  Rf_unprotect(1);
  return out;
}

SEXP Tukeyscale(SEXP r, SEXP n_params, SEXP scale, SEXP k) {
  const char *entry = "Tukeyscale";
  const RobustFit f = robust_args(entry, r, n_params, scale, k);
  const int n = f.n, p = f.p;
  const double s = f.s, c = f.k;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 1));

  const double k2 = c * c;
  const double P3 = Rf_pchisq(k2, 3.0, 1, 0);
  const double P5 = Rf_pchisq(k2, 5.0, 1, 0);
  const double k4 = (c * k2) * c;
  const double P7 = Rf_pchisq(k2, 7.0, 1, 0);
  const double Phi = Rf_pnorm5(c, 0.0, 1.0, 1, 0);

  // Residuals inside the band (NaN included) add their rho coefficients; those outside
  // count 1 each. The powers are the library's pow, not repeated products.
  const double b = c * s;
  const double *x = f.r;
  double n_out = 0.0, S2 = 0.0, S4 = 0.0, S6 = 0.0;
  in_chunks(n, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) {
      if (std::fabs(x[i]) > b) {
        n_out = n_out + 1.0;
      } else {
        const double v = x[i] / c;
        S6 = std::pow(v, 6.0) + S6;
        S4 = std::pow(v, 4.0) * (-3.0) + S4;
        S2 = (v * v) * 3.0 + S2;
      }
    }
  });

  // e = E[rho(Z/k)]: P(|Z| > k) plus the terms 3u^2, -3u^4, u^6 over |Z| <= k.
  const double k6 = (c * k4) * c;
  const double e =
      2.0 * (1.0 - Phi) + (((3.0 / k2) * P3 + (P5 * (-9.0)) / k4) + (P7 * 15.0) / k6);
  const double np = static_cast<double>(static_cast<long long>(n) - p);
  const double d = n_out - np * e;

  // S6*t^3 + S4*t^2 + S2*t + d = 0 with t = y - S4/(3*S6) becomes y^3 + A*y + B = 0.
  // The second cube root is taken of h + B/2 and subtracted, so that both bases of pow
  // stay non-negative when A >= 0; a negative base gives NaN, never a real cube root.
  const double q = S4 / S6;
  const double A = S2 / S6 + (q * q) * (-1.0 / 3.0);
  const double B = (d / S6 + (S4 * S2) / (((-3.0) * S6) * S6)) +
                   (2.0 * S4 * S4 * S4) / (27.0 * S6 * S6 * S6);
  const double delta = (A * A * A) / 27.0 + (B * B) * 0.25;
  const double h = std::sqrt(delta);
  const double third = 1.0 / 3.0;
  const double U = std::pow(h + (-0.5) * B, third);
  const double V = std::pow(h + 0.5 * B, third);
  const double t = (U - V) + S4 / ((-3.0) * S6);
  REAL(out)[0] = 1.0 / std::sqrt(t);
  Rf_unprotect(1);
  return out;
}
