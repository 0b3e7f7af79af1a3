# The inference of one-way fits, of one response or of many features alike. Its input is
# an inference `inf` of features x groups matrices (a one-response fit is one row):
#   kind     "t" (one variance for all groups) or "welch" (a variance per group);
#   dz       the variances of the locations that the tests use, in each feature's units
#            (a power of two 2^unit of those of y, `unit` one per feature);
#   nu       their degrees of freedom (with one variance the feature's one nu in every
#            column; NA where a location carries no test);
#   lambda, nu_data, d0   with moderated group variances, each variance's prior share,
#            the degrees of freedom of the group's own noise and the feature's prior
#            degrees of freedom (moderate_variances()); NULL without a prior.
# From it come the standard errors, degrees of freedom and t statistics of the effects,
# of the overall level and of combinations of the locations, and the omnibus test. All
# are vector operations on whole matrices, every sum over the groups in ascending group
# order from 0 (row_sums(): a loop over few groups, the group-sum kernel of ksum() over
# many), so that a fit of one response and 50,000 groups costs one pass per quantity
# and a fit of many features with few groups a pass per group. fit_inference() and
# features_inference() read the inference of the two kinds of fit.

# The reference distribution of a fit's inference: "t", one variance for all groups
# (any method), t on nu degrees of freedom and F on K - 1 and nu for the omnibus test;
# "welch", a variance per group (one per group, or a design for the log-variances),
# each combination of locations on its Welch-Satterthwaite degrees of freedom.
inference_kind <- function(x) if (x$variance_model == "equal") "t" else "welch"

# The location variances of the tests and their degrees of freedom without moderation,
# features x groups (reference.R): b d on nu (one variance, and least squares' one
# variance per group, whose b d is the unbiased group variance over n_g on n_g - 1), or
# for a robust or modelled variance per group v b_s s2 (each group's calibrated variance
# b_s s2 times v) on nu_s. A group's own variance carries no test (NA degrees of
# freedom) where welch_calibrated() says its group is too small. `ref` holds the
# designs' numbers (a row each) and each feature's design (`index`); Dz and S2z are the
# fitted location and group variances in the features' units, `counts` the group
# counts. In blocks of columns of about 2^16 elements, the working copies of many
# features a small part of the results.
unmoderated_variances <- function(method, type, ref, Dz, S2z, counts, Z = NULL) {
  p <- nrow(Dz)
  K <- ncol(Dz)
  idx <- ref$index
  welch <- type != "equal"
  separate <- welch && !reference_exact(method, type)
  dz <- Dz
  nu <- matrix(NA_real_, p, K)
  gc_budget <- collect_budget(p)
  for (j in column_blocks(K, p)) {
    if (separate) {
      dz[, j] <- ref$v[idx, j] * (ref$b_s[idx, j] * S2z[, j])
      nu[, j] <- ref$nu_s[idx, j]
    } else {
      dz[, j] <- ref$b[idx, j] * Dz[, j]
      nu[, j] <- ref$nu[idx, j]
    }
    if (welch) nu[, j][!welch_calibrated(counts[, j], ref$nu_s[idx, j], type)] <- NA
    gc_budget(6 * length(j))
  }
  # one variance: the omnibus test's own degrees of freedom, at two groups those of
  # every test (reference.R)
  nu_f <- if ((!welch || type == "design") && !is.null(ref$nu_f)) ref$nu_f[idx, 1L]
  if (!is.null(nu_f) && !welch && K == 2L) nu[] <- nu_f
  # (a design's: its omnibus test of more than two groups, none where a group's
  # variance carries no test)
  if (!is.null(nu_f) && welch) nu_f[is.na(row_sums(nu))] <- NA
  list(dz = dz, nu = nu, nu_f = nu_f,
       rho = if (type == "design" && !is.null(Z)) design_correlations(Z, counts, idx))
}

