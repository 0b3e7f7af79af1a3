# The reference distributions of the tests of a one-way fit.
#
# Every test divides an estimate (a location, an effect, a contrast) by a standard error
# formed from the fitted variances d_g of the group locations, and refers it to t (or F)
# on some degrees of freedom. Each group g of a design has three numbers for that:
#   v_g   the variance of its location per unit of the observations' variance, so that
#         s2_g = b_g d_g / v_g estimates the group's variance;
#   b_g   the factor on the fitted location variance d_g that the tests use;
#   nu_g  the degrees of freedom of b_g d_g: it is taken to vary as a variance on nu_g
#         degrees of freedom, sigma^2 chi^2(nu_g) / nu_g;
#   b_s, nu_s  the same for the fitted group variance s2_g itself (the scale squared
#         with one variance), which the moderation across features shrinks (moderation.R);
#   The moderated tests of a variance per group take v_g times the group's moderated
#         variance as its location's variance (moderation.R).
#   nu_f  with one variance, the degrees of freedom of the unmoderated omnibus test's F
#         (the same for every group; see below).
# For least squares they are exact: with one variance, v_g = 1 / n_g, b_g = 1 and
# nu_g = n - K (lm's t and F); with one variance per group, v_g = 1 / n_g,
# b_g = n_g / (n_g - 1) (the unbiased group variance) and nu_g = n_g - 1 (Welch's).
# A robust scale, a robust group variance and a design for the log-variances have no
# such exact numbers, and at a few observations per group the large-sample normal is far
# too liberal. Their numbers come from the design itself: B samples of the design with
# standard normal observations, fitted by the same fit (method, constants, variance
# model), give for each group the variance V_g of the location over the samples and the
# mean and variance of log d_g; nu_g solves trigamma(nu_g / 2) = var(log d_g) (the
# variance of the logarithm of a chi-squared variance on nu_g degrees of freedom; for
# the biweight, from the lower tail of log d_g instead: lower_tail_df()), b_g
# makes the mean of log(b_g d_g) that of log(V_g chi^2(nu_g) / nu_g), and v_g = V_g.
# With one variance for all groups the K location variances share the scale: nu is
# one, from the variance of the mean of the log d_g. Under normality these numbers
# depend on nothing but the design (the fits are equivariant), so each design is
# simulated once per session and kept; the simulation has a seed of its own and leaves
# the caller's random numbers as they were.
#
# A robust fit's omnibus F = W / (K - 1) with one variance has heavier tails than F on
# K - 1 and nu degrees of freedom: the K locations move with the scale they share, which
# the t of one contrast hardly feels but W's K - 1 terms add up (the biweight at 6+6+6,
# nu = 12.4, read 1.21 times alpha = 0.01; the F that matches its simulated tail at 0.01
# has 10.9 degrees of freedom). Its denominator degrees of freedom nu_f are fitted to
# the simulated statistics themselves: the maximum-likelihood F(K - 1, nu_f) of the
# samples' F, controlled by the same estimate from least squares' F of the same samples
# (whose law is F(K - 1, n - K)), which takes out about half of the simulation's noise,
# less two of its standard errors (controlled_f_df()). At two groups the omnibus test is the test of the one contrast,
# and the effects' tests are the same test: they take nu_f too.

reference_cache <- new.env(parent = emptyenv())

# samples per simulated design, and the most designs simulated for one many-feature fit
# (features with rarer group counts take the numbers of the most common design,
# adjusted for their counts: see features_reference())
reference_designs <- 12L
reference_seed <- 20260104L

# The number of samples of a simulated design of n observations with one variance:
# 3 10^5 / n, between 2000 and 20000, so that a design costs the fits of about 3 10^5
# observations. At 6 groups of 3 (a Huber fit's nu near 10.5), 2000 controlled samples
# leave nu with a standard deviation of 0.2 and the omnibus test's nu_f 0.4, 10000
# samples 0.12 and 0.19 (about 0.04 on the share of p < 0.01 with outliers, whose bound
# the exact numbers meet with little to spare); larger designs have more degrees of
# freedom, on which the tests depend less. A variance per group or a design for the
# log-variances, whose robust fits cost several times more, and designs without tests
# (reference_calibrated()) take 2000. The environment variable KANDREL_REFERENCE_SAMPLES
# sets another number (at least 200), for builds that run the fits many times slower,
# such as a memory checker's.
reference_samples <- function(n, type, calibrated = TRUE) {
  env <- suppressWarnings(as.integer(Sys.getenv("KANDREL_REFERENCE_SAMPLES", "")))
  if (!is.na(env) && env >= 200L) return(env)
  if (!calibrated || type != "equal") return(2000L)
  as.integer(min(20000, max(2000, ceiling(3e5 / n))))
}

