# Huberscale and Tukeyscale against references written step by step in R, and against
# the statistics they stand for.

scale_fixture <- function() {
  set.seed(8)
  c(rnorm(25, sd = 1.5), rnorm(5, sd = 9), 3, -3, 4.5, -4.5, 0)
}

ref_huberscale <- function(r, p, s, k) {
  k2 <- k * k
  P3 <- pchisq(k2, 3)
  P1 <- pchisq(k2, 1)
  tail <- (1 - P1) * k2
  lo <- (-k) * s
  hi <- k * s
  v <- r
  v[which(r > hi)] <- hi
  v[which(r < lo)] <- lo  # tested first in the kernel, so it wins
  loop_sum(v * v) / ((length(r) - p) * (P3 + tail))
}

# S2, S4, S6 and the constant d of the biweight scale equation.
tukey_terms <- function(r, p, s, k) {
  outside <- abs(r) > k * s
  outside[is.na(outside)] <- FALSE
  v <- r[!outside] / k
  k2 <- k * k
  k4 <- (k * k2) * k
  k6 <- (k * k4) * k
  e <- 2 * (1 - pnorm(k)) +
    (((3 / k2) * pchisq(k2, 3) + (pchisq(k2, 5) * (-9)) / k4) + (pchisq(k2, 7) * 15) / k6)
  list(S2 = loop_sum((v * v) * 3), S4 = loop_sum(v^4 * (-3)), S6 = loop_sum(v^6),
       d = loop_sum(as.numeric(outside)) - (length(r) - p) * e)
}

ref_tukeyscale <- function(r, p, s, k) {
  with(tukey_terms(r, p, s, k), {
    q <- S4 / S6
    A <- S2 / S6 + (q * q) * (-1 / 3)
    B <- (d / S6 + (S4 * S2) / (((-3) * S6) * S6)) + (2 * S4 * S4 * S4) / (27 * S6 * S6 * S6)
    h <- suppressWarnings(sqrt((A * A * A) / 27 + (B * B) * 0.25))
    U <- (h + (-0.5) * B)^(1 / 3)
    V <- (h + 0.5 * B)^(1 / 3)
    suppressWarnings(1 / sqrt((U - V) + S4 / ((-3) * S6)))
  })
}

test_that("Huberscale clips at k*s, sums the squares in order and divides by (n - p) beta", {
  r <- scale_fixture()
  for (a in list(list(1L, 1, 1.345), list(2L, 2, 1.5), list(0L, 0.5, 2), list(3L, 1, 0),
                 list(1L, -1, 1.5)))
    expect_bits(kcall("Huberscale", r, a[[1]], a[[2]], a[[3]]),
                ref_huberscale(r, a[[1]], a[[2]], a[[3]]))
  beta2 <- pchisq(4, 3) + 4 * (1 - pchisq(4, 1))
  expect_bits(kcall("Huberscale", c(-5, 1, 5), 0L, 1, 2), 9 / (3 * beta2))
  # |r| = k*s exactly is kept as it is (strict tests)
  expect_bits(kcall("Huberscale", c(2, -2), 0L, 1, 2), 8 / (2 * beta2))
})

test_that("Huberscale's limits: no residuals, n = p, a NaN residual", {
  expect_bits(kcall("Huberscale", double(), 2L, 1, 1.5), -0)
  expect_bits(kcall("Huberscale", double(), 0L, 1, 1.5), NaN)
  expect_bits(kcall("Huberscale", c(1, -2), 2L, 1, 1.5), Inf)
  expect_bits(kcall("Huberscale", c(0, 0), 2L, 1, 1.5), NaN)
  expect_bits(kcall("Huberscale", c(1, NaN), 0L, 1, 1.5), NaN)
})

test_that("Huberscale's divisor is E[min(Z^2, k^2)] for a standard normal Z", {
  for (k in c(0.8, 1.345, 1.5, 2, 3)) {
    # one residual of 0.5 inside the band: the result is 0.25 / beta
    beta <- 0.25 / kcall("Huberscale", 0.5, 0L, 1, k)
    closed <- (2 * pnorm(k) - 1) - 2 * k * dnorm(k) + 2 * k^2 * (1 - pnorm(k))
    expect_equal(beta, closed, tolerance = 1e-12)
    numeric_beta <- integrate(function(z) pmin(z^2, k^2) * dnorm(z), -Inf, Inf,
                              rel.tol = 1e-10)$value
    expect_equal(beta, numeric_beta, tolerance = 1e-8)
  }
  expect_equal(0.25 / kcall("Huberscale", 0.5, 0L, 1, 1.5), 0.7785, tolerance = 1e-4)
})

test_that("one Huberscale step is the squared scale of a Huber proposal 2 step of MASS::rlm", {
  skip_if_not_installed("MASS")
  set.seed(3)
  n <- 40
  x <- cbind(1, rnorm(n))
  y <- drop(x %*% c(1, 2)) + rnorm(n)
  y[c(3, 17, 30)] <- y[c(3, 17, 30)] + c(15, -10, 8)
  r0 <- lm.wfit(x, y, rep(1, n))$residuals
  s0 <- mad(r0, 0)
  for (k in c(1.345, 2)) {
    # rlm starts from the least-squares residuals and their MAD; maxit = 1 stops after
    # its first scale update (with a warning that it did not converge).
    fit <- suppressWarnings(MASS::rlm(x, y, scale.est = "Huber", k2 = k, maxit = 1))
    expect_equal(kcall("Huberscale", r0, 2L, s0, k), fit$s^2, tolerance = 1e-12)
  }
})

