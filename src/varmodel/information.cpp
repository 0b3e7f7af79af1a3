// Information matrices of the log-linear variance model, p x p for a design x with p
// columns:
// Hessian   H[i, j] = sum_k ((w_k*r_k^2)*x[k, j])*x[k, i],
// HessianR  H[i, j] = sum_k (psi'(z_k)*z_k^2 + psi(z_k)*z_k)*x[k, j]*x[k, i].
// Only the upper triangle's elements (i <= j) are accumulated, each over k in ascending
// order; the other triangle is a copy, so the result is exactly symmetric.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "common/lanes.h"
#include "varmodel/psi.h"

#include <cmath>

using namespace kandrel;
using namespace kandrel::varmodel;

namespace {

// Observations go in chunks of kObs, columns in panels of up to kPanel. For each chunk the
// per-observation factors are formed once, and a panel's columns are copied into stack
// buffers by quads of columns, observation by observation within a quad, so that one
// two-lane operation updates the accumulators of two elements (i, j) and (i, j + 1).
// Blocks of 4 x 4 elements are updated per observation; every element still takes its
// terms one at a time in ascending k, the chunks in ascending order.
//
// While accumulating, element (i, j) of the upper triangle (i <= j) is kept at the lower
// position j + p*i, where (i, j) and (i, j + 1) are adjacent in memory; the lanes of a
// diagonal block that have i > j land on the strictly upper side. The final copy of the
// lower triangle over the upper one then leaves the matrix that accumulating the upper
// triangle and mirroring it gives.
constexpr int kObs = 32;
constexpr int kPanel = 32;

// Element (k, jj) of a panel buffer, for columns j0 + jj of a chunk's observation k.
inline int at(int k, int jj) { return (jj / 4) * (4 * kObs) + 4 * k + jj % 4; }

// buf[at(k, jj)] = scale[k] * x[k0 + k, j0 + jj] for jj < w, zeros up to the next quad.
void scaled_panel(const Design &d, R_xlen_t k0, int len, int j0, int w, const double *scale,
                  double *buf) {
  for (int jj = 0; jj < w; ++jj) {
    const double *xc = d.col(j0 + jj) + k0;
    for (int k = 0; k < len; ++k) buf[at(k, jj)] = scale[k] * xc[k];
  }
  for (int jj = w; jj % 4; ++jj)
    for (int k = 0; k < len; ++k) buf[at(k, jj)] = 0.0;
}

// The plain x[k0 + k, i0 + ii] in both lanes of xs[at(k, ii)].
void splat_panel(const Design &d, R_xlen_t k0, int len, int i0, int w, v2d *xs) {
  for (int ii = 0; ii < w; ++ii) {
    const double *xc = d.col(i0 + ii) + k0;
    for (int k = 0; k < len; ++k) xs[at(k, ii)] = splat2(xc[k]);
  }
}

// Accumulators of rows i0..i0+BI-1 and columns j0..j0+2*BJ2-1 (the last lane left out
// when Half), at H[j + p*i].
template <int BI, int BJ2, bool Half>
struct Block {
  v2d acc[BI][BJ2];
  void load(const double *H, R_xlen_t p, int i0, int j0) {
    for (int a = 0; a < BI; ++a)
      for (int b = 0; b < BJ2; ++b) {
        const double *h = H + (j0 + 2 * b) + p * (i0 + a);
        if (Half && b == BJ2 - 1)
          acc[a][b] = v2d{h[0], 0.0};
        else
          acc[a][b] = load2(h);
      }
  }
  void store(double *H, R_xlen_t p, int i0, int j0) const {
    for (int a = 0; a < BI; ++a)
      for (int b = 0; b < BJ2; ++b) {
        double *h = H + (j0 + 2 * b) + p * (i0 + a);
        if (Half && b == BJ2 - 1)
          h[0] = acc[a][b][0];
        else
          store2(h, acc[a][b]);
      }
  }
};
#if KANDREL_FOUR_LANES
// to = from, for BI x NQ four-lane accumulators.
template <int BI, int NQ>
KANDREL_AVX inline void copy_quads(__m256d (&to)[BI][NQ], const __m256d (&from)[BI][NQ]) {
#pragma GCC unroll 4
  for (int a = 0; a < BI; ++a)
#pragma GCC unroll 2
    for (int b = 0; b < NQ; ++b) to[a][b] = from[a][b];
}
#endif

// Hessian: term ((c_k*x[k, j])*x[k, i]) with c_k = (r_k*r_k)*w_k; the panel of columns j
// holds c_k*x[k, j].
struct PlainTerm {
  double c[kObs];
  alignas(16) double cx[kObs * kPanel];
  void factors(const Design &d, R_xlen_t k0, int len) {
    for (int k = 0; k < len; ++k) c[k] = (d.r[k0 + k] * d.r[k0 + k]) * d.w[k0 + k];
  }
  void panel(const Design &d, R_xlen_t k0, int len, int j0, int w) {
    scaled_panel(d, k0, len, j0, w, c, cx);
  }
  // xs: the quad of rows i0.. (splatted), jj: the first of the quad of columns j0..
  template <int BI, int BJ2, bool Half>
  void block(Block<BI, BJ2, Half> &B, int len, const v2d *xs, int jj) const {
    const double *cq = cx + at(0, jj);
    for (int k = 0; k < len; ++k) {
      v2d cj[BJ2];
#pragma GCC unroll 4
      for (int b = 0; b < BJ2; ++b) cj[b] = load2(cq + 4 * k + 2 * b);
#pragma GCC unroll 4
      for (int a = 0; a < BI; ++a) {
        const v2d xi = xs[4 * k + a];
#pragma GCC unroll 4
        for (int b = 0; b < BJ2; ++b) B.acc[a][b] = B.acc[a][b] + cj[b] * xi;
      }
    }
  }
#if KANDREL_FOUR_LANES
  template <int BI, int NQ>
  KANDREL_AVX void block4(__m256d (&acc)[BI][NQ], int len, const double *const *xr,
                          int jj) const {
    const double *cq = cx + at(0, jj);
    // A local copy, so that the accumulators stay in registers across the loop.
    __m256d A[BI][NQ];
    copy_quads(A, acc);
    for (int k = 0; k < len; ++k) {
      __m256d cj[NQ];
#pragma GCC unroll 2
      for (int b = 0; b < NQ; ++b) cj[b] = _mm256_loadu_pd(cq + 4 * kObs * b + 4 * k);
#pragma GCC unroll 4
      for (int a = 0; a < BI; ++a) {
        const __m256d xi = _mm256_broadcast_sd(xr[a] + k);
#pragma GCC unroll 2
        for (int b = 0; b < NQ; ++b)
          A[a][b] = _mm256_add_pd(A[a][b], _mm256_mul_pd(cj[b], xi));
      }
    }
    copy_quads(acc, A);
  }
#endif
};

// HessianR: term T2 + T1 with T1 = ((z*x[k, j])*x[k, i])*psi and
// T2 = (((z*z)*x[k, j])*x[k, i])*psi'; the panels hold z*x[k, j] and (z*z)*x[k, j].
template <class Psi>
struct RobustTerm {
  double z[kObs], zz[kObs];
  v2d psi[kObs], dpsi[kObs];
  alignas(16) double zx[kObs * kPanel];
  alignas(16) double zzx[kObs * kPanel];
  void factors(const Design &d, R_xlen_t k0, int len) {
    for (int k = 0; k < len; ++k) {
      double ps, dps;
      z[k] = std::sqrt(d.w[k0 + k]) * d.r[k0 + k];
      zz[k] = z[k] * z[k];
      Psi::psi_dpsi(z[k], ps, dps);
      psi[k] = splat2(ps);
      dpsi[k] = splat2(dps);
    }
  }
  void panel(const Design &d, R_xlen_t k0, int len, int j0, int w) {
    scaled_panel(d, k0, len, j0, w, z, zx);
    scaled_panel(d, k0, len, j0, w, zz, zzx);
  }
  template <int BI, int BJ2, bool Half>
  void block(Block<BI, BJ2, Half> &B, int len, const v2d *xs, int jj) const {
    const double *q1 = zx + at(0, jj), *q2 = zzx + at(0, jj);
    for (int k = 0; k < len; ++k) {
      v2d a1[BJ2], a2[BJ2];
#pragma GCC unroll 4
      for (int b = 0; b < BJ2; ++b) {
        a1[b] = load2(q1 + 4 * k + 2 * b);
        a2[b] = load2(q2 + 4 * k + 2 * b);
      }
      const v2d ps = psi[k], dps = dpsi[k];
#pragma GCC unroll 4
      for (int a = 0; a < BI; ++a) {
        const v2d xi = xs[4 * k + a];
#pragma GCC unroll 4
        for (int b = 0; b < BJ2; ++b) {
          const v2d t1 = (a1[b] * xi) * ps;
          const v2d t2 = (a2[b] * xi) * dps;
          B.acc[a][b] = B.acc[a][b] + (t2 + t1);
        }
      }
    }
  }
#if KANDREL_FOUR_LANES
  template <int BI, int NQ>
  KANDREL_AVX void block4(__m256d (&acc)[BI][NQ], int len, const double *const *xr,
                          int jj) const {
    const double *q1 = zx + at(0, jj), *q2 = zzx + at(0, jj);
    // A local copy, so that the accumulators stay in registers across the loop.
    __m256d A[BI][NQ];
    copy_quads(A, acc);
    for (int k = 0; k < len; ++k) {
      __m256d a1[NQ], a2[NQ];
#pragma GCC unroll 2
      for (int b = 0; b < NQ; ++b) {
        a1[b] = _mm256_loadu_pd(q1 + 4 * kObs * b + 4 * k);
        a2[b] = _mm256_loadu_pd(q2 + 4 * kObs * b + 4 * k);
      }
      const __m256d ps = _mm256_set1_pd(psi[k][0]);
      const __m256d dps = _mm256_set1_pd(dpsi[k][0]);
#pragma GCC unroll 4
      for (int a = 0; a < BI; ++a) {
        const __m256d xi = _mm256_broadcast_sd(xr[a] + k);
#pragma GCC unroll 2
        for (int b = 0; b < NQ; ++b) {
          const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(a1[b], xi), ps);
          const __m256d t2 = _mm256_mul_pd(_mm256_mul_pd(a2[b], xi), dps);
          A[a][b] = _mm256_add_pd(A[a][b], _mm256_add_pd(t2, t1));
        }
      }
    }
    copy_quads(acc, A);
  }
#endif
};

