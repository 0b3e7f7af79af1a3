# The one-way fit of many features in one call: every feature's fit against the
# one-response fit of its column (bit for bit where the same kernels run in the same
# order), the peers (lm, MASS::rlm, nlme::gls), statuses and missing values, layouts,
# inference, methods and bad input.

# 280 features of 24 observations in 4 groups (two draws of 140) with the difficulties
# of real data: effects, gross outliers, ties, constant groups and features, missing
# values (an empty group, too few observations, groups of 2 and of 1), an infinite
# value, extreme scales and a large shift, heavy tails.
fx_features <- local({
  n <- 24L
  g <- factor(rep(c("ctl", "a", "b", "c"), each = 6L), levels = c("ctl", "a", "b", "c"))
  block <- function(seed) {
    set.seed(seed)
    p <- 140L
    Y <- matrix(rnorm(n * p), n, p) * rep(exp(rnorm(p)), each = n) +
      rep(rnorm(p, 0, 5), each = n)
    Y[g == "b", 1:30] <- Y[g == "b", 1:30] + 2
    Y[g == "c", 11:20] <- Y[g == "c", 11:20] - 3
    Y[cbind(sample.int(n, 30L, replace = TRUE), 31:60)] <- Y[cbind(sample.int(n, 30L, replace = TRUE), 31:60)] + 40
    Y[cbind(sample.int(n, 10L, replace = TRUE), 51:60)] <- -60
    Y[, 61:70] <- round(Y[, 61:70])
    Y[g == "a", 71:73] <- 5
    Y[, 74] <- 2
    for (j in 75:85) Y[sample.int(n, sample.int(3L, 1L)), j] <- NA
    Y[g == "c", 86] <- NA
    Y[-c(1, 7, 13, 19), 87] <- NA
    for (j in 88:92) Y[c(1:4, 7:10), j] <- NA
    Y[c(1:5, 13:15), 93] <- NA
    Y[3, 94] <- Inf
    Y[, 95] <- Y[, 95] * 2^300
    Y[, 96] <- Y[, 96] * 1e-200
    Y[, 97] <- -Y[, 97] * 2^-40
    Y[, 98] <- Y[, 98] + 1e12
    Y[, 99:140] <- matrix(rt(n * 42L, df = 2), n, 42L)
    Y[g == "ctl", 99:110] <- Y[g == "ctl", 99:110] + 4
    Y
  }
  # two draws of the same difficulties: 280 features
  Y <- cbind(block(20261221), block(20261222))
  colnames(Y) <- sprintf("gene%03d", seq_len(ncol(Y)))
  list(Y = Y, g = g, n = n, p = ncol(Y))
})

fitted_statuses <- c("ok", "no convergence", "group without weight",
                     "group variance undefined")

# The observations of column j that its fit takes: those not missing, and with prior
# weights W (in the layout of Y) those of positive weight.
single_rows <- function(Y, j, W = NULL) !is.na(Y[, j]) & (if (is.null(W)) TRUE else W[, j] > 0)

# The one-response fit of column j (its missing observations left out, the levels of
# the groups kept; with prior weights W, those of weight 0 left out too, the others
# weighted), or the error it stops with.
single_fit <- function(Y, g, j, ..., W = NULL) {
  ok <- single_rows(Y, j, W)
  tryCatch(suppressWarnings(oneway_fit(Y[ok, j], g[ok], ...,
                                       weights = if (!is.null(W)) W[ok, j])),
           error = function(e) e)
}

# Each feature against the one-response fit of its column: the same results, bit for
# bit (`exact`) or to 1e-12 relative; a feature that the one-response fit refuses has a
# status other than a fit's and NA results. The features are compared one by one and
# the differences collected, so that one expectation reports every feature that differs
# (with what differs) and the count of refused features is returned.
expect_single_fits <- function(fit, Y, g, exact, label, ..., W = NULL) {
  refused <- 0L
  bad <- character()
  lev <- levels(g)
  same <- function(a, b) if (exact) identical(a, b, num.eq = FALSE) else
    isTRUE(all.equal(a, b, tolerance = 1e-12))
  for (j in seq_len(ncol(Y))) {
    s <- single_fit(Y, g, j, ..., W = W)
    ok <- single_rows(Y, j, W)
    status <- as.character(fit$status[j])
    if (inherits(s, "error")) {
      refused <- refused + 1L
      if (status %in% fitted_statuses || !all(is.na(fit$coefficients[j, ])))
        bad <- c(bad, sprintf("feature %d: refused alone (%s), status %s", j,
                              conditionMessage(s), status))
      next
    }
    if (!status %in% fitted_statuses)
      bad <- c(bad, sprintf("feature %d: fitted alone, status %s", j, status))
    got <- list(coef = fit$coefficients[j, ], se = fit$se[j, ],
                locations = fit$locations[j, ],
                location_variances = fit$location_variances[j, ],
                group_variances = fit$group_variances[j, ], intercept = fit$intercept[[j]],
                scale = fit$scale[[j]], gamma = if (!is.null(s$gamma)) fit$gamma[j, ],
                residuals = residuals(fit)[ok, j], fitted = fitted(fit)[ok, j],
                objective = if (!is.null(s$objective))
                  c(fit$objective[[j]], fit$variance_factor[[j]]),
                converged = unname(fit$converged[j]),
                rejected = lev[fit$rejected[j, ]],
                variance_undefined = lev[fit$variance_undefined[j, ]])
    want <- list(coef = s$coefficients, se = s$se, locations = s$locations,
                 location_variances = s$location_variances,
                 group_variances = s$group_variances, intercept = s$intercept,
                 scale = s$scale, gamma = s$gamma, residuals = residuals(s),
                 fitted = fitted(s),
                 objective = if (!is.null(s$objective)) c(s$objective, s$variance_factor),
                 converged = s$converged, rejected = s$rejected,
                 variance_undefined = as.character(s$variance_undefined))
    if (exact) {
      got$iterations <- unname(fit$iterations[j])
      want$iterations <- s$iterations
    }
    for (nm in names(want))
      if (!same(unname(got[[nm]]), unname(want[[nm]])))
        bad <- c(bad, sprintf("feature %d: %s differs", j, nm))
  }
  expect(!length(bad), sprintf("%s: %d difference%s from the one-response fits:\n%s",
                               label, length(bad), if (length(bad) == 1L) "" else "s",
                               paste(head(bad, 20L), collapse = "\n")))
  refused
}

