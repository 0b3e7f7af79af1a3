# score, scoreR, Hessian and HessianR against references written step by step in R, and
# against the derivatives they stand for in a log-linear variance model.

# 600 observations (more than two chunks of the kernels), standardized residuals on both
# sides of 2.5 and 6 and exactly at them, w one longer than r.
vm_fixture <- function(p) {
  set.seed(100 + p)
  n <- 600
  x <- matrix(rnorm(n * p), n, p)
  x[, 1] <- 1
  w <- c(rexp(n), 9)
  r <- rnorm(n, sd = 2.5) / sqrt(w[1:n])
  w[1:6] <- c(1, 1, 4, 0.25, 1, 1)
  r[1:6] <- c(2.5, -2.5, 1.25, 12, -6, 3)
  list(x = x, w = w, r = r)
}

methods <- list(1L, 2L, 0L, 3L, -1L, NA_integer_)

test_that("score and scoreR add their terms in order, column by column", {
  for (p in c(1, 2, 3, 4, 6, 7, 8, 9)) {
    f <- vm_fixture(p)
    expect_bits(kcall("score", f$x, f$w, f$r), ref_score(f$x, f$w, f$r))
    for (code in methods)
      expect_bits(kcall("scoreR", f$x, f$w, f$r, code), ref_scoreR(f$x, f$w, f$r, code))
  }
})

test_that("Hessian and HessianR fill the upper triangle in order and mirror it", {
  for (p in c(1, 2, 3, 6, 7, 9)) {
    f <- vm_fixture(p)
    H <- kcall("Hessian", f$x, f$w, f$r)
    expect_bits(H, ref_hessian(f$x, f$w, f$r))
    expect_bits(H, t(H))
    for (code in methods) {
      HR <- kcall("HessianR", f$x, f$w, f$r, code)
      expect_bits(HR, ref_hessianR(f$x, f$w, f$r, code))
      expect_bits(HR, t(HR))
    }
  }
})

test_that("the variance model's sizes at their limits", {
  w <- c(1, 2, 3)
  r <- c(0.5, -1, 2)
  x0 <- matrix(0, 3, 0)
  expect_bits(kcall("score", x0, w, r), double())
  expect_bits(kcall("scoreR", x0, w, r, 1L), double())
  expect_bits(kcall("Hessian", x0, w, r), matrix(0, 0, 0))
  expect_bits(kcall("HessianR", x0, w, r, 2L), matrix(0, 0, 0))
  xn <- matrix(0, 0, 3)
  expect_bits(kcall("score", xn, double(), double()), c(0, 0, 0))
  expect_bits(kcall("scoreR", xn, double(), double(), 1L), c(0, 0, 0))
  expect_bits(kcall("Hessian", xn, double(), double()), matrix(0, 3, 3))
  expect_bits(kcall("HessianR", xn, double(), double(), 2L), matrix(0, 3, 3))
  # a plain vector is a design with one column
  expect_bits(kcall("Hessian", c(1, 2, 3), w, r), ref_hessian(matrix(c(1, 2, 3)), w, r))
})

test_that("special values pass into the variance model's results", {
  set.seed(4)
  n <- 20
  x <- cbind(1, rnorm(n), runif(n))
  w <- rexp(n)
  r <- rnorm(n)
  # a negative weight makes z NaN: every robust element is NaN, the plain sums are not
  wn <- replace(w, 7, -1)
  for (code in methods) {
    expect_true(all(is.nan(kcall("scoreR", x, wn, r, code))))
    expect_true(all(is.nan(kcall("HessianR", x, wn, r, code))))
  }
  expect_bits(kcall("score", x, wn, r), ref_score(x, wn, r))
  expect_bits(kcall("Hessian", x, wn, r), ref_hessian(x, wn, r))
  expect_false(anyNA(kcall("Hessian", x, wn, r)))
  # an infinite z: psi' is 0 and (z^2 x x) * 0 is NaN under every method code
  ri <- replace(r, 5, Inf)
  for (code in methods) expect_true(all(is.nan(kcall("HessianR", x, w, ri, code))))
  # other method codes: psi = psi' = 0, NaN only where z*x is not finite
  xi <- x
  xi[3, 2] <- Inf
  for (code in list(0L, 5L, NA_integer_)) {
    S <- kcall("scoreR", xi, w, r, code)
    expect_bits(S, ref_scoreR(xi, w, r, code))
    expect_bits(is.nan(S), c(FALSE, TRUE, FALSE))
    expect_bits(S[c(1, 3)], -c(loop_sum(x[, 1]), loop_sum(x[, 3])))
    H <- kcall("HessianR", xi, w, r, code)
    expect_bits(H, ref_hessianR(xi, w, r, code))
    expect_bits(is.nan(H), matrix(c(FALSE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE), 3))
  }
})

