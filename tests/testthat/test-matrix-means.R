# bmean, Wbmean

# The group means and residuals by their defining steps (observations outer, columns
# inner), in plain R arithmetic.
ref_bmean <- function(x, g, counts, K) {
  n <- nrow(x); p <- ncol(x)
  means <- matrix(0, K, p)
  res <- matrix(0, n, p)
  for (i in seq_len(n)) for (j in seq_len(p)) means[g[i], j] <- means[g[i], j] + x[i, j]
  for (k in seq_len(K)) for (j in seq_len(p)) means[k, j] <- means[k, j] / counts[k]
  for (i in seq_len(n)) for (j in seq_len(p)) res[i, j] <- x[i, j] - means[g[i], j]
  list(means = as.vector(means), residuals = as.vector(res))
}
ref_wbmean <- function(x, g, w, K) {
  n <- nrow(x); p <- ncol(x)
  ws <- numeric(K)
  means <- matrix(0, K, p)
  res <- matrix(0, n, p)
  for (i in seq_len(n)) ws[g[i]] <- ws[g[i]] + w[i]
  for (i in seq_len(n)) for (j in seq_len(p))
    means[g[i], j] <- w[i] * x[i, j] + means[g[i], j]
  for (k in seq_len(K)) for (j in seq_len(p)) means[k, j] <- means[k, j] / ws[k]
  for (i in seq_len(n)) for (j in seq_len(p))
    res[i, j] <- suppressWarnings(sqrt(w[i])) * (x[i, j] - means[g[i], j])
  list(weight_sums = ws, means = as.vector(means), residuals = as.vector(res))
}

# Each kernel through .C, its outputs filled with junk beforehand (every element must be
# set, none read), its inputs checked to come back unchanged.
run_bmean <- function(x, g, counts, K) {
  n <- nrow(x); p <- ncol(x)
  out <- kC("bmean", as.vector(x), n, p, g, counts, K, rep(7.5, K * p), rep(-3, n * p))
  expect_bits(out[1:6], list(as.vector(x), n, p, g, counts, K))
  list(means = out[[7]], residuals = out[[8]])
}
run_wbmean <- function(x, g, w, K) {
  n <- nrow(x); p <- ncol(x)
  out <- kC("Wbmean", as.vector(x), n, p, g, w, K, rep(7.5, K), rep(7.5, K * p),
            rep(-3, n * p))
  expect_bits(out[1:6], list(as.vector(x), n, p, g, w, K))
  list(weight_sums = out[[7]], means = out[[8]], residuals = out[[9]])
}

test_that("worked examples of matrix group means", {
  x <- cbind(c(1, 2, 4), c(10, 20, 40))
  g <- c(1L, 2L, 2L)
  expect_bits(run_bmean(x, g, c(1L, 2L), 2L),
              list(means = c(1, 3, 10, 30), residuals = c(0, -1, 1, 0, -10, 10)))
  # the counts are trusted, not checked against the codes
  expect_bits(run_bmean(x, g, c(2L, 2L), 2L)$means, c(0.5, 3, 5, 30))
  expect_bits(run_wbmean(x[, 1, drop = FALSE], g, c(1, 1, 3), 2L),
              list(weight_sums = c(1, 4), means = c(1, 3.5),
                   residuals = c(0, -1.5, 0.8660254037844386)))
})