test_that("every feature's fit is the one-response fit of its column", {
  Y <- fx_features$Y
  g <- fx_features$g
  Z <- cbind(1, c(0, 0, 1, 1))
  cases <- list(
    list(method = "ls", variance_model = "equal", exact = TRUE),
    list(method = "huber", variance_model = "equal", exact = TRUE),
    list(method = "tukey", variance_model = "equal", exact = TRUE),
    list(method = "huber", variance_model = "equal", k = 1, exact = TRUE),
    list(method = "ls", variance_model = "group", exact = TRUE),
    list(method = "huber", variance_model = "group", exact = TRUE),
    list(method = "tukey", variance_model = "group", exact = TRUE),
    # a design's Newton system is solved by elimination here, by LAPACK there
    list(method = "ls", variance_model = Z, exact = FALSE),
    list(method = "huber", variance_model = Z, exact = FALSE))
  for (cs in cases) {
    exact <- cs$exact
    cs$exact <- NULL
    label <- paste(cs$method, if (is.matrix(cs$variance_model)) "design" else
      cs$variance_model, if (!is.null(cs$k)) paste("k =", cs$k))
    fit <- suppressWarnings(do.call(oneway_fit, c(list(Y, g), cs)))
    refused <- do.call(expect_single_fits, c(list(fit, Y, g, exact, label), cs))
    # the difficult features are there: some refused, the others fitted
    expect_gt(refused, 7L)
    expect_gt(sum(fit$status %in% fitted_statuses), 240L)
  }
  # more groups than features: the reductions over a feature's groups take their other
  # path (one pass over the groups of each feature instead of a loop over the groups;
  # with locations beyond 2^990, also the largest location of each feature)
  set.seed(77)
  g20 <- gl(20L, 4L)
  Y20 <- matrix(rnorm(80L * 7L), 80L) * rep(c(1, 10, 1e-3, 1, 2^400, 1, 2^1012), each = 80L)
  Y20[cbind(c(3, 17, 40), c(1, 4, 6))] <- 50
  for (cs in list(list(method = "ls"), list(method = "huber"),
                  list(method = "tukey", variance_model = "group"))) {
    fit <- suppressWarnings(do.call(oneway_fit, c(list(Y20, g20), cs)))
    expect_equal(do.call(expect_single_fits, c(list(fit, Y20, g20, TRUE,
                                                    paste("20 groups", cs$method)), cs)), 0L)
  }
})

# 43 features of fx_features, one or more of each of its difficulties, and their prior
# weights: precision weights over two orders of magnitude, 0 in a few places (on the
# infinite value of gene094, on a missing value of gene075 and on one observation of
# gene001 and of gene033; every new pattern of counts is a design whose reference
# distributions are simulated), every observation of group "a" weighted 0 in gene020,
# and gene021 weighted 1 throughout.
fx_weights <- local({
  set.seed(20270104)
  cols <- c(1:4, 11:14, 20:21, 31:34, 51:54, 61:62, 71:76, 86:102)
  Y <- fx_features$Y[, cols]
  W <- matrix(exp(runif(length(Y), -2.3, 2.3)), nrow(Y), dimnames = dimnames(Y))
  W[2, "gene001"] <- W[8, "gene033"] <- 0
  W[3, "gene094"] <- 0
  W[which(is.na(Y[, "gene075"]))[1L], "gene075"] <- 0
  W[fx_features$g == "a", "gene020"] <- 0
  W[, "gene021"] <- 1
  list(Y = Y, W = W, few = sprintf("gene%03d", c(1, 2, 11, 20, 21, 31, 33, 51, 61, 71, 74,
                                                75, 86, 87, 94, 95, 98, 99, 100)))
})

