# Empirical-Bayes moderation of the features' variances (the model of Smyth 2004 for
# linear models of expression data).
#
# Each feature's variance sigma^2 has a scaled inverse chi-squared prior on d0 degrees
# of freedom with scale s0^2; its estimate s^2 on d degrees of freedom then follows
# s0^2 F(d, d0), and its posterior mean is s~^2 = (d0 s0^2 + d s^2) / (d0 + d). A test
# that takes s~^2 in place of s^2 is referred to t (or F) on d + d0 degrees of freedom.
# With equal variances the feature's one variance is moderated; with one variance per
# group (or a design for the log-variances), each group's variance across the features
# has a prior of its own.
#
# The prior is estimated from the features' log-variances z = log s^2:
#   "moments" (Smyth's estimates): the mean and variance of z - digamma(d/2) + log(d/2)
#             give log s0^2 - digamma(d0/2) + log(d0/2) and trigamma(d0/2) (the
#             variance less the mean of trigamma(d/2));
#   "robust"  d0 from the spread of z: its lower and upper quartiles matched to those
#             of the model, log s0^2 + log F(d, d0) (a mixture over the features' d), so
#             that a few hypervariable features (or features with a variance near 0) do
#             not shrink d0; s0^2 then from the mean as above (a few outlying
#             log-variances move a mean of logarithms little). The default.
# d0 is Inf where the features' log-variances vary no more than their sampling variation
# allows (every s~^2 is then s0^2), and the total degrees of freedom d + d0 are at most
# the sum of d over the features (their pooled variance), as the moments' estimate
# would have them.

prior_moments <- function(z, d) {
  e <- z - log_chisq_mean(d)
  emean <- mean(e)
  evar <- sum((e - emean)^2) / (length(e) - 1L) - mean(trigamma(d / 2))
  if (is.finite(evar) && evar > 0) {
    d0 <- 2 * trigamma_inverse(evar)
    list(df = d0, log_var = emean + log_chisq_mean(d0))
  } else {
    list(df = Inf, log_var = emean)
  }
}

# E log(chi^2(d) / d) = digamma(d / 2) - log(d / 2), for the distinct values of d once.
log_chisq_mean <- function(d) {
  if (length(d) == 1L) return(if (is.infinite(d)) 0 else digamma(d / 2) - log(d / 2))
  du <- unique(d)
  (digamma(du / 2) - log(du / 2))[match(d, du)]
}

# The share of the features' log-variances at or below q under the model with prior
# (log s0^2 = a, d0), d being a table of the features' degrees of freedom.
prior_cdf <- function(q, a, d0, dtab) {
  s <- 0
  for (i in seq_along(dtab$d)) s <- s + dtab$w[i] * stats::pf(exp(q - a), dtab$d[i], d0)
  s
}

prior_robust <- function(z, d) {
  q <- stats::quantile(z, c(0.25, 0.75), names = FALSE, type = 7)
  du <- sort(unique(d))
  dtab <- list(d = du, w = tabulate(match(d, du), length(du)) / length(d))
  # for a given d0, the location a at which the model's share below the lower quartile
  # is 1/4
  loc <- function(d0) {
    f <- function(a) prior_cdf(q[1L], a, d0, dtab) - 0.25
    stats::uniroot(f, c(q[1L] - 10, q[1L] + 10), tol = 1e-10, extendInt = "downX")$root
  }
  # the model's share below the upper quartile, for that location: 3/4 at the d0 whose
  # spread is the data's; it rises with d0 (the model's spread falls)
  upper <- function(ld0) {
    d0 <- exp(ld0)
    prior_cdf(q[2L], loc(d0), d0, dtab) - 0.75
  }
  top <- log(1e6)
  bottom <- log(0.05)
  d0 <- if (upper(top) <= 0) Inf else if (upper(bottom) >= 0) exp(bottom) else
    exp(stats::uniroot(upper, c(bottom, top), tol = 1e-8)$root)
  # the scale from the mean of the log-variances, as the moments' estimate has it (the
  # degrees of freedom of a robust fit are defined by that mean: reference.R)
  list(df = d0, log_var = mean(z - log_chisq_mean(d)) + log_chisq_mean(d0))
}

