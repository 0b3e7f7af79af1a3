# The many-feature fit on workers (future, BiocParallel) and out of memory (a
# DelayedArray on disk): the same bits as the fit in memory in this process, whatever
# the workers and the chunks; failures that name their chunk; blocks no larger than the
# block size; no workers left behind; bad backends refused.

# 60 features of 24 observations in 4 groups with what makes features differ in their
# fits: effects, outliers, missing values (an empty group, too few observations), an
# infinite value, a constant feature, a constant group, a large scale.
fx_par <- local({
  set.seed(20261221)
  n <- 24L
  p <- 60L
  g <- factor(rep(c("ctl", "a", "b", "c"), each = 6L), levels = c("ctl", "a", "b", "c"))
  Y <- matrix(rnorm(n * p), n, p) * rep(exp(rnorm(p)), each = n)
  Y[g == "b", 1:10] <- Y[g == "b", 1:10] + 2
  Y[cbind(sample.int(n, 15L, replace = TRUE), 11:25)] <- 30
  for (j in 26:30) Y[sample.int(n, 2L), j] <- NA
  Y[g == "c", 31] <- NA
  Y[-c(1, 7, 13, 19), 32] <- NA
  Y[5, 33] <- Inf
  Y[, 34] <- 3
  Y[g == "a", 35] <- 1
  Y[, 36] <- Y[, 36] * 2^400
  colnames(Y) <- sprintf("f%02d", seq_len(p))
  # precision weights of the elements, some 0
  W <- matrix(exp(runif(n * p, -2, 2)), n, p)
  W[sample.int(n * p, 30L)] <- 0
  list(Y = Y, g = g, W = W)
})

# The fits compared, each with the options of the fit: every method and variance model
# in one of the two layouts, and prior weights (`weights = "W"`: fx_par's, in the layout).
par_cases <- list(list(method = "huber", features = "columns"),
                  list(method = "ls", variance_model = "group", features = "rows"),
                  list(method = "tukey", variance_model = cbind(1, c(0, 0, 1, 1)),
                       features = "columns"),
                  list(method = "tukey", variance_model = "group", features = "rows",
                       weights = "W"))

par_fit <- function(cs, ...) {
  rows <- identical(cs$features, "rows")
  Y <- if (rows) t(fx_par$Y) else fx_par$Y
  if (identical(cs$weights, "W")) cs$weights <- if (rows) t(fx_par$W) else fx_par$W
  suppressWarnings(do.call(oneway_fit, c(list(Y, fx_par$g), cs, list(...))))
}

# Every case on `parallel` against the fit in this process: with the default chunks (one
# per worker), chunks of 7 features (more chunks than workers, the last one short) and
# of 25.
expect_same_fits <- function(parallel) {
  sizes <- list(NULL, 7, 25, 13)
  for (i in seq_along(par_cases)) {
    whole <- par_fit(par_cases[[i]])
    whole$call <- NULL
    got <- par_fit(par_cases[[i]], parallel = parallel, chunk_size = sizes[[i]])
    got$call <- NULL
    expect_bits(got, whole)
  }
  # the formula interface, and the one warning of the call made once over all features
  Y <- fx_par$Y
  g <- fx_par$g
  expect_warning(ff <- oneway_fit(Y ~ g, parallel = parallel, chunk_size = 20),
                 "4 of 60 features not fitted")
  expect_bits(unclass(ff)[c("coefficients", "status", "omnibus")],
              unclass(suppressWarnings(oneway_fit(Y, g)))[c("coefficients", "status", "omnibus")])
}

# The processes whose ids are given that are still running after a few seconds.
still_running <- function(pids) {
  for (i in 1:50) {
    alive <- pids[vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), NA)]
    if (!length(alive)) break
    Sys.sleep(0.1)
  }
  alive
}

# The state of the fit of fx_par's columns by least squares, for the runner itself.
par_state <- function() {
  list(K = 4L, p = ncol(fx_par$Y), n = nrow(fx_par$Y), pK = 4L * ncol(fx_par$Y),
       method = "ls", code = 0L, k = NULL, k_scale = NULL, tol = 1e-10, maxit = 500L,
       model = list(type = "equal"), rows = FALSE, fun = "oneway_fit")
}

