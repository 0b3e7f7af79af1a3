# Methods for one-way fits: printing, the summary table, the tests of the effects and the
# overall level and the omnibus test (on the inference of inference.R, the fit as one
# feature), extractors and the plot.

method_label <- function(x) {
  if (x$method == "ls") return("least squares")
  paste0(if (x$method == "huber") "Huber" else "Tukey biweight", " M-estimate, k = ",
         format(x$k), if (!is.na(x$k_scale))
           paste0(", with the ", if (x$method == "huber") "Huber (proposal 2)" else
             "biweight", " scale, k = ", format(x$k_scale)))
}

# The variance model of a fit, of one response or of many features, in words.
variance_label <- function(x) {
  switch(x$variance_model,
         equal = "equal in all groups",
         group = "one per group (log-linear model, saturated)",
         sprintf("log-linear model with %d parameters", ncol(x$variance_design)))
}

# The estimates, standard errors, degrees of freedom and t statistics of the overall
# level (the mean of the locations) and the effects: effect_tests() (inference.R) of the
# fit's inference as one feature, Var(mean) = sum(d) / K^2 and Var(alpha_j) as
# feature_effect_variances(). Where the inference takes the fitted location variances as
# they are, the effects' standard errors are the fit's own.
coef_table <- function(x, inf = fit_inference(x)) {
  est <- c(`(Intercept)` = x$intercept, x$coefficients)
  et <- effect_tests(inf$rows, matrix(x$coefficients, 1L), level = x$intercept)
  se <- c(et$level$se, et$se[1L, ])
  if (all(inf$factor == 1)) se[-1L] <- x$se
  df <- c(et$level$df, et$df[1L, ])
  stat <- c(et$level$statistic, et$statistic[1L, ])
  names(df) <- names(se) <- names(stat) <- names(est)
  list(estimate = est, se = se, df = df, statistic = stat, kind = inf$kind)
}

# The omnibus test that every effect is 0 (all locations equal): omnibus_tests()
# (inference.R) of the fit's inference as one feature. One variance: F on K - 1 and nu
# degrees of freedom (for least squares lm()'s F test); a variance per group: Welch's F
# at K = 2 (for least squares oneway.test(var.equal = FALSE)), Alexander and Govern's
# test beyond.
omnibus_of <- function(x, inf = fit_inference(x)) {
  m <- scale2(unname(x$locations), -inf$unit)
  o <- omnibus_tests(matrix(m, 1L), inf$rows)
  o$df1 <- o$df1[[1L]]
  o
}

print.oneway_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("One-way fit of ", x$names[["response"]], " by ", x$names[["group"]], ": ",
      method_label(x), "\n", sep = "")
  cat("Variances: ", variance_label(x), "\n\n", sep = "")
  cat("Sum-to-zero effects:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nOverall level:", format(x$intercept, digits = digits), "\n")
  invisible(x)
}

summary.oneway_fit <- function(object, ...) {
  inf <- fit_inference(object)
  ct <- coef_table(object, inf)
  stat <- ct$statistic
  p <- wald_p(stat, ct$df)$p.value
  coefs <- cbind(Estimate = ct$estimate, `Std. Error` = ct$se, stat, p)
  colnames(coefs)[3:4] <- c("t value", "Pr(>|t|)")
  if (ct$kind == "welch")
    coefs <- cbind(coefs[, 1:2, drop = FALSE], df = ct$df, coefs[, 3:4, drop = FALSE])
  groups <- cbind(n = object$counts, location = object$locations,
                  `std. error` = scale2(sqrt(inf$dz), inf$unit),
                  sd = sqrt(object$group_variances),
                  `mean weight` = object$mean_weights)
  structure(list(call = object$call, header = method_label(object),
                 variances = variance_label(object), names = object$names,
                 coefficients = coefs, groups = groups, intercept = object$intercept,
                 scale = object$scale, df = object$df.residual, n = object$n,
                 omnibus = omnibus_of(object, inf), inference = ct$kind,
                 df_t = if (ct$kind == "t") unname(ct$df[[1L]]),
                 objective = object$objective, variance_factor = object$variance_factor,
                 gamma = object$gamma, iterations = object$iterations,
                 converged = object$converged, method = object$method,
                 variance_model = object$variance_model,
                 downweighted = object$downweighted, rejected = object$rejected,
                 weighted = !is.null(object$weights), na.action = object$na.action),
            class = "summary.oneway_fit")
}

