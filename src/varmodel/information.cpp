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
#include <cstring>

using namespace kandrel;
using namespace kandrel::varmodel;

namespace {

// Observations go in chunks of kObs, columns in panels of up to kPanel. For each chunk the
// per-observation factors are formed once, and a panel's columns are copied into a stack
// buffer by quads of columns, observation by observation within a quad, so that one
// operation of V lanes (two or four) updates the accumulators of the elements
// (i, j)..(i, j + V - 1). Blocks of up to eight such accumulators (rows against one or
// two vectors of columns) are updated per observation; every element still takes its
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
constexpr int at(int k, int jj) { return (jj / 4) * (4 * kObs) + 4 * k + jj % 4; }

// buf[at(k, jj)] = scale[k] * x[k0 + k, j0 + jj] for jj < w, zeros up to the next quad.
KANDREL_RULE void scaled_panel(const Design &d, R_xlen_t k0, int len, int j0, int w,
                               const double *scale, double *buf) {
  for (int jj = 0; jj < w; ++jj) {
    const double *xc = d.col(j0 + jj) + k0;
    for (int k = 0; k < len; ++k) buf[at(k, jj)] = scale[k] * xc[k];
  }
  for (int jj = w; jj % 4; ++jj)
    for (int k = 0; k < len; ++k) buf[at(k, jj)] = 0.0;
}

// Each term's block(acc, len, xr, jj) adds, for k = 0..len-1, its term of observation
// k0 + k to acc[a][b], the accumulators of row i0 + a (its design values at xr[a]) and of
// the V lanes of columns jj + b*V.. of the panel: one formula for every lane width.

// Hessian: term ((c_k*x[k, j])*x[k, i]) with c_k = (r_k*r_k)*w_k; the panel of columns j
// holds c_k*x[k, j].
struct PlainTerm {
  double c[kObs];
  alignas(32) double cx[kObs * kPanel];
  KANDREL_RULE void factors(const Design &d, R_xlen_t k0, int len) {
    for (int k = 0; k < len; ++k) c[k] = (d.r[k0 + k] * d.r[k0 + k]) * d.w[k0 + k];
  }
  KANDREL_RULE void panel(const Design &d, R_xlen_t k0, int len, int j0, int w) {
    scaled_panel(d, k0, len, j0, w, c, cx);
  }
  template <class V, int BI, int NV>
  KANDREL_RULE void block(V (&acc)[BI][NV], int len, const double *const *xr,
                          int jj) const {
    constexpr int L = lanes_of<V>;
    const double *cq = cx + at(0, jj);
    for (int k = 0; k < len; ++k) {
      V cj[NV];
#pragma GCC unroll 2
      for (int b = 0; b < NV; ++b) cj[b] = vload<V>(cq + at(k, b * L));
#pragma GCC unroll 8
      for (int a = 0; a < BI; ++a) {
        const V xi = vsplat<V>(xr[a][k]);
#pragma GCC unroll 2
        for (int b = 0; b < NV; ++b) acc[a][b] = acc[a][b] + cj[b] * xi;
      }
    }
  }
};

// HessianR: term T2 + T1 with T1 = ((z*x[k, j])*x[k, i])*psi and
// T2 = (((z*z)*x[k, j])*x[k, i])*psi'; the panels hold z*x[k, j] and (z*z)*x[k, j].
template <class Psi>
struct RobustTerm {
  double z[kObs], zz[kObs];
  double psi[kObs], dpsi[kObs];
  alignas(32) double zx[kObs * kPanel];
  alignas(32) double zzx[kObs * kPanel];
  KANDREL_RULE void factors(const Design &d, R_xlen_t k0, int len) {
    for (int k = 0; k < len; ++k) {
      z[k] = std::sqrt(d.w[k0 + k]) * d.r[k0 + k];
      zz[k] = z[k] * z[k];
      Psi::psi_dpsi(z[k], psi[k], dpsi[k]);
    }
  }
  KANDREL_RULE void panel(const Design &d, R_xlen_t k0, int len, int j0, int w) {
    scaled_panel(d, k0, len, j0, w, z, zx);
    scaled_panel(d, k0, len, j0, w, zz, zzx);
  }
  template <class V, int BI, int NV>
  KANDREL_RULE void block(V (&acc)[BI][NV], int len, const double *const *xr,
                          int jj) const {
    constexpr int L = lanes_of<V>;
    const double *q1 = zx + at(0, jj), *q2 = zzx + at(0, jj);
    for (int k = 0; k < len; ++k) {
      V a1[NV], a2[NV];
#pragma GCC unroll 2
      for (int b = 0; b < NV; ++b) {
        a1[b] = vload<V>(q1 + at(k, b * L));
        a2[b] = vload<V>(q2 + at(k, b * L));
      }
      const V ps = vsplat<V>(psi[k]), dps = vsplat<V>(dpsi[k]);
#pragma GCC unroll 8
      for (int a = 0; a < BI; ++a) {
        const V xi = vsplat<V>(xr[a][k]);
#pragma GCC unroll 2
        for (int b = 0; b < NV; ++b) {
          const V t1 = (a1[b] * xi) * ps;
          const V t2 = (a2[b] * xi) * dps;
          acc[a][b] = acc[a][b] + (t2 + t1);
        }
      }
    }
  }
};

// Where a block lies: observations k0..k0+len-1, rows i0.., columns j0.. (jj.. in their
// panel), `cols` of them.
struct BlockAt {
  const Design &d;
  double *H;
  R_xlen_t k0;
  int len, i0, j0, jj, cols;
};

// Rows i0..i0+BI-1 against NV vectors of columns from j0, one accumulator of V lanes per
// row and vector (the columns of a vector adjacent at H[j + p*i]); `cols` of the NV*V
// columns exist, the lanes past them are neither read nor written. The rows' values are
// read straight from the design, each in every lane.
template <class V, int BI, int NV, class Term>
KANDREL_RULE void run_block(const Term &term, const BlockAt &at) {
  constexpr int L = lanes_of<V>;
  const R_xlen_t p = at.d.p;
  const double *xr[BI];
  for (int a = 0; a < BI; ++a) xr[a] = at.d.col(at.i0 + a) + at.k0;
  V acc[BI][NV];
  for (int a = 0; a < BI; ++a)
    for (int b = 0; b < NV; ++b) {
      const double *h = at.H + (at.j0 + L * b) + p * (at.i0 + a);
      const int m = at.cols - L * b;
      if (m >= L) {
        acc[a][b] = vload<V>(h);
      } else {
        double t[L] = {};
        for (int l = 0; l < m; ++l) t[l] = h[l];
        acc[a][b] = vload<V>(t);
      }
    }
  term.template block<V, BI, NV>(acc, at.len, xr, at.jj);
  for (int a = 0; a < BI; ++a)
    for (int b = 0; b < NV; ++b) {
      double *h = at.H + (at.j0 + L * b) + p * (at.i0 + a);
      const int m = at.cols - L * b;
      const V v = acc[a][b];
      if (m >= L) {
        std::memcpy(h, &v, sizeof v);
      } else {
        double t[L];
        std::memcpy(t, &v, sizeof v);
        for (int l = 0; l < m; ++l) h[l] = t[l];
      }
    }
}

// The blocks of one panel of rows (ip, wi of them) against one of columns (jp, wj) of
// the upper triangle: columns 2*V at a time against four rows, fewer columns (one vector)
// against eight rows, eight accumulators either way, enough to keep the adders busy.
template <class V, class Term>
KANDREL_RULE void panel_blocks(const Term &term, int len, const Design &d, R_xlen_t k0,
                               double *H, int ip, int wi, int jp, int wj) {
  constexpr int L = lanes_of<V>;
  for (int j0 = jp; j0 < jp + wj; j0 += 2 * L) {
    const int bj = jp + wj - j0 < 2 * L ? jp + wj - j0 : 2 * L;
    const int rows = bj > L ? 4 : 8;
    for (int i0 = ip; i0 < ip + wi && i0 < j0 + bj; i0 += rows) {
      const int bi = ip + wi - i0 < rows ? ip + wi - i0 : rows;
      const BlockAt at{d, H, k0, len, i0, j0, j0 - jp, bj};
      if (bj > L) {
        switch (bi) {
          case 4: run_block<V, 4, 2>(term, at); break;
          case 3: run_block<V, 3, 2>(term, at); break;
          case 2: run_block<V, 2, 2>(term, at); break;
          default: run_block<V, 1, 2>(term, at); break;
        }
      } else {
        switch (bi) {
          case 8: run_block<V, 8, 1>(term, at); break;
          case 7: run_block<V, 7, 1>(term, at); break;
          case 6: run_block<V, 6, 1>(term, at); break;
          case 5: run_block<V, 5, 1>(term, at); break;
          case 4: run_block<V, 4, 1>(term, at); break;
          case 3: run_block<V, 3, 1>(term, at); break;
          case 2: run_block<V, 2, 1>(term, at); break;
          default: run_block<V, 1, 1>(term, at); break;
        }
      }
    }
  }
}

// Every chunk of observations into every element of the upper triangle (kept at the lower
// positions), then the copy over the upper triangle; V lanes at a time.
template <class V, class Term>
KANDREL_RULE void accumulate(const Design &d, Term &term, double *H) {
  const int p = d.p;
  for (R_xlen_t k0 = 0; k0 < d.n; k0 += kObs) {
    const int len = static_cast<int>(d.n - k0 < kObs ? d.n - k0 : kObs);
    term.factors(d, k0, len);
    for (int jp = 0; jp < p; jp += kPanel) {
      const int wj = p - jp < kPanel ? p - jp : kPanel;
      term.panel(d, k0, len, jp, wj);
      for (int ip = 0; ip <= jp; ip += kPanel) {
        const int wi = p - ip < kPanel ? p - ip : kPanel;
        work_done(static_cast<R_xlen_t>(len) * wi * wj);
        panel_blocks<V>(term, len, d, k0, H, ip, wi, jp, wj);
      }
    }
  }
}

template <class Term>
struct Accumulate {
  const Design &d;
  Term &term;
  double *H;
  template <class V>
  KANDREL_RULE void run() const {
    accumulate<V>(d, term, H);
  }
};

template <class Term>
void information(const Design &d, Term &term, double *H) {
  run_widest(Accumulate<Term>{d, term, H});
  const R_xlen_t p = d.p;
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