# Designs that are simulated: every group of at most 20 observations and at most 1000
# observations in all. Larger designs take the large-sample numbers (large_reference()).
reference_simulated <- function(counts) max(counts) <= 20 && sum(counts) <= 1000

# Whether the design's numbers are exact (least squares with one variance, or one per
# group), so that no simulation is needed.
reference_exact <- function(method, type) method == "ls" && type %in% c("equal", "group")

# The exact numbers of least squares for a features x groups matrix of counts.
exact_reference <- function(type, counts) {
  cnt <- counts + 0
  v <- 1 / cnt
  if (type == "equal") {
    n <- row_sums(cnt)
    nu <- matrix(n - ncol(cnt), nrow(cnt), ncol(cnt))
    b <- matrix(1, nrow(cnt), ncol(cnt))
  } else {
    nu <- cnt - 1
    b <- cnt / nu
  }
  # the fitted variances: rss / (n - K), or rss_g / n_g; d / s2 = 1 / n_g exactly
  list(nu = nu, b = b, v = v, nu_s = nu, b_s = b, nu_f = nu)
}

# trigamma(x) = y for x, by Newton's method on 1 / trigamma (Smyth's starting value
# and iteration), for y > 0.
trigamma_inverse <- function(y) {
  x <- 0.5 + 1 / y
  for (i in 1:50) {
    tri <- trigamma(x)
    dif <- tri * (1 - tri / y) / psigamma(x, 2L)
    x <- x + dif
    if (all(-dif / x < 1e-8, na.rm = TRUE)) break
  }
  x
}

# Evaluates expr with the simulation's own generator and seed, then restores the
# caller's generator and random numbers.
with_reference_seed <- function(expr) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    if (had) assign(".Random.seed", old, envir = genv) else
      if (exists(".Random.seed", envir = genv, inherits = FALSE))
        rm(".Random.seed", envir = genv)
  })
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(reference_seed)
  expr
}

# The numbers (nu, b, v: one each per group) of one design: `model` holds the fit's
# method, k, k_scale, variance model type and design Z; `counts` its group counts.
design_reference <- function(model, counts) {
  counts <- as.integer(counts)
  K <- length(counts)
  if (reference_exact(model$method, model$type)) {
    ex <- exact_reference(model$type, matrix(counts, 1L))
    return(lapply(ex, function(x) x[1L, ]))
  }
  if (model$type == "design") {
    ref <- cached_reference(model, counts)
  } else {
    # the numbers follow the groups when their order changes: one design for every order
    o <- order(counts)
    ref <- cached_reference(model, counts[o])
    ref <- lapply(ref, function(x) x[order(o)])
  }
  if (!reference_calibrated(model, counts)) ref$nu[] <- ref$nu_s[] <- ref$nu_f[] <- NA_real_
  ref
}

# The simulated (or large-sample) numbers of a design, kept for the session.
cached_reference <- function(model, counts) {
  key <- paste(reference_samples(sum(counts), model$type, reference_calibrated(model, counts)),
               model$method, format(model$k, digits = 17),
               format(model$k_scale, digits = 17), model$type,
               if (!is.null(model$Z)) paste(format(model$Z, digits = 17), collapse = ","),
               paste(counts, collapse = ","), sep = "|")
  # (a key of thousands of groups is longer than an environment's names may be: the
  # designs are kept in a list beside their keys)
  at <- match(key, reference_cache$keys)
  if (!is.na(at)) return(reference_cache$designs[[at]])
  ref <- if (reference_simulated(counts)) simulate_reference(model, counts) else
    large_reference(model, counts)
  reference_cache$keys <- c(reference_cache$keys, key)
  reference_cache$designs <- c(reference_cache$designs, list(ref))
  ref
}