test_that("single observations give the documented psi contributions", {
  cases <- list(
    list(z = 3, code = 1L, score = 2.5 * 3 - 1, info = 2.5 * 3),
    list(z = -2.5, code = 1L, score = 6.25 - 1, info = 2 * 6.25),
    list(z = 7, code = 2L, score = -1, info = 0),
    list(z = -6, code = 2L, score = -1, info = 0),
    list(z = 3, code = 2L, score = 1.6875 * 3 - 1, info = 3.375))
  for (cs in cases) {
    expect_bits(kcall("scoreR", matrix(2), 1, cs$z, cs$code), cs$score * 2)
    expect_bits(kcall("HessianR", matrix(2), 1, cs$z, cs$code), matrix(cs$info * 4))
  }
})

# A log-linear variance model: log var_k = x[k, ] %*% g, so w = exp(-x %*% g).
vm_model <- function() {
  set.seed(9)
  n <- 40
  x <- cbind(1, rnorm(n), runif(n, -1, 1))
  g <- c(0.3, -0.4, 0.6)
  r <- rt(n, df = 3) * 1.4 * exp(drop(x %*% g) / 2)
  list(x = x, g = g, r = r, w = function(g) exp(-drop(x %*% g)))
}

# Central differences of f(g), one column per parameter.
num_jacobian <- function(f, g, h = 1e-6) {
  vapply(seq_along(g), function(i) {
    e <- replace(numeric(length(g)), i, h)
    (f(g + e) - f(g - e)) / (2 * h)
  }, f(g))
}

test_that("score is twice the gradient of the normal log-likelihood, Hessian minus its derivative", {
  m <- vm_model()
  loglik <- function(g) {
    eta <- drop(m$x %*% g)
    -0.5 * sum(eta + m$r^2 * exp(-eta))
  }
  S <- kcall("score", m$x, m$w(m$g), m$r)
  expect_equal(S, 2 * drop(num_jacobian(function(g) matrix(loglik(g)), m$g)), tolerance = 1e-7)
  dS <- num_jacobian(function(g) kcall("score", m$x, m$w(g), m$r), m$g)
  expect_equal(kcall("Hessian", m$x, m$w(m$g), m$r), -dS, tolerance = 1e-7)
})

test_that("HessianR is minus twice the derivative of scoreR", {
  m <- vm_model()
  z <- sqrt(m$w(m$g)) * m$r
  expect_true(any(abs(z) > 2.5))  # Huber's clipping is exercised
  for (code in c(1L, 2L)) {
    dS <- num_jacobian(function(g) kcall("scoreR", m$x, m$w(g), m$r, code), m$g)
    expect_equal(kcall("HessianR", m$x, m$w(m$g), m$r, code), -2 * dS, tolerance = 1e-7)
  }
  # inside Huber's band the robust forms are the plain score and twice the Hessian
  small <- m$r / (1 + abs(z))
  w <- m$w(m$g)
  expect_equal(kcall("scoreR", m$x, w, small, 1L), kcall("score", m$x, w, small))
  expect_equal(kcall("HessianR", m$x, w, small, 1L), 2 * kcall("Hessian", m$x, w, small))
})

test_that("the variance model refuses arguments of the wrong type, shape or length", {
  x <- matrix(1, 4, 2)
  w <- c(1, 2, 3, 4)
  r <- c(0.1, 0.2, 0.3, 0.4)
  for (e in c("score", "scoreR", "Hessian", "HessianR")) {
    call <- function(...) {
      args <- list(...)
      if (e %in% c("scoreR", "HessianR") && length(args) == 3) args <- c(args, list(1L))
      do.call(kcall, c(list(e), args))
    }
    expect_error(call(matrix(1, 5, 2), w, r),
                 paste0(e, ": 'x' has 5 rows, needs exactly 4 \\(the length of 'r'\\)"))
    expect_error(call(matrix(1, 3, 2), w, r), paste0(e, ": 'x' has 3 rows, needs exactly 4"))
    expect_error(call(x, w[1:3], r),
                 paste0(e, ": 'w' has 3 elements, needs at least 4 \\(the length of 'r'\\)"))
    expect_error(call(matrix(1L, 4, 2), w, r), paste0(e, ": 'x' must be a double matrix, not integer"))
    expect_error(call(array(1, c(4, 2, 1)), w, r), paste0(e, ": 'x' must be a matrix \\(2 dimensions\\)"))
    expect_error(call(x, 1:4, r), paste0(e, ": 'w' must be a double vector, not integer"))
    expect_error(call(x, w, 1:4), paste0(e, ": 'r' must be a double vector, not integer"))
  }
  for (e in c("scoreR", "HessianR")) {
    expect_error(kcall(e, x, w, r, 1), paste0(e, ": 'method' must be an integer vector, not double"))
    expect_error(kcall(e, x, w, r, integer()), paste0(e, ": 'method' is empty"))
  }
})
