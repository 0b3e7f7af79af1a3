# The one-way fit: group locations by least squares or by iteratively reweighted least
# squares (Huber or Tukey biweight weights with the matching scale step), an optional
# log-linear model for the group variances, sum-to-zero effects of the locations and
# their standard errors. Every pass over the observations is a kernel call (or one R
# vector operation where no kernel computes the term); everything else works on
# per-group vectors of length K.
#
# The algorithm, step by step (units as in fit-standardize.R):
# 1. Centre: for the robust fits c_g the group medians (one radix ordering), d = y - c_g
#    by the residual kernel, e = floor(log2) of the median group range (at least the
#    largest range times 2^-480); z = d * 2^-e. Every robust fit starts from the group
#    medians, which are 0 in these units. Least squares needs no order statistics: c_g
#    is the first observation of group g, d = y - c_g, and e = floor(log2) of the sum
#    of |d| (group-sum kernel per group, then the groups in order; with a variance model
#    the median of the groups' sums, at least the largest times 2^-480), which keeps
#    every |d| / 2^e below 2 (centre_codes_ls() in fit-standardize.R). The locations
#    c_g + mean(d) differ from the median-centred ones in their last bits only.
# 2. Least squares: m = sum_g(d) / n_g (group-sum kernel, then a division), r = d - m
#    (residual kernel, the residuals of the fit), rss_g of r * 2^-e by the squared-sum
#    kernel; equal variances sigma^2 = sum(rss) / (n - K); variance_model = "group" the
#    maximum-likelihood variances rss_g / n_g in closed form; a design Z the Newton
#    steps of fit-varmodel.R on (rss_g, n_g) from log(sum(rss) / n) projected on Z.
# 3. Robust, equal variances: from m = 0 and the scaled MAD s of z (the root mean
#    square when the MAD is 0), repeat: new locations from the residuals r and weights
#    w at s (constant k; a group whose weights are all 0 keeps its location); r = z - m;
#    one step of the scale equation (constant k_scale, p = K) at s; until every
#    location and the scale change by at most tol * s. The steps (robust-steps.R):
#    the biweight's locations m_g + sum_g(w r) / sum_g(psi') (a Newton step) where
#    sum_g(psi') is at least half of sum_g(w) and the last step did not overshoot, else
#    m_g + sum_g(w r) / sum_g(w) (reweighting), and its scale the scale kernel's step.
#    Huber's one joint Newton step of the locations and the
#    scale with the clipped residuals held (the locations are linear in the new scale,
#    the scale equation a quadratic), which is exact once they stop changing; where it
#    does not exist or does not shrink, the locations m_g + sum_g(w r) / n_in,g (n_in,g
#    the unclipped residuals; reweighting where there are none or after an overshoot),
#    then the scale s^2 = S / ((n - K) beta - n_out k^2) from the unclipped squares S
#    and the count n_out of clipped ones (the fixed-point step
#    (S + n_out (k s)^2) / ((n - K) beta) where that denominator is not positive).
#    These converge to the reweighting iteration's solution in a few steps where
#    reweighting crept (5 against 38 for Huber on 3e6 observations in 1000 groups, 6
#    against 27 for the biweight); the results differ from its within the tolerance of
#    the convergence test.
# 4. Robust with a variance model: from m = 0 and sigma_g the scaled MAD of each group
#    (log sigma^2 projected on Z for a design), repeat: the weights of r / sigma_g at
#    scale 1, the weighted locations as in 3, r = z - m, then the variances: for
#    "group" each group's root of its robust score at these locations, solved to
#    rounding (vm_group_roots), for a design one safeguarded Newton step of the robust
#    variance model from per-group sums of r / sigma_g (fit-varmodel.R); until every
#    location changes by at most tol * sigma_g and every log-variance by at most tol.
#    With a design, a biweight variance that sinks towards 0 without weight restarts
#    twice (vm_sinking(), vm_restart_at()) before the fit stops, and steps that swing
#    round a fixed point are shortened (damp_update() of robust-steps.R); a fit that
#    still crawls near a fixed point after vmj_after steps adds joint Newton steps of
#    its locations and parameters (vmj_step() of varmodel-steps.R).
# 5. Map back: locations c_g + 2^e m_g, residuals 2^e r (d units for least squares),
#    scale 2^e s, variances 4^e sigma^2 (all times 2^pre, 4^pre when the data were
#    pre-scaled); effects by the balanced-effects kernel on the locations; standard
#    errors in z units by the closed form of effect_variances_of(), times 2^e.

