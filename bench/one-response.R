# The one-response fit on long data, one family of bench/run.R (sourced by it, in its
# environment: emit(), want(), fmt_*(), quick, args): 10^7 observations in 10 groups
# (10^6 with --quick), 2% gross outliers; least squares, Huber, the biweight and Huber
# with group variances, each timed (median of 3 runs) and its peak memory taken in a
# process of its own (bench/one-response-cost.R). The peer is the group means by
# rowsum(), one pass over the data; --base-lib=DIR measures the build installed in DIR
# in turn with this one, for a before/after in one run.
#   x means  our time over that of the group means by rowsum()
#   memory   the fit's peak of R's vector heap over the size of the data

title <- "One response"
if (want(title)) local({
  n <- if (quick) 1e6 else 1e7
  reps <- 3L
  base_lib <- opt("base-lib", "")
  libs <- c(this = lib, if (nzchar(base_lib)) c(base = normalizePath(base_lib)))
  measure <- function(l) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(file.path("bench", "one-response-cost.R"), shQuote(l), shQuote(out),
                        format(n, scientific = FALSE), reps))
    if (status != 0L) stop("measuring the one-response fit with ", l, " failed")
    readRDS(out)
  }
  # the builds in turn, twice, the lower time of each kept
  got <- lapply(libs, function(l) NULL)
  for (round in 1:2) for (nm in names(libs)) {
    m <- measure(libs[[nm]])
    if (is.null(got[[nm]])) got[[nm]] <- m else for (f in names(m$results))
      got[[nm]]$results[[f]] <- pmin(got[[nm]]$results[[f]], m$results[[f]])
  }
  size <- sprintf("n = %.0e, K = 10", n)
  rows <- list()
  for (f in setdiff(names(got$this$results), "group means (rowsum)")) {
    one <- function(nm) got[[nm]]$results[[f]]
    floor_t <- got$this$results[["group means (rowsum)"]][["time"]]
    row <- list(fit = f, size = size, median = fmt_time(one("this")[["time"]]),
                `x means` = fmt_ratio(one("this")[["time"]] / floor_t),
                `memory x input` = fmt_ratio(one("this")[["peak_mb"]] / got$this$data_mb))
    if (!is.null(got$base)) {
      row$`base median` <- fmt_time(one("base")[["time"]])
      row$`x base` <- fmt_ratio(one("this")[["time"]] / one("base")[["time"]])
      row$`base memory x input` <- fmt_ratio(one("base")[["peak_mb"]] / got$base$data_mb)
    }
    rows[[length(rows) + 1L]] <- row
  }
  emit(title, rows, c(
    "Each fit in a process of its own; the lower of two medians of 3 runs. `x base`: this",
    "build's time over that of the build given with --base-lib, measured in turn."))
})
