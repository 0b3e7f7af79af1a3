// The effect kernels that other entry points share: the column effects behind the
// vector and matrix effects, and the groups' total weight, which the effect variances
// use too.
#ifndef KANDREL_EFFECTS_H
#define KANDREL_EFFECTS_H

#include "common/arguments.h"
#include "common/tiles.h"

namespace kandrel {

// Zero-guarded reciprocal: 1/x, but exactly 0 for x = +0 or -0 (NaN stays NaN).
inline double recip0(double x) { return x != 0.0 ? 1.0 / x : 0.0; }

// Sum-to-zero effects of a balanced layout with m observations per group, for p columns
// of x (column j at x + n*j), written into E (K x p, column j at E + K*j, every element
// written; K = c.n_groups). One column is Anovamean, p columns Anovabmean, which also
// passes `residuals` (n x p) to receive x minus its group's effect; others pass nullptr.
// Without a tile in `values` the sums go straight into E.
void balanced_effects(const Codes &c, R_xlen_t n, int p, const double *x, int m, double *E,
                      double *residuals, GroupValues<4, false> values);

// S, the sum of the zero-guarded reciprocals of var[0..K-1] in ascending order.
double total_weight(const double *var, int K);

// Sum-to-zero effects with group weights recip0(var[g]) and their total S, for p columns
// as in balanced_effects: UAnovamean (one column, MaxB = 1) and UAnovabmean (MaxB = 4).
// Without a tile in `values` the sums go straight into E and each weight is formed at
// each use.
template <int MaxB>
void weighted_effects(const Codes &c, R_xlen_t n, int p, const double *x, const double *var,
                      double S, double *E, GroupValues<MaxB, true> values);

}  // namespace kandrel

#endif