# The numbers of a large design: those of least squares (a robust scale's efficiency
# then matters little to t's quantiles), with the fitted variances themselves as
# variances (b = b_s = 1).
large_reference <- function(model, counts) {
  ex <- exact_reference(if (model$type == "equal") "equal" else "group", matrix(counts, 1L))
  ref <- lapply(ex, function(x) x[1L, ])
  ref$b[] <- 1
  ref$b_s[] <- 1
  ref
}

# The simulation of one design (see the top of this file). While it runs, the fits it
# makes take the large-sample numbers for their own tests (reference_cache$busy), which
# nothing reads.
simulate_reference <- function(model, counts) {
  K <- length(counts)
  n <- sum(counts)
  B <- reference_samples(n, model$type, reference_calibrated(model, counts))
  group <- factor(rep.int(seq_len(K), counts), levels = seq_len(K))
  reference_cache$busy <- TRUE
  on.exit(reference_cache$busy <- FALSE)
  given <- function(x) if (is.null(x) || is.na(x)) NULL else x
  # in parts of 500 samples, each part's garbage collected before the next: the
  # simulation often runs beside the results of a large fit
  size <- min(B, 500L)
  parts <- with_reference_seed(lapply(seq_len(ceiling(B / size)), function(i) {
    Y <- matrix(stats::rnorm(as.double(n) * size), n, size)
    fit <- suppressWarnings(fit_features(Y, group, model$method, given(model$k),
                                         if (model$type == "design") model$Z else model$type,
                                         given(model$k_scale), 1e-10, 500L, moderate = FALSE))
    ok <- fit$status == "ok"
    out <- list(M = fit$locations[ok, , drop = FALSE],
                D = fit$location_variances[ok, , drop = FALSE],
                S2 = fit$group_variances[ok, , drop = FALSE])
    # least squares' group means and residual variances of the same samples, whose
    # distributions are known: control variates for the robust fit's numbers
    sums <- rowsum(Y, group, reorder = TRUE)
    means <- t(sums / counts)
    rss <- t(rowsum(Y^2, group, reorder = TRUE)) - means^2 * rep(counts, each = size)
    out$C <- means[ok, , drop = FALSE]
    out$R <- rss[ok, , drop = FALSE]
    fit <- Y <- sums <- NULL
    collect_young()
    out
  }))
  bind <- function(nm) do.call(rbind, lapply(parts, `[[`, nm))
  M <- bind("M")
  L <- log(bind("D"))
  LS <- log(bind("S2"))
  C <- bind("C")
  R <- bind("R")
  parts <- NULL
  fin <- is.finite(row_sums(L)) & is.finite(row_sums(LS))
  M <- M[fin, , drop = FALSE]
  L <- L[fin, , drop = FALSE]
  LS <- LS[fin, , drop = FALSE]
  C <- C[fin, , drop = FALSE]
  R <- R[fin, , drop = FALSE]
  if (nrow(M) < B / 2) {
    # a design whose fits mostly fail has no reference: its tests are not calibrated
    na <- rep(NA_real_, K)
    return(list(nu = na, b = na, v = na, nu_s = na, b_s = na, nu_f = na))
  }
  # the least-squares controls: the squared group means (mean 1 / n_g) and the
  # logarithms of the residual variances, pooled with one variance (mean
  # log_chisq_mean(n - K)) or each group's (log_chisq_mean(n_g - 1)); groups of one
  # observation have no variance to control with
  CM <- C^2
  CM_mean <- 1 / counts
  if (model$type == "equal") {
    CL <- matrix(log(row_sums(R) / (n - K)), nrow(R), K)
    CL_mean <- rep(log_chisq_mean(n - K), K)
  } else {
    CL <- log(pmax(R, 0) / rep(pmax(counts - 1, 1), each = nrow(R)))
    CL_mean <- vapply(counts - 1, function(d) if (d > 0) log_chisq_mean(d) else NA_real_, 0)
  }
  V <- controlled_means(M^2, CM, CM_mean)
  # the variances of the log-variances, with the same controls (the variance of the log
  # of a chi-squared variance on d degrees of freedom is trigamma(d / 2)): without them
  # 2000 samples put nu 6% high at 6 groups of 3 (11.25 against 10.6), which read 1.21
  # times alpha = 0.01 on Huber's omnibus test
  CL_var <- if (model$type == "equal") rep(trigamma((n - K) / 2), K) else
    ifelse(counts > 1, trigamma(pmax(counts - 1, 1) / 2), NA_real_)
  dof <- function(X) {
    if (model$type == "equal") {
      X <- matrix(rowMeans(X))
      if (model$method == "tukey") return(rep(lower_tail_df(X[, 1L]), K))
      return(rep(2 * trigamma_inverse(controlled_vars(X, CL[, 1L, drop = FALSE],
                                                      CL_mean[1L], CL_var[1L])), K))
    }
    if (model$method == "tukey") return(apply(X, 2L, lower_tail_df))
    2 * trigamma_inverse(controlled_vars(X, CL, CL_mean, CL_var))
  }
  nu <- dof(L)
  nu_s <- dof(LS)
  b <- exp(log(V) - controlled_means(L, CL, CL_mean) + digamma(nu / 2) - log(nu / 2))
  b_s <- exp(-controlled_means(LS, CL, CL_mean) + digamma(nu_s / 2) - log(nu_s / 2))
  nu_f <- nu
  if (model$type %in% c("equal", "design") && K > 1 && n - K > 0) {
    # the omnibus test's degrees of freedom (top of the file): the samples' F with the
    # location variances the tests use (b_g d_g, and for a design v_g b_s s2_g:
    # unmoderated_variances()), and least squares' F of the same samples (of one
    # variance: the control for a design's too)
    f_rob <- if (model$type == "equal") wald_sums(M, exp(L) * rep(b, each = nrow(L)))$W / (K - 1) else
      wald_sums(M, exp(LS) * rep(V * b_s, each = nrow(LS)))$W / (K - 1)
    f_ls <- wald_sums(C, outer(row_sums(R) / (n - K), 1 / counts))$W / (K - 1)
    nu_f <- rep(controlled_f_df(f_rob, f_ls, K - 1, n - K), K)
  }
  list(nu = unname(nu), b = unname(b), v = unname(V), nu_s = unname(nu_s), b_s = unname(b_s),
       nu_f = unname(nu_f))
}