# The correlations of the groups' log-variances under a design Z for them (groups x
# parameters): a design ties the variances of the groups it pools, so that their noise
# is not independent as Welch-Satterthwaite's sum takes it (least squares at 6+6+6+6
# with a variance for each pair of groups read 1.5 to 1.8 times alpha = 0.01 on normal
# data). The fitted log-variances Z gamma have, to first order, the covariance
# 2 Z (Z' N Z)^-1 Z' (N the group counts), of rank ncol(Z): each design of the features
# (`idx`, a feature's design; the counts of its first feature) keeps the factor F
# (groups x parameters) of its correlation matrix R = F F', in `factors`, so that every
# quadratic form u' R u is |F' u|^2, linear in the groups. A design whose matrix is
# singular at its counts takes correlations of 1 (F a column of ones), the safe side.
design_correlations <- function(Z, counts, idx) {
  Z <- as.matrix(Z)
  first <- match(seq_len(max(c(0L, idx), na.rm = TRUE)), idx)
  factors <- lapply(first, function(i) {
    if (is.na(i)) return(NULL)
    n <- counts[i, ]
    om <- tryCatch(solve(crossprod(Z * n, Z)), error = function(e) NULL)
    R <- if (!is.null(om) && all(is.finite(om)))
      tryCatch(chol((om + t(om)) / 2), error = function(e) NULL)
    ZR <- if (!is.null(R)) Z %*% t(R)
    c2 <- if (!is.null(ZR)) row_sums(ZR^2)
    if (is.null(ZR) || !all(is.finite(c2) & c2 > 0)) return(matrix(1, nrow(Z), 1L))
    ZR / sqrt(c2)
  })
  list(index = idx, factors = factors)
}

# u' R u for every row u of U (features x the groups `g`), R the correlation matrix of the
# row's design restricted to g (design_correlations()); NA where u has an NA.
correlated_square <- function(U, rho, g) {
  out <- rep(NA_real_, nrow(U))
  for (d in seq_along(rho$factors)) {
    r <- which(rho$index == d)
    if (!length(r) || is.null(rho$factors[[d]])) next
    out[r] <- row_sums((U[r, , drop = FALSE] %*% rho$factors[[d]][g, , drop = FALSE])^2)
  }
  out
}

# The same for every sum-to-zero effect j at once (features x groups): u = a / K^2 +
# c2 a_j e_j, a = d / sqrt(nu) (the terms of the effects' variances over their degrees of
# freedom's roots; effect_tests()), so that |F' u|^2 = |H|^2 + 2 c2 a_j (H F_j) +
# c2^2 a_j^2 |F_j|^2 with H = F' a / K^2.
correlated_effect_squares <- function(A, rho, c2) {
  K <- ncol(A)
  out <- A
  out[] <- NA_real_
  for (d in seq_along(rho$factors)) {
    r <- which(rho$index == d)
    if (!length(r) || is.null(rho$factors[[d]])) next
    Fd <- rho$factors[[d]]
    a <- A[r, , drop = FALSE]
    H <- (a %*% Fd) / (K * K)
    HF <- H %*% t(Fd)
    out[r, ] <- row_sums(H^2) + (2 * c2) * a * HF +
      (c2 * c2) * a^2 * rep(row_sums(Fd^2), each = length(r))
  }
  out
}

# The degrees of freedom of combinations sum_g c_g m_g of the locations, from the
# matrix cd of their terms a_g = c_g^2 d_g (features x groups, any units, columns named
# by their groups): with one variance, the feature's own; with a variance per group,
# Welch-Satterthwaite's (sum a_g)^2 / sum(a_g^2 / nu_g); with moderated group variances,
# the same with each term's noise split into its prior's share lambda_g, the priors
# counted once, and the group's own (on nu_data_g degrees of freedom:
# moderate_variances()): (sum a_g)^2 / (P^2 / d0 + sum(a_g^2 / nu_data_g)),
# P = sum(a_g lambda_g) and d0 = sum(a_g lambda_g d0_g) / P.
combination_df <- function(inf, cd) {
  if (inf$kind != "welch") return(inf$nu[, 1L])
  g <- if (is.null(colnames(cd))) seq_len(ncol(cd)) else colnames(cd)
  if (is.null(inf$lambda) && !is.null(inf$rho)) {
    # a design's tied variances: Satterthwaite's sum with their correlations
    pos <- if (is.character(g) && !is.null(colnames(inf$nu))) match(g, colnames(inf$nu)) else g
    return(row_sums(cd)^2 /
             correlated_square(cd / sqrt(inf$nu[, g, drop = FALSE]), inf$rho, pos))
  }
  if (is.null(inf$lambda)) return(row_sums(cd)^2 / row_sums(cd^2 / inf$nu[, g, drop = FALSE]))
  w <- cd / row_sums(cd)
  1 / (prior_share(inf, w, g) + row_sums(w^2 / inf$nu_data[, g, drop = FALSE]))
}

