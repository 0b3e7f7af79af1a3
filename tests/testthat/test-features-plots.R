# The plots of the many-feature fit: every panel for every method and variance model,
# the legend clear of the points, labels, and the title, colours and limits given.

fx_plot <- local({
  set.seed(20270106)
  g <- factor(rep(c("ctl", "a", "b"), each = 5L), levels = c("ctl", "a", "b"))
  Y <- matrix(rnorm(15 * 80), 15)
  Y[g == "a", 1:10] <- Y[g == "a", 1:10] + 3
  Y[, 80] <- NA
  colnames(Y) <- sprintf("feat%02d", 1:80)
  list(Y = Y, g = g)
})

# Draws `expr` on a null device that records it; the strings it drew (titles, labels,
# colours) and the coordinates of the last panel.
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  u <- unlist(grDevices::recordPlot()[[1L]])
  list(strings = unlist(Filter(is.character, as.list(u))), usr = graphics::par("usr"))
}

test_that("every panel is drawn for every method and variance model, without warnings", {
  cases <- list(list(), list(variance_model = "group"), list(method = "huber"),
                list(method = "tukey", variance_model = "group"),
                list(variance_model = cbind(1, c(0, 0, 1))))
  for (cs in cases) {
    fit <- suppressWarnings(do.call(oneway_fit, c(list(fx_plot$Y, fx_plot$g), cs)))
    label <- paste(vapply(cs, function(v) if (is.matrix(v)) "design" else v, ""), collapse = " ")
    expect_no_warning(d <- drawn(plot(fit, which = 1:4)))
    expect_true(all(c("Volcano plot of the contrast a - ctl", "MA plot of the contrast a - ctl",
                      "P-values of the contrast a - ctl") %in% d$strings), label = label)
    expect_true((if (length(cs$variance_model)) "Group standard deviations of the features" else
      "Scales of the features") %in% d$strings, label = label)
  }
  fit <- suppressWarnings(oneway_fit(fx_plot$Y, fx_plot$g))
  expect_true("P-values of the omnibus test" %in%
                drawn(plot(fit, which = "pvalues", by = "omnibus"))$strings)
  errs <- list(
    quote(plot(fit, which = 5)), "plot: 'which' must name panels among \"volcano\", \"ma\", \"pvalues\", \"scales\" \\(or number them 1 to 4\\), not 5",
    quote(plot(fit, which = "qq")), "'which' must name panels",
    quote(plot(fit, by = "omnibus")), "'by' = \"omnibus\" has no estimate to plot: give an effect or a contrast for the volcano",
    quote(plot(fit, by = "nope")), "plot: 'by' must be",
    quote(plot(fit, label = "nofeature")), "plot: 'label' names \"nofeature\", not a feature of the fit",
    quote(plot(fit, label = -1)), "'label' must be a number of top features or feature names")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (i in seq(1L, length(errs), by = 2L))
    expect_error(eval(errs[[i]]), errs[[i + 1L]], label = deparse(errs[[i]]))
})

test_that("the legend stands above the points; titles, colours, symbols, limits and labels are honoured", {
  fit <- suppressWarnings(oneway_fit(fx_plot$Y, fx_plot$g))
  # the legends drawn, caught by the package's one legend function
  rect <- NULL
  local_internal("draw_legend", function(...) rect <<- graphics::legend(...)$rect)
  for (panel in c("volcano", "ma")) {
    d <- drawn(plot(fit, which = panel, by = c(a = 1, ctl = -1), label = 2))
    # the legend's lower edge is at or above the top of the plot region, which holds
    # every point
    expect_gte(rect$top - rect$h, d$usr[4L] - 1e-9 * diff(d$usr[3:4]))
    top2 <- rownames(top_features(fit, n = 2, by = c("a", "ctl")))
    expect_true(all(top2 %in% d$strings), label = panel)
  }
  d <- drawn(plot(fit, which = c("ma", "scales"), main = c("first", "second"),
                  col = c("blue", "orange"), pch = c(3, 4), xlim = c(-2, 2), ylim = c(-5, 5)))
  expect_true(all(c("first", "second", "blue") %in% d$strings))
  # the last panel (the histogram of the scales) within the limits given (plus R's 4%)
  expect_equal(d$usr, c(-2, 2, -5, 5) + c(-0.16, 0.16, -0.4, 0.4))
  d <- drawn(plot(fit, which = "volcano", label = c("feat03", "feat50"), xlim = c(-10, 10)))
  expect_true(all(c("feat03", "feat50") %in% d$strings))
  expect_equal(d$usr[1:2], c(-10.8, 10.8))
})