# Tasks that fail on the chunk holding feature 31: with an error, or by killing their
# worker. Their environment holds that feature's first value only.
failing_task <- function(how) {
  f <- function(block, st, group) {
    if (identical(block[2L, 1L], mark)) {
      if (how == "error") stop("the fit broke") else tools::pskill(Sys.getpid(), 9L)
    }
    Kandrel:::feature_chunk_task(block, st, group)
  }
  environment(f) <- list2env(list(mark = fx_par$Y[2L, 31L], how = how),
                             parent = globalenv())
  f
}

# The fit of fx_par's columns in chunks of 10 on `backend` with a task that fails.
run_failing <- function(backend, how) {
  Kandrel:::fit_features_apart(fx_par$Y, par_state(), fx_par$g, 10L, backend,
                               task = failing_task(how))
}
chunk_error <- "oneway_fit: chunk 4 of 6 \\(features 31 to 40\\) failed on its worker: the fit broke"
# a dead worker: the chunk it had, or (BiocParallel) the chunks not back when it died
chunk_died <- "oneway_fit: chunks? ([0-9]+, )*4(, [0-9]+)* of 6 \\(features [0-9]+ to [0-9]+\\) failed on"

test_that("two future workers give the bits of the fit in this process; failures name their chunk", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
  expect_length(unique(pids), 2L)
  expect_same_fits("future")
  # a DelayedArray's blocks read here and fitted on the workers
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    D <- DelayedArray::DelayedArray(t(fx_par$Y))
    got <- suppressWarnings(oneway_fit(D, fx_par$g, features = "rows", parallel = "future",
                                       chunk_size = 25))
    whole <- par_fit(list(features = "rows"))
    expect_bits(got[setdiff(names(got), c("y", "call"))],
                whole[setdiff(names(whole), c("y", "call"))])
    # and a DelayedArray of weights beside it
    got <- suppressWarnings(oneway_fit(D, fx_par$g, features = "rows", parallel = "future",
                                       chunk_size = 25, method = "huber",
                                       weights = DelayedArray::DelayedArray(t(fx_par$W))))
    whole <- par_fit(list(features = "rows", method = "huber", weights = "W"))
    keep <- function(f) f[setdiff(names(f), c("y", "call", "weights"))]
    expect_bits(keep(got), keep(whole))
  }
  backend <- Kandrel:::check_parallel("future", "oneway_fit")
  expect_error(run_failing(backend, "error"), chunk_error)
  expect_error(run_failing(backend, "die"), chunk_died)
  # the plan's workers (one of them killed) are gone once the plan is changed
  future::plan(future::sequential)
  expect_length(still_running(pids), 0L)
})

test_that("two BiocParallel workers give the bits of the fit in this process; failures name their chunk", {
  skip_if_not_installed("BiocParallel")
  # the workers are new R processes: they find Kandrel where this process does
  libs <- Sys.getenv("R_LIBS", NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(if (is.na(libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = libs), add = TRUE)
  param <- BiocParallel::SnowParam(2L)
  BiocParallel::bpstart(param)
  pids <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(), BPPARAM = param))
  expect_length(unique(pids), 2L)
  expect_same_fits(param)
  expect_error(run_failing(Kandrel:::check_parallel(param, "oneway_fit"), "error"), chunk_error)
  BiocParallel::bpstop(param)
  expect_length(still_running(pids), 0L)
  # a param that the call starts itself: a dead worker, and the param down and usable
  # again afterwards
  fresh <- BiocParallel::SnowParam(2L)
  expect_error(run_failing(Kandrel:::check_parallel(fresh, "oneway_fit"), "die"), chunk_died)
  expect_false(BiocParallel::bpisup(fresh))
  got <- par_fit(par_cases[[1L]], parallel = fresh, chunk_size = 30)
  got$call <- NULL
  whole <- par_fit(par_cases[[1L]])
  whole$call <- NULL
  expect_bits(got, whole)
})