test_that("matrix group means follow their defining steps bit for bit", {
  set.seed(11)
  for (case in list(list(n = 30L, p = 1L, K = 4L), list(n = 60L, p = 5L, K = 20L),
                    list(n = 200L, p = 3L, K = 9L))) {
    n <- case$n; p <- case$p; K <- case$K
    # K above the largest code: the last group is empty; codes sorted in one column pass
    g <- sample(c(seq_len(K - 1L), sample.int(K - 1L, n - K + 1L, replace = TRUE)))
    if (p == 3L) g <- sort(g)
    x <- matrix(rnorm(n * p, 5) * 7, n, p)
    x[sample.int(n * p, 3)] <- c(Inf, -Inf, NaN)
    x[g == 2L, 1] <- NA
    counts <- tabulate(g, K)
    counts[1] <- 0L      # a zero count of a non-empty group: infinite means
    counts[K] <- 0L      # and of the empty group: 0/0
    w <- rexp(n) * 3
    w[g == 3L][1] <- -1  # a negative weight: NaN residuals for that observation
    w[g == 1L] <- 0      # a group of zero weight sum
    expect_bits(run_bmean(x, g, counts, K), ref_bmean(x, g, counts, K))
    expect_bits(run_wbmean(x, g, w, K), ref_wbmean(x, g, w, K))
  }
})

test_that("Bresid of bmean's means gives bmean's residuals", {
  set.seed(12)
  n <- 50L; p <- 4L; K <- 6L
  g <- sample(rep(seq_len(K), length.out = n))
  x <- matrix(rnorm(n * p) * 1e3, n, p)
  r <- run_bmean(x, g, tabulate(g, K), K)
  expect_bits(kcall("Bresid", x, matrix(r$means, K, p), g), matrix(r$residuals, n, p))
})

test_that("matrix group means with no observations or no columns", {
  x0 <- matrix(0, 0, 2)
  expect_bits(run_bmean(x0, integer(), c(2L, 0L), 2L),
              list(means = c(0, NaN, 0, NaN), residuals = double()))
  expect_bits(run_wbmean(x0, integer(), double(), 2L),
              list(weight_sums = c(0, 0), means = rep(NaN, 4), residuals = double()))
  # no columns: no means or residuals, but Wbmean still sums the weights
  x <- matrix(0, 3, 0)
  expect_bits(run_bmean(x, c(1L, 2L, 2L), c(1L, 2L), 2L),
              list(means = double(), residuals = double()))
  expect_bits(run_wbmean(x, c(1L, 2L, 2L), c(1, 2, 4), 2L),
              list(weight_sums = c(1, 6), means = double(), residuals = double()))
})

test_that("bad sizes and group codes of the matrix means are refused by name", {
  x <- as.double(1:6)
  g <- c(1L, 2L, 2L)
  bad <- list(
    list(quote(kC("bmean", x, -1L, 2L, g, c(1L, 2L), 2L, double(4), double(6))),
         "bmean: 'n_obs' is -1, must be at least 0"),
    list(quote(kC("bmean", x, 3L, NA_integer_, g, c(1L, 2L), 2L, double(4), double(6))),
         "bmean: 'n_cols' is NA, must be at least 0"),
    list(quote(kC("bmean", x, 3L, 2L, g, c(1L, 2L), -2L, double(4), double(6))),
         "bmean: 'n_groups' is -2, must be at least 0"),
    list(quote(kC("bmean", x, 3L, 2L, c(1L, 3L, 2L), c(1L, 2L), 2L, double(4), double(6))),
         "bmean: 'group' has code 3 at position 2, outside 1..2"),
    list(quote(kC("bmean", x, 3L, 2L, c(1L, 2L, NA), c(1L, 2L), 2L, double(4), double(6))),
         "bmean: 'group' has code NA at position 3, outside 1..2"),
    list(quote(kC("Wbmean", x, 3L, 2L, c(0L, 2L, 2L), rep(1, 3), 2L, double(2), double(4),
                  double(6))),
         "Wbmean: 'group' has code 0 at position 1, outside 1..2"),
    # without columns the weight sums still read every code
    list(quote(kC("Wbmean", x, 3L, 0L, c(1L, 2L, 5L), rep(1, 3), 2L, double(2), double(),
                  double())),
         "Wbmean: 'group' has code 5 at position 3, outside 1..2"),
    list(quote(kC("Wbmean", x, 3L, 2L, g, rep(1, 3), NA_integer_, double(2), double(4),
                  double(6))),
         "Wbmean: 'n_groups' is NA, must be at least 0"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, label = deparse(b[[1]]))
})
