# The many-feature entry of the one-way fit: `oneway_fit(Y, g)` with observations in
# the rows of Y and features in its columns (as lm() takes a matrix response), or with
# features = "rows" for the features-in-rows layout of expression data, and the formula
# interface with a matrix response. Its arguments are checked once for all features;
# the features are fitted by the engine (engine.R) in chunks, in this process or on
# workers and out of memory (parallel.R), whose results are placed into those of the
# fit; the call ends with one warning that counts the features without a fit.

fit_features <- function(y, group, method, k, variance_model, k_scale, tol, maxit,
                         features = c("columns", "rows"), chunk_size = NULL,
                         parallel = NULL, BPPARAM = NULL, moderate = TRUE,
                         weights = NULL, ..., call = NULL) {
  fun <- "oneway_fit"
  check_no_extra(fun, ...)
  parallel <- check_bpparam(parallel, BPPARAM, fun)
  if (missing(group))
    kfail(fun, "'group' is missing: give the group of every observation (or a formula response ~ group)")
  method <- check_method(method, c("ls", "huber", "tukey"), fun)
  features <- check_method(features, c("columns", "rows"), fun, "features")
  rows <- features == "rows"
  delayed <- is_delayed(y)
  if (delayed) check_delayed_y(y, fun) else if (!(is.numeric(y) || is.logical(y)) ||
                                                is.factor(y) || length(dim(y)) != 2L)
    kfail(fun, "'y' must be a numeric vector or matrix, not %s", fit_value(y))
  if (!delayed && !is.double(y)) storage.mode(y) <- "double"
  n <- if (rows) ncol(y) else nrow(y)
  p <- if (rows) nrow(y) else ncol(y)
  if (p < 1L)
    kfail(fun, "'y' has no features (no %s)", if (rows) "rows" else "columns")
  if ((is.factor(group) || (is.null(dim(group)) && is.atomic(group))) &&
      length(group) != n)
    group_length_fail(fun, length(group), y, rows)
  weights <- check_feature_weights(weights, y, n, rows, fun)
  na <- drop_na_groups(y, group, rows, weights)
  y <- na$y
  group <- na$group
  weights <- na$weights
  n <- n - length(na$dropped)
  g <- check_fit_group(group, n, fun)
  group <- g$group
  K <- g$K
  model <- check_variance_model(variance_model, group, g$counts, fun)
  tc <- check_fit_constants(method, k, k_scale, model$type != "equal", fun)
  tol <- check_fit_tol(tol, fun)
  maxit <- check_fit_maxit(maxit, fun)
  moderate <- check_moderate(moderate, fun)
  backend <- check_parallel(parallel, fun)
  chunk_given <- !is.null(chunk_size)
  chunk_size <- if (chunk_given) check_chunk_size(chunk_size, fun) else
    default_chunk_size(n, p, method)
  if (as.double(p) * K > .Machine$integer.max)
    kfail(fun, "'y' has %d features in %d groups: more than %d feature-group pairs", p, K,
          .Machine$integer.max)
  st <- list(K = K, p = p, n = n, pK = p * K, method = method,
             code = if (method == "ls") 0L else method_code(method), k = tc$k,
             k_scale = tc$k_scale, tol = tol, maxit = maxit, model = model,
             rows = rows, fun = fun)

  # Each chunk's results go into the results of the fit as soon as they are there
  # (what bind_feature_blocks() makes of all the chunks' results at once), and the
  # chunk's garbage is collected before the next one starts (see collect_young()).
  # The results are held in an environment and named there, each taken out of it while
  # it is written (so that it has a single reference and is written in place).
  young <- FALSE
  if (backend$type != "none" || delayed || is_delayed(weights)) {
    # on workers or out of memory (parallel.R): the chunks' results bound
    bound <- fit_features_apart(y, st, group, if (chunk_given) chunk_size, backend,
                                weights = weights)
    box <- list2env(bound, parent = emptyenv())
    box$names <- names(bound)
    bound <- NULL
  } else {
    blocks <- feature_blocks(p, chunk_size)
    box <- new.env(parent = emptyenv())
    # the codes of the elements of a chunk, the same for every chunk of its size
    st$codes <- new.env(parent = emptyenv())
    # (not after the chunks of the robust fit with equal variances: it allocates many
    # times its data in every chunk, so R collects during the chunk anyway, and a
    # collection per chunk would only cost)
    young <- length(blocks) > 1L && (method == "ls" || model$type != "equal")
    # (and within the iterations of the robust variance models, on data of more than
    # 2^22 elements: on less, R's initial trigger of 64 MB sets the peak whatever they
    # collect, and the collections would only cost)
    if (young && method != "ls" && as.double(n) * p > 2^22)
      st$collect <- young_collector(as.double(n) * p / 8)
    for (i in seq_along(blocks)) {
      part <- fit_feature_block(blocks[[i]], st, y, group, weights)
      # (the first block's results are placed into results made for all the features:
      # the block's garbage goes before those are made)
      if (young && i == 1L) collect_young()
      place_block(box, part, blocks[[i]], p)
      part <- NULL
      if (young) collect_young()
    }
  }
  names_of <- if (rows) rownames(y) else colnames(y)
  # the features' names (made unique, as the rows of a table need), else their numbers
  feat <- if (is.null(names_of)) as.character(seq_len(p)) else make.unique(names_of)
  lev <- levels(group)
  box$status <- factor(box$status, levels = feature_status_levels)
  for (nm in c("coefficients", "se", "locations", "location_variances",
               "group_variances", "counts", "rejected", "variance_undefined", "gamma",
               "intercept", "scale", "objective", "variance_factor", "iterations",
               "converged", "n", "df.residual", "status")) {
    to <- box[[nm]]
    if (is.null(to)) next
    rm(list = nm, envir = box)
    if (is.matrix(to)) {
      dimnames(to) <- list(feat, if (nm != "gamma" || box$variance_model == "group") lev else
        colnames(box$variance_design))
    } else {
      names(to) <- feat
    }
    assign(nm, to, envir = box)
    to <- NULL
  }
  fit <- mget(box$names, envir = box)
  rm(list = ls(box, all.names = TRUE), envir = box)
  fit$y <- y
  fit$group <- group
  fit$weights <- weights
  fit$features <- features
  if (!is.null(call)) call[[1L]] <- as.name("oneway_fit")
  fit$call <- call
  if (length(na$dropped)) fit$na.action <- structure(na$dropped, class = "omit")
  if (young) collect_young()
  fit$reference <- features_reference(fit)
  fit$prior <- features_prior(fit, fit$reference, moderate)
  if (young) collect_young()
  fit$omnibus <- omnibus_test(fit)
  class(fit) <- "oneway_features"
  warn_features(fit$status, fun)
  fit
}

