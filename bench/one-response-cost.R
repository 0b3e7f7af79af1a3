# The cost of the one-response fit on long data, in a process of its own: the median time
# of each fit and its peak of R's vector heap (gc "max used" after a reset, less what was
# in use before), written as an .rds. bench/one-response.R runs it for this build and,
# with --base-lib, for another build in turn, so that the two are compared in one run.
#   Rscript bench/one-response-cost.R LIB OUT N REPS
args <- commandArgs(TRUE)
lib <- args[1L]
out <- args[2L]
n <- as.numeric(args[3L])
reps <- as.integer(args[4L])
library(Kandrel, lib.loc = lib)
set.seed(20270105)
K <- 10L
g <- factor(rep_len(seq_len(K), n), labels = paste0("g", seq_len(K)))
y <- rnorm(n, as.integer(g)) * (1 + as.integer(g) / K)
dirty <- sample(n, n %/% 50)
y[dirty] <- y[dirty] + 15
fits <- list(
  `least squares` = quote(oneway_fit(y, g)),
  Huber = quote(oneway_fit(y, g, method = "huber")),
  biweight = quote(oneway_fit(y, g, method = "tukey")),
  `Huber, group variances` = quote(oneway_fit(y, g, method = "huber",
                                              variance_model = "group")),
  `group means (rowsum)` = quote(rowsum(y, g, reorder = FALSE) / tabulate(g, K)))
res <- lapply(fits, function(q) {
  invisible(gc())
  before <- gc(reset = TRUE)
  eval(q)
  after <- gc()
  peak <- after[2L, 6L] - before[2L, 2L]
  times <- vapply(seq_len(reps), function(i) {
    invisible(gc())
    system.time(eval(q))[["elapsed"]]
  }, 0)
  c(time = stats::median(times), peak_mb = peak)
})
saveRDS(list(results = res, data_mb = 8 * n / 2^20), out)
