// The exported interface: the thirty entry points that R finds by name through .C and
// .Call. Every definition takes its C linkage and default visibility from here; the rest
// of the library is hidden.
#ifndef KANDREL_ENTRY_POINTS_H
#define KANDREL_ENTRY_POINTS_H

#include "common/exact.h"

#include <R_ext/Visibility.h>
#include <Rinternals.h>

// C linkage rules out overloading, so a definition whose parameters drift from its declaration
// here is a compile error instead of a second function under a mangled name that R could not look
// up.
#define KANDREL_EXPORT extern "C" attribute_visible

// Group sums and means
KANDREL_EXPORT void ymean(double *y, int *n_groups, int *group, int *n_obs, int *counts,
                          double *means);
// The means are completed first and then read back for y[i] - means[group[i] - 1], so the two
// outputs must not overlap. With y = 1, 3, 5, group = 1, 1, 2 and counts = 2, 1, the means are 2
// and 5 and the residuals -1, 1, 0.
KANDREL_EXPORT void ymean1(double *y, int *n_groups, int *group, int *n_obs, int *counts,
                           double *means, double *residuals);
// The length of w sets the number of observations; a longer group is accepted and its tail
// ignored. A group without observations gets 0.
KANDREL_EXPORT SEXP sumweight(SEXP w, SEXP group, SEXP n_groups);
// Each weight is squared before it is added: 1 and 2 in one group give 5, not 9.
KANDREL_EXPORT SEXP w2(SEXP w, SEXP group, SEXP n_groups);
// Returns group sums of y[i] / var[g], with no division by a count: y = 2, 4 in a group of
// variance 2 gives 3. A zero variance counts as factor 1, giving 6.
KANDREL_EXPORT SEXP Wymean(SEXP y, SEXP group, SEXP n_groups, SEXP var);

// Effects
KANDREL_EXPORT SEXP Anovamean(SEXP y, SEXP group, SEXP n_groups, SEXP n_per_group);
// .Call matches arguments by position, and var and group stand in the opposite order to Wymean's.
KANDREL_EXPORT SEXP UAnovamean(SEXP y, SEXP var, SEXP n_groups, SEXP group);
KANDREL_EXPORT void bmean(double *x, int *n_obs, int *n_cols, int *group, int *counts,
                          int *n_groups, double *means, double *residuals);
KANDREL_EXPORT void Wbmean(double *x, int *n_obs, int *n_cols, int *group, double *w,
                           int *n_groups, double *weight_sums, double *means,
                           double *residuals);
KANDREL_EXPORT void Anovabmean(double *x, int *n_obs, int *n_cols, int *group,
                               int *n_groups, int *n_per_group, double *effects,
                               double *residuals);
KANDREL_EXPORT void UAnovabmean(double *x, int *n_obs, int *n_cols, int *group,
                                int *n_groups, double *var, double *effects);

// Residuals and fitted values
KANDREL_EXPORT SEXP resid(SEXP y, SEXP group, SEXP means);
// Takes means before group, the reverse of resid.
KANDREL_EXPORT SEXP Yresid(SEXP y, SEXP means, SEXP group);
KANDREL_EXPORT SEXP fittedvalue(SEXP base, SEXP group_value, SEXP group);
KANDREL_EXPORT SEXP Bresid(SEXP x, SEXP means, SEXP group);
KANDREL_EXPORT SEXP Wyresid(SEXP y, SEXP group, SEXP n_groups, SEXP w);

// Robust weights, objective, variance factor and scale
KANDREL_EXPORT void Huber(double *r, double *w, int *n_obs, double *scale, double *k);
KANDREL_EXPORT SEXP HuberWeight(SEXP z);
KANDREL_EXPORT SEXP TukeyWeight(SEXP r, SEXP scale, SEXP k);
KANDREL_EXPORT SEXP Robustobj(SEXP r, SEXP scale, SEXP k, SEXP method);
KANDREL_EXPORT SEXP Robustvar(SEXP r, SEXP n_params, SEXP k, SEXP scale, SEXP method);
KANDREL_EXPORT SEXP Huberscale(SEXP r, SEXP n_params, SEXP scale, SEXP k);
KANDREL_EXPORT SEXP Tukeyscale(SEXP r, SEXP n_params, SEXP scale, SEXP k);

// Variance model
KANDREL_EXPORT SEXP score(SEXP x, SEXP w, SEXP r);
KANDREL_EXPORT SEXP scoreR(SEXP x, SEXP w, SEXP r, SEXP method);
KANDREL_EXPORT SEXP Hessian(SEXP x, SEXP w, SEXP r);
KANDREL_EXPORT SEXP HessianR(SEXP x, SEXP w, SEXP r, SEXP method);

// Effect variances
KANDREL_EXPORT SEXP Rbetavar(SEXP a, SEXP b, SEXP var);
// Needs n_groups as a fourth argument, which Rbetavar does not take.
KANDREL_EXPORT SEXP betavar(SEXP a, SEXP b, SEXP var, SEXP n_groups);
KANDREL_EXPORT SEXP TSbetavar(SEXP a, SEXP b, SEXP var, SEXP n_groups);

#endif