test_that("workers load the package from this session's library, or say that they cannot", {
  skip_if_not_installed("future")
  # Kandrel's library taken out of this session's libraries (as after
  # library(Kandrel, lib.loc = dir)), which the workers are started with, and out of
  # the environment
  lib <- Kandrel:::kandrel_library()
  for (p in c("future", "parallelly", "BiocParallel"))
    skip_if(normalizePath(dirname(find.package(p))) == normalizePath(lib),
            paste(p, "is in Kandrel's library"))
  old_paths <- .libPaths()
  libs <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), NA)
  on.exit({
    .libPaths(old_paths)
    for (v in names(libs))
      if (is.na(libs[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(libs[v]))
  }, add = TRUE)
  others <- setdiff(normalizePath(old_paths), normalizePath(lib))
  .libPaths(others)
  # (the workers search the other libraries: under R CMD check those of R's site may
  # come only from R_LIBS)
  Sys.setenv(R_LIBS = paste(others, collapse = .Platform$path.sep))
  Sys.setenv(R_LIBS_USER = file.path(tempdir(), "no-library"))
  found <- system2(file.path(R.home("bin"), "Rscript"),
                   c("-e", shQuote("cat(nzchar(system.file(package = 'Kandrel')))")), stdout = TRUE)
  skip_if(identical(found, "TRUE"), "Kandrel is in the libraries of every R process here")
  whole <- par_fit(par_cases[[1L]])
  whole$call <- NULL
  # (a cluster of one worker: a plan of one multisession worker runs in this process)
  old <- future::plan(future::cluster, workers = 1L)
  on.exit(future::plan(old), add = TRUE)
  got <- par_fit(par_cases[[1L]], parallel = "future", chunk_size = 30)
  got$call <- NULL
  expect_bits(got, whole)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    got <- par_fit(par_cases[[1L]], parallel = BiocParallel::SnowParam(1L), chunk_size = 30)
    got$call <- NULL
    expect_bits(got, whole)
  }
  # a new worker, which cannot find the package where this session loaded it from
  future::plan(future::cluster, workers = 1L)
  local_internal("kandrel_library", function() "/nonexistent/library")
  expect_error(par_fit(par_cases[[1L]], parallel = "future"),
               "chunk 1 of 1 \\(features 1 to 60\\) failed on its worker: the package Kandrel could not be loaded on the worker from the library /nonexistent/library")
})

test_that("a DelayedArray on disk is fitted block by block, never whole, with the same bits", {
  skip_if_not_installed("HDF5Array")
  skip_if_not(capabilities("profmem"), "R without memory profiling")
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)), add = TRUE)
  # 400 features of 200 observations (640,000 bytes) in chunks of 10 features, in blocks
  # of 80,000 bytes: 50 features, eight blocks
  set.seed(20261223)
  n <- 200L
  g <- gl(4L, n / 4L, labels = c("ctl", "a", "b", "c"))
  Y <- matrix(rnorm(n * 400L), n, 400L)
  Y[g == "b", 1:40] <- Y[g == "b", 1:40] + 1
  Y[cbind(sample.int(n, 300L, TRUE), sample.int(400L, 300L, TRUE))] <- NA
  Y[g == "c", 77] <- NA
  Y[, 78] <- 1
  Y[cbind(sample.int(n, 200L, TRUE), sample.int(400L, 200L, TRUE))] <- 25
  block <- 80000
  suppressMessages(DelayedArray::setAutoBlockSize(block))
  for (rows in c(FALSE, TRUE)) {
    Yl <- if (rows) t(Y) else Y
    h <- HDF5Array::writeHDF5Array(Yl, chunkdim = if (rows) c(10L, n) else c(n, 10L))
    features <- if (rows) "rows" else "columns"
    whole <- suppressWarnings(oneway_fit(Yl, g, method = "huber", features = features))
    prof <- tempfile()
    utils::Rprofmem(prof, threshold = block + 1000)
    fit <- tryCatch(suppressWarnings(oneway_fit(h, g, method = "huber", features = features)),
                    finally = utils::Rprofmem(NULL))
    # every allocation of more than a block (its size then the calls) in the profile
    big <- regmatches(readLines(prof), gregexpr("[0-9]+ :[^:]*", readLines(prof)))
    expect_length(unlist(big), 0L)
    expect_s4_class(fit$y, "DelayedArray")
    expect_identical(fit$missing, whole$missing)
    expect_true(fit$missing > 0)
    res <- fit[setdiff(names(fit), c("y", "call"))]
    expect_bits(res, whole[setdiff(names(whole), c("y", "call"))])
    # residuals and fitted values block by block, the same bits
    expect_bits(as.matrix(residuals(fit)), residuals(whole))
    expect_bits(as.matrix(fitted(fit)), fitted(whole))
  }
  # a chunk size given is rounded to whole chunks of the file: the same bits again
  h <- HDF5Array::writeHDF5Array(Y, chunkdim = c(n, 10L))
  part <- suppressWarnings(oneway_fit(h, g, chunk_size = 15))
  whole <- suppressWarnings(oneway_fit(Y, g))
  expect_bits(part$omnibus, whole$omnibus)
  expect_bits(part$coefficients, whole$coefficients)
  expect_identical(Kandrel:::delayed_feature_grid(h, FALSE, 15)$blocks[[1L]], 1:10)
})

