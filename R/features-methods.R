# Inference and methods for the many-feature one-way fit: the omnibus Wald test of each
# feature, the tests of its effects and of contrasts of two groups, p-values adjusted
# across features, the ranked table of the top features, and the summaries, extractors
# and plots, none of which prints more than a table's head.

# The inference of every feature: the variances of the locations used for tests and
# intervals (`dz` in each feature's own units, a power of two 2^unit of those of y, and
# `d` in the units of y), and the degrees of freedom of each location (`nu`): the fitted
# location variances times the design's factors b and on its degrees of freedom
# (reference.R; t on n - K for least squares with one variance, Welch's unbiased group
# variances on n_g - 1 with one per group), moderated across the features when the fit
# has a prior (moderation.R). Kind "t": one variance for all groups, every test on the
# feature's one nu; kind "welch": a variance per group, a combination of locations on
# its Welch-Satterthwaite degrees of freedom. All statistics are formed in the
# features' units, so that no variance over- or underflows for data near the ends of
# double precision.
features_inference <- function(fit, user_units = TRUE) {
  ref <- fit$reference
  if (is.null(ref)) ref <- features_reference(fit)
  mv <- moderate_variances(fit, ref, fit$prior)
  unit <- fit$units$unit
  unit[is.na(unit)] <- 0
  dz <- mv$dz
  nu <- mv$nu
  mv$dz <- mv$nu <- NULL
  dimnames(dz) <- dimnames(nu) <- dimnames(fit$locations)
  if (!is.null(mv$lambda))
    dimnames(mv$lambda) <- dimnames(mv$nu_data) <- dimnames(mv$d0) <- dimnames(dz)
  list(kind = if (fit$variance_model == "equal") "t" else "welch",
       d = if (user_units) scale2r(dz, 2 * unit), dz = dz, nu = nu, unit = unit,
       lambda = mv$lambda, nu_data = mv$nu_data, d0 = mv$d0)
}

# Row sums of a features x groups matrix, in ascending group order from 0 (row_sums():
# one pass whatever the number of groups).
group_total <- function(M) row_sums(M)

# The degrees of freedom of combinations sum_g c_g m_g of the locations, from the
# matrix cd of their terms a_g = c_g^2 d_g (features x groups, any units, columns named
# by their groups): with one variance, the feature's own; with a variance per group,
# Welch-Satterthwaite's (sum a_g)^2 / sum(a_g^2 / nu_g); with moderated group variances,
# the same with each term's noise split into its prior's share lambda_g, the priors
# counted once, and the group's own (on nu_own_g degrees of freedom:
# moderate_variances()): (sum a_g)^2 / (P^2 / d0 + sum(a_g^2 / nu_own_g)),
# P = sum(a_g lambda_g) and d0 = sum(a_g lambda_g d0_g) / P (robust fits without a
# prior too, with lambda 0).
combination_df <- function(inf, cd) {
  if (inf$kind != "welch") return(inf$nu[, 1L])
  g <- colnames(cd)
  if (is.null(inf$lambda)) return(group_total(cd)^2 / group_total(cd^2 / inf$nu[, g, drop = FALSE]))
  w <- cd / group_total(cd)
  1 / (prior_share(inf, w, g) + group_total(w^2 / inf$nu_data[, g, drop = FALSE]))
}

# The priors' part P^2 / d0 of the noise of a combination of moderated group variances
# with weights w (features x the groups g, summing to 1): P = sum(w_g lambda_g), d0 =
# sum(w_g lambda_g d0_g) / P (combination_df()).
prior_share <- function(inf, w, g) {
  lam <- inf$lambda[, g, drop = FALSE]
  prior_part(group_total(w * lam), group_total(w * lam * inf$d0[, g, drop = FALSE]))
}

# P^2 / d0 from P and N = P d0, 0 where no prior has a share.
prior_part <- function(P, N) ifelse(P > 0, P^3 / N, 0)

