# The one-way fit against established implementations and closed forms: lm on the
# sum-to-zero reparametrisation, MASS::rlm with Huber's proposal-2 scale, the maximum-
# likelihood group variances; the estimating equations of the fits that have no outside
# reference; methods; and bad input.

# An unbalanced layout with unequal spreads and two gross outliers.
fx <- local({
  set.seed(20240607)
  n_g <- c(6L, 9L, 7L, 11L)
  g <- factor(rep(c("w", "x", "y", "z"), n_g))
  y <- rep(c(10, 12, 9, 15), n_g) + rep(c(1, 2, 0.5, 3), n_g) * rnorm(sum(n_g))
  y[c(3, 20)] <- y[c(3, 20)] + c(9, -12)
  data.frame(y = y, g = g)
})
layouts <- list(sprays = data.frame(y = as.double(InsectSprays$count),
                                    g = InsectSprays$spray),
                unbalanced = fx)

# lm's overall level and effects and their covariance under sum(alpha) = 0, the first
# effect derived: the coding in which the first group's row is -1 and the others' rows
# are the identity; M maps lm's coefficients to the level and all K effects.
lm_effects <- function(d, weights = NULL) {
  K <- nlevels(d$g)
  L <- rbind(-1, diag(K - 1L))
  M <- rbind(c(1, double(K - 1L)), cbind(0, L))
  fit <- lm(y ~ g, data = d, weights = weights, contrasts = list(g = L))
  list(fit = fit, coef = drop(M %*% coef(fit)),
       vcov = M %*% vcov(fit) %*% t(M),
       unscaled = M %*% summary(fit)$cov.unscaled %*% t(M))
}

test_that("least squares gives lm's effects, covariance, intervals and residuals", {
  for (nm in names(layouts)) {
    d <- layouts[[nm]]
    ref <- lm_effects(d)
    f <- oneway_fit(y ~ g, data = d)
    expect_equal(unname(coef(f)), ref$coef, tolerance = 1e-12, label = nm)
    expect_equal(unname(f$se), sqrt(diag(ref$vcov))[-1L], tolerance = 1e-12, label = nm)
    expect_equal(unname(vcov(f)), unname(ref$vcov), tolerance = 1e-12, label = nm)
    expect_equal(f$intercept, unname(coef(ref$fit)[1L]), tolerance = 1e-12, label = nm)
    expect_equal(f$scale, summary(ref$fit)$sigma, tolerance = 1e-12, label = nm)
    expect_equal(unname(confint(f)[-2L, ]), unname(confint(ref$fit)),
                 tolerance = 1e-12, label = nm)
    expect_equal(unname(residuals(f)), unname(residuals(ref$fit)), tolerance = 1e-12)
    expect_equal(unname(fitted(f)), unname(fitted(ref$fit)), tolerance = 1e-12)
  }
})

test_that("the Huber fit with the proposal-2 scale is MASS::rlm's fit", {
  for (case in list(list("sprays", 1.345), list("unbalanced", 1.345), list("unbalanced", 1))) {
    d <- layouts[[case[[1]]]]
    k <- case[[2]]
    label <- paste(case[[1]], k)
    ref <- MASS::rlm(y ~ g - 1, data = d, psi = MASS::psi.huber, k = k,
                     scale.est = "Huber", k2 = k, acc = 1e-14, maxit = 1000)
    f <- oneway_fit(y ~ g, data = d, method = "huber", k = k)
    expect_true(f$converged, label = label)
    expect_equal(unname(f$locations), unname(coef(ref)), tolerance = 1e-9, label = label)
    expect_equal(f$scale, ref$s, tolerance = 1e-9, label = label)
    expect_equal(unname(f$robust_weights), unname(ref$w), tolerance = 1e-8, label = label)
    # rlm's small-sample correction divides the variance of psi' by n - 1, the variance
    # factor by n: the standard errors differ by O(p / n^2).
    expect_equal(unname(sqrt(f$location_variances)), unname(summary(ref)$coefficients[, 2]),
                 tolerance = 2e-3, label = label)
  }
})

