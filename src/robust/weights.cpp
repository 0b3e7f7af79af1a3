// Weights of one reweighting step of a robust M-estimate, psi(z)/z per residual:
// Huber (.C; scale and constant from the caller), HuberWeight (standardized residuals,
// constant 2.5) and TukeyWeight (biweight, band |r| < k*s).
#include "common/kandrel.h"
#include "common/entry_points.h"

#include <cmath>

using namespace kandrel;

namespace {

// Each rule gives one weight from one residual, as a scalar (one) and, where the
// processor has them, four lanes at a time (four) with the same bits per lane.
struct HuberRule {
  double s, c, b;
  double one(double r) const { return std::fabs(r) > b ? c / std::fabs(r / s) : 1.0; }
#if KANDREL_FOUR_LANES
  KANDREL_AVX __m256d four(__m256d r) const;
#endif
};

struct HuberWeightRule {
  double one(double x) const { return std::fabs(x) > 2.5 ? 2.5 / std::fabs(x) : 1.0; }
#if KANDREL_FOUR_LANES
  KANDREL_AVX __m256d four(__m256d x) const;
#endif
};

struct TukeyRule {
  double b;
  double one(double r) const {
    if (!(b > std::fabs(r))) return 0.0;
    const double u = r / b;
    const double f = 1.0 - u * u;
    return f * f;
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

// The band tests compare ordered and quiet: a NaN compares false, as in the scalar rule.
KANDREL_AVX __m256d HuberRule::four(__m256d r) const {
  const __m256d q = _mm256_div_pd(_mm256_set1_pd(c), abs4(_mm256_div_pd(r, _mm256_set1_pd(s))));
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

// out[i] = rule(in[i]) for i = 0..n-1, four at a time; a large result is written with
// streaming stores from a 32-byte boundary.
template <class Rule>
KANDREL_AVX void weights4(const Rule &rule, const double *in, double *out,
                                             R_xlen_t n) {
  R_xlen_t i = 0;
  if (stream_result(n)) {
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; ++i)
      out[i] = rule.one(in[i]);
    for (; i + 4 <= n; i += 4) _mm256_stream_pd(out + i, rule.four(_mm256_loadu_pd(in + i)));
    _mm_sfence();
  } else {
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, rule.four(_mm256_loadu_pd(in + i)));
  }
  for (; i < n; ++i) out[i] = rule.one(in[i]);
}
#endif

// Four lanes where the processor has them, else two.
template <class Rule, class Pair>
void weights(const Rule &rule, Pair pair, const double *in, double *out, R_xlen_t n) {
#if KANDREL_FOUR_LANES
  if (four_lanes()) {
    weights4(rule, in, out, n);
    return;
  }
#endif
  write_pairs(out, n, pair, [&](R_xlen_t i) { return rule.one(in[i]); });
}

}  // namespace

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
  const HuberRule rule{s, c, b};
  weights(
      rule,
      [&](R_xlen_t i) {
        const v2d r2 = load2(r + i);
        return select_gt(abs2(r2), bb, cc / abs2(r2 / ss), one);
      },
      r, w, n);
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
  weights(
      HuberWeightRule(),
      [&](R_xlen_t i) {
        const v2d a = abs2(load2(x + i));
        return select_gt(a, c, c / a, one);
      },
      x, o, n);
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
  // Two weights at a time, each lane as TukeyRule::one: "b > |r|" so that a NaN residual
  // falls outside the band (weight 0), u = r/b, and 1 - u*u formed once, squared.
  const v2d bb = splat2(b), one = splat2(1.0), zero = splat2(0.0);
  weights(
      TukeyRule{b},
      [&](R_xlen_t i) {
        const v2d r2 = load2(x + i);
        const v2d u = r2 / bb;
        const v2d f = one - u * u;
        return select_gt(bb, abs2(r2), f * f, zero);
      },
      x, o, n);
  Rf_unprotect(1);
  return out;
}
