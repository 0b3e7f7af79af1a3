// Sum-to-zero effect vectors of one vector of observations: Anovamean (balanced) and
// UAnovamean (groups weighted by the zero-guarded reciprocal of a per-group value), and
// the column kernels they share with Anovabmean and UAnovabmean. Only the effects of
// groups 2..K come from the data; the first is minus their sum.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/group_loops.h"
#include "common/tiles.h"
#include "effects/effects.h"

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
  in_chunks(K - 1, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t g = i0 + 1; g <= i1; ++g) {
      E[g] = E[g] / dm - q;
      s += E[g];
    }
  });
  E[0] = -s;
}

// Effects of one weighted column from its weighted group totals (in E) and total T.
void weighted_finish(double T, const double *var, double S, int K, double *E) {
  if (K == 1) {
    E[0] = -0.0;
    return;
  }
  double s = 0.0;
  in_chunks(K - 1, 1, [&](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t g = i0 + 1; g <= i1; ++g) {
      // A group of zero value carries no weight and keeps its (zero) total unchanged.
      if (var[g] != 0.0) E[g] = E[g] - ((1.0 / var[g]) * T) / S;
      s += E[g];
    }
  });
  E[0] = -s;
}

// Columns j0..j0+B-1 of x with the term w*x[i, j] added to the group's sum and the
// column's total, w = weight(g) the zero-guarded reciprocal of the group's value, read
// from the group's tile row or formed at each use.
template <int B, class Weight>
struct WeightedColumns {
  const double *x[B];
  Weight wt;
  static constexpr bool totals() { return true; }
  static constexpr bool weighted() { return true; }
  double weight(int g) const { return wt(g); }
  double term(double w, R_xlen_t i, int k) const { return w * x[k][i]; }
  static double add(double acc, double t) { return acc + t; }
  void ahead(R_xlen_t i) const {
    for (int k = 0; k < B; ++k) prefetch(x[k] + i);
  }
};

}  // namespace

void balanced_effects(const Codes &c, R_xlen_t n, int p, const double *x, int m, double *E,
                      double *residuals, GroupValues<4, false> values) {
  const int K = c.n_groups;
  const bool stream = stream_result(n * p);
  values.each_block(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    const double *xj = x + n * j0;
    double *ej = E + static_cast<R_xlen_t>(K) * j0;
    PlainColumns<B, true> cols;
    for (int k = 0; k < B; ++k) cols.x[k] = xj + n * k;
    double Y[B] = {};
    values.template zeroed<B>(ej, [&](auto L) { group_sum_cols<B>(c, n, cols, L, Y); });
    for (int k = 0; k < B; ++k)
      balanced_finish(Y[k], K, m, ej + static_cast<R_xlen_t>(K) * k);
    // The codes were checked by the pass above.
    if (residuals)
      values.template read<B>(ej, [&](auto L) {
        combine_cols<B, false>(c, n, MinusGroupValue(), xj, L, residuals + n * j0, n,
                               stream);
      });
  });
}

double total_weight(const double *var, int K) {
  double S = 0.0;
  in_chunks(K, 1, [&](R_xlen_t g0, R_xlen_t g1) {
    for (R_xlen_t g = g0; g < g1; ++g) S += recip0(var[g]);
  });
  return S;
}

template <int MaxB>
void weighted_effects(const Codes &c, R_xlen_t n, int p, const double *x, const double *var,
                      double S, double *E, GroupValues<MaxB, true> values) {
  const int K = c.n_groups;
  values.each_block(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    constexpr int W = tile_width<B, true>();
    double *ej = E + static_cast<R_xlen_t>(K) * j0;
    double T[B] = {};
    // In a tile each group's weight sits in its row after the columns' sums; without one
    // it is formed at each use.
    if (values.tiled())
      values.template set_weights<B>([var](int g) { return recip0(var[g]); });
    values.template zeroed<B>(ej, [&](auto L) {
      auto sum = [&](auto wt) {
        WeightedColumns<B, decltype(wt)> cols{{}, wt};
        for (int k = 0; k < B; ++k) cols.x[k] = x + n * (j0 + k);
        group_sum_cols<B>(c, n, cols, L, T);
      };
      if constexpr (decltype(L)::tiled())
        sum(TileSlot<W, B>{L.p});
      else
        sum([var](int g) { return recip0(var[g]); });
    });
    for (int k = 0; k < B; ++k)
      weighted_finish(T[k], var, S, K, ej + static_cast<R_xlen_t>(K) * k);
  });
}

template void weighted_effects<1>(const Codes &, R_xlen_t, int, const double *,
                                  const double *, double, double *, GroupValues<1, true>);
template void weighted_effects<4>(const Codes &, R_xlen_t, int, const double *,
                                  const double *, double, double *, GroupValues<4, true>);

}  // namespace kandrel

using namespace kandrel;

SEXP Anovamean(SEXP y, SEXP group, SEXP n_groups, SEXP n_per_group) {
  const char *entry = "Anovamean";
  const Grouped a = grouped_args(y, group, entry, "y");
  const int K = size_scalar(n_groups, entry, "n_groups", 1);
  const int m = count_scalar(n_per_group, entry, "n_per_group");
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  // One column: its sums go straight into the result.
  balanced_effects(a.codes(K), a.n, 1, a.x, m, REAL(out), nullptr,
                   GroupValues<4, false>::in_result(K));
  Rf_unprotect(1);
  return out;
}

SEXP UAnovamean(SEXP y, SEXP var, SEXP n_groups, SEXP group) {
  const char *entry = "UAnovamean";
  const Grouped a = grouped_args(y, group, entry, "y");
  const Doubles v = doubles_arg(var, entry, "var");
  const int K = size_scalar(n_groups, entry, "n_groups", 1);
  need_length(v.length, K, entry, "var", "the value of 'n_groups'");
  // Work space: each group's sum beside its weight, formed once per group.
  using Values = GroupValues<1, true>;
  SEXP work = Values::protect_space(K);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  weighted_effects(a.codes(K), a.n, 1, a.x, v.data, total_weight(v.data, K), REAL(out),
                   Values::in_space(work, K));
  Rf_unprotect(2);
  return out;
}