# One line for the omnibus test.
omnibus_line <- function(o, digits) {
  p <- format.pval(o$p.value, digits = max(1L, digits - 3L))
  sprintf("%s statistic %s on %s and %s degrees of freedom, p-value %s", o$type,
          format(o$statistic, digits = digits), o$df1,
          format(o$df2, digits = digits), p)
}

inference_note <- function(kind, method, df = NULL) {
  if (kind == "t")
    return(if (method == "ls") "t on n - K degrees of freedom" else
      sprintf("t on %s degrees of freedom, the robust scale's for this design",
              format(df, digits = 4L)))
  if (method == "ls") "unbiased group variances, Welch-Satterthwaite degrees of freedom" else
    "group variances and Welch-Satterthwaite degrees of freedom for this design"
}

print.summary.oneway_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     ...) {
  cat("One-way fit of ", x$names[["response"]], " by ", x$names[["group"]], "\n", sep = "")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Method: ", x$header, if (isTRUE(x$weighted)) ", with prior weights", "\n", sep = "")
  cat("Variances: ", x$variances, "\n", sep = "")
  cat(x$n, " observations in ", nrow(x$groups), " groups", sep = "")
  if (length(x$na.action))
    cat(" (", length(x$na.action), " removed for missing values)", sep = "")
  cat("\n\nOverall level and sum-to-zero effects (", inference_note(x$inference, x$method, x$df_t), "):\n",
      sep = "")
  k <- ncol(x$coefficients)
  # only the rows that getOption("max.print") lets print are formatted (the formatting
  # of a million rows would take seconds, to print a few thousand of them)
  rows <- nrow(x$coefficients)
  shown <- min(rows, max(1L, getOption("max.print", 99999L) %/% (k + 1L)))
  stats::printCoefmat(x$coefficients[seq_len(shown), , drop = FALSE], digits = digits,
                      has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = k - 1L,
                      zap.ind = if (x$inference == "welch") 3L else integer())
  if (shown < rows)
    cat(" [ reached getOption(\"max.print\") -- omitted", rows - shown, "rows ]\n")
  cat("\nGroups:\n")
  print(x$groups, digits = digits)
  cat("\nOverall level (mean of the locations):", format(x$intercept, digits = digits),
      "\n")
  if (!is.na(x$scale))
    cat(if (x$method == "ls") "Residual standard deviation: " else "Robust scale: ",
        format(x$scale, digits = digits),
        if (x$method == "ls") paste0(" on ", x$df, " degrees of freedom"), "\n", sep = "")
  cat("All effects 0: ", omnibus_line(x$omnibus, digits), "\n", sep = "")
  if (!is.null(x$gamma)) {
    cat("Variance model, log variance = Z gamma:\n")
    print(x$gamma, digits = digits)
  }
  if (x$method != "ls")
    cat("Robust objective ", format(x$objective, digits = digits),
        ", variance factor ", format(x$variance_factor, digits = digits), ", ",
        x$downweighted, " of ", x$n, " observations downweighted\n", sep = "")
  if (length(x$rejected))
    cat("Every observation has weight 0 in level", if (length(x$rejected) > 1L) "s",
        " ", paste(encodeString(x$rejected, quote = "\""), collapse = ", "), "\n", sep = "")
  if (!reference_calibrated(list(method = x$method, type = x$variance_model), x$groups[, "n"]))
    cat("No p-values: ", uncalibrated_note(x$variance_model), "\n", sep = "")
  else if (x$inference == "welch" && anyNA(x$coefficients[, "Pr(>|t|)"]))
    cat("No p-values: ", uncalibrated_note(x$variance_model, x$method), "\n", sep = "")
  if (x$iterations > 0L)
    cat(if (x$converged) "Converged" else "Did not converge", " in ", x$iterations,
        " iteration", if (x$iterations > 1L) "s", "\n", sep = "")
  invisible(x)
}

