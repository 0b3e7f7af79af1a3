// Group means of every column of a data matrix, and each element's residual from its
// group's mean: bmean (plain sums over the counts the caller gives) and Wbmean (weighted
// means, the groups' weight sums, residuals scaled by the root of the weight). A column's
// means and residuals need no other column; several columns share each pass over the
// group codes, every sum still taking its terms in ascending observation order.
#include "common/kandrel.h"
#include "common/entry_points.h"

#include <cmath>

using namespace kandrel;

namespace {

// Columns j0..j0+B-1 of x: each observation adds x[i, j] to its group's sum of column j.
template <int B>
struct SumColumns {
  const double *x[B];
  static constexpr bool totals() { return false; }
  static constexpr bool weighted() { return false; }
  double term(double, R_xlen_t i, int k) const { return x[k][i]; }
  static double add(double acc, double t) { return acc + t; }
};

// The weighted term w[i]*x[i, j] is the left operand, the running sum the right one.
template <int B>
struct WeightedSumColumns {
  const double *w;
  const double *x[B];
  static constexpr bool totals() { return false; }
  static constexpr bool weighted() { return false; }
  double term(double, R_xlen_t i, int k) const { return w[i] * x[k][i]; }
  static double add(double acc, double t) { return t + acc; }
};

struct MinusMean {
  static double obs(R_xlen_t) { return 0.0; }
  static double op(double, double x, double m) { return x - m; }
};

struct ScaledMinusMean {
  const double *w;
  double obs(R_xlen_t i) const { return std::sqrt(w[i]); }
  static double op(double s, double x, double m) { return s * (x - m); }
};

}  // namespace

void bmean(double *x, int *n_obs, int *n_cols, int *group, int *counts, int *n_groups,
           double *means, double *residuals) {
  const char *entry = "bmean";
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const int p = size_value(*n_cols, entry, "n_cols", 0);
  const int K = size_value(*n_groups, entry, "n_groups", 0);
  const Codes codes{group, K, entry, "group"};
  if (p == 0) return;
  double *tile = tile_alloc(K, tile_width<4, false>());
  const bool stream = stream_result(static_cast<R_xlen_t>(n) * p);
  column_blocks(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    constexpr int W = tile_width<B, false>();
    const double *xj = x + static_cast<R_xlen_t>(n) * j0;
    set_zero(tile, static_cast<R_xlen_t>(K) * W);
    SumColumns<B> cols;
    for (int k = 0; k < B; ++k) cols.x[k] = xj + static_cast<R_xlen_t>(n) * k;
    group_sum_cols<B, W>(codes, n, cols, tile, nullptr);
    for (int g = 0; g < K; ++g) {
      const double d = count_divisor(counts, g, entry);
      for (int k = 0; k < B; ++k) {
        double &v = tile[static_cast<R_xlen_t>(g) * W + k];
        v = v / d;
      }
    }
    tile_out<B, W>(tile, K, means + static_cast<R_xlen_t>(K) * j0, K);
    // The codes were checked by the pass above.
    combine_cols<B, W, false>(codes, n, MinusMean(), xj, tile,
                              residuals + static_cast<R_xlen_t>(n) * j0, n, stream);
  });
}

void Wbmean(double *x, int *n_obs, int *n_cols, int *group, double *w, int *n_groups,
            double *weight_sums, double *means, double *residuals) {
  const char *entry = "Wbmean";
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const int p = size_value(*n_cols, entry, "n_cols", 0);
  const int K = size_value(*n_groups, entry, "n_groups", 0);
  const Codes codes{group, K, entry, "group"};
  set_zero(weight_sums, K);
  group_sum(codes, n, weight_sums, [&](R_xlen_t i, int) { return w[i]; });
  if (p == 0) return;
  double *tile = tile_alloc(K, tile_width<4, false>());
  const bool stream = stream_result(static_cast<R_xlen_t>(n) * p);
  column_blocks(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    constexpr int W = tile_width<B, false>();
    const double *xj = x + static_cast<R_xlen_t>(n) * j0;
    set_zero(tile, static_cast<R_xlen_t>(K) * W);
    WeightedSumColumns<B> cols{w, {}};
    for (int k = 0; k < B; ++k) cols.x[k] = xj + static_cast<R_xlen_t>(n) * k;
    group_sum_cols<B, W>(codes, n, cols, tile, nullptr);
    for (int g = 0; g < K; ++g)
      for (int k = 0; k < B; ++k) {
        double &v = tile[static_cast<R_xlen_t>(g) * W + k];
        v = v / weight_sums[g];
      }
    tile_out<B, W>(tile, K, means + static_cast<R_xlen_t>(K) * j0, K);
    combine_cols<B, W, false>(codes, n, ScaledMinusMean{w}, xj, tile,
                              residuals + static_cast<R_xlen_t>(n) * j0, n, stream);
  });
}
