\name{weighted_group_totals}
\alias{weighted_group_totals}
\title{Inverse-Variance Weighted Group Totals}
\description{
  The total of each group's observations, each observation divided by its group's
  variance.
}
\usage{
weighted_group_totals(y, group, var, n_groups = NULL)
}
\arguments{
  \item{y}{a numeric vector of observations.}
  \item{group}{the group of each observation: a factor, or labels (numbers, strings or
    logicals); integer codes with \code{n_groups} (see \link{Kandrel-package}).}
  \item{var}{the variance of each group, one value per group; values named by the
    groups are matched to them by name.}
  \item{n_groups}{the number of groups \eqn{K}; by default the number of levels or
    distinct labels of \code{group}. With a numeric \code{group} it makes \code{group}
    integer codes \eqn{1, \dots, K}.}
}
\details{
  \deqn{T_g = \sum_{i:\,g(i)=g} y_i / v_g}{T[g] = sum of y[i] / var[g] over group g}
  for \eqn{v_g \neq 0}{var[g] != 0}, and the plain sum of the group's observations where
  \eqn{v_g = 0}{var[g] = 0}; each term \eqn{y_i/v_g} is formed and added on its own
  (kernel \code{Wymean}). An infinite variance gives 0, a NaN variance NaN. With
  \code{var} the variance of each observation of its group, \eqn{T_g} has variance
  \eqn{n_g / v_g}{n[g] / var[g]}.
}
\value{A double vector of length \eqn{K}, named by the groups' labels (none for integer
  codes).}
\seealso{\code{\link{group_sums}}, \code{\link{group_effects}}.}
\examples{
weighted_group_totals(c(2, 4), c(1, 1), var = 2)   # 3
weighted_group_totals(c(2, 4), c(1, 1), var = 0)   # 6, the plain sum
}
