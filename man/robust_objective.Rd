\name{robust_objective}
\alias{robust_objective}
\alias{robust_variance_factor}
\title{Robust Objective and Variance Factor of an M-Fit}
\description{
  Two summaries of a robust M-fit from its residuals, scale and tuning constant: the
  robust objective, and the factor by which the squared scale is multiplied in the
  variances of the estimates.
}
\usage{
robust_objective(r, scale, k = NULL, method = c("huber", "tukey"))
robust_variance_factor(r, scale, k = NULL, method = c("huber", "tukey"),
                       n_params = 1L)
}
\arguments{
  \item{r}{a numeric vector of residuals.}
  \item{scale}{the scale \eqn{s} of the fit, a standard deviation.}
  \item{k}{the tuning constant; by default 1.345 (Huber) or 4.685 (biweight).}
  \item{method}{\code{"huber"} or \code{"tukey"}.}
  \item{n_params}{the number \eqn{p} of fitted parameters, fewer than the residuals.}
}
\details{
  The objective is \eqn{\sqrt{\sum_i \rho(r_i)}}{sqrt(sum of rho(r[i]))} (kernel
  \code{Robustobj}), with Huber's \eqn{\rho = \frac12 (r/s)^2}{rho = (r/s)^2/2} for
  \eqn{|r| \leq ks}{|r| <= k s} and \eqn{k|r/s| - \frac12 k^2}{k |r/s| - k^2/2} beyond,
  or the biweight's \eqn{\rho = 1 - (1 - u^2)^3}{rho = 1 - (1 - u^2)^3},
  \eqn{u = r/(ks)}{u = r/(k s)}, scaled to 1 at and beyond the rejection point.

  The variance factor (kernel \code{Robustvar}) is
  \deqn{\tau = \kappa^2\,\frac{\sum_i \psi(z_i)^2/(n - p)}{m^2},\qquad
        \kappa = 1 + \frac{p}{n}\,\frac{v}{m^2},}{tau = kappa^2 (sum of psi(z[i])^2 / (n - p)) / m^2,  kappa = 1 + (p/n) v / m^2,}
  with \eqn{z_i = r_i/s}{z[i] = r[i]/s}, \eqn{m} and \eqn{v} the mean and the variance
  (divisor \eqn{n}) of \eqn{\psi'(z_i)}{psi'(z[i])}: Huber's small-sample corrected
  factor, so that the estimates of an M-fit with design \eqn{X} have covariance about
  \eqn{s^2 \tau (X'X)^{-1}}{s^2 tau (X'X)^-1}. With every residual inside Huber's band it
  is \eqn{\sum r_i^2/(s^2 (n - p))}{sum(r^2) / (s^2 (n - p))}. No residual inside the
  band gives NaN.
}
\value{A double, the objective or the variance factor.}
\seealso{\code{\link{robust_scale}}, \code{\link{oneway_fit}}.}
\examples{
robust_objective(c(3, 4), scale = 1, k = 10)                   # sqrt(12.5)
robust_variance_factor(c(0, 1, -3, 3), scale = 1, k = 1.5)     # 11.458...
}
