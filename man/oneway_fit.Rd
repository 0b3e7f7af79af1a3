\name{oneway_fit}
\alias{oneway_fit}
\alias{oneway_fit.default}
\alias{oneway_fit.formula}
\title{One-Way Fit: Sum-to-Zero Effects, Least Squares or Robust}
\description{
  Fits the one-way layout \eqn{y_{gi} = \mu + \alpha_g + \sigma_g e_{gi}}{y[g, i] = mu + alpha[g] + sigma[g] e[g, i]}
  with \eqn{\sum_g \alpha_g = 0}{sum(alpha) = 0}: by least squares, or robustly by
  iteratively reweighted least squares with Huber or Tukey biweight weights and the
  matching scale step; with equal variances or a log-linear model for the group
  variances; with standard errors of the effects. Every numerical step is a call of
  Kandrel's kernels.
}
\usage{
oneway_fit(y, ...)

\method{oneway_fit}{formula}(formula, data = NULL, subset, weights, na.action, ...)

\method{oneway_fit}{default}(y, group, method = c("ls", "huber", "tukey"), k = NULL,
           variance_model = "equal", k_scale = NULL, tol = 1e-10, maxit = 500L,
           weights = NULL, ...)
}
\arguments{
  \item{formula}{a formula \code{response ~ group} with one grouping variable.}
  \item{data, subset, na.action}{as for \code{\link[stats]{model.frame}} and in the
    order of \code{lm}'s arguments (so the third argument is \code{subset}: give
    \code{method} and the others by name); observations with missing values are dropped
    by the default \code{na.action} (with \code{na.exclude} the residuals, fitted values
    and weights are padded with \code{NA} to the length of the data), and unused levels
    are dropped.}
  \item{weights}{prior weights, one positive finite number per observation (for the
    formula method, evaluated in \code{data} like the variables): the observation's
    variance is \eqn{\sigma_g^2/w_i}{sigma[g]^2/w[i]}, as for \code{lm} and
    \code{nlme::gls} with \code{varFixed(~ 1/w)}. For a matrix response, a matrix of
    the shape of \code{y} (one weight per element) or one weight per observation, 0
    leaving an element out: see \code{\link{oneway_features}}.}
  \item{y}{a numeric vector of observations, all finite; a numeric matrix fits every
    feature (column, or row with \code{features = "rows"}) in one call: see
    \code{\link{oneway_features}}.}
  \item{group}{the group of each observation: a factor, or labels made a factor; every
    level must have an observation and there must be at least 2.}
  \item{method}{\code{"ls"} for least squares, \code{"huber"} or \code{"tukey"} for an
    M-estimate.}
  \item{k}{the tuning constant of the weights of a robust fit; by default 1.345 (Huber)
    or 4.685 (biweight). Refused for least squares.}
  \item{variance_model}{\code{"equal"} for one variance; \code{"group"} for one variance
    per group, \eqn{\log\sigma_g^2 = \gamma_g}{log sigma[g]^2 = gamma[g]}; or a numeric
    design matrix \eqn{Z} with one row per level and linearly independent columns,
    \eqn{\log\sigma_g^2 = (Z\gamma)_g}{log sigma[g]^2 = (Z gamma)[g]}. A variance model
    needs at least 2 observations in every group.}
  \item{k_scale}{the tuning constant of the scale step of a robust fit with equal
    variances: by default \code{k} for Huber's proposal 2 and 1.548 for the biweight
    M-scale (50\% breakdown). Refused for least squares and with a variance model.}
  \item{tol, maxit}{the convergence tolerance and the largest number of iterations.}
  \item{\dots}{further arguments for the default method; there are none beyond those
    listed, and others are refused.}
}
\details{
  \emph{Units.} The fit runs on the data centred at a value of each group (the group
  median for the robust methods, the group's first observation for least squares,
  which needs no ordering of the data) and divided by a power of two \eqn{2^e} near
  the spread of the data (the data are first
  multiplied by a power of two when they reach \eqn{2^{1021}}{2^1021}), and maps its
  results back. Multiplying by a power of two is exact, so for \eqn{b = \pm 2^j}{b = +-2^j}
  the fit of \code{b * y} gives exactly \code{b} times the locations, effects and
  residuals, \code{abs(b)} times the scale and standard errors and \code{b^2} times the
  variances; a shift of \code{y} changes no more than the digits it rounds away; and no
  square of a residual overflows or underflows. Convergence is tested relative to the
  scale.

  \emph{Locations.} The fitted value of group \eqn{g} is its location
  \eqn{m_g = \mu + \alpha_g}{m[g] = mu + alpha[g]}. For \code{"ls"} it is the group
  mean. An M-estimate starts from the group medians and the scaled median absolute
  deviation of the data about them, and repeats: robust weights
  \eqn{\psi(z)/z}{psi(z)/z} of the standardized residuals
  (\code{\link{robust_weights}}), weighted group means as the new locations (a group
  whose weights are all 0 keeps its location, and is listed in \code{rejected} with a
  warning), their residuals, and one step of the scale equation
  (\code{\link{robust_scale}}; Huber's proposal 2, or the biweight M-scale, whose step
  is retaken from a larger scale when the residuals beyond the band alone outweigh its
  target), until no location and not the scale changes by more than \code{tol} times
  the scale. The biweight fit stops with an error when too few residuals are non-zero
  for its scale equation to have a root.

  \emph{Variance model.} The designs are constant within groups, so the score and
  information of \code{\link{variance_score}} are formed from per-group sums, never
  from an \eqn{n \times q}{n x q} design: the cost is one pass over the residuals and
  \eqn{O(Kq^2)}{O(K q^2)} per step. For \code{"ls"} the variances are the
  maximum-likelihood ones: with \code{"group"} the mean squared residual
  \eqn{\mathrm{RSS}_g/n_g}{RSS[g]/n[g]} of each group about its mean, in closed form;
  with a design \eqn{Z}, Newton steps from the pooled variance until no parameter
  changes by more than \code{tol}. For an M-estimate, each iteration standardizes the
  residuals by \eqn{\sigma_g}{sigma[g]}, takes the weighted locations, and one step of
  the robust variance model (Huber's psi clipped at 2.5, or the biweight's with constant
  6: see \code{\link{variance_score}} for their bias at the normal), from the scaled MAD
  of each group: with \code{"group"} each group's root of its score
  \eqn{\sum\psi(t)t = n_g}{sum(psi(t) t) = n[g]} in \eqn{\log\sigma_g^2}{log sigma[g]^2} at
  the current locations, solved to rounding: the nearest root (from the previous value)
  at which the objective has a minimum, bracketed by a scan in both directions and
  refined by Newton steps kept inside the bracket (a biweight group whose score has no
  root keeps the variance where \eqn{\sum\psi(t)t}{sum(psi(t) t)} was largest,
  and is listed in \code{variance_undefined} with a warning); with a design, safeguarded
  Newton steps (a step that does not decrease the objective whose gradient is minus half
  the score is halved, the score replaces a Newton direction that is not a descent
  direction, and no log-variance moves by more than 2 in one step). The biweight's
  objective falls without bound as a variance falls once no residual of its group has
  a weight: a fit whose variance has fallen that way by more than \eqn{e^{30}}{e^30}
  starts again from the group medians and the largest of the groups' starting
  variances, then from above every root of the groups' scores (where every
  \eqn{|t|}{|t|} is below \eqn{\sqrt{12}}{sqrt(12)} at the largest group range), and
  after that stops with an error that names the groups. A fit whose steps have not
  become smaller for 50 steps and then turn back goes half of each step from then on,
  and half as far again each further time (down to a sixteenth).
  A design whose
  column space lacks the constant vector makes the variances depend on the units of
  \code{y}; the others do not.

  \emph{Effects and standard errors.} The effects are the locations minus their mean,
  \eqn{\alpha_g = m_g - \bar m}{alpha[g] = m[g] - mean(m)}, the first computed as minus
  the sum of the others (\code{\link{group_effects}} of \eqn{K} one-value groups), and
  \eqn{\mu = \bar m}{mu = mean(m)}. With \eqn{d_g}{d[g]} the variances of the
  locations, the variance of effect \eqn{j} is
  \eqn{(1 - 2/K) d_j + \sum d/K^2}{(1 - 2/K) d[j] + sum(d)/K^2}, computed in
  \eqn{O(K)}; it equals the effect variances of \code{\link{effect_variances}} for
  group values \eqn{1/d} with the rank-one matrix term \eqn{uu'/\sum d}{u u'/sum(d)},
  \eqn{u = d - \bar d}{u = d - mean(d)}, whose pair sum costs \eqn{O(K^2)}. The
  variances of the locations are \eqn{\hat\sigma^2/n_g}{sigma^2/n[g]} for \code{"ls"}
  with \eqn{\hat\sigma^2 = \mathrm{RSS}/(n - K)}{sigma^2 = RSS/(n - K)};
  \eqn{\hat\sigma_g^2/n_g}{sigma[g]^2/n[g]} with a variance model (the methods' inference corrects these for
  degrees of freedom); and \eqn{s^2\tau/n_g}{s^2 tau/n[g]} or
  \eqn{\hat\sigma_g^2\tau/n_g}{sigma[g]^2 tau/n[g]} for an M-estimate, \eqn{\tau} the
  variance factor of \code{\link{robust_variance_factor}} of the standardized residuals.
  The standard errors are computed in the fit's units, so they are finite whenever some
  group has spread; variances beyond the double range (data beyond about
  \eqn{10^{154}}{1e154}) are \code{Inf}.

  With least squares and equal variances the effects, standard errors and covariance
  are those of \code{lm} with sum-to-zero contrasts; a Huber fit is the fit of
  \code{MASS::rlm} with \code{scale.est = "Huber"} and \code{k2 = k} (whose standard
  errors differ by a factor \eqn{1 + O(p/n^2)}{1 + O(p/n^2)}, as it divides the variance
  of \eqn{\psi'} by \eqn{n - 1}).

  \emph{Prior weights.} With \code{weights} every standardized residual is
  \eqn{\sqrt{w_i}\,r_i/\sigma_g}{sqrt(w[i]) r[i]/sigma[g]}: least squares takes the
  weighted group means and the weighted sums of squares
  \eqn{\sum w r^2}{sum(w r^2)} (equal variances: \eqn{\hat\sigma^2 = \sum w r^2/(n - K)}{sigma^2 = sum(w r^2)/(n - K)},
  \code{lm}'s weighted fit; \code{"group"}:
  \eqn{\sum_g w r^2/n_g}{sum(w r^2)/n[g]}; a design: its Newton steps on these sums), and
  the robust fits form their weights, scale step, variance model and variance factor
  from the weighted residuals \eqn{\sqrt{w}\,r}{sqrt(w) r} and take the locations as
  means weighted by the products of prior and robust weights (as \code{MASS::rlm} with
  \code{wt.method = "inv"}). The variances of the locations divide by the groups' weight
  sums \eqn{W_g}{W[g]} in place of \eqn{n_g}{n[g]}.

  \emph{Inference.} The methods (\code{\link{summary.oneway_fit}}) give t tests on
  \eqn{n - K} degrees of freedom for least squares with equal variances, Welch's tests
  and degrees of freedom for least squares with one variance per group, and for the
  robust fits and the designs for the log-variances t and Welch tests on the design's
  own degrees of freedom: a factor on the location variances and degrees of freedom
  from 2,000 to 20,000 normal samples of the design (its counts, method, constants and variance
  model) fitted by the same fit, simulated once per session from the package's own
  seed, without touching the caller's random numbers. The biweight gives no p-values
  where a group has 5 or fewer observations, or 10 or fewer with a variance per group
  (no t distribution matches its tails).

  Every argument is checked for the fit in use: \code{k} and \code{k_scale} are refused
  with \code{method = "ls"}, \code{k_scale} with a variance model, a formula with more
  than one term, without the intercept or with the response on its right-hand side, and
  a group factor with an \code{NA} level.
}
\value{
  An object of class \code{"oneway_fit"}, a list with
  \item{coefficients}{the \eqn{K} effects \eqn{\alpha_g}{alpha[g]}, named by level
    (\code{coef()} adds the overall level).}
  \item{se}{their standard errors from the fitted variances (the methods' inference
    may correct them for degrees of freedom: see \code{\link{summary.oneway_fit}}).}
  \item{intercept}{the overall level \eqn{\mu}{mu}, the mean of the locations.}
  \item{locations, location_variances}{the group locations and their variances.}
  \item{group_variances}{the variance \eqn{\sigma_g^2}{sigma[g]^2} of each group (the
    squared common scale with equal variances).}
  \item{scale}{the residual standard deviation or robust scale (\code{NA} with a
    variance model).}
  \item{gamma, variance_design}{the parameters and the design \eqn{Z} of the variance
    model (\code{NULL} without one; \code{variance_design} is also \code{NULL} for
    \code{"group"}, whose design is the identity, never formed).}
  \item{variance_model}{\code{"equal"}, \code{"group"} or \code{"design"}.}
  \item{rejected, variance_undefined}{the levels whose observations all have weight 0,
    and the levels whose robust variance has no root of its score (empty vectors
    normally).}
  \item{mean_weights, downweighted}{the mean robust weight of each group and the number
    of observations with weight below 1.}
  \item{residuals, fitted.values, robust_weights}{per observation:
    \eqn{y - m_g}{y - m[g]}, \eqn{m_g}{m[g]}, and the robust weight (1 for least
    squares).}
  \item{weights}{the prior weights, \code{NULL} without them.}
  \item{objective, variance_factor}{of an M-estimate, from
    \code{\link{robust_objective}} and \code{\link{robust_variance_factor}}.}
  \item{method, k, k_scale, iterations, converged}{how it was fitted.}
  \item{counts, n, df.residual, y, group, call, na.action, terms, model}{the data, the
    call, the terms and (formula interface) the model frame.}
  See \code{\link{summary.oneway_fit}} for the methods.
}
\seealso{\code{\link{oneway_features}} for many features in one call,
  \code{\link{summary.oneway_fit}}, \code{\link{plot.oneway_fit}},
  \code{\link{group_effects}}, \code{\link{effect_variances}}.}
\examples{
fit <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber")
fit
summary(fit)
confint(fit)

# One variance per spray, fitted robustly.
het <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber",
                  variance_model = "group")
cbind(sd = sqrt(het$group_variances), se = het$se)

# Prior weights, and lm's argument order.
w <- rep(c(1, 2), 36)
coef(oneway_fit(count ~ spray, InsectSprays, weights = w))
}
