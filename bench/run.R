# Benchmark of Kandrel's kernels, one table per kernel family, against three references
# measured in the same run:
#   x limit  the kernel's time over that of a small C probe built with R's own flags: a
#            vectorised streaming read of the kernel's inputs with its result written
#            (a fresh zero-filled vector for .Call, the output arrays in place for .C),
#            one dependent chain of additions (sorted codes), or the multiply-add ceiling
#            (information matrices). For .C entry points the kernel's time is that of a
#            call on the arrays in place, without R's copies of the arguments (column
#            "in place"); the difference to the median is R's copying.
#   x floor  the entry point's time as R calls it over that of a no-op .C with the same
#            arguments (.C), or of a fresh zero-filled allocation of the result (.Call).
#   x peer   our time over the fastest peer that does the same job (the two measured
#            twice in turn, the lower median of each), with whether the peer's result is
#            bit-identical to ours.
# Ratios below 1 mean Kandrel is faster. Median times come from the bench package.
#   Rscript bench/run.R [--quick] [--keep-memory] [--only=REGEX] [--out=FILE] [--no-install]
#                       [--require-peers] [--base-lib=DIR]
# --quick runs small sizes only (CI runs it); --keep-memory makes glibc keep the memory R
# frees, so that results of 10^6 doubles and more meet reused pages in every measurement
# instead of, depending on the heap's history, pages fresh from the system (whose first
# touch costs more than most kernels); --only keeps the families whose title matches;
# --out also writes the tables (markdown) to FILE. Installs Kandrel into ./.rlib
# and the peers it lacks (tools/deps.R): Debian's r-cran-* packages when run as root, else
# CRAN into a library under tools::R_user_dir("Kandrel", "cache"); --require-peers makes a
# peer that cannot be installed an error instead of a gap in its tables; --base-lib gives
# another build of Kandrel that the family "One response" measures in turn with this one.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
quick <- "--quick" %in% args
only <- opt("only", "")
out_file <- opt("out", "")

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
if (length(file_arg)) setwd(file.path(dirname(sub("^--file=", "", file_arg[1])), ".."))
stopifnot(file.exists("DESCRIPTION"), file.exists("bench/probe.c"))

# ---- set-up: Kandrel, the peers, the probe --------------------------------------------

source(file.path("tools", "install.R"))
source(file.path("tools", "deps.R"))
lib <- file.path(normalizePath("."), ".rlib")
if (!"--no-install" %in% args) kandrel_install(c(paste0("--lib=", lib)))
cache_lib <- file.path(tools::R_user_dir("Kandrel", "cache"), "library",
                       paste(R.version$major, sub("\\..*", "", R.version$minor), sep = "."))
dir.create(cache_lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, cache_lib, .libPaths()))

wanted <- c("bench", "collapse", "data.table", "matrixStats", "robustbase", "MASS", "limma",
            "nlme", "future", "HDF5Array", "statmod")
have <- kandrel_have
# A peer that cannot be installed is reported in its tables; with --require-peers (CI) it
# stops the run.
kandrel_need(wanted, cache_lib, required = "--require-peers" %in% args)
if (!have("bench")) stop("the bench package is required and could not be installed")
peer_ok <- vapply(wanted, have, NA)
if (peer_ok[["data.table"]]) data.table::setDTthreads(1L)
if (peer_ok[["collapse"]])
  tryCatch(collapse::set_collapse(nthreads = 1L), error = function(e) NULL)
library(Kandrel, lib.loc = lib)

probe_dir <- tempfile("kandrel-probe")
dir.create(probe_dir)
invisible(file.copy("bench/probe.c", probe_dir))
probe_so <- file.path(probe_dir, paste0("probe", .Platform$dynlib.ext))
old <- setwd(probe_dir)
shlib <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "probe.c"),
                 stdout = TRUE, stderr = TRUE)
setwd(old)
if (!file.exists(probe_so)) stop("building the probe failed:\n", paste(shlib, collapse = "\n"))
probe <- dyn.load(probe_so)
P <- function(name) getNativeSymbolInfo(name, probe)
p_stream <- P("probe_stream"); p_fresh <- P("probe_stream_fresh")
p_into <- P("probe_stream_into"); p_chain <- P("probe_chain"); p_madd <- P("probe_madd")
p_alloc <- P("probe_alloc"); p_direct <- P("probe_direct"); p_madd4 <- P("probe_madd4")
four_lanes <- .Call(P("probe_four_lanes"))
p_noop <- lapply(setNames(5:9, 5:9), function(k) P(paste0("probe_noop", k)))
K_ <- function(name) getNativeSymbolInfo(name, "Kandrel")

