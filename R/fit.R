# The one-way fit: group locations by least squares or by iteratively reweighted least
# squares (Huber or Tukey biweight weights with the matching scale step), an optional
# log-linear model for the group variances, sum-to-zero effects of the locations and
# their standard errors. This file holds its entry points, oneway_fit() and its formula
# and default methods (a matrix response goes on to fit-features.R), and the
# one-response object, a view of the engine's fit of one feature (engine.R). Every pass
# over the observations is a kernel call (or one R vector operation where no kernel
# computes the term); everything else works on per-group vectors of length K.
#
# The algorithm of the engine, step by step (units as in engine-units.R):
# 1. Centre: for the robust fits c_g the group medians (one radix ordering), d = y - c_g
#    by the residual kernel, e = floor(log2) of the median group range (at least the
#    largest range times 2^-480); z = d * 2^-e. Every robust fit starts from the group
#    medians, which are 0 in these units. Least squares needs no order statistics: c_g
#    is the first observation of group g, d = y - c_g, and e = floor(log2) of the sum
#    of |d| (group-sum kernel per group, then the groups in order; with a variance model
#    the median of the groups' sums, at least the largest times 2^-480), which keeps
#    every |d| / 2^e below 2 (centre_codes_ls() in engine-units.R). The locations
#    c_g + mean(d) differ from the median-centred ones in their last bits only.
# 2. Least squares: m = sum_g(d) / n_g (group-sum kernel, then a division), r = d - m
#    (residual kernel, the residuals of the fit), rss_g of r * 2^-e by the squared-sum
#    kernel; equal variances sigma^2 = sum(rss) / (n - K); variance_model = "group" the
#    maximum-likelihood variances rss_g / n_g in closed form; a design Z the Newton
#    steps of engine-varmodel-steps.R on (rss_g, n_g) from log(sum(rss) / n) projected on Z.
# 3. Robust, equal variances: from m = 0 and the scaled MAD s of z (the root mean
#    square when the MAD is 0), repeat: new locations from the residuals r and weights
#    w at s (constant k; a group whose weights are all 0 keeps its location); r = z - m;
#    one step of the scale equation (constant k_scale, p = K) at s; until every
#    location and the scale change by at most tol * s. The steps
#    (engine-robust-steps.R):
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
#    variance model from per-group sums of r / sigma_g (engine-varmodel-steps.R); until every
#    location changes by at most tol * sigma_g and every log-variance by at most tol.
#    With a design, a biweight variance that sinks towards 0 without weight restarts
#    twice (vm_sinking(), vm_restart_at()) before the fit stops, and steps that swing
#    round a fixed point are shortened (damp_update() of engine-robust-steps.R); a fit
#    that still crawls near a fixed point after vmj_after steps adds joint Newton steps
#    of its locations and parameters (vmj_step() of engine-varmodel-joint.R).
# 5. Map back: locations c_g + 2^e m_g, residuals 2^e r (d units for least squares),
#    scale 2^e s, variances 4^e sigma^2 (all times 2^pre, 4^pre when the data were
#    pre-scaled); effects by the balanced-effects kernel on the locations; standard
#    errors in z units by the closed form of feature_effect_variances(), times 2^e.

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
             k_scale = tc$k_scale, tol = tol, maxit = maxit, w = weights, fun = fun)
  std <- centre_data(y, group, K, g$counts, fun, method, model$type)
  if (model$type == "group" && any(std$constant))
    kfail(fun, "'y' is constant within level %s: its variance is 0 under variance_model = \"group\"",
          encodeString(levels(group)[std$constant][1L], quote = "\""))
  call <- match.call()
  call[[1L]] <- as.name("oneway_fit")
  # (the robust fits with a variance design take the one-response steps below: the
  # engine's path of one feature peaks near five times the data on them, against 3.7)
  if (model$type != "design" || method == "ls") {
    st$model <- model
    box <- new.env(parent = emptyenv())
    box$std <- std
    std <- NULL
    eng <- fit_one_feature(st, y, box, weights)
    std <- eng$std
    if (!eng$fin$converged)
      warning(sprintf("%s: no convergence in %d iterations (see 'tol' and 'maxit')", fun,
                      maxit), call. = FALSE)
    return(one_response_view(st, y, std, model, eng, call))
  }
  st$sw <- if (!is.null(weights)) sqrt(weights)
  st$wsum <- if (is.null(weights)) g$counts else .Call(C_sumweight, weights, group, K)
  vm <- variance_model_setup(model$type, model$Z, std$unit)
  box <- new.env()
  box$z <- scale2(std$d, -std$e)
  std$d <- NULL
  fit <- fit_robust_varmodel(st, std, vm, box)
  if (!fit$converged)
    warning(sprintf("%s: no convergence in %d iterations (see 'tol' and 'maxit')", fun,
                    maxit), call. = FALSE)
  # its results as the engine's of one feature, through the engine's last step and view
  res <- list(m = fit$m, sigma2 = fit$sigma2, d = fit$d,
              gamma = matrix(vm_gamma_out(vm, fit$gamma, NULL)), iterations = fit$iterations,
              converged = fit$converged, status = "ok", objective = fit$objective,
              variance_factor = fit$variance_factor, rejected = fit$rejected,
              undefined = fit$undefined, ids = 1L, std = std)
  st$p <- 1L
  st$stop <- one_feature_stop(st)
  fin <- finish_features(st, res, matrix(st$counts, K, 1L), st$n)
  if (fin$status == "not representable")
    kfail(st$fun, "the fitted locations or standard errors are not finite in the units of 'y': they exceed the range of double precision")
  one_response_view(st, y, std, model, list(fin = fin, r = fit$r, r_unit = 0,
                                            weights = fit$weights), call)
}

