# Robustobj and Robustvar against references written step by step in R.

objective_fixture <- function() {
  set.seed(5)
  c(rnorm(30), rnorm(6, sd = 8), 1.5, -1.5, 4, -4, 0, 2.5)
}

ref_robustobj <- function(r, s, k, code) {
  rho <- numeric()
  if (identical(code, 1L)) {
    rho <- (r / s) * (r / s) * 0.5
    out <- which(abs(r) > k * s)
    rho[out] <- abs(r[out] / s) * k + (k * k) * (-0.5)
  } else if (identical(code, 2L)) {
    u <- r / (s * k)
    f <- 1 - u * u
    rho <- 1 - f * f * f
    rho[which(abs(r) > k * s)] <- 1
  }
  sqrt(loop_sum(rho))
}

ref_robustvar <- function(r, p, k, s, code) {
  n <- length(r)
  if (identical(code, 1L) || identical(code, 2L)) {
    z <- r / s
    out <- which(abs(z) > k)
    if (code == 1L) {
      dpsi <- rep(1, n)
      psi2 <- (r * r) / (s * s)
      psi2[out] <- k * k
    } else {
      u <- r / (k * s)
      f <- 1 - u * u
      dpsi <- ((u * u) * (-6) + 1) + 5 * u^4
      g <- z * (f * f)
      psi2 <- g * g
      psi2[out] <- 0
    }
    dpsi[out] <- 0
    m <- loop_sum(dpsi) / n
    core <- loop_sum(psi2) / (((n - p) * m) * m)
    V <- loop_sum((dpsi - m)^2)
  } else {
    m <- 0; V <- 0; core <- 0
  }
  K <- 1 + (p / n) * (V / ((n * m) * m))
  (K * K) * core
}

test_that("Robustobj sums Huber or biweight rho in order and takes the root", {
  r <- objective_fixture()
  for (a in list(list(1, 1.345), list(0.7, 2), list(2, 4.685), list(1, 0)))
    for (code in c(1L, 2L))
      expect_bits(kcall("Robustobj", r, a[[1]], a[[2]], code),
                  ref_robustobj(r, a[[1]], a[[2]], code))
  expect_bits(kcall("Robustobj", c(3, 4), 1, 10, 1L), sqrt(12.5))
  expect_bits(kcall("Robustobj", 3, 1, 2, 1L), 2)
  expect_bits(kcall("Robustobj", -3, 1, 2, 1L), 2)
  expect_bits(kcall("Robustobj", c(1, 3), 1, 2, 2L), sqrt(1.578125))
  # at |r| = k*s the biweight formula gives the outside value 1
  expect_bits(kcall("Robustobj", -2, 1, 2, 2L), 1)
})

test_that("Robustobj is 0 for other method codes and for no residuals, NaN for a NaN", {
  r <- objective_fixture()
  for (code in c(0L, 3L, -1L, NA_integer_)) expect_bits(kcall("Robustobj", r, 1, 2, code), 0)
  for (code in 1:2) {
    expect_bits(kcall("Robustobj", double(), 1, 2, code), 0)
    expect_bits(kcall("Robustobj", c(1, NaN, 5), 1, 2, code), NaN)
  }
})

test_that("Robustvar follows its two passes for Huber and biweight", {
  r <- objective_fixture()
  for (a in list(list(1L, 1.345, 1.2), list(3L, 2, 0.8), list(2L, 4.685, 1), list(0L, 1.5, 1)))
    for (code in c(1L, 2L))
      expect_bits(kcall("Robustvar", r, a[[1]], a[[2]], a[[3]], code),
                  ref_robustvar(r, a[[1]], a[[2]], a[[3]], code))
  r1 <- c(0, 1, -3, 3)
  expect_bits(kcall("Robustvar", r1, 1L, 1.5, 1, 1L), ref_robustvar(r1, 1L, 1.5, 1, 1L))
  expect_equal(kcall("Robustvar", r1, 1L, 1.5, 1, 1L), 1.5625 * 5.5 / 0.75)
  expect_equal(kcall("Robustvar", c(0, 2, -5), 1L, 4, 1, 2L), 43.0839, tolerance = 1e-6)
  # every residual inside the Huber band: sum r^2 / (s^2 (n - p))
  r2 <- c(0.3, -1.2, 0.8, 1.1, -0.4)
  expect_equal(kcall("Robustvar", r2, 2L, 1.5, 1.3, 1L),
               loop_sum(r2 * r2) / (1.3^2 * 3))
})