# The cost of a fresh result's first touch under R's default allocator, measured before
# the benchmark makes glibc keep freed memory (so that later figures do not flip between
# fresh and reused pages from one measurement to the next).
first_touch <- local({
  big <- if (quick) 1e6 else 1e7
  t <- vapply(1:5, function(i) {
    gc()
    t0 <- bench::hires_time(); .Call(p_alloc, big); bench::hires_time() - t0 }, 0)
  c(n = big, seconds = median(t))
})
kept <- "--keep-memory" %in% args && .Call(P("probe_keep_memory"))

# ---- timing ---------------------------------------------------------------------------

min_time <- if (quick) 0.01 else 0.25
med <- function(expr) med_q(substitute(expr), parent.frame())
med_q <- function(q, env) {
  # Every measurement starts from a collected heap and two calls, so that each meets R's
  # allocator in the same state: results of 10^6 doubles and more land on fresh pages
  # (their first touch is part of every .Call result's cost, the floor's too).
  gc()
  for (k in 1:2) eval(q, env)
  b <- bench::mark(exprs = list(q), env = env, min_time = min_time, min_iterations = if (quick) 5 else 3,
                   max_iterations = if (quick) 20 else 200, check = FALSE, memory = FALSE,
                   filter_gc = FALSE, time_unit = "s")
  as.numeric(b$median)
}
# Our time over the floor's. The cost of R's copies of .C arguments depends on the state
# of R's heap, so each is measured in its own steady state (repeated calls, as a fitting
# loop makes them), twice in turn, and the lower median of each is kept.
floor_ratio <- function(ours, floor) {
  qa <- substitute(ours); qb <- substitute(floor); env <- parent.frame()
  a1 <- med_q(qa, env); b1 <- med_q(qb, env); a2 <- med_q(qa, env); b2 <- med_q(qb, env)
  min(a1, a2) / min(b1, b2)
}

fmt_time <- function(s) {
  ifelse(is.na(s), "—",
         ifelse(s < 1e-3, sprintf("%.1f µs", s * 1e6),
                ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s))))
}
fmt_ratio <- function(r) ifelse(is.na(r), "—", sprintf("%.2f", r))
flat <- function(a) if (is.list(a)) unlist(lapply(a, as.vector)) else as.vector(a)
same_bits <- function(a, b) identical(flat(a), flat(b), num.eq = FALSE)
bits_word <- function(ok) if (is.na(ok)) "—" else if (ok) "identical" else "differ"

tables <- character()
emit <- function(title, rows, note = NULL) {
  df <- do.call(rbind, lapply(rows, as.data.frame, check.names = FALSE))
  md <- c(paste("###", title), "",
          paste("|", paste(names(df), collapse = " | "), "|"),
          paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
          apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")),
          if (length(note)) c("", note), "")
  writeLines(md)
  tables <<- c(tables, md)
}
want <- function(title) !nzchar(only) || grepl(only, title)

# Peers: each a named function of no arguments returning the peer's result, or NULL when
# its package is missing, or as_ours(run, value) where the result needs mapping to ours
# (groups in another order, only the groups that occur): only run() is timed, and
# value(result) is what the bits are compared on. The fastest is reported, with its bits
# against ours. Every peer is timed at its best documented usage, with whatever it
# prepares once per data set (a grouping object, a key) built before the timing.
as_ours <- function(run, value) list(run = run, value = value)
best_peer <- function(ours, peers, run = NULL) {
  peers <- Filter(Negate(is.null), peers)
  if (!length(peers)) return(list(name = "none installed", time = NA, bits = NA))
  run_of <- function(p) if (is.function(p)) p else p$run
  times <- vapply(peers, function(p) { f <- run_of(p); med(f()) }, 0)
  k <- which.min(times)
  p <- peers[[k]]
  f <- run_of(p)
  res <- f()
  if (!is.function(p)) res <- p$value(res)
  out <- list(name = names(peers)[k], time = times[[k]], bits = same_bits(ours, res),
              times = times)
  # Our time over the fastest peer's, both measured twice in turn (the lower median of
  # each kept), so that a drift of the machine between them does not make the ratio.
  if (!is.null(run)) {
    a <- b <- numeric(2)
    for (j in 1:2) {
      a[j] <- med(run())
      b[j] <- med(f())
    }
    out$ratio <- min(a) / min(b)
  }
  out
}
if_pkg <- function(pkg, f) if (peer_ok[[pkg]]) f else NULL

row <- function(kernel, size, t, kernel_t, limit, limit_kind, floor, peer) {
  list(kernel = kernel, size = size, median = fmt_time(t),
       `in place` = if (identical(kernel_t, t)) "" else fmt_time(kernel_t),
       `x limit` = paste0(fmt_ratio(kernel_t / limit), " (", limit_kind, ")"),
       `x floor` = fmt_ratio(if (is.list(floor)) floor$ratio else t / floor),
       `best peer` = if (is.null(peer)) "—" else peer$name,
       `x peer` = if (is.null(peer)) "—" else
         fmt_ratio(if (is.null(peer$ratio)) t / peer$time else peer$ratio),
       `peer bits` = if (is.null(peer)) "—" else bits_word(peer$bits))
}