test_that("every feature's weighted fit is the one-response fit of its column with its weights", {
  Y <- fx_weights$Y
  W <- fx_weights$W
  g <- fx_features$g
  Z <- cbind(1, c(0, 0, 1, 1))
  # (the robust variance models, whose one-response fits take longest, on 19 of them)
  few <- fx_weights$few
  cases <- list(
    list(method = "ls", variance_model = "equal", exact = TRUE),
    list(method = "huber", variance_model = "equal", exact = TRUE),
    list(method = "tukey", variance_model = "equal", exact = TRUE),
    list(method = "ls", variance_model = "group", exact = TRUE),
    list(method = "huber", variance_model = "group", exact = TRUE, cols = few),
    list(method = "tukey", variance_model = "group", exact = TRUE, cols = few),
    list(method = "ls", variance_model = Z, exact = FALSE),
    list(method = "huber", variance_model = Z, exact = FALSE, cols = few))
  for (cs in cases) {
    exact <- cs$exact
    cols <- if (is.null(cs$cols)) colnames(Y) else cs$cols
    cs$exact <- cs$cols <- NULL
    label <- paste("weighted", cs$method, if (is.matrix(cs$variance_model)) "design" else
      cs$variance_model)
    fit <- suppressWarnings(do.call(oneway_fit, c(list(Y[, cols], g), cs,
                                                  list(weights = W[, cols]))))
    refused <- do.call(expect_single_fits, c(list(fit, Y[, cols], g, exact, label), cs,
                                             list(W = W[, cols])))
    expect_gt(refused, 3L)
    expect_gt(sum(fit$status %in% fitted_statuses), length(cols) / 2)
    # the infinite value weighted 0 is left out; a group weighted 0 is empty
    expect_true(fit$status[["gene094"]] %in% fitted_statuses, label = label)
    expect_identical(as.character(fit$status[["gene020"]]), "empty group", label = label)
  }
  # least squares is lm's weighted least squares (zero weights left out of its degrees
  # of freedom too), with sum-to-zero effects
  fit <- suppressWarnings(oneway_fit(Y, g, weights = W, moderate = FALSE))
  for (j in c("gene001", "gene012", "gene033", "gene061", "gene075", "gene099")) {
    l <- summary(lm(Y[, j] ~ g, weights = W[, j], contrasts = list(g = "contr.sum")))
    expect_equal(unname(c(fit$intercept[j], fit$coefficients[j, 1:3])),
                 unname(l$coefficients[, 1]), tolerance = 1e-10, label = paste("lm", j))
    expect_equal(unname(fit$se[j, 1:3]), unname(l$coefficients[-1L, 2]), tolerance = 1e-10,
                 label = paste("lm se", j))
    expect_equal(unname(fit$scale[j]), l$sigma, tolerance = 1e-10)
    expect_identical(unname(fit$df.residual[j]), as.integer(l$df[2L]))
  }
  expect_output(print(fit), "least squares, with prior weights")
})

test_that("weights take every layout and interface, per element or per observation", {
  Y <- fx_weights$Y[, fx_weights$few]
  W <- fx_weights$W[, fx_weights$few]
  g <- fx_features$g
  strip <- function(f) f[setdiff(names(f), c("call", "y", "weights", "features", "missing",
                                             "names"))]
  for (cs in list(list(method = "huber"), list(method = "ls", variance_model = "group"))) {
    ref <- suppressWarnings(do.call(oneway_fit, c(list(Y, g, weights = W), cs)))
    # features in rows, the formula interface (weights looked up in data), chunks of 9
    rows <- suppressWarnings(do.call(oneway_fit, c(list(t(Y), g, weights = t(W),
                                                        features = "rows"), cs)))
    dat <- list(Y = Y, g = g, W = W)
    form <- suppressWarnings(do.call(oneway_fit, c(list(Y ~ g, dat, weights = quote(W)), cs)))
    chunks <- suppressWarnings(do.call(oneway_fit, c(list(Y, g, weights = W, chunk_size = 9),
                                                     cs)))
    expect_bits(strip(rows), strip(ref))
    expect_bits(strip(form), strip(ref))
    expect_bits(strip(chunks), strip(ref))
    # a weight 0 leaves its element out as a missing value does
    Yna <- Y
    Yna[W == 0] <- NA
    Wpos <- W
    Wpos[W == 0] <- 1
    na <- suppressWarnings(do.call(oneway_fit, c(list(Yna, g, weights = Wpos), cs)))
    expect_bits(strip(na), strip(ref))
  }
  # one weight per observation is the matrix of it repeated for every feature
  w <- W[, 2]
  Wrep <- matrix(w, nrow(Y), ncol(Y))
  for (cs in list(list(method = "ls"), list(method = "huber", features = "rows"))) {
    lay <- function(x) if (identical(cs$features, "rows")) t(x) else x
    a <- suppressWarnings(do.call(oneway_fit, c(list(lay(Y), g, weights = w), cs)))
    b <- suppressWarnings(do.call(oneway_fit, c(list(lay(Y), g, weights = lay(Wrep)), cs)))
    expect_bits(strip(a), strip(b))
  }
  # an observation whose group is NA leaves with its weights; subset selects them
  gna <- g
  gna[5] <- NA
  a <- suppressWarnings(oneway_fit(Y, gna, weights = W))
  b <- suppressWarnings(oneway_fit(Y[-5, ], g[-5], weights = W[-5, ]))
  expect_bits(a$coefficients, b$coefficients)
  sub <- suppressWarnings(oneway_fit(Y ~ g, weights = W, subset = -5))
  expect_bits(sub$se, b$se)
})

test_that("bad weights are refused by name", {
  Y <- fx_features$Y[, 1:6]
  g <- fx_features$g
  W <- matrix(1, 24, 6)
  with_value <- function(i, v) {
    W[i] <- v
    W
  }
  cases <- list(
    list(with_value(8, -1), "oneway_fit: 'weights' must be finite and not negative \\(a weight 0 leaves its element out\\): it has -1 at \\[8, 1\\]"),
    list(with_value(30, NA), "it has NA at \\[6, 2\\]"),
    list(with_value(3, Inf), "it has Inf at \\[3, 1\\]"),
    list(c(rep(1, 23), NaN), "it has NaN at position 24"),
    list(W[, -1], "'weights' is a 24 x 5 matrix and 'y' 24 x 6: a matrix of weights has the shape of 'y'"),
    list(t(W), "'weights' is a 6 x 24 matrix"),
    list(rep(1, 6), "'weights' has 6 elements, 'y' has 24 observations \\(its rows\\)"),
    list(rep("a", 24), "'weights' must be a numeric matrix of the shape of 'y'"),
    list(factor(rep(1, 24)), "'weights' must be a numeric matrix"))
  for (cs in cases)
    expect_error(oneway_fit(Y, g, weights = cs[[1L]]), cs[[2L]])
  expect_error(oneway_fit(t(Y), g, features = "rows", weights = rep(1, 6)),
               "'weights' has 6 elements, 'y' has 24 observations \\(its columns\\)")
  expect_error(oneway_fit(Y ~ g, weights = -W), "oneway_fit: 'weights' must be finite and not negative")
})

