# The steps of a robust M-estimate from its residuals: weights, objective, variance
# factor and the M-estimate of scale, for Huber's and Tukey's biweight psi functions.

# The usual tuning constants: 95% efficiency at the normal for a location estimate;
# for the biweight scale 1.548, where the scale's breakdown point is 50% (with 4.685 the
# scale breaks down once more than about 12% of the residuals lie beyond k * s).
default_k <- function(method, scale = FALSE) {
  if (method == "huber") 1.345 else if (scale) 1.548 else 4.685
}

check_k <- function(k, method, fun, arg = "k", scale = FALSE) {
  if (is.null(k)) default_k(method, scale) else
    check_number(k, fun, arg, positive = TRUE, finite = TRUE)
}

# The biweight scale step's closed-form root cancels in its terms of order 1/k^2 as the
# constant grows: below 1e4 it keeps some eight digits (4e-6 relative at 100, 2e-8 at
# 1e4), at 1e6 not four, at 1e8 none. Larger constants are refused; the biweight scale
# tends to the root mean square of the residuals as k grows.
biweight_scale_k_max <- 1e4

check_biweight_scale_constant <- function(k, fun, arg) {
  if (!is.na(k) && k > biweight_scale_k_max)
    kfail(fun, "'%s' is %s: the biweight scale step keeps its precision for constants up to %s only (as the constant grows, the biweight scale tends to the root mean square of the residuals)",
          arg, show_value(k), format(biweight_scale_k_max))
  k
}

check_scale <- function(scale, fun)
  check_number(scale, fun, "scale", positive = TRUE, finite = TRUE)

# The number of parameters of the fit whose residuals are r: fewer than the residuals,
# since the kernels divide by their difference.
check_n_params <- function(n_params, r, fun) {
  p <- check_count(n_params, fun, "n_params")
  if (p >= length(r))
    kfail(fun, "'n_params' is %d, must be less than the number of residuals in 'r' (%d)",
          p, length(r))
  p
}

robust_weights <- function(r, scale = 1, k = NULL, method = c("huber", "tukey")) {
  fun <- "robust_weights"
  need(fun, r = missing(r))
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  scale <- check_scale(scale, fun)
  k <- check_k(k, method, fun)
  out <- kernel(fun, if (method == "tukey") .Call(C_TukeyWeight, r, scale, k) else
    if (scale == 1 && k == 2.5) .Call(C_HuberWeight, r) else
      .C(C_Huber, r, w = double(length(r)), length(r), scale, k, NAOK = TRUE)$w)
  names(out) <- names(r)
  out
}

robust_objective <- function(r, scale, k = NULL, method = c("huber", "tukey")) {
  fun <- "robust_objective"
  need(fun, r = missing(r), scale = missing(scale))
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  scale <- check_scale(scale, fun)
  kernel(fun, .Call(C_Robustobj, r, scale, check_k(k, method, fun), method_code(method)))
}

robust_variance_factor <- function(r, scale, k = NULL, method = c("huber", "tukey"),
                                   n_params = 1L) {
  fun <- "robust_variance_factor"
  need(fun, r = missing(r), scale = missing(scale))
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  scale <- check_scale(scale, fun)
  n_params <- check_n_params(n_params, r, fun)
  kernel(fun, .Call(C_Robustvar, r, n_params, check_k(k, method, fun), scale,
                    method_code(method)))
}

robust_scale <- function(r, scale = NULL, k = NULL, method = c("huber", "tukey"),
                         n_params = 0L, iterate = FALSE, tol = 1e-10, maxit = 200L) {
  fun <- "robust_scale"
  need(fun, r = missing(r))
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  na <- which(is.na(r))
  if (length(na)) kfail(fun, "'r' has %s at position %d", show_value(r[na[1L]]), na[1L])
  k <- check_k(k, method, fun, scale = TRUE)
  if (method == "tukey") check_biweight_scale_constant(k, fun, "k")
  n_params <- check_n_params(n_params, r, fun)
  if (!isTRUE(iterate) && !isFALSE(iterate))
    kfail(fun, "'iterate' must be TRUE or FALSE, not %s", show_value(iterate))
  if (!iterate && (!missing(tol) || !missing(maxit)))
    kfail(fun, "'%s' is given, but it applies only with iterate = TRUE",
          if (missing(tol)) "maxit" else "tol")
  if (is.null(scale)) {
    scale <- mad_scale(r)
    if (!isTRUE(scale > 0 && scale < Inf))
      kfail(fun, "'r' has a median absolute deviation of %s: give a starting 'scale'",
            show_value(scale))
  }
  s <- check_scale(scale, fun)
  tol <- check_number(tol, fun, "tol", positive = TRUE, finite = TRUE)
  maxit <- check_count(maxit, fun, "maxit", least = 1L)
  for (it in seq_len(if (iterate) maxit else 1L)) {
    s_new <- kernel(fun, scale_step(r, n_params, s, k, method))
    if (!is.finite(s_new))
      kfail(fun, "the %s scale step gave %s%s, from the scale %s",
            if (method == "huber") "Huber" else "biweight",
            show_value(s_new), if (iterate) sprintf(" at iteration %d", it) else "",
            show_value(s))
    done <- abs(s_new - s) <= tol * s
    s <- s_new
    if (done) break
  }
  if (iterate && !done)
    warning(sprintf("%s: the scale did not converge in %s", fun, counted(maxit, "step")),
            call. = FALSE)
  s
}

# One step of the scale equation, as a scale (the Huber kernel gives its square).
scale_step <- function(r, n_params, s, k, method) {
  if (method == "huber") sqrt(.Call(C_Huberscale, r, n_params, s, k)) else
    .Call(C_Tukeyscale, r, n_params, s, k)
}

# The median absolute deviation about the median, scaled to the normal's standard
# deviation: the starting scale of the robust steps.
mad_scale <- function(r) {
  med <- stats::median(r)
  stats::median(abs(r - med)) / stats::qnorm(0.75)
}