# The overall level and the effects (the parameters of fitted = X coef, X the model
# matrix).
coef.oneway_fit <- function(object, ...)
  c(`(Intercept)` = object$intercept, object$coefficients)

# The covariance matrix of the overall level mu = mean(m) and the effects
# alpha_j = m_j - mu, from the variances d of the independent locations (as the tests
# use them): Var(mu) = sum(d) / K^2, Cov(mu, alpha_j) = d_j / K - sum(d) / K^2,
# Cov(alpha_j, alpha_l) = -(d_j + d_l) / K + sum(d) / K^2 and the variances of the
# effects those of the standard errors.
vcov.oneway_fit <- function(object, ...) {
  inf <- fit_inference(object)
  ct <- coef_table(object, inf)
  d <- inf$d
  K <- length(d)
  S <- ksum(d) / K^2
  V <- matrix(0, K + 1L, K + 1L, dimnames = list(names(ct$estimate), names(ct$estimate)))
  V[-1L, -1L] <- outer(d, d, function(a, b) -(a + b) / K) + S
  V[1L, -1L] <- V[-1L, 1L] <- d / K - S
  diag(V) <- ct$se^2
  V
}

# The parameters named or numbered in `parm` (all by default), as indices.
parm_index <- function(parm, names, fun) {
  if (missing(parm) || is.null(parm)) return(seq_along(names))
  if (is.character(parm) && !anyNA(parm) && all(parm %in% names)) return(match(parm, names))
  if (is.numeric(parm) && !anyNA(parm) && all(parm >= 1 & parm <= length(names) &
                                               parm == trunc(parm)))
    return(as.integer(parm))
  kfail(fun, "'parm' must name parameters among %s or number them 1 to %d, not %s",
        level_list(names), length(names), show_value(parm))
}

confint.oneway_fit <- function(object, parm, level = 0.95, ...) {
  ct <- coef_table(object)
  i <- parm_index(if (missing(parm)) NULL else parm, names(ct$estimate), "confint")
  level <- check_level(level, "confint")
  q <- t_quantile(ct$df, level)
  ci <- cbind(ct$estimate - q * ct$se, ct$estimate + q * ct$se)[i, , drop = FALSE]
  colnames(ci) <- interval_labels(level)
  ci
}

# A choice among `choices`, abbreviations allowed.
match_choice <- function(x, choices, fun, arg) {
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i))
    kfail(fun, "'%s' must be one of %s (or an abbreviation), not %s", arg,
          paste(encodeString(choices, quote = "\""), collapse = ", "), show_value(x))
  choices[i]
}

# The prior weights, 1 where none were given.
prior_weights <- function(x) if (is.null(x$weights)) rep(1, x$n) else x$weights

# The fitted standard deviation of every observation, sigma_g / sqrt(w_i).
obs_sd <- function(x, sd_g = sqrt(x$group_variances)) {
  sd <- .Call(C_fittedvalue, double(x$n), unname(sd_g), x$group)
  if (is.null(x$weights)) sd else sd / sqrt(x$weights)
}

# Residuals: "response" y - fitted (also "working": the fits are linear in the
# locations); "pearson" divided by the fitted standard deviation of the observation,
# sigma_g / sqrt(w) (as nlme::gls, so lm's Pearson residuals divided by sigma);
# "standardized" those of rstandard(). Padded with NA where na.exclude dropped a value.
residuals.oneway_fit <- function(object,
                                 type = c("response", "pearson", "working", "standardized"),
                                 ...) {
  type <- match_choice(type, c("response", "pearson", "working", "standardized"),
                       "residuals", "type")
  r <- switch(type, response = , working = object$residuals,
              pearson = object$residuals / obs_sd(object),
              standardized = standardized_residuals(object))
  stats::naresid(object$na.action, r)
}