test_that("features on which the iteration cycles or loses its scale are their column fits", {
  # the data of test-fit-hostile.R's stuck iterations, each next to features that
  # converge at once, which must keep their steps
  set.seed(808)
  d <- list(y = c(0.467248845241038, 0.451539339896291, -0.728825026941307,
                  -0.162074161242465, -0.0303070029215212), g = factor(c(1, 1, 2, 2, 2)))
  Y <- cbind(d$y, matrix(rnorm(20), 5), d$y * 2^-30)
  fit <- oneway_fit(Y, d$g, method = "tukey")
  expect_identical(as.character(fit$status), rep("ok", 6L))
  expect_equal(expect_single_fits(fit, Y, d$g, TRUE, "cycle", method = "tukey"), 0L)
  g <- gl(3, 6)
  ties <- rep(c(0, 0, 0, 0, 1, -1), 3) + rep(1:3, each = 6)
  Y <- cbind(matrix(rnorm(36), 18), ties, rnorm(18))
  expect_warning(fit <- oneway_fit(Y, g, method = "huber", k_scale = 1.2),
                 "1 scale step failed")
  expect_identical(as.character(fit$status), c("ok", "ok", "scale step failed", "ok"))
  expect_equal(expect_single_fits(fit, Y, g, TRUE, "ties", method = "huber",
                                  k_scale = 1.2), 1L)
})

test_that("Huber's scale step of a subset of features keeps each clipped count with its feature", {
  # k = 0.3 clips every residual of the first group of features 4, 8 and 12 at the start
  # (no joint step there: those features take the separate steps), and at k_scale = 2
  # the last feature has no residual clipped in the scale step while the first, with
  # its outliers, has three: a count that slid along the features would show
  set.seed(12)
  g <- gl(3, 4)
  Y <- matrix(rnorm(12 * 12), 12)
  for (j in c(4, 8, 12))
    Y[, j] <- c(c(-0.5, -0.45, 0.45, 0.5) * (0.5 + j / 8), -0.1, 0, 0.05, 3, -0.2, 0, 0.1, -3)
  Y[c(1, 5, 9), 1] <- c(8, -9, 10)
  fit <- oneway_fit(Y, g, method = "huber", k = 0.3, k_scale = 2)
  expect_identical(as.character(fit$status), rep("ok", 12L))
  expect_equal(expect_single_fits(fit, Y, g, TRUE, "subset", method = "huber", k = 0.3,
                                  k_scale = 2), 0L)
})

test_that("a group whose biweight weights all vanish under a variance design keeps its location", {
  # level d's observations lie beyond the rejection point at the variance that the
  # design shares between c and d: as in the one-response fit, d keeps its median and
  # the feature is "group without weight"
  set.seed(4)
  y <- c(rnorm(30), -100, -99, 99, 100)
  g <- factor(rep(c("a", "b", "c", "d"), c(10, 10, 10, 4)))
  Y <- cbind(y, rnorm(34), y * 2)
  Z <- cbind(1, c(0, 0, 1, 1))
  fit <- suppressWarnings(oneway_fit(Y, g, method = "tukey", variance_model = Z))
  expect_identical(as.character(fit$status),
                   c("group without weight", "ok", "group without weight"))
  expect_identical(unname(fit$locations[c(1, 3), "d"]), c(0, 0))
  expect_equal(expect_single_fits(fit, Y, g, FALSE, "lost", method = "tukey",
                                  variance_model = Z), 0L)
})

test_that("the layouts and interfaces give the same bits; missing values stay per feature", {
  Y <- fx_features$Y
  g <- fx_features$g
  f1 <- suppressWarnings(oneway_fit(Y, g, method = "huber"))
  f2 <- suppressWarnings(oneway_fit(t(Y), g, method = "huber", features = "rows"))
  d <- data.frame(g = g)
  d$Y <- Y
  f3 <- suppressWarnings(oneway_fit(Y ~ g, data = d, method = "huber"))
  for (nm in c("coefficients", "se", "scale", "iterations", "status")) {
    expect_identical(f2[[nm]], f1[[nm]], label = nm)
    expect_identical(f3[[nm]], f1[[nm]], label = nm)
  }
  expect_identical(residuals(f2), t(residuals(f1)))
  Yt <- t(Y)
  f2f <- suppressWarnings(oneway_fit(Yt ~ g, method = "huber", features = "rows"))
  expect_identical(f2f$coefficients, f2$coefficients)
  expect_identical(rownames(coef(f1)), colnames(Y))
  twice <- oneway_fit(cbind(a = Y[, 1], a = Y[, 2]) ~ g)
  expect_identical(rownames(coef(twice)), c("a", "a.1"))
  expect_identical(unname(coef(twice)["a.1", ]), unname(oneway_fit(Y[, 2], g)$coefficients))
  expect_identical(colnames(coef(f1)), levels(g))
  # the formula's subset selects observations; a missing group leaves its observation out
  g2 <- g
  g2[5] <- NA
  d$g2 <- g2
  f4 <- suppressWarnings(oneway_fit(Y ~ g2, data = d, subset = -24))
  f5 <- suppressWarnings(oneway_fit(Y[-c(5, 24), ], g[-c(5, 24)]))
  expect_identical(f4$coefficients, f5$coefficients)
  expect_identical(length(f4$na.action), 2L)
  # na.omit drops every observation with a missing value, as lm does with a matrix
  f6 <- suppressWarnings(oneway_fit(Y[, 75:80] ~ g, na.action = na.omit))
  miss <- which(rowSums(is.na(Y[, 75:80])) > 0)
  expect_identical(unname(f6$n), rep(24L - length(miss), 6L))
  expect_error(oneway_fit(Y[, 75:80] ~ g, na.action = na.fail), "na.fail")
  # a feature's missing values change its own counts only
  expect_identical(unname(f1$counts[76, ]), tabulate(g[!is.na(Y[, 76])], 4L))
  expect_identical(unname(f1$counts[1, ]), rep(6L, 4L))
  expect_identical(f1$missing, sum(is.na(Y)))
})

