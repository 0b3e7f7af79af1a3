# The many-feature fit's peak memory on data large enough that R's first collection
# trigger (64 MB) is not what the peak measures: 400,000 features of 24 observations
# in 4 groups (73 MB), features in rows, 2% of the values shifted by 15.

test_that("the many-feature fits peak below four times their data", {
  # Each fit in a fresh R process (child_runs()). The peak is that of R's vector heap
  # (gc's "max used"), garbage not yet collected included, less what was in use before
  # the fit.
  body <- c(
    "set.seed(14); p <- 400000L; n <- 24L",
    "g <- gl(4L, 6L)",
    "Y <- matrix(rnorm(p * n), p, n) * exp(rnorm(p, 0, 0.3)) + rnorm(p, 8, 2)",
    "dirty <- which(matrix(runif(p * n) < 0.02, p, n))",
    "Y[dirty] <- Y[dirty] + 15",
    "rm(dirty)",
    "input <- as.numeric(object.size(Y))",
    "invisible(gc(reset = TRUE)); base <- gc()[2L, 2L]",
    "f <- suppressWarnings(oneway_fit(Y, g, features = 'rows', method = kind[1], variance_model = kind[2]))",
    "peak <- (gc()[2L, 6L] - base) * 2^20",
    "cat(mean(f$status == 'ok'), peak / input, '\\n')")
  kinds <- list(c("ls", "equal"), c("ls", "group"), c("huber", "equal"),
                c("tukey", "equal"))
  rows <- child_runs(body, kinds, list(double(), double()))
  for (i in seq_along(kinds)) {
    label <- paste(kinds[[i]], collapse = " ")
    expect_gt(rows[[i]][[1]], 0.99, label = label)
    expect_lt(rows[[i]][[2]], 4, label = label)
  }
})
