# The one-way fit of every feature of a numeric matrix in one call: `oneway_fit(Y, g)`
# with observations in the rows of Y and features in its columns (as lm() takes a matrix
# response), or with features = "rows" for the features-in-rows layout of expression data.
#
# The matrix is never transposed or copied to be fitted: its n * p elements are read as
# one long vector, in which each feature's elements stand in observation order, and every
# step of the fit is a kernel applied to all elements at once (features-steps.R). Each
# iteration of a robust fit is a handful of such passes over the elements of the
# features still iterating; a feature that has converged, or failed, leaves the working
# vectors. A feature whose fit is impossible gets a status instead of stopping the call;
# the call ends with one warning that counts them. An element that is NA is left out of
# its own feature's fit only.

feature_status_levels <- c("ok", "no convergence", "constant", "constant in a group",
                           "too few observations", "empty group", "non-finite value",
                           "group without weight", "scale step failed")

fit_features <- function(y, group, method, k, variance_model, k_scale, tol, maxit,
                         features = c("columns", "rows"), ..., call = NULL) {
  fun <- "oneway_fit"
  if (...length()) {
    extra <- ...names()
    if (is.null(extra)) extra <- character(...length())
    extra[!nzchar(extra)] <- "(unnamed)"
    kfail(fun, "unknown argument%s %s", if (length(extra) > 1L) "s" else "",
          paste(encodeString(extra, quote = "'"), collapse = ", "))
  }
  method <- check_method(method, c("ls", "huber", "tukey"), fun)
  features <- check_method(features, c("columns", "rows"), fun, "features")
  rows <- features == "rows"
  if (!(is.numeric(y) || is.logical(y)) || is.factor(y) || length(dim(y)) != 2L)
    kfail(fun, "'y' must be a numeric vector or matrix, not %s", show_value(y))
  if (!is.double(y)) storage.mode(y) <- "double"
  n <- if (rows) ncol(y) else nrow(y)
  p <- if (rows) nrow(y) else ncol(y)
  if (p < 1L)
    kfail(fun, "'y' has no features (no %s)", if (rows) "rows" else "columns")
  if (!is.factor(group)) {
    if (!is.null(dim(group)) || !is.atomic(group))
      kfail(fun, "'group' must be a factor or a vector of group labels, not %s",
            show_value(group))
    group <- factor(group)
  }
  if (length(group) != n)
    kfail(fun, "'group' has %d elements, 'y' has %d observations (its %s): they must match",
          length(group), n, if (rows) "columns" else "rows")
  if (anyNA(group))
    kfail(fun, "'group' has NA at position %d", which(is.na(group))[1L])
  K <- nlevels(group)
  if (K < 2L)
    kfail(fun, "'group' has %d level%s, a one-way fit needs at least 2", K,
          if (K == 1L) "" else "s")
  all_counts <- tabulate(group, K)
  if (any(all_counts == 0L))
    kfail(fun, "'group' level %s has no observations (drop unused levels with droplevels())",
          encodeString(levels(group)[all_counts == 0L][1L], quote = "\""))
  if (as.double(p) * K > .Machine$integer.max)
    kfail(fun, "'y' has %d features in %d groups: more than %d feature-group pairs", p, K,
          .Machine$integer.max)
  k <- if (method == "ls") NA_real_ else check_k(k, method, fun)
  k_scale <- if (method == "ls") NA_real_ else if (is.null(k_scale) && method == "huber")
    k else check_k(k_scale, method, fun, "k_scale", scale = TRUE)
  tol <- check_number(tol, fun, "tol", positive = TRUE)
  maxit <- check_count(maxit, fun, "maxit", least = 1L)
  Z <- variance_design(variance_model, group, all_counts, fun)
  st <- list(K = K, p = p, n = n, pK = p * K, method = method, code = method_code(method),
             k = k, k_scale = k_scale, tol = tol, maxit = maxit, Z = Z, rows = rows,
             group_model = identical(variance_model, "group"), fun = fun)

  d <- feature_elements(y, group, st, need_f = method != "ls" || !is.null(Z))
  counts <- d$counts
  d$counts <- NULL
  n_f <- as.integer(.colSums(counts, K, p))
  status <- rep("ok", p)
  status[d$non_finite] <- "non-finite value"
  set_status <- function(status, which, what) {
    status[which & status == "ok"] <- what
    status
  }
  status <- set_status(status, .colSums(counts == 0L, K, p) > 0, "empty group")
  status <- set_status(status, n_f <= K | (!is.null(Z) & .colSums(counts < 2L, K, p) > 0),
                       "too few observations")

  res <- fit_feature_set(st, d, counts, n_f, status)
  status <- res$status
  failed <- !status %in% c("ok", "no convergence")
  fit <- finish_features(st, res, counts, n_f, failed)
  fit$status <- factor(status, levels = feature_status_levels)
  fit$y <- y
  fit$group <- group
  fit$features <- features
  fit$missing <- d$n_missing
  if (!is.null(call)) call[[1L]] <- as.name("oneway_fit")
  fit$call <- call
  names_of <- if (rows) rownames(y) else colnames(y)
  fit <- name_features(fit, if (is.null(names_of)) as.character(seq_len(p)) else names_of,
                       levels(group))
  warn_features(fit$status, fun)
  fit
}

