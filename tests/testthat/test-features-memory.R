# The many-feature fit's peak memory on data large enough that R's first collection
# trigger (64 MB) is not what the peak measures: 400,000 features of 24 observations
# in 4 groups (73 MB), features in rows, 2% of the values shifted by 15.

test_that("the many-feature fits peak below four times their data", {
  # Each fit in a fresh R process, so that the collector's trigger reflects the fit and
  # not the history of the session. The peak is that of R's vector heap (gc's "max
  # used"), garbage not yet collected included, less what was in use before the fit.
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child))
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(Kandrel)",
    "kind <- commandArgs(TRUE)",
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
    "cat(mean(f$status == 'ok'), peak / input, '\\n')"), child)
  kinds <- list(c("ls", "equal"), c("ls", "group"), c("huber", "equal"),
                c("tukey", "equal"))
  for (kind in kinds) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c(child, kind), stdout = TRUE)
    row <- scan(text = out, what = list(double(), double()), quiet = TRUE)
    label <- paste(kind, collapse = " ")
    expect_gt(row[[1]], 0.99, label = label)
    expect_lt(row[[2]], 4, label = label)
  }
})