# The one measurement block: a kernel's row from its entry in a family's table of
# kernels, a list with
#   name          the row's label;
#   run           a function making the call as R makes it (the median);
#   direct, noop  for .C kernels: the kernel called on the arrays in place (the column
#                 "in place", and the limit's numerator) and the no-op .C with the same
#                 arguments (the floor, by floor_ratio); without them the floor is `floor`,
#                 a time;
#   limit, kind   the limit's time and its kind;
#   peers         as best_peer takes them (NULL: no peer columns), compared on value()
#                 (default: run()'s result), or on nothing when no_bits is TRUE;
#   adjust        optional, maps the best peer's entry (e.g. bits that do not apply);
#   extra         optional, adds columns to the row: extra(row, t, peer).
measure <- function(k, size) {
  t <- med(k$run())
  kt <- if (is.null(k$direct)) t else med(k$direct())
  fl <- if (is.null(k$noop)) k$floor else list(ratio = floor_ratio(k$run(), k$noop()))
  pr <- NULL
  if (!is.null(k$peers)) {
    ours <- if (isTRUE(k$no_bits)) NULL else if (is.null(k$value)) k$run() else k$value()
    pr <- best_peer(ours, k$peers, run = k$run)
    if (isTRUE(k$no_bits)) pr$bits <- NA
    if (!is.null(k$adjust)) pr <- k$adjust(pr)
  }
  r <- row(k$name, size, t, kt, k$limit, k$kind, fl, pr)
  if (!is.null(k$extra)) r <- k$extra(r, t, pr)
  r
}
measure_all <- function(kernels, size) lapply(kernels, measure, size = size)

# ---- the machine ----------------------------------------------------------------------

cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  sub(".*:\\s*", "", l[1])
}, error = function(e) "unknown", warning = function(w) "unknown")
cfg <- function(v) paste(system2(file.path(R.home("bin"), "R"), c("CMD", "config", v),
                                 stdout = TRUE), collapse = " ")
