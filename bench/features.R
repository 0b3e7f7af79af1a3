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
