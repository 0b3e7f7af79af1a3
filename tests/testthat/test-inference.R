# The reference distributions of the tests and the moderation of the features'
# variances: agreement with limma's empirical Bayes and with a computation by hand, the
# robustness of the prior, and the share of p < alpha on seeded null data (bounds
# several standard errors of the simulated share wide, so the seeded tests cannot flake
# on a calibrated test).

# Whether the null simulations below run: not under valgrind or the sanitizers, whose
# builds are for memory errors (and run the fits 30 to 50 times slower).
skip_if_instrumented <- function() {
  skip_if(nzchar(Sys.getenv("KANDREL_SANITIZED")) || nzchar(Sys.getenv("KANDREL_VALGRIND")),
          "an instrumented build")
}

null_features <- function(counts, P, seed, sds = 1, feature_df = Inf, outliers = 0) {
  set.seed(seed)
  K <- length(counts)
  g <- factor(rep(letters[seq_len(K)], counts))
  n <- sum(counts)
  s <- rep_len(sds, K)[as.integer(g)]
  Y <- matrix(rnorm(n * P), n) * s
  if (is.finite(feature_df)) Y <- Y * rep(sqrt(feature_df / rchisq(P, feature_df)), each = n)
  if (outliers > 0) {
    o <- runif(length(Y)) < outliers
    Y[o] <- Y[o] + sample(c(-8, 8), sum(o), TRUE)
  }
  list(Y = Y, g = g)
}

test_that("moderation with Smyth's moments is limma's eBayes; the posterior by hand", {
  skip_if_not_installed("limma")
  d <- null_features(c(3, 3, 4), 400, 1, feature_df = 4)
  d$Y[, 1:40] <- d$Y[, 1:40] + c(0, 0, 0, 2, 2, 2, 0, 0, 0, 0)
  fit <- oneway_fit(d$Y, d$g, moderate = "moments")
  X <- model.matrix(~ 0 + d$g)
  eb <- limma::eBayes(limma::lmFit(t(d$Y), X))
  pr <- fit$prior$table
  expect_equal(pr[["df"]], eb$df.prior, tolerance = 1e-8)
  expect_equal(pr[["var"]], eb$s2.prior, tolerance = 1e-8)
  # the contrast b - a: limma's moderated t and p-value
  cm <- limma::contrasts.fit(limma::lmFit(t(d$Y), X), c(-1, 1, 0))
  ceb <- limma::eBayes(cm)
  tc <- top_features(fit, n = Inf, by = c("b", "a"))[as.character(1:400), ]
  expect_equal(tc$statistic, unname(ceb$t[, 1]), tolerance = 1e-8)
  expect_equal(tc$p.value, unname(ceb$p.value[, 1]), tolerance = 1e-8)
  expect_equal(tc$df, unname(ceb$df.total), tolerance = 1e-10)
  # by hand for one feature: s~^2 = (d0 s0^2 + d s^2) / (d0 + d), the contrast's variance
  # s~^2 (1/3 + 1/3)
  j <- 7L
  s2 <- fit$scale[j]^2
  post <- (pr[["df"]] * pr[["var"]] + 7 * s2) / (pr[["df"]] + 7)
  expect_equal(tc$std.error[j], unname(sqrt(post * (1 / 3 + 1 / 3))), tolerance = 1e-12)
  # the omnibus test is limma's moderated F
  expect_equal(fit$omnibus$p.value, unname(limma::eBayes(limma::contrasts.fit(
    limma::lmFit(t(d$Y), X), cbind(c(-1, 1, 0), c(-1, 0, 1))))$F.p.value), tolerance = 1e-8)
  # without moderation, the tests are lm's
  un <- oneway_fit(d$Y, d$g, moderate = FALSE)
  expect_null(un$prior)
  expect_identical(un$omnibus$df2, rep(7, 400))
  expect_error(oneway_fit(d$Y, d$g, moderate = "yes"), "oneway_fit: 'moderate' must be TRUE, FALSE")
})