# The elements of the features as one vector in storage order, with each element's code
# `fg` = (feature - 1) * K + group and, when `need_f`, its feature `f`; `sums` are the
# sums per feature and group, `counts` the numbers of observations (K x p). The group
# sums are also the check for missing values: only when one of them is not finite are
# the elements themselves examined. Without missing or non-finite values the vector is
# the matrix itself (no copy); otherwise the missing elements are left out, and a feature
# with an infinite value (or sums that overflow) is marked.
feature_elements <- function(y, group, st, need_f) {
  K <- st$K
  p <- st$p
  n <- st$n
  gi <- as.integer(group)
  base <- seq.int(0L, by = K, length.out = p)
  if (st$rows) {
    fg <- rep.int(base, n) + rep(gi, each = p)
    f <- if (need_f) rep.int(seq_len(p), n)
  } else {
    fg <- rep.int(base, rep.int(n, p)) + gi
    f <- if (need_f) rep.int(seq_len(p), rep.int(n, p))
  }
  sums <- code_sum(y, fg, st$pK)
  d <- list(y = y, fg = fg, f = f, sums = sums, non_finite = integer(), n_missing = 0,
            counts = matrix(rep.int(tabulate(gi, K), p), K, p))
  if (all(is.finite(sums))) return(d)
  bad <- which(!is.finite(y))
  nan <- is.na(y[bad])
  d$n_missing <- sum(nan)
  inf <- (fg[bad[!nan]] - 1L) %/% K + 1L
  if (length(bad)) {
    keep <- rep(TRUE, length(y))
    keep[bad] <- FALSE
    d$y <- y[keep]
    d$fg <- fg[keep]
    if (need_f) d$f <- f[keep]
    d$sums <- code_sum(d$y, d$fg, st$pK)
    d$counts <- matrix(tabulate(d$fg, st$pK), K, p)
  }
  over <- which(!is.finite(matrix(d$sums, K, p)), arr.ind = TRUE)[, 2L]
  d$non_finite <- unique(c(inf, over))
  d
}

# The elements of the features marked in `keep` (a logical per feature), renumbered
# 1..sum(keep) in their order, with `ids` the original numbers of the features kept; and
# the elements of the vectors given in `...` (returned under their names).
compact <- function(d, keep, K, ...) {
  extra <- list(...)
  if (all(keep)) return(c(d, extra))
  sel <- rep(keep, each = K)[d$fg]
  new_id <- cumsum(keep)
  f <- d$f[sel]
  d$fg <- d$fg[sel] - ((seq_along(keep) - new_id) * K)[f]
  d$f <- new_id[f]
  d$y <- d$y[sel]
  d$zero <- double(length(d$y))
  d$ids <- d$ids[keep]
  for (nm in names(extra)) d[[nm]] <- extra[[nm]][sel]
  d
}

