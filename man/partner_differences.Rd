\name{partner_differences}
\alias{partner_differences}
\title{Differences of Partnered Groups in a One-Way Fit}
\description{
  For a layout of two sets of \eqn{H} groups partnered in order (group \eqn{j} of the
  first set with group \eqn{j} of the second: the same subject or item under two
  conditions, each treatment with its own control), the difference of each pair's
  locations in a one-way fit, with its standard error, test and confidence interval.
}
\usage{
partner_differences(fit, first = NULL, second = NULL, level = 0.95)
}
\arguments{
  \item{fit}{a one-way fit of one response, from \code{\link{oneway_fit}}.}
  \item{first, second}{the two sets: character vectors of the fit's levels, of one
    length, each level at most once in the two; \code{first[j]} is partnered with
    \code{second[j]}. Other levels of the fit take no part. By default the first half
    of the levels and the second half, in order (the fit then needs an even number of
    groups).}
  \item{level}{the confidence level of the intervals.}
}
\details{
  The difference of pair \eqn{j} is \eqn{m_{f_j} - m_{s_j}}{m[first[j]] - m[second[j]]},
  of the fit's group locations, which equals the difference of the two groups'
  sum-to-zero effects. Its variance is taken from the two-set effect variances of the
  least-squares effects of the partnered groups (\code{\link{effect_variances}} with
  \code{type = "two_sets"}, kernel \code{TSbetavar}), from the fit's location variances
  \eqn{d}:
  \deqn{\mathrm{Var}(\alpha_{f_j} - \alpha_{s_j}) = V_{f_j} + V_{s_j} - 2\,U_j,}{Var(alpha[first[j]] - alpha[second[j]]) = V[first[j]] + V[second[j]] - 2 U[j],}
  the two effect variances less twice their pair covariance, which is
  \eqn{d_{f_j} + d_{s_j}}{d[first[j]] + d[second[j]]} (the locations are independent),
  whatever the other groups. The kernel assumes independent group locations with
  variances \eqn{d}, which holds for every method and variance model of the fit (for
  robust fits asymptotically, as for its other standard errors).

  The pairs go to the kernel in blocks of at most 16, each of pairs whose variances lie
  within a factor of 1024 of one another: the kernel forms each variance from terms of
  the size of its block's largest, and derives the first effect's variance from a sum
  over the block's pairs, so that small blocks of similar pairs keep each result's
  rounding near \eqn{10^{-14}}{1e-14} of it and the cost linear in \eqn{H}. The
  variances are taken in units of a power of two near the block's largest, so that the
  reciprocals and their products stay in range; the standard errors scale exactly with
  the data by powers of two.

  The tests are \eqn{t} tests on the fit's residual degrees of freedom for least squares
  with equal variances, and normal otherwise, as in \code{summary()} of the fit.
}
\value{
  A data frame with one row per pair, named \code{"first - second"}: \code{first},
  \code{second}, \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value}
  (two-sided), \code{conf.low} and \code{conf.high}; attributes \code{level} and
  \code{distribution}.
}
\seealso{\code{\link{oneway_fit}}, \code{\link{effect_variances}}.}
\examples{
# Two sets of three sprays, partnered in order: A with D, B with E, C with F.
fit <- oneway_fit(count ~ spray, data = InsectSprays)
partner_differences(fit)
partner_differences(fit, first = c("A", "B"), second = c("C", "F"))
}