fitted.oneway_fit <- function(object, ...)
  stats::napredict(object$na.action, object$fitted.values)

nobs.oneway_fit <- function(object, ...) object$n

# Prior weights (NULL when none were given, as lm()), or the robust weights of the last
# iteration (1 for least squares).
weights.oneway_fit <- function(object, type = c("prior", "robust"), ...) {
  type <- match_choice(type, c("prior", "robust"), "weights", "type")
  w <- if (type == "prior") object$weights else object$robust_weights
  stats::naresid(object$na.action, w)
}

df.residual.oneway_fit <- function(object, ...) object$df.residual

# The residual standard deviation with equal variances (least squares: lm()'s; robust:
# the robust scale); with a variance model the fitted standard deviation of each group.
sigma.oneway_fit <- function(object, ...) {
  if (object$variance_model == "equal") return(object$scale)
  sqrt(object$group_variances)
}

# The (weighted) residual sum of squares, sum(w r^2), as lm() and MASS::rlm report it.
deviance.oneway_fit <- function(object, ...) {
  r <- unname(object$residuals)
  if (!is.null(object$weights)) r <- r * sqrt(object$weights)
  .Call(C_w2, r, rep.int(1L, length(r)), 1L)
}

# Leverages of the fit: observation i of group g has h_i = u_i / sum_g(u), u the product
# of its prior and robust weights (1 / n_g unweighted); 0 in a group whose weights are
# all 0.
hatvalues.oneway_fit <- function(model, ...)
  stats::naresid(model$na.action, leverages(model))

leverages <- function(x) {
  u <- prior_weights(x) * x$robust_weights
  tot <- .Call(C_sumweight, u, x$group, length(x$locations))
  h <- u / tot[unclass(x$group)]
  h[!is.finite(h)] <- 0
  names(h) <- names(x$residuals)
  h
}

# Standardized residuals r sqrt(w) / (s_g sqrt(1 - h)), s_g^2 the group variance of the
# inference (lm()'s rstandard() for least squares with equal variances; within a group
# with its own variance, the unbiased variance of the group); NaN where h = 1.
standardized_residuals <- function(x) {
  s <- sqrt(x$group_variances * fit_inference(x)$factor)
  h <- leverages(x)
  out <- x$residuals / (obs_sd(x, s) * sqrt(1 - h))
  out[is.infinite(out)] <- NaN
  out
}

rstandard.oneway_fit <- function(model, ...)
  stats::naresid(model$na.action, standardized_residuals(model))

# The terms, formula, model frame and model matrix. The model matrix has a column of 1s
# and one indicator column per group, so that fitted = X %*% coef (coef the overall level
# and the sum-to-zero effects).
terms.oneway_fit <- function(x, ...) x$terms

formula.oneway_fit <- function(x, ...) stats::formula(x$terms)

model.frame.oneway_fit <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  mf <- data.frame(y = formula$y, group = formula$group)
  if (!is.null(formula$weights)) mf[["(weights)"]] <- formula$weights
  attr(mf, "terms") <- formula$terms
  mf
}

model.matrix.oneway_fit <- function(object, ...) {
  K <- length(object$locations)
  X <- matrix(0, object$n, K + 1L,
              dimnames = list(names(object$residuals), names(coef(object))))
  X[, 1L] <- 1
  X[cbind(seq_len(object$n), unclass(object$group) + 1L)] <- 1
  X
}

