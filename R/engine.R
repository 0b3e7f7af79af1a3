# The engine of the one-way fit: the fit of p features of the same groups, one feature
# (the one-response fit, oneway_fit() of a vector) or many (the columns or rows of a
# matrix), in the steps of the algorithm in fit.R: centre the data (engine-units.R),
# least squares or the robust iteration (engine-robust-steps.R), the variance model
# (engine-varmodel.R, engine-varmodel-steps.R), the map back to the units of y.
#
# The data of the features are one long vector of elements in which each feature's
# elements stand in observation order (a matrix is never transposed or copied to be
# fitted); each element has the code fg = (feature - 1) * K + group and its feature f,
# and a reduction per feature and group is a group sum with the codes fg, one per
# feature a group sum with the codes f (engine-steps.R). Each iteration of a robust fit
# is a handful of such passes over the elements of the features still iterating; a
# feature that has converged, or failed, leaves the working vectors. A feature whose
# fit is impossible gets a status (and NA results) instead of stopping the call. An
# element that is NA is left out of its own feature only. One feature takes a path of
# its own through the same steps (fit_one_feature()): its codes are its groups, it has
# no feature codes (`f` is NULL), its per-feature values are scalars, nothing is
# compacted, and what would give it a status stops the fit with the reason.

feature_status_levels <- c("ok", "no convergence", "group without weight",
                           "group variance undefined", "constant",
                           "constant in a group", "too few observations", "empty group",
                           "no observations",
                           "non-finite value", "scale step failed",
                           "variance model failed", "variance heads to 0",
                           "no robust estimate",
                           "not representable")

# The statuses of features that have results.
fitted_status <- c("ok", "no convergence", "group without weight",
                   "group variance undefined")

# R collects garbage when its vector heap reaches a trigger that starts at 64 MB, so
# on data of a few MB the vectors that a fit allocates and drops (each pass over the
# elements allocates its result) would pile up to that trigger, many times the data.
# The many-feature fit by least squares or with a variance model collects the youngest
# generation, where those vectors are, after each chunk (and before the results of all
# the features are made at the first) and in its tests (about 1 to 2 ms a collection).
collect_young <- function() invisible(gc(full = FALSE))

# A collection of the youngest generation each time the working vectors allocated since
# the last one (as counted by the caller, in elements) reach `budget` elements: a robust
# fit with a variance model passes many times its chunk's elements through fresh vectors
# in one iteration (each probe of a group's root search is a pass), and without these
# collections that garbage piles up to R's trigger, which is set by everything in use.
young_collector <- function(budget) {
  used <- 0
  function(elements) {
    used <<- used + elements
    if (used >= budget) {
      used <<- 0
      collect_young()
    }
  }
}

# The fit of the features `cols` of y (its columns, or its rows with features = "rows"),
# with the prior weights `w` (NULL, a matrix in the layout of y or one weight per
# observation): the per-feature results of finish_features() for those features alone,
# and how many of their elements were missing.
fit_feature_block <- function(cols, st, y, group, w = NULL) {
  p <- length(cols)
  if (p != st$p) {
    y <- feature_columns(y, cols, st$rows)
    if (is.matrix(w)) w <- feature_columns(w, cols, st$rows)
  }
  st$p <- p
  st$pK <- p * st$K
  K <- st$K
  d <- feature_elements(y, group, st, w)
  counts <- d$counts
  d$counts <- NULL
  n_f <- as.integer(.colSums(counts, K, p))
  status <- rep("ok", p)
  status[d$non_finite] <- "non-finite value"
  set_status <- function(status, which, what) {
    status[which & status == "ok"] <- what
    status
  }
  status <- set_status(status, n_f == 0L, "no observations")
  status <- set_status(status, .colSums(counts == 0L, K, p) > 0, "empty group")
  few <- n_f <= K
  if (st$model$type != "equal") few <- few | .colSums(counts < 2L, K, p) > 0
  status <- set_status(status, few, "too few observations")
  out <- finish_features(st, fit_feature_set(st, d, counts, n_f, status), counts, n_f)
  out$missing <- d$n_missing
  out
}

# The features `cols` of a matrix of features (its columns, or its rows).
feature_columns <- function(x, cols, rows)
  if (rows) x[cols, , drop = FALSE] else x[, cols, drop = FALSE]

