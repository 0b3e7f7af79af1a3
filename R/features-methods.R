# Inference and methods for the many-feature one-way fit: the omnibus Wald test of each
# feature, the tests of its effects and of contrasts of two groups, p-values adjusted
# across features, the ranked table of the top features, and the summaries, extractors
# and plots, none of which prints more than a table's head.

# The inference of every feature, with the conventions of the one-response fit
# (inference_kind() and fit_inference() of oneway-methods.R): the variances of the
# locations used for tests and intervals (`d`, features x groups) and the degrees of
# freedom of each location (`nu`; Inf for the normal). Equal variances, any method: t
# on n - K; least squares with one variance per group: the unbiased group variances,
# rss_g / (n_g - 1), and n_g - 1 degrees of freedom (Welch); least squares with a
# design: the maximum-likelihood variances times n / (n - K), t on n - K; robust fits
# with a variance model: normal.
features_inference <- function(fit) {
  kind <- inference_kind(fit)
  D <- fit$location_variances
  n_g <- fit$counts
  K <- ncol(D)
  dfr <- as.double(fit$df.residual)
  d <- switch(kind, t = , normal = D, welch = D * (n_g / (n_g - 1)),
              scaled = D * (fit$n / dfr))
  nu <- switch(kind, t = , scaled = matrix(dfr, nrow(D), K), welch = n_g - 1,
               normal = matrix(Inf, nrow(D), K))
  dimnames(nu) <- dimnames(D)
  list(kind = kind, d = d, nu = nu)
}

# Row sums of a features x groups matrix, in ascending group order.
group_total <- function(M) {
  s <- 0
  for (g in seq_len(ncol(M))) s <- s + M[, g]
  s
}

# The standard errors and degrees of freedom of the effects (features x groups), as the
# one-response fit's coef_table(): Var(alpha_j) = (1 - 2/K) d_j + sum(d) / K^2, and for
# Welch's inference the Welch-Satterthwaite degrees of freedom of each effect.
features_effect_tests <- function(fit, inf = features_inference(fit)) {
  d <- inf$d
  K <- ncol(d)
  v <- d * (1 - 2 / K) + group_total(d) / K / K
  se <- if (inf$kind %in% c("t", "normal")) fit$se else sqrt(v)
  df <- if (inf$kind == "welch") {
    q <- group_total(d^2 / inf$nu)
    v^2 / (((1 - 1 / K)^4 - 1 / K^4) * d^2 / inf$nu + q / K^4)
  } else inf$nu
  dimnames(se) <- dimnames(df) <- dimnames(fit$coefficients)
  list(se = se, df = df)
}

# The Wald test that all effects of a feature are zero (all locations equal), as the
# one-response fit's omnibus_of(): with d the variances of the independent locations m
# (features_inference()), W = sum((m - mbar)^2 / d) about the inverse-variance weighted
# mean mbar. Equal variances and designs: F = W / (K - 1) on K - 1 and n - K degrees of
# freedom (lm's F test for least squares); one variance per group: Welch's F; robust
# fits with a variance model: W against the chi-squared on K - 1. Sums over the groups
# run in ascending group order.
omnibus_test <- function(fit) {
  inf <- features_inference(fit)
  M <- fit$locations
  D <- inf$d
  K <- ncol(M)
  sw <- 0
  swm <- 0
  for (g in seq_len(K)) {
    Dg <- D[, g]
    sw <- sw + 1 / Dg
    swm <- swm + M[, g] / Dg
  }
  Dg <- NULL
  mbar <- swm / sw
  # the garbage of these passes over many features goes before the next ones (see
  # collect_young() in features.R)
  many <- length(M) > 2^16
  if (many) collect_young()
  W <- 0
  for (g in seq_len(K)) W <- W + (M[, g] - mbar)^2 / D[, g]
  if (many) collect_young()
  df1 <- K - 1L
  if (inf$kind == "normal") {
    stat <- W
    df2 <- rep(Inf, length(W))
    p <- stats::pchisq(stat, df1, lower.tail = FALSE)
  } else if (inf$kind == "welch") {
    L <- 0
    for (g in seq_len(K)) L <- L + (1 - (1 / D[, g]) / sw)^2 / inf$nu[, g]
    if (many) collect_young()
    stat <- W / (df1 * (1 + 2 * (K - 2) * L / (K * K - 1)))
    df2 <- (K * K - 1) / (3 * L)
    p <- stats::pf(stat, df1, df2, lower.tail = FALSE)
  } else {
    stat <- W / df1
    df2 <- as.double(fit$df.residual)
    p <- stats::pf(stat, df1, df2, lower.tail = FALSE)
  }
  # a data frame built directly: its row names are the features' names as they are
  stat <- unname(stat)
  p <- unname(p)
  structure(list(statistic = stat, df1 = rep(df1, length(W)), df2 = unname(df2),
                 p.value = p, adj.p.value = stats::p.adjust(p, "BH")),
            class = "data.frame", row.names = rownames(M))
}