# The priors' part P^2 / d0 of the noise of a combination of moderated group variances
# with weights w (features x the groups g, summing to 1): P = sum(w_g lambda_g), d0 =
# sum(w_g lambda_g d0_g) / P (combination_df()).
prior_share <- function(inf, w, g) {
  lam <- inf$lambda[, g, drop = FALSE]
  prior_part(row_sums(w * lam), row_sums(w * lam * inf$d0[, g, drop = FALSE]))
}

# P^2 / d0 from P and N = P d0, 0 where no prior has a share.
prior_part <- function(P, N) ifelse(P > 0, P^3 / N, 0)

# The standard errors (in the units of y), degrees of freedom and t statistics of the
# sum-to-zero effects (features x groups; `effects` in the units of y):
# Var(alpha_j) = (1 - 2/K) d_j + sum(d) / K^2 (feature_effect_variances()), and for
# Welch's inference each effect's Welch-Satterthwaite degrees of freedom. With `level`
# (the overall levels, the means of the locations, one per feature) also those of the
# overall level, Var = sum(d) / K^2, as `level`.
effect_tests <- function(inf, effects, level = NULL) {
  dz <- inf$dz
  K <- ncol(dz)
  vz <- feature_effect_variances(dz)
  se <- scale2r(sqrt(vz), inf$unit)
  df <- if (inf$kind != "welch") inf$nu else if (is.null(inf$lambda) && !is.null(inf$rho)) {
    # a design's tied variances: Satterthwaite's sum with their correlations
    vz^2 / correlated_effect_squares(dz / sqrt(inf$nu), inf$rho, (1 - 1 / K)^2 - 1 / K^2)
  } else {
    # each effect's terms are (1 - 1/K)^2 d_j for its own group and d_l / K^2 for the
    # others, so that each sum over the terms of combination_df() is the sum over all
    # groups at 1 / K^2 (or 1 / K^4) and its own group's extra term: linear in K
    own <- if (is.null(inf$lambda)) inf$nu else inf$nu_data
    c2 <- (1 - 1 / K)^2 - 1 / K^2
    c4 <- (1 - 1 / K)^4 - 1 / K^4
    a <- dz^2 / own
    noise <- (a * c4 + row_sums(a) / K^4) / vz^2
    if (!is.null(inf$lambda)) {
      dl <- dz * inf$lambda
      P <- (dl * c2 + row_sums(dl) / K^2) / vz
      N <- (dl * inf$d0 * c2 + row_sums(dl * inf$d0) / K^2) / vz
      noise <- noise + prior_part(P, N)
    }
    1 / noise
  }
  stat <- scale2r(effects, -inf$unit) / sqrt(vz)
  dimnames(se) <- dimnames(df) <- dimnames(stat) <- dimnames(effects)
  out <- list(se = se, df = df, statistic = stat)
  if (!is.null(level)) {
    v0 <- row_sums(dz) / K / K
    # (the mean's terms d_g / K^2: the degrees of freedom of the terms d_g)
    out$level <- list(se = scale2v(sqrt(v0), inf$unit), df = combination_df(inf, dz),
                      statistic = scale2v(level, -inf$unit) / sqrt(v0))
  }
  out
}

# The estimate sum_g c_g m_g of every feature for the named weights `w` of the levels
# (a contrast) from the locations M (features x groups, in the units of y), its
# standard error (independent locations: variance sum_g c_g^2 d_g), its degrees of
# freedom (combination_df()) and its t statistic.
combination_tests <- function(inf, M, w) {
  w <- w[w != 0]
  w <- w[order(match(names(w), colnames(M)))]
  est <- 0
  cd <- matrix(0, nrow(M), length(w), dimnames = list(NULL, names(w)))
  for (g in names(w)) {
    est <- est + w[[g]] * M[, g]
    cd[, g] <- w[[g]]^2 * inf$dz[, g]
  }
  # (in the features' units, as every statistic)
  vz <- row_sums(cd)
  list(estimate = est, se = scale2v(sqrt(vz), inf$unit), df = combination_df(inf, cd),
       statistic = scale2v(est, -inf$unit) / sqrt(vz))
}