oneway_fit <- function(y, ...) UseMethod("oneway_fit")

oneway_fit.formula <- function(formula, data = NULL, subset, weights, na.action, ...) {
  fun <- "oneway_fit"
  if (container_formula(formula, data))
    return(fit_container_formula(match.call(), parent.frame()))
  if (!inherits(formula, "formula") || length(formula) != 3L)
    kfail(fun, "'formula' must have the form response ~ group, not %s",
          paste(deparse(formula), collapse = " "))
  if (matrix_response(formula, data)) return(features_formula(match.call(), parent.frame()))
  # subset and weights are the third and fourth arguments, as in lm(): a method or a
  # variance model given there by position would select or weight nothing sensible.
  if (!missing(subset)) {
    sub <- eval(substitute(subset), data, environment(formula))
    if (!(is.logical(sub) || is.numeric(sub)) || is.object(sub))
      kfail(fun, "'subset' must be a logical or numeric vector selecting observations, not %s (the third argument of the formula method is 'subset', as in lm(): give 'method' by name)",
            fit_value(sub))
  }
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "na.action"), names(mf),
                       0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  env <- parent.frame()
  mf <- tryCatch(eval(mf, env), error = function(e) kfail(fun, "%s", conditionMessage(e)))
  tt <- attr(mf, "terms")
  check_fit_formula(formula, tt, fun)
  w <- stats::model.weights(mf)
  if (ncol(mf) != 2L + !is.null(w) || is.null(stats::model.response(mf)))
    kfail(fun, "'formula' must have the form response ~ group, not %s",
          paste(deparse(formula), collapse = " "))
  y <- check_fit_y(stats::model.response(mf), fun, "the response of 'formula'")
  fit <- oneway_fit.default(y, mf[[2L]], ..., weights = w)
  fit$call <- match.call()
  fit$call[[1L]] <- as.name("oneway_fit")
  fit$na.action <- attr(mf, "na.action")
  fit$names <- c(response = names(mf)[1L], group = names(mf)[2L])
  fit$terms <- tt
  fit$model <- mf
  fit
}

oneway_fit.default <- function(y, group, method = c("ls", "huber", "tukey"), k = NULL,
                               variance_model = "equal", k_scale = NULL, tol = 1e-10,
                               maxit = 500L, weights = NULL, ...) {
  fun <- "oneway_fit"
  if (!is.null(container_kind(y)))
    return(container_default(y, if (!missing(group)) group, method, k, variance_model,
                             k_scale, tol, maxit, weights, ..., call = match.call()))
  y <- as_plain_matrix(y)
  if (is.matrix(y) || is_delayed(y))
    return(fit_features(y, group, method, k, variance_model, k_scale, tol, maxit, ...,
                        weights = weights, call = match.call()))
  check_no_extra(fun, ...)
  if (missing(group))
    kfail(fun, "'group' is missing: give the group of every observation (or a formula response ~ group)")
  method <- check_method(method, c("ls", "huber", "tukey"), fun)
  y <- check_fit_y(y, fun)
  n <- length(y)
  g <- check_fit_group(group, n, fun)
  weights <- check_fit_weights(weights, n, fun)
  model <- check_variance_model(variance_model, g$group, g$counts, fun)
  tc <- check_fit_constants(method, k, k_scale, model$type != "equal", fun)
  tol <- check_fit_tol(tol, fun)
  maxit <- check_fit_maxit(maxit, fun)

  group <- g$group
  K <- g$K
  st <- list(group = group, K = K, n = n, counts = g$counts, method = method,
             code = if (method == "ls") 0L else method_code(method), k = tc$k,
             k_scale = tc$k_scale, tol = tol, maxit = maxit, w = weights,
             sw = if (!is.null(weights)) sqrt(weights),
             wsum = if (is.null(weights)) g$counts else
               .Call(C_sumweight, weights, group, K), fun = fun)
  std <- centre_data(y, group, K, g$counts, fun, method, model$type)
  if (model$type == "group" && any(std$constant))
    kfail(fun, "'y' is constant within level %s: its variance is 0 under variance_model = \"group\"",
          encodeString(levels(group)[std$constant][1L], quote = "\""))
  vm <- if (model$type != "equal") variance_model_setup(model$type, model$Z, std$unit)
  if (method == "ls") {
    fit <- switch(model$type, equal = fit_ls(st, std$d, std$e),
                  group = fit_ls_groups(st, std$d, std$e),
                  design = fit_ls_design(st, std$d, std$e, vm))
    std$d <- NULL
    fit$r <- scale2(fit$r, std$pre)
  } else {
    box <- new.env()
    box$z <- scale2(std$d, -std$e)
    std$d <- NULL
    fit <- if (is.null(vm)) fit_robust(st, std, box) else fit_robust_varmodel(st, std, vm, box)
  }
  if (!fit$converged)
    warning(sprintf("%s: no convergence in %d iterations (see 'tol' and 'maxit')", fun,
                    maxit), call. = FALSE)
  call <- match.call()
  call[[1L]] <- as.name("oneway_fit")
  finish_fit(st, y, std, vm, model, fit, call)
}

