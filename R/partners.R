# Differences of partnered groups in a one-way fit: two sets of H groups, group j of the
# first set partnered with group j of the second (the same subject or item under two
# conditions, a treatment and its own control), each difference of the partners'
# locations with its standard error from the two-set effect variances.

partner_differences <- function(fit, first = NULL, second = NULL, level = 0.95) {
  fun <- "partner_differences"
  need(fun, fit = missing(fit))
  if (inherits(fit, "oneway_features"))
    kfail(fun, "'fit' is a many-feature fit: partner differences are taken from the fit of one response (oneway_fit of a vector)")
  if (!inherits(fit, "oneway_fit"))
    kfail(fun, "'fit' must be a one-way fit (from oneway_fit), not %s", show_value(fit))
  level <- check_number(level, fun, "level", positive = TRUE)
  if (level >= 1) kfail(fun, "'level' must be below 1, not %s", show_value(level))
  lev <- names(fit$locations)
  pairs <- partner_sets(lev, first, second, fun)
  # The partnered groups in the kernel's layout: the first set, then the second. The
  # differences m_j - m_(H+j) do not depend on the other groups.
  at <- match(c(pairs$first, pairs$second), lev)
  H <- length(pairs$first)
  d <- unname(fit$location_variances[at])
  if (!all(is.finite(d) & d >= 0) || !any(d > 0))
    kfail(fun, "the fit's location variances of the partnered groups are %s: no standard error can be formed",
          if (any(d > 0)) "not all finite" else "all 0")
  # The variances in units of a power of two near their largest, so that neither the
  # reciprocals nor the kernel's products of them overflow or underflow; the standard
  # errors are scaled back exactly.
  e <- floor(log2(max(d)) / 2)
  v <- least_squares_variances(1 / scale2(d, -2 * e), matrix(0, 2L * H - 1L, 0L),
                               double(0), TRUE, fun)
  j <- seq_len(H)
  variance <- v[[1L]][j] + v[[1L]][H + j] - 2 * v[[2L]]
  se <- scale2(sqrt(variance), e)
  loc <- unname(fit$locations)
  estimate <- loc[at[j]] - loc[at[H + j]]
  statistic <- estimate / se
  t_based <- uses_t(fit)
  df <- if (t_based) fit$df.residual else Inf
  q <- stats::qt((1 + level) / 2, df)
  out <- data.frame(first = pairs$first, second = pairs$second, estimate = estimate,
                    std.error = se, statistic = statistic,
                    p.value = 2 * stats::pt(abs(statistic), df, lower.tail = FALSE),
                    conf.low = estimate - q * se, conf.high = estimate + q * se,
                    row.names = paste(pairs$first, "-", pairs$second),
                    stringsAsFactors = FALSE)
  attr(out, "level") <- level
  attr(out, "distribution") <- if (t_based) paste("t on", df, "degrees of freedom") else
    "normal"
  out
}

# The two sets of partnered levels: given as two character vectors of levels of the
# fit, of one length, with no level twice; by default the first half of the levels and
# the second half, in order.
partner_sets <- function(lev, first, second, fun) {
  K <- length(lev)
  if (is.null(first) && is.null(second)) {
    if (K %% 2L != 0L)
      kfail(fun, "the fit has %d groups, which do not form two sets of equal size: give the partnered levels in 'first' and 'second'",
            K)
    H <- K %/% 2L
    return(list(first = lev[seq_len(H)], second = lev[H + seq_len(H)]))
  }
  if (is.null(first) || is.null(second))
    kfail(fun, "'%s' is given without '%s': give both sets of partnered levels, or neither",
          if (is.null(first)) "second" else "first", if (is.null(first)) "first" else "second")
  sets <- list(first = first, second = second)
  for (arg in names(sets)) {
    x <- sets[[arg]]
    if (is.factor(x)) x <- as.character(x)
    if (!is.character(x) || !is.null(dim(x)) || !length(x))
      kfail(fun, "'%s' must be a character vector of levels of the fit's groups, not %s",
            arg, show_value(sets[[arg]]))
    bad <- which(is.na(x) | !x %in% lev)
    if (length(bad))
      kfail(fun, "'%s' has %s at position %d, which is not a level of the fit's groups (%s)",
            arg, show_value(x[bad[1L]]), bad[1L], level_names(lev))
    sets[[arg]] <- x
  }
  if (length(sets$first) != length(sets$second))
    kfail(fun, "'first' has %s, 'second' has %s: each level of the first set needs its partner",
          counted(length(sets$first), "level"), counted(length(sets$second), "level"))
  all <- c(sets$first, sets$second)
  twice <- which(duplicated(all))
  if (length(twice))
    kfail(fun, "level %s is given twice in 'first' and 'second': each group has one partner",
          encodeString(all[twice[1L]], quote = "\""))
  sets
}