# Residuals times the square roots of the prior weights (the standardized residuals'
# numerators), the residuals themselves without weights.
times_sw <- function(st, r) if (is.null(st$sw)) r else r * st$sw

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

# The summary of a converged robust fit with group variances, from the residuals r and
# the factors sdinv = 1 / sigma_g in their units: the final weights formed from r (as in
# the iterations), then the objective and variance factor of t = r * sdinv_g at scale 1,
# and the groups whose weights are all 0.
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

# The one-response object as a view of the engine's fit of one feature
# (fit_one_feature(): `eng$fin` the per-feature results, 1 x K, of finish_features()):
# its per-feature results as vectors named by the groups, with the per-observation
# vectors that the one-response methods read (residuals, fitted values, the prior and
# the robust weights) and the variances in the units of the fit.
one_response_view <- function(st, y, std, model, eng, call) {
  fin <- eng$fin
  K <- st$K
  lev <- levels(st$group)
  row <- function(x) stats::setNames(x[1L, ], lev)
  m <- row(fin$locations)
  r <- eng$r
  eng$r <- NULL
  # (least squares' residuals are in d units, the robust fits' in z units, unless
  # `r_unit` says in which: 2^r_unit times them is in the units of y)
  r <- scale2(r, if (!is.null(eng$r_unit)) eng$r_unit else if (st$method == "ls")
    std$pre else std$e + std$pre)
  obs_names <- names(y)
  fitted <- unname(m)[unclass(st$group)]
  w <- if (is.null(eng$weights)) rep(1, st$n) else eng$weights
  pw <- st$w
  if (!is.null(obs_names)) {
    names(r) <- names(fitted) <- names(w) <- obs_names
    if (!is.null(pw)) names(pw) <- obs_names
  }
  rejected <- lev[fin$rejected[1L, ]]
  undefined <- lev[fin$variance_undefined[1L, ]]
  if (length(undefined))
    warn_levels(st$fun, undefined, "the robust variance of level%s %s has no root of its score (the sum of psi(t) t stays below the group size): %s where that sum is largest, where the score comes nearest 0 (see 'variance_undefined')",
                c("it is kept", "they are kept"))
  if (length(rejected))
    warn_levels(st$fun, rejected, "every observation of level%s %s has weight 0: %s where the weights were lost (the group median if from the start; see 'rejected')",
                c("its location stays", "their locations stay"))
  gamma <- if (!is.null(fin$gamma)) fin$gamma[1L, ]
  if (!is.null(gamma))
    names(gamma) <- if (model$type == "group") lev else colnames(model$Z)
  structure(list(
    coefficients = row(fin$coefficients), se = row(fin$se), intercept = fin$intercept,
    locations = m, location_variances = row(fin$location_variances),
    group_variances = row(fin$group_variances), scale = fin$scale, gamma = gamma,
    variance_model = model$type, variance_design = model$Z, residuals = r,
    fitted.values = fitted, weights = pw, robust_weights = w,
    objective = if (st$method != "ls") fin$objective,
    variance_factor = if (st$method != "ls") fin$variance_factor, method = st$method,
    k = st$k, k_scale = st$k_scale, iterations = fin$iterations,
    converged = fin$converged, rejected = rejected, variance_undefined = undefined,
    mean_weights = stats::setNames(.Call(C_sumweight, w, st$group, K) / st$counts, lev),
    downweighted = sum(w < 1), counts = stats::setNames(st$counts, lev), n = st$n,
    df.residual = st$n - K,
    units = list(unit = fin$units$unit, dz = row(fin$units$dz),
                 s2z = row(fin$units$s2z)),
    y = y, group = st$group, call = call,
    names = c(response = "y", group = "group"),
    terms = vector_terms), class = "oneway_fit")
}