# Least squares on d = y - c_g: the group means and their residuals in d units, the
# means and the sums of squares in z units (of the residuals times 2^-e, exactly).
# With prior weights w: the weighted means sum_g(w d) / sum_g(w) and the weighted sums of
# squares sum_g(w r^2), as those of sqrt(w) r.
ls_means <- function(st, d, e) {
  if (!is.null(st$w)) {
    m <- .Call(C_sumweight, st$w * d, st$group, st$K) / st$wsum
    r <- .Call(C_resid, d, st$group, m)
    return(list(m = scale2(m, -e), r = r,
                rss = .Call(C_w2, scale2(r, -e) * st$sw, st$group, st$K)))
  }
  m <- .Call(C_sumweight, d, st$group, st$K) / st$counts
  r <- .Call(C_resid, d, st$group, m)
  list(m = scale2(m, -e), r = r,
       rss = .Call(C_w2, scale2(r, -e), st$group, st$K))
}

# Residuals times the square roots of the prior weights (the standardized residuals'
# numerators), the residuals themselves without weights.
times_sw <- function(st, r) if (is.null(st$sw)) r else r * st$sw

# Least squares with equal variances: the variance RSS / (n - K).
fit_ls <- function(st, d, e) {
  ls <- ls_means(st, d, e)
  sigma2 <- ksum(ls$rss) / (st$n - st$K)
  list(m = ls$m, r = ls$r, scale = sqrt(sigma2), sigma2 = rep(sigma2, st$K),
       d = sigma2 / st$wsum, iterations = 0L, converged = TRUE)
}

# Least squares with one variance per group: the maximum-likelihood variances are the
# mean squared residuals rss_g / n_g, in closed form.
fit_ls_groups <- function(st, d, e) {
  ls <- ls_means(st, d, e)
  sigma2 <- ls$rss / st$counts
  tiny <- sigma2 == 0
  if (any(tiny))
    kfail(st$fun, "'y' varies too little within level %s, next to the spread of the other groups, for its variance to be represented",
          encodeString(levels(st$group)[tiny][1L], quote = "\""))
  list(m = ls$m, r = ls$r, scale = NA_real_, sigma2 = sigma2,
       gamma = log(sigma2),
       d = sigma2 / st$wsum, iterations = 0L, converged = TRUE)
}

# Least squares with a design for the log-variances: Newton steps on the per-group sums
# of squares (the locations do not depend on the variances), from the log of the pooled
# variance RSS / n projected on the design.
fit_ls_design <- function(st, d, e, vm) {
  ls <- ls_means(st, d, e)
  fx <- list(code = 0L, rss = ls$rss, counts = st$counts, K = st$K, tol = st$tol)
  gamma <- vm_gamma_start(vm, rep(log(ksum(ls$rss) / st$n), st$K))
  converged <- FALSE
  for (it in seq_len(st$maxit)) {
    step <- vm_newton_step(vm, fx, gamma, it, st$fun)$step
    gamma <- gamma + step
    converged <- max(abs(step)) <= st$tol
    if (converged) break
  }
  sigma2 <- exp(vm_eta(vm, gamma))
  list(m = ls$m, r = ls$r, scale = NA_real_, sigma2 = sigma2, gamma = gamma,
       d = sigma2 / st$wsum, iterations = it, converged = converged)
}

