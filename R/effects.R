# Sum-to-zero group effects of a vector or of every column of a matrix, and the
# variances of estimated effects.

group_effects <- function(x, group, var = NULL, n_groups = NULL) {
  fun <- "group_effects"
  need(fun, x = missing(x), group = missing(group))
  x <- check_data(x, fun, "x", matrix_ok = TRUE)
  n <- NROW(x)
  if (!is.null(var) && is.null(n_groups) && is.numeric(group)) n_groups <- length(var)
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
    dotC_matrix_sizes(x, K, fun)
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
  need(fun, var = missing(var))
  type <- check_method(type, c("sum_to_zero", "two_sets", "independent"), fun, "type")
  nm <- names(var)
  var <- check_data(var, fun, "var")
  K <- length(var)
  bad <- which(is.na(var) | var < 0)
  if (length(bad))
    kfail(fun, "'var' must hold values of 0 or more, not %s at position %d",
          show_value(var[bad[1L]]), bad[1L])
  if (type != "independent" && K < 1L + (type == "two_sets"))
    kfail(fun, "'var' has %s, needs at least %d (one per group)", counted(K, "element"),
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
  if (if (is.matrix(b)) !identical(dim(b), c(q, r)) else length(b) != as.double(q) * r)
    kfail(fun, "'b' must be a %d x %d matrix (columns of 'a' x rows of 'a'), not %s",
          q, r, show_value(b))
  if (type == "independent") {
    if (K != r)
      kfail(fun, "'var' has %s, needs %d (one per row of 'a')", counted(K, "element"), r)
    out <- kernel(fun, .Call(C_Rbetavar, a, b, var))
    names(out) <- nm
    return(out)
  }
  if (r > K - 1L)
    kfail(fun, "'a' has %s, needs at most %d (one fewer than the elements of 'var')",
          counted(r, "row"), K - 1L)
  if (type == "two_sets") {
    if (K >= 3L && q >= 1L && r != K - 1L)
      kfail(fun, "'a' has %s and %s: with columns it needs %d rows (one fewer than the elements of 'var')",
            counted(r, "row"), counted(q, "column"), K - 1L)
    zero <- which(var == 0)
    if (length(zero))
      kfail(fun, "'var' is 0 at position %d: the two-set variances need every group's variance above 0",
            zero[1L])
  } else if (K >= 2L && !any(var > 0 & var < Inf)) {
    kfail(fun, "'var' has no value above 0 and finite: no group carries weight")
  }
  # The kernels' pair sums cost K^2 + r^2 (q + 1) / 2 operations: used where that is
  # cheap, the closed form of the same sums (linear in K and in the size of a) beyond.
  cost <- as.double(K)^2 + as.double(r)^2 * (q + 1) / 2
  linear <- cost > effect_variance_kernel_limit
  if (type == "sum_to_zero") {
    out <- if (linear) sum_to_zero_variances(var, a, b) else
      kernel(fun, .Call(C_betavar, a, b, var, K))
    names(out) <- nm
    return(out)
  }
  out <- if (linear) two_set_variances(var, a, b) else
    kernel(fun, .Call(C_TSbetavar, a, b, var, K))
  names(out) <- c("variances", "pair_covariances")
  names(out$variances) <- nm
  names(out$pair_covariances) <- nm[seq_len(K %/% 2L)]
  out
}

# Above this many operations of the pair sums effect_variances takes the closed forms.
effect_variance_kernel_limit <- 2^23

# The parts of the closed forms: M = a b with a r x q and b q x r (as a vector or
# matrix), its diagonal and the sum of its entries above the diagonal, each in O(r q).
# Row and column i of M belong to group i + 1 (the first group has none).
product_diagonal <- function(a, b) {
  r <- nrow(a)
  q <- ncol(a)
  if (q == 0L || r == 0L) return(double(r))
  rowSums(a * t(matrix(b, q, r)))
}
# sum over k < j of M[k, j] = sum over l and j of b[l, j] * (sum over k < j of a[k, l]).
product_upper_sum <- function(a, b) {
  r <- nrow(a)
  q <- ncol(a)
  if (q == 0L || r < 2L) return(0)
  before <- matrix(apply(rbind(0, a[-r, , drop = FALSE]), 2L, cumsum), r, q)
  sum(before * t(matrix(b, q, r)))
}
# betavar's result by its closed form: with w the zero-guarded reciprocals of var and S
# their sum, V[j] = M[j - 1, j - 1] + w_j - w_j^2 / S for the groups j >= 1 (0-based;
# no M term beyond the r rows of a), and V[0] = the sum of the others plus twice the sum
# of M[k, j] - w_(k+1) w_(j+1) / S over the pairs k < j of rows of a. The weight terms of
# V[0] nearly cancel in that form (their sum is of the order of S, the result of a single
# weight); they are summed as the equal sum of the V[j] of the groups j > r and
# T (w_0 + the w_j of the groups j > r) / S, T the w_j of the groups with a row, whose
# terms are all of one sign.
sum_to_zero_variances <- function(var, a, b) {
  K <- length(var)
  if (K == 1L) return(0)
  r <- nrow(a)
  w <- 1 / var
  w[var == 0] <- 0
  S <- sum(w)
  V <- w - w * w / S
  rows <- 1L + seq_len(r)
  rest <- seq_len(K)[-c(1L, rows)]
  diagonal <- product_diagonal(a, b)
  V[rows] <- V[rows] + diagonal
  V[1L] <- sum(V[rest]) + sum(w[rows]) * (w[1L] + sum(w[rest])) / S +
    (sum(diagonal) + 2 * product_upper_sum(a, b))
  V
}

# TSbetavar's result by its closed form, with w = 1 / var (every var above 0), S their
# sum and H = K %/% 2: V as for sum_to_zero_variances; for the partner pairs j = 1..H-1,
# U[j] = M[j - 1, H + j - 1] - w_j w_(H+j) / S; and U[0] = -V[H] minus the sum of
# M[g - 1, H - 1] - w_g w_H / S over the groups g = 1..K-1 other than H (0-based), which
# is minus the sum of the column H - 1 of M minus w_0 w_H / S.
two_set_variances <- function(var, a, b) {
  K <- length(var)
  r <- nrow(a)
  q <- ncol(a)
  H <- K %/% 2L
  V <- sum_to_zero_variances(var, a, b)
  w <- 1 / var
  S <- sum(w)
  j <- seq_len(H - 1L)
  U <- c(0, -w[1L + j] * w[1L + H + j] / S)
  column_H <- 0
  if (q > 0L && r > 0L) {
    bm <- matrix(b, q, r)
    U[1L + j] <- U[1L + j] + rowSums(a[j, , drop = FALSE] * t(bm[, H + j, drop = FALSE]))
    column_H <- sum(a %*% bm[, H])
  }
  U[1L] <- -column_H - w[1L] * w[1L + H] / S
  list(V, U)
}