# The denominator degrees of freedom of F(df1, .) for the robust fit's simulated F
# statistics x, with least squares' F of the same samples y (whose law is F(df1, df2))
# as the control: on the log scale, the maximum-likelihood estimate from x less beta
# times the error of the same estimate from y, beta the regression of the two
# estimates' influence values over the samples. The influence values also give the
# estimate's standard error, and the result is the estimate less two of them: at 6
# groups of 3 the simulation's error (0.13 on nu_f near 10.3 for Huber) moves the share
# of p < 0.01 by about 3%, and where the exact numbers leave little to spare (2% gross
# outliers read 1.19 times alpha with the exact nu_f) the simulation errs towards the
# conservative side.
controlled_f_df <- function(x, y, df1, df2) {
  ok <- is.finite(x) & x > 0 & is.finite(y) & y > 0
  x <- x[ok]
  y <- y[ok]
  lx <- log(f_df(x, df1))
  ly <- log(f_df(y, df1))
  ix <- f_df_influence(x, df1, lx)
  iy <- f_df_influence(y, df1, ly)
  if (!all(is.finite(ix)) || !all(is.finite(iy)) || !(stats::var(iy) > 0))
    return(exp(lx - ly) * df2)
  beta <- stats::cov(ix, iy) / stats::var(iy)
  se <- stats::sd(ix - beta * iy) / sqrt(length(x))
  structure(exp(lx - beta * (ly - log(df2)) - 2 * se), se = se)
}

# The maximum-likelihood denominator degrees of freedom of F(df1, .) for the statistics x
# (between 0.5 and 10^4).
f_df <- function(x, df1) {
  x <- x[is.finite(x) & x > 0]
  nll <- function(l) -sum(stats::df(x, df1, exp(l), log = TRUE))
  exp(stats::optimize(nll, log(c(0.5, 1e4)), tol = 1e-6)$minimum)
}

# Each statistic's influence on the estimate l (the logarithm of f_df(x, df1)): its score
# in l over the mean information, both by central differences. NA where the likelihood
# is flat at l (an estimate at its bound).
f_df_influence <- function(x, df1, l, h = 1e-3) {
  ld <- function(at) stats::df(x, df1, exp(at), log = TRUE)
  lo <- ld(l - h)
  mid <- ld(l)
  hi <- ld(l + h)
  info <- -mean((hi - 2 * mid + lo) / h^2)
  if (!(info > 0)) return(NA_real_)
  (hi - lo) / (2 * h) / info
}

