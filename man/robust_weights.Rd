\name{robust_weights}
\alias{robust_weights}
\title{Robust Weights of Residuals}
\description{
  The weights \eqn{\psi(z)/z} of one step of iteratively reweighted least squares, for
  Huber's or Tukey's biweight psi function.
}
\usage{
robust_weights(r, scale = 1, k = NULL, method = c("huber", "tukey"))
}
\arguments{
  \item{r}{a numeric vector of residuals.}
  \item{scale}{the current scale \eqn{s} of the residuals, a standard deviation.}
  \item{k}{the tuning constant; by default 1.345 (Huber) or 4.685 (biweight), for 95\%
    efficiency at the normal.}
  \item{method}{\code{"huber"} or \code{"tukey"}.}
}
\details{
  With \eqn{z_i = r_i/s}{z[i] = r[i]/s}, Huber's weight is
  \eqn{\min(1, k/|z_i|)}{min(1, k/|z[i]|)}: 1 for \eqn{|r_i| \leq ks}{|r[i]| <= k s},
  \eqn{k/|r_i/s|}{k/|r[i]/s|} beyond (kernel \code{Huber}, or \code{HuberWeight} for
  \eqn{s = 1} and \eqn{k = 2.5}, which gives the same bits). The biweight's is
  \eqn{(1 - u_i^2)^2}{(1 - u[i]^2)^2} with \eqn{u_i = r_i/(ks)}{u[i] = r[i]/(k s)} for
  \eqn{|r_i| < ks}{|r[i]| < k s} and 0 beyond (kernel \code{TukeyWeight}). A NaN
  residual gets weight 1 (Huber) or 0 (biweight), an infinite one 0.
}
\value{A double vector of weights, named as \code{r}.}
\seealso{\code{\link{robust_scale}}, \code{\link{oneway_fit}}.}
\examples{
robust_weights(c(0, 3, -6), scale = 2, k = 1.5)            # 1 1 0.5
robust_weights(c(0, 2, 4, 5), k = 4, method = "tukey")      # 1 0.5625 0 0
}