# The working memory of a fit is a fixed multiple of the elements of the features fitted
# together (some 20 to 30 element-length vectors live at its peak, and least squares
# allocates some 30 in a chunk): without `chunk_size`, the features are fitted in
# chunks of at most 2^16 elements (and at least one feature), which bounds that working
# memory by about 30 * 8 * 2^16 bytes (16 MB) whatever the size of the data; least
# squares, whose garbage is collected after each chunk, takes chunks of at most
# max(2^13, min(2^16, n * p / 16)) elements, so that a chunk's garbage stays near the
# size of the data (on 20,000 features of 24 observations the fit peaks near 3.4 times
# its data with these chunks, near 3.1 with half their size and 15 with one chunk).
default_chunk_size <- function(n, p, method) {
  elements <- if (method == "ls") max(2^13, min(2^16, as.double(n) * p / 16)) else 2^16
  max(1L, min(p, as.integer(elements %/% max(1L, n))))
}

# The features split into blocks of at most `size` consecutive features: a list of
# their numbers. Every feature's fit depends on its own data alone, so the blocks can
# be fitted in any order, in any process, and bound together with the same bits.
feature_blocks <- function(p, size) {
  size <- max(1L, min(as.integer(size), p))
  start <- seq.int(1L, p, by = size)
  lapply(start, function(a) a:min(p, a + size - 1L))
}

