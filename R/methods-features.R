# Methods for the many-feature one-way fit, on the inference of inference.R: the omnibus
# Wald test of each feature (in blocks of features), the tests of its effects and of
# contrasts, p-values adjusted across features, the ranked table of the top features,
# and the summaries, extractors and plots, none of which prints more than a table's
# head.

# The standard errors, degrees of freedom and t statistics of the effects (features x
# groups): effect_tests() of the features' inference (inference.R).
features_effect_tests <- function(fit, inf = features_inference(fit, user_units = FALSE))
  effect_tests(inf, fit$coefficients)

# The test that all effects of a feature are zero (all locations equal):
# omnibus_tests() of the features' inference (inference.R), with the p-values adjusted
# across the features by Benjamini and Hochberg's method.
omnibus_test <- function(fit) {
  # in blocks of features, so that the working matrices of many features stay a small
  # part of the fit's own
  p <- nrow(fit$locations)
  rows <- max(1L, 2^16 %/% ncol(fit$locations))
  if (p <= rows) return(omnibus_block(fit))
  stat <- df2 <- pv <- double(p)
  for (start in seq.int(1L, p, by = rows)) {
    at <- start:min(p, start + rows - 1L)
    o <- omnibus_block(feature_rows(fit, at))
    stat[at] <- o$statistic
    df2[at] <- o$df2
    pv[at] <- o$p.value
    o <- NULL
    collect_young()
  }
  structure(list(statistic = stat, df1 = rep(ncol(fit$locations) - 1, p), df2 = df2,
                 p.value = pv, adj.p.value = stats::p.adjust(pv, "BH")),
            class = "data.frame", row.names = rownames(fit$locations))
}

# What the inference reads of a many-feature fit, for the features `at`.
feature_rows <- function(fit, at) {
  u <- fit$units
  ref <- fit$reference
  ref$index <- ref$index[at]
  v <- fit_variances(fit, at)
  list(locations = fit$locations[at, , drop = FALSE],
       coefficients = fit$coefficients[at, , drop = FALSE],
       units = list(dz = v$dz, s2z = v$s2z, unit = u$unit[at]),
       reference = ref, prior = fit$prior, variance_model = fit$variance_model,
       variance_design = fit$variance_design, method = fit$method,
       counts = fit$counts[at, , drop = FALSE])
}

omnibus_block <- function(fit) {
  inf <- features_inference(fit, user_units = FALSE)
  many <- length(inf$dz) > 2^16
  if (many) collect_young()
  o <- omnibus_tests(scale2r(fit$locations, -inf$unit), inf, collect = many)
  # a data frame built directly: its row names are the features' names as they are
  structure(list(statistic = o$statistic, df1 = o$df1, df2 = o$df2, p.value = o$p.value,
                 adj.p.value = stats::p.adjust(o$p.value, "BH")),
            class = "data.frame", row.names = rownames(fit$locations))
}

# The estimate sum_g c_g m_g of every feature for the named weights `w` of the levels,
# with its test (combination_tests() in inference.R).
combination_estimate <- function(fit, w, inf = features_inference(fit, user_units = FALSE))
  combination_tests(inf, fit$locations, w)

# The estimate and standard error that `by` names: an effect (a group level), the
# contrast of two groups (m_a - m_b), or named weights of the levels (a contrast
# sum_g c_g m_g; contrast_weights() in methods-features-tables.R reads `by`).
by_estimate <- function(fit, by, fun, inf = NULL) {
  lev <- colnames(fit$coefficients)
  if (is.character(by) && length(by) == 1L && !is.na(by) && by %in% lev) {
    et <- features_effect_tests(fit, if (is.null(inf)) features_inference(fit, FALSE) else inf)
    return(list(estimate = fit$coefficients[, by], se = et$se[, by], df = et$df[, by],
                statistic = et$statistic[, by],
                label = sprintf("the effect of %s", by), axis = paste("effect of", by)))
  }
  w <- contrast_weights(by, lev, fun)
  e <- combination_estimate(fit, w, if (is.null(inf)) features_inference(fit) else inf)
  names(e$estimate) <- names(e$se) <- names(e$df) <- names(e$statistic) <-
    rownames(fit$coefficients)
  lab <- contrast_label(w)
  c(e, list(label = sprintf("the contrast %s", lab), axis = lab))
}