# Least squares for every feature whose status is "ok", then the robust iteration or
# the variance model on the features that least squares leaves "ok". Results are K x p
# matrices (one column per feature, in the order of the codes) and vectors of length p;
# features that are not fitted hold NA.
fit_feature_set <- function(st, d, counts, n_f, status) {
  K <- st$K
  p <- st$p
  pK <- st$pK
  out <- list(locations = rep(NA_real_, pK), location_var = rep(NA_real_, pK),
              sigma2 = rep(NA_real_, pK), scale = rep(NA_real_, p),
              iterations = integer(p), converged = rep(FALSE, p),
              objective = rep(NA_real_, p), variance_factor = rep(NA_real_, p),
              gamma = NULL, status = status)
  fitted <- status == "ok"
  if (!any(fitted)) return(out)
  # the group means, as the mean kernel forms them (the sum divided by the count)
  means <- d$sums / as.vector(counts)
  d$sums <- NULL
  r <- .Call(C_resid, d$y, d$fg, means)
  rss <- matrix(.Call(C_w2, r, d$fg, pK), K, p)
  n_zero <- .colSums(rss == 0, K, p)
  status[fitted & n_zero == K] <- "constant"
  if (is_group_model(st)) status[fitted & n_zero > 0 & n_zero < K] <- "constant in a group"
  sigma2 <- column_sums(rss) / (n_f - K)
  fitted <- status == "ok"
  out$status <- status
  if (!any(fitted)) return(out)
  if (st$method == "ls" && is.null(st$Z)) {
    keep <- rep(fitted, each = K)
    out$locations[keep] <- means[keep]
    out$location_var[keep] <- (rep(sigma2, each = K) / as.vector(counts))[keep]
    out$sigma2[keep] <- rep(sigma2, each = K)[keep]
    out$scale[fitted] <- sqrt(sigma2[fitted])
    out$converged[fitted] <- TRUE
    return(out)
  }
  d$ids <- seq_len(p)
  d <- compact(d, fitted, K, r = r)
  r <- d$r
  d$r <- NULL
  if (is.null(d$zero)) d$zero <- double(length(d$y))
  ids <- d$ids
  kfg <- rep(fitted, each = K)
  lst <- st
  lst$p <- length(ids)
  lst$pK <- lst$p * K
  lcounts <- counts[, fitted, drop = FALSE]
  res <- if (is.null(st$Z))
    robust_features(lst, d, means[kfg], r, sigma2[fitted], lcounts, n_f[fitted]) else
    varmodel_features(lst, d, means[kfg], r, lcounts, n_f[fitted])
  keep <- res$status %in% c("ok", "no convergence")
  kept <- ids[keep]
  kfg_l <- rep(keep, each = K)
  kfg_g <- rep(seq_len(p) %in% kept, each = K)
  for (nm in c("locations", "location_var", "sigma2"))
    out[[nm]][kfg_g] <- res[[nm]][kfg_l]
  for (nm in c("scale", "objective", "variance_factor"))
    if (!is.null(res[[nm]])) out[[nm]][kept] <- res[[nm]][keep]
  out$iterations[ids] <- res$iterations
  out$converged[kept] <- res$converged[keep]
  if (!is.null(res$gamma)) {
    out$gamma <- matrix(NA_real_, ncol(st$Z), p)
    out$gamma[, kept] <- res$gamma[, keep]
  }
  out$status[ids] <- res$status
  out
}

# The positions of the K codes of each feature in `ids`.
code_index <- function(ids, K) rep((ids - 1L) * K, each = K) + seq_len(K)

# The saturated variance model, one variance per group.
is_group_model <- function(st) !is.null(st$Z) && isTRUE(st$group_model)