# The prior of one set of variances: s2 their estimates and d their degrees of freedom
# (the features with a finite positive variance and finite d enter the estimate; at
# least three are needed, else no moderation: d0 = 0). The robust prior also keeps the
# features' upper-tail probabilities (`tail`, sorted) for feature_prior_df().
variance_prior <- function(log_s2, d, how) {
  use <- is.finite(log_s2) & is.finite(d) & d > 0
  if (sum(use) < 3L) return(list(df = 0, log_var = NA_real_, features = sum(use)))
  z <- log_s2[use]
  d <- d[use]
  pr <- if (how == "moments") prior_moments(z, d) else prior_outliers(z, d, prior_robust(z, d))
  pr$features <- length(z)
  pr$pooled <- sum(d)
  pr
}

# Features whose variance lies far beyond the prior's upper tail (a gross outlier in a
# few observations inflates a variance many times) are not features of the prior:
# shrinking their variance to the prior's would hide what inflated it. As in Phipson et
# al. (2016), each feature's prior degrees of freedom are d0 times the probability that
# it belongs to the prior, min(1, q / e), where q is its variance's upper-tail
# probability under the prior (s2 / s0^2 ~ F(d, d0)) and e the share of the features
# whose q is at most its own: where the features' tail holds more than the prior's,
# the excess is taken as outliers. The prior's scale is then the mean of the
# log-variances weighted by those probabilities, so that the outliers do not inflate it
# either.
prior_outliers <- function(z, d, pr) {
  if (!(pr$df > 0)) return(pr)
  pr$tail_n <- length(z)
  up <- prior_upper(z, d, pr)
  q <- prior_tail(z[up], d[up], pr)
  w <- rep(1, length(z))
  w[up] <- prior_belongs(q, sort(q), length(z))
  pr$log_var <- sum(w * (z - log_chisq_mean(d))) / sum(w) + log_chisq_mean(pr$df)
  up <- prior_upper(z, d, pr)
  pr$tail <- sort(prior_tail(z[up], d[up], pr))
  pr
}

# The upper-tail probabilities of log-variances z on d degrees of freedom under a prior.
prior_tail <- function(z, d, pr) stats::pf(exp(z - pr$log_var), d, pr$df, lower.tail = FALSE)

# The features in the prior's upper tail, beyond its 90% point: only there does a
# feature's tail probability differ from the features' share by more than their noise
# (and only these need a tail probability).
prior_upper <- function(z, d, pr) {
  du <- unique(d)
  which(z - pr$log_var > log(stats::qf(0.9, du, pr$df))[match(d, du)])
}

# The probability that a feature with upper-tail probability q belongs to the prior,
# from the sorted tail probabilities (those below 0.1) of the n features the prior was
# estimated from.
prior_belongs <- function(q, tail, n) {
  e <- pmax(findInterval(q, tail) - 0.5, 0.5) / n
  out <- pmin(1, q / e)
  out[is.na(out)] <- 1
  out
}

# The prior degrees of freedom of each feature: d0 for the features of the prior, less
# for those that lie beyond its tail (prior_outliers()); d0 for all without a tail (the
# moments' prior). An infinite d0 is taken as 1000 for the features not wholly the
# prior's.
feature_prior_df <- function(pr, z, d) {
  d0 <- pr$df
  out <- rep(d0, length(z))
  if (is.null(pr$tail) || !(d0 > 0)) return(out)
  up <- prior_upper(z, d, pr)
  w <- prior_belongs(prior_tail(z[up], d[up], pr), pr$tail, pr$tail_n)
  out[up] <- ifelse(w >= 1, d0, w * min(d0, 1000))
  out
}

