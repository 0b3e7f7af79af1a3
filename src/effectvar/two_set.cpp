// Effect variances for two sets of H = K/2 partnered groups (group j with group H + j):
// TSbetavar returns the variances V of the K effects, built as betavar's but with plain
// reciprocals throughout, and U, the covariance terms of the H partner pairs.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/interrupts.h"
#include "effectvar/product.h"

using namespace kandrel;

namespace {

// v[t] += 1/((var_k·var_(j0+t))·S) for k = 0..K-1 in ascending order, t = 0..B-1, the B
// sums side by side.
template <int B>
void add_variance_terms(double *v, const double *var, int j0, int K, double S) {
  double acc[B];
  for (int t = 0; t < B; ++t) acc[t] = v[t];
  in_chunks(K, B, [&](R_xlen_t k0, R_xlen_t k1) {
    for (R_xlen_t k = k0; k < k1; ++k)
      for (int t = 0; t < B; ++t) acc[t] = acc[t] + 1.0 / ((var[k] * var[j0 + t]) * S);
  });
  for (int t = 0; t < B; ++t) v[t] = acc[t];
}

}  // namespace

SEXP TSbetavar(SEXP a, SEXP b, SEXP var, SEXP n_groups) {
  const char *entry = "TSbetavar";
  const GroupProduct args = group_product_args(a, b, var, n_groups, 2, entry);
  const Product &m = args.m;
  const int K = args.K;
  // U[0] reads every row of M, one per group but the first, whenever M has terms.
  if (K >= 3 && m.q >= 1 && m.r != K - 1)
    fail(entry,
         "'a' has %d row%s and %d column%s, needs %d rows (the value of 'n_groups' "
         "minus 1) when it has columns",
         m.r, plural(m.r), m.q, plural(m.q), K - 1);
  const double *A = m.a, *B = m.b, *vr = args.var;
  const int r = m.r, q = m.q, H = K / 2;

  SEXP V_ = Rf_protect(Rf_allocVector(REALSXP, K));
  SEXP U_ = Rf_protect(Rf_allocVector(REALSXP, H));
  double *V = zeroed(V_), *U = zeroed(U_);

  double S = 0.0;
  in_chunks(K, 1, [&](R_xlen_t g0, R_xlen_t g1) {
    for (R_xlen_t g = g0; g < g1; ++g) S = 1.0 / vr[g] + S;
  });
  // acc plus M[k, j], one term at a time in ascending l
  auto add_M = [&](double acc, int k, int j) {
    const double *bj = B + static_cast<R_xlen_t>(q) * j;
    for (int l = 0; l < q; ++l) acc = acc + A[k + static_cast<R_xlen_t>(r) * l] * bj[l];
    return acc;
  };
  // -1/((x·y)·S): the product first, then times S, then the negative reciprocal
  auto pair_term = [S](double x, double y) { return -1.0 / ((x * y) * S); };

  // Row i of M belongs to element i + 1 of V: element 0 is derived below.
  for (int l = 0; l < q; ++l) {
    const double *al = A + static_cast<R_xlen_t>(r) * l;
    in_chunks(r, 1, [&](R_xlen_t i0, R_xlen_t i1) {
      for (R_xlen_t i = i0; i < i1; ++i) V[i + 1] = V[i + 1] + al[i] * B[l + q * i];
    });
  }

  int j0 = 1;
  for (; j0 + 4 <= K; j0 += 4) add_variance_terms<4>(V + j0, vr, j0, K, S);
  for (; j0 < K; ++j0) add_variance_terms<1>(V + j0, vr, j0, K, S);
  double D = 0.0;
  in_chunks(K - 1, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t j = i0 + 1; j <= i1; ++j) {
      V[j] = V[j] + pair_term(vr[j], vr[j]);  // never skipped, whatever var[j] is
      D = D + V[j];
    }
  });

  // Every pair term below costs q + 1 units.
  const R_xlen_t per_pair = static_cast<R_xlen_t>(q) + 1;
  double P = 0.0;
  for (int j = 1; j < r; ++j)
    in_chunks(j, per_pair, [&](R_xlen_t k0, R_xlen_t k1) {
      for (int k = static_cast<int>(k0); k < k1; ++k)
        P = add_M(P + pair_term(vr[k + 1], vr[j + 1]), k, j);
    });
  V[0] = D + (P + P);

  in_chunks(H > 1 ? H - 1 : 0, per_pair, [&](R_xlen_t i0, R_xlen_t i1) {
    for (int j = static_cast<int>(i0) + 1; j <= i1; ++j)
      U[j] = add_M(U[j] + pair_term(vr[j], vr[H + j]), j - 1, H + j - 1);
  });

  // Group H's terms with every group but 0, always in matrix column H - 1 (group H).
  double E = 0.0, F = 0.0;
  in_chunks(H > 1 ? H - 1 : 0, per_pair, [&](R_xlen_t i0, R_xlen_t i1) {
    for (int j = static_cast<int>(i0) + 1; j <= i1; ++j) {
      E = E + pair_term(vr[j], vr[H]);
      F = add_M(F, j - 1, H - 1);
    }
  });
  in_chunks(K - 1 - H, per_pair, [&](R_xlen_t i0, R_xlen_t i1) {
    for (int j = H + static_cast<int>(i0); j < H + i1; ++j) {
      E = E + pair_term(vr[j + 1], vr[H]);
      F = add_M(F, j, H - 1);
    }
  });
  U[0] = U[0] + (((-E) - F) - V[H]);

  // The list comes last: nothing may allocate while V and U are being filled.
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, V_);
  SET_VECTOR_ELT(out, 1, U_);
  Rf_unprotect(3);
  return out;
}
