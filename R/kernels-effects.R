# Sum-to-zero group effects of a vector or of every column of a matrix, and the
# variances of estimated effects.

group_effects <- function(x, group, var = NULL, n_groups = NULL,
                          effects = c("least_squares", "weighted")) {
  fun <- "group_effects"
  need(fun, x = missing(x), group = missing(group))
  effects <- check_method(effects, c("least_squares", "weighted"), fun, "effects")
  x <- check_data(x, fun, "x", matrix_ok = TRUE)
  n <- NROW(x)
  g <- check_group(group, n, n_groups, fun)
  K <- g$K
  if (K < 1L) kfail(fun, "'group' has no groups, needs at least one")
  if (is.matrix(x)) dotC_matrix_sizes(x, K, fun)
  if (effects == "least_squares") {
    if (!is.null(var))
      kfail(fun, "'var' weighs the effects of effects = \"weighted\": the least-squares effects (group means minus their mean) take no 'var'")
    return(least_squares_effects(x, g, fun))
  }
  m <- NA_integer_
  if (is.null(var)) {
    counts <- group_counts(g)
    if (all(counts == counts[1L])) m <- counts[1L] else var <- as.double(counts)
  } else {
    var <- check_per_group(var, g, fun, "var")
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
  out <- if (is.na(m))
    kernel(fun, .Call(C_UAnovamean, x, var, K, g$code)) else
    kernel(fun, .Call(C_Anovamean, x, g$code, K, m))
  with_group_names(out, g)
}

# The effects of y = mu + alpha_g + e under sum(alpha) = 0 by least squares: the group
# means minus the mean of the group means. With equal group sizes m the balanced kernel
# forms them from the data in one pass (group sums over m, less the grand mean); with
# unequal sizes the means come from plain_group_means() and the balanced kernel takes
# them as one observation per group.
least_squares_effects <- function(x, g, fun) {
  K <- g$K
  counts <- group_counts(g)
  empty <- which(counts == 0L)
  if (length(empty))
    kfail(fun, "'group' has no observations in %s: its least-squares effect is not defined (drop the group, or give effects = \"weighted\")",
          if (is.null(g$levels)) sprintf("group %d", empty[1L]) else
            sprintf("level %s", encodeString(g$levels[empty[1L]], quote = "\"")))
  n <- NROW(x)
  m <- counts[1L]
  balanced <- all(counts == m)
  if (is.matrix(x)) {
    p <- ncol(x)
    if (balanced) {
      out <- kernel(fun, .C(C_Anovabmean, x, n, p, g$code, K, m, effects = double(K * p),
                            residuals = double(n * p), NAOK = TRUE))$effects
    } else {
      means <- plain_group_means(x, g, counts, fun)
      out <- .C(C_Anovabmean, means, K, p, seq_len(K), K, 1L, effects = double(K * p),
                residuals = double(K * p), NAOK = TRUE)$effects
    }
    return(shape_group_matrix(out, x, g))
  }
  out <- if (balanced) kernel(fun, .Call(C_Anovamean, x, g$code, K, m)) else {
    means <- plain_group_means(x, g, counts, fun)
    .Call(C_Anovamean, means, seq_len(K), K, 1L)
  }
  with_group_names(out, g)
}

effect_variances <- function(var, a = NULL, b = NULL,
                             type = c("sum_to_zero", "two_sets", "independent"),
                             effects = c("least_squares", "weighted")) {
  fun <- "effect_variances"
  need(fun, var = missing(var))
  type <- check_method(type, c("sum_to_zero", "two_sets", "independent"), fun, "type")
  if (type == "independent" && !missing(effects))
    kfail(fun, "'effects' does not apply to type = \"independent\": its variances belong to no sum-to-zero effects")
  effects <- check_method(effects, c("least_squares", "weighted"), fun, "effects")
  ls <- type != "independent" && effects == "least_squares"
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
  if (ls) {
    zero <- which(var == 0)
    if (length(zero))
      kfail(fun, "'var' is 0 at position %d: with least-squares effects 1/var is the variance of a group's location, and one that is infinite leaves no effect with a finite variance",
            zero[1L])
    if (K >= 2L && !any(var < Inf))
      kfail(fun, "'var' has no finite value: every group's location would be exact, and the effects' variances are not defined by their weights")
  } else if (type == "two_sets") {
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
  out <- if (ls) least_squares_variances(var, a, b, type == "two_sets", fun) else
    weighted_variances(var, a, b, type == "two_sets", fun)
  if (type == "sum_to_zero") {
    names(out) <- nm
    return(out)
  }
  names(out) <- c("variances", "pair_covariances")
  names(out$variances) <- nm
  names(out$pair_covariances) <- nm[seq_len(K %/% 2L)]
  out
}

# The kernels' variances of the weighted effects, with the matrix term a b: betavar for
# one set, TSbetavar for two. The kernels' pair sums cost K^2 + r^2 (q + 1) / 2
# operations: used where that is cheap, the closed form of the same sums (linear in K and
# in the size of a) beyond.
weighted_variances <- function(var, a, b, two_sets, fun) {
  K <- length(var)
  r <- nrow(a)
  cost <- as.double(K)^2 + as.double(r)^2 * (ncol(a) + 1) / 2
  linear <- cost > effect_variance_kernel_limit
  if (!two_sets)
    return(if (linear) sum_to_zero_variances(var, a, b) else
      kernel(fun, .Call(C_betavar, a, b, var, K)))
  if (linear) two_set_variances(var, a, b) else kernel(fun, .Call(C_TSbetavar, a, b, var, K))
}

# The variances of the least-squares effects alpha_j = m_j - mean(m) of independent group
# locations m_j with variances d_j = 1 / var_j (plus the matrix term a b, a further
# covariance of the effects of groups 2..K): the kernels' variances for the group values
# var with the rank-one term u u' / S added to a b, u = d - S / K and S = sum(d). The
# kernels' weight terms give the covariance diag(d) - d d' / S of the weighted effects,
# and diag(d) - d d' / S + u u' / S = (I - J/K) diag(d) (I - J/K), the covariance of the
# least-squares effects. The matrix term then has K - 1 rows: a with fewer is padded
# with zero rows, so that the first variance has every covariance of the others.
least_squares_variances <- function(var, a, b, two_sets, fun) {
  K <- length(var)
  if (K == 1L) return(weighted_variances(var, a, b, two_sets, fun))
  d <- 1 / var
  S <- ksum(d)
  u <- d[-1L] - S / K
  r <- nrow(a)
  q <- ncol(a)
  bm <- matrix(b, q, r)
  a_ls <- cbind(rbind(a, matrix(0, K - 1L - r, q)), u)
  b_ls <- rbind(cbind(bm, matrix(0, q, K - 1L - r)), u / S)
  dimnames(a_ls) <- dimnames(b_ls) <- NULL
  cost <- as.double(K)^2 + as.double(K - 1L)^2 * (q + 2) / 2
  if (cost <= effect_variance_kernel_limit)
    return(weighted_variances(var, a_ls, b_ls, two_sets, fun))
  least_squares_closed_form(d, S, a_ls[, seq_len(q), drop = FALSE],
                            b_ls[seq_len(q), , drop = FALSE], two_sets)
}

# The same variances in closed form, linear in K and in the size of a, from d and its sum
# S (in index order): Var(alpha_j) = (1 - 2/K) d_j + S/K^2 and, for partners,
# Cov(alpha_j, alpha_(H+j)) = S/K^2 - (d_j + d_(H+j))/K, every term of the variances of
# one sign; the matrix term adds M[j - 1, j - 1] to the variance of group j >= 1, the sum
# of all of M to the first, M[j - 1, H + j - 1] to a pair j >= 1 and minus the column
# H - 1 of M to the first pair. a has K - 1 rows.
least_squares_closed_form <- function(d, S, a, b, two_sets) {
  K <- length(d)
  q <- ncol(a)
  base <- S / K / K
  V <- d * (1 - 2 / K) + base
  diagonal <- product_diagonal(a, b)
  V[-1L] <- V[-1L] + diagonal
  V[1L] <- V[1L] + (sum(diagonal) + 2 * product_upper_sum(a, b))
  if (!two_sets) return(V)
  H <- K %/% 2L
  j <- seq_len(H)
  U <- base - (d[j] + d[H + j]) / K
  if (q > 0L) {
    bm <- matrix(b, q, K - 1L)
    if (H > 1L) {
      k <- seq_len(H - 1L)
      U[1L + k] <- U[1L + k] + rowSums(a[k, , drop = FALSE] * t(bm[, H + k, drop = FALSE]))
    }
    U[1L] <- U[1L] - sum(a %*% bm[, H])
  }
  list(V, U)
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
