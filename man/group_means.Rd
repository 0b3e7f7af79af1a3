\name{group_means}
\alias{group_means}
\title{Group Means of a Vector or of Every Column of a Matrix}
\description{
  The mean of each group, plain or weighted, for a vector of observations or for every
  column of a data matrix whose rows are observations.
}
\usage{
group_means(x, group, n_groups = NULL, weights = NULL)
}
\arguments{
  \item{x}{a numeric vector, or a numeric matrix with one row per observation.}
  \item{group}{the group of each observation (each row of a matrix): a factor, or labels
    (numbers, strings or logicals, as for \code{rowsum()}); integer codes with
    \code{n_groups} (see \link{Kandrel-package}).}
  \item{n_groups}{the number of groups \eqn{K}; by default from \code{group}. With a
    numeric \code{group} it makes \code{group} integer codes \eqn{1, \dots, K}.}
  \item{weights}{\code{NULL}, or one weight per observation for weighted means.}
}
\details{
  Without weights the mean of group \eqn{g} in column \eqn{j} is
  \deqn{m_{gj} = \frac{1}{n_g}\sum_{i:\,g(i)=g} x_{ij},}{m[g, j] = sum of x[i, j] over group g / n[g],}
  the sum divided by the group's number of observations \eqn{n_g} (kernels
  \code{ymean} for a vector, \code{bmean} for a matrix). With weights \eqn{w_i} it is
  \deqn{m_{gj} = \frac{\sum_{i:\,g(i)=g} w_i x_{ij}}{\sum_{i:\,g(i)=g} w_i}}{m[g, j] = sum of w[i] x[i, j] over group g / sum of w[i] over group g}
  (kernel \code{Wbmean}). A group without observations, or whose weights sum to 0, has
  the mean \code{NaN} (0/0).
}
\value{
  For a vector \code{x}, a double vector of length \eqn{K} named by the groups' labels
  (none for integer codes); for a matrix, a \eqn{K \times p}{K x p} matrix with the
  labels as row names and the column names of \code{x}, as \code{rowsum()} names its
  sums.
}
\seealso{\code{\link{group_residuals}} for the residuals from these means,
  \code{\link{group_sums}}.}
\examples{
group_means(InsectSprays$count, InsectSprays$spray)
x <- cbind(a = c(1, 2, 4), b = c(10, 20, 40))
group_means(x, c(1, 2, 2))
group_means(1:6, c(10, 10, 20, 20, 30, 30))                 # 1.5 3.5 5.5
group_means(c(1, 2, 4), c(1, 2, 2), weights = c(1, 1, 3))   # 1 3.5
}
