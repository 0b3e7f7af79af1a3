// Weights of one reweighting step of a robust M-estimate, psi(z)/z per residual:
// Huber (.C; scale and constant from the caller), HuberWeight (standardized residuals,
// constant 2.5) and TukeyWeight (biweight, band |r| < k*s).
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "common/lanes.h"

#include <cmath>

using namespace kandrel;

namespace {

// Each rule gives the weights of the residuals in the lanes of r, one formula for every
// lane width. The band tests compare so that a NaN compares false.
struct HuberRule {
  double s, c, b;
  // r/s, its absolute value, k divided by that; the band test |r| > s*k picks it or 1.
  template <class V>
  KANDREL_RULE V operator()(const V &r) const {
    return vselect_gt(vabs(r), vsplat<V>(b), vsplat<V>(c) / vabs(r / vsplat<V>(s)),
                      vsplat<V>(1.0));
  }
};

struct HuberWeightRule {
  template <class V>
  KANDREL_RULE V operator()(const V &x) const {
    const V a = vabs(x), c = vsplat<V>(2.5);
    return vselect_gt(a, c, c / a, vsplat<V>(1.0));
  }
};

// "b > |r|" so that a NaN residual falls outside the band (weight 0), u = r/b, and
// 1 - u*u formed once, squared.
struct TukeyRule {
  double b;
  template <class V>
  KANDREL_RULE V operator()(const V &r) const {
    const V bb = vsplat<V>(b);
    const V u = r / bb;
    const V f = vsplat<V>(1.0) - u * u;
    return vselect_gt(bb, vabs(r), f * f, vsplat<V>(0.0));
  }
};

// A rule applied to the elements of `in`, as write_elements takes it.
template <class Rule>
struct RuleOn {
  const Rule &rule;
  const double *in;
  template <class V>
  KANDREL_RULE void get(R_xlen_t i, V &v) const {
    v = rule(vload<V>(in + i));
  }
};

// out[i] = rule(in[i]) for i = 0..n-1. Every weight is written, so out needs no
// zero-filling first.
template <class Rule>
void weights(const Rule &rule, const double *in, double *out, R_xlen_t n) {
  write_elements(out, n, RuleOn<Rule>{rule, in});
}

}  // namespace

void Huber(double *r, double *w, int *n_obs, double *scale, double *k) {
  const int n = *n_obs;
  if (n <= 0) return;  // w is left as the caller gave it
  const double s = *scale, c = *k;
  // A NaN residual fails the band test and gets weight 1.
  weights(HuberRule{s, c, s * c}, r, w, n);
}

SEXP HuberWeight(SEXP z) {
  const char *entry = "HuberWeight";
  const Doubles zv = doubles_arg(z, entry, "z");
  const int n = count_of(zv);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  weights(HuberWeightRule(), zv.data, REAL(out), n);
  Rf_unprotect(1);
  return out;
}

SEXP TukeyWeight(SEXP r, SEXP scale, SEXP k) {
  const char *entry = "TukeyWeight";
  const Doubles rv = doubles_arg(r, entry, "r");
  const int n = count_of(rv);
  const double s = double_scalar(scale, entry, "scale");
  const double c = double_scalar(k, entry, "k");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  weights(TukeyRule{c * s}, rv.data, REAL(out), n);
  Rf_unprotect(1);
  return out;
}