test_that("the robust prior holds against hypervariable features", {
  d <- null_features(c(3, 3), 4000, 2, feature_df = 5)
  d$Y[, 1:200] <- d$Y[, 1:200] * 6
  rob <- oneway_fit(d$Y, d$g)$prior$table
  mom <- oneway_fit(d$Y, d$g, moderate = "moments")$prior$table
  # the true prior: 5 degrees of freedom, scale 1; the moments' estimate is dragged
  # down to a fraction of that by 5% hypervariable features
  expect_lt(mom[["df"]], 3)
  expect_gt(rob[["df"]], 3.5)
  expect_lt(rob[["df"]], 8)
  expect_lt(abs(log(rob[["var"]])), 0.25)
})

test_that("the prior of more features than its sample is that of the sample", {
  # beyond 2^16 features the prior comes from an evenly spaced sample of them, which
  # must carry every variance the prior reads
  p <- 2^16 + 999
  d <- null_features(c(3, 3), p, 3, feature_df = 5)
  at <- unique(as.integer(round(seq(1, p, length.out = 2^16))))
  prior <- function(Y, vm) rbind(oneway_fit(Y, d$g, variance_model = vm)$prior$table)
  for (vm in c("equal", "group")) {
    all <- prior(d$Y, vm)
    expect_gt(min(all[, "df"]), 2)
    expect_equal(all[, c("df", "log_var")], prior(d$Y[, at], vm)[, c("df", "log_var")],
                 tolerance = 1e-12, label = vm)
  }
})

test_that("a feature with a gross outlier keeps its own variance, and the prior its scale", {
  # 2% of features with one observation 12 sds out: without the feature's own prior
  # degrees of freedom their inflated variance would be shrunk to the prior's, and their
  # outlier would read as a difference
  d <- null_features(c(3, 3), 4000, 4)
  hit <- 1:80
  d$Y[1, hit] <- d$Y[1, hit] + 12
  f <- oneway_fit(d$Y, d$g, variance_model = "group")
  pr <- f$prior$table
  expect_lt(abs(log(pr["a", "var"])), 0.15)
  inf <- Kandrel:::features_inference(f)
  expect_lt(max(inf$d0[hit, "a"]), 0.2 * pr["a", "df"])
  expect_gt(stats::median(inf$d0[-hit, "a"]), 0.9 * pr["a", "df"])
  # the features' own variance: their location variances are within a factor 2 of the
  # unmoderated fit's, and none of them is called at 0.01
  un <- oneway_fit(d$Y, d$g, variance_model = "group", moderate = FALSE)
  ratio <- inf$d[hit, "a"] / Kandrel:::features_inference(un)$d[hit, "a"]
  expect_true(all(ratio > 0.5 & ratio < 2))
  expect_equal(sum(f$omnibus$p.value[hit] < 0.01), 0)
  # by hand: the probability that a feature belongs to the prior is its tail
  # probability over the share of the features with a tail probability as small
  tail <- c(0.001, 0.2, 0.5, 0.9)
  expect_equal(Kandrel:::prior_belongs(c(1e-6, 0.2, 0.6, 0.95), tail, 4),
               c(1e-6 / (0.5 / 4), 0.2 / (1.5 / 4), 0.6 / (2.5 / 4), 1))
})

test_that("an effect's degrees of freedom are those of its combination of locations", {
  # the effects' closed form against the general combination, moderated (the priors'
  # share) and not
  d <- null_features(c(3, 4, 6, 5), 300, 6, sds = c(1, 2, 0.5, 1), feature_df = 4)
  for (mod in c(TRUE, FALSE)) {
    f <- oneway_fit(d$Y, d$g, method = "huber", variance_model = "group", moderate = mod)
    inf <- Kandrel:::features_inference(f, user_units = FALSE)
    et <- Kandrel:::features_effect_tests(f, inf)
    lev <- levels(d$g)
    for (j in lev) {
      w <- stats::setNames(ifelse(lev == j, 1 - 1 / 4, -1 / 4), lev)
      ce <- Kandrel:::combination_estimate(f, w, inf)
      expect_equal(unname(et$df[, j]), ce$df, tolerance = 1e-10, label = paste(mod, j))
      expect_equal(unname(et$statistic[, j]), unname(ce$statistic), tolerance = 1e-10)
    }
  }
})