# The results of the blocks of features bound in their order into the results of one
# fit: per-feature matrices by rows, per-feature vectors end to end, the options of the
# fit once, the missing elements summed. A block without any fitted feature has no
# variance parameters; its rows of them are NA.
bind_feature_blocks <- function(parts) {
  if (length(parts) == 1L) return(parts[[1L]])
  box <- new.env(parent = emptyenv())
  first <- 1L
  total <- sum(vapply(parts, function(x) length(x$status), 1L))
  for (part in parts) {
    n <- length(part$status)
    place_block(box, part, seq.int(first, length.out = n), total)
    first <- first + n
  }
  mget(box$names, envir = box)
}

# The results of one block of features (`part`, for the features `cols` of `p`) placed
# into the results of the fit held in the environment `box` (empty before the first
# block; `box$names` the names of the results, in their order), in place: per-feature
# matrices by rows, per-feature vectors by elements, the options of the fit once, the
# missing elements summed. A result is made for all features at the first block that
# has it, NA (of its type) for the features not placed yet, so a block without any
# fitted feature, which has no variance parameters, leaves their rows NA.
place_block <- function(box, part, cols, p) {
  once <- c("variance_model", "variance_design", "method", "k", "k_scale", "tol", "maxit")
  blank <- function(x) if (is.matrix(x)) x[rep(NA_integer_, p), , drop = FALSE] else
    x[rep(NA_integer_, p)]
  first <- is.null(box$names)
  if (first && length(cols) == p) {
    # the only block: its results are those of the fit, each moved out of the block's
    # list (so that the environment holds its only reference)
    box$names <- names(part)
    for (nm in names(part)) {
      assign(nm, part[[nm]], envir = box)
      part[nm] <- list(NULL)
    }
    return(invisible(box))
  }
  if (first) box$names <- names(part)
  for (nm in names(part)) {
    x <- part[[nm]]
    if (first && (nm %in% once || nm == "missing" || is.null(x))) {
      assign(nm, x, envir = box)
      next
    }
    if (nm %in% once) next
    if (nm == "missing") {
      box$missing <- box$missing + x
      next
    }
    if (is.null(x)) next
    # the result is taken out of `box` while its rows are written, so that it has one
    # reference and is written in place
    to <- box[[nm]]
    if (is.null(to)) to <- if (is.list(x)) lapply(x, blank) else blank(x) else
      rm(list = nm, envir = box)
    if (is.list(x)) {
      for (inner in names(x)) {
        # (a result that an earlier block did not have starts as NA for all features)
        if (is.null(to[[inner]])) to[[inner]] <- blank(x[[inner]])
        if (is.matrix(x[[inner]])) to[[inner]][cols, ] <- x[[inner]] else
          to[[inner]][cols] <- x[[inner]]
      }
    } else if (is.matrix(x)) {
      to[cols, ] <- x
    } else {
      to[cols] <- x
    }
    assign(nm, to, envir = box)
    to <- NULL
  }
  invisible(box)
}