features_header <- function(x) {
  K <- ncol(x$coefficients)
  cat("One-way fit of ", nrow(x$coefficients), " features", sep = "")
  if (!is.null(x$names)) cat(" (", x$names[["response"]], ")", sep = "")
  cat(" by ", if (is.null(x$names)) "group" else x$names[["group"]], ": ",
      method_label(x), if (!is.null(x$weights)) ", with prior weights", "\n", sep = "")
  cat("Variances: ", variance_label(x), "\n", sep = "")
  cat(length(x$group), " observations in ", K, " groups", sep = "")
  if (x$missing > 0) cat("; ", x$missing, " missing values left out of their features",
                         sep = "")
  if (length(x$na.action))
    cat("; ", length(x$na.action), " observations removed", sep = "")
  cat("\n")
}

# The prior of the moderation, and the features left without p-values, in a line or
# two.
prior_lines <- function(x) {
  pr <- x$prior
  if (is.null(pr)) {
    cat("Variances not moderated across features\n")
  } else if (pr$equal) {
    cat(sprintf("Moderated variances (%s prior): %s prior degrees of freedom, prior scale %s\n",
                pr$method, format(signif(pr$table[["df"]], 3)),
                format(signif(sqrt(pr$table[["var"]]), 4))))
  } else {
    cat(sprintf("Moderated group variances (%s prior), degrees of freedom and scale by group: %s\n",
                pr$method, paste(sprintf("%s %s, %s", rownames(pr$table),
                                         format(signif(pr$table[, "df"], 3)),
                                         format(signif(sqrt(pr$table[, "var"]), 4))),
                                 collapse = "; ")))
  }
  fitted <- x$status %in% fitted_status
  none <- sum(fitted & is.na(x$omnibus$p.value))
  if (none > 0 && (x$method == "tukey" || x$variance_model != "equal"))
    cat(none, " features without p-values: ", uncalibrated_note(x$variance_model, x$method),
        "\n", sep = "")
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
  prior_lines(x)
  top <- top_features(x, n = n)
  if (nrow(top)) {
    cat("\nTop ", nrow(top), " by ", attr(top, "ranked_by"), ":\n", sep = "")
    print_top(top, digits, colnames(x$coefficients))
  }
  invisible(x)
}

format_top <- function(tab, digits) {
  out <- tab[setdiff(names(tab), c("df1", "df2", "level"))]
  num <- vapply(out, is.double, NA)
  out[num] <- lapply(out[num], function(v) signif(v, digits))
  out
}

# A top table printed with the effects of its first `groups` groups at most (a fit of
# many groups has a column for each), saying how many are left out.
print_top <- function(tab, digits, lev, groups = 6L) {
  out <- lev[lev %in% names(tab)]
  out <- out[-seq_len(min(groups, length(out)))]
  if (length(out)) tab <- tab[setdiff(names(tab), out)]
  print(format_top(tab, digits))
  if (length(out))
    cat("(the effects of ", format(length(out), big.mark = ","), " more groups not shown)\n",
        sep = "")
}

summary.oneway_features <- function(object, n = 10L, by = "omnibus", adjust = "BH", ...) {
  ok <- object$status %in% c("ok", "no convergence")
  om <- stats::p.adjust(object$omnibus$p.value, adjust)
  sc <- if (object$variance_model == "equal") object$scale[ok] else
    sqrt(object$group_variances[ok, , drop = FALSE])
  et <- features_effect_tests(object)
  tests <- wald_p(et$statistic, et$df)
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
  prior_lines(x$fit)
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
    print_top(x$top, digits, colnames(x$fit$coefficients))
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
  level <- check_level(level, "confint")
  et <- features_effect_tests(object)
  q <- t_quantile(et$df[, parm, drop = FALSE], level)
  pct <- interval_labels(level)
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
