# The arguments of oneway_fit(), each checked for the method and variance model in use:
# an argument that the chosen fit does not use is refused rather than ignored.

# The formula of the formula method, with `tt` the terms of its model frame: a response
# and one grouping term, with the intercept (the effects are defined about the overall
# level) and nothing else.
check_fit_formula <- function(formula, tt, fun) {
  shown <- paste(deparse(formula), collapse = " ")
  labels <- attr(tt, "term.labels")
  response <- all.vars(formula[[2L]])
  on_right <- vapply(labels, function(l) any(all.vars(str2lang(l)) %in% response), NA)
  if (any(on_right))
    kfail(fun, "'formula' has its response on the right-hand side too (term %s): %s",
          labels[on_right][1L], shown)
  if (length(labels) != 1L || !is.null(attr(tt, "offset")))
    kfail(fun, "'formula' must have the form response ~ group, with one grouping term, not %s",
          shown)
  if (attr(tt, "intercept") != 1L)
    kfail(fun, "'formula' must keep the intercept (the effects sum to zero about the overall level): drop the '- 1' or '+ 0' from %s",
          shown)
  invisible(formula)
}

# A tuning constant: NULL for the default, else one positive finite number.
check_fit_constant <- function(x, fun, arg) {
  if (is.null(x)) return(NULL)
  if (!(is.numeric(x) || is.logical(x)) || length(x) != 1L || !is.null(dim(x)) ||
      is.logical(x) || !isTRUE(x > 0) || !is.finite(x))
    kfail(fun, "'%s' must be one positive finite number, not %s", arg, fit_value(x))
  as.double(x)
}

# The value of a refused argument, shown briefly and grammatically.
fit_value <- function(x) {
  if (is.environment(x)) return("an environment")
  if (is.function(x)) return("a function")
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x))) return(show_value(x))
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  if (is.data.frame(x)) return("a data frame")
  if (inherits(x, "cluster"))
    return(sprintf("a cluster of the parallel package (class %s)",
                   paste(class(x), collapse = ", ")))
  if (is.object(x) && (isS4(x) || is.list(x)))
    return(sprintf("an object of class %s", paste(class(x), collapse = ", ")))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (is.matrix(x)) return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), typeof(x)))
  if (is.array(x))
    return(sprintf("a %d-dimensional %s array (%s)", length(dim(x)), typeof(x),
                   paste(dim(x), collapse = " x ")))
  if (is.atomic(x)) return(sprintf("%s %s vector of length %d",
                                   if (grepl("^[aeiou]", typeof(x))) "an" else "a",
                                   typeof(x), length(x)))
  sprintf("an object of type %s", typeof(x))
}

# The tuning constants of the method: k for the weights, k_scale for the scale step of a
# robust fit with equal variances. Least squares takes neither, and a variance model has
# no scale step (its robust score has fixed constants), so k_scale is refused there.
check_fit_constants <- function(method, k, k_scale, has_model, fun) {
  if (method == "ls") {
    if (!is.null(k))
      kfail(fun, "'k' is a tuning constant of the robust methods: it is not used with method = \"ls\" (give method = \"huber\" or \"tukey\")")
    if (!is.null(k_scale))
      kfail(fun, "'k_scale' is a tuning constant of the robust scale: it is not used with method = \"ls\" (give method = \"huber\" or \"tukey\")")
    return(list(k = NA_real_, k_scale = NA_real_))
  }
  k <- check_fit_constant(k, fun, "k")
  k_scale <- check_fit_constant(k_scale, fun, "k_scale")
  if (has_model) {
    if (!is.null(k_scale))
      kfail(fun, "'k_scale' is not used with a variance model: the group variances come from the variance model, not from a scale step (leave 'k_scale' out, or use variance_model = \"equal\")")
    k_scale <- NA_real_
  } else if (is.null(k_scale)) {
    k_scale <- if (method == "huber") (if (is.null(k)) 1.345 else k) else 1.548
  }
  if (is.null(k)) k <- if (method == "huber") 1.345 else 4.685
  if (method == "tukey") check_biweight_scale_constant(k_scale, fun, "k_scale")
  list(k = k, k_scale = k_scale)
}

# The groups as a factor without NA, with at least two levels, all of them observed.
check_fit_group <- function(group, n, fun) {
  if (!is.factor(group)) {
    if (!is.null(dim(group)) || !is.atomic(group) || is.null(group) || is.raw(group) ||
        is.complex(group))
      kfail(fun, "'group' must be a factor or a vector of group labels, not %s",
            fit_value(group))
    group <- factor(group)
  }
  if (length(group) != n)
    kfail(fun, "'group' has %d elements, 'y' has %d: they must match", length(group), n)
  if (anyNA(levels(group)))
    kfail(fun, "'group' has NA among its levels (as addNA() makes): missing groups cannot be fitted; drop those observations or give them a level of their own")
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
  list(group = group, K = K, counts = counts)
}

