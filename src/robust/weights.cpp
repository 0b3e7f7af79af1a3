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

// Each rule gives one weight from one residual as a scalar (one), two lanes at a time
// (two) and, where the processor has them, four (four), with the same bits per lane. The
// band tests compare so that a NaN compares false, as in the scalar rule.
struct HuberRule {
  double s, c, b;
  // r/s, its absolute value, k divided by that; the band test |r| > s*k picks it or 1.
  double one(double r) const { return std::fabs(r) > b ? c / std::fabs(r / s) : 1.0; }
  v2d two(v2d r) const {
    return select_gt(abs2(r), splat2(b), splat2(c) / abs2(r / splat2(s)), splat2(1.0));
  }
#if KANDREL_FOUR_LANES
  KANDREL_AVX __m256d four(__m256d r) const;
#endif
};

struct HuberWeightRule {
  double one(double x) const { return std::fabs(x) > 2.5 ? 2.5 / std::fabs(x) : 1.0; }
  v2d two(v2d x) const {
    const v2d a = abs2(x), c = splat2(2.5);
    return select_gt(a, c, c / a, splat2(1.0));
  }
#if KANDREL_FOUR_LANES
  KANDREL_AVX __m256d four(__m256d x) const;
#endif
};

// "b > |r|" so that a NaN residual falls outside the band (weight 0), u = r/b, and
// 1 - u*u formed once, squared.
struct TukeyRule {
  double b;
  double one(double r) const {
    if (!(b > std::fabs(r))) return 0.0;
    const double u = r / b;
    const double f = 1.0 - u * u;
    return f * f;
  }
  v2d two(v2d r) const {
    const v2d bb = splat2(b);
    const v2d u = r / bb;
    const v2d f = splat2(1.0) - u * u;
    return select_gt(bb, abs2(r), f * f, splat2(0.0));
  }
#if KANDREL_FOUR_LANES
  KANDREL_AVX __m256d four(__m256d r) const;
#endif
};

#if KANDREL_FOUR_LANES
// |x| per lane: the sign bit cleared, as fabs does.
KANDREL_AVX inline __m256d abs4(__m256d x) {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
}

// mask ? x : y per lane, from the all-ones or all-zeros lanes of a comparison.
KANDREL_AVX inline __m256d pick4(__m256d mask, __m256d x, __m256d y) {
  return _mm256_or_pd(_mm256_and_pd(mask, x), _mm256_andnot_pd(mask, y));
}

// The comparisons are ordered and quiet.
KANDREL_AVX __m256d HuberRule::four(__m256d r) const {
  const __m256d q =
      _mm256_div_pd(_mm256_set1_pd(c), abs4(_mm256_div_pd(r, _mm256_set1_pd(s))));
  const __m256d out = _mm256_cmp_pd(abs4(r), _mm256_set1_pd(b), _CMP_GT_OQ);
  return pick4(out, q, _mm256_set1_pd(1.0));
}

KANDREL_AVX __m256d HuberWeightRule::four(__m256d x) const {
  const __m256d a = abs4(x), c = _mm256_set1_pd(2.5);
  return pick4(_mm256_cmp_pd(a, c, _CMP_GT_OQ), _mm256_div_pd(c, a), _mm256_set1_pd(1.0));
}

KANDREL_AVX __m256d TukeyRule::four(__m256d r) const {
  const __m256d bb = _mm256_set1_pd(b);
  const __m256d u = _mm256_div_pd(r, bb);
  const __m256d f = _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(u, u));
  return pick4(_mm256_cmp_pd(bb, abs4(r), _CMP_GT_OQ), _mm256_mul_pd(f, f),
               _mm256_setzero_pd());
}
#endif

// A rule applied to the elements of `in`, as write_elements takes it.
template <class Rule>
struct RuleOn {
  const Rule &rule;
  const double *in;
  double one(R_xlen_t i) const { return rule.one(in[i]); }
  v2d two(R_xlen_t i) const { return rule.two(load2(in + i)); }
#if KANDREL_FOUR_LANES
  KANDREL_AVX __m256d four(R_xlen_t i) const { return rule.four(_mm256_loadu_pd(in + i)); }
#endif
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