# Robust weights psi(t)/t, t = r/s, with the constant k: the biweight kernel at scale s;
# Huber's min(1, k/|t|) by the fixed-constant Huber kernel on r * (2.5 / (k s)), which is
# t scaled to the constant 2.5 (the same weights as the kernel with a free constant, up
# to the rounding of that factor, without the argument copies of a .C call).
psi_weights <- function(st, r, s) {
  if (st$code == 2L) .Call(C_TukeyWeight, r, s, st$k) else
    .Call(C_HuberWeight, r * (2.5 / (st$k * s)))
}

# The weights for group scales: of t = (z - m_g) / sigma_g, from sdinv = 1 / sigma_g.
psi_weights_groups <- function(st, z, m, sdinv) {
  if (!is.null(st$w))
    return(st$w * psi_weights_groups_of(st, .Call(C_resid, z, st$group, m), sdinv))
  if (st$code == 1L)
    return(.Call(C_HuberWeight, .Call(C_resid, z, st$group, m) *
                   (sdinv * (2.5 / st$k))[unclass(st$group)]))
  .Call(C_TukeyWeight, .Call(C_resid, z, st$group, m) * sdinv[unclass(st$group)], 1, st$k)
}

# The same from given residuals r.
psi_weights_groups_of <- function(st, r, sdinv) {
  r <- times_sw(st, r)
  if (st$code == 1L)
    return(.Call(C_HuberWeight, r * (sdinv * (2.5 / st$k))[unclass(st$group)]))
  .Call(C_TukeyWeight, r * sdinv[unclass(st$group)], 1, st$k)
}

# The residuals z - m_g, by the residual kernel. The robust iterations form them afresh
# where they are needed rather than keep them from one step to the next, so that no
# more than two n-vectors besides z are alive at once.
residuals_at <- function(st, z, m) .Call(C_resid, z, st$group, m)

# Weighted group means of z with the weights w; a group whose weights sum to 0 keeps
# its location m.
weighted_locations <- function(st, z, w, m) {
  sw <- .Call(C_sumweight, w, st$group, st$K)
  m_new <- .Call(C_sumweight, w * z, st$group, st$K) / sw
  lost <- !(sw > 0)
  m_new[lost] <- m[lost]
  m_new
}

# The expectation of the biweight's rho at the standard normal, the right-hand side of
# its scale equation per degree of freedom (as the scale kernel forms it).
biweight_scale_target <- function(k) {
  k2 <- k * k
  2 * (1 - stats::pnorm(k)) + (3 / k2 * stats::pchisq(k2, 3) -
    9 * stats::pchisq(k2, 5) / k2^2 + 15 * stats::pchisq(k2, 7) / k2^3)
}

# One step of the scale equation with p = K, as a scale. The biweight's step counts the
# residuals beyond k_scale * s at the current scale s and has no positive root when
# those alone outweigh the target; the step is then taken from 2s, 4s, ... (and at
# last from a scale that puts every residual inside), which leaves the fixed point
# unchanged. When fewer residuals are non-zero than the target, no biweight scale
# exists and the fit stops.
fit_scale_step <- function(st, r, s, it) {
  if (st$code == 1L) {
    ks <- st$k_scale * s
    s_new <- huber_scale_newton(r, st$ones, 1L, st$n - st$K, ks * ks, ks * ks, st$k_scale)
  } else {
    s_new <- .Call(C_Tukeyscale, r, st$K, s, st$k_scale)
    if (!(is.finite(s_new) && s_new > 0)) {
      target <- (st$n - st$K) * biweight_scale_target(st$k_scale)
      nonzero <- st$n - sum(r == 0)
      if (nonzero <= target)
        kfail(st$fun, "the biweight scale is not defined: only %d of the %d residuals are not 0, and its equation needs more than %s of them (n - K times E rho at k_scale = %s)",
              nonzero, st$n, format(target, digits = 4), format(st$k_scale))
      s_try <- s
      for (doubling in 1:17) {
        s_try <- if (doubling < 17) 2 * s_try else 2 * max(abs(r)) / st$k_scale
        s_new <- .Call(C_Tukeyscale, r, st$K, s_try, st$k_scale)
        if (is.finite(s_new) && s_new > 0) break
      }
    }
  }
  if (!(is.finite(s_new) && s_new > 0))
    kfail(st$fun, "the %s scale step gave %s at iteration %d",
          if (st$code == 1L) "Huber" else "biweight", show_value(s_new), it)
  s_new
}