# The variance model: "equal" (no model), "group" (one log-variance per group, the
# identity design, never formed) or a K x q design matrix Z of full column rank.
check_variance_model <- function(variance_model, group, counts, fun) {
  K <- nlevels(group)
  if (is.character(variance_model) && length(variance_model) == 1L &&
      !is.na(variance_model) && variance_model %in% c("equal", "group")) {
    type <- variance_model
    Z <- NULL
  } else if ((is.numeric(variance_model) || is.logical(variance_model)) &&
             is.matrix(variance_model)) {
    type <- "design"
    Z <- variance_model
    storage.mode(Z) <- "double"
    if (nrow(Z) != K || ncol(Z) < 1L)
      kfail(fun, "'variance_model' is a %d x %d matrix: it needs one row per group (%d) and at least one column",
            nrow(Z), ncol(Z), K)
    if (!all(is.finite(Z)))
      kfail(fun, "'variance_model' must hold finite numbers")
    rank <- qr(Z)$rank
    if (rank < ncol(Z))
      kfail(fun, "'variance_model' has %d columns but rank %d: its columns must be linearly independent",
            ncol(Z), rank)
    if (is.null(colnames(Z))) colnames(Z) <- paste0("gamma", seq_len(ncol(Z)))
    rownames(Z) <- levels(group)
  } else {
    kfail(fun, "'variance_model' must be \"equal\", \"group\" or a design matrix with one row per group, not %s",
          fit_value(variance_model))
  }
  if (type != "equal" && any(counts < 2L))
    kfail(fun, "'variance_model' needs at least 2 observations in every group; level %s has %d",
          encodeString(levels(group)[counts < 2L][1L], quote = "\""), min(counts))
  list(type = type, Z = Z)
}

# One positive finite tolerance.
check_fit_tol <- function(tol, fun) {
  if (!(is.numeric(tol) || is.logical(tol)) || length(tol) != 1L || !is.null(dim(tol)) ||
      is.logical(tol) || !isTRUE(tol > 0) || !is.finite(tol))
    kfail(fun, "'tol' must be one positive finite number, not %s", fit_value(tol))
  as.double(tol)
}

# A whole number of iterations, at least 1.
check_fit_maxit <- function(maxit, fun) {
  if (!is.numeric(maxit) || length(maxit) != 1L || !is.null(dim(maxit)) || is.na(maxit) ||
      maxit < 1 || maxit != trunc(maxit) || maxit > .Machine$integer.max)
    kfail(fun, "'maxit' must be a whole number of at least 1, not %s", fit_value(maxit))
  as.integer(maxit)
}

# Arguments that the fit does not take (in `...`), refused by name.
check_no_extra <- function(fun, ...) {
  if (!...length()) return(invisible())
  extra <- ...names()
  if (is.null(extra)) extra <- character(...length())
  extra[!nzchar(extra)] <- "(unnamed)"
  kfail(fun, "unknown argument%s %s", if (length(extra) > 1L) "s" else "",
        paste(encodeString(extra, quote = "'"), collapse = ", "))
}

# The number of features fitted together (the many-feature fit's `chunk_size`).
check_chunk_size <- function(size, fun) {
  if (!is.numeric(size) || length(size) != 1L || !is.null(dim(size)) || is.na(size) ||
      size < 1 || size != trunc(size) || size > .Machine$integer.max)
    kfail(fun, "'chunk_size' must be a whole number of at least 1 (features), not %s",
          fit_value(size))
  as.integer(size)
}

# The observations: a numeric (or logical) vector, finite, as doubles with its names.
check_fit_y <- function(y, fun, what = "'y'") {
  if (is.data.frame(y))
    kfail(fun, "%s must be a numeric vector or matrix, not a data frame: use as.matrix() to fit its columns as features",
          what)
  if (is.array(y) && length(dim(y)) > 2L)
    kfail(fun, "%s must be a numeric vector or matrix, not %s", what, fit_value(y))
  if (!(is.numeric(y) || is.logical(y)) || is.factor(y) || !is.null(dim(y)))
    kfail(fun, "%s must be a numeric vector, not %s", what, fit_value(y))
  if (!is.double(y)) storage.mode(y) <- "double"
  bad <- which(!is.finite(y))
  if (length(bad))
    kfail(fun, "%s has %s at position %d: the fit needs finite data (the formula interface drops NA through 'na.action')",
          what, show_value(y[bad[1L]]), bad[1L])
  y
}