# The elements of the features as one vector in storage order, with each element's code
# `fg` = (feature - 1) * K + group and its feature `f` (kept in `st$codes`, when there,
# for the next chunk of as many features), and the numbers of observations
# (`counts`, K x p). The group sums of the elements are the check for missing values:
# only when one of them is not finite are the elements themselves examined. Without
# missing or non-finite values the vector is the matrix itself (no copy); otherwise the
# missing elements are left out, and a feature with an infinite value is marked. With
# prior weights `w` (a matrix in the layout of y, or one weight per observation) each
# element has its weight `pw` and its square root `sw`, and an element of weight 0 is
# left out of its feature as a missing one is (whatever its value).
feature_elements <- function(y, group, st, w = NULL) {
  K <- st$K
  p <- st$p
  n <- st$n
  gi <- as.integer(group)
  cache <- st$codes
  if (!is.null(cache) && identical(cache$p, p)) {
    fg <- cache$fg
    f <- cache$f
  } else {
    base <- seq.int(0L, by = K, length.out = p)
    if (st$rows) {
      fg <- rep(gi, each = p) + base
      f <- rep.int(seq_len(p), n)
    } else {
      fg <- rep.int(base, rep.int(n, p)) + gi
      f <- rep.int(seq_len(p), rep.int(n, p))
    }
    if (!is.null(cache)) {
      cache$p <- p
      cache$fg <- fg
      cache$f <- f
    }
  }
  d <- list(y = y, fg = fg, f = f, non_finite = integer(), n_missing = 0L,
            counts = matrix(rep.int(tabulate(gi, K), p), K, p), dense = TRUE, gi = gi)
  pw <- NULL
  zero <- integer()
  if (!is.null(w)) {
    pw <- if (is.matrix(w)) as.vector(w) else if (st$rows) rep(w, each = p) else
      rep.int(w, p)
    zero <- which(pw == 0)
  }
  bad <- if (all(is.finite(code_sum(y, fg, st$pK)))) integer() else which(!is.finite(y))
  if (length(zero) && length(bad)) bad <- bad[pw[bad] > 0]
  if (!length(bad) && !length(zero)) {
    if (!is.null(pw)) {
      d$pw <- pw
      d$sw <- sqrt(pw)
    }
    return(d)
  }
  nan <- is.na(y[bad])
  d$n_missing <- sum(nan)
  d$non_finite <- unique(f[bad[!nan]])
  keep <- rep(TRUE, length(y))
  keep[bad] <- FALSE
  keep[zero] <- FALSE
  d$y <- y[keep]
  d$fg <- fg[keep]
  d$f <- f[keep]
  if (!is.null(pw)) {
    d$pw <- pw[keep]
    d$sw <- sqrt(d$pw)
  }
  d$counts <- matrix(tabulate(d$fg, st$pK), K, p)
  d$dense <- FALSE
  d
}

# The elements of the features marked in `keep` (a logical per feature), renumbered
# 1..sum(keep) in their order, with `ids` the original numbers of the features kept; and
# the elements of the vectors given in `...` (returned under their names). The elements
# kept are found once (one pass over the features' codes) and every vector is then
# gathered at them, which costs the elements kept, not all of them.
compact <- function(d, keep, K, ...) {
  extra <- list(...)
  if (all(keep)) return(c(d, extra))
  at <- which(keep[d$f])
  new_id <- cumsum(keep)
  f <- d$f[at]
  d$fg <- d$fg[at] - ((seq_along(keep) - new_id) * K)[f]
  d$f <- new_id[f]
  if (!is.null(d$y)) d$y <- d$y[at]
  if (!is.null(d$z)) d$z <- d$z[at]
  if (!is.null(d$d)) d$d <- d$d[at]
  if (!is.null(d$pw)) {
    d$pw <- d$pw[at]
    d$sw <- d$sw[at]
  }
  d$zero <- double(length(at))
  d$dense <- FALSE
  d$ids <- d$ids[keep]
  for (nm in names(extra)) d[[nm]] <- extra[[nm]][at]
  d
}

# The positions of the K codes of each feature in `ids`.
code_index <- function(ids, K) rep((ids - 1L) * K, each = K) + seq_len(K)

# The per-feature (`pf`) and per-code (`pc`) parts of a list kept for the features in
# `keep`.
keep_features <- function(x, keep, K, pf = character(), pc = character()) {
  kc <- rep(keep, each = K)
  for (nm in pf) if (!is.null(x[[nm]])) x[[nm]] <- x[[nm]][keep]
  for (nm in pc) if (!is.null(x[[nm]])) x[[nm]] <- x[[nm]][kc]
  x
}

# The fit of every feature whose status is "ok" (oneway_fit.default, step by step),
# in z units: centre the data, then least squares, the robust iteration or the variance
# model. Results are per code (K per feature, in the order of the codes) and per
# feature, NA for the features without a fit.
fit_feature_set <- function(st, d, counts, n_f, status) {
  K <- st$K
  p <- st$p
  out <- list(status = status, iterations = integer(p), converged = rep(FALSE, p))
  todo <- status == "ok"
  if (!any(todo)) return(out)
  d$ids <- seq_len(p)
  d <- compact(d, todo, K)
  if (st$method != "ls" && is.null(d$zero)) d$zero <- double(length(d$y))
  lst <- st
  lst$p <- length(d$ids)
  lst$pK <- lst$p * K
  std <- centre_features(lst, d, counts[, todo, drop = FALSE])
  ls <- status[todo]
  ls[std$all_constant] <- "constant"
  if (st$model$type == "group") ls[!std$all_constant & std$any_constant] <- "constant in a group"
  status[todo] <- ls
  ok <- ls == "ok"
  out$status <- status
  if (!any(ok)) return(out)
  # the features that centring leaves "ok", renumbered; z = d / 2^e for the robust fits
  d$d <- std$d
  std$d <- NULL
  d <- compact(d, ok, K)
  if (!all(ok))
    std <- keep_features(std, ok, K, pf = c("e", "pre", "unit"), pc = c("median", "range"))
  lst$p <- length(d$ids)
  lst$pK <- lst$p * K
  lcounts <- counts[, d$ids, drop = FALSE]
  ln <- n_f[d$ids]
  # the sums of the prior weights per code, the counts without them
  wsum <- if (is.null(d$pw)) as.vector(lcounts) else code_sum(d$pw, d$fg, lst$pK)
  if (st$method != "ls") {
    d$z <- if (all(abs(std$e) <= 1000)) d$d * expand(2^-std$e, d) else
      scale2v(d$d, -std$e[d$f])
    d$d <- NULL
  }
  fit <- if (st$method == "ls") {
    switch(st$model$type, equal = features_ls(lst, d, std, lcounts, ln, wsum),
           group = features_ls_groups(lst, d, std, lcounts, ln, wsum),
           design = features_ls_design(lst, d, std, lcounts, ln, wsum))
  } else if (st$model$type == "equal") {
    features_robust(lst, d, std, lcounts, ln, wsum)
  } else {
    features_robust_varmodel(lst, d, std, lcounts, ln, wsum)
  }
  fit$ids <- d$ids
  fit$std <- std
  fit$status_all <- status
  fit$status_all[d$ids] <- fit$status
  fit
}