test_that("least squares has the same bits in either layout, with or without missing values elsewhere", {
  # The whole matrix has missing and infinite values (its elements are then gathered
  # one by one); the features without any, alone, are the whole matrix, whose centres
  # and powers are taken by position: each feature's results must not depend on which.
  Y <- fx_features$Y
  g <- fx_features$g
  clean <- which(colSums(!is.finite(Y)) == 0)
  pick <- function(fit, j) {
    u <- fit$units
    list(coef = fit$coefficients[j, ], se = fit$se[j, ], loc = fit$locations[j, ],
         lv = fit$location_variances[j, ], gv = fit$group_variances[j, ],
         intercept = fit$intercept[j], scale = fit$scale[j], status = fit$status[j],
         omnibus = fit$omnibus[j, c("statistic", "df1", "df2", "p.value")],
         median = u$median[j, ], m = u$m[j, ], e = u$e[j],
         pre = u$pre[j])
  }
  for (vm in c("equal", "group")) {
    whole <- suppressWarnings(oneway_fit(Y, g, variance_model = vm, moderate = FALSE))
    rows <- suppressWarnings(oneway_fit(t(Y), g, variance_model = vm, features = "rows",
                                        moderate = FALSE))
    expect_identical(pick(rows, seq_len(ncol(Y))), pick(whole, seq_len(ncol(Y))), label = vm)
    expect_identical(residuals(rows), t(residuals(whole)), label = vm)
    for (size in c(ncol(Y), 37L)) {
      cols <- suppressWarnings(oneway_fit(Y[, clean], g, variance_model = vm, moderate = FALSE,
                                          chunk_size = size))
      rws <- suppressWarnings(oneway_fit(t(Y[, clean]), g, variance_model = vm, moderate = FALSE,
                                         features = "rows", chunk_size = size))
      label <- paste(vm, size)
      expect_identical(pick(cols, seq_along(clean)), pick(whole, clean), label = label)
      expect_identical(pick(rws, seq_along(clean)), pick(whole, clean), label = label)
      expect_identical(residuals(rws), t(residuals(whole)[, clean]), label = label)
    }
  }
})

test_that("the fit is the same, bit for bit, whatever the chunks of features", {
  Y <- fx_features$Y
  g <- fx_features$g
  # chunks of one feature, of a prime number that splits the difficult features, and all
  cases <- list(list(method = "ls", variance_model = "equal"),
                list(method = "huber", variance_model = "equal"),
                list(method = "tukey", variance_model = "group"),
                list(method = "huber", variance_model = cbind(1, c(0, 0, 1, 1))))
  for (cs in cases) {
    whole <- suppressWarnings(do.call(oneway_fit, c(list(Y, g), cs)))
    for (size in c(1, 37)) {
      part <- suppressWarnings(do.call(oneway_fit, c(list(Y, g, chunk_size = size), cs)))
      whole$call <- part$call <- NULL
      expect_identical(part, whole, label = paste(cs$method, size))
    }
  }
  # a block of features that are all refused leaves its variance parameters NA
  Yr <- Y[, c(74, 1:3)]
  ga <- suppressWarnings(oneway_fit(Yr, g, variance_model = "group", chunk_size = 1))
  expect_identical(ga$gamma, suppressWarnings(oneway_fit(Yr, g, variance_model = "group"))$gamma)
  expect_true(all(is.na(ga$gamma[1, ])))
  expect_error(oneway_fit(Y, g, chunk_size = 0), "oneway_fit: 'chunk_size' must be a whole number")
  expect_error(oneway_fit(Y, g, chunk_size = 2.5), "'chunk_size'")
})

test_that("a feature whose standard errors exceed the double range is not representable", {
  # one observation in each of two groups, a third group spanning the double range:
  # the one-response fit refuses it, the others are fitted as alone
  g <- factor(c("a", "b", "c", "c"))
  Y <- cbind(big = c(5, 7, 1.79e308, -1.79e308), plain = c(1, 2, 3, 5))
  expect_error(oneway_fit(Y[, 1], g), "not finite in the units of 'y'")
  for (rows in c(FALSE, TRUE)) {
    f <- suppressWarnings(oneway_fit(if (rows) t(Y) else Y, g,
                                     features = if (rows) "rows" else "columns"))
    expect_identical(as.character(f$status), c("not representable", "ok"))
    expect_true(all(is.na(c(f$coefficients[1, ], f$se[1, ], f$locations[1, ]))))
    one <- oneway_fit(Y[, 2], g)
    expect_identical(unname(f$se[2, ]), unname(one$se))
    expect_identical(unname(f$coefficients[2, ]), unname(one$coefficients))
  }
})

