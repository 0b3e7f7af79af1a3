\name{group_residuals}
\alias{group_residuals}
\title{Residuals from Group Means}
\description{
  Each observation (or each element of a data matrix) minus its group's mean: the means
  computed from the data, plain or weighted, or given by the caller.
}
\usage{
group_residuals(x, group, means = NULL, weights = NULL, n_groups = NULL)
}
\arguments{
  \item{x}{a numeric vector, or a numeric matrix with one row per observation.}
  \item{group}{the group of each observation: a factor, or labels (numbers, strings or
    logicals); integer codes with \code{n_groups} (see \link{Kandrel-package}).}
  \item{means}{\code{NULL} to use the group means of \code{x}; otherwise one value per
    group (a vector), or a \eqn{K \times p}{K x p} matrix for a matrix \code{x}. Values
    named by the groups (row names of a matrix) are matched to them by name, and the
    columns of a matrix to those of \code{x} when both are named.}
  \item{weights}{\code{NULL}, or one weight per observation: the residuals are then taken
    from the weighted group means and scaled by the square root of the weight.}
  \item{n_groups}{the number of groups \eqn{K}; by default from \code{group}. With a
    numeric \code{group} it makes \code{group} integer codes \eqn{1, \dots, K}.}
}
\details{
  The residual of element \eqn{(i, j)} is \eqn{x_{ij} - m_{g(i)j}}{x[i, j] - m[g(i), j]},
  with \eqn{m} the group means of \code{\link{group_means}} (kernels \code{ymean1} and
  \code{bmean}) or the given \code{means} (kernels \code{resid} and \code{Bresid}).
  With weights it is
  \deqn{\sqrt{w_i}\,(x_{ij} - \bar x^{w}_{g(i)j}),}{sqrt(w[i]) (x[i, j] - weighted mean of its group),}
  the standardized residual from the weighted group mean when \eqn{w_i} is the
  reciprocal of the observation's variance (kernels \code{Wyresid} and \code{Wbmean});
  a negative weight gives NaN. \code{means} and \code{weights} cannot both be given.
}
\value{A double vector or matrix of the shape of \code{x}, with its names or dimnames.}
\seealso{\code{\link{group_means}}, \code{\link{group_fitted}}.}
\examples{
y <- c(1, 2, 3, 4)
g <- c(1, 1, 2, 2)
group_residuals(y, g)                       # -0.5 0.5 -0.5 0.5
group_residuals(y, g, means = c(1, 3))
group_residuals(c(1, 3), c(1, 1), weights = c(4, 0))   # 0 0
}
