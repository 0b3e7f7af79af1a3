// Variances of estimated effects: a diagonal entry of the caller's product M = a·b plus
// terms from per-group values. Rbetavar adds the plain reciprocal of one value per
// element; betavar goes with the sum-to-zero effects of K groups (weights recip0(var),
// total S), and derives its first element, like the first effect, from all the others.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "effects/effects.h"
#include "effectvar/product.h"

namespace kandrel {

Product product_args(SEXP a, SEXP b, const char *entry) {
  const Matrix am = matrix_arg(a, entry, "a");
  const Doubles bv = doubles_arg(b, entry, "b");
  need_length(bv.length, static_cast<R_xlen_t>(am.rows) * am.cols, entry, "b",
              "rows of 'a' x columns of 'a'");
  return Product{am.data, bv.data, am.rows, am.cols};
}

GroupProduct group_product_args(SEXP a, SEXP b, SEXP var, SEXP n_groups, int least,
                                const char *entry) {
  const Product m = product_args(a, b, entry);
  const Doubles v = doubles_arg(var, entry, "var");
  const int K = size_scalar(n_groups, entry, "n_groups", least);
  need_length(v.length, K, entry, "var", "the value of 'n_groups'");
  if (m.r > K - 1)
    fail(entry, "'a' has %d row%s, needs at most %d (the value of 'n_groups' minus 1)", m.r,
         plural(m.r), K - 1);
  return GroupProduct{m, v.data, K};
}

}  // namespace kandrel

using namespace kandrel;

namespace {

// v[t] += (w_k·w_(j0+t))/S for k = 0..K-1 in ascending order, t = 0..B-1: the K terms that
// add up to w_j, added one by one. The B sums run side by side, sharing each w_k.
template <int B>
void add_weight_terms(double *v, const double *var, int j0, int K, double S) {
  double wj[B], acc[B];
  for (int t = 0; t < B; ++t) {
    wj[t] = recip0(var[j0 + t]);
    acc[t] = v[t];
  }
  in_chunks(K, B, [&](R_xlen_t k0, R_xlen_t k1) {
    for (R_xlen_t k = k0; k < k1; ++k) {
      const double wk = recip0(var[k]);
      for (int t = 0; t < B; ++t) acc[t] = acc[t] + (wk * wj[t]) / S;
    }
  });
  for (int t = 0; t < B; ++t) v[t] = acc[t];
}

}  // namespace

SEXP Rbetavar(SEXP a, SEXP b, SEXP var) {
  const char *entry = "Rbetavar";
  const Product m = product_args(a, b, entry);
  const Doubles v = doubles_arg(var, entry, "var");
  need_length(v.length, m.r, entry, "var", "the rows of 'a'");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, m.r));
  double *V = zeroed(out);
  // Column l of a outer: a is read contiguously, the r sums run side by side, and each
  // still receives its terms in ascending l.
  for (int l = 0; l < m.q; ++l) {
    const double *al = m.a + static_cast<R_xlen_t>(m.r) * l;
    in_chunks(m.r, 1, [&](R_xlen_t i0, R_xlen_t i1) {
      for (R_xlen_t i = i0; i < i1; ++i) V[i] = V[i] + al[i] * m.b[l + m.q * i];
    });
  }
  in_chunks(m.r, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) V[i] = V[i] + 1.0 / v.data[i];
  });
  Rf_unprotect(1);
  return out;
}

SEXP betavar(SEXP a, SEXP b, SEXP var, SEXP n_groups) {
  const GroupProduct args = group_product_args(a, b, var, n_groups, 1, "betavar");
  const Product &m = args.m;
  const double *A = m.a, *B = m.b, *vr = args.var;
  const int r = m.r, q = m.q, K = args.K;

  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  double *V = zeroed(out);
  const double S = total_weight(vr, K);

  // Row i of M belongs to element i + 1: element 0 is derived below. Here, and in the
  // pair sums, the product term is the left operand of each addition.
  for (int l = 0; l < q; ++l) {
    const double *al = A + static_cast<R_xlen_t>(r) * l;
    in_chunks(r, 1, [&](R_xlen_t i0, R_xlen_t i1) {
      for (R_xlen_t i = i0; i < i1; ++i) V[i + 1] = al[i] * B[l + q * i] + V[i + 1];
    });
  }

  int j0 = 1;
  for (; j0 + 4 <= K; j0 += 4) add_weight_terms<4>(V + j0, vr, j0, K, S);
  for (; j0 < K; ++j0) add_weight_terms<1>(V + j0, vr, j0, K, S);
  double D = 0.0;
  in_chunks(K - 1, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t j = i0 + 1; j <= i1; ++j) {
      if (vr[j] != 0.0) V[j] = V[j] - 1.0 / ((vr[j] * vr[j]) * S);
      D = D + V[j];
    }
  });

  // Pair (k, j) costs q + 1 units.
  double P = 0.0;
  for (int j = 1; j < r; ++j) {
    const double wj = recip0(vr[j + 1]);
    const double *bj = B + static_cast<R_xlen_t>(q) * j;
    in_chunks(j, q + 1, [&](R_xlen_t k0, R_xlen_t k1) {
      for (R_xlen_t k = k0; k < k1; ++k) {
        P = P + (-recip0(vr[k + 1]) * wj) / S;
        for (int l = 0; l < q; ++l) P = A[k + static_cast<R_xlen_t>(r) * l] * bj[l] + P;
      }
    });
  }
  V[0] = D + (P + P);
  Rf_unprotect(1);
  return out;
}