# The groups of `newdata`: a data frame (or list) with the fit's group variable, or the
# groups themselves; as indices of the fit's levels.
new_group_index <- function(object, newdata) {
  gname <- object$names[["group"]]
  g <- if (is.list(newdata)) {
    if (!gname %in% names(newdata))
      kfail("predict", "'newdata' has no variable %s (the groups of the fit)",
            encodeString(gname, quote = "'"))
    newdata[[gname]]
  } else newdata
  if (!is.null(dim(g)) || !(is.atomic(g) || is.factor(g)))
    kfail("predict", "'newdata' must be a data frame with the variable %s or a vector of groups, not %s",
          encodeString(gname, quote = "'"), fit_value(g))
  lev <- levels(object$group)
  i <- match(as.character(g), lev)
  bad <- which(is.na(i) & !is.na(g))
  if (length(bad))
    kfail("predict", "'newdata' has group %s at position %d, which the fit does not have (its levels: %s)",
          encodeString(as.character(g)[bad[1L]], quote = "\""), bad[1L], level_list(lev))
  i
}

# Predicted locations of the groups of `newdata` (the fitted values without it), with
# standard errors and intervals: "confidence" for the location, "prediction" for a new
# observation of unit weight (variance of the location plus the group variance of the
# inference), on the degrees of freedom of each location.
predict.oneway_fit <- function(object, newdata, se.fit = FALSE,
                               interval = c("none", "confidence", "prediction"),
                               level = 0.95, ...) {
  interval <- match_choice(interval, c("none", "confidence", "prediction"), "predict",
                           "interval")
  if (!(isTRUE(se.fit) || isFALSE(se.fit)))
    kfail("predict", "'se.fit' must be TRUE or FALSE, not %s", show_value(se.fit))
  inf <- fit_inference(object)
  if (missing(newdata) || is.null(newdata)) {
    i <- unclass(object$group)
    nm <- names(object$residuals)
  } else {
    i <- new_group_index(object, newdata)
    nm <- if (is.data.frame(newdata)) rownames(newdata) else names(newdata)
  }
  fit <- unname(object$locations)[i]
  se <- sqrt(unname(inf$d))[i]
  df <- unname(inf$df)[i]
  names(fit) <- names(se) <- nm
  if (interval != "none") {
    v <- se^2
    if (interval == "prediction") v <- v + unname(object$group_variances * inf$factor)[i]
    q <- t_quantile(df, check_level(level, "predict"))
    fit <- cbind(fit = fit, lwr = fit - q * sqrt(v), upr = fit + q * sqrt(v))
    rownames(fit) <- nm
  }
  if (missing(newdata) || is.null(newdata)) {
    fit <- stats::napredict(object$na.action, fit)
    se <- stats::napredict(object$na.action, se)
  }
  if (!se.fit) return(fit)
  list(fit = fit, se.fit = se, df = if (length(unique(df)) == 1L) df[[1L]] else df,
       residual.scale = sigma.oneway_fit(object))
}

# The log-likelihood of a least-squares fit (every least-squares fit maximises the normal
# likelihood in its locations and variance parameters): with equal variances at the
# maximum-likelihood variance RSS / n (as lm()), else at the fitted group variances,
# sum over observations of -(log(2 pi sigma_g^2 / w_i) + w_i r_i^2 / sigma_g^2) / 2.
# Parameters: the K locations and 1, K or q variance parameters. Robust M-estimates
# maximise no likelihood and have none.
logLik.oneway_fit <- function(object, ...) {
  if (object$method != "ls")
    kfail("logLik", "a robust M-estimate (method = \"%s\") maximises no likelihood: logLik(), AIC() and BIC() are for least-squares fits (method = \"ls\")",
          object$method)
  n <- object$n
  K <- length(object$locations)
  lw <- if (is.null(object$weights)) 0 else ksum(log(object$weights))
  if (object$variance_model == "equal") {
    val <- -n / 2 * (log(2 * pi * deviance.oneway_fit(object) / n) + 1) + lw / 2
    q <- 1L
  } else {
    z <- unname(object$residuals / obs_sd(object))
    logs <- log(unname(object$group_variances))[unclass(object$group)]
    val <- -(n * log(2 * pi) + ksum(logs) + .Call(C_w2, z, rep.int(1L, n), 1L)) / 2 + lw / 2
    q <- if (object$variance_model == "group") K else ncol(object$variance_design)
  }
  structure(val, nall = n, nobs = n, df = K + q, class = "logLik")
}