test_that("a DelayedArray of weights goes beside the data, block by block", {
  skip_if_not_installed("DelayedArray")
  Yr <- t(fx_par$Y)
  Wr <- t(fx_par$W)
  g <- fx_par$g
  D <- DelayedArray::DelayedArray(Yr)
  DW <- DelayedArray::DelayedArray(Wr)
  keep <- function(f) f[setdiff(names(f), c("y", "call", "weights"))]
  whole <- par_fit(list(features = "rows", method = "huber", weights = "W"))
  # delayed data with delayed or in-memory weights, data in memory with delayed weights
  for (cs in list(list(D, DW), list(D, Wr), list(Yr, DW))) {
    got <- suppressWarnings(oneway_fit(cs[[1L]], g, features = "rows", method = "huber",
                                       weights = cs[[2L]], chunk_size = 20))
    expect_bits(keep(got), keep(whole))
  }
  Wbad <- Wr
  Wbad[2, 3] <- -1
  expect_error(oneway_fit(D, g, features = "rows", weights = DelayedArray::DelayedArray(Wbad)),
               "oneway_fit: 'weights' must be finite and not negative \\(a weight 0 leaves its element out\\): it has negative values")
  Wbad[2, 3] <- NA
  expect_error(oneway_fit(D, g, features = "rows", weights = DelayedArray::DelayedArray(Wbad)),
               "it has missing values")
  expect_error(oneway_fit(D, g, features = "rows", weights = DelayedArray::DelayedArray(Wr[, -1])),
               "'weights' is a 60 x 23 matrix and 'y' 60 x 24")
})

test_that("bad backends and responses are refused by name", {
  Y <- fx_par$Y
  g <- fx_par$g
  for (bad in list("futur", 2L, TRUE, NA_character_, c("future", "future"), list()))
    expect_error(oneway_fit(Y, g, parallel = bad),
                 "oneway_fit: 'parallel' must be NULL \\(this process\\), \"future\"")
  skip_if_not_installed("DelayedArray")
  expect_error(oneway_fit(DelayedArray::DelayedArray(matrix(letters[1:24], 24, 1)), g),
               "oneway_fit: 'y' must be a numeric vector or matrix, not a DelayedArray of 2 dimensions and type character")
  D <- DelayedArray::DelayedArray(Y)
  expect_error(oneway_fit(D ~ g, na.action = na.omit),
               "oneway_fit: 'na.action' is not taken with a DelayedArray response")
  # the formula interface takes a DelayedArray response, its subset a delayed one
  sub <- rep(c(TRUE, FALSE), 12L)
  f1 <- suppressWarnings(oneway_fit(D ~ g, subset = sub))
  f0 <- suppressWarnings(oneway_fit(Y ~ g, subset = sub))
  expect_bits(f1$coefficients, f0$coefficients)
  expect_bits(f1$status, f0$status)
})