# Statistic and two-sided p-value of estimates with standard errors and degrees of
# freedom (t; the normal where they are infinite).
wald_p <- function(est, se, df) {
  stat <- est / se
  list(statistic = stat, p.value = 2 * stats::pt(abs(stat), df, lower.tail = FALSE))
}

# The estimate and standard error that `by` names: an effect (a group level) or the
# contrast of two groups, m_a - m_b with variance d_a + d_b (independent locations).
by_estimate <- function(fit, by, fun) {
  lev <- colnames(fit$coefficients)
  if (is.character(by) && length(by) == 1L && by %in% lev) {
    et <- features_effect_tests(fit)
    return(list(estimate = fit$coefficients[, by], se = et$se[, by], df = et$df[, by],
                label = sprintf("the effect of %s", by)))
  }
  if (is.character(by) && length(by) == 2L && all(by %in% lev) && by[1L] != by[2L]) {
    # Welch: the Welch-Satterthwaite degrees of freedom of the difference
    inf <- features_inference(fit)
    da <- inf$d[, by[1L]]
    db <- inf$d[, by[2L]]
    v <- da + db
    df <- if (inf$kind == "welch") v^2 / (da^2 / inf$nu[, by[1L]] + db^2 / inf$nu[, by[2L]]) else
      inf$nu[, by[1L]]
    return(list(estimate = fit$locations[, by[1L]] - fit$locations[, by[2L]],
                se = sqrt(v), df = df,
                label = sprintf("the contrast %s - %s", by[1L], by[2L])))
  }
  kfail(fun, "'by' must be \"omnibus\", one group level or two different levels (a contrast), among %s; not %s",
        paste(encodeString(lev, quote = "\""), collapse = ", "),
        if (is.character(by) && length(by) <= 3L)
          paste(encodeString(by, quote = "\""), collapse = ", ") else show_value(by))
}

