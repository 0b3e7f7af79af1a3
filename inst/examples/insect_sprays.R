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

# ---- A robust fit: iteratively reweighted group means --------------------------------
# Huber weights with Huber's proposal-2 scale step, and Tukey biweight weights with the
# biweight scale step, iterated from the plain fit until the group means settle.
robust_fit <- function(method = c("huber", "tukey"), k = NULL, tol = 1e-10,
                       maxit = 200L) {
  method <- match.arg(method)
  code <- if (method == "huber") 1L else 2L
  if (is.null(k)) k <- if (method == "huber") 1.345 else 4.685
  m <- means
  r <- res
  s <- median(abs(r - median(r))) / qnorm(0.75)  # start from the MAD of the plain fit
  for (it in seq_len(maxit)) {
    w <- if (method == "huber")
      .C("Huber", r, w = double(n), n, s, k, PACKAGE = "Kandrel")$w
    else .Call("TukeyWeight", r, s, k, PACKAGE = "Kandrel")
    m_new <- .Call("sumweight", w * y, group, K, PACKAGE = "Kandrel") /
      .Call("sumweight", w, group, K, PACKAGE = "Kandrel")
    r <- .Call("resid", y, group, m_new, PACKAGE = "Kandrel")
    s <- if (method == "huber")
      sqrt(.Call("Huberscale", r, K, s, k, PACKAGE = "Kandrel"))
    else .Call("Tukeyscale", r, K, s, k, PACKAGE = "Kandrel")
    done <- max(abs(m_new - m)) < tol * max(1, max(abs(m)))
    m <- m_new
    if (done) break
  }
  list(method = method, k = k, iterations = it, means = m, residuals = r, weights = w,
       scale = s,
       effects = .Call("UAnovamean", m, rep(1, K), K, seq_len(K), PACKAGE = "Kandrel"),
       objective = .Call("Robustobj", r, s, k, code, PACKAGE = "Kandrel"),
       variance_factor = .Call("Robustvar", r, K, k, s, code, PACKAGE = "Kandrel"))
}
huber <- robust_fit("huber")
tukey <- robust_fit("tukey")

# Standard errors: the effect variances for unit-variance observations (each group's
# value its number of observations; K - 1 matrix rows with no terms, so that the first
# effect gets its covariance terms too), scaled by the residual
# variance of the plain fit or by s^2 times the variance factor of a robust one.
unit_var <- .Call("betavar", matrix(0, K - 1, 0), double(), as.double(counts), K,
                  PACKAGE = "Kandrel")
plain_se <- sqrt(sum(res^2) / (n - K) * unit_var)
robust_se <- function(f) sqrt(f$scale^2 * f$variance_factor * unit_var)

cat("\nEffects with standard errors, plain and robust:\n")
print(data.frame(spray = sprays, plain = effects, se = plain_se, huber = huber$effects,
                 se = robust_se(huber), tukey = tukey$effects, se = robust_se(tukey),
                 row.names = NULL, check.names = FALSE), digits = 4)
cat("\n")
for (f in list(huber, tukey))
  cat(sprintf("%-5s k = %.3f: %d iterations, scale %.4f, objective %.4f, variance factor %.4f, %d of %d plots downweighted\n",
              f$method, f$k, f$iterations, f$scale, f$objective, f$variance_factor,
              sum(f$weights < 1), n))