template <int BI, int BJ2, bool Half, class Term>
void run_block(const Term &term, int len, const v2d *xs, double *H, R_xlen_t p, int i0,
               int j0, int jj) {
  Block<BI, BJ2, Half> B;
  B.load(H, p, i0, j0);
  term.block(B, len, xs, jj);
  B.store(H, p, i0, j0);
}

template <int BI, class Term>
void run_block_cols(const Term &term, int len, const v2d *xs, double *H, R_xlen_t p, int i0,
                    int j0, int jj, int bj) {
  switch (bj) {
    case 4: run_block<BI, 2, false>(term, len, xs, H, p, i0, j0, jj); break;
    case 3: run_block<BI, 2, true>(term, len, xs, H, p, i0, j0, jj); break;
    case 2: run_block<BI, 1, false>(term, len, xs, H, p, i0, j0, jj); break;
    default: run_block<BI, 1, true>(term, len, xs, H, p, i0, j0, jj); break;
  }
}

#if KANDREL_FOUR_LANES
// Four lanes: rows i0..i0+BI-1 against NQ quads of columns from j0, one four-lane
// accumulator per row and quad (the columns of a quad adjacent at H[j + p*i]); `cols`
// of the 4*NQ columns exist, the lanes past them are neither read nor written.
template <int BI, int NQ, class Term>
KANDREL_AVX void run_block4(const Term &term, int len, const Design &d, R_xlen_t k0,
                            double *H, R_xlen_t p, int i0, int j0, int jj, int cols) {
  // The rows' values are read straight from the design, broadcast to the four lanes.
  const double *xr[BI];
  for (int a = 0; a < BI; ++a) xr[a] = d.col(i0 + a) + k0;
  __m256d acc[BI][NQ];
  for (int a = 0; a < BI; ++a)
    for (int b = 0; b < NQ; ++b) {
      const double *h = H + (j0 + 4 * b) + p * (i0 + a);
      const int m = cols - 4 * b;
      if (m >= 4) {
        acc[a][b] = _mm256_loadu_pd(h);
      } else {
        alignas(32) double t[4] = {0.0, 0.0, 0.0, 0.0};
        for (int l = 0; l < m; ++l) t[l] = h[l];
        acc[a][b] = _mm256_load_pd(t);
      }
    }
  term.template block4<BI, NQ>(acc, len, xr, jj);
  for (int a = 0; a < BI; ++a)
    for (int b = 0; b < NQ; ++b) {
      double *h = H + (j0 + 4 * b) + p * (i0 + a);
      const int m = cols - 4 * b;
      if (m >= 4) {
        _mm256_storeu_pd(h, acc[a][b]);
      } else {
        alignas(32) double t[4];
        _mm256_store_pd(t, acc[a][b]);
        for (int l = 0; l < m; ++l) h[l] = t[l];
      }
    }
}