# The moderation of a many-feature fit: its prior (one for the features' one variance,
# or one per group), from the fitted variances in the features' own units, calibrated
# by the fit's reference numbers (features_reference(): s2 = b_s s2_fitted on nu_s
# degrees of freedom). NULL when `how` is FALSE.
features_prior <- function(fit, ref, how) {
  if (isFALSE(how)) return(NULL)
  # of many features, an evenly spaced sample of prior_sample (the prior's two numbers
  # are then known far more precisely than they vary between data sets)
  p <- nrow(fit$locations)
  if (p > prior_sample) {
    at <- unique(as.integer(round(seq(1, p, length.out = prior_sample))))
    rows <- function(X) if (!is.null(X)) X[at, , drop = FALSE]
    fit <- list(locations = rows(fit$locations), coefficients = rows(fit$coefficients),
                location_variances = rows(fit$location_variances),
                group_variances = rows(fit$group_variances),
                units = list(unit = fit$units$unit[at], dz = rows(fit$units$dz),
                             s2z = rows(fit$units$s2z)),
                variance_model = fit$variance_model)
    ref$index <- ref$index[at]
  }
  idx <- ref$index
  lu <- 2 * log(2) * fit$units$unit
  lev <- colnames(fit$coefficients)
  K <- length(lev)
  gc_budget <- collect_budget(nrow(fit$locations))
  z_of <- function(g) log(ref$b_s[idx, g] * fit_variance_column(fit, g, "s2z")) + lu
  row_of <- function(pr) c(df = pr$df, var = exp(pr$log_var), log_var = pr$log_var,
                           features = pr$features,
                           pooled = if (is.null(pr$pooled)) NA_real_ else pr$pooled)
  tails <- list()
  if (fit$variance_model == "equal") {
    # one variance: the feature's location variances' own, b d / v on nu (the quantity
    # its tests use, with whatever its robust weights add)
    z <- log(ref$b[idx, 1L] * fit_variance_column(fit, 1L, "dz") / ref$v[idx, 1L]) + lu
    pr <- variance_prior(z, ref$nu[idx, 1L], how)
    tab <- row_of(pr)
    tails <- list(prior_tail_of(pr))
  } else if (K <= prior_groups) {
    tab <- t(vapply(seq_len(K), function(g) {
      pr <- variance_prior(z_of(g), ref$nu_s[idx, g], how)
      tails[g] <<- list(prior_tail_of(pr))
      gc_budget()
      row_of(pr)
    }, double(5)))
  } else {
    # many groups: one d0 for all, from the log-variances of all groups about their
    # groups' means (and one tail); each group's own s0^2 from its mean (every group's
    # column at once, the means and sums of each group's own values as mean() and
    # sum() form them)
    Z <- log(ref$b_s[idx, , drop = FALSE] * fit_variances(fit)$s2z) + lu
    Dm <- ref$nu_s[idx, , drop = FALSE]
    use <- is.finite(Z) & is.finite(Dm) & Dm > 0
    # (a factor made from its codes: factor() would match K levels as strings)
    by_group <- structure(col(Z)[use], levels = as.character(seq_len(K)), class = "factor")
    zc <- Z[use]
    # (named by their features, as the columns' values are)
    if (!is.null(rownames(Z))) names(zc) <- rownames(Z)[row(Z)[use]]
    dd <- Dm[use]
    Z <- Dm <- NULL
    counts <- .colSums(use, length(idx), K)
    means <- unname(vapply(split(zc - log_chisq_mean(dd), by_group), mean.default, 0))
    means[counts == 0] <- NA_real_
    pooled <- unname(vapply(split(dd, by_group), sum, 0))
    zc <- zc - means[as.integer(by_group)]
    use <- by_group <- NULL
    if (length(zc) > prior_sample) {
      at <- unique(as.integer(round(seq(1, length(zc), length.out = prior_sample))))
      zc <- zc[at]
      dd <- dd[at]
    }
    pr <- variance_prior(zc, dd, how)
    d0 <- pr$df
    lv <- means + if (d0 > 0) pr$log_var else 0
    tab <- cbind(df = d0, var = exp(lv), log_var = lv, features = counts,
                 pooled = pooled)
    if (!(d0 > 0)) tab[, "log_var"] <- NA_real_
    tails <- list(prior_tail_of(pr))
  }
  if (is.matrix(tab)) rownames(tab) <- lev
  list(method = how, equal = fit$variance_model == "equal", table = tab,
       tails = if (length(tails) && !all(vapply(tails, is.null, NA))) tails)
}

