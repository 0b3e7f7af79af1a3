# The tables of a many-feature fit: the ranked top table of the omnibus test, of an
# effect or of contrasts (named weights of the levels, or a matrix of them, one column a
# contrast), cut by adjusted p-value and by the size of the estimate; the calls of the
# features that go up and down in each contrast; the fit as a data frame of one row per
# feature; broom's tidy() and glance() (registered in methods-one-response-tidiers.R). Every test comes
# from the inference of methods-features.R (by_estimate(), features_effect_tests(),
# the fit's omnibus test).

# The named weights of the levels that `by` gives for a contrast: two different levels
# (the first minus the second), or numbers named by levels (the levels left out weigh 0).
contrast_weights <- function(by, lev, fun) {
  if (is.character(by) && length(by) == 2L && !anyNA(by) && all(by %in% lev) &&
      by[1L] != by[2L])
    return(stats::setNames(c(1, -1), by))
  if (is.numeric(by) && !is.object(by) && is.null(dim(by)) && length(by) >= 1L) {
    nm <- names(by)
    if (is.null(nm) || anyNA(nm) || !all(nm %in% lev))
      kfail(fun, "'by' as weights of a contrast must be named by levels among %s; not %s",
            paste(encodeString(lev, quote = "\""), collapse = ", "),
            if (is.null(nm)) "unnamed" else
              paste(encodeString(nm, quote = "\""), collapse = ", "))
    if (anyDuplicated(nm))
      kfail(fun, "'by' names level %s twice", encodeString(nm[duplicated(nm)][1L], quote = "\""))
    if (!all(is.finite(by)) || all(by == 0))
      kfail(fun, "'by' as weights of a contrast must be finite and not all 0, not %s",
            paste(format(by), collapse = ", "))
    return(stats::setNames(as.double(by), nm))
  }
  kfail(fun, "'by' must be \"omnibus\", one group level or two different levels (a contrast), or weights named by the levels (c(%s = 1, %s = -1)), among %s; not %s",
        lev[min(2L, length(lev))], lev[1L],
        paste(encodeString(lev, quote = "\""), collapse = ", "),
        if (is.character(by) && length(by) <= 3L)
          paste(encodeString(by, quote = "\""), collapse = ", ") else show_value(by))
}

# The contrasts of a matrix of weights (levels in rows, named by them or all K in the
# order of the levels; one contrast a column): a named list of named weights.
contrast_columns <- function(by, lev, fun) {
  if (!is.numeric(by) || ncol(by) < 1L)
    kfail(fun, "'by' as a matrix of contrasts must be numeric with one column a contrast, not %s",
          show_value(by))
  rn <- rownames(by)
  if (is.null(rn)) {
    if (nrow(by) != length(lev))
      kfail(fun, "'by' as a matrix of contrasts has %d rows without names: it needs one row per level (%d) or rows named by the levels",
            nrow(by), length(lev))
    rn <- lev
  }
  cn <- colnames(by)
  if (is.null(cn)) cn <- paste0("contrast", seq_len(ncol(by)))
  if (anyDuplicated(cn))
    kfail(fun, "'by' has the contrast %s twice", encodeString(cn[duplicated(cn)][1L], quote = "\""))
  out <- lapply(seq_len(ncol(by)), function(j)
    contrast_weights(stats::setNames(as.double(by[, j]), rn), lev, fun))
  names(out) <- cn
  out
}

# The contrast as a readable expression of the levels, the positive weights first:
# "b - ctl", "0.5 a + 0.5 b - ctl".
contrast_label <- function(w) {
  w <- w[w != 0]
  w <- w[order(w < 0)]
  term <- ifelse(abs(w) == 1, names(w), paste(format(abs(w), digits = 4, trim = TRUE), names(w)))
  sign <- ifelse(w < 0, "-", "+")
  out <- paste(paste(sign[-1L], term[-1L]), collapse = " ")
  first <- if (w[1L] < 0) paste0("-", term[1L]) else term[1L]
  if (length(w) > 1L) paste(first, out) else first
}

