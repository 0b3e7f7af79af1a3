# The least-squares many-feature fit against the cost of its own passes, a family of
# bench/run.R (sourced by it, in its environment: med(), emit(), want(), fmt_*(),
# peer_ok, quick). The data of the "Many features" family (20,000 features x 24
# observations in 4 groups, features in rows; 2,000 with --quick), timed:
#   - limma lmFit(Y, design), the peer;
#   - our fit as it runs, and in one chunk (chunk_size = all features: no collections of
#     the chunks' garbage, the heap peak then several times the data);
#   - its passes alone: the codes of the elements, the centring at each group's first
#     observation, the group means, the residuals and their sums of squares (the native
#     calls the fit makes, in its order), with nothing of the checks, statuses, units or
#     layout of the results;
#   - those passes and the per-feature results formed from them (locations, effects,
#     standard errors, omnibus F statistic) by R's vector arithmetic;
#   - the omnibus test's p-values (pf) and their Benjamini-Hochberg adjustment alone.
# The least-squares goal of the family "Many features" is 0.5 times lmFit's time; this
# table shows how much of that the passes and the p-values take by themselves.

title <- "Least squares, the cost of its passes"
if (want(title)) local({
  set.seed(20261222)
  p <- if (quick) 2000L else 20000L
  n <- 24L
  K <- 4L
  g <- gl(K, 6L, labels = c("ctl", "a", "b", "c"))
  Yt <- matrix(rnorm(p * n), p, n) * exp(rnorm(p, 0, 0.3)) + rnorm(p, 8, 2)
  dirty <- which(matrix(runif(p * n) < 0.02, p, n))
  Yt[dirty] <- Yt[dirty] + 15
  design <- stats::model.matrix(~ g)
  ns <- asNamespace("Kandrel")
  gi <- as.integer(g)
  n_g <- tabulate(gi, K)
  first <- match(seq_len(K), gi)
  passes <- function() {
    fg <- rep(gi, each = p) + seq.int(0L, by = K, length.out = p)
    c0 <- t(Yt[, first])
    d <- .Call(ns$C_resid, Yt, fg, c0)
    m <- .Call(ns$C_sumweight, d, fg, p * K) / n_g
    r <- .Call(ns$C_resid, d, fg, m)
    rss <- .Call(ns$C_w2, r, fg, p * K)
    A <- matrix(rss, K)
    tot <- A[1L, ]
    for (k in 2:K) tot <- tot + A[k, ]
    list(c0 = c0, m = m, s2 = tot / (n - K))
  }
  results <- function(x) {
    loc <- t(x$c0 + x$m)
    eff <- loc - .rowMeans(loc, p, K)
    D <- outer(x$s2, 1 / n_g)
    se <- sqrt(D * (1 - 2 / K) + .rowSums(D, p, K) / K / K)
    w <- 1 / D
    mbar <- .rowSums(loc * w, p, K) / .rowSums(w, p, K)
    list(eff = eff, se = se, F = .rowSums((loc - mbar)^2 * w, p, K) / (K - 1))
  }
  ours <- function(...) suppressWarnings(Kandrel::oneway_fit(Yt, g, features = "rows", ...))
  # the passes give the fit's scales, bit for bit (the unit of these data is 2^0)
  same <- identical(sqrt(passes()$s2), unname(ours()$scale))
  stat <- results(passes())$F
  t_limma <- if (peer_ok[["limma"]]) med(limma::lmFit(Yt, design)) else NA
  t_fit <- med(ours())
  t_one <- med(ours(chunk_size = p))
  t_passes <- med(passes())
  t_results <- med(results(passes()))
  t_p <- med(stats::p.adjust(stats::pf(stat, K - 1, n - K, lower.tail = FALSE), "BH"))
  size <- sprintf("%d x %d, K = %d", p, n, K)
  row <- function(what, t)
    list(what = what, size = size, median = fmt_time(t), `x lmFit` = fmt_ratio(t / t_limma))
  emit(title, list(
    row("limma lmFit", t_limma),
    row("oneway_fit, least squares", t_fit),
    row("oneway_fit, one chunk", t_one),
    row("its passes alone", t_passes),
    row("its passes and results (no p-values)", t_results),
    row("the p-values: pf and p.adjust", t_p),
    row("passes, results and p-values", t_results + t_p)),
    sprintf("The passes alone give the fit's scales bit for bit: %s.", if (same) "yes" else "no"))
})
