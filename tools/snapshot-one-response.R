# The results of a table of one-response fits, saved or compared bit for bit: for a
# change of the fit's orchestration, whose results must stay those of the build before
# it wherever the same steps run.
#   Rscript tools/snapshot-one-response.R --lib=LIB --save=FILE
#   Rscript tools/snapshot-one-response.R --lib=LIB --compare=FILE
# The cases: method x variance model (equal, group, a design) x prior weights (none,
# random, with zeros) x missing values x sizes, and data of extreme magnitudes, ties and
# outliers; the cases with missing values through the formula interface, which
# leaves them out. Each case keeps every numeric, logical and character component of the fit
# (the call, terms and model frame aside), or the error or warnings it gave.
args <- commandArgs(TRUE)
opt <- function(name, default = "") {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
lib <- opt("lib", ".rlib")
library(Kandrel, lib.loc = lib)

cases <- list()
add <- function(name, y, g, ...) cases[[name]] <<- list(y = y, g = g, args = list(...))
data_of <- function(n, K, seed, kind = "normal") {
  set.seed(seed)
  g <- factor(sample(rep_len(seq_len(K), n)), labels = paste0("g", seq_len(K)))
  y <- switch(kind,
    normal = rnorm(n, as.integer(g)) * (1 + as.integer(g) / K),
    outliers = {
      y <- rnorm(n, 2 * as.integer(g))
      out <- sample(n, max(1L, n %/% 20L))
      y[out] <- y[out] + 25
      y
    },
    ties = round(rnorm(n, as.integer(g)), 1),
    big = rnorm(n, as.integer(g)) * 1e300,
    small = rnorm(n, as.integer(g)) * 1e-300,
    shifted = 1e8 + rnorm(n, as.integer(g)))
  list(y = y, g = g)
}
sizes <- list(small = c(30L, 3L), mid = c(400L, 7L), large = c(20000L, 40L))
kinds <- c("normal", "outliers", "ties", "big", "small", "shifted")
seed <- 1L
for (sz in names(sizes)) for (kind in kinds) {
  seed <- seed + 1L
  dd <- data_of(sizes[[sz]][1L], sizes[[sz]][2L], seed, kind)
  n <- length(dd$y)
  K <- nlevels(dd$g)
  set.seed(seed + 1000L)
  w <- runif(n, 0.2, 3)
  wz <- w
  wz[sample(n, max(1L, n %/% 15L))] <- 0
  yna <- dd$y
  yna[sample(n, max(1L, n %/% 25L))] <- NA
  Z <- cbind(1, seq_len(K) / K)
  for (method in c("ls", "huber", "tukey")) {
    for (vm in c("equal", "group", "design")) {
      model <- if (vm == "design") Z else vm
      for (wt in c("none", "w", "wzero")) {
        weights <- switch(wt, none = NULL, w = w, wzero = wz)
        stem <- paste(sz, kind, method, vm, wt, sep = "/")
        add(stem, dd$y, dd$g, method = method, variance_model = model, weights = weights)
        if (wt == "none" && kind %in% c("normal", "outliers"))
          add(paste0(stem, "/na"), yna ~ g, data.frame(yna = yna, g = dd$g),
              method = method, variance_model = model)
      }
    }
  }
}
# constants and tolerances other than the defaults
dd <- data_of(400L, 5L, 99L, "outliers")
for (method in c("huber", "tukey")) {
  add(paste0("k/", method), dd$y, dd$g, method = method, k = 1, k_scale = 2)
  add(paste0("tol/", method), dd$y, dd$g, method = method, tol = 1e-4)
  add(paste0("maxit/", method), dd$y, dd$g, method = method, maxit = 3L)
}

numeric_parts <- function(fit) {
  drop <- c("call", "terms", "model", "y", "group", "na.action")
  keep <- fit[setdiff(names(fit), drop)]
  keep[vapply(keep, function(x) is.null(x) || is.atomic(x) || is.list(x), NA)]
}
run <- function(cs) {
  warn <- character()
  res <- withCallingHandlers(
    tryCatch(if (inherits(cs$y, "formula"))
      do.call(Kandrel::oneway_fit, c(list(cs$y, data = cs$g), cs$args)) else
        do.call(Kandrel::oneway_fit, c(list(cs$y, cs$g), cs$args)),
             error = function(e) structure(conditionMessage(e), class = "fit_error")),
    warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (inherits(res, "fit_error")) return(list(error = unclass(res), warnings = warn))
  list(fit = numeric_parts(res), warnings = warn)
}
results <- lapply(cases, run)
cat(sprintf("%d cases, %d errors\n", length(results),
            sum(vapply(results, function(x) !is.null(x$error), NA))))

save_to <- opt("save")
if (nzchar(save_to)) saveRDS(results, save_to)
compare_to <- opt("compare")
if (nzchar(compare_to)) {
  before <- readRDS(compare_to)
  # the largest relative difference of two values of the same shape (0 where the bits
  # agree, Inf where one side is missing or the shapes differ)
  rel <- function(a, b) {
    if (is.list(a) && is.list(b)) {
      nm <- union(names(a), names(b))
      if (!length(nm)) return(0)
      return(max(vapply(nm, function(x) rel(a[[x]], b[[x]]), 0)))
    }
    if (identical(a, b)) return(0)
    if (!is.numeric(a) || !is.numeric(b) || length(a) != length(b)) return(Inf)
    a <- as.vector(a)
    b <- as.vector(b)
    same <- (is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) & a == b)
    if (all(same)) return(0)
    if (any(is.na(a) != is.na(b))) return(Inf)
    d <- abs(a - b)[!same] / pmax(abs(a), abs(b))[!same]
    max(d)
  }
  nm <- union(names(before), names(results))
  diffs <- vapply(nm, function(x) {
    a <- before[[x]]
    b <- results[[x]]
    if (identical(a, b)) return(0)
    if (is.null(a) || is.null(b)) return(Inf)
    if (!identical(a$error, b$error)) return(Inf)
    if (!identical(a$warnings, b$warnings)) return(Inf)
    rel(a$fit, b$fit)
  }, 0)
  cat(sprintf("identical: %d of %d\n", sum(diffs == 0), length(diffs)))
  off <- diffs[diffs != 0]
  if (length(off)) {
    off <- sort(off, decreasing = TRUE)
    cat(sprintf("largest relative difference elsewhere: %.3g\n", off[1L]))
    print(utils::head(off, 40L))
  }
}