# The fit's annotation of the features (from a container: rowData, fData, genes), for
# the rows `i`, with names clear of the table's own columns.
annotation_rows <- function(fit, i, taken) {
  a <- fit$annotation
  if (is.null(a) || !ncol(a)) return(NULL)
  a <- a[i, , drop = FALSE]
  clash <- names(a) %in% taken
  names(a)[clash] <- paste0("annotation.", names(a)[clash])
  rownames(a) <- NULL
  a
}

sort_choices <- c("p", "P", "effect", "logFC", "statistic", "t", "F", "level", "AveExpr",
                  "none")

top_features <- function(fit, n = 10L, by = "omnibus", adjust = "BH", sort.by = "p",
                         p.value = 1, lfc = 0) {
  fun <- "top_features"
  if (!inherits(fit, "oneway_features"))
    kfail(fun, "'fit' must be a many-feature fit (oneway_fit of a matrix), not %s",
          show_value(fit))
  if (!(is.numeric(n) && length(n) == 1L && !is.na(n) && n >= 1 &&
        (is.infinite(n) || n == trunc(n))))
    kfail(fun, "'n' must be a whole number of at least 1 (or Inf), not %s", show_value(n))
  adjust <- check_method(adjust, stats::p.adjust.methods, fun, "adjust")
  sort.by <- check_method(sort.by, sort_choices, fun, "sort.by")
  p.value <- check_number(p.value, fun, "p.value", positive = TRUE)
  if (is.na(p.value) || p.value > 1)
    kfail(fun, "'p.value' must be a number in (0, 1], not %s", show_value(p.value))
  lfc <- check_number(lfc, fun, "lfc", finite = TRUE)
  if (lfc < 0) kfail(fun, "'lfc' must be at least 0, not %s", show_value(lfc))
  opts <- list(n = n, adjust = adjust, sort.by = sort.by, p.value = p.value, lfc = lfc)
  if (is.matrix(by)) {
    cs <- contrast_columns(by, colnames(fit$coefficients), fun)
    inf <- features_inference(fit)
    parts <- lapply(names(cs), function(nm) {
      t <- top_one(fit, cs[[nm]], opts, fun, inf)
      out <- data.frame(contrast = rep(nm, nrow(t)), feature = rownames(t), t,
                        check.names = FALSE, stringsAsFactors = FALSE)
      rownames(out) <- NULL
      out
    })
    tab <- do.call(rbind, parts)
    attr(tab, "ranked_by") <- sprintf("the contrasts %s",
                                      paste(vapply(cs, contrast_label, ""), collapse = ", "))
    attr(tab, "adjust") <- adjust
    return(tab)
  }
  top_one(fit, by, opts, fun)
}

