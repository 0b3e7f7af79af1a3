# The one-way fit: group locations by least squares or by iteratively reweighted least
# squares (Huber or Tukey biweight weights with the matching scale step), an optional
# log-linear model for the group variances fitted by Newton steps, sum-to-zero effects of
# the locations and their standard errors. Every numerical step is a kernel call; the
# iteration, the convergence tests and the starting values are the R code below.

oneway_fit <- function(y, ...) UseMethod("oneway_fit")

oneway_fit.formula <- function(formula, data = NULL, subset, na.action, ...) {
  fun <- "oneway_fit"
  if (matrix_response(formula, data)) return(features_formula(match.call(), parent.frame()))
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  if (ncol(mf) != 2L || is.null(stats::model.response(mf)))
    kfail(fun, "'formula' must have the form response ~ group, not %s",
          paste(deparse(formula), collapse = " "))
  fit <- oneway_fit.default(stats::model.response(mf), mf[[2L]], ...)
  fit$call <- match.call()
  fit$call[[1L]] <- as.name("oneway_fit")
  fit$na.action <- attr(mf, "na.action")
  fit$names <- c(response = names(mf)[1L], group = names(mf)[2L])
  fit
}

oneway_fit.default <- function(y, group, method = c("ls", "huber", "tukey"), k = NULL,
                               variance_model = "equal", k_scale = NULL, tol = 1e-10,
                               maxit = 500L, ...) {
  fun <- "oneway_fit"
  if (is.matrix(y))
    return(fit_features(y, group, method, k, variance_model, k_scale, tol, maxit, ...,
                        call = match.call()))
  if (...length()) {
    extra <- ...names()
    if (is.null(extra)) extra <- character(...length())
    extra[!nzchar(extra)] <- "(unnamed)"
    kfail(fun, "unknown argument%s %s", if (length(extra) > 1L) "s" else "",
          paste(encodeString(extra, quote = "'"), collapse = ", "))
  }
  method <- check_method(method, c("ls", "huber", "tukey"), fun)
  y <- check_data(y, fun, "y")
  n <- length(y)
  bad <- which(!is.finite(y))
  if (length(bad))
    kfail(fun, "'y' has %s at position %d: the fit needs finite data (the formula interface drops NA through 'na.action')",
          show_value(y[bad[1L]]), bad[1L])
  if (!is.factor(group)) {
    if (!is.null(dim(group)) || !is.atomic(group))
      kfail(fun, "'group' must be a factor or a vector of group labels, not %s",
            show_value(group))
    group <- factor(group)
  }
  if (length(group) != n)
    kfail(fun, "'group' has %d elements, 'y' has %d: they must match", length(group), n)
  if (anyNA(group))
    kfail(fun, "'group' has NA at position %d", which(is.na(group))[1L])
  K <- nlevels(group)
  if (K < 2L)
    kfail(fun, "'group' has %d level%s, a one-way fit needs at least 2", K,
          if (K == 1L) "" else "s")
  counts <- tabulate(group, K)
  if (any(counts == 0L))
    kfail(fun, "'group' level %s has no observations (drop unused levels with droplevels())",
          encodeString(levels(group)[counts == 0L][1L], quote = "\""))
  if (n <= K)
    kfail(fun, "'y' has %d observations in %d groups: the fit needs more observations than groups",
          n, K)
  k <- if (method == "ls") NA_real_ else check_k(k, method, fun)
  k_scale <- if (method == "ls") NA_real_ else if (is.null(k_scale) && method == "huber")
    k else check_k(k_scale, method, fun, "k_scale", scale = TRUE)
  tol <- check_number(tol, fun, "tol", positive = TRUE)
  maxit <- check_count(maxit, fun, "maxit", least = 1L)
  Z <- variance_design(variance_model, group, counts, fun)

  st <- list(y = y, group = group, K = K, n = n, counts = counts, method = method, k = k,
             k_scale = k_scale, code = method_code(method), Z = Z,
             X = if (!is.null(Z)) Z[group, , drop = FALSE], zero = double(n), tol = tol,
             maxit = maxit, fun = fun)
  ls <- .C(C_ymean1, y, K, group, n, counts, means = double(K), residuals = double(n),
           NAOK = TRUE)
  rss <- .Call(C_w2, ls$residuals, group, K)
  if (all(rss == 0))
    kfail(fun, "'y' is constant within every group: the residual variance is 0")
  if (identical(variance_model, "group") && any(rss == 0))
    kfail(fun, "'y' is constant within level %s: its variance is 0 under variance_model = \"group\"",
          encodeString(levels(group)[rss == 0][1L], quote = "\""))
  fit <- if (is.null(Z)) {
    if (method == "ls") fit_ls(st, ls$means, ls$residuals) else
      fit_robust(st, ls$means, ls$residuals)
  } else {
    vm <- fit_variances(st, ls$means, ls$residuals, gamma_start(st, ls$residuals), "ls")
    if (method == "ls") vm else fit_robust_varmodel(st, ls$means, ls$residuals, vm)
  }
  if (!fit$converged)
    warning(sprintf("%s: no convergence in %d iterations (see 'tol' and 'maxit')", fun,
                    maxit), call. = FALSE)
  call <- match.call()
  call[[1L]] <- as.name("oneway_fit")
  finish_fit(st, fit, call)
}

