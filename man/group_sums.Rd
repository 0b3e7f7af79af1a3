\name{group_sums}
\alias{group_sums}
\title{Group Sums and Sums of Squares}
\description{
  The sum of the observations of each group, or the sum of their squares, added in
  ascending observation order.
}
\usage{
group_sums(x, group, n_groups = NULL, squares = FALSE)
}
\arguments{
  \item{x}{a numeric vector of observations (or weights).}
  \item{group}{the group of each observation: a factor, or labels (numbers, strings or
    logicals, whose sorted distinct values are the groups, as for \code{rowsum()});
    integer codes \eqn{1, \dots, K} with \code{n_groups} (see \link{Kandrel-package}).
    Its length must match \code{x}.}
  \item{n_groups}{the number of groups \eqn{K}; by default the number of levels of a
    factor or of distinct labels. With a numeric \code{group} it makes \code{group}
    integer codes; groups without observations get 0.}
  \item{squares}{\code{FALSE} for the sums, \code{TRUE} for the sums of squares.}
}
\details{
  \deqn{S_g = \sum_{i:\,g(i) = g} x_i, \qquad Q_g = \sum_{i:\,g(i) = g} x_i^2,}{S[g] = sum of x[i] over group g, Q[g] = sum of x[i]^2 over group g,}
  each term added into its group's running sum from 0 in observation order, in double
  precision (kernels \code{sumweight} and \code{w2}).
}
\value{A double vector of length \eqn{K}, named by the groups' labels (none for integer
  codes).}
\seealso{\code{\link{group_means}}, \code{\link{weighted_group_totals}}.}
\examples{
group_sums(InsectSprays$count, InsectSprays$spray)
group_sums(c(-2, 3, 1), c(1, 1, 2), squares = TRUE)   # 13 1
group_sums(c(1, 2, 4), c(10, 10, 30))                 # 10: 3, 30: 4
group_sums(c(1, 2), c(1, 1), n_groups = 3)            # 3 0 0
}
