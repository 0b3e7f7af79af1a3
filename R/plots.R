# The plots of the fits: of a one-response fit (plot.oneway_fit(), below the others),
# and of a many-feature fit, one panel each, chosen by `which`: the volcano plot of
# an effect or a contrast (estimate against -log10 p, the features significant after
# adjustment marked, the top features labelled with `label`), the MA plot (the mean level
# of each feature against the estimate), the histogram of the p-values, and the scales of
# the features (with equal variances) or their group standard deviations (under a
# variance model). The legends stand in the top margin, clear of every point; `main`
# (one title, or one per panel), `col`, `pch`, `xlim` and `ylim` go to every panel.

feature_panels <- c("volcano", "ma", "pvalues", "scales")

plot.oneway_features <- function(x, which = c("volcano", "scales"), by = NULL,
                                 level = 0.05, adjust = "BH", label = 0L, main = NULL,
                                 col = NULL, pch = NULL, xlim = NULL, ylim = NULL, ...) {
  fun <- "plot"
  if (!any(x$status %in% fitted_status))
    kfail(fun, "no feature of the fit has results (their statuses: %s): there is nothing to draw",
          paste(unique(as.character(x$status)), collapse = ", "))
  which <- check_panels(which, fun)
  lev <- colnames(x$coefficients)
  if (is.null(by)) by <- lev[c(2L, 1L)]
  adjust <- check_method(adjust, stats::p.adjust.methods, fun, "adjust")
  level <- check_number(level, fun, "level", positive = TRUE)
  tested <- setdiff(which, "scales")
  e <- NULL
  if (length(tested)) {
    if (identical(by, "omnibus")) {
      if (!all(tested == "pvalues"))
        kfail(fun, "'by' = \"omnibus\" has no estimate to plot: give an effect or a contrast for the %s",
              paste(setdiff(tested, "pvalues"), collapse = " and "))
      e <- list(p = x$omnibus$p.value, label = "the omnibus test")
    } else {
      e <- by_estimate(x, by, fun)
      e$p <- wald_p(e$statistic, e$df)$p.value
    }
    e$sig <- !is.na(e$p) & stats::p.adjust(e$p, adjust) <= level
  }
  labelled <- label_features(x, label, e, fun)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = if (length(which) > 3L) c(2L, 2L) else c(1L, length(which)),
                         mar = c(4.5, 4.5, 4.5, 1))
    on.exit(graphics::par(old))
  } else if (graphics::par("mar")[3L] < 4.5) {
    old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 4.5, 0)))
    on.exit(graphics::par(old))
  }
  look <- list(col = col, pch = pch, xlim = xlim, ylim = ylim, dots = list(...),
               level = level, adjust = adjust)
  for (i in seq_along(which)) {
    look$main <- if (length(main)) main[[(i - 1L) %% length(main) + 1L]]
    switch(which[i],
           volcano = volcano_panel(x, e, look, labelled),
           ma = ma_panel(x, e, look, labelled),
           pvalues = pvalue_panel(e, look, x$variance_model, x$method),
           scales = scales_panel(x, look))
  }
  invisible(x)
}

# The panels named (or numbered, 1 to 4 in the order of feature_panels) by `which`.
check_panels <- function(which, fun) {
  if (is.numeric(which) && length(which) && !anyNA(which) && all(which %in% 1:4))
    return(unique(feature_panels[which]))
  if (is.character(which) && length(which) && all(which %in% feature_panels))
    return(unique(which))
  kfail(fun, "'which' must name panels among %s (or number them 1 to 4), not %s",
        paste(encodeString(feature_panels, quote = "\""), collapse = ", "), show_value(which))
}

# The features to label: the `label` most significant ones, or those named.
label_features <- function(x, label, e, fun) {
  feat <- rownames(x$coefficients)
  if (is.character(label)) {
    bad <- setdiff(label, feat)
    if (length(bad))
      kfail(fun, "'label' names %s, not a feature of the fit", encodeString(bad[1L], quote = "\""))
    return(match(label, feat))
  }
  if (!(is.numeric(label) && length(label) == 1L && !is.na(label) && label >= 0))
    kfail(fun, "'label' must be a number of top features or feature names, not %s",
          show_value(label))
  if (label == 0 || is.null(e)) return(integer())
  ok <- which(!is.na(e$p))
  ok[order(e$p[ok])][seq_len(min(length(ok), label))]
}

