\name{Kandrel-package}
\alias{Kandrel-package}
\alias{Kandrel}
\docType{package}
\title{Exact Numerical Kernels for Fitting Models to Grouped Data}
\description{
  Kandrel fits models to data in which every observation (or every row of a data
  matrix) belongs to one of \eqn{K} groups. Its native library supplies thirty
  kernels, each one self-contained step of a fit; the R functions of the package call
  them and \code{\link{oneway_fit}} combines them into a complete one-way fit.

  Every kernel computes in IEEE double precision, one rounded operation at a time, in a
  fixed order: each group's terms are added in ascending observation order, with no
  long double, no compensated or pairwise sums and no fused multiply-add. Its results
  are therefore the same bits on every platform and compiler setting, and may differ in
  the last bits from \code{sum()}, \code{mean()} or \code{tapply()}, which accumulate in
  long double. The kernels keep no state, print nothing and run on R's thread.
}
\section{Functions}{
  \describe{
    \item{Group sums and means}{\code{\link{group_sums}}, \code{\link{group_means}},
      \code{\link{weighted_group_totals}}.}
    \item{Residuals and fitted values}{\code{\link{group_residuals}},
      \code{\link{group_fitted}}.}
    \item{Effects and their variances}{\code{\link{group_effects}},
      \code{\link{effect_variances}}, and for partnered groups of a fit
      \code{\link{partner_differences}}.}
    \item{Robust M-estimation}{\code{\link{robust_weights}},
      \code{\link{robust_objective}}, \code{\link{robust_variance_factor}},
      \code{\link{robust_scale}}.}
    \item{Variance model}{\code{\link{variance_score}},
      \code{\link{variance_information}}.}
    \item{The fit}{\code{\link{oneway_fit}} and its methods
      (\code{\link{summary.oneway_fit}}, \code{\link{plot.oneway_fit}}, ...).}
    \item{The entry points}{\link{entry-points} lists the thirty entry points for
      callers of \code{.C} and \code{.Call}.}
  }
}
\section{Arguments}{
  Groups are labels, as \code{tapply()} and \code{rowsum()} take them: a factor (its
  integer codes are passed to the kernels as they are, \eqn{K} its number of levels), or
  a numeric, character or logical vector, whose sorted distinct values are the groups.
  With \code{n_groups} a numeric vector is taken as integer codes
  \eqn{1, \dots, K}{1, ..., K} instead (also as whole-number doubles), \eqn{K} the
  value of \code{n_groups}, and groups without observations are kept; codes are the
  fastest form, with no labels to match. Data may be double, integer or logical and are
  converted to double. Per-group results are named by the groups' labels (not for
  codes) and keep the dimnames of a data matrix. Per-group values given to a function
  (\code{means}, \code{values}, \code{var}) with names, or a matrix with row names, are
  put in the order of the groups by name, and refused when their names are not the
  groups' labels; unnamed values, and the values of integer codes, are taken in order.
  Arguments are checked once, in R or in the kernel that reads them, and every message
  names the function and the argument and shows the offending value, for example
  \preformatted{group_sums: 'group' has code 7 at position 3, outside 1..5}
  NaN and infinite data pass through the kernels under IEEE arithmetic.
}
\examples{
fit <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber")
summary(fit)
}
\keyword{package}