# The starting scale of a robust fit with equal variances: the scaled MAD of z about
# the group medians, or, when that is 0, the root mean square of z about them.
start_scale <- function(st, z) {
  z <- times_sw(st, z)
  s <- mad_of(z)
  if (s > 0) return(s)
  sqrt(ksum(.Call(C_w2, z, st$group, st$K)) / (st$n - st$K))
}

# The summary of a converged robust fit at its residuals r and scale s (1 with group
# variances, where r is already standardized): final weights, objective, variance
# factor, and the groups whose weights are all 0.
robust_summary <- function(st, r, s) {
  r <- times_sw(st, r)
  w <- psi_weights(st, r, s)
  tau <- .Call(C_Robustvar, r, st$K, st$k, s, st$code)
  if (!is.finite(tau))
    kfail(st$fun, "no robust estimate exists: every residual lies beyond the rejection point of the weights")
  list(weights = w, variance_factor = tau,
       objective = .Call(C_Robustobj, r, s, st$k, st$code),
       rejected = !(.Call(C_sumweight, w, st$group, st$K) > 0))
}

# The same for group variances, from the residuals r and the factors sdinv = 1 / sigma_g
# in their units: the weights formed from r (as in the iterations), then the objective
# and variance factor of t = r * sdinv_g at scale 1.
robust_summary_groups <- function(st, r, sdinv) {
  w <- psi_weights_groups_of(st, r, sdinv)
  t <- times_sw(st, r) * sdinv[unclass(st$group)]
  tau <- .Call(C_Robustvar, t, st$K, st$k, 1, st$code)
  if (!is.finite(tau))
    kfail(st$fun, "no robust estimate exists: every residual lies beyond the rejection point of the weights")
  list(weights = w, variance_factor = tau,
       objective = .Call(C_Robustobj, t, 1, st$k, st$code),
       rejected = !(.Call(C_sumweight, w, st$group, st$K) > 0))
}