# The design of a fit's log-variances, K x q: a column of 1s, the identity, or Z.
variance_design_of <- function(x) {
  K <- length(x$locations)
  switch(x$variance_model, equal = matrix(1, K, 1L), group = diag(K), x$variance_design)
}

# anova(fit): the omnibus test that every effect is 0 (for least squares with equal
# variances, lm()'s analysis of variance table). anova(fit1, fit2, ...): likelihood ratio
# tests of least-squares fits of the same data whose variance models are nested.
anova.oneway_fit <- function(object, ...) {
  more <- list(...)
  if (length(more)) return(anova_lr(c(list(object), more)))
  o <- omnibus_of(object)
  gname <- object$names[["group"]]
  if (object$method == "ls" && object$variance_model == "equal") {
    s2 <- object$scale^2
    ss <- c(o$wald * s2, deviance.oneway_fit(object))
    df <- c(o$df1, o$df2)
    tab <- data.frame(df, ss, ss / df, c(o$statistic, NA), c(o$p.value, NA))
    dimnames(tab) <- list(c(gname, "Residuals"),
                          c("Df", "Sum Sq", "Mean Sq", "F value", "Pr(>F)"))
    heading <- c("Analysis of Variance Table\n",
                 paste0("Response: ", object$names[["response"]]))
  } else {
    tab <- data.frame(o$df1, o$df2, o$statistic, o$p.value)
    dimnames(tab) <- list(gname, c("Df", "Den Df", "F value", "Pr(>F)"))
    heading <- c(sprintf("Test that all effects are 0 (%s, variances %s)\n",
                         omnibus_label(o$type),
                         variance_label(object)),
                 paste0("Response: ", object$names[["response"]]))
  }
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# Likelihood ratio tests of nested least-squares fits, in the order of their number of
# parameters: each fit against the one before it.
anova_lr <- function(fits) {
  fun <- "anova"
  if (!all(vapply(fits, inherits, NA, "oneway_fit")))
    kfail(fun, "every model must be a one-way fit (oneway_fit())")
  first <- fits[[1L]]
  for (f in fits[-1L]) {
    if (!identical(unname(f$y), unname(first$y)) || !identical(f$group, first$group) ||
        !identical(f$weights, first$weights))
      kfail(fun, "the fits must be of the same data (response, groups and weights)")
  }
  ll <- lapply(fits, stats::logLik)
  np <- vapply(ll, attr, 0, "df")
  o <- order(np)
  fits <- fits[o]
  ll <- ll[o]
  np <- np[o]
  for (j in seq_along(fits)[-1L]) {
    a <- variance_design_of(fits[[j - 1L]])
    b <- variance_design_of(fits[[j]])
    inside <- max(abs(qr.resid(qr(b), a))) <= 1e-8 * max(1, max(abs(a)))
    if (!inside || np[j] == np[j - 1L])
      kfail(fun, "the variance models of models %d and %d are not nested: a likelihood ratio test needs each model's variance design inside the column space of the next one's",
            o[j - 1L], o[j])
  }
  val <- vapply(ll, as.double, 0)
  lr <- c(NA, 2 * diff(val))
  ddf <- c(NA, diff(np))
  tab <- data.frame(np, val, vapply(ll, stats::AIC, 0), vapply(ll, stats::BIC, 0),
                    ddf, lr, stats::pchisq(lr, ddf, lower.tail = FALSE))
  dimnames(tab) <- list(paste0("model ", o, " (", vapply(fits, function(f)
    if (f$variance_model == "design") "design" else f$variance_model, ""), ")"),
    c("Df", "logLik", "AIC", "BIC", "Df diff", "L.Ratio", "Pr(>Chisq)"))
  structure(tab, heading = "Likelihood ratio tests of the variance models\n",
            class = c("anova", "data.frame"))
}