# The standard errors, degrees of freedom and t statistics of the effects (features x
# groups), as the one-response fit's coef_table(): Var(alpha_j) = (1 - 2/K) d_j +
# sum(d) / K^2, and for Welch's inference the Welch-Satterthwaite degrees of freedom of
# each effect.
features_effect_tests <- function(fit, inf = features_inference(fit, user_units = FALSE)) {
  dz <- inf$dz
  K <- ncol(dz)
  tot <- group_total(dz)
  vz <- dz * (1 - 2 / K) + tot / K / K
  se <- scale2r(sqrt(vz), inf$unit)
  df <- if (inf$kind != "welch") inf$nu else {
    # each effect's terms are (1 - 1/K)^2 d_j for its own group and d_l / K^2 for the
    # others, so that each sum over the terms of combination_df() is the sum over all
    # groups at 1 / K^2 (or 1 / K^4) and its own group's extra term: linear in K
    own <- if (is.null(inf$lambda)) inf$nu else inf$nu_data
    c2 <- (1 - 1 / K)^2 - 1 / K^2
    c4 <- (1 - 1 / K)^4 - 1 / K^4
    q <- group_total(dz^2 / own)
    noise <- (dz^2 / own * c4 + q / K^4) / vz^2
    if (!is.null(inf$lambda)) {
      dl <- dz * inf$lambda
      P <- (dl * c2 + group_total(dl) / K^2) / vz
      N <- (dl * inf$d0 * c2 + group_total(dl * inf$d0) / K^2) / vz
      noise <- noise + prior_part(P, N)
    }
    1 / noise
  }
  stat <- scale2r(fit$coefficients, -inf$unit) / sqrt(vz)
  dimnames(se) <- dimnames(df) <- dimnames(stat) <- dimnames(fit$coefficients)
  list(se = se, df = df, statistic = stat)
}

# The test that all effects of a feature are zero (all locations equal), as the
# one-response fit's omnibus_of(): with d the variances of the independent locations m
# (features_inference()), W = sum((m - mbar)^2 / d) about the inverse-variance weighted
# mean mbar. One variance: F = W / (K - 1) on K - 1 and nu degrees of freedom (lm's F
# test for least squares); a variance per group: Welch's F. Sums over the groups run in
# ascending group order, in the features' units.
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
       method = fit$method, counts = fit$counts[at, , drop = FALSE])
}

omnibus_block <- function(fit) {
  inf <- features_inference(fit, user_units = FALSE)
  many <- length(inf$dz) > 2^16
  if (many) collect_young()
  M <- scale2r(fit$locations, -inf$unit)
  D <- inf$dz
  K <- ncol(M)
  # (every sum over the groups in ascending group order from 0: row_sums())
  sw <- row_sums(1 / D)
  swm <- row_sums(M / D)
  mbar <- swm / sw
  # the garbage of these passes over many features goes before the next ones (see
  # collect_young() in features.R)
  if (many) collect_young()
  W <- row_sums((M - mbar)^2 / D)
  if (many) collect_young()
  df1 <- K - 1
  Kd <- as.double(K)
  if (inf$kind == "welch" && is.null(fit$prior) && K > 2) {
    # unmoderated group variances: Alexander and Govern's test (Welch's F is liberal at
    # 6 a group and K >= 3: 1.25 to 1.34 times alpha = 0.01; bench/welch-small.R), as F
    # on K - 1 and infinite degrees of freedom (its chi-squared over K - 1)
    stat <- alexander_govern(M, D, mbar, inf$nu) / df1
    df2 <- rep(Inf, length(stat))
    df2[is.na(stat)] <- NA
  } else if (inf$kind == "welch") {
    # Welch's F from each group's own noise; with moderated variances, the priors' part
    # (common to the groups: a factor on all their variances) added to its denominator's
    # noise once, as in combination_df()
    own <- if (is.null(inf$lambda)) inf$nu else inf$nu_data
    L <- row_sums((1 - (1 / D) / sw)^2 / own)
    if (many) collect_young()
    stat <- W / (df1 * (1 + 2 * (Kd - 2) * L / (Kd * Kd - 1)))
    df2 <- (Kd * Kd - 1) / (3 * L)
    if (!is.null(inf$lambda)) {
      # (each group's share of the denominator, as in L: (1 - w_g / sum(w)) / (K - 1))
      u <- (1 - (1 / D) / sw) / df1
      df2 <- 1 / (1 / df2 + prior_share(inf, u, seq_len(K)))
    }
  } else {
    stat <- W / df1
    df2 <- inf$nu[, 1L]
  }
  p <- stats::pf(stat, df1, df2, lower.tail = FALSE)
  # a data frame built directly: its row names are the features' names as they are
  stat <- unname(stat)
  p <- unname(p)
  structure(list(statistic = stat, df1 = rep(as.double(df1), length(W)), df2 = unname(df2),
                 p.value = p, adj.p.value = stats::p.adjust(p, "BH")),
            class = "data.frame", row.names = rownames(M))
}