machine <- c(
  "### Machine", "",
  sprintf("- date: %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  sprintf("- CPU: %s, %d cores (the kernels use one)", cpu, parallel::detectCores()),
  sprintf("- %s; BLAS: %s", R.version.string, extSoftVersion()[["BLAS"]]),
  sprintf("- compiler: %s %s", cfg("CXX17"), cfg("CXX17FLAGS")),
  sprintf("- peers: %s; data.table and collapse on one thread",
          paste(vapply(wanted[-1], function(p)
            if (peer_ok[[p]]) paste(p, packageVersion(p)) else paste(p, "not installed"),
            ""), collapse = ", ")),
  sprintf("- mode: %s", if (quick) "--quick (small sizes)" else "full"),
  sprintf("- lanes: the robust weights and information matrices take %s",
          if (four_lanes) "four lanes (AVX, chosen at run time)" else "two lanes (SSE2)"),
  sprintf(paste("- memory: under R's default allocator a fresh zero-filled result of %g",
                "doubles took %s (%.1f GB/s; large results land on pages fresh from the",
                "system); %s"),
          first_touch[["n"]], fmt_time(first_touch[["seconds"]]),
          8 * first_touch[["n"]] / first_touch[["seconds"]] / 1e9,
          if (kept) paste("for the tables glibc keeps freed memory (--keep-memory), so",
                          "every figure (ours, floors, limits, peers) meets reused pages") else
            "the tables use the default allocator"), "")
writeLines(machine)
tables <- machine

# ---- data -----------------------------------------------------------------------------

set.seed(20261221)
codes <- function(n, K, order) {
  g <- sample.int(K, n, replace = TRUE)
  if (order == "sorted") sort(g) else g
}
fresh <- function(v) v + 0  # a private copy for kernels that write in place

# What the peers prepare once per data set, at their best documented usage: collapse's
# factor marked as free of NA codes (qF(g, na.exclude = FALSE), which collapse does not
# rescan on each call, unlike a plain factor) and its GRP object; a data.table keyed by
# the codes, on which a grouped sum or mean runs optimised (GForce) without sorting.
# lev_q and lev_grp are the codes of the groups that occur, in the order of the results.
groupings <- function(g, x = NULL) {
  G <- list()
  if (peer_ok[["collapse"]]) {
    G$fq <- collapse::qF(g, na.exclude = FALSE)
    G$lev_q <- as.integer(levels(G$fq))
    G$grp <- collapse::GRP(g)
    G$lev_grp <- G$grp$groups[[1]]
  }
  if (peer_ok[["data.table"]] && !is.null(x)) {
    G$dt <- data.table::data.table(g = g, x = x)
    data.table::setkeyv(G$dt, "g")
  }
  G
}
# K per-group values (rows) from the values r of the groups idx, `fill` for the others.
spread <- function(r, idx, K, fill = 0) {
  v <- rep(fill, K)
  v[idx] <- as.vector(r)
  v
}
spread_rows <- function(r, idx, K, fill = 0) {
  m <- matrix(fill, K, ncol(r))
  m[idx, ] <- r
  m
}
# A collapse function run with each precomputed grouping: call(q) with q the grouping,
# value(result, lev) its result mapped to ours.
collapse_peers <- function(label, G, call, value) {
  if (!peer_ok[["collapse"]]) return(list())
  setNames(list(as_ours(function() call(G$fq), function(r) value(r, G$lev_q)),
                as_ours(function() call(G$grp), function(r) value(r, G$lev_grp))),
           paste(label, c("(qF)", "(GRP)")))
}

# ---- vector group sums ----------------------------------------------------------------

title <- "Vector group sums"
if (want(title)) {
  ns <- if (quick) 1e4 else c(1e6, 1e7)
  Ks <- if (quick) c(10L, 1000L) else c(10L, 1000L, 100000L)
  rows <- list()
  for (n in ns) {
    x <- rnorm(n)
    for (K in Ks) for (ord in c("random", "sorted")) {
      g <- codes(n, K, ord)
      size <- sprintf("n=%g K=%g %s", n, K, ord)
      counts <- tabulate(g, K)
      var <- rexp(K)
      G <- groupings(g, x)
      chain <- med(.Call(p_chain, x))
      lim <- if (ord == "sorted") chain else med(.Call(p_fresh, list(x, g), K))
      kind <- if (ord == "sorted") "chain" else "stream"
      fl <- med(.Call(p_alloc, K))

S <- K_("sumweight"); W <- K_("w2"); Wy <- K_("Wymean")
      A <- K_("Anovamean"); UA <- K_("UAnovamean"); Y <- K_("ymean")
      fac <- ifelse(var != 0, 1 / var, 1)
      means <- double(K)
      cq <- if (peer_ok[["collapse"]]) counts[G$lev_q]  # empty groups: NaN (0/0) in ours
      bx <- seq(0.5, K + 0.5)
      sums <- function(label, f) collapse_peers(label, G, f, function(r, lev) spread(r, lev, K))
      ymean_run <- function()
        .C(Y, x, K, g, as.integer(n), counts, means = double(K), NAOK = TRUE)
      no_rowsum <- function(r, t, pr) { r$`x rowsum` <- "—"; r }
      kernels <- list(
        list(name = "sumweight", run = function() .Call(S, x, g, K),
             peers = c(
               sums("collapse fsum",
                    function(q) collapse::fsum(x, q, na.rm = FALSE, use.g.names = FALSE)),
               list(`rowsum(reorder = FALSE)` = as_ours(
                      function() rowsum(x, g, reorder = FALSE),
                      function(r) spread(r, as.integer(rownames(r)), K)),
                    `data.table keyed, GForce sum` = if_pkg("data.table", as_ours(
                      function() G$dt[, sum(x), by = g], function(r) spread(r$V1, r$g, K))))),
             extra = function(r, t, pr) {
               r$`x rowsum` <- fmt_ratio(t / pr$times[["rowsum(reorder = FALSE)"]])
               r
             }),
        list(name = "w2", run = function() .Call(W, x, g, K),
             peers = c(
               sums("collapse fsum(x * x)",
                    function(q) collapse::fsum(x * x, q, na.rm = FALSE, use.g.names = FALSE)),
               sums("collapse fsum(x, w = x)", function(q)
                 collapse::fsum(x, q, w = x, na.rm = FALSE, use.g.names = FALSE)))),
        list(name = "Wymean", run = function() .Call(Wy, x, g, K, var),
             peers = c(
               sums("collapse fsum(f[g] * y)", function(q)
                 collapse::fsum(fac[g] * x, q, na.rm = FALSE, use.g.names = FALSE)),
               sums("collapse fsum(y, w = f[g])", function(q)
                 collapse::fsum(x, q, w = fac[g], na.rm = FALSE, use.g.names = FALSE)))),
        list(name = "Anovamean", run = function() .Call(A, x, g, K, 100L)),
        list(name = "UAnovamean", run = function() .Call(UA, x, var, K, g)),
        list(name = "ymean (.C)", run = ymean_run,
             noop = function() .C(p_noop[["6"]], x, K, g, as.integer(n), counts,
                                  means = double(K), NAOK = TRUE),
             direct = function()
               .Call(p_direct, Y$address, list(x, K, g, as.integer(n), counts, means)),
             limit = if (ord == "sorted") chain else med(.Call(p_into, list(x, g), means)),
             value = function() ymean_run()$means,
             peers = c(
               collapse_peers("collapse fmean", G,
                              function(q) collapse::fmean(x, q, na.rm = FALSE,
                                                          use.g.names = FALSE),
                              function(r, lev) spread(r, lev, K, NaN)),
               collapse_peers("collapse fsum / counts", G,
                              function(q) collapse::fsum(x, q, na.rm = FALSE,
                                                         use.g.names = FALSE) / cq,
                              function(r, lev) spread(r, lev, K, NaN)),
               list(`data.table keyed, GForce mean` = if_pkg("data.table", as_ours(
                      function() G$dt[, mean(x), by = g],
                      function(r) spread(r$V1, r$g, K, NaN))),
                    `matrixStats binMeans` = if_pkg("matrixStats", function()
                      matrixStats::binMeans(x, g, bx = bx, na.rm = FALSE, count = FALSE))))))
      # the family's limit, kind and floor, where a kernel has none of its own
      kernels <- lapply(kernels, function(e) modifyList(
        list(limit = lim, kind = kind, floor = fl, extra = no_rowsum), e))
      rows <- c(rows, measure_all(kernels, size))
    }
  }
  emit(title, rows, c(
    "Sorted rows compare with one dependent chain of n additions (`x limit (chain)`),",
    "random rows with the streaming read of the values and codes. Peers at their best",
    "usage, each grouping built once before the timing: collapse `fsum`/`fmean` with",
    "`use.g.names = FALSE` and a precomputed grouping, `(qF)` the factor of",
    "`qF(g, na.exclude = FALSE)`, `(GRP)` the object of `GRP(g)` (the faster is named);",
    "data.table on a table keyed by the codes (`setkey` before the timing), its `sum` and",
    "`mean` by group optimised (GForce); `rowsum(x, g, reorder = FALSE)`; for the means",
    "matrixStats `binMeans` (which sorts the values by code on every call). `x rowsum` is",
    "our time over `rowsum(x, g, reorder = FALSE)` on the same sums."))
}

# ---- matrix group kernels -------------------------------------------------------------

title <- "Matrix group kernels"
if (want(title)) {
  dims <- if (quick) list(c(2000, 10)) else list(c(1e5, 50))
  Ks <- if (quick) c(10L, 100L) else c(10L, 1000L, 10000L)
  rows <- list()
  for (d in dims) {
    n <- as.integer(d[1]); p <- as.integer(d[2])
    X <- matrix(rnorm(n * p), n, p)
    w <- rexp(n)
    for (K in Ks) for (ord in c("random", "sorted")) {
      g <- codes(n, K, ord)
      size <- sprintf("%gx%g K=%g %s", n, p, K, ord)
      counts <- tabulate(g, K)
      var <- rexp(K)
      G <- groupings(g)
      res <- fresh(X)
      M <- matrix(rnorm(K * p), K, p)
      lim_mat <- med(.Call(p_into, list(X, g), res))

      bm <- K_("bmean"); wbm <- K_("Wbmean"); abm <- K_("Anovabmean")
      uabm <- K_("UAnovabmean"); br <- K_("Bresid")
      eff <- double(K * p)
      bmean_run <- function() .C(bm, X, n, p, g, counts, K, means = double(K * p),
                                 residuals = double(n * p), NAOK = TRUE)
      kernels <- list(
        list(name = "bmean (.C)", run = bmean_run,
             noop = function() .C(p_noop[["8"]], X, n, p, g, counts, K,
                                  means = double(K * p), residuals = double(n * p),
                                  NAOK = TRUE),
             direct = function() .Call(p_direct, bm$address,
                                       list(X, n, p, g, counts, K, double(K * p), res)),
             value = function() { o <- bmean_run(); list(o$means, o$residuals) },
             peers = c(
               collapse_peers("collapse fmean+fwithin", G, function(q)
                 list(collapse::fmean(X, q, na.rm = FALSE, use.g.names = FALSE),
                      collapse::fwithin(X, q, na.rm = FALSE)),
                 function(r, lev) list(spread_rows(r[[1]], lev, K, NaN), r[[2]])),
               list(`rowsum(reorder = FALSE)/counts, X - M[g, ]` = function() {
                 r <- rowsum(X, g, reorder = FALSE)
                 idx <- as.integer(rownames(r))
                 mm <- matrix(NaN, K, p)
                 mm[idx, ] <- r / counts[idx]
                 list(as.vector(mm), X - mm[g, , drop = FALSE]) }))),
        list(name = "Wbmean (.C)",
             run = function() .C(wbm, X, n, p, g, w, K, weight_sums = double(K),
                                 means = double(K * p), residuals = double(n * p),
                                 NAOK = TRUE),
             noop = function() .C(p_noop[["9"]], X, n, p, g, w, K, weight_sums = double(K),
                                  means = double(K * p), residuals = double(n * p),
                                  NAOK = TRUE),
             direct = function() .Call(p_direct, wbm$address,
                                       list(X, n, p, g, w, K, double(K), double(K * p), res)),
             no_bits = TRUE,
             peers = collapse_peers("collapse fmean+fwithin, w", G, function(q)
               list(collapse::fmean(X, q, w = w, na.rm = FALSE, use.g.names = FALSE),
                    sqrt(w) * collapse::fwithin(X, q, w = w, na.rm = FALSE)),
               function(r, lev) r)),
        list(name = "Anovabmean (.C)",
             run = function() .C(abm, X, n, p, g, K, 10L, effects = double(K * p),
                                 residuals = double(n * p), NAOK = TRUE),
             noop = function() .C(p_noop[["8"]], X, n, p, g, K, 10L,
                                  effects = double(K * p), residuals = double(n * p),
                                  NAOK = TRUE),
             direct = function() .Call(p_direct, abm$address,
                                       list(X, n, p, g, K, 10L, double(K * p), res))),
        list(name = "UAnovabmean (.C)",
             run = function() .C(uabm, X, n, p, g, K, var, effects = double(K * p),
                                 NAOK = TRUE),
             noop = function() .C(p_noop[["7"]], X, n, p, g, K, var,
                                  effects = double(K * p), NAOK = TRUE),
             direct = function() .Call(p_direct, uabm$address, list(X, n, p, g, K, var, eff)),
             limit = med(.Call(p_into, list(X, g), eff))),
        list(name = "Bresid", run = function() .Call(br, X, M, g),
             floor = med(.Call(p_alloc, n * p)),
             limit = med(.Call(p_fresh, list(X, M, g), n * p)),
             peers = list(`X - M[g, ]` = function() X - M[g, , drop = FALSE])))
      kernels <- lapply(kernels, function(e) modifyList(list(limit = lim_mat, kind = "stream"), e))
      rows <- c(rows, measure_all(kernels, size))
    }
  }
  emit(title, rows, c(
    "`x limit` is the kernel in place (R's copies excluded for .C) over a streaming read",
    "of the matrix and the codes with a write of the n x p result. Peers: collapse with a",
    "precomputed grouping (`qF(g, na.exclude = FALSE)` or `GRP(g)`, built before the",
    "timing, `use.g.names = FALSE`), `rowsum(X, g, reorder = FALSE)`."))
}

# ---- residuals and fitted values ------------------------------------------------------

title <- "Residuals and fitted values"
if (want(title)) {
  ns <- if (quick) 1e4 else c(1e6, 1e7)
  Ks <- if (quick) c(10L, 1000L) else c(10L, 1000L, 100000L)
  rows <- list()
  for (n in ns) {
    y <- rnorm(n)
    w <- rexp(n)
    for (K in Ks) for (ord in c("random", "sorted")) {
      g <- codes(n, K, ord)
      size <- sprintf("n=%g K=%g %s", n, K, ord)
      m <- rnorm(K)
      G <- groupings(g)
      fl <- med(.Call(p_alloc, n))
      lim <- med(.Call(p_fresh, list(y, g, m), n))

      rs <- K_("resid"); fv <- K_("fittedvalue"); wr <- K_("Wyresid")
      kernels <- list(
        list(name = "resid", run = function() .Call(rs, y, g, m),
             peers = c(list(`y - m[g]` = function() y - m[g]),
                       collapse_peers("collapse fwithin", G,
                                      function(q) collapse::fwithin(y, q, na.rm = FALSE),
                                      function(r, lev) r)),
             # fwithin finds the means itself: its bits are not comparable
             adjust = function(pr) { if (pr$name != "y - m[g]") pr$bits <- NA; pr }),
        list(name = "fittedvalue", run = function() .Call(fv, y, m, g),
             peers = list(`b + v[g]` = function() y + m[g])),
        list(name = "Wyresid", run = function() .Call(wr, y, g, K, w),
             limit = med(.Call(p_fresh, list(y, g, w), n)), no_bits = TRUE,
             peers = collapse_peers("collapse sqrt(w)*fwithin(w)", G,
               function(q) sqrt(w) * collapse::fwithin(y, q, w = w, na.rm = FALSE),
               function(r, lev) r)))
      kernels <- lapply(kernels, function(e)
        modifyList(list(limit = lim, kind = "fresh+stream", floor = fl), e))
      rows <- c(rows, measure_all(kernels, size))
    }
  }
  emit(title, rows, c(
    "`x limit` here is the floor the goal names: the fresh result written by one streaming",
    "pass over the inputs. `x floor` is over the fresh zero-filled result alone. collapse",
    "with a precomputed grouping (`qF(g, na.exclude = FALSE)` or `GRP(g)`, built before",
    "the timing); `fwithin` finds the means itself, a different job from ours."))
}

# ---- information matrices -------------------------------------------------------------

title <- "Information matrices"
if (want(title)) {
  cases <- if (quick) list(c(2000, 10)) else list(c(1e5, 10), c(1e5, 50))
  rows <- list()
  for (d in cases) {
    n <- as.integer(d[1]); p <- as.integer(d[2])
    X <- matrix(rnorm(n * p), n, p)
    w <- rexp(n)
    r <- rnorm(n, sd = 2) / sqrt(w)
    size <- sprintf("n=%g p=%g", n, p)
    terms <- n * p * (p + 1) / 2
    # the ceiling at the width the kernels take here
    lim <- if (four_lanes) med(.Call(p_madd4, terms)) else med(.Call(p_madd, terms))
    madd <- if (four_lanes) "madd4" else "madd"
    fl <- med(.Call(p_alloc, p * p))

    hs <- K_("Hessian"); hr <- K_("HessianR")
    upper <- function(H) H[upper.tri(H, diag = TRUE)]
    z <- sqrt(w) * r
    robust <- function(code) list(
      name = sprintf("HessianR (method %d)", code),
      run = function() .Call(hr, X, w, r, code), no_bits = TRUE,
      peers = list(`crossprod(X, X * c)` = function() {
        if (code == 1L) {
          psi <- pmin(pmax(z, -2.5), 2.5); dpsi <- as.numeric(abs(z) <= 2.5)
        } else {
          u <- z / 6; psi <- ifelse(abs(z) > 6, 0, (1 - u * u)^2 * z)
          dpsi <- ifelse(abs(z) > 6, 0, 1 - 6 * u * u + 5 * u^4)
        }
        crossprod(X, X * (dpsi * z * z + psi * z)) }))
    kernels <- list(
      list(name = "Hessian", run = function() .Call(hs, X, w, r),
           value = function() upper(.Call(hs, X, w, r)),
           peers = list(`crossprod(X, X * c)` = function() {
             cc <- (r * r) * w
             upper(crossprod(X, X * cc)) })),
      robust(1L), robust(2L))
    kernels <- lapply(kernels, function(e)
      modifyList(list(limit = lim, kind = madd, floor = fl), e))
    rows <- c(rows, measure_all(kernels, size))
  }
  emit(title, rows, c(
    "`x limit (madd)`: the upper triangle's n p (p + 1) / 2 terms at the probe's rate of",
    "separate two-lane multiplies and adds (`madd4`: four-lane, where the kernels take four",
    "lanes); `crossprod` runs on the BLAS named above."))
}

# ---- robust weights -------------------------------------------------------------------

title <- "Robust weights"
if (want(title)) {
  ns <- if (quick) 1e4 else c(1e6, 1e7)
  rows <- list()
  for (n in ns) {
    # residuals with 10% outliers, scale 2
    r <- ifelse(runif(n) < 0.1, rnorm(n, sd = 20), rnorm(n, sd = 2))
    s <- 2; k <- 1.5
    z <- r / s
    size <- sprintf("n=%g", n)
    fl <- med(.Call(p_alloc, n))
    lim <- med(.Call(p_fresh, list(r), n))

    hw <- K_("HuberWeight"); tw <- K_("TukeyWeight"); hu <- K_("Huber")
    wv <- double(n)
    huber_run <- function() .C(hu, r, w = double(n), as.integer(n), s, k, NAOK = TRUE)
    kernels <- list(
      list(name = "HuberWeight", run = function() .Call(hw, z),
           peers = list(
             `MASS psi.huber` = if_pkg("MASS", function() MASS::psi.huber(z, k = 2.5)),
             `robustbase Mwgt` = if_pkg("robustbase", function()
               robustbase::Mwgt(z, 2.5, "huber")))),
      list(name = "TukeyWeight", run = function() .Call(tw, r, s, 4.685),
           peers = list(
             `MASS psi.bisquare` = if_pkg("MASS", function()
               MASS::psi.bisquare(r / s, c = 4.685)),
             `robustbase Mwgt` = if_pkg("robustbase", function()
               robustbase::Mwgt(r / s, 4.685, "bisquare")))),
      list(name = "Huber (.C)", run = huber_run,
           noop = function() .C(p_noop[["5"]], r, w = double(n), as.integer(n), s, k,
                                NAOK = TRUE),
           direct = function() .Call(p_direct, hu$address, list(r, wv, as.integer(n), s, k)),
           limit = med(.Call(p_into, list(r), wv)), kind = "stream",
           value = function() huber_run()$w,
           peers = list(`MASS psi.huber` = if_pkg("MASS", function()
             MASS::psi.huber(r / s, k = k)))))
    kernels <- lapply(kernels, function(e)
      modifyList(list(limit = lim, kind = "fresh+stream", floor = fl), e))
    rows <- c(rows, measure_all(kernels, size))
  }
  emit(title, rows, c(
    "Residuals: 90% normal with sd 2, 10% with sd 20; s = 2, k = 1.5 (Huber) and 4.685",
    "(biweight). Huber (.C): `x limit` of the kernel in place over a read and an in-place",
    "write."))
}

# ---- per-call overhead ----------------------------------------------------------------

title <- "Per-call overhead"
if (want(title)) {
  n <- 1000L; K <- 10L; p <- 5L
  x <- rnorm(n); g <- codes(n, K, "random"); counts <- tabulate(g, K); var <- rexp(K)
  X <- matrix(rnorm(n * p), n, p); w <- rexp(n); m <- rnorm(K)
  M <- matrix(rnorm(K * p), K, p)
  fa <- med(.Call(p_alloc, K)); fn <- med(.Call(p_alloc, n)); fnp <- med(.Call(p_alloc, n * p))
  fpp <- med(.Call(p_alloc, p * p))
  calls <- list(
    list("sumweight", quote(.Call(K_s$sumweight, x, g, K)), fa),
    list("w2", quote(.Call(K_s$w2, x, g, K)), fa),
    list("Wymean", quote(.Call(K_s$Wymean, x, g, K, var)), fa),
    list("Anovamean", quote(.Call(K_s$Anovamean, x, g, K, 100L)), fa),
    list("UAnovamean", quote(.Call(K_s$UAnovamean, x, var, K, g)), fa),
    list("resid", quote(.Call(K_s$resid, x, g, m)), fn),
    list("fittedvalue", quote(.Call(K_s$fittedvalue, x, m, g)), fn),
    list("Wyresid", quote(.Call(K_s$Wyresid, x, g, K, w)), fn),
    list("Bresid (p=5)", quote(.Call(K_s$Bresid, X, M, g)), fnp),
    list("HuberWeight", quote(.Call(K_s$HuberWeight, x)), fn),
    list("TukeyWeight", quote(.Call(K_s$TukeyWeight, x, 1, 4.685)), fn),
    list("Hessian (p=5)", quote(.Call(K_s$Hessian, X, w, x)), fpp),
    list("HessianR (p=5)", quote(.Call(K_s$HessianR, X, w, x, 1L)), fpp),
    list("ymean (.C)", quote(.C(K_s$ymean, x, K, g, n, counts, double(K), NAOK = TRUE)),
         quote(.C(p_noop[["6"]], x, K, g, n, counts, double(K), NAOK = TRUE))),
    list("bmean (.C, p=5)", quote(.C(K_s$bmean, X, n, p, g, counts, K, double(K * p),
                                     double(n * p), NAOK = TRUE)),
         quote(.C(p_noop[["8"]], X, n, p, g, counts, K, double(K * p), double(n * p),
                  NAOK = TRUE))),
    list("Huber (.C)", quote(.C(K_s$Huber, x, double(n), n, 1, 1.5, NAOK = TRUE)),
         quote(.C(p_noop[["5"]], x, double(n), n, 1, 1.5, NAOK = TRUE))))
  K_s <- lapply(setNames(nm = c("sumweight", "w2", "Wymean", "Anovamean", "UAnovamean",
                                "resid", "fittedvalue", "Wyresid", "Bresid", "HuberWeight",
                                "TukeyWeight", "Hessian", "HessianR", "ymean", "bmean",
                                "Huber")), K_)
  env <- environment()
  rows <- lapply(calls, function(cl) {
    t <- med_q(cl[[2]], env)
    fl <- if (is.numeric(cl[[3]])) cl[[3]] else med_q(cl[[3]], env)
    ratio <- if (is.numeric(cl[[3]])) t / fl else
      eval(call("floor_ratio", cl[[2]], cl[[3]]), env)
    list(kernel = cl[[1]], size = sprintf("n=%d K=%d", n, K), median = fmt_time(t),
         floor = fmt_time(fl), `x floor` = fmt_ratio(ratio))
  })
  emit(title, rows, c(
    "Calls through native symbol objects fetched once. The floor is a no-op `.C` with the",
    "same arguments, or a fresh zero-filled result for `.Call`."))
}

source(file.path("bench", "features.R"), local = TRUE)
source(file.path("bench", "one-response.R"), local = TRUE)
source(file.path("bench", "scaling.R"), local = TRUE)
source(file.path("bench", "ls-floor.R"), local = TRUE)
source(file.path("bench", "calibration.R"), local = TRUE)
source(file.path("bench", "power.R"), local = TRUE)

if (nzchar(out_file)) writeLines(tables, out_file)
cat("bench: done\n")