test_that("a feature's inference does not depend on the features beside it", {
  # the location variances are formed in blocks of columns as wide as 2^16 elements
  # allow: 16 of the 20 groups at a time for 4000 features, all at once for a few
  set.seed(8)
  g <- gl(20, 8, labels = sprintf("g%02d", 1:20))
  Y <- matrix(rnorm(160 * 4000), 160) * rep(exp(seq(-1, 1, length.out = 20)), each = 8)
  at <- c(1:3, 2000, 3998:4000)
  for (cs in list(list(variance_model = "group"), list(method = "huber"),
                  list(method = "huber", variance_model = "group", moderate = FALSE))) {
    f <- suppressWarnings(do.call(oneway_fit, c(list(Y, g), cs)))
    whole <- Kandrel:::features_inference(f, user_units = FALSE)
    part <- Kandrel:::features_inference(Kandrel:::feature_rows(f, at), user_units = FALSE)
    label <- paste(unlist(cs), collapse = " ")
    for (nm in c("dz", "nu", "lambda", "nu_data", "d0"))
      expect_identical(whole[[nm]][at, , drop = FALSE], part[[nm]], label = paste(label, nm))
    expect_false(anyNA(part$nu), label = label)
  }
})

test_that("the simulated numbers of a design are exact where least squares is", {
  # a design for the log-variances that spans the groups is simulated like any robust
  # fit; with least squares its locations are the group means and its variances the
  # groups' own, which the simulation's controls know exactly
  counts <- c(3, 4, 6)
  Z <- diag(3)
  r <- Kandrel:::design_reference(list(method = "ls", type = "design", Z = Z), counts)
  expect_equal(r$v, 1 / counts, tolerance = 1e-12)
  # the degrees of freedom of the group variances and b_s (the unbiased variance's
  # n / (n - 1)) up to the little that the controls of their variances leave
  expect_equal(r$nu_s, counts - 1, tolerance = 1e-3)
  expect_equal(r$nu, counts - 1, tolerance = 1e-3)
  expect_equal(r$b_s, counts / (counts - 1), tolerance = 1e-3)
  # one variance, simulated as a robust fit would be: the scale's and the omnibus F's
  # degrees of freedom are n - K, up to what the controls leave
  r <- Kandrel:::simulate_reference(list(method = "ls", type = "equal"), counts)
  expect_equal(r$nu, rep(10, 3), tolerance = 1e-3)
  expect_equal(r$nu_f, rep(10, 3), tolerance = 1e-3)
  expect_equal(r$b, rep(1, 3), tolerance = 1e-3)
})

test_that("the omnibus F's simulated degrees of freedom err by their standard error, to the safe side", {
  # x is exactly F(2, 8) and shares its numerator and 8 of its denominator's 12 squares
  # with the control y, F(2, 12): the estimate is 8 less two standard errors, the
  # standard error is that of the estimates over repeated simulations, and the control
  # takes out much of the noise of x's own maximum-likelihood estimate
  skip_if_instrumented()
  set.seed(5)
  est <- t(replicate(40, {
    z <- matrix(rnorm(14 * 4000), 14)
    num <- colSums(z[1:2, ]^2) / 2
    x <- num / (colSums(z[3:10, ]^2) / 8)
    y <- num / (colSums(z[3:14, ]^2) / 12)
    nu <- Kandrel:::controlled_f_df(x, y, 2, 12)
    c(nu = nu, se = attr(nu, "se"), ml = Kandrel:::f_df(x, 2))
  }))
  centre <- log(est[, "nu"]) + 2 * est[, "se"]
  expect_lt(abs(mean(centre) - log(8)), 3 * sd(centre) / sqrt(40))
  expect_equal(mean(est[, "se"]), sd(centre), tolerance = 0.3)
  expect_lt(sd(centre), 0.8 * sd(log(est[, "ml"])))
})

test_that("robust fits refer their tests to their design's degrees of freedom", {
  # the reference of a design depends only on it, and leaves the caller's random numbers
  set.seed(5)
  y <- rnorm(9)
  g <- gl(3, 3)
  after_data <- .Random.seed
  f <- oneway_fit(y, g, method = "huber")
  expect_identical(.Random.seed, after_data)
  o <- summary(f)$omnibus
  # Huber's scale is less precise than the residual variance at 3 per group
  expect_gt(o$df2, 3)
  expect_lt(o$df2, 6)
  # a many-feature fit with the same design takes the same reference
  Y <- cbind(y, rnorm(9), rnorm(9))
  mf <- oneway_fit(Y, g, method = "huber", moderate = FALSE)
  expect_equal(mf$omnibus$df2[1], o$df2, tolerance = 1e-12)
  expect_equal(mf$omnibus$p.value[1], o$p.value, tolerance = 1e-10)
})