# The fit of one feature (the one-response fit, p = 1) by the steps of the fit of many:
# the data y with their groups as the elements' codes, no feature codes (`f` NULL, so
# that per-feature values are scalars and no element-length index vector is made), no
# compaction and no chunks. `std` is the centred data (centre_data()), `w` the prior
# weights or NULL. What would give a feature a status stops the fit instead, with the
# reason (one_feature_stop()). Returns the per-feature results of finish_features()
# (p = 1) with the engine's results (`res`: the residuals in z units, or d units for
# least squares, and the robust weights).
fit_one_feature <- function(st, y, box, w) {
  K <- st$K
  st$p <- 1L
  st$pK <- K
  st$rows <- FALSE
  st$stop <- one_feature_stop(st)
  # (the centred data are taken out of `box`, and the elements handed on in it, so that
  # the engine holds their only references and frees them once it no longer needs them)
  std <- box$std
  rm("std", envir = box)
  counts <- matrix(st$counts, K, 1L)
  wsum <- if (is.null(w)) st$counts else code_sum(w, st$group, K)
  d <- list(y = y, fg = st$group, f = NULL, pw = w, sw = if (!is.null(w)) sqrt(w),
            dense = TRUE)
  if (st$method == "ls") {
    d$d <- std$d
    std$d <- NULL
    res <- switch(st$model$type,
                  equal = features_ls(st, d, std, counts, st$n, wsum),
                  group = features_ls_groups(st, d, std, counts, st$n, wsum),
                  design = features_ls_design(st, d, std, counts, st$n, wsum))
    d <- NULL
    if (res$status == "constant in a group")
      kfail(st$fun, "'y' varies too little within level %s, next to the spread of the other groups, for its variance to be represented",
            encodeString(levels(st$group)[res$sigma2 == 0][1L], quote = "\""))
  } else {
    d$y <- NULL
    d$z <- scale2(std$d, -std$e)
    std$d <- NULL
    box$d <- d
    d <- NULL
    res <- if (st$model$type == "equal")
      features_robust(st, take_from(box, "d"), std, counts, st$n, wsum) else
        features_robust_varmodel(st, take_from(box, "d"), std, counts, st$n, wsum)
  }
  res$ids <- 1L
  res$std <- std
  fin <- finish_features(st, res, counts, st$n)
  if (fin$status == "not representable")
    kfail(st$fun, "the fitted locations or standard errors are not finite in the units of 'y': they exceed the range of double precision")
  list(fin = fin, r = res$r, weights = res$weights, std = std)
}

# The value `name` of the environment `box`, removed from it (so that the caller's
# argument is its only reference).
take_from <- function(box, name) {
  x <- box[[name]]
  rm(list = name, envir = box)
  x
}

# What stops the fit of one feature, where a feature of many gets a status: an error of
# the function the user called that says why.
one_feature_stop <- function(st) {
  function(reason, ...) {
    a <- list(...)
    switch(reason,
      `biweight undefined` = kfail(st$fun, "the biweight scale is not defined: only %d of the %d residuals are not 0, and its equation needs more than %s of them (n - K times E rho at k_scale = %s)",
                                   a$nonzero, a$n, format(a$target, digits = 4),
                                   format(st$k_scale)),
      `scale step` = kfail(st$fun, "the %s scale step gave %s at iteration %d",
                           if (st$code == 1L) "Huber" else "biweight",
                           show_value(a$value), a$it),
      `huber lost` = kfail(st$fun, "the Huber scale is not defined: %d of the %d residuals are 0 at locations that no longer move, and its equation has no positive root unless more than %s of them are not (n - K times E min(Z^2, k_scale^2) / k_scale^2 at k_scale = %s)",
                           a$zeros, a$n, format(a$n_par * huber_beta(st$k_scale) /
                                                  st$k_scale^2, digits = 4),
                           format(st$k_scale)),
      `no robust estimate` = kfail(st$fun, "no robust estimate exists: every residual lies beyond the rejection point of the weights"),
      score = kfail(st$fun, "the score of 'variance_model' is not finite at iteration %d", a$it),
      sinks = {
        many <- sum(a$sink) > 1L
        kfail(st$fun, "the variance of level%s %s heads to 0 at iteration %d: no residual of %s has a weight, and its objective falls without bound as its variance does (no M-estimate of 'variance_model' is reached from the groups' starting variances, from the largest of them, nor from above every root of its score)",
              if (many) "s" else "", level_list(levels(st$group)[a$sink]), a$it,
              if (many) "those groups" else "the group")
      },
      `group root` = {
        level <- encodeString(levels(st$group)[a$level], quote = "\"")
        switch(a$why,
               score = kfail(st$fun, "the score of 'variance_model' is not finite at iteration %d", a$it),
               zero = kfail(st$fun, "the robust variance of level %s has no estimate at iteration %d: every residual of the group is 0",
                            level, a$it),
               bracket = kfail(st$fun, "the robust variance of level %s: no bracket of its score's root in %d steps at iteration %d",
                               level, 4000L, a$it))
      })
  }
}

