# Tests with a variance per group, unmoderated, at 3-6 observations a group: the
# calibration of Welch's tests and of their small-sample alternatives, for least squares
# and for Huber's fit, by simulation.
#
#   Rscript bench/welch-small.R [--features=N] [--boot=B] [--boot-features=N] [--out=FILE]
#
# Every test here is a closed formula of each feature's group locations m_g, the
# variances D_g of those locations that the tests use, their degrees of freedom nu_g and
# the group counts n_g: for least squares m_g the mean, D_g = s_g^2 / n_g, nu_g = n_g - 1;
# for Huber's fit the fit's locations and location variances d_g times the design's
# factor b_g, on the design's nu_g (the numbers of the simulated reference). So one fit
# of a matrix of null replicates (one replicate a feature) gives every test's p-values.
#
# Printed: the share of p < alpha over alpha (1 = calibrated) per test, method, design,
# scenario and alpha, for the contrast of the first two groups and the omnibus test.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1L]) else default
}
P <- as.integer(opt("features", 20000))
# the parametric bootstrap: B draws for each of the first PB features of a cell (its
# rates are then read from those features alone)
B <- as.integer(opt("boot", 400))
PB <- as.integer(opt("boot-features", 4000))
out <- opt("out", NULL)

lib <- file.path(getwd(), ".rlib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Kandrel))

# ---------------------------------------------------------------------------------------
# The tests. est, v, nu: features x groups matrices (locations, the variances of the
# locations, their degrees of freedom); counts: a vector of group counts (or a matrix
# like est); contrast: weights of the groups (the contrast sum_g c_g m_g = 0). Returns
# a list of p-value vectors, contrast tests first ("c.") and omnibus tests ("o.").
# ---------------------------------------------------------------------------------------

rsum <- function(X) {
  s <- 0
  for (g in seq_len(ncol(X))) s <- s + X[, g]
  s
}

# Welch's omnibus F (Welch 1951; oneway.test(var.equal = FALSE)), with df2 replaced by
# `df2` when given.
welch_F <- function(est, v, nu, df2 = NULL) {
  K <- ncol(est)
  w <- 1 / v
  sw <- rsum(w)
  mbar <- rsum(w * est) / sw
  W <- rsum(w * (est - mbar)^2)
  L <- rsum((1 - w / sw)^2 / nu)
  stat <- W / ((K - 1) * (1 + 2 * (K - 2) * L / (K^2 - 1)))
  if (is.null(df2)) df2 <- (K^2 - 1) / (3 * L)
  stats::pf(stat, K - 1, df2, lower.tail = FALSE)
}

# James's second-order test (James 1951), in the form of the critical value h(c) of
# J = sum_g w_g (m_g - mbar)^2 (w_g = 1 / v_g) for the chi-squared quantile c on K - 1
# degrees of freedom (the formula as given by Alexander and Govern 1994); the p-value
# is the alpha whose h(c_alpha) equals J, found by bisection on log alpha.
james_p <- function(est, v, nu) {
  K <- ncol(est)
  r <- K - 1
  w <- 1 / v
  sw <- rsum(w)
  a <- w / sw
  J <- rsum(w * (est - rsum(a * est))^2)
  R <- function(s, t) rsum(a^t / nu^s)
  R10 <- R(1, 0); R11 <- R(1, 1); R12 <- R(1, 2)
  R20 <- R(2, 0); R21 <- R(2, 1); R22 <- R(2, 2); R23 <- R(2, 3)
  Tt <- rsum((1 - a)^2 / nu)
  h <- function(cc) {
    x2 <- cc / r
    x4 <- cc^2 / (r * (r + 2))
    x6 <- cc^3 / (r * (r + 2) * (r + 4))
    x8 <- cc^4 / (r * (r + 2) * (r + 4) * (r + 6))
    cc + 0.5 * (3 * x4 + x2) * Tt +
      (1 / 16) * (3 * x4 + x2)^2 * (1 - (r - 2) / cc) * Tt^2 +
      0.5 * (3 * x4 + x2) * ((8 * R23 - 10 * R22 + 4 * R21 - 6 * R12^2 + 8 * R12 * R11 - 4 * R11^2) +
        (2 * R23 - 4 * R22 + 2 * R21 - 2 * R12^2 + 4 * R12 * R11 - 2 * R11^2) * (x2 - 1) +
        0.25 * (-R12^2 + 4 * R12 * R11 - 2 * R12 * R10 - 4 * R11^2 + 4 * R11 * R10 - R10^2) *
          (3 * x4 - 2 * x2 - 1)) +
      (R23 - 3 * R22 + 3 * R21 - R20) * (5 * x6 + 2 * x4 + x2) +
      (3 / 16) * (R12^2 - 4 * R23 + 6 * R22 - 4 * R21 + R20) * (35 * x8 + 15 * x6 + 9 * x4 + 5 * x2) +
      (1 / 16) * (-2 * R22 + 4 * R21 - R20 + 2 * R12 * R10 - 4 * R11 * R10 + R10^2) *
        (9 * x8 - 3 * x6 - 5 * x4 - x2) +
      0.25 * (-R22 + R11^2) * (27 * x8 + 3 * x6 + x4 + x2) +
      0.25 * (R23 - R12 * R11) * (45 * x8 + 9 * x6 + 7 * x4 + 3 * x2)
  }
  # h falls as alpha rises; bisection on log alpha in [log 1e-10, 0]
  lo <- rep(log(1e-10), length(J))
  hi <- rep(0, length(J))
  for (i in 1:45) {
    mid <- (lo + hi) / 2
    crit <- h(stats::qchisq(exp(mid), r, lower.tail = FALSE))
    rej <- J > crit
    hi[rej] <- mid[rej]
    lo[!rej] <- mid[!rej]
  }
  exp((lo + hi) / 2)
}

# The Alexander-Govern test (Alexander and Govern 1994): each group's t about the
# weighted mean, on nu_g degrees of freedom, turned into a normal deviate by Hill's
# (1970) expansion; their sum of squares on chi-squared with K - 1.
ag_p <- function(est, v, nu) {
  K <- ncol(est)
  w <- 1 / v
  mbar <- rsum(w * est) / rsum(w)
  z2 <- 0
  for (g in seq_len(K)) {
    tg <- (est[, g] - mbar) / sqrt(v[, g])
    a <- nu[, g] - 0.5
    b <- 48 * a^2
    cc <- sqrt(a * log1p(tg^2 / nu[, g]))
    z <- cc + (cc^3 + 3 * cc) / b -
      (4 * cc^7 + 33 * cc^5 + 240 * cc^3 + 855 * cc) / (10 * b^2 + 8 * b * cc^4 + 1000 * b)
    z2 <- z2 + z^2
  }
  stats::pchisq(z2, K - 1, lower.tail = FALSE)
}

# Brown and Forsythe's F* (1974) with Mehrotra's (1997) numerator degrees of freedom;
# the group variances are s_g^2 = n_g v_g, their degrees of freedom nu_g.
bfm_p <- function(est, v, nu, counts) {
  K <- ncol(est)
  nn <- if (is.matrix(counts)) counts else matrix(counts, nrow(est), K, byrow = TRUE)
  N <- rsum(nn)
  s2 <- nn * v
  grand <- rsum(nn * est) / N
  q <- 1 - nn / N
  den <- rsum(q * s2)
  Fs <- rsum(nn * (est - grand)^2) / den
  f1 <- den^2 / (rsum(s2^2) + rsum(nn * s2 / N)^2 - 2 * rsum(nn * s2^2) / N)
  f2 <- den^2 / rsum(q^2 * s2^2 / nu)
  stats::pf(Fs, f1, f2, lower.tail = FALSE)
}

# A parametric bootstrap of Welch's W (Krishnamoorthy, Lu and Mathew 2007): the null
# distribution of W = sum (m_g - mbar)^2 / v_g with each group's variance at its
# estimate, m*_g ~ N(0, v_g), v*_g = v_g chi^2(nu_g) / nu_g; B draws per feature.
pb_p <- function(est, v, nu, contrast = NULL, B = 1000) {
  stat <- function(m, vv) {
    if (!is.null(contrast)) {
      cw <- matrix(contrast, nrow(m), ncol(m), byrow = TRUE)
      return(rsum(cw * m)^2 / rsum(cw^2 * vv))
    }
    w <- 1 / vv
    mbar <- rsum(w * m) / rsum(w)
    rsum(w * (m - mbar)^2)
  }
  obs <- stat(est, v)
  n <- length(v)
  exceed <- 0
  for (b in seq_len(B)) {
    m <- matrix(stats::rnorm(n), nrow(v)) * sqrt(v)
    vv <- v * matrix(stats::rchisq(n, nu), nrow(v)) / nu
    exceed <- exceed + (stat(m, vv) >= obs)
  }
  (exceed + 1) / (B + 1)
}

# The recommended tests and the candidates, p-values per feature.
small_sample_tests <- function(est, v, nu, counts, contrast, boot = 0, boot_features = Inf) {
  K <- ncol(est)
  cw <- matrix(contrast, nrow(est), K, byrow = TRUE)
  on <- contrast != 0
  a <- cw^2 * v
  A <- rsum(a)
  tstat <- rsum(cw * est) / sqrt(A)
  tp <- function(df) 2 * stats::pt(abs(tstat), df, lower.tail = FALSE)
  nuc <- nu[, on, drop = FALSE]
  ac <- a[, on, drop = FALSE]
  lo <- do.call(pmin, as.data.frame(nuc))
  hi <- rsum(nuc)
  df_ws <- A^2 / rsum(ac^2 / nuc)
  # Welch (1947): the squared variances' estimates made unbiased (E s^4 = sigma^4 (nu +
  # 2) / nu), (sum a)^2 / sum(a^2 / (nu + 2)) - 2, between the smallest group's and the
  # pooled df. (The ratio of unbiased estimates of Satterthwaite's numerator and
  # denominator is the same number.)
  df_47 <- pmin(pmax(A^2 / rsum(ac^2 / (nuc + 2)) - 2, lo), hi)
  p <- list(
    c.welch = tp(df_ws),
    c.welch47 = tp(df_47),
    c.mindf = tp(lo),
    c.james = if (sum(on) == 2L) james_p(est[, on, drop = FALSE], v[, on, drop = FALSE], nu[, on, drop = FALSE]),
    c.ag = if (sum(on) == 2L) ag_p(est[, on, drop = FALSE], v[, on, drop = FALSE], nu[, on, drop = FALSE]))
  # (the bootstrap on the first `boot_features` features: NA for the others)
  sub <- seq_len(min(nrow(est), boot_features))
  pad <- function(x) c(x, rep(NA_real_, nrow(est) - length(x)))
  if (boot > 0) p$c.pb <- pad(pb_p(est[sub, , drop = FALSE], v[sub, , drop = FALSE],
                                   nu[sub, , drop = FALSE], contrast, boot))
  L <- rsum((1 - (1 / v) / rsum(1 / v))^2 / nu)
  p <- c(p, list(
    o.welch = welch_F(est, v, nu),
    o.welch_mindf = welch_F(est, v, nu, df2 = do.call(pmin, as.data.frame(nu))),
    o.james = james_p(est, v, nu),
    o.ag = ag_p(est, v, nu),
    o.bfm = bfm_p(est, v, nu, counts)))
  # the larger of Welch's and Brown-Forsythe-Mehrotra's p-values (a feature is called
  # only when both call it)
  p$o.max_welch_bfm <- pmax(p$o.welch, p$o.bfm)
  if (boot > 0) p$o.pb <- pad(pb_p(est[sub, , drop = FALSE], v[sub, , drop = FALSE],
                                   nu[sub, , drop = FALSE], NULL, boot))
  p[!vapply(p, is.null, NA)]
}

# The recommendation (see bench/welch-small.md): p-values of the contrast and of the
# omnibus test, NA where no test is calibrated, or with fallback = "conservative" the
# conservative tests there instead.
# - contrast: Welch's t on Welch-Satterthwaite df where every group in the contrast has
#   at least 6 observations; otherwise NA, or t on the smallest group's df (conservative
#   at every variance ratio: Hsu's, Mickey and Brown's bound).
# - omnibus: K = 2, the contrast's test; K >= 3 with at least 6 in every group, the
#   Alexander-Govern test; otherwise NA, or the larger of Welch's and
#   Brown-Forsythe-Mehrotra's p-values.
# counts: the group counts (a vector, or a matrix like est).
recommended_tests <- function(est, v, nu, counts, contrast, fallback = c("na", "conservative")) {
  fallback <- match.arg(fallback)
  K <- ncol(est)
  nn <- if (is.matrix(counts)) counts else matrix(counts, nrow(est), K, byrow = TRUE)
  on <- contrast != 0
  small_c <- do.call(pmin, as.data.frame(nn[, on, drop = FALSE])) < 6
  small_o <- do.call(pmin, as.data.frame(nn)) < 6
  # Welch's t of the weights w, and the same t on the smallest group's df
  wt <- function(w) {
    on <- w != 0
    cw <- matrix(w, nrow(est), K, byrow = TRUE)
    a <- (cw^2 * v)[, on, drop = FALSE]
    nuc <- nu[, on, drop = FALSE]
    tstat <- abs(rsum(cw * est)) / sqrt(rsum(a))
    list(welch = 2 * stats::pt(tstat, rsum(a)^2 / rsum(a^2 / nuc), lower.tail = FALSE),
         low = 2 * stats::pt(tstat, do.call(pmin, as.data.frame(nuc)), lower.tail = FALSE))
  }
  tc <- wt(contrast)
  pc <- tc$welch
  pc_low <- tc$low
  if (K == 2L) {
    to <- wt(c(1, -1))
    po <- to$welch
    po_low <- to$low
  } else {
    po <- ag_p(est, v, nu)
    po_low <- pmax(welch_F(est, v, nu), bfm_p(est, v, nu, counts))
  }
  low <- if (fallback == "na") NA_real_ else NULL
  list(contrast = ifelse(small_c, if (is.null(low)) pc_low else low, pc),
       omnibus = ifelse(small_o, if (is.null(low)) po_low else low, po))
}

# ---------------------------------------------------------------------------------------
# The simulation
# ---------------------------------------------------------------------------------------

null_data <- function(counts, scenario, P) {
  K <- length(counts)
  g <- factor(rep(seq_len(K), counts))
  n <- sum(counts)
  sds <- if (scenario %in% c("group sds", "outliers, group sds"))
    rep(c(1, 3, 0.5, 2, 1.5, 0.7), length.out = K) else if (scenario == "sd ratio 10")
      rep(c(1, 10), length.out = K) else rep(1, K)
  Y <- matrix(stats::rnorm(n * P), n) * sds[as.integer(g)]
  if (grepl("outliers", scenario)) {
    o <- stats::runif(length(Y)) < 0.02
    Y[o] <- Y[o] + sample(c(-8, 8), sum(o), TRUE) * sds[as.integer(g)][row(Y)[o]]
  }
  list(Y = Y, g = g)
}

# Each replicate's (feature's) group locations, location variances and degrees of
# freedom, for least squares or Huber's fit with a variance per group, unmoderated.
fit_inputs <- function(d, method) {
  counts <- as.vector(table(d$g))
  K <- length(counts)
  if (method == "ls") {
    est <- v <- matrix(0, ncol(d$Y), K)
    for (g in seq_len(K)) {
      Yg <- d$Y[d$g == g, , drop = FALSE]
      est[, g] <- colMeans(Yg)
      v[, g] <- colSums((Yg - rep(est[, g], each = nrow(Yg)))^2) / (counts[g] - 1) / counts[g]
    }
    nu <- matrix(counts - 1, ncol(d$Y), K, byrow = TRUE)
    return(list(est = est, v = v, nu = nu, ok = rep(TRUE, ncol(d$Y)), counts = counts))
  }
  f <- suppressWarnings(oneway_fit(d$Y, d$g, method = method, variance_model = "group",
                                   moderate = FALSE))
  ref <- f$reference
  ok <- f$status == "ok" & !is.na(ref$index)
  idx <- ref$index
  list(est = unname(f$locations), v = unname(ref$b[idx, , drop = FALSE] * f$location_variances),
       nu = unname(ref$nu[idx, , drop = FALSE]), ok = ok, counts = counts,
       package_omnibus = f$omnibus$p.value)
}

designs <- list(c(3, 3), c(4, 4), c(5, 5), c(6, 6), c(3, 6), c(3, 4, 5), c(3, 3, 3, 3),
                c(4, 4, 4, 4), c(3, 3, 3, 3, 3, 3), c(6, 6, 6))
large <- list(c(10, 10), c(10, 10, 10, 10), c(20, 20, 20))
alphas <- c(0.05, 0.01)

set.seed(20270105)
rows <- list()
changes <- list()
t_start <- proc.time()[["elapsed"]]
for (method in c("ls", "huber")) {
  scen <- c("normal", "group sds", "sd ratio 10", if (method == "huber") c("outliers", "outliers, group sds"))
  for (cn in c(designs, large)) for (scenario in scen) {
    is_large <- any(vapply(large, identical, NA, cn))
    if (is_large && scenario %in% c("sd ratio 10", "outliers, group sds")) next
    d <- null_data(cn, scenario, P)
    x <- fit_inputs(d, method)
    K <- length(cn)
    contrast <- c(1, -1, rep(0, K - 2))
    ok <- x$ok
    p <- small_sample_tests(x$est[ok, , drop = FALSE], x$v[ok, , drop = FALSE],
                            x$nu[ok, , drop = FALSE], x$counts, contrast,
                            boot = if (is_large) 0 else B, boot_features = PB)
    rec <- recommended_tests(x$est[ok, , drop = FALSE], x$v[ok, , drop = FALSE],
                             x$nu[ok, , drop = FALSE], x$counts, contrast, "conservative")
    p$c.recommended <- rec$contrast
    p$o.recommended <- rec$omnibus
    if (!is.null(x$package_omnibus)) {
      # the Welch omnibus test here is the package's own
      dev <- max(abs(p$o.welch - x$package_omnibus[ok]))
      if (dev > 1e-8) stop(sprintf("Welch's F differs from the package's by %g", dev))
    }
    for (nm in names(p)) for (a in alphas) {
      rows[[length(rows) + 1L]] <- data.frame(
        method = method, design = paste(cn, collapse = "+"), scenario = scenario,
        test = sub("^[co]\\.", "", nm), kind = if (startsWith(nm, "c.")) "contrast" else "omnibus",
        alpha = a, rate = mean(p[[nm]] < a, na.rm = TRUE) / a, failed = mean(!ok))
    }
    if (is_large) {
      # how far each alternative moves Welch's p-values where Welch is calibrated
      for (kind in c("c", "o")) {
        base <- p[[paste0(kind, ".welch")]]
        sel <- base < 0.1
        for (nm in grep(sprintf("^%s\\.", kind), names(p), value = TRUE)) {
          r <- p[[nm]][sel] / base[sel]
          changes[[length(changes) + 1L]] <- data.frame(
            method = method, design = paste(cn, collapse = "+"), scenario = scenario,
            test = sub("^[co]\\.", "", nm), kind = if (kind == "c") "contrast" else "omnibus",
            median_ratio = stats::median(r), q05 = stats::quantile(r, 0.05, names = FALSE),
            q95 = stats::quantile(r, 0.95, names = FALSE))
        }
      }
    }
    cat(sprintf("[%5.0f s] %s %s %s\n", proc.time()[["elapsed"]] - t_start, method,
                paste(cn, collapse = "+"), scenario))
  }
}
tab <- do.call(rbind, rows)
chg <- do.call(rbind, changes)
if (!is.null(out)) utils::write.csv(tab, out, row.names = FALSE)

# Wide tables: one row per method, design, scenario and test, a column per test kind
# and alpha.
wide <- stats::reshape(transform(tab, key = paste0(kind, ".", sub("0\\.", "", alpha)))[
  c("method", "design", "scenario", "test", "key", "rate")],
  idvar = c("method", "design", "scenario", "test"), timevar = "key", direction = "wide")
names(wide) <- sub("^rate\\.", "", names(wide))
num <- vapply(wide, is.double, NA)
wide[num] <- lapply(wide[num], round, 2)
options(width = 200)
cat("\nShare of p < alpha over alpha, null data,", P, "replicates a cell\n")
print(wide, row.names = FALSE)

# Per test and method: the range over the small designs, for the scenarios that the
# bounds cover (normal and group sds: 0.8-1.2; outliers, Huber: at most 1.2).
small <- tab[!tab$design %in% vapply(large, paste, "", collapse = "+"), ]
summ <- do.call(rbind, lapply(split(small, list(small$method, small$kind, small$test, small$scenario), drop = TRUE), function(s) {
  bound_lo <- if (grepl("outliers", s$scenario[1L])) 0 else 0.8
  data.frame(method = s$method[1L], kind = s$kind[1L], test = s$test[1L], scenario = s$scenario[1L],
             min = round(min(s$rate), 2), max = round(max(s$rate), 2),
             outside = sum(s$rate < bound_lo | s$rate > 1.2), above = sum(s$rate > 1.2), cells = nrow(s))
}))
cat("\nRange over the small designs (3-6 a group), per method, test and scenario\n")
print(summ[order(summ$method, summ$kind, summ$test, summ$scenario), ], row.names = FALSE)
cat("\nWhere Welch is calibrated (10-20 a group): p-value / Welch's p-value, features with Welch's p < 0.1\n")
chg[6:8] <- lapply(chg[6:8], round, 3)
print(chg, row.names = FALSE)
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - t_start))
