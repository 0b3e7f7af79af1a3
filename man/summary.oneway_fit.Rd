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
\alias{predict.oneway_fit}
\alias{anova.oneway_fit}
\alias{logLik.oneway_fit}
\alias{sigma.oneway_fit}
\alias{deviance.oneway_fit}
\alias{df.residual.oneway_fit}
\alias{weights.oneway_fit}
\alias{model.frame.oneway_fit}
\alias{terms.oneway_fit}
\alias{formula.oneway_fit}
\alias{model.matrix.oneway_fit}
\alias{hatvalues.oneway_fit}
\alias{rstandard.oneway_fit}
\title{Methods for One-Way Fits}
\description{
  Printing, summary, inference, predictions, the analysis of variance and likelihood,
  extractors and the plot of a fit by \code{\link{oneway_fit}}: the generics that
  \code{lm}, \code{MASS::rlm} and \code{nlme::gls} fits have, and \code{tidy},
  \code{glance} and \code{augment} methods for the broom package.
}
\usage{
\method{print}{oneway_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{oneway_fit}(object, ...)
\method{print}{summary.oneway_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{oneway_fit}(object, ...)
\method{vcov}{oneway_fit}(object, ...)
\method{confint}{oneway_fit}(object, parm, level = 0.95, ...)
\method{predict}{oneway_fit}(object, newdata, se.fit = FALSE,
        interval = c("none", "confidence", "prediction"), level = 0.95, ...)
\method{anova}{oneway_fit}(object, ...)
\method{logLik}{oneway_fit}(object, ...)
\method{residuals}{oneway_fit}(object,
          type = c("response", "pearson", "working", "standardized"), ...)
\method{rstandard}{oneway_fit}(model, ...)
\method{hatvalues}{oneway_fit}(model, ...)
\method{fitted}{oneway_fit}(object, ...)
\method{weights}{oneway_fit}(object, type = c("prior", "robust"), ...)
\method{sigma}{oneway_fit}(object, ...)
\method{deviance}{oneway_fit}(object, ...)
\method{df.residual}{oneway_fit}(object, ...)
\method{nobs}{oneway_fit}(object, ...)
\method{model.frame}{oneway_fit}(formula, ...)
\method{terms}{oneway_fit}(x, ...)
\method{formula}{oneway_fit}(x, ...)
\method{model.matrix}{oneway_fit}(object, ...)
\method{plot}{oneway_fit}(x, which = if (x$method == "ls") c(1L, 2L) else c(1L, 4L),
     level = 0.95, ...)
}
\arguments{
  \item{x, object, model, formula}{a fit by \code{\link{oneway_fit}} (or its summary).}
  \item{digits}{the number of significant digits to print.}
  \item{parm}{the parameters for which intervals are wanted, by name
    (\code{"(Intercept)"} or a level) or by position in \code{coef(object)}; all by
    default.}
  \item{level}{the confidence level of the intervals.}
  \item{newdata}{a data frame (or list) with the fit's group variable, or a vector of
    groups; every group must be a level of the fit. Without it, the fitted values.}
  \item{se.fit}{whether to return standard errors, as \code{\link[stats]{predict.lm}}.}
  \item{interval}{\code{"confidence"} for intervals for the group locations,
    \code{"prediction"} for a new observation of weight 1.}
  \item{type}{for \code{residuals}: \code{"response"} (also \code{"working"}) for
    \eqn{y - m_g}{y - m[g]}; \code{"pearson"} for these divided by the fitted standard
    deviation of the observation, \eqn{\sigma_g/\sqrt{w_i}}{sigma[g]/sqrt(w[i])}, as for
    \code{nlme::gls} (lm's Pearson residuals divided by \eqn{\hat\sigma}{sigma});
    \code{"standardized"} for those of \code{rstandard}. For \code{weights}:
    \code{"prior"} or \code{"robust"}. Abbreviations are accepted.}
  \item{which}{the panels to draw, among 1 to 4 (see Details).}
  \item{\dots}{for \code{plot}, graphical parameters passed to the plotting calls
    (\code{main}, \code{pch}, \code{col}, \code{cex}, ...), replacing the defaults; for
    \code{anova}, further fits to compare; ignored otherwise.}
}
\details{
  \emph{Parameters.} \code{coef} returns the overall level \code{"(Intercept)"}, the
  mean \eqn{\mu}{mu} of the locations, and the \eqn{K} sum-to-zero effects; they are the
  parameters of \code{fitted = model.matrix(fit) \%*\% coef(fit)}, whose model matrix has
  a column of 1s and one indicator column per group (so it has rank \eqn{K}).
  \code{vcov} is their \eqn{(K + 1) \times (K + 1)}{(K + 1) x (K + 1)} covariance from
  the variances \eqn{d_g}{d[g]} of the independent locations:
  \eqn{\mathrm{Var}(\mu) = \sum d/K^2}{Var(mu) = sum(d)/K^2},
  \eqn{\mathrm{Cov}(\mu, \alpha_j) = d_j/K - \sum d/K^2}{Cov(mu, alpha[j]) = d[j]/K - sum(d)/K^2},
  \eqn{\mathrm{Cov}(\alpha_j, \alpha_l) = -(d_j + d_l)/K + \sum d/K^2}{Cov(alpha[j], alpha[l]) = -(d[j] + d[l])/K + sum(d)/K^2}.

  \emph{Inference.} The summary table, \code{vcov}, \code{confint}, \code{predict} and
  the tests use
  \itemize{
    \item least squares with equal variances: the fitted variances of the locations and
      the t distribution on \eqn{n - K} degrees of freedom; the omnibus test is
      \eqn{F = W/(K - 1)} on \eqn{K - 1} and \eqn{n - K} degrees of freedom. These are \code{lm}'s standard errors, tests and F test (with
      \code{weights}, the weighted ones).
    \item least squares with \code{variance_model = "group"}: the unbiased group
      variances \eqn{\mathrm{RSS}_g/(n_g - 1)}{RSS[g]/(n[g] - 1)} (the fit reports the
      maximum-likelihood \eqn{\mathrm{RSS}_g/n_g}{RSS[g]/n[g]}), so that each location
      has variance \eqn{\mathrm{RSS}_g/((n_g - 1) W_g)}{RSS[g]/((n[g] - 1) W[g])},
      \eqn{W_g}{W[g]} the group's weight sum (its size without weights); each estimate
      \eqn{\sum_g c_g m_g}{sum(c[g] m[g])} is referred to the t distribution on its
      Welch-Satterthwaite degrees of freedom
      \eqn{(\sum c_g^2 d_g)^2/\sum (c_g^2 d_g)^2/(n_g - 1)}{(sum(c^2 d))^2 / sum((c^2 d)^2/(n - 1))}
      (a \code{df} column in the table). The omnibus test of three groups or more is
      Alexander and Govern's (1994): each group's \eqn{t_g}{t[g]} about the
      inverse-variance weighted mean, on \eqn{n_g - 1}{n[g] - 1} degrees of freedom,
      normalised by Hill's expansion, their squares summed and referred to
      \eqn{\chi^2_{K-1}}{chi-squared on K - 1} (shown as F on \eqn{K - 1} and
      infinite degrees of freedom); Welch's F of \code{oneway.test(var.equal = FALSE)}
      reads up to 1.3 times alpha = 0.01 at 6 a group. For two groups the omnibus test
      and the effect's test are Welch's t test. A group's own variance from fewer than
      8 observations carries no calibrated test at every variance ratio (at 3 to 5 a group
      between 0.25 and 3 times alpha for every published correction, at 6 up to 1.3
      times alpha = 0.01): every estimate involving such
      a group, and the omnibus test, have no p-value (\code{NA}), and the print says
      so. The many-feature fit's moderation calibrates them at 3 a group. With balanced groups the factor \eqn{n_g/(n_g - 1)}{n[g]/(n[g] - 1)} is
      \eqn{n/(n - K)}, and the standard errors are those of a maximum-likelihood
      \code{nlme::gls} fit with \code{varIdent}; in unbalanced groups they differ from
      gls's, which scale every variance by \eqn{n/(n - K)}.
    \item robust fits, and least squares with a design for the log-variances: the
      design's own reference. 2,000 to 20,000 samples (\eqn{3 \cdot 10^5 / n}{3e5 / n}
      with one variance, 2,000 otherwise) of standard normal observations with the
      fit's group counts, fitted by the same fit (method, constants, variance model),
      give for each group a factor \eqn{b_g} on the fitted location variance (so that
      the mean of \eqn{\log(b_g d_g)}{log(b[g] d[g])} is that of a variance on
      \eqn{\nu_g}{nu[g]} degrees of freedom about the location's true variance) and the
      degrees of freedom \eqn{\nu_g}{nu[g]} from the variance of
      \eqn{\log d_g}{log d[g]} (for the biweight from its lower tail). With equal
      variances the tests are t on \eqn{\nu} and \eqn{F} on \eqn{K - 1} and
      \eqn{\nu_F}{nu_F}, the degrees of freedom of the F distribution that fits the
      simulated F statistics best (maximum likelihood, with least squares' F of the
      same samples as a control: the robust F has heavier tails than one t); at two
      groups, where the omnibus test is the test of the effects, both take
      \eqn{\nu_F}{nu_F};
      with a variance per group (or a design for the log-variances) each location's
      variance is \eqn{v_g}{v[g]}, the variance of the location per unit variance, times
      the group's calibrated variance \eqn{b_g s_g^2}{b[g] s[g]^2} on its
      \eqn{\nu_g}{nu[g]} degrees of freedom, the tests as for least squares with
      \eqn{\nu_g}{nu[g]} in place of \eqn{n_g - 1}{n[g] - 1} (with a design, no test
      where \eqn{\nu_g < 5}{nu[g] < 5}). The simulation takes least squares' group
      means and variances of the same samples as control variates, for the means and
      the variances of the log-variances. Under normality these numbers depend on the
      design alone;
      each design is simulated once per session, from the package's own seed (the
      caller's random numbers are restored), and a design of more than 20
      observations in a group or 1,000 in all takes those of least squares. The
      biweight gives no p-values (\code{NA}) where a group has 5 or fewer observations
      (10 or fewer with a variance per group).
  }
  Here \eqn{W = \sum_g (m_g - \bar m_w)^2/d_g}{W = sum((m - mbar)^2/d)} is the Wald
  statistic of all effects 0, about the inverse-variance weighted mean \eqn{\bar m_w}{mbar}.
  The component \code{se} of the fit holds the standard errors of the fitted variances
  (for least squares with \code{"group"} those of the maximum-likelihood variances).

  \emph{Predictions.} \code{predict} gives the location of each group of
  \code{newdata}; its standard error is that of the location, and a prediction interval
  adds the group variance of the inference (above) for a new observation of weight 1.
  The degrees of freedom are those of each location (above). Without \code{newdata} the values of the observations
  of the fit (padded with \code{NA} after \code{na.exclude}).

  \emph{Analysis of variance and likelihood.} \code{anova(fit)} tabulates the omnibus
  test: \code{lm}'s analysis of variance table for least squares with equal variances,
  otherwise the statistic, its degrees of freedom and p-value. \code{anova(fit1, fit2,
  ...)} compares least-squares fits of the same data (response, groups and weights)
  whose variance models are nested (equal variances inside any design with the constant
  vector in its column space, any design inside \code{"group"}), ordered by their
  number of parameters, by likelihood ratio tests. \code{logLik} (and so \code{AIC}
  and \code{BIC}) exists for the least-squares fits, which maximise the normal
  likelihood: with equal variances at the maximum-likelihood variance
  \eqn{\sum w r^2/n}{sum(w r^2)/n} (as \code{lm}), with a variance model at the fitted
  variances, with \eqn{K} location parameters and 1, \eqn{K} or \eqn{q} variance
  parameters; these are the log-likelihoods of \code{lm} and of maximum-likelihood
  \code{nlme::gls} fits. Robust M-estimates maximise no likelihood, and \code{logLik}
  refuses them.

  \emph{Extractors.} \code{sigma}: the residual standard deviation
  \eqn{\sqrt{\sum w r^2/(n - K)}}{sqrt(sum(w r^2)/(n - K))} of least squares or the
  robust scale, with equal variances; the fitted standard deviation of every group with
  a variance model. \code{deviance}: the (weighted) residual sum of squares
  \eqn{\sum w r^2}{sum(w r^2)}, as \code{lm} and \code{MASS::rlm} report it.
  \code{df.residual}: \eqn{n - K}. \code{weights}: the prior weights (\code{NULL}
  without them, as \code{lm}), or with \code{type = "robust"} the robust weights of the
  last iteration (1 for least squares). \code{hatvalues}: the leverage
  \eqn{u_i/\sum_{g(i)} u}{u[i]/sum(u over the group of i)} with \eqn{u} the product of
  the prior and robust weights (\eqn{1/n_g}{1/n[g]} without weights).
  \code{rstandard}: \eqn{r_i\sqrt{w_i}/(s_g\sqrt{1 - h_i})}{r[i] sqrt(w[i])/(s[g] sqrt(1 - h[i]))}
  with \eqn{s_g^2}{s[g]^2} the group variance of the inference (\code{lm}'s
  \code{rstandard} for least squares with equal variances). \code{model.frame},
  \code{terms} and \code{formula} are those of the formula interface (for the vector
  interface, of \code{y ~ group}). Residuals, fitted values, weights, leverages and
  standardized residuals are padded with \code{NA} where \code{na.exclude} dropped an
  observation.

  \emph{Plot.} Panel 1: the effects with their intervals at \code{level}; 2: the Pearson
  residuals against the fitted values; 3: a normal quantile plot of the standardized
  residuals; 4: the robust weight of every observation against its Pearson residual.
  Points are coloured by group. Several panels are drawn side by side.

  \emph{Tidy summaries.} When the broom package (or the generics package, whose
  generics broom re-exports) is loaded, \code{tidy(fit, conf.int = FALSE,
  conf.level = 0.95)} returns the table of the overall level and the effects (columns
  \code{term}, \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value}, a
  \code{df} column with one variance per group, and the interval limits);
  \code{glance(fit)} one row with \code{sigma}, the omnibus \code{statistic},
  \code{p.value}, \code{df} and \code{df.denominator}, \code{logLik}, \code{AIC},
  \code{BIC} (\code{NA} for robust fits), \code{deviance}, \code{df.residual},
  \code{nobs} and \code{converged}; \code{augment(fit, data = NULL, newdata = NULL)}
  the model frame (or \code{data}) with \code{.fitted}, \code{.resid}, \code{.hat},
  \code{.std.resid} and, for robust fits, \code{.weight}, or \code{newdata} with
  \code{.fitted}. They return data frames; Kandrel does not depend on broom.
}
\value{
  \code{summary}: an object of class \code{"summary.oneway_fit"} with the
  \code{coefficients} table (the overall level and the effects), the \code{groups}
  table (size, location, its standard error, standard deviation and mean robust
  weight), the \code{omnibus} test and, with one variance, \code{df_t}, the degrees of
  freedom of the t tests. \code{coef}: the overall level and the effects.
  \code{vcov}: their covariance matrix. \code{confint}: a matrix of lower and upper
  limits. \code{predict}: a vector, a matrix with columns \code{fit}, \code{lwr},
  \code{upr}, or with \code{se.fit = TRUE} a list with \code{fit}, \code{se.fit},
  \code{df} and \code{residual.scale}, as \code{\link[stats]{predict.lm}}.
  \code{anova}: a table of class \code{"anova"}. \code{logLik}: an object of class
  \code{"logLik"}. \code{model.matrix}: the \eqn{n \times (K + 1)}{n x (K + 1)} matrix.
  \code{print} and \code{plot} return their argument invisibly.
}
\seealso{\code{\link{oneway_fit}}.}
\examples{
fit <- oneway_fit(count ~ spray, data = InsectSprays)
summary(fit)
anova(fit)
predict(fit, data.frame(spray = c("A", "C")), interval = "prediction")

# One variance per spray: Welch's t, Alexander and Govern's omnibus test, and the
# likelihood ratio against equal variances.
het <- oneway_fit(count ~ spray, data = InsectSprays, variance_model = "group")
summary(het)
anova(fit, het)

rob <- oneway_fit(count ~ spray, data = InsectSprays, method = "tukey")
confint(rob, c("A", "B"))
head(residuals(rob, type = "pearson"))
plot(rob, which = c(1, 4), pch = 1)
}
