// Summaries of a robust M-fit from its residuals, scale s and tuning constant k:
// Robustobj, the square root of the summed rho, and Robustvar, the variance factor
// K^2 * [sum psi^2 / (n - p)] / m^2 with m the mean of psi' and K Huber's small-sample
// correction. Method code 1 is Huber's psi, 2 Tukey's biweight.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "robust/robust.h"

#include <cmath>

using namespace kandrel;

namespace {

// ---- rho of Robustobj: the band test is on the residual against k*s -----------------

struct HuberRho {
  double s, k, b, tail;  // b = k*s, tail = (k*k)*(-0.5)
  double operator()(double r) const {
    if (std::fabs(r) > b) return std::fabs(r / s) * k + tail;
    const double z = r / s;
    return z * z * 0.5;
  }
};

struct TukeyRho {
  double s, k, b;
  double operator()(double r) const {
    if (std::fabs(r) > b) return 1.0;
    const double u = r / (s * k);
    const double f = 1.0 - u * u;
    return 1.0 - f * f * f;
  }
};

template <class Rho>
double rho_sum(const double *r, int n, Rho rho) {
  double sum = 0.0;
  in_chunks(n, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) sum = rho(r[i]) + sum;
  });
  return sum;
}

// ---- psi' and psi^2 of Robustvar: the band test is on z = r/s against k -------------

struct HuberPsi {
  double s, k, kk, ss;  // kk = k*k, ss = s*s
  double dpsi(double r) const { return std::fabs(r / s) > k ? 0.0 : 1.0; }
  double psi2(double r) const { return std::fabs(r / s) > k ? kk : (r * r) / ss; }
};

struct TukeyPsi {
  double s, k, ks;  // ks = k*s
  double dpsi(double r) const {
    if (std::fabs(r / s) > k) return 0.0;
    const double u = r / ks;
    return ((u * u) * (-6.0) + 1.0) + 5.0 * std::pow(u, 4.0);
  }
  double psi2(double r) const {
    const double z = r / s;
    if (std::fabs(z) > k) return 0.0;
    const double u = r / ks;
    const double f = 1.0 - u * u;
    const double g = z * (f * f);
    return g * g;
  }
};

struct Moments {
  double m, V, core;
};

// Two passes: the sums of psi' and psi^2, then the squared deviations of psi' from its
// mean m. With n = 0 the mean is 0/0 and every later quotient follows it to NaN.
template <class Psi>
Moments psi_moments(const double *r, int n, int p, Psi psi) {
  double sd = 0.0, sp = 0.0;
  in_chunks(n, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) {
      sd += psi.dpsi(r[i]);
      sp += psi.psi2(r[i]);
    }
  });
  const double m = sd / static_cast<double>(n);
  const double np = static_cast<double>(static_cast<long long>(n) - p);
  const double core = sp / ((np * m) * m);
  double V = 0.0;
  in_chunks(n, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) {
      const double d = psi.dpsi(r[i]) - m;
      V += d * d;
    }
  });
  return Moments{m, V, core};
}

}  // namespace

SEXP Robustobj(SEXP r, SEXP scale, SEXP k, SEXP method) {
  const char *entry = "Robustobj";
  const RobustFit f = robust_args(entry, r, nullptr, scale, k);
  const double s = f.s, c = f.k;
  const int code = int_scalar(method, entry, "method");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 1));
  double sum = 0.0;  // any other method code sums nothing
  if (code == 1)
    sum = rho_sum(f.r, f.n, HuberRho{s, c, c * s, (c * c) * (-0.5)});
  else if (code == 2)
    sum = rho_sum(f.r, f.n, TukeyRho{s, c, c * s});
  REAL(out)[0] = std::sqrt(sum);
  Rf_unprotect(1);
  return out;
}

SEXP Robustvar(SEXP r, SEXP n_params, SEXP k, SEXP scale, SEXP method) {
  const char *entry = "Robustvar";
  const RobustFit f = robust_args(entry, r, n_params, scale, k);
  const int n = f.n, p = f.p;
  const double s = f.s, c = f.k;
  const int code = int_scalar(method, entry, "method");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 1));
  // Any other method code makes no pass; m = 0 then turns K into NaN below.
  Moments mo{0.0, 0.0, 0.0};
  if (code == 1)
    mo = psi_moments(f.r, n, p, HuberPsi{s, c, c * c, s * s});
  else if (code == 2)
    mo = psi_moments(f.r, n, p, TukeyPsi{s, c, c * s});
  const double dn = static_cast<double>(n);
  const double K = 1.0 + (static_cast<double>(p) / dn) * (mo.V / ((dn * mo.m) * mo.m));
  REAL(out)[0] = (K * K) * mo.core;
  Rf_unprotect(1);
  return out;
}
