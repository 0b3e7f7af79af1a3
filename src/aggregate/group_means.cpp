// Group sums and means of a vector: ymean, ymean1 (.C), sumweight, w2, Wymean (.Call).
// One pass adds each observation into its group's accumulator in ascending observation
// order; the means are divided afterwards, group by group.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/group_loops.h"
#include "common/lanes.h"
#include "common/tiles.h"

using namespace kandrel;

namespace {

// means[k] = (sum of group k's y) / counts[k], counts as the caller gave them.
void group_means(const char *entry, const double *y, const int *n_groups, const int *group,
                 const int *n_obs, const int *counts, double *means) {
  const int K = size_value(*n_groups, entry, "n_groups", 0);
  const int n = size_value(*n_obs, entry, "n_obs", 0);
  const Codes codes{group, K, entry, "group"};
  set_zero(means, K);
  group_sum(codes, n, means, y, [&](R_xlen_t i, int) { return y[i]; });
  in_chunks(K, 1, [&](R_xlen_t k0, R_xlen_t k1) {
    for (int k = static_cast<int>(k0); k < k1; ++k)
      means[k] = means[k] / count_divisor(counts, k, entry);
  });
}

// ymean1's residuals y[i] - means[group[i] - 1], for the lanes from i.
struct MinusMean {
  const double *y, *means;
  const int *group;
  template <class V>
  KANDREL_RULE void get(R_xlen_t i, V &v) const {
    v = vload<V>(y + i) - vgather<V>([&](int l) { return means[group[i + l] - 1]; });
  }
};

// The observations of sumweight, w2 and Wymean with the codes of their n_groups groups.
Codes grouped_codes(const Grouped &a, SEXP n_groups) {
  return a.codes(size_scalar(n_groups, a.entry, "n_groups", 0));
}

// A fresh vector of the K group sums of term(i, g).
template <class Term>
SEXP group_total(const Grouped &a, SEXP n_groups, Term term) {
  const Codes codes = grouped_codes(a, n_groups);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, codes.n_groups));
  double *acc = zeroed(out);
  group_sum(codes, a.n, acc, a.x, term);
  Rf_unprotect(1);
  return out;
}

}  // namespace

void ymean(double *y, int *n_groups, int *group, int *n_obs, int *counts, double *means) {
  group_means("ymean", y, n_groups, group, n_obs, counts, means);
}

void ymean1(double *y, int *n_groups, int *group, int *n_obs, int *counts, double *means,
            double *residuals) {
  group_means("ymean1", y, n_groups, group, n_obs, counts, means);
  // The codes were checked by the pass above.
  write_pairs(residuals, *n_obs, MinusMean{y, means, group});
}

SEXP sumweight(SEXP w, SEXP group, SEXP n_groups) {
  const Grouped a = grouped_args(w, group, "sumweight", "w");
  return group_total(a, n_groups, [&](R_xlen_t i, int) { return a.x[i]; });
}

SEXP w2(SEXP w, SEXP group, SEXP n_groups) {
  const Grouped a = grouped_args(w, group, "w2", "w");
  return group_total(a, n_groups, [&](R_xlen_t i, int) { return a.x[i] * a.x[i]; });
}

SEXP Wymean(SEXP y, SEXP group, SEXP n_groups, SEXP var) {
  const Grouped a = grouped_args(y, group, "Wymean", "y");
  const Codes codes = grouped_codes(a, n_groups);
  const Doubles v = doubles_arg(var, "Wymean", "var");
  need_length(v.length, codes.n_groups, "Wymean", "var", "the value of 'n_groups'");
  // A zero variance weighs its group's observations by 1, not by the guarded 0.
  auto factor = [&](int g) { return v.data[g] != 0.0 ? 1.0 / v.data[g] : 1.0; };
  // Each observation's term f*y[i] is formed and added on its own. The factors are
  // formed once per group, beside the group's sum in a tile (work space).
  const int K = codes.n_groups;
  using Values = GroupValues<1, true>;
  constexpr int W = Values::kWidth;
  SEXP work = Values::protect_space(K);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  Values values = Values::in_space(work, K);
  values.set_weights<1>(factor);  // the tile is always there
  values.zeroed<1>(REAL(out), [&](auto L) {
    auto sum = [&](auto wt_of) {
      struct Cols {
        const double *y;
        decltype(wt_of) wt;
        static constexpr bool totals() { return false; }
        static constexpr bool weighted() { return true; }
        double weight(int g) const { return wt(g); }
        double term(double f, R_xlen_t i, int) const { return f * y[i]; }
        static double add(double acc, double t) { return acc + t; }
        void ahead(R_xlen_t i) const { prefetch(y + i); }
      };
      group_sum_cols<1>(codes, a.n, Cols{a.x, wt_of}, L, nullptr);
    };
    if constexpr (decltype(L)::tiled())
      sum(TileSlot<W, 1>{L.p});
    else
      sum(factor);
  });
  Rf_unprotect(2);
  return out;
}
