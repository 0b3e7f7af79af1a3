# The many-feature fit of the containers of expression data, with features in rows as
# they hold them: a SummarizedExperiment (an assay chosen by `assay`, by name or index,
# the first by default; its colData the samples' data, its rowData the annotation), an
# ExpressionSet (exprs, pData, fData) and limma's EList (E, targets, genes; its precision
# weights `weights`). `group` names a column of the samples' data or is a vector, and the
# formula interface takes `container ~ group` (or `~ group` with the container as `data`),
# the group looked up in the samples' data first. The annotation goes into the fit (as
# `annotation`) and from there into the top table. The container's packages stay
# suggested: they are loaded only to read such an object.

# The kind of container y is, or NULL (without loading any package for other values).
container_kind <- function(y) {
  if (inherits(y, "EList")) return("EList")
  if (!isS4(y)) return(NULL)
  if (inherits(y, "SummarizedExperiment")) return("SummarizedExperiment")
  if (inherits(y, "ExpressionSet")) return("ExpressionSet")
  NULL
}

# The package that reads a container of the kind, loaded, or a clear error.
need_container_package <- function(pkg, kind, fun) {
  if (!requireNamespace(pkg, quietly = TRUE))
    kfail(fun, "'y' is %s, but the package %s, which reads it, is not installed",
          container_noun(kind), pkg)
  invisible(TRUE)
}

container_noun <- function(kind) paste(if (kind == "SummarizedExperiment") "a" else "an", kind)

# The parts of a container: its data (features in rows), the samples' data, the
# annotation of the features and the precision weights (NULL where there are none).
container_parts <- function(y, kind, assay, fun) {
  if (kind == "SummarizedExperiment") {
    need_container_package("SummarizedExperiment", kind, fun)
    an <- SummarizedExperiment::assayNames(y)
    na <- length(SummarizedExperiment::assays(y))
    if (!na) kfail(fun, "'y' is a SummarizedExperiment without assays")
    if (is.null(assay)) assay <- 1L
    ok <- if (is.character(assay)) length(assay) == 1L && assay %in% an else
      is.numeric(assay) && length(assay) == 1L && !is.na(assay) && assay %in% seq_len(na)
    if (!ok)
      kfail(fun, "'assay' must name an assay of 'y' (%s) or be its number, 1 to %d; not %s",
            if (length(an)) paste(encodeString(an, quote = "\""), collapse = ", ") else "unnamed",
            na, show_value(assay))
    return(list(y = SummarizedExperiment::assay(y, assay, withDimnames = TRUE),
                samples = as.data.frame(SummarizedExperiment::colData(y)),
                annotation = as.data.frame(SummarizedExperiment::rowData(y)),
                weights = NULL, samples_name = "colData"))
  }
  if (!is.null(assay) && kind != "ExpressionSet")
    kfail(fun, "'assay' chooses an assay of a SummarizedExperiment or an ExpressionSet; 'y' is %s",
          container_noun(kind))
  if (kind == "ExpressionSet") {
    need_container_package("Biobase", kind, fun)
    an <- Biobase::assayDataElementNames(y)
    if (is.null(assay)) assay <- "exprs"
    if (!(is.character(assay) && length(assay) == 1L && assay %in% an))
      kfail(fun, "'assay' must name an element of the assayData of 'y' (%s), not %s",
            paste(encodeString(an, quote = "\""), collapse = ", "), show_value(assay))
    return(list(y = Biobase::assayDataElement(y, assay), samples = Biobase::pData(y),
                annotation = Biobase::fData(y), weights = NULL, samples_name = "pData"))
  }
  E <- y$E
  if (!is.matrix(E))
    kfail(fun, "'y' is an EList without a matrix of expression values 'E'")
  list(y = E, samples = if (is.null(y$targets)) data.frame(row.names = seq_len(ncol(E))) else
    as.data.frame(y$targets), annotation = if (!is.null(y$genes)) as.data.frame(y$genes),
    weights = y$weights, samples_name = "targets")
}

# The groups of the samples: the column of the samples' data that `group` names, or the
# vector `group`.
container_group <- function(group, parts, fun) {
  n <- ncol(parts$y)
  if (is.character(group) && length(group) == 1L) {
    s <- parts$samples
    if (!group %in% names(s))
      kfail(fun, "'group' must name a column of the samples' data (%s: %s) or give the group of each of the %d samples, not %s",
            parts$samples_name,
            if (ncol(s)) paste(encodeString(names(s), quote = "\""), collapse = ", ") else "no columns",
            n, encodeString(group, quote = "\""))
    return(s[[group]])
  }
  group
}

# oneway_fit() of a container (`parts`, from container_parts()): `args` the other
# arguments of the call.
fit_container <- function(parts, kind, group, args, call) {
  fun <- "oneway_fit"
  if (is.null(group))
    kfail(fun, "'group' is missing: name a column of the samples' data or give the group of every sample")
  args$assay <- NULL
  if (!is.null(args$features) && !identical(args$features, "rows"))
    kfail(fun, "'features' must be \"rows\" for %s, which holds its features in rows, not %s",
          container_noun(kind), show_value(args$features))
  # the weights given, else the EList's precision weights (in the layout of its E)
  if (is.null(args$weights)) args["weights"] <- list(parts$weights)
  g <- container_group(group, parts, fun)
  args$features <- "rows"
  fit <- do.call(fit_features, c(list(parts$y, g), fill_defaults(args)), quote = TRUE)
  call[[1L]] <- as.name("oneway_fit")
  fit$call <- call
  ann <- parts$annotation
  if (!is.null(ann) && ncol(ann) && nrow(ann) == nrow(fit$coefficients)) {
    rownames(ann) <- rownames(fit$coefficients)
    fit$annotation <- ann
  }
  fit
}