# Step 1 for every feature: centre_codes() of engine-units.R, centre_codes_ls() for
# least squares.
centre_features <- function(st, d, counts) {
  if (st$method == "ls")
    return(centre_codes_ls(d$y, d$fg, d$f, feature_first(st, d), st$K, st$p,
                           st$model$type))
  centre_codes(d$y, d$fg, d$f, as.vector(counts), st$K, st$p)
}

# The position of each code's first element among the elements: for the whole matrix
# (`dense`: no element left out), that of the first observation of the group in the
# feature's column or row; otherwise code_first() of the codes.
feature_first <- function(st, d) {
  if (!isTRUE(d$dense)) return(code_first(d$fg, st$pK))
  K <- st$K
  p <- st$p
  fi <- as.double(code_first(d$gi, K))
  if (st$rows) rep.int((fi - 1) * p, p) + rep(seq_len(p), each = K) else
    rep(seq.int(0, by = st$n, length.out = p), each = K) + rep.int(fi, p)
}

# Least squares on d = y - c_g, c_g the first observation of each group:
# the group means and their residuals in d units, the means and the sums of squares in
# z units (of the residuals times 2^-e, exactly). With prior weights, the weighted means
# sum_g(w d) / sum_g(w) (`wsum`) and the sums of squares of sqrt(w) r.
features_ls_means <- function(st, d, std, wsum) {
  m <- code_sum(if (is.null(d$pw)) d$d else d$pw * d$d, d$fg, st$pK) / wsum
  r <- .Call(C_resid, d$d, d$fg, m)
  e <- std$e
  m <- scale2f(m, -e, st$K)
  dim(m) <- c(st$K, st$p)
  rz <- feature_scale(r, -e, d, st)
  # (one feature keeps its residuals, in d units, for the one-response fit's object)
  if (!is.null(d$f)) r <- NULL
  list(m = m, rss = .Call(C_w2, if (is.null(d$sw)) rz else rz * d$sw, d$fg, st$pK), r = r)
}

# x * 2^e per element for an exponent e per feature (scale2v() of each element at its
# feature's exponent): for the whole matrix with the features in rows, whose elements
# run through the p features for each observation in turn, the p powers recycled along
# the elements.
feature_scale <- function(x, e, d, st) {
  if (all(e == 0)) return(x)
  if (all(abs(e) <= 1000)) {
    pw <- 2^e
    return(if ((isTRUE(d$dense) && st$rows) || is.null(d$f)) x * pw else x * pw[d$f])
  }
  scale2v(x, if (is.null(d$f)) e else e[d$f])
}

# Least squares with equal variances: the variance RSS / (n - K) per feature.
features_ls <- function(st, d, std, counts, n_f, wsum = as.vector(counts)) {
  K <- st$K
  ls <- features_ls_means(st, d, std, wsum)
  sigma2 <- column_sums(matrix(ls$rss, K)) / (n_f - K)
  out <- list(m = ls$m, scale = sqrt(sigma2), iterations = integer(st$p),
              converged = rep(TRUE, st$p), status = rep("ok", st$p), r_unit = rep(0, st$p),
              r = ls$r)
  # (the variances per feature: finish_features() forms sigma2 and sigma2 / n_g for the
  # groups of each feature; with prior weights, sigma2 / sum_g(w) per code here)
  if (is.null(d$pw)) return(c(out, list(sigma2_f = sigma2)))
  s2 <- rep(sigma2, each = K)
  c(out, list(sigma2 = s2, d = s2 / wsum))
}

