\name{summary.oneway_fit}
\alias{summary.oneway_fit}
\alias{print.summary.oneway_fit}
\alias{print.oneway_fit}
\alias{coef.oneway_fit}
\alias{vcov.oneway_fit}
\alias{confint.oneway_fit}
\alias{residuals.oneway_fit}
\alias{fitted.oneway_fit}
\alias{nobs.oneway_fit}
\alias{plot.oneway_fit}
\title{Methods for One-Way Fits}
\description{
  Printing, summary, extractors and the plot of a fit by \code{\link{oneway_fit}}.
}
\usage{
\method{print}{oneway_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{oneway_fit}(object, ...)
\method{print}{summary.oneway_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{oneway_fit}(object, ...)
\method{vcov}{oneway_fit}(object, ...)
\method{confint}{oneway_fit}(object, parm, level = 0.95, ...)
\method{residuals}{oneway_fit}(object, type = c("response", "standardized"), ...)
\method{fitted}{oneway_fit}(object, ...)
\method{nobs}{oneway_fit}(object, ...)
\method{plot}{oneway_fit}(x, level = 0.95, ...)
}
\arguments{
  \item{x, object}{a fit by \code{\link{oneway_fit}} (or its summary).}
  \item{digits}{the number of significant digits to print.}
  \item{parm}{the effects for which intervals are wanted, by name or position; all by
    default.}
  \item{level}{the confidence level of the intervals.}
  \item{type}{\code{"response"} for \eqn{y - m_g}{y - m[g]}, \code{"standardized"} for
    the residuals divided by their group's \eqn{\sigma_g}{sigma[g]}.}
  \item{\dots}{further graphical parameters for \code{plot}; ignored otherwise.}
}
\details{
  The summary tabulates the effects with their standard errors, the statistic and its
  two-sided p-value, from the t distribution on \eqn{n - K} degrees of freedom for least
  squares with equal variances and from the normal otherwise; and per group the number
  of observations, the location, its standard error, the group's standard deviation
  and the mean robust weight. \code{confint} uses the same distributions.

  \code{vcov} returns the \eqn{K \times K}{K x K} covariance matrix of the effects: the
  variances are the squared standard errors of the fit, from the effect-variance
  kernel; the covariance of effects \eqn{j} and \eqn{l} is
  \eqn{-(d_j + d_l)/K + \sum d/K^2}{-(d[j] + d[l])/K + sum(d)/K^2}, with \eqn{d} the
  variances of the locations.

  \code{plot} draws two panels: the effects with their intervals at \code{level}, and
  the robust weight of every observation against its standardized residual, coloured by
  group.
}
\value{
  \code{summary}: an object of class \code{"summary.oneway_fit"} with the
  \code{coefficients} table and the \code{groups} table. \code{coef}: the effects.
  \code{vcov}: their covariance matrix. \code{confint}: a matrix of lower and upper
  limits. \code{residuals}, \code{fitted}: vectors with one element per observation.
  \code{nobs}: the number of observations. \code{print} and \code{plot} return their
  argument invisibly.
}
\seealso{\code{\link{oneway_fit}}.}
\examples{
fit <- oneway_fit(count ~ spray, data = InsectSprays, method = "tukey")
summary(fit)
sqrt(diag(vcov(fit)))
head(residuals(fit, type = "standardized"))
plot(fit)
}