# IRLS with a common scale (step 3 of the algorithm).
fit_robust <- function(st, std, box) {
  z <- box$z
  K <- st$K
  m <- double(K)
  s <- start_scale(st, z)
  # (each step starts from the residuals of the last one: z at m = 0)
  r <- z
  prev <- location_start(K)
  js <- joint_start(1L)
  pg <- progress_start(1L, K)
  ac <- list(state = NULL)
  target <- biweight_scale_target(st$k_scale)
  # (the feature of every observation, for the sums of Huber's scale step)
  if (st$code == 1L) st$ones <- rep.int(1L, st$n)
  # The steps keep the residuals from one step to the next and allocate some five
  # n-vectors each; on long data (2^20 observations and more, where a step takes longer
  # than a full collection, some 40 ms) the garbage is collected after every step (a
  # full collection: residuals that survived a collection of the youngest generation
  # would be garbage in an older one) and halfway through Huber's joint step (the
  # youngest generation), which keeps the fit's peak within five times its data.
  young <- st$n >= 2^20
  if (young) invisible(gc())
  converged <- FALSE
  for (it in seq_len(st$maxit)) {
    joint <- NULL
    if (pg$calm) {
      js$was <- FALSE
      prev$calm <- rep(TRUE, K)
    } else if (st$code == 1L) {
      ks <- st$k_scale * s
      joint <- huber_joint_step(r, 2.5 / (st$k * s), ks * ks, st$group, K, K, st$n,
                                st$n - K, s, st$k, st$k_scale, m, st$w, st$sw, young)
      js <- joint_use(joint, m, s, K, js)
      if (!js$was) joint <- NULL
      if (young) collect_young()
    } else if (tukey_joint_try(it, js, prev, K)) {
      joint <- tukey_joint_step(r, st$k * s, st$k_scale * s, st$group, K, K, st$n,
                                st$n - K, s, st$k, st$k_scale, m, target, st$w, st$sw,
                                young)
      js <- joint_use(joint, m, s, K, js)
      if (!js$was) joint <- NULL
      if (young) collect_young()
    } else {
      js$was <- FALSE
    }
    if (is.null(joint)) {
      step <- if (st$code == 1L)
        huber_location_step(r, times_sw(st, r), 2.5 / (st$k * s), st$group, K, st$w, m,
                            prev) else
          tukey_location_step(r, times_sw(st, r), st$k * s, st$group, K, st$w, m, prev)
      m_new <- step$m
      prev <- c(step[c("G", "newton")], list(calm = prev$calm))
      step <- NULL
      r <- residuals_at(st, z, m_new)
      s_new <- fit_scale_step(st, times_sw(st, r), s, it)
    } else {
      m_new <- joint$m
      s_new <- joint$s
      prev$newton[] <- FALSE
      joint <- NULL
      r <- residuals_at(st, z, m_new)
    }
    if (young) invisible(gc())
    if (st$code == 1L && s_new < s && all(m_new == m) &&
        huber_scale_lost(times_sw(st, r), NULL, 1L, st$n - K, st$k_scale))
      kfail(st$fun, "the Huber scale is not defined: %d of the %d residuals are 0 at locations that no longer move, and its equation has no positive root unless more than %s of them are not (n - K times E min(Z^2, k_scale^2) / k_scale^2 at k_scale = %s)",
            sum(r == 0), st$n, format((st$n - K) * huber_beta(st$k_scale) / st$k_scale^2,
                                      digits = 4), format(st$k_scale))
    converged <- max(abs(m_new - m)) <= st$tol * s && abs(s_new - s) <= st$tol * s
    pg <- progress_update(pg, it, m_new, m, s_new, s, K, st$tol)
    if (it >= accel_after - 2L) {
      ac <- accel_common(ac$state, it, m_new, m, s_new, s, K, !converged && it < st$maxit)
      m_new <- ac$m
      s_new <- ac$s
      if (ac$moved) r <- residuals_at(st, z, m_new)
    }
    m <- m_new
    s <- s_new
    if (converged) break
  }
  r <- residuals_at(st, z, m)
  box$z <- NULL
  rm(z)
  rs <- robust_summary(st, r, s)
  c(list(m = m, r = scale2(r, std$e + std$pre), scale = s,
         sigma2 = rep(s * s, st$K),
         iterations = it,
         converged = converged, d = s * s * rs$variance_factor / st$wsum), rs)
}