# The null cases: design, method, variance model, and the scenario of the data.
null_cases <- list(
  list(counts = c(3, 3), method = "ls", vm = "group", feature_df = 4),
  list(counts = c(3, 3, 3, 3), method = "huber", vm = "equal", feature_df = 4),
  list(counts = c(3, 4, 5), method = "ls", vm = "group", sds = c(1, 3, 0.5)),
  list(counts = c(4, 4), method = "huber", vm = "group", sds = c(1, 3), feature_df = 4),
  list(counts = c(4, 4), method = "huber", vm = "equal", outliers = 0.02),
  list(counts = c(3, 3, 3, 3), method = "huber", vm = "group"),
  list(counts = c(3, 3, 3, 3), method = "huber", vm = "group", outliers = 0.02),
  list(counts = c(8, 8), method = "tukey", vm = "equal", feature_df = 4),
  list(counts = c(8, 8, 8), method = "huber", vm = "group", sds = c(1, 3, 0.5),
       moderate = FALSE))

test_that("on null data the share of p < alpha is alpha", {
  # (moderated, and a variance per group without moderation at 8 a group; with outliers
  # the tests may be conservative, never liberal)
  skip_if_instrumented()
  for (i in seq_along(null_cases)) {
    cs <- null_cases[[i]]
    d <- null_features(cs$counts, 20000, 100 + i,
                       sds = if (is.null(cs$sds)) 1 else cs$sds,
                       feature_df = if (is.null(cs$feature_df)) Inf else cs$feature_df,
                       outliers = if (is.null(cs$outliers)) 0 else cs$outliers)
    f <- suppressWarnings(oneway_fit(d$Y, d$g, method = cs$method, variance_model = cs$vm,
                                     moderate = !isFALSE(cs$moderate)))
    pc <- top_features(f, n = Inf, by = c("a", "b"))$p.value
    ps <- list(omnibus = f$omnibus$p.value, contrast = pc)
    for (test in names(ps)) {
      label <- sprintf("%s %s %s %s", paste(cs$counts, collapse = "+"), cs$method, cs$vm,
                       test)
      low <- if (is.null(cs$outliers)) 0.8 else 0
      for (alpha in c(0.05, 0.01)) {
        r <- mean(ps[[test]] < alpha) / alpha
        expect_gt(r, low, label = paste(label, alpha))
        expect_lt(r, 1.2, label = paste(label, alpha))
      }
    }
  }
})

test_that("a variance design's tests count the groups it ties once", {
  # one variance for each pair of groups: groups a and b share theirs, so the contrast
  # b - a has that variance's degrees of freedom, not twice them as for independent
  # groups, and the omnibus test is F on the design's own; on null data neither is
  # liberal (the independent sums read 1.5 to 2.2 times alpha = 0.01)
  skip_if_instrumented()
  d <- null_features(c(6, 6, 6, 6), 20000, 31)
  Z <- cbind(1, c(0, 0, 1, 1))
  f <- oneway_fit(d$Y, d$g, variance_model = Z, moderate = FALSE)
  inf <- Kandrel:::features_inference(f)
  ab <- top_features(f, n = Inf, by = c("b", "a"), sort.by = "none")
  a1 <- inf$dz[, "a"]
  a2 <- inf$dz[, "b"]
  expect_equal(ab$df, unname((a1 + a2)^2 / (a1 / sqrt(inf$nu[, "a"]) + a2 / sqrt(inf$nu[, "b"]))^2),
               tolerance = 1e-12)
  expect_true(all(ab$df <= pmax(inf$nu[, "a"], inf$nu[, "b"]) * (1 + 1e-12)))
  expect_match(attr(top_features(f), "ranked_by"), "F on 3 and the variance design's")
  expect_true(all(f$omnibus$df2 < 20))
  ac <- top_features(f, n = Inf, by = c("c", "a"))$p.value
  for (alpha in c(0.05, 0.01)) {
    for (p in list(ab$p.value, ac)) {
      expect_gt(mean(p < alpha) / alpha, 0.8)
      expect_lt(mean(p < alpha) / alpha, 1.2)
    }
    expect_gt(mean(f$omnibus$p.value < alpha) / alpha, 0.6)
    expect_lt(mean(f$omnibus$p.value < alpha) / alpha, 1.2)
  }
})