test_that("group variances by maximum likelihood: mean squared residual per group", {
  d <- fx
  K <- nlevels(d$g)
  n_g <- tabulate(d$g)
  m <- loop_group_sum(d$y, as.integer(d$g), K) / n_g
  rss <- loop_group_sum((d$y - m[d$g])^2, as.integer(d$g), K)
  f <- oneway_fit(y ~ g, data = d, variance_model = "group")
  expect_equal(unname(f$group_variances), rss / n_g, tolerance = 1e-10)
  ref <- lm_effects(d, weights = 1 / (rss / n_g)[d$g])
  expect_equal(unname(coef(f)), ref$coef, tolerance = 1e-12)
  # f$se holds the large-sample standard errors of the maximum-likelihood variances;
  # vcov() those of the unbiased group variances rss_g / (n_g - 1) (Welch's).
  expect_equal(unname(f$se), sqrt(diag(ref$unscaled))[-1L], tolerance = 1e-9)
  welch <- lm_effects(d, weights = 1 / (rss / (n_g - 1))[d$g])
  expect_equal(unname(vcov(f)), unname(welch$unscaled), tolerance = 1e-9)
  # The same model in another parametrisation: an intercept and treatment contrasts.
  Z <- cbind(1, contr.treatment(K))
  f2 <- oneway_fit(y ~ g, data = d, variance_model = Z)
  expect_equal(unname(f2$group_variances), rss / n_g, tolerance = 1e-10)
  # Two variance classes: each class's variance is its pooled mean squared residual.
  Z2 <- cbind(1, c(0, 0, 1, 1))
  f3 <- oneway_fit(y ~ g, data = d, variance_model = Z2)
  pooled <- c(rep((rss[1] + rss[2]) / (n_g[1] + n_g[2]), 2L),
              rep((rss[3] + rss[4]) / (n_g[3] + n_g[4]), 2L))
  expect_equal(unname(f3$group_variances), pooled, tolerance = 1e-10)
})

# psi(z) * z of the variance model's psi functions: Huber's clipped at 2.5, the biweight
# with constant 6.
psi_z <- function(z, method) {
  if (method == "huber") return(pmin(abs(z), 2.5) * abs(z))
  u <- z / 6
  ifelse(abs(z) > 6, 0, (1 - u * u)^2 * z * z)
}

test_that("the robust fits solve their estimating equations", {
  d <- fx
  K <- nlevels(d$g)
  gi <- as.integer(d$g)
  fits <- list(
    tukey = oneway_fit(y ~ g, data = d, method = "tukey"),
    huber_groups = oneway_fit(y ~ g, data = d, method = "huber", variance_model = "group"),
    tukey_groups = oneway_fit(y ~ g, data = d, method = "tukey", variance_model = "group"))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    expect_true(f$converged, label = nm)
    r <- residuals(f)
    # Each location is its group's weighted mean: sum of w * r is 0 in every group.
    wr <- loop_group_sum(f$robust_weights * r, gi, K)
    expect_lt(max(abs(wr)), 1e-8 * max(abs(r)), label = nm)
    expect_true(any(f$robust_weights < 1), label = nm)
  }
  f <- fits$tukey
  expect_equal(robust_scale(residuals(f), f$scale, f$k_scale, "tukey", n_params = K),
               f$scale, tolerance = 1e-9)
  for (nm in c("huber_groups", "tukey_groups")) {
    f <- fits[[nm]]
    # "group" is the identity design, which the fit never forms.
    expect_null(f$variance_design)
    X <- diag(K)[gi, ]
    w <- 1 / f$group_variances[gi]
    r <- residuals(f)
    s <- variance_score(X, w, r, f$method)
    # Converged, the score is rounding error beside its terms (psi(z) z - 1) x; a fit
    # that only creeps towards the root stops short of it, far above rounding.
    z <- sqrt(w) * r
    size <- vapply(seq_len(ncol(X)), function(j)
      loop_sum((abs(psi_z(z, f$method)) + 1) * abs(X[, j])), 0)
    expect_lt(max(abs(s) / size), 1e-12, label = nm)
    # The variances minimise the robust variance objective with the residuals held: its
    # second derivative, the robust information, is positive definite there.
    H <- variance_information(X, w, r, f$method)
    expect_gt(min(eigen(H, symmetric = TRUE, only.values = TRUE)$values), 0, label = nm)
  }
})

