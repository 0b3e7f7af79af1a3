# A one-way layout fitted with Kandrel's kernels: insect counts on plots treated with six
# sprays (R's InsectSprays data, 12 plots per spray).
library(Kandrel)

y <- as.double(InsectSprays$count)
group <- as.integer(InsectSprays$spray)
K <- nlevels(InsectSprays$spray)
n <- length(y)
counts <- tabulate(group, K)
sprays <- levels(InsectSprays$spray)

# Group means and each plot's residual from its spray's mean.
fit <- .C("ymean1", y, K, group, n, counts, means = double(K), residuals = double(n),
          PACKAGE = "Kandrel")
means <- setNames(fit$means, sprays)
res <- fit$residuals

# Sum-to-zero effects: balanced, and weighted by the group sizes.
effects <- .Call("Anovamean", y, group, K, counts[1], PACKAGE = "Kandrel")
effects_w <- .Call("UAnovamean", y, as.double(counts), K, group, PACKAGE = "Kandrel")

cat("Insect counts by spray (n =", n, "plots, K =", K, "sprays)\n\n")
print(data.frame(spray = sprays, n = counts, mean = means, effect = effects,
                 weighted_effect = effects_w, row.names = NULL), digits = 4)
cat("\nEffects sum to", format(sum(effects), digits = 3), "\n")

cat("\nResiduals from the spray means, by spray:\n")
rs <- do.call(rbind, lapply(split(res, InsectSprays$spray), function(r)
  c(min = min(r), median = median(r), max = max(r), sd = sd(r))))
print(round(rs, 3))
cat("\nResidual standard deviation:", format(sqrt(sum(res^2) / (n - K)), digits = 4), "\n")