test_that("a variance design's effects and contrasts: Satterthwaite's sums with its correlations", {
  # against the sums written out with R = cov2cor(Z (Z' N Z)^-1 Z') in full
  set.seed(4)
  K <- 5
  g <- factor(rep(letters[1:K], c(8, 9, 10, 8, 12)))
  Z <- cbind(1, c(0, 0, 1, 1, 1), 1:5 / 5)
  Y <- matrix(rnorm(47 * 30), 47)
  n <- as.numeric(table(g))
  R <- cov2cor(Z %*% solve(crossprod(Z * n, Z)) %*% t(Z))
  satterthwaite <- function(t, nu, R) {
    u <- t / sqrt(nu)
    rowSums(t)^2 / rowSums((u %*% R) * u)
  }
  for (m in c("ls", "huber")) {
    f <- oneway_fit(Y, g, method = m, variance_model = Z, moderate = FALSE)
    inf <- Kandrel:::features_inference(f)
    eff <- Kandrel:::effect_tests(inf, f$coefficients)
    for (j in 1:K) {
      cw <- rep(-1 / K, K)
      cw[j] <- 1 - 1 / K
      expect_equal(unname(eff$df[, j]),
                   unname(satterthwaite(inf$dz * rep(cw^2, each = 30), inf$nu, R)),
                   tolerance = 1e-12, label = paste(m, "effect", j))
    }
    ct <- top_features(f, n = Inf, by = c("e", "a"), sort.by = "none")
    expect_equal(ct$df, unname(satterthwaite(inf$dz[, c("a", "e")], inf$nu[, c("a", "e")],
                                             R[c(1, 5), c(1, 5)])),
                 tolerance = 1e-12, label = m)
  }
})

test_that("the biweight gives no p-values where its tests cannot be calibrated", {
  d <- null_features(c(3, 6, 5), 50, 9)
  f <- suppressWarnings(oneway_fit(d$Y, d$g, method = "tukey"))
  expect_true(all(is.na(f$omnibus$p.value)))
  expect_true(all(is.finite(f$omnibus$statistic)))
  expect_output(print(f), "50 features without p-values: the biweight's tests are not calibrated")
  one <- oneway_fit(d$Y[, 1], d$g, method = "tukey")
  expect_true(all(is.na(summary(one)$coefficients[, "Pr(>|t|)"])))
  expect_output(print(summary(one)), "No p-values: the biweight's tests are not calibrated")
  # six or more a group: p-values
  d4 <- null_features(c(6, 6), 50, 10)
  expect_false(anyNA(suppressWarnings(oneway_fit(d4$Y, d4$g, method = "tukey"))$omnibus$p.value))
})

test_that("the tests do not depend on the scale of the data", {
  # an exact power-of-two scaling, to the ends of double precision, moves no p-value
  d <- null_features(c(3, 4, 5), 60, 21, feature_df = 4)
  d$Y[, 1:10] <- d$Y[, 1:10] + c(rep(0, 7), rep(3, 5))
  for (cs in list(list(), list(method = "huber"), list(variance_model = "group"),
                  list(method = "huber", variance_model = "group"))) {
    label <- paste(unlist(cs), collapse = " ")
    ref <- suppressWarnings(do.call(oneway_fit, c(list(d$Y, d$g), cs)))
    one <- summary(suppressWarnings(do.call(oneway_fit, c(list(d$Y[, 1], d$g), cs))))
    for (e in c(-1000, 1000)) {
      f <- suppressWarnings(do.call(oneway_fit, c(list(d$Y * 2^e, d$g), cs)))
      expect_equal(f$omnibus$p.value, ref$omnibus$p.value, tolerance = 1e-10, label = label)
      expect_equal(top_features(f, n = Inf, by = c("c", "a"), sort.by = "none")$p.value,
                   top_features(ref, n = Inf, by = c("c", "a"), sort.by = "none")$p.value,
                   tolerance = 1e-10, label = label)
      expect_equal(summary(f)$p.values, summary(ref)$p.values, tolerance = 1e-10)
      s <- summary(suppressWarnings(do.call(oneway_fit, c(list(d$Y[, 1] * 2^e, d$g), cs))))
      expect_equal(s$coefficients[, "Pr(>|t|)"], one$coefficients[, "Pr(>|t|)"],
                   tolerance = 1e-10, label = paste(label, e))
      expect_equal(s$omnibus$p.value, one$omnibus$p.value, tolerance = 1e-10)
      expect_true(all(s$coefficients[, "Std. Error"] > 0))
    }
  }
})

