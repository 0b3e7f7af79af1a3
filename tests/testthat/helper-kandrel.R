# The thirty entry points: the one list of their names, against which test-interface.R
# checks the exports, src/common/entry_points.h, NAMESPACE and the safety table.
entry_points <- c(
  "ymean", "ymean1", "sumweight", "w2", "Wymean",
  "Anovamean", "UAnovamean", "bmean", "Wbmean", "Anovabmean", "UAnovabmean",
  "resid", "Yresid", "fittedvalue", "Bresid", "Wyresid",
  "Huber", "HuberWeight", "TukeyWeight", "Robustobj", "Robustvar",
  "Huberscale", "Tukeyscale",
  "score", "scoreR", "Hessian", "HessianR",
  "Rbetavar", "betavar", "TSbetavar")

# Calling the entry points as a user's R code does: by name, in the Kandrel library.
kcall <- function(name, ...) .Call(name, ..., PACKAGE = "Kandrel")
kC <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Kandrel")

# Bit-for-bit equality: unlike identical()'s default, -0 differs from 0 and NA from NaN.
expect_bits <- function(object, expected) {
  act <- testthat::quasi_label(rlang::enquo(object), arg = "object")
  ok <- identical(act$val, expected, num.eq = FALSE)
  # The message is formed only for a failure; long vectors show their first differences.
  msg <- if (ok) "" else {
    hex <- function(x) if (is.double(x)) sprintf("%a", x) else format(x)
    a <- unlist(act$val, use.names = FALSE)
    e <- unlist(expected, use.names = FALSE)
    if (length(a) == length(e) && is.double(a) && is.double(e) && length(a) > 20) {
      at <- head(which(sprintf("%a", a) != sprintf("%a", e)), 5)
      sprintf("%s differs in its bits from the expected value at %s.\n  actual:   %s\n  expected: %s",
              act$lab, paste(at, collapse = ", "), paste(hex(a[at]), collapse = " "),
              paste(hex(e[at]), collapse = " "))
    } else {
      sprintf("%s differs in its bits from the expected value.\n  actual:   %s\n  expected: %s",
              act$lab, paste(hex(act$val), collapse = " "), paste(hex(expected), collapse = " "))
    }
  }
  testthat::expect(ok, msg)
  invisible(act$val)
}

# The library's internal sizes that tests reach across, in one place (test-interface.R
# checks them against the sources):
kernel_sizes <- list(
  run_block = 512L,        # kRunBlock: observations per block of the group-sum loop
  poll_work = 2^18,        # kPollWork: units of work between two looks at an interrupt
  stream_doubles = 2^19,   # kStreamBytes / 8: a result this long takes streaming stores
  stack_tile = 8192L)      # kStackTile: doubles in the .C matrix kernels' stack tile

# Runs the lines `body` as an R script in a fresh Rscript for each element of `kinds`
# (its command-line arguments, `kind` in the script), with this session's library paths
# and Kandrel attached; each run's output is read by scan() with `what`. A fresh process
# makes R's collection trigger reflect what the script does, not this session's history.
child_runs <- function(body, kinds, what) {
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child))
  writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
               "library(Kandrel)", "kind <- commandArgs(TRUE)", body), child)
  lapply(kinds, function(kind) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c(child, kind), stdout = TRUE)
    scan(text = out, what = what, quiet = TRUE)
  })
}

# Replaces the package's internal function `name` with `value` until the calling test
# (or function) ends.
local_internal <- function(name, value, envir = parent.frame()) {
  ns <- asNamespace("Kandrel")
  real <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  restore <- function() {
    assign(name, real, envir = ns)
    lockBinding(name, ns)
  }
  do.call(on.exit, list(call("restore_internal", restore), add = TRUE), envir = envir)
}
restore_internal <- function(restore) restore()