# IRLS with group variances from the variance model (step 4 of the algorithm).
fit_robust_varmodel <- function(st, std, vm, box) {
  z <- box$z
  mads <- group_mads(z, st$group, st$counts, std$range)
  gamma <- vm_gamma_start(vm, 2 * log(mads))
  eta <- vm_eta(vm, gamma)
  lost_at <- rep(NA_real_, st$K)
  restarts <- 0L
  dm <- damp_start(1L, st$K + length(gamma))
  jn <- list(state = vmj_start(1L, st$K + length(gamma)), near = FALSE)
  m <- double(st$K)
  fx <- list(code = st$code, counts = st$counts, K = st$K, group = st$group, tol = st$tol,
             z = z, sw = st$sw)
  undefined <- logical(st$K)
  converged <- FALSE
  ac <- list(state = NULL)
  for (it in seq_len(st$maxit)) {
    sdinv <- exp(-eta / 2)
    m_new <- weighted_locations(st, z, psi_weights_groups(st, z, m, sdinv), m)
    fx$m <- m_new
    gamma_old <- gamma
    if (vm$type == "group") {
      gs <- vm_group_roots(fx, gamma, !undefined, it, st$fun)
      step <- gs$gamma - gamma
      gamma <- gs$gamma
      undefined <- undefined | gs$undefined
    } else {
      ns <- vm_newton_step(vm, fx, gamma, it, st$fun)
      step <- ns$step
      gamma <- gamma + step
      sk <- vm_sinking(st$code, ns$A, st$counts, eta, vm_eta(vm, gamma), lost_at)
      lost_at <- sk$lost_at
      if (any(sk$sink)) {
        if (restarts == 2L)
          kfail(st$fun, "the variance of level%s %s heads to 0 at iteration %d: no residual of %s has a weight, and its objective falls without bound as its variance does (no M-estimate of 'variance_model' is reached from the groups' starting variances, from the largest of them, nor from above every root of its score)",
                if (sum(sk$sink) > 1L) "s" else "", level_list(levels(st$group)[sk$sink]),
                it, if (sum(sk$sink) > 1L) "those groups" else "the group")
        restarts <- restarts + 1L
        lost_at[] <- NA_real_
        gamma <- vm_gamma_start(vm, rep(vm_restart_at(restarts, max(mads), max(std$range)),
                                        st$K))
        m_new <- double(st$K)
        step <- rep(Inf, length(gamma))
      }
    }
    eta <- vm_eta(vm, gamma)
    converged <- max(abs(m_new - m) * sdinv) <= st$tol && max(abs(step)) <= st$tol
    if (converged && any(undefined)) {
      # A group found without a root at earlier locations keeps its variance while the
      # others converge; at the converged locations its root is sought once more, and
      # where one exists now the iterations go on from it.
      again <- vm_group_roots(fx, gamma, undefined, it, st$fun)
      back <- undefined & !again$undefined
      if (any(back)) {
        gamma[back] <- again$gamma[back]
        undefined[back] <- FALSE
        eta <- vm_eta(vm, gamma)
        converged <- FALSE
      }
    }
    # (not with a design, whose Newton steps can fail from the points a jump reaches)
    if (vm$type == "group" && it >= accel_after - 2L) {
      ac <- accel_groups(ac$state, it, m_new, m, gamma, gamma_old, st$K,
                         !converged && it < st$maxit, sdinv)
      m_new <- ac$m
      gamma <- ac$gamma
      if (ac$moved) eta <- vm_eta(vm, gamma)
    }
    if (vm$type != "group") {
      dm <- damp_update(dm, matrix(c((m_new - m) * sdinv, step)))
      if (!is.finite(step[1L])) dm <- damp_fresh(dm, TRUE)
      # (a feature that crawls: joint Newton steps of its locations and parameters)
      if (it > vmj_after - vmj_span) {
        jn <- vmj_update(jn$state, matrix(c((m_new - m) * sdinv, step)))
        if (!is.finite(step[1L])) jn$state <- vmj_fresh(jn$state, TRUE)
      }
      joint <- if (it >= vmj_after && jn$near && !converged && it < st$maxit &&
                   is.finite(step[1L]))
        vmj_step(z, unclass(st$group), st$K, st$sw, st$counts, vm$Z, vm$off, m_new, gamma,
                   st$code, st$k, jn$state$bound)
      if (!is.null(joint)) {
        jn$state$bound <- joint$size
        m_new <- joint$m
        gamma <- joint$gamma
        eta <- vm_eta(vm, gamma)
      } else if (dm$share < 1 && !converged && it < st$maxit) {
        m_new <- m + (m_new - m) * dm$share
        gamma <- gamma_old + step * dm$share
        eta <- vm_eta(vm, gamma)
      }
    }
    m <- m_new
    if (converged) break
  }
  fx <- NULL
  sigma2 <- exp(eta)
  box$z <- NULL
  r <- scale2(residuals_at(st, z, m), std$unit)
  rm(z)
  # r / sigma_g from the residuals in the units of y: the factors are powers of two, so
  # these are the bits of (z - m_g) / sigma_g.
  rs <- robust_summary_groups(st, r, scale2(exp(-eta / 2), -std$unit))
  c(list(m = m, r = r, scale = NA_real_, sigma2 = sigma2, gamma = gamma,
         iterations = it, converged = converged, undefined = undefined,
         d = sigma2 * rs$variance_factor / st$wsum), rs)
}

# The variances of the sum-to-zero effects alpha_j = m_j - mean(m) of locations with
# independent variances d: Var(alpha_j) = (1 - 2/K) d_j + sum(d) / K^2, evaluated as
# d_j * (1 - 2/K) + (sum(d) / K) / K with the sum in index order. All terms are
# non-negative, so the form loses nothing to cancellation; it equals the
# effect-variance kernel's result for group values 1/d with the rank-one term
# u u' / sum(d), u = d - mean(d), in O(K) instead of that kernel's O(K^2) pair sum.
effect_variances_of <- function(d) {
  K <- as.double(length(d))
  d * (1 - 2 / K) + ksum(d) / K / K
}

