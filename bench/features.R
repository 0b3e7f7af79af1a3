# The many-feature fit against its peers, one family of bench/run.R (sourced by it, in
# its environment: med(), emit(), want(), fmt_*(), peer_ok, quick). Expression-like
# data, 20,000 features x 24 observations in 4 groups (2,000 with --quick), 2% gross
# outliers; the features in rows, the layout of limma, for every fit.
#   x peer   our time over the peer's on the same data. The robust limma fit and the gls
#            loop are timed on a subset of the features and scaled to all of them.
#   memory   the fit's peak of R's vector heap (gc "max used" after a reset, less what
#            was in use before) over the size of the data matrix. R counts the garbage
#            not yet collected in that peak.
# The family runs in a local environment; emit() adds its table to the run's.

title <- "Many features"
if (want(title)) local({
  set.seed(20261222)
  p <- if (quick) 2000L else 20000L
  n <- 24L
  g <- gl(4L, 6L, labels = c("ctl", "a", "b", "c"))
  Yt <- matrix(rnorm(p * n), p, n) * exp(rnorm(p, 0, 0.3)) + rnorm(p, 8, 2)
  Yt[, g == "b"][seq_len(p %/% 10L), ] <- Yt[, g == "b"][seq_len(p %/% 10L), ] + 1.5
  dirty <- which(matrix(runif(p * n) < 0.02, p, n))
  Yt[dirty] <- Yt[dirty] + 15
  design <- stats::model.matrix(~ g)
  size <- sprintf("%d x %d, K = 4", p, n)
  input_mb <- as.numeric(object.size(Yt)) / 2^20

  # the peak of the vector heap while `expr` runs, in MB above what was in use before
  peak_mb <- function(expr) {
    q <- substitute(expr)
    env <- parent.frame()
    invisible(gc())
    before <- gc(reset = TRUE)
    eval(q, env)
    after <- gc()
    after[2L, 6L] - before[2L, 2L]
  }
  fit <- function(...) suppressWarnings(Kandrel::oneway_fit(Yt, g, features = "rows", ...))
  sub_robust <- seq_len(if (quick) 200L else 2000L)
  sub_gls <- seq_len(if (quick) 20L else 100L)
  gls_loop <- function(idx) {
    for (j in idx) {
      d <- data.frame(y = Yt[j, ], g = g)
      nlme::gls(y ~ g, data = d, weights = nlme::varIdent(form = ~ 1 | g), method = "ML")
    }
  }
  have_limma <- peer_ok[["limma"]]
  have_nlme <- peer_ok[["nlme"]]
  t_ls <- med(fit())
  t_limma <- if (have_limma) med(limma::lmFit(Yt, design)) else NA
  t_hub <- med(fit(method = "huber"))
  t_limma_rob <- if (have_limma)
    med(suppressWarnings(limma::lmFit(Yt[sub_robust, ], design, method = "robust"))) *
      p / length(sub_robust) else NA
  t_tuk <- med(fit(method = "tukey"))
  t_grp <- med(fit(variance_model = "group"))
  t_hgrp <- med(fit(method = "huber", variance_model = "group"))
  t_gls <- if (have_nlme) med(gls_loop(sub_gls)) * p / length(sub_gls) else NA
  mem <- c(ls = peak_mb(fit()), huber = peak_mb(fit(method = "huber")),
           tukey = peak_mb(fit(method = "tukey")),
           group = peak_mb(fit(variance_model = "group")),
           huber_group = peak_mb(fit(method = "huber", variance_model = "group")))
  goal <- function(ok) if (is.na(ok)) "—" else if (ok) "met" else "not met"
  # ratios far below 1 as 1/N, so that they keep their digits
  fmt_small <- function(r) ifelse(is.na(r), "—", ifelse(r < 0.1, sprintf("1/%.0f", 1 / r),
                                                          sprintf("%.2f", r)))
  frow <- function(fit_name, t, peer, tp, target, ok, memory)
    list(fit = fit_name, size = size, median = fmt_time(t), peer = peer,
         `peer time` = fmt_time(tp), `x peer` = fmt_small(t / tp), goal = target,
         `goal met` = goal(ok), `memory x input` = fmt_ratio(memory / input_mb))
  rows <- list(
    frow("least squares", t_ls, "limma lmFit", t_limma, "<= 0.5", t_ls / t_limma <= 0.5,
         mem[["ls"]]),
    frow("Huber", t_hub, "lmFit(method = \"robust\") (scaled)", t_limma_rob,
         "<= 1/100", t_hub / t_limma_rob <= 0.01, mem[["huber"]]),
    frow("biweight", t_tuk, "our Huber fit", t_hub, "<= 2", t_tuk / t_hub <= 2,
         mem[["tukey"]]),
    frow("least squares, group variances", t_grp, "gls loop, ML (scaled)", t_gls,
         "<= 1/300", t_grp / t_gls <= 1 / 300, mem[["group"]]),
    frow("Huber, group variances", t_hgrp, "gls loop, ML (scaled)", t_gls, "—", NA,
         mem[["huber_group"]]))
  emit(title, rows, c(
    sprintf("Features in rows (%.1f MB of data), 2%% of the values shifted by 15 (about 30 sd).", input_mb),
    sprintf("The robust limma fit is timed on %d features and the gls loop (varIdent by group, ML) on %d, both scaled to %d.",
            length(sub_robust), length(sub_gls), p),
    "Our fits include the effects, their standard errors and the omnibus test of every feature.",
    "`memory x input`: the peak of R's vector heap during the fit over the size of the data (goal < 4)."))
})