top_features <- function(fit, n = 10L, by = "omnibus", adjust = "BH") {
  fun <- "top_features"
  if (!inherits(fit, "oneway_features"))
    kfail(fun, "'fit' must be a many-feature fit (oneway_fit of a matrix), not %s",
          show_value(fit))
  if (!(is.numeric(n) && length(n) == 1L && !is.na(n) && n >= 1 &&
        (is.infinite(n) || n == trunc(n))))
    kfail(fun, "'n' must be a whole number of at least 1 (or Inf), not %s", show_value(n))
  adjust <- check_method(adjust, stats::p.adjust.methods, fun, "adjust")
  status <- as.character(fit$status)
  if (identical(by, "omnibus")) {
    om <- fit$omnibus
    tab <- data.frame(fit$coefficients, level = fit$intercept, statistic = om$statistic,
                      df1 = om$df1, df2 = om$df2, p.value = om$p.value,
                      adj.p.value = stats::p.adjust(om$p.value, adjust), status = status,
                      check.names = FALSE, row.names = rownames(fit$coefficients))
    kind <- inference_kind(fit)
    what <- sprintf("the omnibus test (%s on %s degrees of freedom)",
                    switch(kind, normal = "chi-squared", welch = "Welch's F", "F"),
                    switch(kind, normal = ncol(fit$coefficients) - 1L,
                           welch = paste(ncol(fit$coefficients) - 1L, "and Welch's"),
                           paste(ncol(fit$coefficients) - 1L, "and n - K")))
  } else {
    e <- by_estimate(fit, by, fun)
    w <- wald_p(e$estimate, e$se, e$df)
    tab <- data.frame(estimate = e$estimate, std.error = e$se, statistic = w$statistic,
                      df = e$df, p.value = w$p.value,
                      adj.p.value = stats::p.adjust(w$p.value, adjust),
                      level = fit$intercept, status = status,
                      row.names = rownames(fit$coefficients))
    what <- e$label
  }
  has <- !is.na(tab$p.value)
  ord <- order(tab$p.value[has], -abs(tab$statistic[has]))
  tab <- tab[which(has)[ord], , drop = FALSE]
  if (is.finite(n) && n < nrow(tab)) tab <- tab[seq_len(n), , drop = FALSE]
  attr(tab, "ranked_by") <- what
  attr(tab, "adjust") <- adjust
  tab
}

features_variance_label <- function(x) {
  switch(x$variance_model,
         equal = "equal in all groups",
         group = "one per group (log-linear model, saturated)",
         sprintf("log-linear model with %d parameters", ncol(x$variance_design)))
}

features_header <- function(x) {
  K <- ncol(x$coefficients)
  cat("One-way fit of ", nrow(x$coefficients), " features", sep = "")
  if (!is.null(x$names)) cat(" (", x$names[["response"]], ")", sep = "")
  cat(" by ", if (is.null(x$names)) "group" else x$names[["group"]], ": ",
      method_label(x), "\n", sep = "")
  cat("Variances: ", features_variance_label(x), "\n", sep = "")
  cat(length(x$group), " observations in ", K, " groups", sep = "")
  if (x$missing > 0) cat("; ", x$missing, " missing values left out of their features",
                         sep = "")
  if (length(x$na.action))
    cat("; ", length(x$na.action), " observations removed", sep = "")
  cat("\n")
}

status_line <- function(status) {
  tab <- table(status)
  tab <- tab[tab > 0]
  paste(sprintf("%s %d", names(tab), tab), collapse = ", ")
}

print.oneway_features <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  n = 5L, ...) {
  features_header(x)
  cat("Features by status: ", status_line(x$status), "\n", sep = "")
  top <- top_features(x, n = n)
  if (nrow(top)) {
    cat("\nTop ", nrow(top), " by ", attr(top, "ranked_by"), ":\n", sep = "")
    print(format_top(top, digits))
  }
  invisible(x)
}

format_top <- function(tab, digits) {
  out <- tab[setdiff(names(tab), c("df1", "df2", "level"))]
  num <- vapply(out, is.double, NA)
  out[num] <- lapply(out[num], function(v) signif(v, digits))
  out
}

summary.oneway_features <- function(object, n = 10L, by = "omnibus", adjust = "BH", ...) {
  ok <- object$status %in% c("ok", "no convergence")
  om <- stats::p.adjust(object$omnibus$p.value, adjust)
  sc <- if (is.null(object$variance_design)) object$scale[ok] else
    sqrt(object$group_variances[ok, , drop = FALSE])
  et <- features_effect_tests(object)
  tests <- wald_p(object$coefficients, et$se, et$df)
  structure(list(
    fit = object, top = top_features(object, n = n, by = by, adjust = adjust),
    statistics = tests$statistic, p.values = tests$p.value,
    status = table(object$status), n_features = length(object$status),
    significant = c(`0.01` = sum(om <= 0.01, na.rm = TRUE),
                    `0.05` = sum(om <= 0.05, na.rm = TRUE),
                    `0.1` = sum(om <= 0.1, na.rm = TRUE)),
    adjust = adjust,
    scales = if (is.null(dim(sc))) stats::quantile(sc, na.rm = TRUE) else
      apply(sc, 2L, stats::quantile, na.rm = TRUE),
    iterations = if (object$method != "ls" || !is.null(object$variance_design))
      stats::quantile(object$iterations[ok], c(0, 0.5, 0.9, 1), type = 1)),
    class = "summary.oneway_features")
}