# Levels for a message: the first five, quoted, and how many more.
level_list <- function(lev) {
  shown <- paste(encodeString(lev[seq_len(min(5L, length(lev)))], quote = "\""), collapse = ", ")
  if (length(lev) > 5L) paste(shown, "and", length(lev) - 5L, "more") else shown
}

# A warning of the function `fun` about the levels `lev`: `text` takes the plural's "s",
# the list of the levels and what is kept of them (`kept`: for one level, for more).
warn_levels <- function(fun, lev, text, kept) {
  many <- length(lev) > 1L
  warning(sprintf(paste0("%s: ", text), fun, if (many) "s" else "", level_list(lev),
                  kept[[1L + many]]), call. = FALSE)
}

# The terms of a fit of vectors y and group (the default method), in the base
# environment so that they keep no frame of the fit alive.
vector_terms <- stats::terms(stats::as.formula("y ~ group", env = baseenv()))

# The fitted object, in the units of y (step 5 of the algorithm).
finish_fit <- function(st, y, std, vm, model, fit, call) {
  K <- st$K
  lev <- levels(st$group)
  u <- std$unit
  m <- scale2(std$median + scale2(fit$m, std$e), std$pre)
  top <- max(abs(m))
  pe <- if (top >= 2^1000) pow2_exponent(top) - 990 else 0
  effects <- scale2(.Call(C_Anovamean, scale2(m, -pe), seq_len(K), K, 1L), pe)
  se <- scale2(sqrt(effect_variances_of(fit$d)), u)
  if (!all(is.finite(se)) || !all(is.finite(m)))
    kfail(st$fun, "the fitted locations or standard errors are not finite in the units of 'y': they exceed the range of double precision")
  d <- scale2(fit$d, 2 * u)
  sigma2 <- scale2(fit$sigma2, 2 * u)
  names(m) <- names(effects) <- names(se) <- names(d) <- names(sigma2) <- lev
  # The per-observation results are named only when y is (setting names copies a
  # vector that the fit's list still holds).
  obs_names <- names(y)
  r <- fit$r
  fitted <- unname(m)[unclass(st$group)]
  w <- if (is.null(fit$weights)) rep(1, st$n) else fit$weights
  pw <- st$w
  if (!is.null(obs_names)) {
    names(r) <- names(fitted) <- names(w) <- obs_names
    if (!is.null(pw)) names(pw) <- obs_names
  }
  rejected <- if (is.null(fit$rejected)) character() else lev[fit$rejected]
  undefined <- if (is.null(fit$undefined)) character() else lev[fit$undefined]
  if (length(undefined))
    warn_levels(st$fun, undefined, "the robust variance of level%s %s has no root of its score (the sum of psi(t) t stays below the group size): %s where that sum is largest, where the score comes nearest 0 (see 'variance_undefined')",
                c("it is kept", "they are kept"))
  if (length(rejected))
    warn_levels(st$fun, rejected, "every observation of level%s %s has weight 0: %s where the weights were lost (the group median if from the start; see 'rejected')",
                c("its location stays", "their locations stay"))
  structure(list(
    coefficients = effects, se = se, intercept = fit_mean(m), locations = m,
    location_variances = d, group_variances = sigma2,
    scale = if (is.na(fit$scale)) NA_real_ else scale2(fit$scale, u),
    gamma = if (!is.null(vm)) vm_gamma_out(vm, fit$gamma, lev),
    variance_model = model$type, variance_design = model$Z, residuals = r,
    fitted.values = fitted, weights = pw, robust_weights = w, objective = fit$objective,
    variance_factor = fit$variance_factor, method = st$method, k = st$k,
    k_scale = st$k_scale, iterations = fit$iterations, converged = fit$converged,
    rejected = rejected, variance_undefined = undefined,
    mean_weights = stats::setNames(.Call(C_sumweight, w, st$group, K) / st$counts, lev),
    downweighted = sum(w < 1), counts = stats::setNames(st$counts, lev), n = st$n,
    df.residual = st$n - K, units = list(unit = u, dz = stats::setNames(fit$d, lev),
                                         s2z = stats::setNames(fit$sigma2, lev)),
    y = y, group = st$group, call = call,
    names = c(response = "y", group = "group"),
    terms = vector_terms), class = "oneway_fit")
}
