\name{group_fitted}
\alias{group_fitted}
\title{Fitted Values from Group Values}
\description{
  Each observation's group value, added to a per-observation term.
}
\usage{
group_fitted(values, group, base = NULL, n_groups = NULL)
}
\arguments{
  \item{values}{one value per group (for example estimated group locations); values
    named by the groups are matched to them by name.}
  \item{group}{the group of each observation: a factor, or labels (numbers, strings or
    logicals); integer codes with \code{n_groups} (see \link{Kandrel-package}).}
  \item{base}{\code{NULL} for none, or one term per observation.}
  \item{n_groups}{the number of groups \eqn{K}; by default from \code{group}. With a
    numeric \code{group} it makes \code{group} integer codes \eqn{1, \dots, K}, each
    taking the value at its position.}
}
\details{
  \eqn{f_i = b_i + v_{g(i)}}{f[i] = base[i] + values[g(i)]} (kernel
  \code{fittedvalue}); without \code{base}, \eqn{b_i = 0}{base[i] = 0}.
}
\value{A double vector with one element per observation, named as \code{base}.}
\seealso{\code{\link{group_residuals}}.}
\examples{
group_fitted(c(1, 2), c(1, 2, 1, 2), base = c(0.5, 0.5, 1, 1))   # 1.5 2.5 2 3
m <- group_means(c(1, 3, 10), c("b", "b", "a"))
group_fitted(m, c("a", "b", "b"))                                # 10 2 2
}
