\name{group_effects}
\alias{group_effects}
\title{Sum-to-Zero Group Effects}
\description{
  Group effects that sum to zero, for a vector of observations or for every column of a
  data matrix: by default the least-squares effects of the model with an overall level
  (those of \code{lm()} with sum-to-zero contrasts and of \code{\link{oneway_fit}}), or
  effects weighted by a value per group.
}
\usage{
group_effects(x, group, var = NULL, n_groups = NULL,
              effects = c("least_squares", "weighted"))
}
\arguments{
  \item{x}{a numeric vector, or a numeric matrix with one row per observation.}
  \item{group}{the group of each observation: a factor, or labels (numbers, strings or
    logicals, whose sorted distinct values are the groups); integer codes with
    \code{n_groups} (see \link{Kandrel-package}).}
  \item{var}{for \code{effects = "weighted"} only: \code{NULL} for the group sizes, or
    one value per group, the variance of the group's total, whose reciprocal weighs the
    group. Values named by the groups are matched to them by name.}
  \item{n_groups}{the number of groups \eqn{K} (at least 1); with a numeric
    \code{group}, it makes \code{group} integer codes \eqn{1, \dots, K}.}
  \item{effects}{\code{"least_squares"} (the default) or \code{"weighted"}.}
}
\details{
  \code{"least_squares"} gives the estimates of \eqn{\alpha} in
  \eqn{y_i = \mu + \alpha_{g(i)} + e_i}{y[i] = mu + alpha[g(i)] + e[i]} under
  \eqn{\sum_g \alpha_g = 0}{sum(alpha) = 0}: the group means minus the mean of the group
  means,
  \deqn{E_g = \bar y_g - \frac{1}{K}\sum_h \bar y_h.}{E[g] = mean[g] - (sum of the means) / K.}
  With equal group sizes \eqn{m} the balanced kernels form them from the data in one
  pass, each group sum over \eqn{m} less the grand mean (\code{Anovamean},
  \code{Anovabmean}); with unequal sizes the group means come from \code{ymean} or
  \code{bmean} and the balanced kernel takes them as one observation per group. The
  first effect is minus the sum of the others, so that the effects sum to zero exactly
  as they are stored. Every group needs an observation: the effect of an empty group
  is not defined. These are the effects \code{\link{oneway_fit}} reports for least
  squares (up to rounding: the fit works on centred data), and
  \code{\link{effect_variances}(var)} gives their variances when \eqn{1/v_g}{1/var[g]}
  is the variance of group \eqn{g}'s mean (for unit-variance observations
  \eqn{v_g = n_g}{var[g] = n[g]}).

  \code{"weighted"} gives, with weights \eqn{w_g = 1/v_g}{w[g] = 1/var[g]} (0 where
  \eqn{v_g = 0}{var[g] = 0}), group totals \eqn{G_g}{G[g]},
  \eqn{T = \sum_g w_g G_g}{T = sum of w[g] G[g]} and \eqn{S = \sum_g w_g}{S = sum of w[g]},
  the effect of group \eqn{g \geq 2}{g >= 2}
  \deqn{E_g = w_g G_g - \frac{w_g}{S}\,T,}{E[g] = w[g] G[g] - (w[g]/S) T,}
  and the first effect minus the sum of the others (kernels \code{UAnovamean} and
  \code{UAnovabmean}). With the group sizes as \code{var} (the default) this is
  \deqn{E_g = \bar y_g - \frac{1}{n_g}\,\frac{\sum_h \bar y_h}{\sum_h 1/n_h},}{E[g] = mean[g] - (1/n[g]) (sum of the means) / (sum of 1/n[h]),}
  the least-squares estimates in the model without an overall level,
  \eqn{y_i = \alpha_{g(i)} + e_i}{y[i] = alpha[g(i)] + e[i]} under
  \eqn{\sum_g \alpha_g = 0}{sum(alpha) = 0}: not the effects of the model with one
  unless the groups have equal sizes (when the balanced kernels are used and both
  choices give the same bits). With independent group totals of variances
  \eqn{v_g}{var[g]}, \code{\link{effect_variances}(var, effects = "weighted")} gives
  their variances.
}
\value{
  A double vector of length \eqn{K} (a \eqn{K \times p}{K x p} matrix for a matrix
  \code{x}), named by the groups' labels (none for integer codes).
}
\seealso{\code{\link{effect_variances}}, \code{\link{oneway_fit}}.}
\examples{
group_effects(c(1, 2, 3, 4, 5, 6), c(1, 1, 2, 2, 3, 3))       # -2 0 2
# unequal sizes: lm's sum-to-zero effects, and the weighted ones
y <- c(1, 2, 3, 10, 5, 6)
g <- c("a", "a", "a", "b", "c", "c")
group_effects(y, g)
coef(lm(y ~ factor(g), contrasts = list(`factor(g)` = "contr.sum")))[-1]
group_effects(y, g, effects = "weighted")
group_effects(c(1, 3, 2, 6), c(1, 1, 2, 2), var = c(2, 4), effects = "weighted")
}
