# A permutation trial on real expression data: Biobase's sample.ExpressionSet (500
# probes, 26 samples; log2 of the values floored at 1) in the four groups of type and
# sex (4-8 each), the group labels permuted at random, so that no difference is true.
# For each fit, moderated and not: the mean and largest number of features called at
# BH 0.05 by the omnibus test, and the share of p < 0.05 over 0.05, over `--perms`
# permutations.
#   Rscript bench/permutation.R [--perms=N]
source(file.path("bench", "standalone.R"), local = TRUE)
if (!requireNamespace("Biobase", quietly = TRUE)) stop("the permutation trial needs Biobase")
perms <- as.integer(opt("perms", 20))
env <- new.env()
utils::data("sample.ExpressionSet", package = "Biobase", envir = env)
es <- env$sample.ExpressionSet
Y <- log2(pmax(Biobase::exprs(es), 1))
pd <- Biobase::pData(es)
g0 <- interaction(pd$type, pd$sex, drop = TRUE)
fits <- list(c("ls", "equal"), c("ls", "group"), c("huber", "equal"), c("huber", "group"))
set.seed(20270104)
labels <- lapply(seq_len(perms), function(i) sample(g0))
rows <- list()
for (fm in fits) for (mod in c(TRUE, FALSE)) {
  calls <- share <- double(perms)
  for (i in seq_len(perms)) {
    f <- suppressWarnings(oneway_fit(Y, labels[[i]], method = fm[1], variance_model = fm[2],
                                     features = "rows", moderate = mod))
    p <- f$omnibus$p.value
    calls[i] <- sum(stats::p.adjust(p, "BH") < 0.05, na.rm = TRUE)
    share[i] <- mean(p < 0.05, na.rm = TRUE) / 0.05
  }
  rows[[length(rows) + 1L]] <- data.frame(method = fm[1], variances = fm[2], moderated = mod,
                                          mean_calls = mean(calls), max_calls = max(calls),
                                          share_05 = round(mean(share), 2))
}
print(do.call(rbind, rows), row.names = FALSE)