test_that("Tukeyscale follows the closed-form root step by step", {
  r <- scale_fixture()
  for (a in list(list(0L, 1, 4), list(2L, 1.5, 4.685), list(1L, 0.7, 3), list(3L, 2, 6)))
    expect_bits(kcall("Tukeyscale", r, a[[1]], a[[2]], a[[3]]),
                ref_tukeyscale(r, a[[1]], a[[2]], a[[3]]))
  expect_bits(kcall("Tukeyscale", c(1, 2, 3), 0L, 1, 4), ref_tukeyscale(c(1, 2, 3), 0L, 1, 4))
  expect_equal(kcall("Tukeyscale", c(1, 2, 3), 0L, 1, 4), 2.2689, tolerance = 1e-4)
  # |r| = k*s counts inside the band
  expect_bits(kcall("Tukeyscale", c(4, 1, -2, 0.5), 0L, 1, 4),
              ref_tukeyscale(c(4, 1, -2, 0.5), 0L, 1, 4))
})

test_that("Tukeyscale's result solves its cubic in t = 1/sigma^2", {
  set.seed(17)
  cases <- list(
    list(r = c(1, 2, 3), p = 0L, s = 1, k = 4),
    list(r = rnorm(50), p = 2L, s = 1, k = 4.685),
    list(r = c(rnorm(40, sd = 2), 25, -30), p = 3L, s = 2, k = 4.685),
    list(r = rt(200, df = 3), p = 5L, s = 1.3, k = 3),
    list(r = runif(20, -1, 1), p = 1L, s = 0.4, k = 6))
  for (cs in cases) {
    res <- kcall("Tukeyscale", cs$r, cs$p, cs$s, cs$k)
    expect_true(is.finite(res) && res > 0)
    t <- 1 / res^2
    eq <- with(tukey_terms(cs$r, cs$p, cs$s, cs$k),
               c(S6 * t^3, S4 * t^2, S2 * t, d))
    expect_lt(abs(loop_sum(eq)), 1e-10 * loop_sum(abs(eq)))
  }
})

test_that("Tukeyscale's scale solves the biweight scale equation", {
  # sum rho(r/(k sigma)) over the band, plus one per residual outside it, equals
  # (n - p) E[rho(Z/k)], with the expectation computed by numerical integration.
  rho <- function(u) ifelse(abs(u) <= 1, 1 - (1 - u^2)^3, 1)
  set.seed(23)
  for (k in c(3, 4.685, 6)) {
    r <- c(rnorm(60), 12, -15)
    sigma <- kcall("Tukeyscale", r, 2L, 1, k)
    inside <- abs(r) <= k
    lhs <- loop_sum(as.numeric(!inside)) + loop_sum(rho(r[inside] / (k * sigma)))
    e <- integrate(function(z) rho(z / k) * dnorm(z), -Inf, Inf, rel.tol = 1e-12)$value
    expect_equal(lhs, (length(r) - 2) * e, tolerance = 1e-9)
  }
})

test_that("n - p is formed without overflow", {
  r <- scale_fixture()
  for (p in c(-.Machine$integer.max, .Machine$integer.max)) {
    expect_bits(kcall("Huberscale", r, p, 1.5, 1.345), ref_huberscale(r, as.double(p), 1.5, 1.345))
    expect_bits(kcall("Tukeyscale", r, p, 1.5, 4.685), ref_tukeyscale(r, as.double(p), 1.5, 4.685))
  }
})

test_that("Tukeyscale is NaN without residuals in the band or when those outside outweigh", {
  expect_bits(kcall("Tukeyscale", c(2, 30), 0L, 1, 4), NaN)
  expect_bits(kcall("Tukeyscale", double(), 0L, 1, 4), NaN)
  expect_bits(kcall("Tukeyscale", c(5, -9), 0L, 1, 4), NaN)
  expect_bits(kcall("Tukeyscale", c(1, NaN, 2), 0L, 1, 4), NaN)
})

test_that("a NaN residual falls in Tukeyscale's band: residuals with a root give NaN", {
  r <- scale_fixture()
  expect_true(is.finite(kcall("Tukeyscale", r, 2L, 3, 1.548)))
  # an infinite residual is outside the band and counts 1; NaN enters the band's sums
  expect_true(is.finite(kcall("Tukeyscale", c(r, Inf), 2L, 3, 1.548)))
  for (at in c(0L, 17L, length(r)))
    expect_bits(kcall("Tukeyscale", append(r, NaN, at), 2L, 3, 1.548), NaN)
})

test_that("the scale steps refuse arguments of the wrong type or length", {
  for (e in c("Huberscale", "Tukeyscale")) {
    expect_error(kcall(e, 1:3, 0L, 1, 2), paste0(e, ": 'r' must be a double vector, not integer"))
    expect_error(kcall(e, c(1, 2), 0, 1, 2), paste0(e, ": 'n_params' must be an integer vector"))
    expect_error(kcall(e, c(1, 2), NA_integer_, 1, 2), paste0(e, ": 'n_params' is NA"))
    expect_error(kcall(e, c(1, 2), integer(), 1, 2), paste0(e, ": 'n_params' is empty"))
    expect_error(kcall(e, c(1, 2), 0L, double(), 2), paste0(e, ": 'scale' is empty"))
    expect_error(kcall(e, c(1, 2), 0L, 1, TRUE), paste0(e, ": 'k' must be a double vector, not logical"))
  }
})

test_that("sums longer than the stretch between two interrupt polls keep their order", {
  set.seed(52)
  r <- c(rnorm(kernel_sizes$poll_work + 7), rnorm(20, sd = 30))
  expect_bits(kcall("Huberscale", r, 2L, 1.2, 1.345), ref_huberscale(r, 2L, 1.2, 1.345))
  expect_bits(kcall("Tukeyscale", r, 2L, 1.2, 4.685), ref_tukeyscale(r, 2L, 1.2, 4.685))
})
