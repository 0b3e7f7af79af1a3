// Residuals and fitted values: each observation combined with its group's value.
// resid, Yresid, fittedvalue and Bresid take the per-group values from the caller;
// Wyresid computes weighted group means itself and scales by the root of the weight.
#include "common/arguments.h"
#include "common/entry_points.h"
#include "common/group_loops.h"
#include "common/lanes.h"
#include "common/tiles.h"

#include <cmath>

using namespace kandrel;

namespace {

// op(y[i], per_group[group[i] - 1]) for the lanes from i, each code checked.
template <class Op>
struct Combined {
  const double *x, *v;
  const Codes &codes;
  Op op;
  template <class V>
  KANDREL_RULE void get(R_xlen_t i, V &out) const {
    out = op(vload<V>(x + i),
             vgather<V>([&](int l) { return v[group_index(codes, i + l)]; }));
  }
};

// out[i] = op(y[i], per_group[group[i] - 1]) for i = 0..n-1, a fresh vector of length n.
// Every code must address an element of per_group (pg_name; `range_of` names its length).
// Every element is written, so the result needs no zero-filling first.
template <class Op>
SEXP combine(const Grouped &a, SEXP per_group, const char *pg_name, const char *range_of,
             Op op) {
  const Doubles pg = doubles_arg(per_group, a.entry, pg_name);
  const int K = pg.length > INT_MAX ? INT_MAX : static_cast<int>(pg.length);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, a.n));
  double *r = REAL(out);
  const double *x = a.x, *v = pg.data;
  const Codes codes = a.codes(K, range_of);
  // Two observations at a time, the two per-group values gathered side by side.
  write_pairs(r, a.n, Combined<Op>{x, v, codes, op});
  Rf_unprotect(1);
  return out;
}

// Wyresid's second pass: observation i's residual from its group's weighted mean, scaled
// by the root of its weight, s = sqrt(w), a = y*s, then a - m*s, for the lanes from i.
struct WeightedResidual {
  const double *y, *w;
  const int *code;
  const double *mean;
  template <class V>
  KANDREL_RULE void get(R_xlen_t i, V &v) const {
    const V s = vsqrt(vload<V>(w + i));
    const V a = vload<V>(y + i) * s;
    v = a - vgather<V>([&](int l) { return mean[code[i + l] - 1]; }) * s;
  }
};

}  // namespace

SEXP resid(SEXP y, SEXP group, SEXP means) {
  return combine(grouped_args(y, group, "resid", "y"), means, "means",
                 "the length of 'means'", [](auto a, auto m) { return a - m; });
}

SEXP Yresid(SEXP y, SEXP means, SEXP group) {
  return combine(grouped_args(y, group, "Yresid", "y"), means, "means",
                 "the length of 'means'", [](auto a, auto m) { return a - m; });
}

SEXP fittedvalue(SEXP base, SEXP group_value, SEXP group) {
  return combine(grouped_args(base, group, "fittedvalue", "base"), group_value,
                 "group_value", "the length of 'group_value'",
                 [](auto a, auto v) { return a + v; });
}

SEXP Bresid(SEXP x, SEXP means, SEXP group) {
  const char *entry = "Bresid";
  const Matrix xm = matrix_arg(x, entry, "x");
  const Matrix mm = matrix_arg(means, entry, "means");
  const Ints g = ints_arg(group, entry, "group");
  const int n = xm.rows, p = xm.cols, K = mm.rows;
  need_length(g.length, n, entry, "group", "the rows of 'x'");
  if (mm.cols < p)
    fail(entry, "'means' has %d column%s, needs at least %d (the columns of 'x')", mm.cols,
         plural(mm.cols), p);
  // Work space: each block of columns' means go into a tile first, so that an observation
  // reads one row of it.
  using Values = GroupValues<4, false>;
  SEXP work = Values::protect_space(p > 0 ? K : 0);
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, p));
  double *r = REAL(out);
  const Codes codes{g.data, K, entry, "group", "the rows of 'means'"};
  const Values values = Values::in_space(work, K);
  const bool stream = stream_result(static_cast<R_xlen_t>(n) * p);
  values.each_block(p, [&](auto width, int j) {
    constexpr int B = decltype(width)::value;
    values.template read<B>(mm.data + static_cast<R_xlen_t>(K) * j, [&](auto L) {
      combine_cols<B, true>(codes, n, MinusGroupValue(),
                            xm.data + static_cast<R_xlen_t>(n) * j, L,
                            r + static_cast<R_xlen_t>(n) * j, n, stream);
    });
  });
  Rf_unprotect(2);
  return out;
}

SEXP Wyresid(SEXP y, SEXP group, SEXP n_groups, SEXP w) {
  const char *entry = "Wyresid";
  const Grouped a = grouped_args(y, group, entry, "y");
  const int n = a.n;
  const int K = size_scalar(n_groups, entry, "n_groups", 0);
  const Doubles wv = doubles_arg(w, entry, "w");
  need_length(wv.length, n, entry, "w", "the length of 'y'");

  // sum_wy[k] and sum_w[k], the sums of w*y and w of group k, side by side in one vector.
  SEXP sums = Rf_protect(Rf_allocVector(REALSXP, 2 * static_cast<R_xlen_t>(K)));
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  double *r = REAL(out);  // every element is written by the second pass
  double *sum_wy = zeroed(sums), *sum_w = sum_wy + K;
  const double *yy = a.x, *ww = wv.data;
  const Codes codes = a.codes(K);
  struct Sums {
    const double *y, *w;
    static constexpr bool totals() { return false; }
    static constexpr bool weighted() { return false; }
    double term(double, R_xlen_t i, int k) const { return k == 0 ? w[i] * y[i] : w[i]; }
    static double add(double acc, double t) { return acc + t; }
    void ahead(R_xlen_t i) const {
      prefetch(y + i);
      prefetch(w + i);
    }
  };
  group_sum_cols<2>(codes, n, Sums{yy, ww}, ColumnLayout{sum_wy, K}, nullptr);
  // Each observation's mean sum_wy/sum_w is the same division for every observation of
  // its group, so it is done once per group, in place.
  in_chunks(K, 1, [&](R_xlen_t k0, R_xlen_t k1) {
    for (R_xlen_t k = k0; k < k1; ++k) sum_wy[k] = sum_wy[k] / sum_w[k];
  });
  const double *mean = sum_wy;
  // The codes were checked by the first pass.
  write_elements(r, n, WeightedResidual{yy, ww, a.group, mean});
  Rf_unprotect(2);
  return out;
}
