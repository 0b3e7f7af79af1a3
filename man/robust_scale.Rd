\name{robust_scale}
\alias{robust_scale}
\title{Robust M-Estimate of Scale}
\description{
  One step of the M-estimating equation for the scale of residuals, with Huber's
  (proposal 2) or Tukey's biweight psi function, or the steps iterated to the fixed point.
}
\usage{
robust_scale(r, scale = NULL, k = NULL, method = c("huber", "tukey"),
             n_params = 0L, iterate = FALSE, tol = 1e-10, maxit = 200L)
}
\arguments{
  \item{r}{a numeric vector of residuals.}
  \item{scale}{the current scale \eqn{s}; by default the median absolute deviation of
    \code{r} about its median, divided by \code{qnorm(0.75)}.}
  \item{k}{the tuning constant; by default 1.345 (Huber), or 1.548 for the biweight,
    where its breakdown point is 50\%.}
  \item{method}{\code{"huber"} or \code{"tukey"}.}
  \item{n_params}{the number \eqn{p} of fitted parameters of the residuals, fewer than
    the residuals.}
  \item{iterate}{\code{FALSE} for one step, \code{TRUE} to repeat the steps until the
    relative change is at most \code{tol} (at most \code{maxit} steps).}
  \item{tol, maxit}{the convergence tolerance and the largest number of steps; given
    only with \code{iterate = TRUE}.}
}
\details{
  Huber's step (kernel \code{Huberscale}) is
  \deqn{\sigma^2 = \frac{\sum_i \min(\max(r_i, -ks), ks)^2}{(n - p)\,\beta},\qquad
        \beta = E\min(Z^2, k^2),}{sigma^2 = sum of clip(r[i], -k s, k s)^2 / ((n - p) beta),  beta = E min(Z^2, k^2),}
  for a standard normal \eqn{Z}; the function returns \eqn{\sigma}, the square root of
  the kernel's result.

  The biweight's step (kernel \code{Tukeyscale}) solves
  \eqn{\sum_i \rho(r_i/(k\sigma)) = (n - p)\,E\rho(Z/k)}{sum of rho(r[i]/(k sigma)) = (n - p) E rho(Z/k)}
  for \eqn{\sigma}, \eqn{\rho(u) = 1 - (1 - u^2)^3}{rho(u) = 1 - (1 - u^2)^3} inside
  \eqn{|u| \leq 1}{|u| <= 1} and 1 beyond, the residuals beyond \eqn{ks} being counted
  at the current scale; the rest of the equation is a cubic in \eqn{1/\sigma^2} solved in
  closed form. It has no solution when the residuals beyond the band alone exceed the
  right-hand side: with \eqn{k = 4.685} that happens once more than about 12\% of them lie
  beyond \eqn{ks}.

  A step whose result is not finite (the biweight's equation without a solution) stops
  with an error that names the step, its iteration and the scale it started from;
  \code{r} must not hold NA or NaN.
}
\value{A double, the new scale (a standard deviation).}
\seealso{\code{\link{robust_weights}}, \code{\link{oneway_fit}}.}
\examples{
r <- c(-2.1, -0.7, -0.2, 0.1, 0.4, 0.9, 1.3, 8)
robust_scale(r)
robust_scale(r, iterate = TRUE)
robust_scale(r, method = "tukey", iterate = TRUE)
}