# What a feature's prior degrees of freedom are found from: the prior's upper tail.
prior_tail_of <- function(pr) if (!is.null(pr$tail)) list(tail = pr$tail, n = pr$tail_n)

# The prior degrees of freedom of each feature in the prior's row `row` (a group's, or
# the one of one variance) for its variances s2 on d degrees of freedom, both in the
# features' units (the prior's scale exp(log_var - lu)): feature_prior_df().
feature_d0 <- function(prior, row, g, s2, d, lu) {
  tl <- prior$tails
  if (is.null(tl)) return(rep(row[["df"]], length(s2)))
  tl <- tl[[min(g, length(tl))]]
  pr <- list(df = row[["df"]], log_var = row[["log_var"]], tail = tl$tail, tail_n = tl$n)
  feature_prior_df(pr, log(s2) + lu, d)
}

# Groups up to which each group's prior is estimated on its own, and the most features
# it is estimated from.
prior_groups <- 16L
prior_sample <- 2^16

# A function to call after each pass over p features: it collects R's youngest
# generation once the passes since the last collection have made about 2^20 elements of
# garbage (see collect_young() in engine.R), not at every pass of few features.
collect_budget <- function(p) {
  made <- 0
  function(passes = 10) {
    made <<- made + passes * p
    if (made > 2^20) {
      collect_young()
      made <<- 0
    }
  }
}

# The location variances of the tests (in the features' units) and their degrees of
# freedom, features x groups: those without moderation (unmoderated_variances() in
# inference.R), moderated by the prior when there is one. With one variance, the
# feature's variance is that of its location variances, s2 = b d / v on nu degrees of
# freedom (what its tests use, with all that its robust weights add),
# s~^2 = (d0 s0^2 + nu s2) / (d0 + nu), and every group's location variance b d takes
# the factor s~^2 / s2, on nu + d0 degrees of freedom (at most the pooled degrees of
# freedom). With a variance per group, each group's fitted variance s2 = b_s s2_fitted
# on nu_s is moderated by its group's prior, and its location variance is v s~^2; the
# share lambda = d0 / (d0 + nu_s) of each moderated variance that comes from the prior
# is kept (`lambda`, with each feature's `d0` and the degrees of freedom `nu_data` of
# each group's own noise): a feature's variance is largely common to its groups, so the
# groups' priors are not independent pieces of information, and a combination of
# locations counts their d0 once (combination_df()); `nu` holds each group's degrees of
# freedom alone. A group without a prior keeps its unmoderated numbers (lambda 0, its
# own nu as nu_data).
moderate_variances <- function(fit, ref, prior) {
  v <- fit_variances(fit)
  out <- unmoderated_variances(fit$method, fit$variance_model, ref, v$dz, v$s2z,
                               fit$counts, fit$variance_design)
  if (is.null(prior)) return(out)
  Dz <- v$dz
  S2z <- v$s2z
  v <- NULL
  idx <- ref$index
  K <- ncol(Dz)
  lu <- 2 * log(2) * fit$units$unit
  gc_budget <- collect_budget(nrow(Dz))
  if (fit$variance_model == "equal") {
    # one variance: s2 = b d / v on nu, moderated, the factor s~2 / s2 on every group
    row <- prior$table
    d0 <- row[["df"]]
    nug <- ref$nu[idx, 1L]
    if (d0 > 0 && !is.na(row[["log_var"]])) {
      s2 <- ref$b[idx, 1L] * Dz[, 1L] / ref$v[idx, 1L]
      s0 <- exp(row[["log_var"]] - lu)
      d0 <- feature_d0(prior, row, 1L, s2, nug, lu)
      fac <- posterior_variance(s0, d0, s2, nug) / s2
      for (j in column_blocks(K, nrow(Dz))) {
        out$dz[, j] <- out$dz[, j] * fac
        gc_budget(3 * length(j))
      }
      # (the moderated omnibus test too: the degrees of freedom of its own, nu_f, are
      # those of the unmoderated F)
      out$nu[] <- pmin(nug + d0, row[["pooled"]])
      out$nu_f <- NULL
    }
    return(out)
  }
  out$nu_data <- out$nu
  out$lambda <- out$d0 <- matrix(0, nrow(Dz), K)
  # each moderated group variance: its prior's share lambda and the group's own noise
  # on nu_s / (1 - lambda)^2 degrees of freedom (the groups in blocks of columns, the
  # operations of each column element-wise)
  tab <- prior$table
  mod <- which(tab[, "df"] > 0 & !is.na(tab[, "log_var"]))
  p <- nrow(Dz)
  for (b in column_blocks(length(mod), p)) {
    j <- mod[b]
    nus <- ref$nu_s[idx, j, drop = FALSE]
    s0 <- exp(rep(tab[j, "log_var"], each = p) - lu)
    s2 <- ref$b_s[idx, j, drop = FALSE] * S2z[, j, drop = FALSE]
    d0 <- feature_d0_groups(prior, j, s2, nus, lu)
    post <- posterior_variance(s0, d0, s2, nus)
    lam <- d0 / (d0 + nus)
    lam[is.infinite(d0)] <- 1
    out$lambda[, j] <- lam
    out$d0[, j] <- d0
    nd <- nus / (1 - lam)^2
    out$nu_data[, j] <- nd
    # the group's location alone
    shared <- lam^2 / d0
    shared[lam == 0] <- 0
    out$nu[, j] <- 1 / (shared + 1 / nd)
    out$dz[, j] <- ref$v[idx, j, drop = FALSE] * post
    # (the garbage of these passes over many features goes before the next ones)
    gc_budget(10 * length(j))
  }
  out
}