# The test that all effects of each feature are zero (all locations equal), from the
# locations M in the features' units (features x groups): with d the variances of the
# independent locations, W = sum((m - mbar)^2 / d) about the inverse-variance weighted
# mean mbar (`wald`). One variance: F = W / (K - 1) on K - 1 and nu degrees of freedom
# (lm's F test for least squares). A variance per group: Welch's F,
# W / ((K - 1) (1 + 2 (K - 2) L / (K^2 - 1))) on K - 1 and (K^2 - 1) / (3 L) degrees of
# freedom, L = sum((1 - w_g / sum(w))^2 / nu_g), w = 1 / d, with moderated variances
# the priors' part added to its denominator's noise; unmoderated group variances of
# K > 2 groups: Alexander and Govern's test. `type` names the test. `collect` collects
# the youngest generation between the passes (over many features).
omnibus_tests <- function(M, inf, collect = FALSE) {
  D <- inf$dz
  K <- ncol(M)
  ws <- wald_sums(M, D, collect)
  w <- ws$w
  sw <- ws$sw
  mbar <- ws$mbar
  W <- ws$W
  ws <- NULL
  df1 <- K - 1
  Kd <- as.double(K)
  type <- omnibus_type(inf$kind, !is.null(inf$lambda), K, !is.null(inf$rho))
  if (type == "Alexander-Govern") {
    stat <- alexander_govern(M, D, mbar, inf$nu) / df1
    df2 <- rep(Inf, length(stat))
    df2[is.na(stat)] <- NA
  } else if (type == "Welch F") {
    # Welch's F from each group's own noise; with moderated variances, the priors' part
    # (common to the groups: a factor on all their variances) added to its denominator's
    # noise once, as in combination_df()
    own <- if (is.null(inf$lambda)) inf$nu else inf$nu_data
    L <- row_sums((1 - w / sw)^2 / own)
    if (collect) collect_young()
    stat <- W / (df1 * (1 + 2 * (Kd - 2) * L / (Kd * Kd - 1)))
    df2 <- (Kd * Kd - 1) / (3 * L)
    if (!is.null(inf$lambda)) {
      # (each group's share of the denominator, as in L: (1 - w_g / sum(w)) / (K - 1))
      df2 <- 1 / (1 / df2 + prior_share(inf, (1 - w / sw) / df1, seq_len(K)))
    }
  } else {
    stat <- W / df1
    df2 <- as.double(if (is.null(inf$nu_f)) inf$nu[, 1L] else inf$nu_f)
  }
  list(type = type, statistic = unname(stat), df1 = rep(as.double(df1), length(W)),
       df2 = unname(df2), p.value = unname(stats::pf(stat, df1, df2, lower.tail = FALSE)),
       wald = unname(W))
}

# W = sum_g (m_g - mbar)^2 / d_g of the locations M with variances D (features x
# groups) about their inverse-variance weighted means mbar, with the weights w = 1 / D
# and their sums sw. `collect` collects the youngest generation between the passes:
# the garbage of these passes over many features goes before the next ones (see
# collect_young() in engine.R).
wald_sums <- function(M, D, collect = FALSE) {
  w <- 1 / D
  sw <- row_sums(w)
  mbar <- row_sums(M / D) / sw
  if (collect) collect_young()
  W <- row_sums((M - mbar)^2 / D)
  if (collect) collect_young()
  list(w = w, sw = sw, mbar = mbar, W = W)
}

# The omnibus test of a fit: "F" with one variance, "Welch F" with a variance per group
# moderated across features or of two groups, "Alexander-Govern" for unmoderated group
# variances of more groups (Welch's F is liberal at 6 a group and K >= 3: 1.25 to 1.34
# times alpha = 0.01; bench/welch-small.R), as F on K - 1 and infinite degrees of
# freedom (its chi-squared over K - 1). Unmoderated variances of a design are `tied`
# (Alexander and Govern's and Welch's groups are independent; both read 1.45 times
# alpha = 0.01 at 6+6+6+6 with a variance for each pair of groups, Welch's with the
# correlations in its L 0.26 to 0.6): W / (K - 1) as F on K - 1 and the design's own
# degrees of freedom nu_f, simulated as for one variance (reference.R). omnibus_label()
# names it in prose.
omnibus_type <- function(kind, moderated, K, tied = FALSE) {
  if (kind != "welch" || (tied && !moderated && K > 2)) "F" else if (!moderated && K > 2)
    "Alexander-Govern" else "Welch F"
}

