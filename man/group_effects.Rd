\name{group_effects}
\alias{group_effects}
\title{Sum-to-Zero Group Effects}
\description{
  Group effects that sum to zero, for a vector of observations or for every column of a
  data matrix: by least squares, or weighted by a value per group.
}
\usage{
group_effects(x, group, var = NULL, n_groups = NULL)
}
\arguments{
  \item{x}{a numeric vector, or a numeric matrix with one row per observation.}
  \item{group}{the group of each observation: a factor, integer codes or labels.}
  \item{var}{\code{NULL} for the least-squares effects, or one value per group: the
    variance of the group's total, whose reciprocal weighs the group.}
  \item{n_groups}{the number of groups \eqn{K} (at least 1); by default from
    \code{group} or the length of \code{var}.}
}
\details{
  With weights \eqn{w_g = 1/v_g}{w[g] = 1/var[g]} (0 where \eqn{v_g = 0}{var[g] = 0}),
  group totals \eqn{G_g}{G[g]}, \eqn{T = \sum_g w_g G_g}{T = sum of w[g] G[g]} and
  \eqn{S = \sum_g w_g}{S = sum of w[g]}, the effect of group \eqn{g \geq 2}{g >= 2} is
  \deqn{E_g = w_g G_g - \frac{w_g}{S}\,T,}{E[g] = w[g] G[g] - (w[g]/S) T,}
  and the effect of the first group is minus the sum of the others, so that the effects
  sum to zero exactly as they are stored (kernels \code{UAnovamean} and
  \code{UAnovabmean}). With independent group totals of variances \eqn{v_g}{var[g]},
  \code{\link{effect_variances}(var)} gives the variances of these effects.

  Without \code{var} the values are the group sizes \eqn{n_g}{n[g]}, which makes
  \deqn{E_g = \bar y_g - \frac{1}{n_g}\,\frac{\sum_h \bar y_h}{\sum_h 1/n_h},}{E[g] = mean[g] - (1/n[g]) (sum of the means) / (sum of 1/n[h]),}
  the least-squares estimates in the model \eqn{y_i = \alpha_{g(i)} + e_i}{y[i] = alpha[g(i)] + e[i]}
  under \eqn{\sum_g \alpha_g = 0}{sum(alpha) = 0}. When every group has the same size
  the balanced kernels are used (\code{Anovamean}, \code{Anovabmean}) and the effects
  are the group means minus the grand mean.

  For the effects of a model with an overall level,
  \eqn{y_i = \mu + \alpha_{g(i)} + e_i}{y[i] = mu + alpha[g(i)] + e[i]}, pass the
  estimated group locations as one observation per group,
  \code{group_effects(m, seq_along(m))}: the locations minus their mean, as
  \code{\link{oneway_fit}} does.
}
\value{
  A double vector of length \eqn{K} (a \eqn{K \times p}{K x p} matrix for a matrix
  \code{x}), named by the levels of a factor \code{group}.
}
\seealso{\code{\link{effect_variances}}, \code{\link{oneway_fit}}.}
\examples{
group_effects(c(1, 2, 3, 4, 5, 6), c(1, 1, 2, 2, 3, 3))       # -2 0 2
group_effects(c(1, 3, 2, 6), c(1, 1, 2, 2), var = c(2, 4))
m <- group_means(InsectSprays$count, InsectSprays$spray)
group_effects(m, seq_along(m))
}