test_that("the tests of 50,000 groups have no integer overflow", {
  set.seed(22)
  K <- 50000L
  # one response, 8 a group: Alexander and Govern's test
  g <- gl(K, 8L)
  y <- rnorm(8L * K) * rep(c(1, 2), each = 8L)
  f <- oneway_fit(y, g, variance_model = "group")
  expect_silent(a <- anova(f))
  expect_true(is.finite(a[["Pr(>F)"]]))
  # many features, 2 a group, moderated: Welch's F with the priors' share, whose
  # denominator has K^2
  g <- gl(K, 2L)
  y <- rnorm(2L * K) * rep(c(1, 2), K)
  m <- expect_silent(oneway_fit(cbind(y, rev(y), 2 * y + 1), g, variance_model = "group"))
  expect_true(all(is.finite(m$omnibus$p.value)))
  expect_true(all(m$omnibus$df2 > 0))
})

test_that("a robust fit of thousands of groups has its tests", {
  # the reference of a design is kept under a key of every group's count (12,000
  # characters here)
  set.seed(23)
  g <- gl(6000L, 8L)
  y <- rnorm(48000L)
  for (vm in c("equal", "group")) {
    s <- summary(oneway_fit(y, g, method = "huber", variance_model = vm))
    expect_true(is.finite(s$omnibus$p.value), label = vm)
  }
})

test_that("at two groups a robust fit's omnibus test is the test of its effects", {
  # the omnibus test has degrees of freedom of its own (its F's tails), which at two
  # groups every test of the fit shares: it is the same test
  set.seed(8)
  g <- gl(2, 6)
  Y <- matrix(rnorm(12 * 3), 12)
  for (m in c("huber", "tukey")) {
    s <- summary(oneway_fit(Y[, 1], g, method = m))
    expect_equal(s$omnibus$df2, s$df_t, label = m)
    expect_equal(s$omnibus$p.value, s$coefficients[2L, "Pr(>|t|)"], tolerance = 1e-10)
    mf <- oneway_fit(Y, g, method = m, moderate = FALSE)
    tt <- top_features(mf, n = Inf, by = levels(g), sort.by = "none")
    expect_equal(tt$p.value, mf$omnibus$p.value, tolerance = 1e-10, label = m)
    expect_equal(mf$omnibus$p.value[1L], s$omnibus$p.value, tolerance = 1e-10)
  }
})

test_that("robust fits of many groups are their columns' fits; one prior tail serves every group", {
  set.seed(31)
  K <- 6000L
  g <- gl(K, 2L)
  Y <- matrix(rnorm(6L * K), 2L * K) * rep(c(1, 3, 1), each = 2L * K)
  for (vm in c("equal", "group")) {
    m <- oneway_fit(Y, g, method = "huber", variance_model = vm)
    expect_true(all(is.finite(m$omnibus$p.value)), label = vm)
    for (j in c(1L, 2L)) {
      s <- oneway_fit(Y[, j], g, method = "huber", variance_model = vm)
      expect_identical(unname(m$locations[j, ]), unname(s$locations), label = vm)
      expect_identical(unname(m$group_variances[j, ]), unname(s$group_variances), label = vm)
    }
  }
  # with more groups than have priors of their own, the groups share d0 and one tail:
  # their prior degrees of freedom at once are those of each group alone
  prior <- m$prior
  expect_length(prior$tails, 1L)
  cols <- c(3L, 10L, 4000L)
  S2 <- matrix(exp(rnorm(300L, 0, 2)), 100L)
  D <- matrix(sample(c(1, 2, 5), 300L, TRUE), 100L)
  lu <- rnorm(100L)
  one <- S2
  for (j in seq_along(cols))
    one[, j] <- Kandrel:::feature_d0(prior, prior$table[cols[j], ], cols[j], S2[, j], D[, j], lu)
  expect_lt(min(one), prior$table[1L, "df"])
  expect_identical(Kandrel:::feature_d0_groups(prior, cols, S2, D, lu), one)
})
