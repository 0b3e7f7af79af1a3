\name{variance_score}
\alias{variance_score}
\alias{variance_information}
\title{Score and Information of the Log-Linear Variance Model}
\description{
  The score vector and the information matrix of the model
  \eqn{\log \mathrm{Var}(y_i) = x_i'\gamma}{log Var(y[i]) = x[i]' gamma}, from the
  residuals and the current variances: plain (the normal likelihood) or robust.
}
\usage{
variance_score(x, w, r, method = c("ls", "huber", "tukey"))
variance_information(x, w, r, method = c("ls", "huber", "tukey"))
}
\arguments{
  \item{x}{the design of the variance model: a numeric matrix with one row per
    observation (a vector is one column).}
  \item{w}{the weight of each observation, the reciprocal of its current variance.}
  \item{r}{the residual of each observation.}
  \item{method}{\code{"ls"} for the normal likelihood, \code{"huber"} or \code{"tukey"}
    for the robust variants.}
}
\details{
  With the standardized residuals \eqn{z_i = \sqrt{w_i}\,r_i}{z[i] = sqrt(w[i]) r[i]},
  the plain score and information (kernels \code{score} and \code{Hessian}) are
  \deqn{S = \sum_i (z_i^2 - 1)\,x_i, \qquad H = \sum_i z_i^2\,x_i x_i',}{S = sum of (z[i]^2 - 1) x[i],  H = sum of z[i]^2 x[i] x[i]',}
  twice the gradient of the normal log-likelihood and minus the derivative of \eqn{S},
  so that a Newton step is \eqn{\gamma + H^{-1}S}{gamma + solve(H, S)}. The robust
  variants (kernels \code{scoreR} and \code{HessianR}) replace \eqn{z^2} by
  \eqn{\psi(z)z}{psi(z) z} in the score and by
  \eqn{\psi'(z)z^2 + \psi(z)z}{psi'(z) z^2 + psi(z) z} in the information, with Huber's
  psi clipped at 2.5 or the biweight's with constant 6; that information is minus twice
  the derivative of the robust score, so its Newton step is
  \eqn{\gamma + 2H^{-1}S}{gamma + 2 solve(H, S)}. The constants are fixed and the
  robust equations are not rescaled for the normal: with normal errors their root lies
  where the variances are about 0.987 (Huber) or 0.812 (biweight) times the true ones.
}
\value{
  \code{variance_score}: a double vector with one element per column of \code{x},
  named by its column names. \code{variance_information}: a symmetric double matrix.
}
\seealso{\code{\link{oneway_fit}}, whose \code{variance_model} is fitted by these steps.}
\examples{
g <- InsectSprays$spray
r <- group_residuals(InsectSprays$count, g)
x <- model.matrix(~ g - 1)
w <- rep(1 / 15, length(r))
s <- variance_score(x, w, r)
H <- variance_information(x, w, r)
log(15) + solve(H, s)          # one Newton step from variance 15 in every group
}
