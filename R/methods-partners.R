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
  level <- check_level(level, fun)
  lev <- names(fit$locations)
  pairs <- partner_sets(lev, first, second, fun)
  H <- length(pairs$first)
  first <- match(pairs$first, lev)
  second <- match(pairs$second, lev)
  # the variances of the locations and their degrees of freedom by the fit's own
  # inference (fit_inference(): t on the fit's degrees of freedom, or Welch's)
  inf <- fit_inference(fit)
  d <- unname(inf$d)
  bad <- which(!(is.finite(d) & d >= 0)[c(first, second)])
  if (length(bad))
    kfail(fun, "the fit's location variance of level %s is %s: no standard error can be formed",
          encodeString(lev[c(first, second)][bad[1L]], quote = "\""),
          show_value(d[c(first, second)][bad[1L]]))
  # The partnered groups in the kernel's layout, the first set then the second, a block
  # of pairs at a time: the differences m_j - m_(H+j) and their variances do not depend
  # on the other groups. A difference's variance is formed from effect variances and a
  # pair covariance, each near its value plus sum(d) / K^2 of its block, and the
  # kernel derives the first effect's variance from all the others in a sum over the
  # pairs of the block, whose rounding grows with its K^2. So each block holds at most
  # `partner_block` pairs whose variances d_j + d_(H+j) lie within a factor
  # `partner_spread` of its first and largest: the rounding then stays near 1e-13 of
  # each result, and the cost is linear in H.
  total <- d[first] + d[second]
  ord <- order(total, decreasing = TRUE)
  variance <- double(H)
  start <- 1L
  while (start <= H) {
    window <- start:min(H, start + partner_block - 1L)
    near <- window[total[ord[window]] >= total[ord[start]] / partner_spread]
    idx <- ord[start:max(near)]
    start <- max(near) + 1L
    at <- c(first[idx], second[idx])
    h <- length(idx)
    if (!any(d[at] > 0)) next  # locations without variance: differences of variance 0
    # The variances in units of a power of two near their largest, so that neither the
    # reciprocals nor the kernel's products of them overflow or underflow; the
    # variances of the differences are scaled back exactly.
    e <- floor(log2(max(d[at])) / 2)
    v <- least_squares_variances(1 / scale2(d[at], -2 * e), matrix(0, 2L * h - 1L, 0L),
                                 double(0), TRUE, fun)
    variance[idx] <- scale2(v[[1L]][seq_len(h)] + v[[1L]][h + seq_len(h)] - 2 * v[[2L]],
                            2 * e)
  }
  se <- sqrt(variance)
  loc <- unname(fit$locations)
  estimate <- loc[first] - loc[second]
  statistic <- estimate / se
  nu <- unname(inf$df)
  df <- if (inf$kind == "welch") {
    # Welch-Satterthwaite's of the difference of two independent locations: each pair
    # as a feature of two groups (combination_df())
    dz <- unname(inf$dz)
    combination_df(list(kind = "welch", nu = cbind(nu[first], nu[second])),
                   cbind(dz[first], dz[second]))
  } else rep(as.double(nu[[1L]]), H)
  q <- t_quantile(df, level)
  out <- data.frame(first = pairs$first, second = pairs$second, estimate = estimate,
                    std.error = se, statistic = statistic,
                    p.value = wald_p(statistic, df)$p.value,
                    conf.low = estimate - q * se, conf.high = estimate + q * se,
                    row.names = paste(pairs$first, "-", pairs$second),
                    stringsAsFactors = FALSE)
  attr(out, "level") <- level
  attr(out, "distribution") <- if (inf$kind == "welch") "t on Welch's degrees of freedom" else
    paste("t on", format(df[1L]), "degrees of freedom")
  if (inf$kind == "welch") out$df <- df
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

# At most this many pairs of groups in one call of the two-set kernel, with variances of
# their differences within this factor of one another.
partner_block <- 16L
partner_spread <- 1024
