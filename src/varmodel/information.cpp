// Information matrices of the log-linear variance model, p x p for a design x with p
// columns:
// Hessian   H[i, j] = sum_k ((w_k*r_k^2)*x[k, j])*x[k, i],
// HessianR  H[i, j] = sum_k (psi'(z_k)*z_k^2 + psi(z_k)*z_k)*x[k, j]*x[k, i].
// Only the upper triangle (i <= j) is accumulated; the lower one is a copy of it, so the
// result is exactly symmetric.
#include "common/kandrel.h"
#include "common/entry_points.h"
#include "varmodel/psi.h"

#include <cmath>

using namespace kandrel;
using namespace kandrel::varmodel;

namespace {

// Term of Hessian for observation k of a chunk: t = r*r, then t*w, then t*x[k, j],
// then t*x[k, i]; (r*r)*w is formed once per observation.
struct PlainTerm {
  const double *c;
  double operator()(int k, double xi, double xj) const { return (c[k] * xj) * xi; }
};

// Term of HessianR: T2 + T1 with T1 = ((z*x[k, j])*x[k, i])*psi and
// T2 = (((z*z)*x[k, j])*x[k, i])*psi'.
struct RobustTerm {
  const double *z, *zz, *psi, *dpsi;
  double operator()(int k, double xi, double xj) const {
    const double t1 = ((z[k] * xj) * xi) * psi[k];
    const double t2 = ((zz[k] * xj) * xi) * dpsi[k];
    return t2 + t1;
  }
};

// Adds the chunk's terms (rows k0..k0+len-1 of x) into the BI x BJ block of H with top
// left element (i0, j0). Elements below the diagonal of a diagonal block are computed
// along with the others but neither read nor written.
template <int BI, int BJ, class Term>
void upper_block(const Design &d, R_xlen_t k0, int len, const Term &term, int i0, int j0,
                 double *H) {
  const R_xlen_t p = d.p;
  const double *xi[BI], *xj[BJ];
  double acc[BI][BJ];
#pragma GCC unroll 4
  for (int a = 0; a < BI; ++a) xi[a] = d.col(i0 + a) + k0;
#pragma GCC unroll 4
  for (int b = 0; b < BJ; ++b) xj[b] = d.col(j0 + b) + k0;
#pragma GCC unroll 4
  for (int a = 0; a < BI; ++a)
#pragma GCC unroll 4
    for (int b = 0; b < BJ; ++b)
      acc[a][b] = i0 + a <= j0 + b ? H[(i0 + a) + p * (j0 + b)] : 0.0;
  for (int k = 0; k < len; ++k) {
    double vi[BI], vj[BJ];
#pragma GCC unroll 4
    for (int a = 0; a < BI; ++a) vi[a] = xi[a][k];
#pragma GCC unroll 4
    for (int b = 0; b < BJ; ++b) vj[b] = xj[b][k];
#pragma GCC unroll 4
    for (int a = 0; a < BI; ++a)
#pragma GCC unroll 4
      for (int b = 0; b < BJ; ++b) acc[a][b] += term(k, vi[a], vj[b]);
  }
#pragma GCC unroll 4
  for (int a = 0; a < BI; ++a)
#pragma GCC unroll 4
    for (int b = 0; b < BJ; ++b)
      if (i0 + a <= j0 + b) H[(i0 + a) + p * (j0 + b)] = acc[a][b];
}

template <int BI, class Term>
void upper_block_rows(const Design &d, R_xlen_t k0, int len, const Term &term, int i0,
                      int j0, int bj, double *H) {
  switch (bj) {
    case 4: upper_block<BI, 4>(d, k0, len, term, i0, j0, H); break;
    case 3: upper_block<BI, 3>(d, k0, len, term, i0, j0, H); break;
    case 2: upper_block<BI, 2>(d, k0, len, term, i0, j0, H); break;
    default: upper_block<BI, 1>(d, k0, len, term, i0, j0, H); break;
  }
}

// One chunk of observations into every element of the upper triangle, by blocks of up to
// 4 x 4 elements: each element gets the chunk's terms in ascending k, after those of the
// chunks before it.
template <class Term>
void upper_chunk(const Design &d, R_xlen_t k0, int len, const Term &term, double *H) {
  const int p = d.p;
  for (int j0 = 0; j0 < p; j0 += 4) {
    const int bj = p - j0 < 4 ? p - j0 : 4;
    for (int i0 = 0; i0 <= j0; i0 += 4) {
      const int bi = p - i0 < 4 ? p - i0 : 4;
      switch (bi) {
        case 4: upper_block_rows<4>(d, k0, len, term, i0, j0, bj, H); break;
        case 3: upper_block_rows<3>(d, k0, len, term, i0, j0, bj, H); break;
        case 2: upper_block_rows<2>(d, k0, len, term, i0, j0, bj, H); break;
        default: upper_block_rows<1>(d, k0, len, term, i0, j0, bj, H); break;
      }
    }
  }
}

void mirror_upper(double *H, R_xlen_t p) {
  for (R_xlen_t m = 0; m + 1 < p; ++m)
    for (R_xlen_t l = m + 1; l < p; ++l) H[l + p * m] = H[m + p * l];
}

inline int chunk_length(const Design &d, R_xlen_t k0) {
  return static_cast<int>(d.n - k0 < kChunk ? d.n - k0 : kChunk);
}

struct RobustInformation {
  const Design &d;
  double *H;
  template <class Psi>
  void operator()(Psi) const {
    double z[kChunk], zz[kChunk], psi[kChunk], dpsi[kChunk];
    for (R_xlen_t k0 = 0; k0 < d.n; k0 += kChunk) {
      const int len = chunk_length(d, k0);
      for (int k = 0; k < len; ++k) {
        z[k] = std::sqrt(d.w[k0 + k]) * d.r[k0 + k];
        zz[k] = z[k] * z[k];
        Psi::psi_dpsi(z[k], psi[k], dpsi[k]);
      }
      upper_chunk(d, k0, len, RobustTerm{z, zz, psi, dpsi}, H);
    }
  }
};

}  // namespace

SEXP Hessian(SEXP x, SEXP w, SEXP r) {
  const Design d = design_args("Hessian", x, w, r);
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
  double *H = zeroed(out);
  double c[kChunk];
  for (R_xlen_t k0 = 0; k0 < d.n && d.p > 0; k0 += kChunk) {
    const int len = chunk_length(d, k0);
    for (int k = 0; k < len; ++k) c[k] = (d.r[k0 + k] * d.r[k0 + k]) * d.w[k0 + k];
    upper_chunk(d, k0, len, PlainTerm{c}, H);
  }
  mirror_upper(H, d.p);
  Rf_unprotect(1);
  return out;
}

SEXP HessianR(SEXP x, SEXP w, SEXP r, SEXP method) {
  const Design d = design_args("HessianR", x, w, r);
  const int code = int_scalar(method, "HessianR", "method");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
  double *H = zeroed(out);
  if (d.p > 0) with_psi(code, RobustInformation{d, H});
  mirror_upper(H, d.p);
  Rf_unprotect(1);
  return out;
}