# The column variances of X over the samples, each with the squared deviation of the
# control in the same column of C from its known mean mu as the control, whose own mean
# is the known variance tau (NA for none).
controlled_vars <- function(X, C, mu, tau) {
  B <- nrow(X)
  dev <- X
  for (g in seq_len(ncol(X))) dev[, g] <- (X[, g] - mean(X[, g]))^2 * (B / (B - 1))
  controlled_means(dev, (C - rep(mu, each = B))^2, tau)
}

# The column means of X over the samples, each with the control variate in the same
# column of C whose mean is known (mu; NA for none): mean(x) - beta (mean(c) - mu), beta
# the regression of x on c. A robust fit's numbers on normal samples follow least
# squares' closely, so that this takes most of the simulation's own noise out of them.
controlled_means <- function(X, C, mu) {
  vapply(seq_len(ncol(X)), function(g) {
    x <- X[, g]
    if (is.na(mu[g]) || !all(is.finite(C[, g]))) return(mean(x))
    cg <- C[, g]
    vc <- stats::var(cg)
    if (!(vc > 0)) return(mean(x))
    mean(x) - stats::cov(x, cg) / vc * (mean(cg) - mu[g])
  }, 0)
}

# The degrees of freedom nu of log-variances x from their lower tail: the distance from
# their median down to their 2% quantile is that of log(chi^2(nu) / nu). The biweight's
# scale at a few observations a group has a long lower tail (samples in which it rejects
# observations), which a t statistic feels far more than the bulk of the distribution
# that the variance of x describes.
lower_tail_df <- function(x) {
  dq <- stats::median(x) - stats::quantile(x, 0.02, names = FALSE)
  f <- function(lnu) {
    nu <- exp(lnu)
    log(stats::qchisq(0.5, nu)) - log(stats::qchisq(0.02, nu)) - dq
  }
  lo <- log(0.05)
  hi <- log(1e5)
  if (f(hi) >= 0) return(exp(hi))
  if (f(lo) <= 0) return(exp(lo))
  exp(stats::uniroot(f, c(lo, hi), tol = 1e-8)$root)
}

# The numbers of the features of a many-feature fit: `index`, each feature's design (NA
# for a feature without results), and the designs' numbers `nu`, `b` and `v`, a row
# each (designs x groups). Features with the same group counts share a design; for
# least squares every design's numbers are exact, and otherwise the
# `reference_designs` most common designs are simulated and a feature of any other
# design takes the numbers of the most common one scaled to its counts (v_g in
# proportion to 1 / n_g, nu in proportion to its residual degrees of freedom, b as
# they are).
features_reference <- function(fit) {
  C <- fit$counts
  p <- nrow(C)
  K <- ncol(C)
  model <- reference_model(fit)
  index <- rep(NA_integer_, p)
  ok <- fit$status %in% fitted_status
  ok <- ok & .rowSums(C <= 0, p, K) == 0
  has <- which(ok)
  none <- matrix(NA_real_, 0L, K)
  if (!length(has))
    return(list(index = index, nu = none, b = none, v = none, nu_s = none, b_s = none,
                nu_f = none))
  # (one design unless the counts differ)
  c1 <- C[has[1L], ]
  same <- all(C[has, , drop = FALSE] == rep(c1, each = length(has)))
  if (same) {
    index[has] <- 1L
    designs <- matrix(c1 + 0, 1L)
  } else {
    Ch <- C[has, , drop = FALSE]
    k <- do.call(paste, c(as.data.frame(Ch), sep = ","))
    keys <- match(k, unique(k))
    designs <- Ch[!duplicated(keys), , drop = FALSE] + 0
    index[has] <- keys
  }
  Ch <- k <- keys <- has <- ok <- NULL
  if (length(C) > 2^16) collect_young()
  nd <- nrow(designs)
  exact <- reference_exact(model$method, model$type)
  if (exact) return(c(list(index = index), exact_reference(model$type, designs)))
  if (isTRUE(reference_cache$busy)) {
    # the fits of a simulation: the large-sample numbers (their tests are not read)
    return(list(index = index, nu = matrix(Inf, nd, K), b = matrix(1, nd, K),
                v = 1 / designs, nu_s = matrix(Inf, nd, K), b_s = matrix(1, nd, K),
                nu_f = matrix(Inf, nd, K)))
  }
  out <- list(index = index)
  for (nm in c("nu", "b", "v", "nu_s", "b_s", "nu_f")) out[[nm]] <- matrix(NA_real_, nd, K)
  size <- tabulate(index, nd)
  sim <- order(size, decreasing = TRUE)[seq_len(min(nd, reference_designs))]
  for (j in sim) {
    ref <- design_reference(model, designs[j, ])
    for (nm in names(ref)) out[[nm]][j, ] <- ref[[nm]]
  }
  rest <- setdiff(seq_len(nd), sim)
  if (length(rest)) {
    j0 <- sim[1L]
    c0 <- designs[j0, ]
    Cr <- designs[rest, , drop = FALSE]
    nr <- length(rest)
    out$v[rest, ] <- rep(out$v[j0, ] * c0, each = nr) / Cr
    for (nm in c("b", "b_s")) out[[nm]][rest, ] <- rep(out[[nm]][j0, ], each = nr)
    for (nm in c("nu", "nu_s", "nu_f")) {
      out[[nm]][rest, ] <- if (model$type == "equal")
        (row_sums(Cr) - K) * (out[[nm]][j0, 1L] / (sum(c0) - K)) else
          (Cr - 1) * rep(out[[nm]][j0, ] / pmax(c0 - 1, 1), each = nr)
    }
  }
  out
}