# Iteratively reweighted least squares with a common scale per feature: from m = 0 and
# the scaled MAD of z, the new locations and scale from the residuals at the current
# ones (engine-robust-steps.R: the joint Newton step of the locations and the
# scale where it exists and shrinks, else the location step, the residuals and one step
# of the scale equation, for those features alone; a group whose weights sum to 0 keeps
# its location; from step accel_after on, a feature that converges slowly may jump
# ahead, accel_step()), until every location and the scale change by at most tol * s.
# The working vectors are cut down to the features still iterating (and renumbered) once
# these hold less than 3/4 of the elements; until then the features that have left are
# carried along and their new values ignored.
features_robust <- function(st, d, std, counts, n_f, wsum = as.vector(counts)) {
  K <- st$K
  P <- st$p
  one <- is.null(d$f)
  zw <- times_sw_of(d$z, d)
  s <- if (one) mad_of(zw) else code_median(abs(zw), d$f, P) / stats::qnorm(0.75)
  flat <- !(s > 0)
  if (any(flat))
    s[flat] <- sqrt(column_sums(matrix(.Call(C_w2, zw, d$fg, st$pK), K))[flat] /
                      (n_f[flat] - K))
  zw <- NULL
  # (the feature of every element, for the sums of Huber's scale step of one feature)
  if (one && st$code == 1L) d$ones <- rep.int(1L, length(d$z))
  # The steps keep the residuals from one step to the next and allocate some five
  # element-length vectors each; on long data (2^20 elements and more, one feature:
  # the chunks of many are smaller), where a step takes longer than a full collection,
  # some 40 ms, the garbage is collected after every step (a full collection: residuals
  # that survived a collection of the youngest generation would be garbage in an older
  # one) and halfway through the joint steps (the youngest generation), which keeps the
  # fit's peak within five times its data.
  young <- length(d$z) >= 2^20
  if (young) invisible(gc())
  status <- rep("ok", P)
  loc <- rep(NA_real_, P * K)
  scale <- rep(NA_real_, P)
  iterations <- integer(P)
  converged <- rep(FALSE, P)
  all_elements <- d
  d$ids <- seq_len(P)
  # (the iteration works on z alone: y is not carried through its compactions)
  d$y <- NULL
  r <- d$z
  m <- double(P * K)
  n_w <- n_f
  active <- rep(TRUE, P)
  prev <- location_start(P * K)
  js <- joint_start(P)
  pg <- progress_start(P, K)
  ac <- list(state = NULL)
  target <- biweight_scale_target(st$k_scale)
  for (it in seq_len(st$maxit)) {
    p <- length(d$ids)
    pK <- p * K
    joint <- NULL
    if (all(pg$calm)) {
      # (a calm feature takes no joint step: it is not formed when none would take it)
      js$was <- logical(p)
    } else if (st$code == 1L) {
      ks <- st$k_scale * s
      joint <- huber_joint_step(r, expand(2.5 / (st$k * s), d), expand(ks * ks, d), d$fg,
                                pK, K, n_w, n_w - K, s, st$k, st$k_scale, m, d$pw, d$sw,
                                young)
      js <- joint_use(joint, m, s, K, js)
      js$was <- js$was & !pg$calm
      if (young) collect_young()
    } else {
      try_joint <- tukey_joint_try(it, js, prev, K) & !pg$calm
      if (any(try_joint & active)) {
        joint <- tukey_joint_step(r, expand(st$k * s, d), expand(st$k_scale * s, d), d$fg,
                                  pK, K, n_w, n_w - K, s, st$k, st$k_scale, m, target,
                                  d$pw, d$sw, young)
        js <- joint_use(joint, m, s, K, js)
        js$was <- js$was & try_joint
        if (young) collect_young()
      } else {
        js$was <- logical(p)
      }
    }
    # the location and scale steps one after the other for the active features that do
    # not take their joint step: on all the elements when most do, else on those
    # features' elements alone
    need <- if (is.null(joint)) active else active & !js$was
    m_new <- if (is.null(joint)) m else joint$m
    s_new <- if (is.null(joint)) s else joint$s
    failed <- logical(p)
    if (!is.null(joint)) prev$newton[rep(js$was, each = K)] <- FALSE
    joint <- NULL
    n_need <- sum(need)
    if (n_need > 0L) {
      whole <- n_need >= 0.5 * p
      sub <- if (whole) d else compact(d, need, K, r = r)
      rs <- if (whole) r else sub$r
      sub$r <- NULL
      ps <- if (whole) p else n_need
      nc <- if (whole) TRUE else rep(need, each = K)
      pn <- list(G = prev$G[nc], newton = prev$newton[nc],
                 calm = if (any(pg$calm)) rep(pg$calm, each = K)[nc])
      mstep <- if (st$code == 1L)
        huber_location_step(rs, times_sw_of(rs, sub),
                            expand(2.5 / (st$k * s[need | whole]), sub), sub$fg, ps * K,
                            sub$pw, m[nc], pn) else
          tukey_location_step(rs, times_sw_of(rs, sub), expand(st$k * s[need | whole], sub),
                              sub$fg, ps * K, sub$pw, m[nc], pn)
      pn <- NULL
      r_step <- .Call(C_resid, sub$z, sub$fg, mstep$m)
      # (where every feature took the step, its residuals are those of the new
      # locations: the old ones go now, before the scale step)
      if (whole && all(need)) r <- r_step
      rs <- times_sw_of(r_step, sub)
      # (the residuals of the step are those of the new locations when every feature
      # took it)
      if (!whole || !all(need)) r_step <- NULL
      step <- features_scale_step(st, rs, sub, ps, n_w[need | whole], s[need | whole],
                                  active[need | whole], it)
      rs <- NULL
      sel <- if (whole) need else need[need]
      cs <- if (whole) rep(need, each = K) else TRUE
      m_new[rep(need, each = K)] <- mstep$m[cs]
      prev$G[rep(need, each = K)] <- mstep$G[cs]
      prev$newton[rep(need, each = K)] <- mstep$newton[cs]
      s_new[need] <- step$s[sel]
      failed[need] <- step$failed[sel]
      mstep <- step <- sub <- NULL
    } else {
      r_step <- NULL
    }
    r <- if (is.null(r_step)) .Call(C_resid, d$z, d$fg, m_new) else r_step
    r_step <- NULL
    if (young) invisible(gc())
    broke <- active & failed
    if (st$code == 1L) {
      # a Huber scale that shrinks at locations that no longer move, with too few
      # residuals that are not 0 for a positive root (huber_scale_lost())
      still <- active & !failed & s_new < s &
        .colSums(matrix(m_new == m, K, p), K, p) == K
      still[is.na(still)] <- FALSE
      if (any(still))
        broke <- broke | still & huber_scale_lost(times_sw_of(r, d), d$f, p, n_w - K,
                                                  st$k_scale)
      if (!is.null(st$stop) && any(broke))
        st$stop("huber lost", zeros = sum(r == 0), n = n_w, n_par = n_w - K)
    }
    # every location of a feature within tol * s (NA, as a missing maximum would be, when
    # one of them cannot be compared)
    tol_s <- st$tol * s
    near <- .colSums(matrix(abs(m_new - m) <= rep(tol_s, each = K), K, p), K, p) == K
    done <- active & !broke & near & abs(s_new - s) <= tol_s
    done[is.na(done)] <- FALSE
    last <- it == st$maxit
    ids <- d$ids
    status[ids[broke]] <- "scale step failed"
    iterations[ids[active]] <- it
    finish <- done | (last & active & !broke)
    pg <- progress_update(pg, it, m_new, m, s_new, s, K, st$tol)
    if (any(finish)) {
      loc[code_index(ids[finish], K)] <- m_new[code_index(which(finish), K)]
      scale[ids[finish]] <- s_new[finish]
      converged[ids[done]] <- TRUE
    }
    if (it >= accel_after - 2L) {
      ac <- accel_common(ac$state, it, m_new, m, s_new, s, K,
                         active & !done & !broke & !last)
      m_new <- ac$m
      s_new <- ac$s
      if (any(ac$moved)) r <- .Call(C_resid, d$z, d$fg, m_new)
    }
    m <- m_new
    s <- s_new
    active <- active & !done & !broke
    if (!any(active) || last) {
      status[ids[active]] <- "no convergence"
      break
    }
    if (sum(n_w[active]) < 0.75 * length(d$f)) {
      d <- compact(d, active, K, r = r)
      r <- d$r
      d$r <- NULL
      kc <- rep(active, each = K)
      m <- m[kc]
      prev <- list(G = prev$G[kc], newton = prev$newton[kc])
      js <- list(was = js$was[active], size = js$size[active])
      pg <- progress_keep(pg, active, K)
      ac$state <- accel_keep(ac$state, active)
      s <- s[active]
      n_w <- n_w[active]
      active <- rep(TRUE, length(d$ids))
    }
  }
  # the summary at the final locations and scales, whose residuals are those of each
  # feature's last iteration: the final weights, the variance factor, the objective and
  # the groups whose weights are all 0
  keep <- status != "scale step failed"
  r <- NULL
  d <- compact(all_elements, keep, K)
  all_elements <- NULL
  pk <- sum(keep)
  r0 <- .Call(C_resid, d$z, d$fg, loc[rep(keep, each = K)])
  # (one feature keeps its residuals, in z units, for the one-response fit's object)
  if (one) {
    d$z <- NULL
    z_unit <- r0
  }
  r <- times_sw_of(r0, d)
  r0 <- NULL
  sk <- scale[keep]
  tau <- objective <- rep(NA_real_, P)
  w <- feature_weights(st$code, r, sk, st$k, d)
  tau[keep] <- feature_variance_factor(st$code, r, d, pk, n_f[keep], K, sk, st$k)
  if (!is.null(st$stop) && !all(is.finite(tau[keep]))) st$stop("no robust estimate")
  objective[keep] <- feature_objective(st$code, r, d, pk, sk, st$k)
  r <- NULL
  rejected <- rep(FALSE, P * K)
  rejected[rep(keep, each = K)] <- !(code_sum(w, d$fg, pk * K) > 0)
  if (!one) w <- NULL
  status[keep & !is.finite(tau)] <- "no robust estimate"
  status[status == "ok" & .colSums(matrix(rejected, K), K, P) > 0] <- "group without weight"
  list(m = loc, scale = scale, sigma2 = rep(scale * scale, each = K),
       d = rep(scale * scale * tau, each = K) / wsum, iterations = iterations,
       converged = converged, status = status, objective = objective,
       variance_factor = tau, rejected = rejected, r_unit = std$e,
       r = if (one) z_unit, weights = if (one) w)
}