test_that("a converged robust fit's scale is a fixed point of its scale step", {
  # Symmetric within each group: the locations never move from the group means, so
  # only the scale's own change can keep the iteration going.
  symmetric <- data.frame(y = c(7, 9, 10, 11, 13, 15, 18, 20, 22, 25),
                          g = factor(rep(c("a", "b"), each = 5L)))
  for (nm in c("symmetric", names(layouts))) {
    d <- if (nm == "symmetric") symmetric else layouts[[nm]]
    K <- nlevels(d$g)
    gi <- as.integer(d$g)
    for (method in c("huber", "tukey")) {
      label <- paste(nm, method)
      f <- oneway_fit(y ~ g, data = d, method = method)
      expect_true(f$converged, label = label)
      r <- unname(residuals(f))
      expect_equal(robust_scale(r, f$scale, f$k_scale, method, n_params = K), f$scale,
                   tolerance = 1e-9, label = label)
      # and each location is its group's mean weighted at that scale
      wr <- loop_group_sum(robust_weights(r, f$scale, f$k, method) * r, gi, K)
      expect_lt(max(abs(wr)), 1e-8 * max(abs(r)), label = label)
    }
  }
})

test_that("the robust fits reach the reweighting iteration's solution in fewer steps", {
  # One-sided gross outliers: the clipped residuals couple the locations and the scale,
  # and reweighting (here from the fit's start, the group medians and the scaled MAD)
  # creeps towards its solution at about the share of clipped residuals per step.
  set.seed(31)
  g <- gl(4, 8)
  gi <- as.integer(g)
  y <- rnorm(32) + gi
  y[c(3, 5, 12, 30)] <- y[c(3, 5, 12, 30)] + c(6, 9, 12, 7)
  for (method in c("huber", "tukey")) {
    f <- oneway_fit(y, g, method = method)
    m <- vapply(split(y, g), stats::median, 0)
    s <- stats::median(abs(y - m[gi])) / stats::qnorm(0.75)
    for (it in 1:500) {
      w <- robust_weights(y - m[gi], s, f$k, method)
      m_new <- loop_group_sum(w * y, gi, 4L) / loop_group_sum(w, gi, 4L)
      s_new <- robust_scale(y - m_new[gi], s, f$k_scale, method, n_params = 4L)
      done <- max(abs(m_new - m)) <= 1e-10 * s && abs(s_new - s) <= 1e-10 * s
      m <- m_new
      s <- s_new
      if (done) break
    }
    expect_true(done && f$converged, label = method)
    expect_equal(unname(f$locations), unname(m), tolerance = 1e-9, label = method)
    expect_equal(f$scale, s, tolerance = 1e-9, label = method)
    # (71 reweighting steps against 5 for Huber's joint Newton steps, 17 against 5 for
    # the biweight's joint steps, which its separate Newton steps take 10 for)
    expect_lt(f$iterations, (if (method == "huber") 0.2 else 0.45) * it, label = method)
  }
})

test_that("the biweight fit with group variances is the root of each group's equations", {
  # With one variance per group, each group's location m and log-variance g solve
  #   sum psi_k(z) = 0 and sum psi_6(z) z = n_g,  z = (y - m) exp(-g / 2),
  # found here by root finding: g for a given m, nested in a root in m. For these
  # counts the brackets around each group's median and scaled median absolute deviation
  # hold one root each.
  psi_bi <- function(z, k) {
    u <- z / k
    ifelse(abs(z) > k, 0, (1 - u * u)^2 * z)
  }
  group_root <- function(y, k) {
    med <- median(y)
    s0 <- median(abs(y - med)) / qnorm(0.75)
    gamma_at <- function(m) uniroot(function(g) {
      z <- (y - m) * exp(-g / 2)
      loop_sum(psi_bi(z, 6) * z) - length(y)
    }, 2 * log(s0) + c(-1, 2), tol = 1e-14)$root
    m <- uniroot(function(m) loop_sum(psi_bi((y - m) * exp(-gamma_at(m) / 2), k)),
                 med + c(-1, 1) * s0, tol = 1e-14)$root
    c(m, gamma_at(m))
  }
  d <- layouts$sprays
  f <- oneway_fit(y ~ g, data = d, method = "tukey", variance_model = "group")
  expect_true(f$converged)
  ref <- vapply(levels(d$g), function(l) group_root(d$y[d$g == l], f$k), c(0, 0))
  expect_equal(unname(f$locations), unname(ref[1, ]), tolerance = 1e-8)
  expect_equal(unname(f$gamma), unname(ref[2, ]), tolerance = 1e-8)
})

