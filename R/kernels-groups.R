# Group sums, means, weighted totals, residuals and fitted values: each observation (or
# matrix row) reduced to, or combined with, the value of its group.

group_sums <- function(x, group, n_groups = NULL, squares = FALSE) {
  fun <- "group_sums"
  need(fun, x = missing(x), group = missing(group))
  x <- check_data(x, fun, "x")
  g <- check_group(group, length(x), n_groups, fun)
  if (!isTRUE(squares) && !isFALSE(squares))
    kfail(fun, "'squares' must be TRUE or FALSE, not %s", show_value(squares))
  out <- kernel(fun, if (squares) .Call(C_w2, x, g$code, g$K) else
    .Call(C_sumweight, x, g$code, g$K))
  with_group_names(out, g)
}

group_means <- function(x, group, n_groups = NULL, weights = NULL) {
  fun <- "group_means"
  need(fun, x = missing(x), group = missing(group))
  x <- check_data(x, fun, "x", matrix_ok = TRUE)
  n <- NROW(x)
  g <- check_group(group, n, n_groups, fun)
  K <- g$K
  if (is.matrix(x) || !is.null(weights)) dotC_matrix_sizes(x, K, fun)
  if (!is.null(weights)) {
    # the sums of w x over the groups' weight sums, as the weighted kernel forms them
    w <- check_weights(weights, n, fun)
    sw <- kernel(fun, .Call(C_sumweight, w, g$code, K))
    return(shape_group_matrix(plain_group_means(x * w, g, sw, fun), x, g))
  }
  shape_group_matrix(plain_group_means(x, g, group_counts(g), fun), x, g)
}

# The group means of a vector, or of every column of a matrix (K per column, one
# vector), with the group sizes (or weight sums) `counts`: the group sums by the group-sum kernel (.Call,
# which does not copy the data) over the counts, the sums and divisions of the .C mean
# kernels (ymean, bmean) and so their bits. A matrix's columns are blocks of K
# codes (group g of column j has code g + K (j - 1)), each column's sums in ascending
# row order.
plain_group_means <- function(x, g, counts, fun) {
  K <- g$K
  if (!is.matrix(x)) return(kernel(fun, .Call(C_sumweight, x, g$code, K)) / counts)
  p <- ncol(x)
  codes <- unclass(g$code) + rep(seq.int(0L, by = K, length.out = p), each = nrow(x))
  kernel(fun, .Call(C_sumweight, x, codes, K * as.integer(p))) / counts
}

# The sizes of a matrix .C call on the data x (n x p) for K groups: x and the n x p
# residuals, and the K x p group results.
dotC_matrix_sizes <- function(x, K, fun) {
  p <- NCOL(x)
  check_dotC_size(length(x), fun, sprintf("%d rows x %d columns", NROW(x), p), "x")
  check_dotC_size(as.double(K) * p, fun, sprintf("%s x %s", counted(K, "group"),
                                                 counted(p, "column")))
}

# K x p group results of the matrix kernels with the dimnames of the data: the group
# levels for rows, the data's column names for columns. A vector's result stays a vector.
shape_group_matrix <- function(values, x, g) {
  if (!is.matrix(x)) return(with_group_names(values, g))
  dim(values) <- c(g$K, ncol(x))
  dimnames(values) <- list(g$levels, colnames(x))
  if (is.null(g$levels) && is.null(colnames(x))) dimnames(values) <- NULL
  values
}

weighted_group_totals <- function(y, group, var, n_groups = NULL) {
  fun <- "weighted_group_totals"
  need(fun, y = missing(y), group = missing(group), var = missing(var))
  y <- check_data(y, fun, "y")
  g <- check_group(group, length(y), n_groups, fun)
  var <- check_per_group(var, g, fun, "var")
  out <- kernel(fun, .Call(C_Wymean, y, g$code, g$K, var))
  with_group_names(out, g)
}

group_residuals <- function(x, group, means = NULL, weights = NULL, n_groups = NULL) {
  fun <- "group_residuals"
  need(fun, x = missing(x), group = missing(group))
  x <- check_data(x, fun, "x", matrix_ok = TRUE)
  n <- NROW(x)
  if (!is.null(means) && !is.null(weights))
    kfail(fun, "'means' and 'weights' cannot both be given: weighted residuals are taken from the weighted group means")
  g <- check_group(group, n, n_groups, fun)
  K <- g$K
  if (is.matrix(x) && is.null(means)) dotC_matrix_sizes(x, K, fun)
  if (!is.null(means)) {
    means <- check_per_group(means, g, fun, "means", matrix_ok = is.matrix(x))
    if (is.matrix(x)) {
      if (!is.matrix(means) || ncol(means) != ncol(x))
        kfail(fun, "'means' must be a %d x %d matrix (groups x columns of 'x'), not %s",
              K, ncol(x), show_value(means))
      means <- match_columns(means, x, fun)
      out <- kernel(fun, .Call(C_Bresid, x, means, g$code))
    } else {
      out <- kernel(fun, .Call(C_resid, x, g$code, means))
    }
  } else if (!is.null(weights)) {
    w <- check_weights(weights, n, fun)
    out <- if (is.matrix(x))
      kernel(fun, .C(C_Wbmean, x, n, ncol(x), g$code, w, K, weight_sums = double(K),
                     means = double(K * ncol(x)), residuals = double(length(x)),
                     NAOK = TRUE))$residuals else
      kernel(fun, .Call(C_Wyresid, x, g$code, K, w))
  } else {
    # the means of plain_group_means(), then each element less its group's mean (the
    # bits of the .C kernels that form both, without their copies)
    m <- plain_group_means(x, g, group_counts(g), fun)
    out <- if (is.matrix(x)) kernel(fun, .Call(C_Bresid, x, matrix(m, K), g$code)) else
      kernel(fun, .Call(C_resid, x, g$code, m))
  }
  if (is.matrix(x)) {
    dim(out) <- dim(x)
    dimnames(out) <- dimnames(x)
  } else {
    names(out) <- names(x)
  }
  out
}

# The columns of a K x p matrix of group values in the order of the columns of x, where
# both are named: the same names in another order are matched, other names refused.
match_columns <- function(values, x, fun) {
  have <- colnames(values)
  want <- colnames(x)
  if (is.null(have) || is.null(want) || identical(have, want)) return(values)
  at <- match(want, have)
  if (anyNA(at) || anyDuplicated(have))
    kfail(fun, "'means' has the column names %s, 'x' has %s: named columns must be the same",
          level_names(have), level_names(want))
  values[, at, drop = FALSE]
}

group_fitted <- function(values, group, base = NULL, n_groups = NULL) {
  fun <- "group_fitted"
  need(fun, values = missing(values), group = missing(group))
  values <- check_data(values, fun, "values")
  n <- length(group)
  g <- check_group(group, n, n_groups, fun)
  values <- check_per_group(values, g, fun, "values")
  if (is.null(base)) {
    base <- double(n)
  } else {
    base <- check_data(base, fun, "base")
    if (length(base) != n)
      kfail(fun, "'base' has %s, 'group' has %s: they must match",
            counted(length(base), "element"), counted(n, "element"))
  }
  out <- kernel(fun, .Call(C_fittedvalue, base, values, g$code),
                args = c(group_value = "values"))
  names(out) <- names(base)
  out
}
