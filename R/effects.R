# Sum-to-zero group effects of a vector or of every column of a matrix, and the
# variances of estimated effects.

group_effects <- function(x, group, var = NULL, n_groups = NULL) {
  fun <- "group_effects"
  x <- check_data(x, fun, "x", matrix_ok = TRUE)
  n <- NROW(x)
  if (!is.null(var) && is.null(n_groups) && !is.factor(group)) n_groups <- length(var)
  g <- check_group(group, n, n_groups, fun)
  K <- g$K
  if (K < 1L) kfail(fun, "'group' has no groups, needs at least one")
  m <- NA_integer_
  if (is.null(var)) {
    counts <- group_counts(g)
    if (all(counts == counts[1L])) m <- counts[1L] else var <- as.double(counts)
  } else {
    var <- check_per_group(var, K, fun, "var")
  }
  if (is.matrix(x)) {
    p <- ncol(x)
    out <- if (is.na(m))
      kernel(fun, .C(C_UAnovabmean, x, n, p, g$code, K, var, effects = double(K * p),
                     NAOK = TRUE))$effects else
      kernel(fun, .C(C_Anovabmean, x, n, p, g$code, K, m, effects = double(K * p),
                     residuals = double(n * p), NAOK = TRUE))$effects
    return(shape_group_matrix(out, x, g))
  }
  out <- if (is.na(m)) kernel(fun, .Call(C_UAnovamean, x, var, K, g$code)) else
    kernel(fun, .Call(C_Anovamean, x, g$code, K, m))
  with_group_names(out, g)
}

effect_variances <- function(var, a = NULL, b = NULL,
                             type = c("sum_to_zero", "two_sets", "independent")) {
  fun <- "effect_variances"
  type <- check_method(type, c("sum_to_zero", "two_sets", "independent"), fun, "type")
  nm <- names(var)
  var <- check_data(var, fun, "var")
  K <- length(var)
  if (type != "independent" && K < 1L + (type == "two_sets"))
    kfail(fun, "'var' has %d elements, needs at least %d (one per group)", K,
          1L + (type == "two_sets"))
  if (is.null(a)) {
    if (!is.null(b)) kfail(fun, "'b' is given without 'a'")
    a <- matrix(0, if (type == "independent") K else K - 1L, 0L)
  }
  a <- check_data(a, fun, "a", matrix_ok = TRUE)
  if (!is.matrix(a)) a <- matrix(a, ncol = 1L)
  r <- nrow(a)
  q <- ncol(a)
  if (is.null(b)) b <- double(0)
  b <- check_data(b, fun, "b", matrix_ok = TRUE)
  if (if (is.matrix(b)) !identical(dim(b), c(q, r)) else length(b) != q * r)
    kfail(fun, "'b' must be a %d x %d matrix (columns of 'a' x rows of 'a'), not %s",
          q, r, show_value(b))
  if (type == "independent") {
    if (K < r)
      kfail(fun, "'var' has %d elements, needs at least %d (the rows of 'a')", K, r)
    out <- kernel(fun, .Call(C_Rbetavar, a, b, var))
    names(out) <- nm[seq_len(r)]
    return(out)
  }
  if (type == "sum_to_zero") {
    out <- kernel(fun, .Call(C_betavar, a, b, var, K))
    names(out) <- nm
    return(out)
  }
  out <- kernel(fun, .Call(C_TSbetavar, a, b, var, K))
  names(out) <- c("variances", "pair_covariances")
  names(out$variances) <- nm
  names(out$pair_covariances) <- nm[seq_len(K %/% 2L)]
  out
}
