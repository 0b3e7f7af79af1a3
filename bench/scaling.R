# The many-feature fit on more than one process and out of memory, two families of
# bench/run.R (sourced by it, in its environment: med(), emit(), want(), fmt_*(), lib,
# quick).
#
# Scaling: the Huber fit with group variances of 20,000 features x 24 observations in 4
# groups (2,000 features and the Huber fit with one variance with --quick), features in
# rows, on 1, 2, 4 and 8 workers of a future multisession plan (1 and 2 with --quick),
# the default chunks (one per worker). The workers are started, and have fitted once,
# before the timing. Features per second, the speed-up over one worker and the
# efficiency (speed-up over workers); the fit in this process (parallel = NULL) for
# reference, and in the same chunks as the workers get (smaller chunks are faster per
# feature in one process too: their working vectors stay in cache). Every fit on workers is checked to give the bits of the fit in this
# process.
#
# Out of memory: the Huber fit of an HDF5 file of 20,000 features x 200 observations
# (32 MB; 2,500 features with --quick) read in blocks of several sizes, each in a new R
# process: the rise of the process's peak resident memory during the fit (VmHWM, reset
# before the fit through /proc/self/clear_refs) against the block size, and the same for
# the fit of the file realised in memory (its data read before the reset). Linux only.

title <- "Many features on workers"
if (want(title) && requireNamespace("future", quietly = TRUE)) local({
  set.seed(20261223)
  p <- if (quick) 2000L else 20000L
  n <- 24L
  g <- gl(4L, 6L, labels = c("ctl", "a", "b", "c"))
  Yt <- matrix(rnorm(p * n), p, n) * exp(rnorm(p, 0, 0.3)) + rnorm(p, 8, 2)
  dirty <- which(matrix(runif(p * n) < 0.02, p, n))
  Yt[dirty] <- Yt[dirty] + 15
  vm <- if (quick) "equal" else "group"
  fit <- function(parallel, chunk_size = NULL)
    suppressWarnings(Kandrel::oneway_fit(Yt, g, method = "huber", variance_model = vm,
                                         features = "rows", parallel = parallel,
                                         chunk_size = chunk_size))
  strip <- function(f) { f$call <- NULL; f }
  ref <- strip(fit(NULL))
  t_in <- med(fit(NULL))
  workers <- if (quick) c(1L, 2L) else c(1L, 2L, 4L, 8L)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  times <- same <- chunked <- numeric()
  for (w in workers) {
    future::plan(future::multisession, workers = w)
    same[as.character(w)] <- identical(strip(fit("future")), ref)
    times[as.character(w)] <- med(fit("future"))
    future::plan(future::sequential)
    chunked[as.character(w)] <- med(fit(NULL, chunk_size = ceiling(p / w)))
  }
  future::plan(future::sequential)
  rate <- p / times
  rows <- c(list(list(workers = "this process (parallel = NULL)", size = sprintf("%d x %d", p, n),
                      median = fmt_time(t_in), `features/s` = sprintf("%.0f", p / t_in),
                      `speed-up` = "—", efficiency = "—", `same chunks here` = "—",
                      `efficiency vs same chunks` = "—", bits = "—")),
            lapply(seq_along(workers), function(i) {
              up <- rate[[i]] / rate[[1L]]
              list(workers = sprintf("%d (future multisession)", workers[i]),
                   size = sprintf("%d x %d", p, n), median = fmt_time(times[[i]]),
                   `features/s` = sprintf("%.0f", rate[[i]]), `speed-up` = fmt_ratio(up),
                   efficiency = fmt_ratio(up / workers[i]),
                   `same chunks here` = fmt_time(chunked[[i]]),
                   `efficiency vs same chunks` = fmt_ratio(chunked[[i]] / (workers[i] * times[[i]])),
                   bits = bits_word(same[[i]]))
            }))
  emit(title, rows, c(
    sprintf("Huber fit%s, features in rows, K = 4, 2%% of the values shifted by 15; one chunk per worker.",
            if (vm == "group") " with group variances" else ""),
    "`speed-up` over one worker, `efficiency` = speed-up / workers; `same chunks here`: the fit in this process in the chunks that the workers get (one per worker), and the efficiency against it (its time over workers x time), which leaves out what the chunk size itself changes; `bits`: the fit against the fit in this process.",
    sprintf("The machine has %d cores, shared with other jobs: the ratios move between runs.",
            parallel::detectCores())))
})

title <- "Many features out of memory"
if (want(title) && requireNamespace("HDF5Array", quietly = TRUE) &&
    file.exists("/proc/self/status")) local({
  n <- 200L
  p <- if (quick) 2500L else 20000L
  blocks_mb <- if (quick) c(0.5, 1) else c(1, 4, 8)
  file <- tempfile("kandrel-oom", fileext = ".h5")
  on.exit(unlink(file), add = TRUE)
  set.seed(20261224)
  local({
    Y <- matrix(rnorm(n * p), n, p)
    Y[cbind(sample.int(n, p, TRUE), seq_len(p))] <- 25
    HDF5Array::writeHDF5Array(Y, file, "y", chunkdim = c(n, 50L))
  })
  data_mb <- 8 * n * p / 2^20
  # the rise of the peak resident memory of a new R process during the fit, in MB
  peak <- function(block_mb) {
    code <- c(
      sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
      "suppressMessages({library(Kandrel); library(HDF5Array)})",
      sprintf("h <- HDF5Array(%s, 'y'); g <- gl(4L, %dL)", deparse(file), n %/% 4L),
      if (is.na(block_mb)) "h <- as.matrix(h)" else
        sprintf("invisible(suppressMessages(DelayedArray::setAutoBlockSize(%.0f)))", block_mb * 2^20),
      "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
      "f <- suppressWarnings(oneway_fit(h[, 1:50], g, method = 'huber'))",
      "invisible(gc())",
      "cat('5', file = '/proc/self/clear_refs')",
      "base <- hwm()",
      "f <- suppressWarnings(oneway_fit(h, g, method = 'huber'))",
      "cat(hwm() - base, '\\n')")
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(code, script)
    # R_GC_MEM_GROW=0: the heap grows as little as it can, so that what the peak counts
    # is the memory in use rather than garbage not yet collected
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                                    stdout = TRUE, stderr = FALSE, env = "R_GC_MEM_GROW=0"))
    as.numeric(utils::tail(out, 1L))
  }
  rows <- lapply(c(blocks_mb, NA), function(b) {
    mb <- peak(b)
    list(data = if (is.na(b)) "realised in memory" else "HDF5 file, blocks",
         size = sprintf("%d x %d (%.1f MB)", n, p, data_mb),
         `block MB` = if (is.na(b)) "—" else sprintf("%.1f", b),
         `peak rise MB` = sprintf("%.1f", mb),
         `x block` = if (is.na(b)) "—" else fmt_ratio(mb / b),
         `x data` = fmt_ratio(mb / data_mb))
  })
  emit(title, rows, c(
    "Huber fit of every column of the file (chunks of 50 columns), each in a new R process.",
    "`peak rise`: the process's peak resident memory during the fit over its resident memory before it (data already read for the fit in memory)."))
})