# The same fits at scale, for their memory: 400,000 features x 24 observations (73 MB of
# data, above R's initial collection trigger of 64 MB, so that the trigger does not set
# the peak), each fit in a fresh Rscript (the collector's trigger then reflects the fit,
# not this session's history), three at a time, the longest first; skipped with --quick.
#   memory   as above; `below 4` whether it is under four times the data.
#   time     the fit's elapsed time in its child (one run; the children share the
#            machine, so this is an indication only).
title <- "Many features, memory at scale"
if (!quick && want(title)) local({
  p <- 400000L
  n <- 24L
  dir <- tempfile("kandrel-mem")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(Kandrel))",
    "a <- commandArgs(TRUE)",
    "set.seed(20261222)",
    sprintf("p <- %dL; n <- %dL", p, n),
    "g <- gl(4L, 6L, labels = c('ctl', 'a', 'b', 'c'))",
    "Yt <- matrix(rnorm(p * n), p, n) * exp(rnorm(p, 0, 0.3)) + rnorm(p, 8, 2)",
    "dirty <- which(matrix(runif(p * n) < 0.02, p, n))",
    "Yt[dirty] <- Yt[dirty] + 15",
    "rm(dirty)",
    "vm <- if (a[2] == 'design') cbind(1, c(0, 1, 1, 2)) else a[2]",
    "input <- as.numeric(object.size(Yt)) / 2^20",
    "invisible(gc()); before <- gc(reset = TRUE)",
    "t <- system.time(f <- suppressWarnings(oneway_fit(Yt, g, features = 'rows', method = a[1], variance_model = vm)))[[3]]",
    "after <- gc()",
    "writeLines(format(c((after[2L, 6L] - before[2L, 2L]) / input, t, input), digits = 15), paste0(a[3], '.tmp'))",
    "file.rename(paste0(a[3], '.tmp'), a[3])"), child)
  # longest first, so that three at a time finish together
  kinds <- list(c("tukey", "group", "biweight, group variances"),
                c("huber", "group", "Huber, group variances"),
                c("tukey", "design", "biweight, design (intercept, slope)"),
                c("huber", "design", "Huber, design (intercept, slope)"),
                c("tukey", "equal", "biweight"), c("huber", "equal", "Huber"),
                c("ls", "design", "least squares, design (intercept, slope)"),
                c("ls", "group", "least squares, group variances"),
                c("ls", "equal", "least squares"))
  outs <- file.path(dir, sprintf("out%d", seq_along(kinds)))
  start <- function(i)
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(child), kinds[[i]][1:2],
                                                   shQuote(outs[i])),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
  running <- integer()
  todo <- seq_along(kinds)
  t0 <- Sys.time()
  while (length(todo) || length(running)) {
    running <- running[!file.exists(outs[running])]
    while (length(running) < 3L && length(todo)) {
      start(todo[1L])
      running <- c(running, todo[1L])
      todo <- todo[-1L]
    }
    # (a child that died leaves no file: its row is a gap after 15 minutes)
    if (difftime(Sys.time(), t0, units = "secs") > 900) break
    Sys.sleep(0.2)
  }
  res <- lapply(outs, function(f) if (file.exists(f)) as.numeric(readLines(f)) else
    rep(NA_real_, 3L))
  input_mb <- res[[which(vapply(res, function(r) !is.na(r[3L]), NA))[1L]]][3L]
  rows <- lapply(seq_along(kinds), function(i) {
    r <- res[[i]]
    list(fit = kinds[[i]][3L], size = sprintf("%d x %d, K = 4", p, n),
         time = fmt_time(r[2L]), `memory x input` = fmt_ratio(r[1L]),
         `below 4` = if (is.na(r[1L])) "—" else if (r[1L] < 4) "yes" else "no")
  })
  emit(title, rows, c(
    sprintf("Features in rows (%.1f MB of data), 2%% of the values shifted by 15; every fit in a fresh Rscript, three at a time.", input_mb),
    "`memory x input`: the peak of R's vector heap during the fit (gc \"max used\" after a reset, less what was in use before) over the size of the data (goal < 4).",
    sprintf("The whole table took %.0f s.", as.numeric(difftime(Sys.time(), t0, units = "secs")))))
})