# Iteratively reweighted least squares with a common scale per feature, each iteration
# the steps of the one-response fit: the weights at the current scale, the weighted group
# means, the residuals and one step of the scale equation, started from the least-squares
# means and the scaled MAD of their residuals. A feature leaves the iteration when its
# locations and scale change by less than `tol` times its scale. The working vectors are
# cut down to the features still iterating (and renumbered) once these hold less than
# 3/4 of the elements; until then the features that have left are carried along and
# their new values ignored. All vectors here are those of the features given (st$p).
robust_features <- function(st, d, means, r, sigma2, counts, n_f) {
  K <- st$K
  P <- st$p
  s <- code_mad(r, d$f, P)
  low <- !(s > 0)
  s[low] <- sqrt(sigma2[low])
  status <- rep("ok", P)
  loc <- rep(NA_real_, P * K)
  scale <- rep(NA_real_, P)
  iterations <- integer(P)
  converged <- rep(FALSE, P)
  all_elements <- d
  d$ids <- seq_len(P)        # the working features, by their number here
  m <- means
  n_par <- n_f - K
  active <- rep(TRUE, P)     # of the working features
  for (it in seq_len(st$maxit)) {
    p <- length(d$ids)
    pK <- p * K
    w <- feature_weights(st$code, r, s, st$k, d)
    sw <- code_sum(w, d$fg, pK)
    m_new <- code_sum(w * d$y, d$fg, pK) / sw
    lost <- active & .colSums(matrix(sw == 0, K, p), K, p) > 0
    r <- .Call(C_resid, d$y, d$fg, m_new)
    s_new <- feature_scale_step(st$method, r, d, p, n_par, s, st$k_scale)
    broke <- active & !lost & !(is.finite(s_new) & s_new > 0)
    done <- active & !lost & !broke &
      column_max(matrix(abs(m_new - m), K, p)) <= st$tol * s & abs(s_new - s) <= st$tol * s
    done[is.na(done)] <- FALSE
    last <- it == st$maxit
    ids <- d$ids
    status[ids[lost]] <- "group without weight"
    status[ids[broke]] <- "scale step failed"
    iterations[ids[active]] <- it
    finish <- done | (last & active & !lost & !broke)
    if (any(finish)) {
      loc[code_index(ids[finish], K)] <- m_new[code_index(which(finish), K)]
      scale[ids[finish]] <- s_new[finish]
      converged[ids[done]] <- TRUE
    }
    m <- m_new
    s <- s_new
    active <- active & !done & !lost & !broke
    if (!any(active) || last) {
      status[ids[active]] <- "no convergence"
      break
    }
    if (sum(n_f[active]) < 0.75 * length(d$y)) {
      d <- compact(d, active, K, r = r)
      r <- d$r
      d$r <- NULL
      m <- m[rep(active, each = K)]
      s <- s[active]
      n_f <- n_f[active]
      n_par <- n_par[active]
      active <- rep(TRUE, length(d$ids))
    }
  }
  # The residuals at the final locations are those of each feature's last iteration.
  keep <- status %in% c("ok", "no convergence")
  d <- compact(all_elements, keep, K)
  n_k <- .colSums(counts, K, P)[keep]
  r <- .Call(C_resid, d$y, d$fg, loc[rep(keep, each = K)])
  tau <- objective <- rep(NA_real_, P)
  tau[keep] <- feature_variance_factor(st$code, r, d, sum(keep), n_k, K, scale[keep],
                                       st$k)
  objective[keep] <- feature_objective(st$code, r, d, sum(keep), scale[keep], st$k)
  list(locations = loc, sigma2 = rep(scale * scale, each = K),
       location_var = rep(scale * scale * tau, each = K) / as.vector(counts),
       scale = scale, iterations = iterations, converged = converged, status = status,
       objective = objective, variance_factor = tau)
}

# Effects of the locations, their standard errors and the overall level of every fitted
# feature, as finish_fit() forms them for one response: the balanced effects of the K
# locations (the matrix-effect kernel on the K x p locations) and the effect variances
# of feature_effect_variances().
finish_features <- function(st, res, counts, n_f, failed) {
  K <- st$K
  p <- st$p
  M <- matrix(res$locations, K, p)
  D <- matrix(res$location_var, K, p)
  effects <- .C(C_Anovabmean, M, K, p, seq_len(K), K, 1L, effects = double(K * p),
                residuals = double(K * p), NAOK = TRUE)$effects
  dim(effects) <- c(K, p)
  V <- matrix(NA_real_, K, p)
  ok <- !failed
  if (any(ok)) V[, ok] <- feature_effect_variances(D[, ok, drop = FALSE])
  list(coefficients = t(effects), se = t(sqrt(V)), intercept = column_sums(M) / K,
       locations = t(M), location_variances = t(D),
       group_variances = t(matrix(res$sigma2, K, p)), scale = res$scale,
       gamma = if (!is.null(res$gamma)) t(res$gamma), variance_design = st$Z,
       objective = res$objective, variance_factor = res$variance_factor,
       method = st$method, k = st$k, k_scale = if (is.null(st$Z)) st$k_scale else NA_real_,
       iterations = res$iterations, converged = res$converged, counts = t(counts),
       n = n_f, df.residual = n_f - K, tol = st$tol, maxit = st$maxit)
}

# Feature and group names on every per-feature result, and the inference.
name_features <- function(fit, feat, lev) {
  for (nm in c("coefficients", "se", "locations", "location_variances",
               "group_variances", "counts"))
    dimnames(fit[[nm]]) <- list(feat, lev)
  if (!is.null(fit$gamma)) dimnames(fit$gamma) <- list(feat, colnames(fit$variance_design))
  for (nm in c("intercept", "scale", "objective", "variance_factor", "iterations",
               "converged", "n", "df.residual"))
    names(fit[[nm]]) <- feat
  names(fit$status) <- feat
  fit$omnibus <- omnibus_test(fit)
  class(fit) <- "oneway_features"
  fit
}

