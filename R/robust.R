# The steps of a robust M-estimate from its residuals: weights, objective, variance
# factor and the M-estimate of scale, for Huber's and Tukey's biweight psi functions.

# The usual tuning constants: 95% efficiency at the normal for a location estimate;
# for the biweight scale 1.548, where the scale's breakdown point is 50% (with 4.685 the
# scale breaks down once more than about 12% of the residuals lie beyond k * s).
default_k <- function(method, scale = FALSE) {
  if (method == "huber") 1.345 else if (scale) 1.548 else 4.685
}

check_k <- function(k, method, fun, arg = "k", scale = FALSE) {
  if (is.null(k)) default_k(method, scale) else check_number(k, fun, arg, positive = TRUE)
}

robust_weights <- function(r, scale = 1, k = NULL, method = c("huber", "tukey")) {
  fun <- "robust_weights"
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  scale <- check_number(scale, fun, "scale", positive = TRUE)
  k <- check_k(k, method, fun)
  out <- if (method == "tukey") .Call(C_TukeyWeight, r, scale, k) else
    if (scale == 1 && k == 2.5) .Call(C_HuberWeight, r) else
      .C(C_Huber, r, w = double(length(r)), length(r), scale, k, NAOK = TRUE)$w
  names(out) <- names(r)
  out
}

robust_objective <- function(r, scale, k = NULL, method = c("huber", "tukey")) {
  fun <- "robust_objective"
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  scale <- check_number(scale, fun, "scale", positive = TRUE)
  .Call(C_Robustobj, r, scale, check_k(k, method, fun), method_code(method))
}

robust_variance_factor <- function(r, scale, k = NULL, method = c("huber", "tukey"),
                                   n_params = 1L) {
  fun <- "robust_variance_factor"
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  scale <- check_number(scale, fun, "scale", positive = TRUE)
  n_params <- check_count(n_params, fun, "n_params")
  .Call(C_Robustvar, r, n_params, check_k(k, method, fun), scale, method_code(method))
}

robust_scale <- function(r, scale = NULL, k = NULL, method = c("huber", "tukey"),
                         n_params = 0L, iterate = FALSE, tol = 1e-10, maxit = 200L) {
  fun <- "robust_scale"
  method <- check_method(method, c("huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  k <- check_k(k, method, fun, scale = TRUE)
  n_params <- check_count(n_params, fun, "n_params")
  if (!isTRUE(iterate) && !isFALSE(iterate))
    kfail(fun, "'iterate' must be TRUE or FALSE, not %s", show_value(iterate))
  if (is.null(scale)) {
    scale <- mad_scale(r)
    if (!isTRUE(scale > 0))
      kfail(fun, "'r' has a median absolute deviation of %s: give a starting 'scale'",
            show_value(scale))
  }
  s <- check_number(scale, fun, "scale", positive = TRUE)
  tol <- check_number(tol, fun, "tol", positive = TRUE)
  maxit <- check_count(maxit, fun, "maxit", least = 1L)
  for (it in seq_len(if (iterate) maxit else 1L)) {
    s_new <- scale_step(r, n_params, s, k, method)
    done <- !is.finite(s_new) || abs(s_new - s) <= tol * s
    s <- s_new
    if (done) break
  }
  if (iterate && !done)
    warning(sprintf("%s: the scale did not converge in %d steps", fun, maxit),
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