# The expectation of the biweight's rho at the standard normal, the right-hand side of
# its scale equation per degree of freedom (as the scale kernel forms it).
biweight_scale_target <- function(k) {
  k2 <- k * k
  2 * (1 - stats::pnorm(k)) + (3 / k2 * stats::pchisq(k2, 3) -
    9 * stats::pchisq(k2, 5) / k2^2 + 15 * stats::pchisq(k2, 7) / k2^3)
}

# One step of the scale equation per feature (p = K parameters), as a scale. The
# biweight's step counts the residuals beyond k_scale * s at the current scale s and has
# no positive root when those alone outweigh the target; the step is then taken again
# from 2s, 4s, ... (and at last from a scale that puts every residual inside) for those
# features, which leaves the fixed point unchanged; a feature whose non-zero residuals
# do not outnumber the target has no biweight scale.
features_scale_step <- function(st, r, d, p, n_f, s, active, it = NA_integer_) {
  K <- st$K
  s_new <- feature_scale_step(st$method, r, d, p, n_f - K, s, st$k_scale)
  failed <- !(is.finite(s_new) & s_new > 0)
  if (st$code == 2L && any(failed & active)) {
    again <- failed & active
    target <- (n_f - K) * biweight_scale_target(st$k_scale)
    nonzero <- n_f - if (is.null(d$f)) sum(r == 0) else tabulate(d$f[r == 0], p)
    if (!is.null(st$stop) && !(nonzero > target))
      st$stop("biweight undefined", nonzero = nonzero, n = n_f, target = target)
    again <- again & nonzero > target
    if (any(again)) {
      sub <- compact(d, again, K, r = r)
      rs <- sub$r
      ps <- sum(again)
      ns <- n_f[again]
      s_try <- s[again]
      got <- rep(NA_real_, ps)
      todo <- rep(TRUE, ps)
      for (doubling in 1:17) {
        s_try <- if (doubling < 17) 2 * s_try else
          2 * (if (is.null(sub$f)) max(abs(rs)) else code_max(abs(rs), sub$f, ps)) /
            st$k_scale
        val <- feature_tukey_scale(rs, sub, ps, ns - K, s_try, st$k_scale)
        hit <- todo & is.finite(val) & val > 0
        got[hit] <- val[hit]
        todo <- todo & !hit
        if (!any(todo)) break
      }
      # (the last value tried, for the message of a failed step)
      got[todo] <- val[todo]
      s_new[again] <- got
      failed <- !(is.finite(s_new) & s_new > 0)
    }
  }
  if (!is.null(st$stop) && any(failed & active))
    st$stop("scale step", value = s_new, it = it)
  list(s = s_new, failed = failed)
}