# The ranked table of one test: the omnibus test, an effect or a contrast.
top_one <- function(fit, by, opts, fun, inf = NULL) {
  status <- fit$status
  feat <- rownames(fit$coefficients)
  omnibus <- identical(by, "omnibus")
  if (omnibus) {
    if (opts$lfc > 0)
      kfail(fun, "'lfc' cuts by the estimate of an effect or a contrast: give 'by'")
    if (opts$sort.by %in% c("effect", "logFC"))
      kfail(fun, "'sort.by' = \"%s\" ranks by the estimate of an effect or a contrast: give 'by'",
            opts$sort.by)
    om <- fit$omnibus
    p <- om$p.value
    stat <- om$statistic
    est <- NULL
    kind <- inference_kind(fit)
    df1 <- ncol(fit$coefficients) - 1L
    type <- omnibus_type(kind, !is.null(fit$prior), df1 + 1L, fit$variance_model == "design")
    what <- if (type == "Alexander-Govern")
      sprintf("the omnibus test (Alexander and Govern's test, its chi-squared on %d degrees of freedom over %d)",
              df1, df1) else if (kind == "welch" && type == "F")
      sprintf("the omnibus test (F on %d and the variance design's degrees of freedom)", df1) else
      sprintf("the omnibus test (%s on %d and %s degrees of freedom%s)",
              if (kind == "welch") "Welch's F" else "F", df1,
              if (kind == "welch") "Welch's" else if (fit$method == "ls" &&
                                                      is.null(fit$prior)) "n - K" else
                "the features'", if (is.null(fit$prior)) "" else ", moderated")
  } else {
    e <- by_estimate(fit, by, fun, inf)
    w <- wald_p(e$statistic, e$df)
    p <- w$p.value
    stat <- w$statistic
    est <- e$estimate
    what <- e$label
  }
  adj <- stats::p.adjust(p, opts$adjust)
  keep <- !is.na(p)
  if (opts$p.value < 1) keep <- keep & adj <= opts$p.value
  if (opts$lfc > 0) keep <- keep & abs(est) >= opts$lfc
  i <- which(keep)
  key <- switch(opts$sort.by, p = , P = list(p[i], -abs(stat[i])),
                effect = , logFC = list(-abs(est[i]), p[i]),
                statistic = , t = , F = list(-abs(stat[i]), p[i]),
                level = , AveExpr = list(-fit$intercept[i], p[i]), none = list(i))
  i <- i[do.call(order, unname(key))]
  if (is.finite(opts$n) && opts$n < length(i)) i <- i[seq_len(opts$n)]
  tab <- if (omnibus) {
    # the rows are taken before the effects go into a data frame (a fit of many groups
    # has as many effect columns)
    data.frame(fit$coefficients[i, , drop = FALSE], level = fit$intercept[i],
               statistic = stat[i], df1 = om$df1[i], df2 = om$df2[i], p.value = p[i],
               adj.p.value = adj[i], status = as.character(status[i]),
               check.names = FALSE, row.names = feat[i], stringsAsFactors = FALSE)
  } else {
    data.frame(estimate = unname(est[i]), std.error = unname(e$se[i]),
               statistic = unname(stat[i]), df = unname(e$df[i]), p.value = unname(p[i]),
               adj.p.value = unname(adj[i]), level = unname(fit$intercept[i]),
               status = as.character(status[i]), row.names = feat[i],
               stringsAsFactors = FALSE)
  }
  ann <- annotation_rows(fit, i, names(tab))
  if (!is.null(ann)) {
    rn <- rownames(tab)
    tab <- cbind(ann, tab)
    rownames(tab) <- rn
  }
  attr(tab, "ranked_by") <- what
  attr(tab, "adjust") <- opts$adjust
  tab
}

# The calls of every feature in each contrast: 1 (up: adjusted p-value at most `level`
# and estimate at least `lfc`), -1 (down), 0 (not called), NA (no test), a features x
# contrasts matrix; each contrast adjusted across the features on its own. `by`: one
# effect, a contrast, or a matrix of contrasts; by default the effects of all levels.
decide_features <- function(fit, by = NULL, level = 0.05, adjust = "BH", lfc = 0) {
  fun <- "decide_features"
  if (!inherits(fit, "oneway_features"))
    kfail(fun, "'fit' must be a many-feature fit (oneway_fit of a matrix), not %s",
          show_value(fit))
  lev <- colnames(fit$coefficients)
  level <- check_number(level, fun, "level", positive = TRUE)
  if (is.na(level) || level > 1)
    kfail(fun, "'level' must be a number in (0, 1], not %s", show_value(level))
  adjust <- check_method(adjust, stats::p.adjust.methods, fun, "adjust")
  lfc <- check_number(lfc, fun, "lfc", finite = TRUE)
  if (lfc < 0) kfail(fun, "'lfc' must be at least 0, not %s", show_value(lfc))
  tests <- if (is.null(by)) stats::setNames(as.list(lev), lev) else if (is.matrix(by))
    contrast_columns(by, lev, fun) else if (is.character(by) && length(by) == 1L)
      stats::setNames(list(by), by) else {
        w <- contrast_weights(by, lev, fun)
        stats::setNames(list(w), contrast_label(w))
      }
  inf <- features_inference(fit)
  calls <- vapply(tests, function(b) {
    e <- by_estimate(fit, b, fun, inf)
    adj <- stats::p.adjust(wald_p(e$statistic, e$df)$p.value, adjust)
    out <- as.integer(sign(e$estimate) * (adj <= level & abs(e$estimate) >= lfc))
    out[is.na(adj)] <- NA_integer_
    out
  }, integer(nrow(fit$coefficients)))
  calls <- matrix(calls, nrow(fit$coefficients), length(tests),
                  dimnames = list(rownames(fit$coefficients), names(tests)))
  structure(calls, class = "feature_calls", level = level, adjust = adjust, lfc = lfc)
}