# The colours (or symbols) of the significant features and of the others: two values
# given, or one for both.
two_of <- function(v, default) {
  if (is.null(v)) return(default)
  rep_len(v, 2L)
}

# A legend of the significant and the other features in the top margin, above the plot
# region (so it covers no point), under the title.
draw_legend <- function(...) graphics::legend(...)

marked_points <- function(px, py, e, look, xlab, ylab, default_main, labelled, h = NULL,
                          v = NULL) {
  ok <- is.finite(px) & is.finite(py)
  colr <- two_of(look$col, c("firebrick", "grey45"))
  sym <- two_of(look$pch, c(20, 20))
  sig <- e$sig[ok]
  panel_call(graphics::plot, list(x = px[ok], y = py[ok], pch = ifelse(sig, sym[1L], sym[2L]),
                                   cex = 0.5, col = ifelse(sig, colr[1L], colr[2L]),
                                   xlab = xlab, ylab = ylab, main = ""), look)
  graphics::title(main = if (is.null(look$main)) default_main else look$main, line = 3)
  if (!is.null(v)) graphics::abline(v = v, col = "grey60", lty = 2)
  if (!is.null(h)) graphics::abline(h = h, col = "grey60", lty = 2)
  if (length(labelled))
    graphics::text(px[labelled], py[labelled], labels = rownames_of(e, labelled), pos = 3,
                   cex = 0.7, xpd = NA)
  draw_legend("bottom", inset = c(0, 1), xpd = NA, horiz = TRUE, bty = "n", cex = 0.8,
              pch = sym, col = colr,
              legend = c(sprintf("%s adjusted p <= %g (%d)", look$adjust, look$level, sum(sig)),
                         sprintf("others (%d)", sum(!sig))))
}

rownames_of <- function(e, i) e$names[i]

# A panel of p-values when there are none (the biweight at few observations a group):
# its title and the reason.
no_pvalues_panel <- function(main, look, type, method = "tukey") {
  graphics::plot.new()
  graphics::title(main = if (is.null(look$main)) main else look$main, line = 3)
  graphics::text(0.5, 0.5, paste("no p-values:", sub(" with ", "\nwith ", uncalibrated_note(type, method))),
                 cex = 0.8)
}

volcano_panel <- function(x, e, look, labelled) {
  if (!any(is.finite(e$p)))
    return(no_pvalues_panel(paste("Volcano plot of", e$label), look, x$variance_model, x$method))
  e$names <- rownames(x$coefficients)
  lp <- -log10(pmax(e$p, .Machine$double.xmin))
  marked_points(e$estimate, lp, e, look, xlab = e$axis, ylab = expression(-log[10] ~ p),
                default_main = paste("Volcano plot of", e$label), labelled, v = 0)
}

ma_panel <- function(x, e, look, labelled) {
  e$names <- rownames(x$coefficients)
  marked_points(x$intercept, e$estimate, e, look, xlab = "mean level (average of the group locations)",
                ylab = e$axis, default_main = paste("MA plot of", e$label), labelled, h = 0)
}

pvalue_panel <- function(e, look, type = "equal", method = "tukey") {
  p <- e$p[!is.na(e$p)]
  if (!length(p)) return(no_pvalues_panel(paste("P-values of", e$label), look, type, method))
  panel_call(graphics::hist, list(x = p, breaks = seq(0, 1, by = 0.05), col = fill_of(look),
                                   border = "white", xlab = "p-value", ylab = "features",
                                   main = paste("P-values of", e$label)), look)
  # the height of the bars if no feature had an effect
  graphics::abline(h = length(p) / 20, col = "grey40", lty = 2)
}

