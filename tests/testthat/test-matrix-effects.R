# Anovabmean, UAnovabmean

run_anovab <- function(x, g, K, m) {
  n <- nrow(x); p <- ncol(x)
  out <- kC("Anovabmean", as.vector(x), n, p, g, K, m, rep(7.5, K * p), rep(-3, n * p))
  expect_bits(out[1:6], list(as.vector(x), n, p, g, K, m))
  list(effects = out[[7]], residuals = out[[8]])
}
run_uanovab <- function(x, g, K, var) {
  n <- nrow(x); p <- ncol(x)
  out <- kC("UAnovabmean", as.vector(x), n, p, g, K, var, rep(7.5, K * p))
  expect_bits(out[1:6], list(as.vector(x), n, p, g, K, var))
  out[[7]]
}

test_that("worked examples of matrix effects", {
  expect_bits(run_anovab(matrix(as.double(1:6)), rep(1:3, each = 2), 3L, 2L),
              list(effects = c(-2, 0, 2), residuals = c(3, 4, 3, 4, 3, 4)))
  x <- cbind(c(1, 3, 2, 6), c(10, 30, 20, 60))
  expect_bits(run_uanovab(x, c(1L, 1L, 2L, 2L), 2L, c(2, 4)),
              c(-0.66666666666666674, 0.66666666666666674,
                -6.666666666666666, 6.666666666666666))
})

test_that("each column's effects are those of the vector entry points", {
  set.seed(21)
  for (case in list(list(n = 12L, p = 1L, K = 1L), list(n = 14L, p = 3L, K = 2L),
                    list(n = 70L, p = 4L, K = 7L), list(n = 400L, p = 2L, K = 40L))) {
    n <- case$n; p <- case$p; K <- case$K
    g <- sample(rep(seq_len(K), length.out = n))
    if (K > 2) g[g == K] <- 1L  # K above the largest code: an empty group
    x <- matrix(rnorm(n * p, 3) * 11, n, p)
    x[sample.int(n * p, 2)] <- c(Inf, NaN)
    m <- as.integer(n %/% K)
    var <- rexp(K) + 0.25
    if (K > 2) var[c(2, K)] <- c(0, -var[K])  # a zero and a negative value
    a <- run_anovab(x, g, K, m)
    u <- run_uanovab(x, g, K, var)
    E <- matrix(a$effects, K, p)
    for (j in seq_len(p)) {
      expect_bits(E[, j], kcall("Anovamean", x[, j], g, K, m))
      expect_bits(matrix(u, K, p)[, j], kcall("UAnovamean", x[, j], var, K, g))
    }
    # the data minus its group's effect, column by column
    res <- matrix(0, n, p)
    for (i in seq_len(n)) for (j in seq_len(p)) res[i, j] <- x[i, j] - E[g[i], j]
    expect_bits(a$residuals, as.vector(res))
  }
})

test_that("one group, no observations and no columns", {
  x <- cbind(c(5, -1), c(0, 2))
  # one group: every effect is -0 and the residuals are the data
  expect_bits(run_anovab(x, c(1L, 1L), 1L, 2L),
              list(effects = c(-0, -0), residuals = c(5, -1, 0, 2)))
  expect_bits(run_uanovab(x, c(1L, 1L), 1L, 3), c(-0, -0))
  x0 <- matrix(0, 0, 2)
  expect_bits(run_anovab(x0, integer(), 3L, 1L),
              list(effects = c(-0, 0, 0, -0, 0, 0), residuals = double()))
  expect_bits(run_uanovab(x0, integer(), 3L, c(1, 2, 3)), c(-0, 0, 0, -0, 0, 0))
  # no columns: nothing is written, and no group is needed either
  expect_bits(run_anovab(matrix(0, 3, 0), c(1L, 1L, 1L), 0L, 1L),
              list(effects = double(), residuals = double()))
  expect_bits(run_uanovab(matrix(0, 3, 0), c(1L, 1L, 1L), 0L, double()), double())
})

test_that("bad sizes, group counts and codes of the matrix effects are refused by name", {
  x <- as.double(1:6)
  g <- c(1L, 2L, 2L)
  bad <- list(
    list(quote(kC("Anovabmean", x, 3L, 2L, g, 0L, 1L, double(0), double(6))),
         "Anovabmean: 'n_groups' is 0, must be at least 1"),
    list(quote(kC("Anovabmean", x, 3L, 2L, g, 2L, NA_integer_, double(4), double(6))),
         "Anovabmean: 'n_per_group' is NA, must be a count"),
    list(quote(kC("Anovabmean", x, -3L, 2L, g, 2L, 1L, double(4), double(6))),
         "Anovabmean: 'n_obs' is -3, must be at least 0"),
    list(quote(kC("Anovabmean", x, 3L, 2L, c(1L, 2L, 3L), 2L, 1L, double(4), double(6))),
         "Anovabmean: 'group' has code 3 at position 3, outside 1..2"),
    list(quote(kC("UAnovabmean", x, 3L, 2L, g, 0L, double(), double(0))),
         "UAnovabmean: 'n_groups' is 0, must be at least 1"),
    list(quote(kC("UAnovabmean", x, 3L, NA_integer_, g, 2L, c(1, 1), double(4))),
         "UAnovabmean: 'n_cols' is NA, must be at least 0"),
    list(quote(kC("UAnovabmean", x, 3L, 2L, c(NA, 2L, 2L), 2L, c(1, 1), double(4))),
         "UAnovabmean: 'group' has code NA at position 1, outside 1..2"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, label = deparse(b[[1]]))
})
