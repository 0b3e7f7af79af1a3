// Sum-to-zero effect vectors of one vector of observations: Anovamean (balanced) and
// UAnovamean (groups weighted by the zero-guarded reciprocal of a per-group value).
// Only the effects of groups 2..K come from the data; the first is minus their sum.
#include "common/kandrel.h"
#include "common/entry_points.h"

namespace kandrel {

void balanced_effects(const Codes &c, R_xlen_t n, const double *y, int m, double *E) {
  const int K = c.n_groups;
  double Y = 0.0;
  each_obs(c, n, [&](R_xlen_t i, int g) {
    Y += y[i];
    E[g] += y[i];
  });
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

double total_weight(const double *var, int K) {
  double S = 0.0;
  for (int g = 0; g < K; ++g) S += recip0(var[g]);
  return S;
}

void weighted_effects(const Codes &c, R_xlen_t n, const double *y, const double *var,
                      double S, double *E) {
  const int K = c.n_groups;
  double T = 0.0;
  each_obs(c, n, [&](R_xlen_t i, int g) {
    const double wy = recip0(var[g]) * y[i];
    T += wy;
    E[g] += wy;
  });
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
  balanced_effects(Codes{g.data, K, entry, "group"}, n, yv.data, m, zeroed(out));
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
  weighted_effects(Codes{g.data, K, entry, "group"}, n, yv.data, v.data,
                   total_weight(v.data, K), E);
  Rf_unprotect(1);
  return out;
}