scales_panel <- function(x, look) {
  fitted <- x$status %in% fitted_status
  if (x$variance_model == "equal") {
    panel_call(graphics::hist, list(x = log10(x$scale[fitted & is.finite(x$scale)]),
                                     breaks = 50, col = fill_of(look), border = "white",
                                     xlab = expression(log[10] ~ scale),
                                     main = "Scales of the features"), look)
  } else {
    # no common scale: the fitted standard deviation of every group
    sd <- sqrt(x$group_variances[fitted, , drop = FALSE])
    panel_call(graphics::boxplot, list(x = as.data.frame(log10(sd)), col = fill_of(look),
                                        outline = FALSE, pch = look$pch, xlab = "group",
                                        ylab = expression(log[10] ~ standard ~ deviation),
                                        main = "Group standard deviations of the features"),
               look)
  }
}

# The fill of the bars and boxes: the first colour given, else grey.
fill_of <- function(look) if (is.null(look$col)) "grey80" else look$col[1L]

# A panel's graphics call: its defaults, the title, limits and the arguments in `...`
# that the user gave in their place (the limits left to the function where none is
# given).
panel_call <- function(f, defaults, look) {
  if (!is.null(look$main) && !identical(defaults$main, "")) defaults$main <- look$main
  defaults$xlim <- look$xlim
  defaults$ylim <- look$ylim
  args <- plot_args(defaults, look$dots)
  do.call(f, args[!vapply(args, is.null, NA)])
}

# Arguments for a graphics call: the defaults, replaced by those the user gave in `...`.
plot_args <- function(defaults, dots) {
  defaults[names(dots)[nzchar(names(dots))]] <- NULL
  c(defaults, dots)
}

# Panels, chosen by `which`: 1 the effects with their intervals; 2 the Pearson residuals
# against the fitted values; 3 a normal quantile plot of the standardized residuals; 4
# the robust weight of every observation against its Pearson residual. Points are
# coloured by group; `...` goes to the plotting calls (main, pch, cex, ...).
plot.oneway_fit <- function(x, which = if (x$method == "ls") c(1L, 2L) else c(1L, 4L),
                            level = 0.95, ...) {
  if (!is.numeric(which) || !length(which) || anyNA(which) || !all(which %in% 1:4))
    kfail("plot", "'which' must hold panel numbers among 1 to 4, not %s", show_value(which))
  which <- unique(as.integer(which))
  dots <- list(...)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)), mar = c(4.5, 5, 3, 1))
    on.exit(graphics::par(old))
  }
  K <- length(x$coefficients)
  lev <- names(x$coefficients)
  cols <- grDevices::hcl.colors(K, "Dark 3")
  pcol <- cols[x$group]
  for (panel in which) {
    if (panel == 1L) {
      ci <- confint(x, parm = lev, level = level)
      at <- rev(seq_len(K))
      do.call(graphics::plot, plot_args(list(
        x = x$coefficients, y = at, xlim = range(ci, 0), ylim = c(0.5, K + 0.5),
        yaxt = "n", pch = 19, xlab = "effect", ylab = "",
        main = sprintf("Effects with %g%% intervals", 100 * level)), dots))
      graphics::abline(v = 0, col = "grey60", lty = 2)
      graphics::segments(ci[, 1L], at, ci[, 2L], at, lwd = 2)
      graphics::axis(2, at = at, labels = lev, las = 1)
      next
    }
    z <- x$residuals / obs_sd(x)
    if (panel == 2L) {
      do.call(graphics::plot, plot_args(list(
        x = x$fitted.values, y = z, col = pcol, pch = 19, xlab = "fitted value",
        ylab = "Pearson residual", main = "Residuals against fitted values"), dots))
      graphics::abline(h = 0, col = "grey60", lty = 2)
    } else if (panel == 3L) {
      s <- standardized_residuals(x)
      do.call(stats::qqnorm, plot_args(list(
        y = s, col = pcol, pch = 19, ylab = "standardized residual",
        main = "Normal quantiles"), dots))
      stats::qqline(s[is.finite(s)], col = "grey60", lty = 2)
    } else {
      do.call(graphics::plot, plot_args(list(
        x = z, y = x$robust_weights, col = pcol, pch = 19, ylim = c(0, 1.05),
        xlab = "Pearson residual", ylab = "robust weight",
        main = "Weights of the observations"), dots))
      graphics::abline(h = 1, col = "grey60", lty = 2)
    }
    if (panel != 1L)
      graphics::legend("bottom", legend = lev, col = cols, pch = 19, ncol = min(K, 6L),
                       bty = "n", cex = 0.8)
  }
  invisible(x)
}