# The columns 1..K of a features x groups matrix of p features in blocks of about 2^16
# elements (a column at least), as unmoderated_variances() takes them: a list of their
# numbers, empty for no columns.
column_blocks <- function(K, p) {
  if (K < 1L) return(list())
  width <- max(1L, 2^16 %/% max(p, 1L))
  lapply(seq.int(1L, K, by = width), function(a) a:min(K, a + width - 1L))
}

# feature_d0() of the groups `cols` of the prior's table (S2, D: their variances and
# degrees of freedom, features x those groups): one call for all where they share the
# prior's degrees of freedom and its tail (many groups: features_prior()), the log-
# variances taken about each group's prior scale (z - log s0^2 is what the tail reads),
# else a call per group.
feature_d0_groups <- function(prior, cols, S2, D, lu) {
  tab <- prior$table
  df <- tab[cols, "df"]
  if (length(cols) > 1L && length(prior$tails) <= 1L && all(df == df[1L])) {
    z <- (log(S2) + lu) - rep(tab[cols, "log_var"], each = nrow(S2))
    out <- if (is.null(prior$tails)) rep(df[[1L]], length(z)) else {
      tl <- prior$tails[[1L]]
      feature_prior_df(list(df = df[[1L]], log_var = 0, tail = tl$tail, tail_n = tl$n), z,
                       as.vector(D))
    }
    return(array(out, dim(S2)))
  }
  out <- S2
  for (j in seq_along(cols))
    out[, j] <- feature_d0(prior, tab[cols[j], ], cols[j], S2[, j], D[, j], lu)
  out
}

# The posterior variance (d0 s0^2 + d s2) / (d0 + d), s0^2 where d0 is infinite.
posterior_variance <- function(s0, d0, s2, d) {
  out <- (d0 * s0 + d * s2) / (d0 + d)
  inf <- which(is.infinite(d0))
  if (length(inf)) out[inf] <- rep_len(s0, length(out))[inf]
  out
}

# The many-feature fit's `moderate`: TRUE (or "robust") for the robust prior, "moments"
# for Smyth's moment estimates, FALSE for none.
check_moderate <- function(moderate, fun) {
  if (isTRUE(moderate)) return("robust")
  if (isFALSE(moderate)) return(FALSE)
  if (is.character(moderate) && length(moderate) == 1L && moderate %in% c("robust", "moments"))
    return(moderate)
  kfail(fun, "'moderate' must be TRUE, FALSE, \"robust\" or \"moments\", not %s",
        show_value(moderate))
}