test_that("bad features get a status and NA results; the call warns once", {
  Y <- fx_features$Y[, c(1, 2, 74, 86, 87, 94, 71, 93)]
  g <- fx_features$g
  expect_warning(fit <- oneway_fit(Y, g, variance_model = "group"),
                 "6 of 8 features not fitted \\(1 constant, 1 constant in a group, 2 too few observations, 1 empty group, 1 non-finite value\\)")
  expect_identical(as.character(fit$status),
                   c("ok", "ok", "constant", "empty group", "too few observations",
                     "non-finite value", "constant in a group", "too few observations"))
  expect_true(all(is.na(fit$coefficients[3:8, ])))
  expect_true(all(is.finite(fit$se[1:2, ])))
  expect_true(all(is.na(fit$omnibus$p.value[3:8])))
  n_warn <- 0L
  withCallingHandlers(oneway_fit(Y, g, method = "tukey"),
                      warning = function(w) {
                        n_warn <<- n_warn + 1L
                        invokeRestart("muffleWarning")
                      })
  expect_identical(n_warn, 1L)
  # a feature that does not converge keeps its results and says so
  expect_warning(nc <- oneway_fit(fx_features$Y[, 31:35], g, method = "huber", maxit = 1),
                 "5 did not converge")
  expect_true(all(nc$status == "no convergence"))
  expect_true(all(is.finite(nc$coefficients)))
})

# lm's effects under sum-to-zero contrasts with the first group's effect derived, for a
# matrix response.
lm_features <- function(Y, g) {
  K <- nlevels(g)
  L <- rbind(-1, diag(K - 1L))
  fit <- lm(Y ~ g, contrasts = list(g = L))
  B <- coef(fit)[-1L, , drop = FALSE]
  U <- L %*% summary(fit)[[1L]]$cov.unscaled[-1L, -1L] %*% t(L)
  sigma <- vapply(summary(fit), function(s) s$sigma, 0)
  list(coef = t(L %*% B), se = outer(sigma, sqrt(diag(U))),
       F = vapply(summary(fit), function(s) s$fstatistic[["value"]], 0))
}

test_that("least squares agrees with lm, Huber with MASS::rlm, group variances with gls", {
  Y <- fx_features$Y[, c(1:30, 99:110)]
  g <- fx_features$g
  fit <- oneway_fit(Y, g, moderate = FALSE)
  ref <- lm_features(Y, g)
  expect_equal(unname(fit$coefficients), unname(ref$coef), tolerance = 1e-10)
  expect_equal(unname(fit$se), unname(ref$se), tolerance = 1e-10)
  expect_equal(unname(fit$omnibus$statistic), unname(ref$F), tolerance = 1e-10)
  hub <- suppressWarnings(oneway_fit(Y, g, method = "huber"))
  for (j in seq(1L, ncol(Y), by = 3L)) {
    r <- MASS::rlm(Y[, j] ~ g - 1, psi = MASS::psi.huber, k = 1.345, scale.est = "Huber",
                   k2 = 1.345, acc = 1e-14, maxit = 1000)
    expect_equal(unname(hub$locations[j, ]), unname(coef(r)), tolerance = 1e-7,
                 label = paste("rlm locations", j))
    expect_equal(unname(hub$scale[j]), r$s, tolerance = 1e-7, label = paste("rlm scale", j))
  }
  grp <- oneway_fit(Y, g, variance_model = "group")
  for (j in seq(2L, ncol(Y), by = 5L)) {
    d <- data.frame(y = Y[, j], g = g)
    r <- nlme::gls(y ~ g - 1, data = d, weights = nlme::varIdent(form = ~ 1 | g),
                   method = "ML",
                   control = nlme::glsControl(tolerance = 1e-12, opt = "optim",
                                              msTol = 1e-14))
    sd_g <- r$sigma * c(1, coef(r$modelStruct$varStruct, unconstrained = FALSE,
                                allCoef = FALSE))
    names(sd_g) <- c(levels(g)[1L], names(coef(r$modelStruct$varStruct,
                                                  unconstrained = FALSE)))
    expect_equal(unname(grp$locations[j, ]), unname(coef(r)), tolerance = 1e-6,
                 label = paste("gls locations", j))
    expect_equal(unname(sqrt(grp$group_variances[j, levels(g)])),
                 unname(sd_g[levels(g)]), tolerance = 1e-6, label = paste("gls sd", j))
  }
})

