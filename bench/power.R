# Power and false discoveries of the many-feature fit against limma's pipelines, on
# simulated two-group data: 10,000 features of 4 + 4 samples, 10% of them shifted by
# 2.5 standard deviations in the second group, with and without 2% gross outliers
# (+-8 sd), the features' variances drawn from a scaled inverse chi-squared on 4 degrees
# of freedom. For each pipeline: the true features among its top 1,000 (the ranking,
# whatever the p-values' scale), and at BH 0.05 the features called and the share of
# them that are false (the false discovery proportion). Means over `--reps` data sets.
#   Rscript bench/power.R [--reps=N] [--quick]
source(file.path("bench", "standalone.R"), local = TRUE)
reps <- if (standalone) as.integer(opt("reps", if (quick) 1 else 5)) else if (quick) 1L else 5L
have_limma <- requireNamespace("limma", quietly = TRUE) && requireNamespace("statmod", quietly = TRUE)
P <- if (quick) 4000L else 10000L
top <- P %/% 10L

power_data <- function(outliers, seed) {
  set.seed(seed)
  g <- factor(rep(c("ctl", "trt"), each = 4L))
  sd_f <- sqrt(4 / stats::rchisq(P, 4)) * 0.5
  Y <- matrix(stats::rnorm(8 * P), P, 8) * sd_f
  true <- seq_len(top)
  Y[true, 5:8] <- Y[true, 5:8] + 2.5 * sd_f[true]
  if (outliers) {
    o <- which(matrix(stats::runif(8 * P) < 0.02, P, 8))
    Y[o] <- Y[o] + sample(c(-8, 8), length(o), TRUE) * sd_f[(o - 1L) %% P + 1L]
  }
  list(Y = Y, g = g, true = true)
}

scores <- function(p, true) {
  ord <- order(p)
  called <- which(stats::p.adjust(p, "BH") <= 0.05)
  c(top = sum(ord[seq_len(top)] %in% true), called = length(called),
    fdp = if (length(called)) mean(!called %in% true) else 0)
}

pipelines <- list(
  "Kandrel huber (moderated)" = function(d) top_features(oneway_fit(d$Y, d$g, method = "huber", features = "rows"),
                                          n = Inf, by = c("trt", "ctl"), sort.by = "none")$p.value,
  "Kandrel ls (moderated)" = function(d) top_features(oneway_fit(d$Y, d$g, features = "rows"),
                                       n = Inf, by = c("trt", "ctl"), sort.by = "none")$p.value,
  "Kandrel huber (not moderated)" = function(d) top_features(oneway_fit(d$Y, d$g, method = "huber", features = "rows", moderate = FALSE),
                                              n = Inf, by = c("trt", "ctl"), sort.by = "none")$p.value)
if (have_limma) {
  X <- cbind(ctl = 1, trt = rep(0:1, each = 4L))
  pipelines[["limma lmFit + eBayes"]] <- function(d) limma::eBayes(limma::lmFit(d$Y, X))$p.value[, 2]
  pipelines[["limma eBayes(robust = TRUE)"]] <- function(d)
    limma::eBayes(limma::lmFit(d$Y, X), robust = TRUE)$p.value[, 2]
  pipelines[["limma lmFit(method = \"robust\") + eBayes"]] <- function(d)
    suppressWarnings(limma::eBayes(limma::lmFit(d$Y, X, method = "robust", maxit = 100))$p.value[, 2])
}
power_rows <- function() {
  rows <- list()
  for (outliers in c(FALSE, TRUE)) {
    acc <- lapply(pipelines, function(f) 0)
    for (r in seq_len(reps)) {
      d <- power_data(outliers, 1000L + r + 100L * outliers)
      for (nm in names(pipelines)) acc[[nm]] <- acc[[nm]] + scores(pipelines[[nm]](d), d$true) / reps
    }
    for (nm in names(pipelines))
      rows[[length(rows) + 1L]] <- data.frame(data = if (outliers) "2% outliers" else "clean",
                                              pipeline = nm, top = round(acc[[nm]][["top"]], 1),
                                              called = round(acc[[nm]][["called"]], 1),
                                              fdp = round(acc[[nm]][["fdp"]], 3))
  }
  do.call(rbind, rows)
}

title <- "Power against limma"
if (standalone || want(title)) local({
  tab <- power_rows()
  names(tab)[3] <- sprintf("true in top %d", top)
  names(tab)[4] <- "called at BH 0.05"
  names(tab)[5] <- "false share"
  if (standalone) print(tab, row.names = FALSE) else
    emit(title, split(tab, seq_len(nrow(tab))), c(
      sprintf("%d features of 4 + 4 samples, %d shifted by 2.5 sd; means over %d data sets.",
              P, top, reps),
      "The ranking (true features in the top) does not depend on the p-values' scale."))
})
