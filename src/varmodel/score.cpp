// Score vectors of the log-linear variance model, one value per column of the design x:
// score   S_j = sum_k (w_k*r_k^2 - 1) * x[k, j],
// scoreR  S_j = sum_k (psi(z_k)*z_k - 1) * x[k, j],  z_k = sqrt(w_k)*r_k.
// Both are sums of ((a_k*x[k, j])*b_k) - x[k, j] in ascending k, with (a, b) = (r*r, w)
// for score and (z, psi(z)) for scoreR.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "varmodel/psi.h"

#include <cmath>

using namespace kandrel;
using namespace kandrel::varmodel;

namespace {

// S[j0 + c] += ((a[k]*x[k0 + k, j0 + c])*b[k]) - x[k0 + k, j0 + c] for k = 0..len-1,
// W columns side by side: W independent sums, each still in ascending k.
template <int W>
void score_block(const Design &d, R_xlen_t k0, int len, const double *a, const double *b,
                 int j0, double *S) {
  const double *xc[W];
  double acc[W];
#pragma GCC unroll 4
  for (int c = 0; c < W; ++c) {
    xc[c] = d.col(j0 + c) + k0;
    acc[c] = S[j0 + c];
  }
  for (int k = 0; k < len; ++k) {
    const double ak = a[k], bk = b[k];
#pragma GCC unroll 4
    for (int c = 0; c < W; ++c) {
      const double xv = xc[c][k];
      acc[c] += ((ak * xv) * bk) - xv;
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < W; ++c) S[j0 + c] = acc[c];
  work_done(static_cast<R_xlen_t>(len) * W);
}

void score_chunk(const Design &d, R_xlen_t k0, int len, const double *a, const double *b,
                 double *S) {
  work_done(len);  // the chunk's factors, formed before
  int j = 0;
  for (; j + 4 <= d.p; j += 4) score_block<4>(d, k0, len, a, b, j, S);
  switch (d.p - j) {
    case 3: score_block<3>(d, k0, len, a, b, j, S); break;
    case 2: score_block<2>(d, k0, len, a, b, j, S); break;
    case 1: score_block<1>(d, k0, len, a, b, j, S); break;
    default: break;
  }
}

struct RobustScore {
  const Design &d;
  double *S;
  template <class Psi>
  void operator()(Psi) const {
    double z[kChunk], psi[kChunk];
    for (R_xlen_t k0 = 0; k0 < d.n; k0 += kChunk) {
      const int len = static_cast<int>(d.n - k0 < kChunk ? d.n - k0 : kChunk);
      for (int k = 0; k < len; ++k) {
        z[k] = std::sqrt(d.w[k0 + k]) * d.r[k0 + k];
        psi[k] = Psi::psi(z[k]);
      }
      score_chunk(d, k0, len, z, psi, S);
    }
  }
};

}  // namespace

SEXP score(SEXP x, SEXP w, SEXP r) {
  const Design d = design_args("score", x, w, r);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, d.p));
  double *S = zeroed(out);
  // t = r*r, then t*x, then t*w, then t - x: only r*r depends on the observation alone.
  double rr[kChunk];
  for (R_xlen_t k0 = 0; k0 < d.n; k0 += kChunk) {
    const int len = static_cast<int>(d.n - k0 < kChunk ? d.n - k0 : kChunk);
    for (int k = 0; k < len; ++k) rr[k] = d.r[k0 + k] * d.r[k0 + k];
    score_chunk(d, k0, len, rr, d.w + k0, S);
  }
  Rf_unprotect(1);
  return out;
}

SEXP scoreR(SEXP x, SEXP w, SEXP r, SEXP method) {
  const Design d = design_args("scoreR", x, w, r);
  const int code = int_scalar(method, "scoreR", "method");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, d.p));
  with_psi(code, RobustScore{d, zeroed(out)});
  Rf_unprotect(1);
  return out;
}