test_that("the tests of every feature, adjusted across features, and the top table", {
  Y <- fx_features$Y[, c(1:40, 99:140)]
  g <- fx_features$g
  fit <- oneway_fit(Y, g, moderate = FALSE)
  om <- fit$omnibus
  # the Wald test of equal locations: sum of (m - mbar)^2 / d about the weighted mean
  j <- 7L
  m <- fit$locations[j, ]
  d <- fit$location_variances[j, ]
  mbar <- loop_sum(m / d) / loop_sum(1 / d)
  W <- loop_sum((m - mbar)^2 / d)
  # equal variances: F = W / (K - 1) on K - 1 and n - K, as the one-response fit
  expect_equal(om$statistic[j], W / 3, tolerance = 1e-12)
  expect_equal(om$p.value[j], pf(W / 3, 3, fit$df.residual[j], lower.tail = FALSE),
               tolerance = 1e-12)
  expect_identical(om$adj.p.value, p.adjust(om$p.value, "BH"))
  top <- top_features(fit, n = 15)
  expect_identical(nrow(top), 15L)
  expect_false(is.unsorted(top$p.value))
  expect_identical(rownames(top)[1L], rownames(om)[which.min(om$p.value)])
  expect_identical(top$adj.p.value, p.adjust(om$p.value, "BH")[match(rownames(top), rownames(om))])
  # one effect, and the contrast of two groups: m_b - m_ctl with variance d_b + d_ctl
  te <- top_features(fit, n = Inf, by = "b", adjust = "holm")
  expect_identical(nrow(te), ncol(Y))
  expect_identical(te["gene001", "estimate"], unname(fit$coefficients["gene001", "b"]))
  expect_identical(te$adj.p.value, sort(p.adjust(te$p.value, "holm")))
  tc <- top_features(fit, n = Inf, by = c("b", "ctl"))
  # BH on the effect's and the contrast's branch too (not p.adjust()'s default)
  tb <- top_features(fit, n = Inf, by = "b", adjust = "BH")
  expect_identical(tb$adj.p.value, p.adjust(te$p.value, "BH")[match(rownames(tb), rownames(te))])
  expect_identical(tc$adj.p.value, p.adjust(tc$p.value, "BH"))
  expect_false(identical(tc$adj.p.value, p.adjust(tc$p.value, "holm")))
  est <- fit$locations[, "b"] - fit$locations[, "ctl"]
  se <- sqrt(fit$location_variances[, "b"] + fit$location_variances[, "ctl"])
  expect_identical(tc[names(est), "estimate"], unname(est))
  expect_identical(tc[names(est), "std.error"], unname(se))
  expect_identical(tc[names(est), "p.value"],
                   unname(2 * pt(abs(est / se), fit$df.residual, lower.tail = FALSE)))
  # the features with a difference between b and ctl rank first
  expect_gt(mean(rownames(tc)[1:20] %in% sprintf("gene%03d", c(1:30, 99:110))), 0.9)
  # least squares: t on n - K degrees of freedom, and lm's intervals
  ls <- oneway_fit(fx_features$Y[, 1:10], g, moderate = FALSE)
  tl <- top_features(ls, n = Inf, by = "a")
  p_t <- 2 * pt(abs(ls$coefficients[, "a"] / ls$se[, "a"]), 20, lower.tail = FALSE)
  expect_identical(tl[names(p_t), "p.value"], unname(p_t))
  sm <- summary(ls)
  expect_identical(sm$p.values[, "a"], p_t)
  expect_identical(dim(sm$statistics), c(10L, 4L))
  ci <- confint(ls, "a")
  expect_identical(unname(ci[, 1]), unname(ls$coefficients[, "a"] - qt(0.975, 20) * ls$se[, "a"]))
  expect_identical(dim(confint(ls)), c(10L, 8L))
  errs <- list(
    quote(top_features(fit, by = "z")), "'by' must be \"omnibus\", one group level or two different levels",
    quote(top_features(fit, by = c("a", "a"))), "two different levels",
    quote(top_features(fit, n = 0)), "top_features: 'n' must be a whole number of at least 1",
    quote(top_features(fit, adjust = "none!")), "top_features: 'adjust' must be one of",
    quote(top_features(lm(1 ~ 1))), "top_features: 'fit' must be a many-feature fit",
    quote(confint(ls, "q")), "confint: 'parm' must name effects")
  for (i in seq(1L, length(errs), by = 2L))
    expect_error(eval(errs[[i]]), errs[[i + 1L]], label = deparse(errs[[i]]))
})

test_that("the unmoderated omnibus test of unequal groups: Alexander and Govern's, Welch's for two", {
  # each group's own n_g - 1 degrees of freedom in the weights and in the statistic
  set.seed(39)
  for (cn in list(c(8, 10, 12), c(8, 9), c(300, 200, 250))) {
    K <- length(cn)
    g <- factor(rep(letters[seq_len(K)], cn))
    s <- rep(c(0.5, 2, 1)[seq_len(K)], cn)
    Y <- matrix(rnorm(sum(cn) * 5), sum(cn)) * s + rep(c(0, 1, 3)[seq_len(K)], cn) / sqrt(min(cn))
    fit <- oneway_fit(Y, g, variance_model = "group", moderate = FALSE)
    om <- fit$omnibus
    # the top table names the test it ranks by
    expect_match(attr(top_features(fit), "ranked_by"),
                 if (K == 2) "Welch's F on 1 and Welch's" else
                   sprintf("Alexander and Govern's test, its chi-squared on %d degrees", K - 1))
    for (j in seq_len(ncol(Y))) {
      w <- oneway.test(Y[, j] ~ g, var.equal = FALSE)
      label <- paste(paste(cn, collapse = "+"), "feature", j)
      if (K == 2) {
        expect_equal(c(om$statistic[j], om$df1[j], om$df2[j], om$p.value[j]),
                     unname(c(w$statistic, w$parameter, w$p.value)), tolerance = 1e-10,
                     label = label)
      } else {
        expect_equal(om$p.value[j], ag_test(Y[, j], g), tolerance = 1e-10, label = label)
        expect_identical(om$df2[j], Inf)
        # with large groups Welch's and Alexander and Govern's tests agree
        if (min(cn) > 100) expect_equal(om$p.value[j], w$p.value, tolerance = 0.05, label = label)
      }
    }
  }
  # a group of 3: no test, and the print says why
  g <- factor(rep(c("u", "v", "w"), c(3, 8, 9)))
  Y <- matrix(rnorm(20 * 4), 20)
  f <- oneway_fit(Y, g, variance_model = "group", moderate = FALSE)
  expect_true(all(is.na(f$omnibus$p.value)))
  expect_true(all(is.na(top_features(f, n = Inf, by = c("u", "v"))$p.value)))
  expect_false(anyNA(top_features(f, n = Inf, by = c("w", "v"))$p.value))
  expect_output(print(f), "4 features without p-values: tests with a variance per group are not calibrated with fewer than 8")
  one <- summary(oneway_fit(Y[, 1], g, variance_model = "group"))
  expect_true(is.na(one$omnibus$p.value))
  expect_output(print(one), "No p-values: tests with a variance per group")
})