# One warning for the whole call: how many features were not fitted, by reason, and how
# many did not converge.
warn_features <- function(status, fun) {
  tab <- table(status)
  bad <- tab[!names(tab) %in% c("ok", "no convergence") & tab > 0]
  nc <- tab[["no convergence"]]
  if (!length(bad) && !nc) return(invisible())
  parts <- character()
  if (length(bad))
    parts <- sprintf("%d of %d features not fitted (%s)", sum(bad), length(status),
                     paste(sprintf("%d %s", bad, names(bad)), collapse = ", "))
  if (nc) parts <- c(parts, sprintf("%d did not converge (see 'tol' and 'maxit')", nc))
  warning(sprintf("%s: %s; see the fit's 'status'", fun, paste(parts, collapse = "; ")),
          call. = FALSE)
}

# Whether the response of a formula is a matrix (the many-feature fit).
matrix_response <- function(formula, data) {
  if (!inherits(formula, "formula") || length(formula) != 3L) return(FALSE)
  lhs <- tryCatch(eval(formula[[2L]], data, environment(formula)),
                  error = function(e) NULL)
  is.matrix(lhs)
}

# The formula interface with a matrix response: response ~ group, the group taken from
# `data` or the formula's environment, `subset` selecting observations. Observations
# whose group is NA are left out; a missing value of the response is left out of its own
# feature only, unless `na.action` is given, which then applies to every feature
# (na.omit and na.exclude leave out every observation with a missing value, as lm() does
# with a matrix response; na.fail refuses missing values).
features_formula <- function(mcall, env) {
  fun <- "oneway_fit"
  formula <- eval(mcall$formula, env)
  data <- if (is.null(mcall$data)) NULL else eval(mcall$data, env)
  fenv <- environment(formula)
  rhs <- formula[[3L]]
  if (!(is.name(rhs) || (is.call(rhs) && !identical(rhs[[1L]], as.name("+")) &&
                         !identical(rhs[[1L]], as.name("*")) &&
                         !identical(rhs[[1L]], as.name(":")))))
    kfail(fun, "'formula' must have the form response ~ group, not %s",
          paste(deparse(formula), collapse = " "))
  y <- eval(formula[[2L]], data, fenv)
  group <- eval(rhs, data, fenv)
  extra <- as.list(mcall)[-1L]
  extra <- extra[setdiff(names(extra), c("formula", "data", "subset", "na.action"))]
  args <- lapply(extra, eval, envir = env)
  rows <- identical(args$features, "rows")
  n <- if (rows) ncol(y) else nrow(y)
  if (length(group) != n)
    kfail(fun, "'group' has %d elements, 'y' has %d observations (its %s): they must match",
          length(group), n, if (rows) "columns" else "rows")
  keep <- !is.na(group)
  if (!is.null(mcall$subset)) {
    sub <- eval(mcall$subset, data, fenv)
    if (is.logical(sub)) sub <- which(sub & !is.na(sub))
    inside <- rep(FALSE, n)
    inside[sub] <- TRUE
    keep <- keep & inside
  }
  if (!is.null(mcall$na.action)) {
    act <- eval(mcall$na.action, env)
    if (is.character(act)) act <- get(act, mode = "function", envir = env)
    miss <- if (rows) .colSums(is.na(y), nrow(y), n) > 0 else .rowSums(is.na(y), n, ncol(y)) > 0
    if (identical(act, stats::na.fail) && any(keep & miss | is.na(group)))
      kfail(fun, "'y' or 'group' has missing values and 'na.action' is na.fail")
    if (identical(act, stats::na.omit) || identical(act, stats::na.exclude))
      keep <- keep & !miss
  }
  dropped <- which(!keep)
  if (length(dropped)) {
    y <- if (rows) y[, keep, drop = FALSE] else y[keep, , drop = FALSE]
    group <- group[keep]
  }
  if (is.factor(group)) group <- droplevels(group)
  fit <- do.call(fit_features, c(list(y, group), fill_defaults(args), list(call = mcall)))
  if (length(dropped)) fit$na.action <- structure(dropped, class = "omit")
  fit$names <- c(response = paste(deparse(formula[[2L]]), collapse = " "),
                 group = paste(deparse(rhs), collapse = " "))
  fit
}

# The arguments of the one-response fit that the many-feature fit takes, with the
# defaults of oneway_fit.default().
fill_defaults <- function(args) {
  def <- formals(oneway_fit.default)
  for (nm in c("method", "k", "variance_model", "k_scale", "tol", "maxit"))
    if (is.null(args[[nm]]) && !nm %in% names(args)) args[nm] <- list(eval(def[[nm]]))
  args
}