# Prior weights: NULL, or one positive finite number per observation, as doubles. A
# weight of 0 is refused (lm() would drop the observation): leave such observations out
# through 'subset'.
check_fit_weights <- function(w, n, fun) {
  if (is.null(w)) return(NULL)
  if (!(is.numeric(w) || is.logical(w)) || is.factor(w) || !is.null(dim(w)))
    kfail(fun, "'weights' must be a numeric vector, one weight per observation, not %s",
          fit_value(w))
  if (length(w) != n)
    kfail(fun, "'weights' has %d elements, 'y' has %d: they must match", length(w), n)
  bad <- which(!(is.finite(w) & w > 0))
  if (length(bad))
    kfail(fun, "'weights' must be positive and finite: it has %s at position %d (leave observations out through 'subset' rather than weight them 0)",
          show_value(w[bad[1L]]), bad[1L])
  if (!is.double(w)) storage.mode(w) <- "double"
  attributes(w) <- NULL
  w
}

# Prior weights of a many-feature fit: NULL; one weight per observation (sample weights,
# the same for every feature), as doubles; or a matrix (or a DelayedArray) of the shape
# of y, one precision weight per element in the layout of y. Every weight is finite and
# not negative; a weight 0 leaves its element out of its own feature's fit, as a missing
# value does.
check_feature_weights <- function(w, y, n, rows, fun) {
  if (is.null(w)) return(NULL)
  w <- as_plain_matrix(w)
  delayed <- is_delayed(w)
  numeric <- if (delayed) DelayedArray::type(w) %in% c("double", "integer", "logical") else
    (is.numeric(w) || is.logical(w)) && !is.factor(w)
  if (!numeric || !(is.null(dim(w)) || length(dim(w)) == 2L))
    kfail(fun, "'weights' must be a numeric matrix of the shape of 'y' (one weight per element) or a numeric vector (one weight per observation), not %s",
          fit_value(w))
  if (is.null(dim(w))) {
    if (length(w) != n)
      kfail(fun, "'weights' has %d elements, 'y' has %d observations (its %s): give one weight per observation, or a matrix of the shape of 'y'",
            length(w), n, if (rows) "columns" else "rows")
  } else if (!identical(as.integer(dim(w)), as.integer(dim(y)))) {
    kfail(fun, "'weights' is a %d x %d matrix and 'y' %d x %d: a matrix of weights has the shape of 'y'",
          nrow(w), ncol(w), nrow(y), ncol(y))
  }
  if (delayed) {
    low <- suppressWarnings(min(w))
    if (anyNA(w) || !(low >= 0) || !(suppressWarnings(max(w)) < Inf))
      kfail(fun, "'weights' must be finite and not negative (a weight 0 leaves its element out): it has %s",
            if (anyNA(w)) "missing values" else if (!(low >= 0)) "negative values" else
              "infinite values")
    return(w)
  }
  bad <- which(!(is.finite(w) & w >= 0))
  if (length(bad)) {
    at <- if (is.null(dim(w))) sprintf("position %d", bad[1L]) else
      do.call(sprintf, c(list("[%d, %d]"), as.list(arrayInd(bad[1L], dim(w)))))
    kfail(fun, "'weights' must be finite and not negative (a weight 0 leaves its element out): it has %s at %s",
          show_value(w[bad[1L]]), at)
  }
  if (!is.double(w)) storage.mode(w) <- "double"
  if (is.null(dim(w))) attributes(w) <- NULL
  w
}

# A matrix of the Matrix package (sparse or dense) as the ordinary matrix of its values
# (a sparse matrix of features is fitted as its dense copy), other values as they are.
as_plain_matrix <- function(y) {
  if (!(isS4(y) && inherits(y, "Matrix"))) return(y)
  if (length(dim(y)) != 2L) return(y)
  as.matrix(y)
}

# The power-of-two exponents that bring the columns of a variance design to a size near
# 1 where their largest value is beyond 2^10 or below 2^-10 (0 for the others, which are
# fitted as given): the design's span, and so the fit, is that of the scaled columns,
# while Newton's steps and their convergence test on gamma are in the units of the
# columns (with diag(3) * 1e-8 every step of gamma is 1e8 times that of eta, and no step
# comes below tol). The fit works with Z 2^-e and reports gamma in the units of Z.
design_exponents <- function(Z) {
  top <- apply(abs(Z), 2L, max)
  e <- ifelse(top > 0, pow2_exponent_v(top), 0)
  e[abs(e) <= 10] <- 0
  e
}

# Z with its columns scaled by 2^-e, exactly.
scale_design <- function(Z, e) {
  if (all(e == 0)) return(Z)
  Z[] <- scale2v(Z, -rep(e, each = nrow(Z)))
  Z
}