print.summary.oneway_features <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          ...) {
  features_header(x$fit)
  if (!is.null(x$fit$call)) cat("Call: ", paste(deparse(x$fit$call), collapse = "\n"), "\n",
                                sep = "")
  cat("\nFeatures by status:\n")
  tab <- x$status[x$status > 0]
  print(tab)
  cat("\nFeatures whose omnibus test is significant after ", x$adjust,
      " adjustment, at levels ", paste(names(x$significant), collapse = ", "), ": ",
      paste(x$significant, collapse = ", "), "\n", sep = "")
  cat(if (is.matrix(x$scales)) "\nGroup standard deviations of the features (quantiles):\n"
      else "\nScales of the features (quantiles):\n")
  print(signif(x$scales, digits))
  if (!is.null(x$iterations)) {
    cat("Iterations (min, median, 90%, max): ", paste(x$iterations, collapse = ", "), "\n",
        sep = "")
  }
  if (nrow(x$top)) {
    cat("\nTop ", nrow(x$top), " features by ", attr(x$top, "ranked_by"), ":\n", sep = "")
    print(format_top(x$top, digits))
  }
  invisible(x)
}

coef.oneway_features <- function(object, ...) object$coefficients

nobs.oneway_features <- function(object, ...) object$n

# Residuals or fitted values in the layout of the data (observations by features, or
# features by observations), NA where the data are missing, as the one-response fit
# forms them: the fitted values are the locations of the groups, the residuals those of
# the fit in its z units (z = (y - c_g) / 2^e, minus the z-unit locations) times
# 2^(e + pre), from the kernels on all elements at once; c_g, the fit's centre of the
# group (its median, or its first observation for least squares), is kept in the fit's
# units as `median`.
feature_values <- function(object, type) {
  y <- object$y
  if (is_delayed(y)) return(delayed_feature_values(object, type))
  K <- ncol(object$coefficients)
  p <- nrow(object$coefficients)
  n <- length(object$group)
  rows <- object$features == "rows"
  gi <- as.integer(object$group)
  base <- seq.int(0L, by = K, length.out = p)
  fg <- if (rows) rep.int(base, n) + rep(gi, each = p) else
    rep.int(base, rep.int(n, p)) + gi
  f <- if (rows) rep.int(seq_len(p), n) else rep.int(seq_len(p), rep.int(n, p))
  u <- object$units
  out <- if (type == "fitted") {
    v <- as.vector(t(object$locations))[fg]
    v[is.na(y)] <- NA
    v
  } else {
    pre <- u$pre
    pre[is.na(pre)] <- 0
    e <- u$e
    e[is.na(e)] <- 0
    yy <- if (any(pre != 0)) scale2v(y, -pre[f]) else y
    z <- scale2v(.Call(C_resid, yy, fg, as.vector(t(u$median))), -e[f])
    unit <- u$unit
    unit[is.na(unit)] <- 0
    scale2v(.Call(C_resid, z, fg, as.vector(t(u$m))), unit[f])
  }
  dim(out) <- dim(y)
  dimnames(out) <- dimnames(y)
  out
}

residuals.oneway_features <- function(object, ...)
  pad_excluded(object, feature_values(object, "residuals"))

fitted.oneway_features <- function(object, ...)
  pad_excluded(object, feature_values(object, "fitted"))

# Per-observation values padded with NA at the observations that na.exclude left out
# (as lm() pads those of a matrix response), in the layout of the data.
pad_excluded <- function(object, x) {
  na <- object$na.action
  if (!inherits(na, "exclude")) return(x)
  if (object$features == "rows") t(stats::naresid(na, t(x))) else stats::naresid(na, x)
}

