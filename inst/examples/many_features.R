# The many-feature fit with Kandrel: a simulated expression-like data set of 5,000
# features (genes) measured on 24 samples in 4 groups of 6 (a control and three
# treatments). The data are simulated here, not shipped: each gene has its own level and
# spread, 400 genes respond to treatment "b" (200 of them to "c" too), and 5% of the
# genes carry one or two gross outliers. Every gene is fitted robustly (Huber weights,
# Huber's proposal-2 scale) in one call; the top table of the contrast b - ctl is
# printed, and a volcano plot with the distribution of the scales is written to a PNG.
#   Rscript inst/examples/many_features.R [FILE.png]
library(Kandrel)

png_features <- if (exists("kandrel_png_features")) kandrel_png_features else {
  a <- commandArgs(TRUE)
  if (length(a)) a[1L] else "many_features.png"
}

set.seed(20261221)
n_genes <- 5000L
group <- factor(rep(c("ctl", "a", "b", "c"), each = 6L), levels = c("ctl", "a", "b", "c"))
level <- rnorm(n_genes, 8, 2)
spread <- exp(rnorm(n_genes, log(0.4), 0.3))
Y <- matrix(rnorm(24L * n_genes), 24L, n_genes) * rep(spread, each = 24L) +
  rep(level, each = 24L)
responding <- 1:400
Y[group == "b", responding] <- Y[group == "b", responding] +
  rep(sample(c(-1, 1), 400L, replace = TRUE) * 3 * spread[responding], each = 6L)
Y[group == "c", 1:200] <- Y[group == "c", 1:200] + rep(2 * spread[1:200], each = 6L)
dirty <- sample(n_genes, 250L)
Y[cbind(sample(24L, 250L, replace = TRUE), dirty)] <- Y[cbind(sample(24L, 250L, replace = TRUE), dirty)] +
  20 * spread[dirty]
Y[cbind(sample(24L, 100L, replace = TRUE), dirty[1:100])] <- 0
colnames(Y) <- sprintf("gene%04d", seq_len(n_genes))
cat("Simulated data: ", n_genes, " genes x 24 samples in 4 groups; 400 genes respond to",
    " \"b\", 250 carry gross outliers\n\n", sep = "")

time <- system.time(fit <- oneway_fit(Y, group, method = "huber"))[["elapsed"]]
print(fit)
cat(sprintf("\n(%d genes fitted in %.2f s)\n", n_genes, time))

cat("\nTop 15 genes by the contrast b - ctl (Benjamini-Hochberg adjusted p-values):\n")
top <- top_features(fit, n = 15L, by = c("b", "ctl"))
print(format(top, digits = 3))
found <- top_features(fit, n = Inf, by = c("b", "ctl"))
hits <- rownames(found)[found$adj.p.value <= 0.05]
cat(sprintf("\n%d genes with adjusted p <= 0.05 for b - ctl, %d of them among the 400 that respond\n",
            length(hits), sum(hits %in% colnames(Y)[responding])))

ls_fit <- oneway_fit(Y, group)
ls_top <- top_features(ls_fit, n = Inf, by = c("b", "ctl"))
ls_hits <- rownames(ls_top)[ls_top$adj.p.value <= 0.05]
cat(sprintf("(least squares finds %d, %d of them among the 400)\n", length(ls_hits),
            sum(ls_hits %in% colnames(Y)[responding])))

source(system.file("examples", "png-device.R", package = "Kandrel"))
open_png(png_features)
plot(fit, by = c("b", "ctl"))
invisible(grDevices::dev.off())
cat("\nVolcano plot of b - ctl and the distribution of the scales written to", png_features,
    "\n")