test_that("every feature's tests are those of its one-response fit", {
  # without moderation: the omnibus test, the effects' tests and intervals of each
  # feature against the summary of its column's fit
  Y <- fx_features$Y[, c(1:4, 31:33, 99:101)]
  g <- fx_features$g
  cases <- list(list(method = "huber"), list(variance_model = "group"),
                list(variance_model = cbind(1, c(0, 0, 1, 1))),
                list(method = "tukey", variance_model = "group"))
  for (cs in cases) {
    fit <- suppressWarnings(do.call(oneway_fit, c(list(Y, g, moderate = FALSE), cs)))
    sm <- summary(fit)
    ci <- confint(fit, "b")
    for (j in seq_len(ncol(Y))) {
      one <- suppressWarnings(do.call(oneway_fit, c(list(Y[, j], g), cs)))
      s <- summary(one)
      label <- sprintf("%s, feature %d", paste(vapply(cs, function(x)
        if (is.matrix(x)) "design" else x, ""), collapse = " "), j)
      expect_equal(c(fit$omnibus$statistic[j], fit$omnibus$df2[j], fit$omnibus$p.value[j]),
                   c(s$omnibus$statistic, s$omnibus$df2, s$omnibus$p.value),
                   tolerance = 1e-10, label = label)
      expect_equal(unname(sm$p.values[j, ]), unname(s$coefficients[-1L, ncol(s$coefficients)]),
                   tolerance = 1e-10, label = label)
      expect_equal(unname(ci[j, ]), as.vector(confint(one, "b")), tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("print and summary summarise, the plot is drawn, bad calls are refused", {
  Y <- fx_features$Y
  g <- fx_features$g
  fit <- suppressWarnings(oneway_fit(Y, g, method = "tukey"))
  out <- capture.output(print(fit))
  expect_lt(length(out), 20L)
  expect_true(any(grepl("280 features", out)))
  expect_true(any(grepl("Features by status: ok [0-9]+, .*constant 2", out)))
  sm <- capture.output(print(summary(fit, n = 5)))
  expect_lt(length(sm), 60L)
  expect_true(any(grepl("Top 5 features by the omnibus test", sm)))
  expect_true(any(grepl("Scales of the features", sm)))
  expect_true(any(grepl("Moderated variances \\(robust prior\\)", out)))
  # with a variance per group: the groups' standard deviations, and their priors
  sg <- summary(suppressWarnings(oneway_fit(Y[, 1:60], g, variance_model = "group")))
  expect_true(all(is.finite(sg$scales)))
  expect_output(print(sg), "Group standard deviations of the features")
  expect_output(print(sg), "Moderated group variances \\(robust prior\\), degrees of freedom and scale by group: ctl")
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 450,
                 type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
  plot(fit, by = c("b", "ctl"))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  unlink(file)
  expect_error(plot(fit, by = "nope"), "plot: 'by' must be")
  y3 <- Y[, 1:3]
  errs <- list(
    quote(oneway_fit(y3, g, features = "cols")), "oneway_fit: 'features' must be one of \"columns\", \"rows\"",
    quote(oneway_fit(y3, g[-1])), "'group' has 23 elements, 'y' has 24 observations \\(its rows\\)",
    quote(oneway_fit(t(y3), g)), "'group' has 24 elements, 'y' has 3 observations \\(its rows\\)",
    quote(oneway_fit(y3[, 0], g)), "'y' has no features",
    quote(oneway_fit(matrix("a", 24, 2), g)), "'y' must be a numeric vector or matrix",
    quote(oneway_fit(y3, g, method = "ls", k = 2)), "'k' is a tuning constant of the robust methods",
    quote(oneway_fit(y3, g, nonsense = 1)), "unknown argument 'nonsense'",
    quote(oneway_fit(as.data.frame(y3), g)),
    "^oneway_fit: 'y' must be a numeric vector or matrix, not a data frame: use as.matrix\\(\\)",
    quote(oneway_fit(array(y3, c(24, 3, 1)), g)),
    "^oneway_fit: 'y' must be a numeric vector or matrix, not a 3-dimensional double array \\(24 x 3 x 1\\)$",
    quote(oneway_fit(y3, as.raw(g))),
    "^oneway_fit: 'group' must be a factor or a vector of group labels, not a raw vector of length 24$",
    quote(oneway_fit(y3, g, parallel = structure(list(1), class = c("SOCKcluster", "cluster")))),
    "BiocParallelParam, not a cluster of the parallel package \\(class SOCKcluster, cluster\\)$",
    quote(oneway_fit(replace(y3, cbind(1:24, 2), NA) ~ g, na.action = na.omit)),
    "^oneway_fit: every observation has a missing value, so that 'na.action' leaves none \\(feature 2 is NA in every observation\\)")
  for (i in seq(1L, length(errs), by = 2L))
    expect_error(eval(errs[[i]]), errs[[i + 1L]], label = deparse(errs[[i]]))
  # a sparse matrix of the Matrix package is fitted as its dense copy
  if (requireNamespace("Matrix", quietly = TRUE)) {
    y0 <- y3 * (row(y3) %% 3L != 0L)
    sp <- Matrix::Matrix(y0, sparse = TRUE)
    expect_true(inherits(sp, "sparseMatrix"))
    expect_identical(oneway_fit(sp, g)$coefficients, oneway_fit(y0, g)$coefficients)
  }
  # a fit without any fitted feature has nothing to plot
  flat <- suppressWarnings(oneway_fit(matrix(1, 24, 2), g))
  expect_error(plot(flat), "^plot: no feature of the fit has results \\(their statuses: constant\\): there is nothing to draw$")
})
