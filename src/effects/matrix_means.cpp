// Group means of every column of a data matrix, and each element's residual from its
// group's mean: bmean (plain sums over the counts the caller gives) and Wbmean (weighted
// means, the groups' weight sums, residuals scaled by the root of the weight). A column's
// means and residuals need no other column; several columns share each pass over the
// group codes, every sum still taking its terms in ascending observation order.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/group_loops.h"
#include "common/tiles.h"

#include <cmath>

using namespace kandrel;

namespace {

// The weighted term w[i]*x[i, j] is the left operand, the running sum the right one.
template <int B>
struct WeightedSumColumns {
  const double *w;
  const double *x[B];
  static constexpr bool totals() { return false; }
  static constexpr bool weighted() { return false; }
  double term(double, R_xlen_t i, int k) const { return w[i] * x[k][i]; }
  static double add(double acc, double t) { return t + acc; }
  void ahead(R_xlen_t i) const {
    prefetch(w + i);
    for (int k = 0; k < B; ++k) prefetch(x[k] + i);
  }
};

struct ScaledMinusMean {
  const double *w;
  double obs(R_xlen_t i) const { return std::sqrt(w[i]); }
  static double op(double s, double x, double m) { return s * (x - m); }
};

// One block of B columns with their accumulators where L puts them (zeroed): the group
// sums, each divided by divisor(g), then every element's residual.
template <int B, class Layout, class Cols, class Divisor, class F>
void mean_block(const Codes &codes, int n, int K, Layout L, const Cols &cols,
                Divisor divisor, const F &f, const double *xj, double *rj, bool stream) {
  group_sum_cols<B>(codes, n, cols, L, nullptr);
  in_chunks(K, B, [&](R_xlen_t g0, R_xlen_t g1) {
    for (int g = static_cast<int>(g0); g < g1; ++g) {
      const double d = divisor(g);
      double *row = L.row(g);
      for (int k = 0; k < B; ++k) row[k * L.cs()] = row[k * L.cs()] / d;
    }
  });
  // The codes were checked by the pass above.
  combine_cols<B, false>(codes, n, f, xj, L, rj, n, stream);
}

// The blocks of columns of bmean and Wbmean: cols_of(B, xj) gives the block's sum
// policy. The accumulators live in a tile on the stack where K allows, else in `means`.
template <class ColsOf, class Divisor, class F>
void column_means(const Codes &codes, int n, int p, const double *x, ColsOf cols_of,
                  Divisor divisor, const F &f, double *means, double *residuals) {
  const int K = codes.n_groups;
  StackTile stack;
  const auto values = GroupValues<4, false>::on_stack(stack, K);
  const bool stream = stream_result(static_cast<R_xlen_t>(n) * p);
  values.each_block(p, [&](auto width, int j0) {
    constexpr int B = decltype(width)::value;
    const double *xj = x + static_cast<R_xlen_t>(n) * j0;
    double *mj = means + static_cast<R_xlen_t>(K) * j0;
    double *rj = residuals + static_cast<R_xlen_t>(n) * j0;
    const auto cols = cols_of(width, xj);
    values.template zeroed<B>(mj, [&](auto L) {
      mean_block<B>(codes, n, K, L, cols, divisor, f, xj, rj, stream);
    });
  });
}

}  // namespace

void bmean(double *x, int *n_obs, int *n_cols, int *group, int *counts, int *n_groups,
           double *means, double *residuals) {
  const char *entry = "bmean";
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const int p = size_value(*n_cols, entry, "n_cols", 0);
  const int K = size_value(*n_groups, entry, "n_groups", 0);
  const Codes codes{group, K, entry, "group"};
  column_means(
      codes, n, p, x,
      [n](auto width, const double *xj) {
        PlainColumns<decltype(width)::value, false> cols;
        for (int k = 0; k < decltype(width)::value; ++k)
          cols.x[k] = xj + static_cast<R_xlen_t>(n) * k;
        return cols;
      },
      [counts, entry](int g) { return count_divisor(counts, g, entry); }, MinusGroupValue(),
      means, residuals);
}

void Wbmean(double *x, int *n_obs, int *n_cols, int *group, double *w, int *n_groups,
            double *weight_sums, double *means, double *residuals) {
  const char *entry = "Wbmean";
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const int p = size_value(*n_cols, entry, "n_cols", 0);
  const int K = size_value(*n_groups, entry, "n_groups", 0);
  const Codes codes{group, K, entry, "group"};
  set_zero(weight_sums, K);
  group_sum(codes, n, weight_sums, w, [&](R_xlen_t i, int) { return w[i]; });
  column_means(
      codes, n, p, x,
      [n, w](auto width, const double *xj) {
        WeightedSumColumns<decltype(width)::value> cols{w, {}};
        for (int k = 0; k < decltype(width)::value; ++k)
          cols.x[k] = xj + static_cast<R_xlen_t>(n) * k;
        return cols;
      },
      [weight_sums](int g) { return weight_sums[g]; }, ScaledMinusMean{w}, means,
      residuals);
}