// Rows i0..i0+bi-1: up to four against two quads of columns, up to eight against one
// (eight accumulators either way, enough to keep the adders busy).
template <class Term>
void run_block4_rows(const Term &term, int len, const Design &d, R_xlen_t k0, double *H,
                     R_xlen_t p, int i0, int j0, int jj, int bi, int cols) {
  if (cols > 4) {
    switch (bi) {
      case 4: run_block4<4, 2>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
      case 3: run_block4<3, 2>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
      case 2: run_block4<2, 2>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
      default: run_block4<1, 2>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    }
    return;
  }
  switch (bi) {
    case 8: run_block4<8, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    case 7: run_block4<7, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    case 6: run_block4<6, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    case 5: run_block4<5, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    case 4: run_block4<4, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    case 3: run_block4<3, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    case 2: run_block4<2, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
    default: run_block4<1, 1>(term, len, d, k0, H, p, i0, j0, jj, cols); break;
  }
}
#endif

// Every chunk of observations into every element of the upper triangle (kept at the lower
// positions), then the copy over the upper triangle. With four lanes the columns go eight
// at a time (two quads) against four rows, else four against four.
template <class Term>
void information(const Design &d, Term &term, double *H) {
  const int p = d.p;
  v2d xs[kObs * kPanel];
#if KANDREL_FOUR_LANES
  const bool wide = four_lanes();
#endif
  for (R_xlen_t k0 = 0; k0 < d.n; k0 += kObs) {
    const int len = static_cast<int>(d.n - k0 < kObs ? d.n - k0 : kObs);
    term.factors(d, k0, len);
    for (int jp = 0; jp < p; jp += kPanel) {
      const int wj = p - jp < kPanel ? p - jp : kPanel;
      term.panel(d, k0, len, jp, wj);
      for (int ip = 0; ip <= jp; ip += kPanel) {
        const int wi = p - ip < kPanel ? p - ip : kPanel;
        work_done(static_cast<R_xlen_t>(len) * wi * wj);
#if KANDREL_FOUR_LANES
        if (wide) {
          for (int j0 = jp; j0 < jp + wj; j0 += 8) {
            const int bj = jp + wj - j0 < 8 ? jp + wj - j0 : 8;
            const int rows = bj > 4 ? 4 : 8;
            for (int i0 = ip; i0 < ip + wi && i0 < j0 + bj; i0 += rows) {
              const int bi = ip + wi - i0 < rows ? ip + wi - i0 : rows;
              run_block4_rows(term, len, d, k0, H, p, i0, j0, j0 - jp, bi, bj);
            }
          }
          continue;
        }
#endif
        splat_panel(d, k0, len, ip, wi, xs);
        for (int j0 = jp; j0 < jp + wj; j0 += 4) {
          const int bj = jp + wj - j0 < 4 ? jp + wj - j0 : 4;
          for (int i0 = ip; i0 < ip + wi && i0 < j0 + bj; i0 += 4) {
            const int bi = ip + wi - i0 < 4 ? ip + wi - i0 : 4;
            const v2d *xq = xs + at(0, i0 - ip);
            const int jj = j0 - jp;
            switch (bi) {
              case 4: run_block_cols<4>(term, len, xq, H, p, i0, j0, jj, bj); break;
              case 3: run_block_cols<3>(term, len, xq, H, p, i0, j0, jj, bj); break;
              case 2: run_block_cols<2>(term, len, xq, H, p, i0, j0, jj, bj); break;
              default: run_block_cols<1>(term, len, xq, H, p, i0, j0, jj, bj); break;
            }
          }
        }
      }
    }
  }
  in_chunks(p, p, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1 && i + 1 < p; ++i)
      for (R_xlen_t j = i + 1; j < p; ++j) H[i + p * j] = H[j + p * i];
  });
}

struct RobustInformation {
  const Design &d;
  double *H;
  template <class Psi>
  void operator()(Psi) const {
    RobustTerm<Psi> term;
    information(d, term, H);
  }
};

}  // namespace

SEXP Hessian(SEXP x, SEXP w, SEXP r) {
  const Design d = design_args("Hessian", x, w, r);
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
  double *H = zeroed(out);
  if (d.p > 0) {
    PlainTerm term;
    information(d, term, H);
  }
  Rf_unprotect(1);
  return out;
}

SEXP HessianR(SEXP x, SEXP w, SEXP r, SEXP method) {
  const Design d = design_args("HessianR", x, w, r);
  const int code = int_scalar(method, "HessianR", "method");
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
  double *H = zeroed(out);
  if (d.p > 0) with_psi(code, RobustInformation{d, H});
  Rf_unprotect(1);
  return out;
}