omnibus_label <- function(type)
  switch(type, `Welch F` = "Welch's F",
         `Alexander-Govern` = "Alexander and Govern's test, its chi-squared over Df",
         "Wald F")

# Alexander and Govern's (1994) statistic of the locations M with variances D (features x
# groups, any units) about their inverse-variance weighted means mbar: each group's
# t_g = (m_g - mbar) / sqrt(d_g) on its variance's nu_g degrees of freedom, taken to a
# normal deviate by Hill's (1970) expansion, their squares summed; chi-squared on K - 1
# degrees of freedom under the hypothesis. NA where a group's nu is.
alexander_govern <- function(M, D, mbar, nu) {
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

# `level` of the user's function `fun` for intervals: a number in (0, 1).
check_level <- function(level, fun) {
  level <- check_number(level, fun, "level", positive = TRUE)
  if (level >= 1) kfail(fun, "'level' must be below 1, not %s", show_value(level))
  level
}

# The (1 + level) / 2 quantiles of t on df degrees of freedom (the normal's for
# df = Inf), in the shape of df; NA where df is NA or not positive (a location without
# a test, a feature without results).
t_quantile <- function(df, level) {
  q <- df + NA_real_
  ok <- !is.na(df) & df > 0
  q[ok] <- stats::qt((1 + level) / 2, df[ok])
  q
}

# The column labels of intervals at `level`, "2.5 %" and "97.5 %" for 0.95.
interval_labels <- function(level) {
  a <- (1 - level) / 2
  paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# The inference of a one-response fit, in the vectors of its K groups: the variances d of
# the locations used for tests and intervals (in the units of y, and dz in the fit's
# units: d = dz 2^(2 unit)), the factor on the fitted group variances that gives their
# inference's (b, or b_s for a robust or modelled variance per group), and the degrees
# of freedom df of each location: features_inference() of the fit as the one feature of
# a fit without a prior, least squares with one variance on lm's integer n - K. `rows`
# is the same as an inference of one feature, for the tests above.
fit_inference <- function(x) {
  kind <- inference_kind(x)
  ref <- design_reference(reference_model(x), x$counts)
  lev <- names(x$locations)
  unit <- if (is.null(x$units)) 0 else x$units$unit
  dz0 <- if (is.null(x$units)) unname(x$location_variances) else x$units$dz
  s2z <- if (!is.null(x$units$s2z)) unname(x$units$s2z) else
    scale2(unname(x$group_variances), -2 * unit)
  one <- function(v) matrix(v, 1L)
  # the fit as the one feature of a many-feature fit without a prior (feature_rows())
  uv <- features_inference(list(units = list(dz = one(dz0), s2z = one(s2z), unit = unit),
                                reference = c(lapply(ref, one), list(index = 1L)),
                                method = x$method, variance_model = x$variance_model,
                                variance_design = x$variance_design,
                                counts = one(unname(x$counts))), user_units = FALSE)
  f <- if (kind == "welch" && !reference_exact(x$method, x$variance_model)) ref$b_s else ref$b
  df <- if (x$method == "ls" && kind == "t") rep(x$df.residual, length(f)) else uv$nu[1L, ]
  dz <- uv$dz[1L, ]
  names(f) <- names(df) <- names(dz) <- lev
  list(kind = kind, factor = f, d = scale2(dz, 2 * unit), dz = dz, unit = unit,
       df = df, rows = list(kind = kind, dz = one(dz), nu = one(unname(df)), unit = unit,
                            nu_f = if (x$method != "ls" || x$variance_model == "design")
                              uv$nu_f, rho = uv$rho))
}

# The inference of every feature of a many-feature fit (the inference above, with `d`
# the location variances in the units of y unless `user_units` is FALSE): the fitted
# location variances times the design's factors and on its degrees of freedom
# (reference.R), moderated across the features when the fit has a prior
# (moderation.R). All statistics are formed in the features' units, so that no variance
# over- or underflows for data near the ends of double precision.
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
  list(kind = inference_kind(fit), d = if (user_units) scale2r(dz, 2 * unit), dz = dz,
       nu = nu, unit = unit, lambda = mv$lambda, nu_data = mv$nu_data, d0 = mv$d0,
       nu_f = mv$nu_f, rho = if (is.null(mv$lambda)) mv$rho)
}
