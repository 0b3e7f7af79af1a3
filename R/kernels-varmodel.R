# Score vector and information matrix of the log-linear variance model
# log Var(y_i) = x_i' gamma, from residuals r and weights w = 1 / Var(y_i): plain (the
# normal likelihood) or robust with Huber's or Tukey's biweight psi.

# The design, weights and residuals of the variance-model kernels, checked together.
check_varmodel_args <- function(x, w, r, method, fun) {
  method <- check_method(method, c("ls", "huber", "tukey"), fun)
  r <- check_data(r, fun, "r")
  n <- length(r)
  x <- check_data(x, fun, "x", matrix_ok = TRUE)
  if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
  if (nrow(x) != n)
    kfail(fun, "'x' has %s, 'r' has %s: they must match", counted(nrow(x), "row"),
          counted(n, "element"))
  w <- check_data(w, fun, "w")
  if (length(w) != n)
    kfail(fun, "'w' has %s, 'r' has %d: they must match", counted(length(w), "element"), n)
  # w holds reciprocal variances: a negative or missing one has no square root.
  bad <- which(is.na(w) | w < 0)
  if (length(bad))
    kfail(fun, "'w' must hold values of 0 or more (reciprocal variances), not %s at position %d",
          show_value(w[bad[1L]]), bad[1L])
  list(x = x, w = w, r = r, method = method)
}

variance_score <- function(x, w, r, method = c("ls", "huber", "tukey")) {
  a <- check_varmodel_args(x, w, r, method, "variance_score")
  out <- if (a$method == "ls") .Call(C_score, a$x, a$w, a$r) else
    .Call(C_scoreR, a$x, a$w, a$r, method_code(a$method))
  names(out) <- colnames(a$x)
  out
}

variance_information <- function(x, w, r, method = c("ls", "huber", "tukey")) {
  a <- check_varmodel_args(x, w, r, method, "variance_information")
  out <- if (a$method == "ls") .Call(C_Hessian, a$x, a$w, a$r) else
    .Call(C_HessianR, a$x, a$w, a$r, method_code(a$method))
  if (!is.null(colnames(a$x))) dimnames(out) <- list(colnames(a$x), colnames(a$x))
  out
}