test_that("the formula and vector interfaces agree; NA follows na.action", {
  f1 <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber")
  f2 <- oneway_fit(as.double(InsectSprays$count), InsectSprays$spray, method = "huber")
  expect_identical(coef(f1), coef(f2))
  expect_identical(f1$se, f2$se)
  d <- fx
  d$y[5] <- NA
  f <- oneway_fit(y ~ g, data = d)
  expect_identical(nobs(f), nrow(d) - 1L)
  expect_identical(coef(f), coef(oneway_fit(y ~ g, data = d[-5, ])))
  expect_output(print(summary(f)), "1 removed for missing values")
  expect_error(oneway_fit(y ~ g, data = d, na.action = na.fail), "missing values")
  sub <- oneway_fit(y ~ g, data = fx, subset = g != "w")
  expect_named(coef(sub), c("(Intercept)", "x", "y", "z"))
})

test_that("print, summary and plot show the fit", {
  f <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber",
                  variance_model = "group")
  expect_output(print(f), "Huber M-estimate, k = 1.345")
  out <- capture.output(print(summary(f)))
  # the effect, its standard error and its Welch degrees of freedom
  expect_true(any(grepl("^A +5\\.0187 +1\\.[0-9]+ +1[0-9]\\.[0-9]+ ", out)))
  expect_true(any(grepl("11 of 72 observations downweighted", out)))
  expect_true(any(grepl("^Converged in [0-9]+ iterations", out)))
  expect_equal(unname(residuals(f) + fitted(f)), as.double(InsectSprays$count),
               tolerance = 1e-14)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 400,
                 type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
  plot(f)
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  unlink(file)
})

test_that("bad input to the fit gets a clear error", {
  y <- c(1, 2, 3, 4, 5, 7)
  g <- factor(c("a", "a", "b", "b", "c", "c"))
  cases <- list(
    quote(oneway_fit(y, g[-1])), "oneway_fit: 'group' has 5 elements, 'y' has 6",
    quote(oneway_fit(replace(y, 2, NA), g)), "'y' has NA at position 2",
    quote(oneway_fit(replace(y, 3, Inf), g)), "'y' has Inf at position 3",
    quote(oneway_fit(y, replace(g, 4, NA))), "'group' has NA at position 4",
    quote(oneway_fit(y, rep("a", 6))), "'group' has 1 level, a one-way fit needs at least 2",
    quote(oneway_fit(y, factor(g, levels = c("a", "b", "c", "d")))),
    "level \"d\" has no observations",
    quote(oneway_fit(y[1:3], factor(c("a", "b", "c")))),
    "3 observations in 3 groups: the fit needs more observations than groups",
    quote(oneway_fit(c(1, 1, 2, 2, 3, 3), g)), "'y' is constant within every group",
    quote(oneway_fit(c(1, 1, 2, 3, 3, 5), g, variance_model = "group")),
    "'y' is constant within level \"a\"",
    quote(oneway_fit(y, factor(c("a", "a", "b", "b", "b", "c")), variance_model = "group")),
    "needs at least 2 observations in every group; level \"c\" has 1",
    quote(oneway_fit(y, g, variance_model = matrix(1, 2L, 1L))),
    "'variance_model' is a 2 x 1 matrix: it needs one row per group \\(3\\)",
    quote(oneway_fit(y, g, variance_model = cbind(1, c(1, 1, 1)))),
    "'variance_model' has 2 columns but rank 1",
    quote(oneway_fit(y, g, variance_model = "log")),
    "'variance_model' must be \"equal\", \"group\" or a design matrix",
    quote(oneway_fit(y, g, method = "mm")), "'method' must be one of \"ls\", \"huber\", \"tukey\"",
    quote(oneway_fit(y, g, method = "huber", k = -1)), "'k' must be one positive finite number, not -1",
    quote(oneway_fit(y, g, scale = 2)), "oneway_fit: unknown argument 'scale'",
    quote(oneway_fit(count ~ spray + I(count > 5), data = InsectSprays)),
    "'formula' has its response on the right-hand side too \\(term I\\(count > 5\\)\\)")
  for (i in seq(1L, length(cases), by = 2L))
    expect_error(eval(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
})