test_that("Robustvar forms n - p without overflow", {
  r <- objective_fixture()
  for (p in c(-.Machine$integer.max, .Machine$integer.max))
    for (code in 1:2)
      expect_bits(kcall("Robustvar", r, p, 1.5, 1, code), ref_robustvar(r, as.double(p), 1.5, 1, code))
})

test_that("Robustvar's special outcomes", {
  r <- objective_fixture()
  cases <- list(
    list(name = "method 0", r = r, p = 1L, code = 0L, expect = NaN),
    list(name = "method 3", r = r, p = 1L, code = 3L, expect = NaN),
    list(name = "method NA", r = r, p = 1L, code = NA_integer_, expect = NaN),
    list(name = "n = 0, Huber", r = double(), p = 1L, code = 1L, expect = NaN),
    list(name = "n = 0, biweight", r = double(), p = 0L, code = 2L, expect = NaN),
    list(name = "all outside", r = c(5, -6, 9), p = 1L, code = 1L, expect = NaN),
    list(name = "n = p", r = c(0.5, -1, 2), p = 3L, code = 1L, expect = Inf),
    list(name = "n = p, psi all 0", r = c(0, 0), p = 2L, code = 2L, expect = NaN),
    list(name = "NaN residual", r = c(1, NaN, 2), p = 1L, code = 2L, expect = NaN))
  for (cs in cases)
    expect_bits(kcall("Robustvar", cs$r, cs$p, 1.5, 1, cs$code), cs$expect)
})

test_that("Robustvar is the variance factor of MASS's summary.rlm, up to var()'s n - 1", {
  skip_if_not_installed("MASS")
  set.seed(21)
  n <- 60
  x <- cbind(1, rnorm(n), runif(n))
  y <- drop(x %*% c(2, 1, -1)) + rnorm(n)
  y[c(4, 19, 33)] <- y[c(4, 19, 33)] + c(12, -9, 15)
  fits <- list(
    list(code = 1L, k = 1.345, fit = MASS::rlm(x, y, psi = MASS::psi.huber, k = 1.345)),
    list(code = 2L, k = 4.685, fit = MASS::rlm(x, y, psi = MASS::psi.bisquare, c = 4.685)))
  for (f in fits) {
    fit <- f$fit
    r <- fit$wresid
    s <- fit$s
    p <- length(coef(fit))
    dp <- fit$psi(r / s, deriv = 1)
    expect_gt(sum(dp == 0), 0)  # some residuals lie outside the band
    # summary.rlm: stddev^2 = s^2 * sum psi^2 / (n - p) * kappa^2 / m^2 with kappa from
    # var() (divisor n - 1); Robustvar's K takes the variance with divisor n.
    kappa <- 1 + p * var(dp) / (n * mean(dp)^2)
    K <- 1 + p * (var(dp) * (n - 1) / n) / (n * mean(dp)^2)
    v <- kcall("Robustvar", r, p, f$k, s, f$code)
    expect_equal(v * (kappa / K)^2, (summary(fit)$stddev / s)^2, tolerance = 1e-12)
  }
})

test_that("Robustobj and Robustvar refuse arguments of the wrong type or length", {
  expect_error(kcall("Robustobj", 1:3, 1, 2, 1L), "Robustobj: 'r' must be a double vector, not integer")
  expect_error(kcall("Robustobj", c(1, 2), 1, 2, 1), "Robustobj: 'method' must be an integer vector, not double")
  expect_error(kcall("Robustobj", c(1, 2), double(), 2, 1L), "Robustobj: 'scale' is empty")
  expect_error(kcall("Robustvar", c(1, 2), NA_integer_, 1.5, 1, 1L), "Robustvar: 'n_params' is NA")
  expect_error(kcall("Robustvar", c(1, 2), 1, 1.5, 1, 1L), "Robustvar: 'n_params' must be an integer vector, not double")
  expect_error(kcall("Robustvar", c(1, 2), 1L, "a", 1, 1L), "Robustvar: 'k' must be a double vector, not character")
  expect_error(kcall("Robustvar", c(1, 2), 1L, 1.5, 1, integer()), "Robustvar: 'method' is empty")
})

test_that("sums longer than the stretch between two interrupt polls keep their order", {
  # The loops count their work and stop every 2^18 terms to poll; each sum runs on
  # through the stops in the same order.
  set.seed(51)
  r <- c(rnorm(kernel_sizes$poll_work + 7), rnorm(20, sd = 30))
  for (code in 1:2) {
    expect_bits(kcall("Robustobj", r, 1.5, 2, code), ref_robustobj(r, 1.5, 2, code))
    expect_bits(kcall("Robustvar", r, 3L, 2, 1.5, code), ref_robustvar(r, 3L, 2, 1.5, code))
  }
})
