// Sum-to-zero effect vectors of every column of a data matrix: Anovabmean (balanced, with
// the data minus its group's effect) and UAnovabmean (groups weighted by the zero-guarded
// reciprocal of a per-group value). Each column is exactly the vector computation of
// Anovamean or UAnovamean on that column's slice of the matrix; several columns share a
// pass over the group codes.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/tiles.h"
#include "effects/effects.h"

using namespace kandrel;

namespace {

// n, p and K of a matrix-effect call. Every effect column sets its element 0, so a call
// with columns needs at least one group; without columns nothing is written at all.
struct Shape {
  int n, p, K;
};

Shape shape_of(const char *entry, const int *n_obs, const int *n_cols,
               const int *n_groups) {
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const int p = size_value(*n_cols, entry, "n_cols", 0);
  const int K = size_value(*n_groups, entry, "n_groups", p > 0 ? 1 : 0);
  return Shape{n, p, K};
}

}  // namespace

void Anovabmean(double *x, int *n_obs, int *n_cols, int *group, int *n_groups,
                int *n_per_group, double *effects, double *residuals) {
  const char *entry = "Anovabmean";
  const Shape s = shape_of(entry, n_obs, n_cols, n_groups);
  const int m = count_value(*n_per_group, entry, "n_per_group");
  const Codes codes{group, s.K, entry, "group"};
  StackTile stack;
  balanced_effects(codes, s.n, s.p, x, m, effects, residuals,
                   GroupValues<4, false>::on_stack(stack, s.K));
}

void UAnovabmean(double *x, int *n_obs, int *n_cols, int *group, int *n_groups, double *var,
                 double *effects) {
  const char *entry = "UAnovabmean";
  const Shape s = shape_of(entry, n_obs, n_cols, n_groups);
  const Codes codes{group, s.K, entry, "group"};
  const double S = total_weight(var, s.K);
  StackTile stack;
  weighted_effects(codes, s.n, s.p, x, var, S, effects,
                   GroupValues<4, true>::on_stack(stack, s.K));
}
