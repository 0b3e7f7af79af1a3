\name{group_fitted}
\alias{group_fitted}
\title{Fitted Values from Group Values}
\description{
  Each observation's group value, added to a per-observation term.
}
\usage{
group_fitted(values, group, base = NULL)
}
\arguments{
  \item{values}{one value per group (for example estimated group locations).}
  \item{group}{the group of each observation: a factor, integer codes or labels.}
  \item{base}{\code{NULL} for none, or one term per observation.}
}
\details{
  \eqn{f_i = b_i + v_{g(i)}}{f[i] = base[i] + values[g(i)]} (kernel
  \code{fittedvalue}); without \code{base}, \eqn{b_i = 0}{base[i] = 0}.
}
\value{A double vector with one element per observation, named as \code{base}.}
\seealso{\code{\link{group_residuals}}.}
\examples{
group_fitted(c(1, 2), c(1, 2, 1, 2), base = c(0.5, 0.5, 1, 1))   # 1.5 2.5 2 3
}