# The counts of the features called down, not called and up in each contrast (and
# without a test, where there are such features).
summary.feature_calls <- function(object, ...) {
  x <- unclass(object)
  out <- rbind(Down = colSums(x == -1L, na.rm = TRUE), NotSig = colSums(x == 0L, na.rm = TRUE),
               Up = colSums(x == 1L, na.rm = TRUE))
  none <- colSums(is.na(x))
  if (any(none > 0)) out <- rbind(out, `No test` = none)
  out
}

print.feature_calls <- function(x, ...) {
  cat("Features called at ", attr(x, "adjust"), " adjusted p <= ", attr(x, "level"),
      if (attr(x, "lfc") > 0) sprintf(" and |estimate| >= %g", attr(x, "lfc")), ":\n",
      sep = "")
  print(summary.feature_calls(x))
  invisible(x)
}

# The fit as a data frame of one row per feature: its annotation, the overall level, the
# effects and their standard errors, the scale (or the group standard deviations under a
# variance model), the omnibus test, the numbers of observations and the status.
as.data.frame.oneway_features <- function(x, row.names = NULL, optional = FALSE, ...) {
  feat <- rownames(x$coefficients)
  lev <- colnames(x$coefficients)
  et <- features_effect_tests(x)
  eff <- x$coefficients
  colnames(eff) <- paste0("effect.", lev)
  se <- et$se
  colnames(se) <- paste0("se.", lev)
  sc <- if (x$variance_model == "equal") data.frame(scale = unname(x$scale)) else {
    s <- sqrt(x$group_variances)
    colnames(s) <- paste0("sd.", lev)
    as.data.frame(s)
  }
  om <- x$omnibus
  out <- data.frame(feature = feat, level = unname(x$intercept), eff, se, sc,
                    statistic = om$statistic, df1 = om$df1, df2 = om$df2,
                    p.value = om$p.value, adj.p.value = om$adj.p.value, nobs = unname(x$n),
                    df.residual = unname(x$df.residual), status = as.character(x$status),
                    check.names = FALSE, stringsAsFactors = FALSE)
  ann <- annotation_rows(x, seq_along(feat), names(out))
  if (!is.null(ann)) out <- cbind(out[1L], ann, out[-1L])
  rownames(out) <- if (is.null(row.names)) feat else row.names
  out
}

# broom's tidy(): one row per feature and effect, with the effect's test (and its
# interval with conf.int = TRUE), in the order of the features.
tidy_oneway_features <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  lev <- colnames(x$coefficients)
  p <- nrow(x$coefficients)
  et <- features_effect_tests(x)
  w <- wald_p(et$statistic, et$df)
  long <- function(M) as.vector(t(M))
  out <- data.frame(feature = rep(rownames(x$coefficients), each = length(lev)),
                    term = rep(lev, p), estimate = long(x$coefficients),
                    std.error = long(et$se), statistic = long(w$statistic),
                    df = long(et$df), p.value = long(w$p.value), stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    ci <- confint.oneway_features(x, level = conf.level)
    out$conf.low <- long(ci[, 2L * seq_along(lev) - 1L, drop = FALSE])
    out$conf.high <- long(ci[, 2L * seq_along(lev), drop = FALSE])
  }
  out
}

# broom's glance(): one row per feature, its scale, omnibus test and fit.
glance_oneway_features <- function(x, ...) {
  om <- x$omnibus
  data.frame(feature = rownames(x$coefficients),
             sigma = if (x$variance_model == "equal") unname(x$scale) else NA_real_,
             statistic = om$statistic, p.value = om$p.value, df = om$df1,
             df.denominator = om$df2, df.residual = unname(x$df.residual),
             nobs = unname(x$n), converged = unname(x$converged),
             status = as.character(x$status), stringsAsFactors = FALSE)
}