# One warning for the whole call: how many features were not fitted, by reason, and how
# many did not converge.
warn_features <- function(status, fun) {
  tab <- stats::setNames(tabulate(status, nlevels(status)), levels(status))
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
  is.matrix(lhs) || is_delayed(lhs)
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
  extra <- extra[setdiff(names(extra), c("formula", "data", "subset", "na.action", "weights"))]
  args <- lapply(extra, eval, envir = env)
  # (the weights, as the group, are looked up in `data` first, as lm() does)
  if (!is.null(mcall$weights)) args["weights"] <- list(eval(mcall$weights, data, fenv))
  rows <- identical(args$features, "rows")
  n <- if (rows) ncol(y) else nrow(y)
  if (length(group) != n) group_length_fail(fun, length(group), y, rows)
  keep <- !is.na(group)
  inside <- rep(TRUE, n)
  exclude <- FALSE
  if (!is.null(mcall$subset)) {
    sub <- eval(mcall$subset, data, fenv)
    if (is.logical(sub)) sub <- which(sub & !is.na(sub))
    inside <- rep(FALSE, n)
    inside[sub] <- TRUE
    keep <- keep & inside
  }
  if (!is.null(mcall$na.action)) {
    if (is_delayed(y))
      kfail(fun, "'na.action' is not taken with a DelayedArray response: a missing value is left out of its own feature")
    act <- eval(mcall$na.action, env)
    if (is.character(act)) act <- get(act, mode = "function", envir = env)
    miss <- if (rows) .colSums(is.na(y), nrow(y), n) > 0 else .rowSums(is.na(y), n, ncol(y)) > 0
    if (identical(act, stats::na.fail) && any(keep & miss | is.na(group)))
      kfail(fun, "'y' or 'group' has missing values and 'na.action' is na.fail")
    exclude <- identical(act, stats::na.exclude)
    if (identical(act, stats::na.omit) || exclude) {
      if (any(keep) && !any(keep & !miss)) {
        na_count <- if (rows) .rowSums(is.na(y[, keep, drop = FALSE]), nrow(y), sum(keep)) else
          .colSums(is.na(y[keep, , drop = FALSE]), sum(keep), ncol(y))
        empty <- which(na_count == sum(keep))
        kfail(fun, "every observation has a missing value, so that 'na.action' leaves none%s: leave 'na.action' out to leave each feature's missing values out of that feature alone",
              if (length(empty)) sprintf(" (feature %s is NA in every observation)",
                                          empty[1L]) else "")
      }
      keep <- keep & !miss
    }
  }
  dropped <- which(!keep)
  if (length(dropped)) {
    y <- if (rows) y[, keep, drop = FALSE] else y[keep, , drop = FALSE]
    group <- group[keep]
    args$weights <- keep_observations(args$weights, keep, rows, n)
  }
  if (is.factor(group)) group <- droplevels(group)
  fit <- do.call(fit_features, c(list(y, group), fill_defaults(args)))
  mcall[[1L]] <- as.name("oneway_fit")
  fit$call <- mcall
  # (na.exclude, as lm() has it, records the observations of the subset left out for
  # missing values, and the residuals and fitted values are padded to the subset's rows)
  if (exclude && any(inside & !keep)) {
    fit$na.action <- structure(which((!keep)[inside]), class = "exclude")
  } else if (length(dropped)) {
    fit$na.action <- structure(dropped, class = "omit")
  }
  fit$names <- c(response = paste(deparse(formula[[2L]]), collapse = " "),
                 group = paste(deparse(rhs), collapse = " "))
  fit
}

# The observations marked in `keep` (of n) of prior weights of a many-feature fit: of a
# vector with one weight per observation, or of a matrix in the layout of the data
# (`rows`: observations in columns). Weights of another shape are left for the fit to
# refuse.
keep_observations <- function(w, keep, rows, n) {
  if (is.null(w)) return(NULL)
  if (is.null(dim(w))) return(if (length(w) == n) w[keep] else w)
  if (length(dim(w)) != 2L || dim(w)[if (rows) 2L else 1L] != n) return(w)
  if (rows) w[, keep, drop = FALSE] else w[keep, , drop = FALSE]
}

# The arguments of the one-response fit that the many-feature fit takes, with the
# defaults of oneway_fit.default().
fill_defaults <- function(args) {
  def <- formals(oneway_fit.default)
  for (nm in c("method", "k", "variance_model", "k_scale", "tol", "maxit"))
    if (is.null(args[[nm]]) && !nm %in% names(args)) args[nm] <- list(eval(def[[nm]]))
  args
}
