\name{oneway_features_extractors}
\alias{sigma.oneway_features}
\alias{df.residual.oneway_features}
\alias{deviance.oneway_features}
\title{Residual Scale, Degrees of Freedom and Sum of Squares of Many Features}
\description{
  One value per feature of a many-feature fit by \code{\link{oneway_fit}} (a matrix
  response; see \code{\link{oneway_features}}).
}
\usage{
\method{sigma}{oneway_features}(object, ...)
\method{df.residual}{oneway_features}(object, ...)
\method{deviance}{oneway_features}(object, ...)
}
\arguments{
  \item{object}{a fit of class \code{"oneway_features"}.}
  \item{\dots}{ignored.}
}
\value{
  \code{sigma}: with equal variances the scale of every feature (the residual standard
  deviation of least squares, the robust scale otherwise); with a variance model the
  features \eqn{\times}{x} groups matrix of fitted group standard deviations.
  \code{df.residual}: \eqn{n_f - K}{n_f - K} for every feature, \eqn{n_f} its number of
  observations. \code{deviance}: the residual sum of squares of every feature,
  \code{NA} for a feature without a fit. Each equals the value of the one-response fit
  of the feature.
}
\seealso{\code{\link{oneway_features}}, \code{\link{summary.oneway_fit}}.}
\examples{
set.seed(1)
g <- gl(3, 5)
Y <- matrix(rnorm(15 * 4), 15) + as.integer(g)
fit <- oneway_fit(Y, g)
cbind(sigma = sigma(fit), df = df.residual(fit), rss = deviance(fit))
}