# The K x q design of log(group variance), or NULL for equal variances without a model.
variance_design <- function(variance_model, group, counts, fun) {
  K <- nlevels(group)
  if (is.character(variance_model) && length(variance_model) == 1L &&
      variance_model %in% c("equal", "group")) {
    if (variance_model == "equal") return(NULL)
    Z <- diag(K)
    dimnames(Z) <- list(levels(group), levels(group))
  } else if (is.numeric(variance_model) && is.matrix(variance_model)) {
    Z <- variance_model
    storage.mode(Z) <- "double"
    if (nrow(Z) != K || ncol(Z) < 1L)
      kfail(fun, "'variance_model' has %d rows and %d columns, needs one row per group (%d) and at least one column",
            nrow(Z), ncol(Z), K)
    if (!all(is.finite(Z)))
      kfail(fun, "'variance_model' must hold finite numbers")
    if (qr(Z)$rank < ncol(Z))
      kfail(fun, "'variance_model' has %d columns of rank %d: its columns must be linearly independent",
            ncol(Z), qr(Z)$rank)
    if (is.null(colnames(Z))) colnames(Z) <- paste0("gamma", seq_len(ncol(Z)))
    rownames(Z) <- levels(group)
  } else {
    kfail(fun, "'variance_model' must be \"equal\", \"group\" or a design matrix with one row per group, not %s",
          show_value(variance_model))
  }
  if (any(counts < 2L))
    kfail(fun, "'variance_model' needs at least 2 observations in every group; level %s has %d",
          encodeString(levels(group)[counts < 2L][1L], quote = "\""), min(counts))
  Z
}

# A sum over a vector by the group-sum kernel, in index order.
ksum <- function(x) .Call(C_sumweight, x, rep.int(1L, length(x)), 1L)

# Least squares with equal variances: the group means; the variance RSS / (n - K).
fit_ls <- function(st, m, r) {
  rss <- .Call(C_w2, r, st$group, st$K)
  sigma2 <- ksum(rss) / (st$n - st$K)
  list(locations = m, residuals = r, scale = sqrt(sigma2), sigma2 = rep(sigma2, st$K),
       weights = rep(1, st$n), iterations = 0L, converged = TRUE,
       location_var = sigma2 / st$counts)
}

# Robust weights psi(z)/z of the residuals r at scale s.
psi_weights <- function(st, r, s) {
  if (st$code == 1L) .C(C_Huber, r, w = double(st$n), st$n, s, st$k, NAOK = TRUE)$w else
    .Call(C_TukeyWeight, r, s, st$k)
}

# Weighted group means of y; a group whose weights are all zero has no location.
weighted_locations <- function(st, w) {
  res <- .C(C_Wbmean, st$y, st$n, 1L, st$group, w, st$K, weight_sums = double(st$K),
            means = double(st$K), residuals = double(st$n), NAOK = TRUE)
  if (any(res$weight_sums == 0))
    kfail(st$fun, "every observation of level %s has weight 0: the robust fit rejects the whole group",
          encodeString(levels(st$group)[res$weight_sums == 0][1L], quote = "\""))
  res$means
}

