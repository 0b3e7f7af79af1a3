# The calibration of the many-feature fit's tests: on simulated data without group
# differences, the share of features with p < alpha over alpha (1 for a calibrated
# test), for every method and variance model, moderated (the default) and not, at the
# group sizes of expression studies. Scenarios: normal data with one variance for all
# features; variances that vary between features (scaled inverse chi-squared on 4
# degrees of freedom); unequal group standard deviations (1, 3, 0.5, 2, ...); 2% gross
# outliers (+-8 sd). A family of bench/run.R (sourced by it: want(), emit(), quick), or
# on its own:
#   Rscript bench/calibration.R [--features=N] [--quick] [--out=FILE]
# "untested" is the share of features without a p-value (the biweight at 5 or fewer
# observations a group).
null_data <- function(counts, scenario, P) {
  K <- length(counts)
  g <- factor(rep(seq_len(K), counts))
  n <- sum(counts)
  sds <- if (scenario == "group sds") rep(c(1, 3, 0.5, 2, 1.5, 0.7), length.out = K) else rep(1, K)
  Y <- matrix(stats::rnorm(n * P), n) * sds[as.integer(g)]
  if (scenario == "feature variances") Y <- Y * rep(sqrt(4 / stats::rchisq(P, 4)), each = n)
  if (scenario == "outliers") {
    o <- stats::runif(length(Y)) < 0.02
    Y[o] <- Y[o] + sample(c(-8, 8), sum(o), TRUE)
  }
  list(Y = Y, g = g)
}
calibration_rows <- function(P, designs) {
  rows <- list()
  set.seed(20270104)
  for (cn in designs) for (scenario in c("normal", "feature variances", "group sds", "outliers")) {
    d <- null_data(cn, scenario, P)
    for (method in c("ls", "huber", "tukey")) for (vm in c("equal", "group")) {
      if (scenario == "group sds" && vm == "equal") next
      if (scenario == "outliers" && method == "ls") next
      for (mod in c(TRUE, FALSE)) {
        f <- suppressWarnings(oneway_fit(d$Y, d$g, method = method, variance_model = vm,
                                         moderate = mod))
        po <- f$omnibus$p.value
        pc <- top_features(f, n = Inf, by = levels(d$g)[1:2])$p.value
        r <- function(p, a) mean(p < a, na.rm = TRUE) / a
        rows[[length(rows) + 1L]] <- data.frame(
          design = paste(cn, collapse = "+"), scenario = scenario, method = method,
          variance = vm, moderated = mod,
          omnibus.05 = r(po, 0.05), omnibus.01 = r(po, 0.01),
          contrast.05 = r(pc, 0.05), contrast.01 = r(pc, 0.01),
          untested = mean(is.na(po)))
      }
    }
  }
  do.call(rbind, rows)
}

source(file.path("bench", "standalone.R"), local = TRUE)
calibration_designs <- if (quick) list(c(3, 3), c(3, 4, 5)) else
  list(c(3, 3), c(4, 4), c(3, 3, 3, 3), c(3, 4, 5), c(3, 3, 3, 3, 3, 3), c(6, 6, 6),
       c(8, 10, 12))
title <- "Calibration of the many-feature tests"
if (standalone) {
  tab <- calibration_rows(as.integer(opt("features", if (quick) 4000 else 20000)),
                          calibration_designs)
  out <- opt("out", NULL)
  if (!is.null(out)) utils::write.csv(tab, out, row.names = FALSE)
  num <- vapply(tab, is.double, NA)
  tab[num] <- lapply(tab[num], round, 2)
  print(tab, row.names = FALSE)
} else if (want(title)) local({
  tab <- calibration_rows(if (quick) 2000L else 20000L, calibration_designs)
  num <- vapply(tab, is.double, NA)
  tab[num] <- lapply(tab[num], function(v) sprintf("%.2f", v))
  emit(title, split(tab, seq_len(nrow(tab))), c(
    "Share of p < alpha over alpha on null data (1 = calibrated), omnibus test and the",
    "contrast of the first two groups; features of the design given, 20,000 a case",
    "(2,000 with --quick)."))
})