# Step 5 for every fitted feature: locations c_g + 2^e m_g (times
# 2^pre), effects as the matrix-effect kernel forms them from the locations, standard
# errors of the effects in z units (feature_effect_variances()) times 2^e, variances
# times 4^e. A feature whose results do not fit in double precision gets its status.
# The work is done in the layout of the results, features x groups: the per-code results
# of the fit (K x p, in the order of the codes) are transposed once, and every step is a
# vector operation over the features for each group, with the powers of two formed once
# per feature.
finish_features <- function(st, res, counts, n_f) {
  K <- st$K
  p <- st$p
  blank <- function(x = NA_real_) matrix(x, p, K)
  # (the features x groups results are made NA, or FALSE, where no feature is placed)
  M <- D <- DZ <- S2 <- S2Z <- E <- SE <- med <- mz <- NULL
  scale <- objective <- tau <- intercept <- rep(NA_real_, p)
  status <- res$status_all
  if (is.null(status)) status <- res$status
  iterations <- res$iterations
  converged <- res$converged
  gamma <- NULL
  rejected <- undefined <- NULL
  unit <- e <- pre <- rep(NA_real_, p)
  ids <- res$ids
  if (length(ids)) {
    iterations <- integer(p)
    converged <- rep(FALSE, p)
    std <- res$std
    keep <- res$status %in% fitted_status
    ids_k <- ids[keep]
    pk <- length(ids_k)
    every <- pk == p
    kc <- rep(keep, each = K)
    # a per-code result of the fitted features as a features x groups matrix
    rows_of <- function(v) {
      if (!all(keep)) return(t(matrix(v[kc], K, pk)))
      if (identical(dim(v), c(K, pk))) t(v) else t(matrix(v, K, pk))
    }
    # the rows `ids_k` of a features x groups result
    place <- function(to, x) {
      if (every) return(x)
      if (is.null(to)) to <- blank(if (is.logical(x)) FALSE else NA_real_)
      to[ids_k, ] <- x
      to
    }
    u <- std$unit[keep]
    ek <- std$e[keep]
    prek <- std$pre[keep]
    pu <- power2(u)
    pu2 <- power2(2 * u)
    medk <- rows_of(std$median)
    mzk <- rows_of(res$m)
    Mk <- scale2r(medk + scale2r(mzk, ek), prek)
    top <- row_top(Mk, 2^1000)
    pe <- rep(0, pk)
    big <- top >= 2^1000
    pe[big] <- pow2_exponent_v(top[big]) - 990
    Ek <- scale2r(row_effects(scale2r(Mk, -pe)), pe)
    if (is.null(res$sigma2_f)) {
      Dz <- rows_of(res$d)
      S2z <- rows_of(res$sigma2)
    } else {
      # one variance per feature: sigma2 for every group, over n_g for the locations
      S2z <- matrix(res$sigma2_f[keep], pk, K)
      Dz <- S2z / t(if (every) counts else counts[, ids_k, drop = FALSE])
    }
    SEk <- scale2r(sqrt(feature_effect_variances(Dz)), pu)
    # (the sums only test whether every value is finite, without a pass per test)
    bad <- if (is.finite(sum(SEk)) && is.finite(sum(Mk))) logical(pk) else
      .rowSums(!is.finite(SEk) | !is.finite(Mk), pk, K) > 0
    M <- place(M, Mk)
    E <- place(E, Ek)
    SE <- place(SE, SEk)
    D <- place(D, scale2r(Dz, pu2))
    DZ <- place(DZ, Dz)
    S2Z <- place(S2Z, S2z)
    S2 <- place(S2, scale2r(S2z, pu2))
    if (!is.null(res$scale)) scale[ids_k] <- scale2v(res$scale[keep], u)
    if (!is.null(res$objective)) objective[ids_k] <- res$objective[keep]
    if (!is.null(res$variance_factor)) tau[ids_k] <- res$variance_factor[keep]
    intercept[ids_k] <- features_mean(Mk)
    if (!is.null(res$gamma)) {
      gamma <- matrix(NA_real_, p, nrow(res$gamma))
      gamma[ids_k, ] <- t(res$gamma[, keep, drop = FALSE])
    }
    if (!is.null(res$rejected)) rejected <- place(rejected, rows_of(res$rejected))
    if (!is.null(res$undefined)) undefined <- place(undefined, rows_of(res$undefined))
    med <- place(med, medk)
    mz <- place(mz, mzk)
    e[ids_k] <- ek
    pre[ids_k] <- prek
    unit[ids_k] <- u
    iterations[ids] <- res$iterations
    converged[ids_k] <- res$converged[keep]
    if (any(bad)) {
      out <- ids_k[bad]
      status[out] <- "not representable"
      M[out, ] <- E[out, ] <- SE[out, ] <- D[out, ] <- DZ[out, ] <- S2[out, ] <- S2Z[out, ] <- NA
      scale[out] <- intercept[out] <- NA
    }
  }
  if (is.null(M)) M <- D <- DZ <- S2 <- S2Z <- E <- SE <- med <- mz <- blank()
  if (is.null(rejected)) rejected <- blank(FALSE)
  if (is.null(undefined)) undefined <- blank(FALSE)
  list(status = status,
       coefficients = E, se = SE, intercept = intercept, locations = M,
       location_variances = D, group_variances = S2, scale = scale,
       gamma = gamma, variance_model = st$model$type,
       variance_design = st$model$Z, objective = objective, variance_factor = tau,
       method = st$method, k = st$k, k_scale = st$k_scale, iterations = iterations,
       converged = converged, rejected = rejected,
       variance_undefined = undefined, counts = t(counts), n = n_f,
       df.residual = n_f - K, tol = st$tol, maxit = st$maxit,
       units = c(list(median = med, m = mz, e = e, pre = pre, unit = unit),
                 # the variances in the features' units, kept (for the features whose
                 # unit is far from 1, NA for the others) only where those of y are
                 # not exact powers of two away from them (fit_variances()); for one
                 # feature always (the one-response object keeps them)
                 if (is.null(st$stop)) far_variances(unit, DZ, S2Z) else
                   list(dz = DZ, s2z = S2Z)))
}