# IRLS with a common scale: weights at the current scale, weighted group means, the
# residuals, then one step of the scale equation; from the least-squares fit and the
# scaled median absolute deviation of its residuals.
fit_robust <- function(st, m, r) {
  s <- mad_scale(r)
  if (!(s > 0)) s <- sqrt(ksum(.Call(C_w2, r, st$group, st$K)) / (st$n - st$K))
  converged <- FALSE
  for (it in seq_len(st$maxit)) {
    m_new <- weighted_locations(st, psi_weights(st, r, s))
    r <- .Call(C_resid, st$y, st$group, m_new)
    s_new <- scale_step(r, st$K, s, st$k_scale, st$method)
    if (!is.finite(s_new) || s_new <= 0)
      kfail(st$fun, "the scale step gave %s at iteration %d", show_value(s_new), it)
    converged <- max(abs(m_new - m)) <= st$tol * s && abs(s_new - s) <= st$tol * s
    m <- m_new
    s <- s_new
    if (converged) break
  }
  tau <- .Call(C_Robustvar, r, st$K, st$k, s, st$code)
  list(locations = m, residuals = r, scale = s, sigma2 = rep(s * s, st$K),
       weights = psi_weights(st, r, s), iterations = it, converged = converged,
       objective = .Call(C_Robustobj, r, s, st$k, st$code), variance_factor = tau,
       location_var = s * s * tau / st$counts)
}

# Starting values of the variance model: log of the pooled residual variance, projected
# on the design.
gamma_start <- function(st, r) {
  pooled <- ksum(.Call(C_w2, r, st$group, st$K)) / st$n
  qr.coef(qr(st$Z), rep(log(pooled), st$K))
}

# Per-observation reciprocal variances 1 / exp(Z gamma) of the groups.
obs_weights <- function(st, sigma2) .Call(C_fittedvalue, st$zero, 1 / sigma2, st$group)

# One safeguarded Newton step of the variance model at gamma, from the residuals r:
# "ls" with the plain score and information, otherwise the robust ones. The plain
# information is minus the derivative of the plain score, so the step is
# solve(information, score); the robust information is minus twice the derivative of the
# robust score, so its step is twice that. The score is minus twice the gradient of
# variance_objective(); a step that is not a descent direction of it (the biweight's
# information is not positive definite at small scales) is replaced by the score itself,
# no log-variance changes by more than 2, and the step is halved until the objective
# does not increase.
newton_step <- function(st, gamma, r, how, it) {
  plain <- how == "ls"
  w <- obs_weights(st, exp(drop(st$Z %*% gamma)))
  S <- if (plain) .Call(C_score, st$X, w, r) else .Call(C_scoreR, st$X, w, r, st$code)
  H <- if (plain) .Call(C_Hessian, st$X, w, r) else .Call(C_HessianR, st$X, w, r, st$code)
  if (!all(is.finite(S)))
    kfail(st$fun, "the score of 'variance_model' is not finite at iteration %d", it)
  step <- tryCatch(solve(H, S), error = function(e) NULL)
  if (is.null(step) || !all(is.finite(step)) || sum(S * step) <= 0) step <- S else
    if (!plain) step <- 2 * step
  big <- max(abs(step))
  if (big > 2) step <- step * (2 / big)
  f0 <- variance_objective(st, gamma, r, how)
  for (half in 1:40) {
    f1 <- variance_objective(st, gamma + step, r, how)
    if (is.finite(f1) && f1 <= f0 + 8 * .Machine$double.eps * abs(f0)) break
    step <- step / 2
  }
  step
}

# The objective whose gradient in gamma is minus half the score:
# sum(rho(z)) + sum(log variance)/2 over the observations, z the standardized residuals
# and rho the integral of psi (z^2/2 for "ls", so that it is minus the normal
# log-likelihood up to a constant). The robust rho is the objective kernel's at scale 1
# with the variance model's constants: Huber's rho itself, and the biweight's scaled to 1
# beyond 6, which is rho / 6.
variance_objective <- function(st, gamma, r, how) {
  sigma2 <- exp(drop(st$Z %*% gamma))
  half_log <- ksum(st$counts * log(sigma2)) / 2
  if (how == "ls") return(ksum(.Call(C_w2, r, st$group, st$K) / sigma2) / 2 + half_log)
  z <- r * sqrt(obs_weights(st, sigma2))
  obj <- .Call(C_Robustobj, z, 1, if (st$code == 1L) 2.5 else 6, st$code)
  obj * obj * (if (st$code == 1L) 1 else 6) + half_log
}