# Whether a formula's response (or, for a one-sided formula, `data`) is a container.
container_formula <- function(formula, data) {
  if (!inherits(formula, "formula")) return(FALSE)
  if (length(formula) == 2L) return(!is.null(container_kind(data)))
  if (length(formula) != 3L) return(FALSE)
  lhs <- tryCatch(eval(formula[[2L]], if (is.list(data)) data, environment(formula)),
                  error = function(e) NULL)
  !is.null(container_kind(lhs))
}

# The formula interface for a container: `y ~ group` or `~ group` with `data = y`, the
# group evaluated in the samples' data, then in the formula's environment; `subset`
# there too. Samples whose group is NA are left out (counted in `na.action`).
fit_container_formula <- function(mcall, env) {
  fun <- "oneway_fit"
  formula <- eval(mcall$formula, env)
  data <- if (is.null(mcall$data)) NULL else eval(mcall$data, env)
  fenv <- environment(formula)
  two <- length(formula) == 3L
  y <- if (two) eval(formula[[2L]], if (is.list(data) && is.null(container_kind(data))) data,
                    fenv) else data
  kind <- container_kind(y)
  rhs <- formula[[length(formula)]]
  if (!(is.name(rhs) || is.call(rhs)) || (is.call(rhs) && as.character(rhs[[1L]]) %in%
                                           c("+", "*", ":", "|", "-")))
    kfail(fun, "'formula' must have the form response ~ group, not %s",
          paste(deparse(formula), collapse = " "))
  if (!is.null(mcall$na.action))
    kfail(fun, "'na.action' is not taken with %s: a missing value is left out of its own feature, a sample whose group is NA out of all",
          container_noun(kind))
  extra <- as.list(mcall)[-1L]
  extra <- extra[setdiff(names(extra), c("formula", "data", "subset"))]
  args <- lapply(extra, eval, envir = env)
  parts <- container_parts(y, kind, args$assay, fun)
  group <- eval(rhs, parts$samples, fenv)
  n <- ncol(parts$y)
  if (length(group) != n)
    kfail(fun, "'group' has %d elements, 'y' has %d samples: they must match", length(group), n)
  keep <- rep(TRUE, n)
  if (!is.null(mcall$subset)) {
    sub <- eval(mcall$subset, parts$samples, fenv)
    if (is.logical(sub)) sub <- which(sub & !is.na(sub))
    keep[] <- FALSE
    keep[sub] <- TRUE
  }
  dropped <- which(!keep)
  if (length(dropped)) {
    parts$y <- parts$y[, keep, drop = FALSE]
    if (!is.null(parts$weights)) parts$weights <- parts$weights[, keep, drop = FALSE]
    args$weights <- keep_observations(args$weights, keep, TRUE, n)
    group <- group[keep]
  }
  if (is.factor(group)) group <- droplevels(group)
  mcall[[1L]] <- as.name("oneway_fit")
  fit <- fit_container(parts, kind, group, args, mcall)
  if (length(fit$na.action)) dropped <- sort(c(dropped, which(keep)[fit$na.action]))
  if (length(dropped)) fit$na.action <- structure(dropped, class = "omit")
  fit$names <- c(response = if (two) paste(deparse(formula[[2L]]), collapse = " ") else
    paste(deparse(mcall$data), collapse = " "), group = paste(deparse(rhs), collapse = " "))
  fit
}

# Observations whose group is NA left out of a many-feature fit (as the formula interface
# leaves them out): y and the groups without them, and their positions.
drop_na_groups <- function(y, group, rows, weights = NULL) {
  miss <- if (is.factor(group) || is.atomic(group)) which(is.na(group)) else integer()
  if (!length(miss))
    return(list(y = y, group = group, weights = weights, dropped = integer()))
  drop <- function(x) if (rows) x[, -miss, drop = FALSE] else x[-miss, , drop = FALSE]
  list(y = drop(y), group = group[-miss],
       weights = if (is.null(dim(weights))) weights[-miss] else drop(weights),
       dropped = miss)
}

# The error for groups whose number is not that of the observations, with the hint at
# the other layout where that would match.
group_length_fail <- function(fun, ng, y, rows) {
  n <- if (rows) ncol(y) else nrow(y)
  other <- if (rows) nrow(y) else ncol(y)
  kfail(fun, "'group' has %d elements, 'y' has %d observations (its %s): they must match%s",
        ng, n, if (rows) "columns" else "rows",
        if (ng == other) sprintf("; did you mean features = \"%s\"?",
                                 if (rows) "columns" else "rows") else "")
}

# oneway_fit.default() of a container.
container_default <- function(y, group, method, k, variance_model, k_scale, tol, maxit,
                              weights, ..., call) {
  kind <- container_kind(y)
  args <- c(list(method = method, k = k, variance_model = variance_model,
                 k_scale = k_scale, tol = tol, maxit = maxit, weights = weights), list(...))
  parts <- container_parts(y, kind, args$assay, "oneway_fit")
  fit <- fit_container(parts, kind, group, args, call)
  if (is.character(group) && length(group) == 1L)
    fit$names <- c(response = paste(deparse(call$y), collapse = " "), group = group)
  fit
}