# Intervals for the effects named in `parm` (all by default): a features x 2 matrix for
# one effect, else two columns per effect.
confint.oneway_features <- function(object, parm, level = 0.95, ...) {
  lev <- colnames(object$coefficients)
  if (missing(parm)) parm <- lev
  if (!is.character(parm) || !length(parm) || !all(parm %in% lev))
    kfail("confint", "'parm' must name effects among %s, not %s",
          paste(encodeString(lev, quote = "\""), collapse = ", "), show_value(parm))
  level <- check_number(level, "confint", "level", positive = TRUE)
  if (level >= 1) kfail("confint", "'level' must be below 1, not %s", show_value(level))
  pr <- (1 + level) / 2
  et <- features_effect_tests(object)
  q <- stats::qt(pr, et$df[, parm, drop = FALSE])
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  est <- object$coefficients[, parm, drop = FALSE]
  se <- et$se[, parm, drop = FALSE]
  lo <- est - q * se
  hi <- est + q * se
  out <- matrix(NA_real_, nrow(est), 2L * length(parm))
  out[, 2L * seq_along(parm) - 1L] <- lo
  out[, 2L * seq_along(parm)] <- hi
  dimnames(out) <- list(rownames(est), if (length(parm) == 1L) pct else
    paste(rep(parm, each = 2L), pct))
  out
}

# Two panels: a volcano plot of an effect or a contrast (estimate against -log10 p, the
# features significant after adjustment marked), and the distribution of the features'
# scales (log10), or of their group standard deviations under a variance model.
plot.oneway_features <- function(x, by = NULL, level = 0.05, adjust = "BH", ...) {
  if (!any(x$status %in% fitted_status))
    kfail("plot", "no feature of the fit has results (their statuses: %s): there is nothing to draw",
          paste(unique(as.character(x$status)), collapse = ", "))
  lev <- colnames(x$coefficients)
  if (is.null(by)) by <- lev[c(2L, 1L)]
  e <- by_estimate(x, by, "plot")
  w <- wald_p(e$estimate, e$se, e$df)
  adj <- stats::p.adjust(w$p.value, check_method(adjust, stats::p.adjust.methods, "plot",
                                                 "adjust"))
  old <- graphics::par(mfrow = c(1L, 2L), mar = c(4.5, 4.5, 3, 1))
  on.exit(graphics::par(old))
  ok <- !is.na(w$p.value)
  sig <- ok & adj <= level
  lp <- -log10(pmax(w$p.value, .Machine$double.xmin))
  graphics::plot(e$estimate[ok], lp[ok], pch = 20, cex = 0.5,
                 col = ifelse(sig[ok], "firebrick", "grey45"),
                 xlab = if (length(by) == 2L) paste(by, collapse = " - ") else
                   paste("effect of", by),
                 ylab = expression(-log[10] ~ p), main = paste("Volcano plot of", e$label),
                 ...)
  graphics::abline(v = 0, col = "grey60", lty = 2)
  graphics::legend("topleft", bty = "n", pch = 20, col = c("firebrick", "grey45"),
                   legend = c(sprintf("%s adjusted p <= %g (%d)", adjust, level, sum(sig)),
                              sprintf("others (%d)", sum(ok & !sig))), cex = 0.8)
  fitted <- x$status %in% c("ok", "no convergence")
  if (is.null(x$variance_design)) {
    graphics::hist(log10(x$scale[fitted]), breaks = 50, col = "grey80", border = "white",
                   xlab = expression(log[10] ~ scale), main = "Scales of the features")
  } else {
    sd <- sqrt(x$group_variances[fitted, , drop = FALSE])
    graphics::boxplot(log10(sd), col = "grey80", outline = FALSE,
                      xlab = "group", ylab = expression(log[10] ~ standard ~ deviation),
                      main = "Group standard deviations of the features")
  }
  invisible(x)
}