# Whether a design's tests can be calibrated: the biweight's t statistic at 5 or fewer
# observations in a group has tails that no t distribution matches (its share of
# p < 0.01 on normal data reads 1.2 to 2 times 0.01 at 3 to 5 a group, moderated or
# not, with degrees of freedom that keep p < 0.05 right), and with a variance per group
# its group variances at 10 or fewer observations are too erratic for any reference
# (5.2 times 0.01 moderated, 0.2 unmoderated, at 6 a group); such designs get no
# p-values (NA degrees of freedom). uncalibrated_note() says so.
reference_calibrated <- function(model, counts)
  !(model$method == "tukey" && min(counts) <= (if (model$type == "equal") 5 else 10))

uncalibrated_note <- function(type, method = "tukey") {
  if (method != "tukey")
    return(sprintf("tests with a variance per group are not calibrated with fewer than %d observations in a group unless moderated across features",
                   welch_min_count))
  sprintf("the biweight's tests are not calibrated with %s or fewer observations in a group%s",
          if (type == "equal") 5 else 10, if (type == "equal") "" else " and a variance per group")
}

# Whether a group's own variance (not moderated across features) can carry a test: every
# test of group variances at 3 to 5 observations a group is off, whichever of the
# published corrections it takes (Welch's t and F, Welch's 1947 degrees of freedom,
# James's second-order test, Alexander and Govern's, Brown-Forsythe-Mehrotra's, a
# parametric bootstrap: between 0.25 and 3 times alpha, by design and variance ratio;
# bench/welch-small.R), since 1 / s^2 of 2 to 4 degrees of freedom has no variance. At 6
# a group Alexander and Govern's test still reads 1.24 to 1.30 times alpha = 0.01 with
# unequal group variances (least squares at 6+6+6+6 and 6+6+6+6+6+6 with standard
# deviations 1, 3, 0.5, 2, ..., and at 6+8+10), and Welch's t 1.20; from 8 a group
# (a design for the log-variances: 7 degrees of freedom of a group's variance) both
# hold (at most 1.16 on 8 to 12 a group, K = 2 to 6, least squares and Huber). Counts
# and nu_s: vectors of a group's counts and its variance's degrees of freedom.
welch_calibrated <- function(counts, nu_s, type) {
  if (type == "design") !is.na(nu_s) & nu_s >= welch_min_count - 1 else counts >= welch_min_count
}
welch_min_count <- 8L

# What a design's numbers depend on, from a fit (one response or many).
reference_model <- function(fit) {
  list(method = fit$method, k = fit$k, k_scale = fit$k_scale, type = fit$variance_model,
       Z = if (fit$variance_model == "design") unname(fit$variance_design))
}