# The variances in the features' own units of the features whose unit 2^unit is so far
# from 1 that those in the units of y may have over- or underflowed (NA rows for the
# others); none when there is no such feature.
far_units <- function(unit) !is.na(unit) & abs(unit) > 256

far_variances <- function(unit, dz, s2z) {
  far <- far_units(unit)
  if (!any(far)) return(NULL)
  dz[!far, ] <- NA
  s2z[!far, ] <- NA
  list(dz = dz, s2z = s2z)
}

# The location variances and the group variances of a many-feature fit in the
# features' own units, for the features `at` (all by default): those in the units of y
# over 2^(2 unit), exactly, and those the fit kept for features of units far from 1.
fit_variances <- function(fit, at = NULL) {
  u <- fit$units
  pick <- function(X) if (is.null(at)) X else X[at, , drop = FALSE]
  # (a block of features for the inference holds them in its units: feature_rows())
  if (is.null(fit$location_variances)) return(list(dz = pick(u$dz), s2z = pick(u$s2z)))
  unit <- if (is.null(at)) u$unit else u$unit[at]
  far <- far_units(unit)
  unit[is.na(unit)] <- 0
  pw <- power2(-2 * unit)
  out <- list(dz = scale2r(pick(fit$location_variances), pw),
              s2z = scale2r(pick(fit$group_variances), pw))
  if (any(far) && !is.null(u$dz)) {
    far <- which(far)
    out$dz[far, ] <- pick(u$dz)[far, ]
    out$s2z[far, ] <- pick(u$s2z)[far, ]
  }
  out
}

# One group's column of the location variances (`what` "dz") or of the group variances
# ("s2z") in the features' own units.
fit_variance_column <- function(fit, g, what) {
  u <- fit$units
  unit <- u$unit
  far <- far_units(unit)
  unit[is.na(unit)] <- 0
  given <- if (what == "dz") fit$location_variances else fit$group_variances
  out <- scale2v(given[, g], -2 * unit)
  if (any(far) && !is.null(u[[what]])) out[far] <- u[[what]][far, g]
  out
}

# The mean of the K locations of every feature (the rows of M), with a power-of-two
# scaling of a feature whose locations are so large that the sum could overflow (the
# scaling is exact, so the bits are those of the plain sum whenever that is finite).
features_mean <- function(M) {
  top <- row_top(M, 2^990)
  e <- rep(0, nrow(M))
  big <- top >= 2^990
  e[big] <- pow2_exponent_v(top[big]) - 980
  scale2v(row_sums(scale2r(M, -e)) / ncol(M), e)
}
