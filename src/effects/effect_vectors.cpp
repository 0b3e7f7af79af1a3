// Sum-to-zero effect vectors of one vector of observations: Anovamean (balanced) and
// UAnovamean (groups weighted by the zero-guarded reciprocal of a per-group value), and
// the column kernels they share with Anovabmean and UAnovabmean. Only the effects of
// groups 2..K come from the data; the first is minus their sum.
#include "common/kandrel.h"
#include "common/entry_points.h"

namespace kandrel {

namespace {

// Effects of one balanced column from its group sums G (in E) and its total Y.
void balanced_finish(double Y, int K, int m, double *E) {
  if (K == 1) {
    E[0] = -0.0;  // minus the empty sum: the group's own data is discarded
    return;
  }
  // m*K is an integer product; form it wide so that it cannot overflow.
  const double q = Y / static_cast<double>(static_cast<long long>(m) * K);
  const double dm = static_cast<double>(m);
  double s = 0.0;
  for (int g = 1; g < K; ++g) {
    E[g] = E[g] / dm - q;
    s += E[g];
  }
  E[0] = -s;
}

// Effects of one weighted column from its weighted group totals (in E) and total T.
void weighted_finish(double T, const double *var, double S, int K, double *E) {
  if (K == 1) {
    E[0] = -0.0;
    return;
  }
  double s = 0.0;
  for (int g = 1; g < K; ++g) {
    // A group of zero value carries no weight and keeps its (zero) total unchanged.
    if (var[g] != 0.0) E[g] = E[g] - ((1.0 / var[g]) * T) / S;
    s += E[g];
  }
  E[0] = -s;
}

// Columns j0..j0+B-1 of x: each observation adds x[i, j] to its group's sum of column j
// and to the column's total.
template <int B>
struct PlainColumns {
  const double *x[B];
  static constexpr bool totals() { return true; }
  static double weight(int) { return 0.0; }
  double term(double, R_xlen_t i, int k) const { return x[k][i]; }
  static double add(double acc, double t) { return acc + t; }
};

// The same with the term w*x[i, j], w the zero-guarded reciprocal of the group's value.
template <int B, class Weights>
struct WeightedColumns {
  const Weights &weight;
  const double *x[B];
  static constexpr bool totals() { return true; }
  double term(double w, R_xlen_t i, int k) const { return w * x[k][i]; }
  static double add(double acc, double t) { return acc + t; }
};

struct MinusEffect {
  static double obs(R_xlen_t) { return 0.0; }
  static double op(double, double x, double e) { return x - e; }
};

}  // namespace

void balanced_effects(const Codes &c, R_xlen_t n, int p, const double *x, int m, double *E,
                      double *residuals) {
  const int K = c.n_groups;
  column_blocks(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    const double *xj = x + n * j0;
    double *ej = E + static_cast<R_xlen_t>(K) * j0;
    PlainColumns<B> cols;
    for (int k = 0; k < B; ++k) cols.x[k] = xj + n * k;
    double Y[B] = {};
    group_sum_cols<B>(c, n, cols, ej, K, Y);
    for (int k = 0; k < B; ++k) balanced_finish(Y[k], K, m, ej + static_cast<R_xlen_t>(K) * k);
    // The codes were checked by the pass above.
    if (residuals)
      combine_cols<B, false>(c, n, MinusEffect(), xj, ej, K, residuals + n * j0, n);
  });
}

double total_weight(const double *var, int K) {
  double S = 0.0;
  for (int g = 0; g < K; ++g) S += recip0(var[g]);
  return S;
}

void weighted_effects(const Codes &c, R_xlen_t n, int p, const double *x,
                      const double *var, double S, double *E) {
  const int K = c.n_groups;
  auto w = [var](int g) { return recip0(var[g]); };
  const GroupWeights<decltype(w)> weights(w, K);
  column_blocks(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    double *ej = E + static_cast<R_xlen_t>(K) * j0;
    WeightedColumns<B, GroupWeights<decltype(w)>> cols{weights, {}};
    for (int k = 0; k < B; ++k) cols.x[k] = x + n * (j0 + k);
    double T[B] = {};
    group_sum_cols<B>(c, n, cols, ej, K, T);
    for (int k = 0; k < B; ++k)
      weighted_finish(T[k], var, S, K, ej + static_cast<R_xlen_t>(K) * k);
  });
}

}  // namespace kandrel

using namespace kandrel;

SEXP Anovamean(SEXP y, SEXP group, SEXP n_groups, SEXP n_per_group) {
  const char *entry = "Anovamean";
  const Doubles yv = doubles_arg(y, entry, "y");
  const int n = count_of(yv, entry, "y");
  const Ints g = ints_arg(group, entry, "group");
  need_length(g.length, n, entry, "group", "the length of 'y'");
  const int K = size_scalar(n_groups, entry, "n_groups", 1);
  const int m = count_scalar(n_per_group, entry, "n_per_group");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  balanced_effects(Codes{g.data, K, entry, "group"}, n, 1, yv.data, m, zeroed(out), nullptr);
  Rf_unprotect(1);
  return out;
}

SEXP UAnovamean(SEXP y, SEXP var, SEXP n_groups, SEXP group) {
  const char *entry = "UAnovamean";
  const Doubles yv = doubles_arg(y, entry, "y");
  const int n = count_of(yv, entry, "y");
  const Doubles v = doubles_arg(var, entry, "var");
  const int K = size_scalar(n_groups, entry, "n_groups", 1);
  need_length(v.length, K, entry, "var", "the value of 'n_groups'");
  const Ints g = ints_arg(group, entry, "group");
  need_length(g.length, n, entry, "group", "the length of 'y'");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  double *E = zeroed(out);
  weighted_effects(Codes{g.data, K, entry, "group"}, n, 1, yv.data, v.data,
                   total_weight(v.data, K), E);
  Rf_unprotect(1);
  return out;
}