# Alexander and Govern's (1994) statistic of the locations M with variances D (features x
# groups, any units) about their inverse-variance weighted means mbar: each group's
# t_g = (m_g - mbar) / sqrt(d_g) on its variance's nu_g degrees of freedom, taken to a
# normal deviate by Hill's (1970) expansion, their squares summed; chi-squared on K - 1
# degrees of freedom under the hypothesis. NA where a group's nu is.
alexander_govern <- function(M, D, mbar, nu) {
  # (every group at once, the squares summed in ascending group order)
  t <- (M - mbar) / sqrt(D)
  a <- nu - 0.5
  b <- 48 * a^2
  c <- sqrt(a * log1p(t^2 / nu))
  z <- c + (c^3 + 3 * c) / b -
    (4 * c^7 + 33 * c^5 + 240 * c^3 + 855 * c) / (10 * b^2 + 8 * b * c^4 + 1000 * b)
  row_sums(z^2)
}

# Two-sided p-values of t statistics on df degrees of freedom.
wald_p <- function(stat, df) {
  list(statistic = stat, p.value = 2 * stats::pt(abs(stat), df, lower.tail = FALSE))
}

# The estimate sum_g c_g m_g of every feature for the named weights `w` of the levels
# (a contrast), its variance sum_g c_g^2 d_g (independent locations) and its degrees of
# freedom (combination_df()).
combination_estimate <- function(fit, w, inf = features_inference(fit, user_units = FALSE)) {
  lev <- colnames(fit$coefficients)
  w <- w[w != 0]
  w <- w[order(match(names(w), lev))]
  est <- 0
  cd <- matrix(0, nrow(fit$locations), length(w), dimnames = list(NULL, names(w)))
  for (g in names(w)) {
    est <- est + w[[g]] * fit$locations[, g]
    cd[, g] <- w[[g]]^2 * inf$dz[, g]
  }
  # (in the features' units, as every statistic)
  vz <- group_total(cd)
  list(estimate = est, se = scale2v(sqrt(vz), inf$unit), df = combination_df(inf, cd),
       statistic = scale2v(est, -inf$unit) / sqrt(vz))
}

# The estimate and standard error that `by` names: an effect (a group level), the
# contrast of two groups (m_a - m_b), or named weights of the levels (a contrast
# sum_g c_g m_g; contrast_weights() in features-tables.R reads `by`).
by_estimate <- function(fit, by, fun, inf = NULL) {
  lev <- colnames(fit$coefficients)
  if (is.character(by) && length(by) == 1L && !is.na(by) && by %in% lev) {
    et <- features_effect_tests(fit)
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
      method_label(x), if (!is.null(x$weights)) ", with prior weights", "\n", sep = "")
  cat("Variances: ", features_variance_label(x), "\n", sep = "")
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
  level <- check_number(level, "confint", "level", positive = TRUE)
  if (level >= 1) kfail("confint", "'level' must be below 1, not %s", show_value(level))
  pr <- (1 + level) / 2
  et <- features_effect_tests(object)
  # (NA for the features without results, whose degrees of freedom are not positive)
  df <- et$df[, parm, drop = FALSE]
  q <- df
  q[] <- NA_real_
  ok <- !is.na(df) & df > 0
  q[ok] <- stats::qt(pr, df[ok])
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
