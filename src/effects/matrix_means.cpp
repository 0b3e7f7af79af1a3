// Group means of every column of a data matrix, and each element's residual from its
// group's mean: bmean (plain sums over the counts the caller gives) and Wbmean (weighted
// means, the groups' weight sums, residuals scaled by the root of the weight). A column's
// means and residuals need no other column, so the matrix is handled column by column.
#include "common/kandrel.h"
#include "common/entry_points.h"

#include <cmath>

using namespace kandrel;

void bmean(double *x, int *n_obs, int *n_cols, int *group, int *counts, int *n_groups,
           double *means, double *residuals) {
  const char *entry = "bmean";
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const int p = size_value(*n_cols, entry, "n_cols", 0);
  const int K = size_value(*n_groups, entry, "n_groups", 0);
  const Codes codes{group, K, entry, "group"};
  for (int j = 0; j < p; ++j) {
    const double *xj = x + static_cast<R_xlen_t>(n) * j;
    double *mj = means + static_cast<R_xlen_t>(K) * j;
    double *rj = residuals + static_cast<R_xlen_t>(n) * j;
    set_zero(mj, K);
    group_sum(codes, n, mj, [&](R_xlen_t i, int) { return xj[i]; });
    for (int g = 0; g < K; ++g) mj[g] = mj[g] / count_divisor(counts, g, entry);
    // The codes were checked by the pass above.
    for (int i = 0; i < n; ++i) rj[i] = xj[i] - mj[group[i] - 1];
  }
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
  for (int j = 0; j < p; ++j) {
    const double *xj = x + static_cast<R_xlen_t>(n) * j;
    double *mj = means + static_cast<R_xlen_t>(K) * j;
    double *rj = residuals + static_cast<R_xlen_t>(n) * j;
    set_zero(mj, K);
    // The weighted term is the left operand, the running sum the right one.
    each_obs(codes, n, [&](R_xlen_t i, int g) { mj[g] = w[i] * xj[i] + mj[g]; });
    for (int g = 0; g < K; ++g) mj[g] = mj[g] / weight_sums[g];
    for (int i = 0; i < n; ++i) rj[i] = std::sqrt(w[i]) * (xj[i] - mj[group[i] - 1]);
  }
}