# Newton steps on the variance model with the residuals held fixed (the least-squares
# locations do not depend on the group variances).
fit_variances <- function(st, m, r, gamma, how) {
  converged <- FALSE
  for (it in seq_len(st$maxit)) {
    step <- newton_step(st, gamma, r, how, it)
    gamma <- gamma + step
    converged <- max(abs(step)) <= st$tol
    if (converged) break
  }
  sigma2 <- exp(drop(st$Z %*% gamma))
  list(locations = m, residuals = r, scale = NA_real_, sigma2 = sigma2, gamma = gamma,
       weights = rep(1, st$n), iterations = it, converged = converged,
       location_var = sigma2 / st$counts)
}

# IRLS with group variances from the variance model: weights of the standardized
# residuals, weighted group means, residuals, then one robust Newton step of the
# variance model; from the least-squares fit and its normal-likelihood variances.
fit_robust_varmodel <- function(st, m, r, vm) {
  gamma <- vm$gamma
  sigma2 <- vm$sigma2
  converged <- FALSE
  for (it in seq_len(st$maxit)) {
    w_var <- obs_weights(st, sigma2)
    m_new <- weighted_locations(st, psi_weights(st, r * sqrt(w_var), 1))
    r <- .Call(C_resid, st$y, st$group, m_new)
    step <- newton_step(st, gamma, r, st$method, it)
    gamma <- gamma + step
    sigma2 <- exp(drop(st$Z %*% gamma))
    converged <- max(abs(m_new - m) / sqrt(sigma2)) <= st$tol && max(abs(step)) <= st$tol
    m <- m_new
    if (converged) break
  }
  z <- r * sqrt(obs_weights(st, sigma2))
  tau <- .Call(C_Robustvar, z, st$K, st$k, 1, st$code)
  list(locations = m, residuals = r, scale = NA_real_, sigma2 = sigma2, gamma = gamma,
       weights = psi_weights(st, z, 1), iterations = it, converged = converged,
       objective = .Call(C_Robustobj, z, 1, st$k, st$code), variance_factor = tau,
       location_var = sigma2 * tau / st$counts)
}

# Effects of the locations and their variances, and the fitted object.
#
# The effects are those of the model y = mu + alpha_g + e with sum(alpha) = 0: the
# locations m minus their plain mean, the balanced effects of K one-value groups. With d
# the variances of the locations, their covariance is (I - J/K) D (I - J/K)
# = D - d d'/sum(d) + u u'/sum(d), u = d - mean(d): the effect-variance kernel's group
# terms for group values 1/d, plus the rank-one product u u'/sum(d) as its matrix term.
finish_fit <- function(st, fit, call) {
  K <- st$K
  lev <- levels(st$group)
  m <- fit$locations
  effects <- .Call(C_Anovamean, m, seq_len(K), K, 1L)
  d <- fit$location_var
  total_d <- ksum(d)
  u <- d - total_d / K
  if (all(d == d[1L])) {
    a <- matrix(0, K - 1L, 0L)
    b <- double(0)
  } else {
    a <- matrix(u[-1L], K - 1L, 1L)
    b <- u[-1L] / total_d
  }
  v <- .Call(C_betavar, a, b, 1 / d, K)
  names(m) <- names(effects) <- names(v) <- names(d) <- lev
  obs_names <- names(st$y)
  r <- fit$residuals
  fitted <- .Call(C_fittedvalue, st$zero, m, st$group)
  names(r) <- names(fitted) <- obs_names
  w <- fit$weights
  names(w) <- obs_names
  sigma2 <- fit$sigma2
  names(sigma2) <- lev
  structure(list(
    coefficients = effects, se = sqrt(v), intercept = ksum(m) / K, locations = m,
    location_variances = d, group_variances = sigma2, scale = fit$scale,
    gamma = fit$gamma, variance_design = st$Z, residuals = r, fitted.values = fitted,
    weights = w, objective = fit$objective, variance_factor = fit$variance_factor,
    method = st$method, k = st$k, k_scale = if (is.null(st$Z)) st$k_scale else NA_real_,
    iterations = fit$iterations, converged = fit$converged,
    counts = stats::setNames(st$counts, lev), n = st$n, df.residual = st$n - K,
    y = st$y, group = st$group, call = call,
    names = c(response = "y", group = "group")), class = "oneway_fit")
}
