# The tables of the many-feature fit: contrasts as weights of the levels (one, or a
# matrix of them), the top table's cuts and orders, the calls up and down, the fit as a
# data frame and broom's tables, the printed head of a fit of many groups, and the
# results of features without observations.

# 60 features of 24 observations in 4 groups: b above ctl in the first 15, c below a in
# 11 to 20.
fx_tab <- local({
  set.seed(20270104)
  g <- factor(rep(c("ctl", "a", "b", "c"), each = 6L), levels = c("ctl", "a", "b", "c"))
  Y <- matrix(rnorm(24 * 60), 24) * rep(exp(rnorm(60, 0, 0.5)), each = 24)
  Y[g == "b", 1:15] <- Y[g == "b", 1:15] + 2.5
  Y[g == "c", 11:20] <- Y[g == "c", 11:20] - 2
  colnames(Y) <- sprintf("g%02d", 1:60)
  list(Y = Y, g = g)
})

test_that("a contrast of named weights is sum c m with variance sum c^2 d and its degrees of freedom", {
  # 8 a group: without moderation a variance per group is tested from 8 a group
  set.seed(20270105)
  g <- factor(rep(c("ctl", "a", "b", "c"), each = 8L), levels = c("ctl", "a", "b", "c"))
  Y <- matrix(rnorm(32 * 60), 32) * rep(exp(rnorm(60, 0, 0.5)), each = 32)
  Y[g == "b", 1:15] <- Y[g == "b", 1:15] + 2.5
  w <- c(a = 0.5, b = 0.5, ctl = -1)
  # (the biweight with a variance per group gives no p-values at 10 or fewer a group)
  for (cs in list(list(method = "huber"), list(variance_model = "group"),
                  list(method = "huber", variance_model = "group"))) {
    # (without moderation: the degrees of freedom of the groups' own variances)
    fit <- do.call(oneway_fit, c(list(Y, g, moderate = FALSE), cs))
    inf <- Kandrel:::features_inference(fit)
    m <- fit$locations[, names(w)]
    d <- inf$d[, names(w)]
    cd <- d * rep(w^2, each = nrow(d))
    est <- drop(m %*% w)
    v <- rowSums(cd)
    df <- if (inf$kind == "welch") v^2 / rowSums(cd^2 / inf$nu[, names(w)]) else inf$nu[, 1L]
    tab <- top_features(fit, n = Inf, by = w, sort.by = "none")
    label <- paste(unlist(cs), collapse = " ")
    expect_equal(tab$estimate, unname(est), tolerance = 1e-14, label = label)
    expect_equal(tab$std.error, unname(sqrt(v)), tolerance = 1e-14, label = label)
    expect_equal(tab$df, unname(df), tolerance = 1e-14, label = label)
    expect_equal(tab$p.value, 2 * pt(abs(tab$estimate / tab$std.error), tab$df,
                                     lower.tail = FALSE), tolerance = 1e-14, label = label)
    expect_identical(attr(tab, "ranked_by"), "the contrast 0.5 a + 0.5 b - ctl")
    # two levels, as names or as weights, give today's numbers: m_b - m_ctl with
    # variance d_b + d_ctl and (Welch) d^2 / (d_b^2 / nu_b + d_ctl^2 / nu_ctl)
    two <- top_features(fit, n = Inf, by = c("b", "ctl"), sort.by = "none")
    expect_identical(two, top_features(fit, n = Inf, by = c(ctl = -1, b = 1), sort.by = "none"))
    vb <- inf$d[, "b"] + inf$d[, "ctl"]
    expect_identical(two$estimate, unname(fit$locations[, "b"] - fit$locations[, "ctl"]))
    expect_identical(two$std.error, unname(sqrt(vb)))
    expect_equal(two$df, unname(if (inf$kind == "welch")
      vb^2 / (inf$d[, "b"]^2 / inf$nu[, "b"] + inf$d[, "ctl"]^2 / inf$nu[, "ctl"]) else
        inf$nu[, "b"]), tolerance = 1e-14, label = label)
  }
})

test_that("least-squares contrasts are limma's contrasts.fit, a matrix of them each tested and adjusted", {
  skip_if_not_installed("limma")
  Y <- fx_tab$Y
  g <- fx_tab$g
  C <- cbind(bc = c(ctl = -1, a = 0, b = 1, c = 0), ca = c(0, -1, 0, 1),
             mid = c(-1, 0.5, 0.5, 0))
  rownames(C) <- levels(g)
  fit <- oneway_fit(Y, g, moderate = FALSE)
  lf <- limma::contrasts.fit(limma::lmFit(t(Y), model.matrix(~ 0 + g)),
                             `rownames<-`(C, paste0("g", levels(g))))
  long <- top_features(fit, n = Inf, by = C)
  expect_identical(unique(long$contrast), colnames(C))
  for (j in colnames(C)) {
    part <- long[long$contrast == j, ]
    one <- top_features(fit, n = Inf, by = C[, j])
    expect_identical(part$feature, rownames(one), label = j)
    expect_identical(part$p.value, one$p.value, label = j)
    expect_identical(part$adj.p.value, one$adj.p.value, label = j)
    expect_identical(one$adj.p.value, p.adjust(one$p.value, "BH"), label = j)
    at <- match(colnames(Y), part$feature)
    se <- lf$stdev.unscaled[, j] * lf$sigma
    t_limma <- lf$coefficients[, j] / se
    expect_equal(part$estimate[at], unname(lf$coefficients[, j]), tolerance = 1e-10, label = j)
    expect_equal(part$std.error[at], unname(se), tolerance = 1e-10, label = j)
    expect_equal(part$p.value[at], unname(2 * pt(abs(t_limma), lf$df.residual, lower.tail = FALSE)),
                 tolerance = 1e-8, label = j)
  }
  # without row names, the rows are the levels in order; unnamed columns are numbered
  expect_identical(top_features(fit, n = 3, by = unname(C))$contrast, rep(paste0("contrast", 1:3), each = 3))
})

test_that("the top table cuts by adjusted p-value and estimate, sorts as asked and carries the status", {
  fit <- oneway_fit(fx_tab$Y, fx_tab$g, method = "huber")
  all <- top_features(fit, n = Inf, by = c("b", "ctl"))
  cut <- top_features(fit, n = Inf, by = c("b", "ctl"), p.value = 0.05, lfc = 2, sort.by = "logFC")
  want <- rownames(all)[all$adj.p.value <= 0.05 & abs(all$estimate) >= 2]
  expect_gt(length(want), 3L)
  expect_setequal(rownames(cut), want)
  expect_false(is.unsorted(-abs(cut$estimate)))
  expect_identical(cut$adj.p.value, all[rownames(cut), "adj.p.value"])
  expect_identical(rownames(top_features(fit, n = Inf, by = "b", sort.by = "none")), colnames(fx_tab$Y))
  expect_false(is.unsorted(-top_features(fit, n = Inf, sort.by = "AveExpr")$level))
  expect_false(is.unsorted(-abs(top_features(fit, n = 10, by = "c", sort.by = "t")$statistic)))
  expect_identical(nrow(top_features(fit, n = 5, by = "b", p.value = 1e-300)), 0L)
  errs <- list(
    quote(top_features(fit, by = c(1, -1))), "'by' as weights of a contrast must be named by levels among \"ctl\", \"a\", \"b\", \"c\"; not unnamed",
    quote(top_features(fit, by = c(b = 1, z = -1))), "must be named by levels .* not \"b\", \"z\"",
    quote(top_features(fit, by = c(b = 1, b = -1))), "'by' names level \"b\" twice",
    quote(top_features(fit, by = c(b = 0, a = 0))), "must be finite and not all 0",
    quote(top_features(fit, by = matrix(1, 3, 2))), "has 3 rows without names: it needs one row per level \\(4\\)",
    quote(top_features(fit, by = list(1))), "'by' must be \"omnibus\", one group level or two different levels",
    quote(top_features(fit, sort.by = "B")), "top_features: 'sort.by' must be one of",
    quote(top_features(fit, p.value = 0)), "'p.value' must be one positive number",
    quote(top_features(fit, p.value = 2)), "'p.value' must be a number in \\(0, 1\\]",
    quote(top_features(fit, by = "b", lfc = -1)), "'lfc' must be at least 0",
    quote(top_features(fit, lfc = 1)), "'lfc' cuts by the estimate of an effect or a contrast: give 'by'",
    quote(top_features(fit, sort.by = "effect")), "ranks by the estimate of an effect")
  for (i in seq(1L, length(errs), by = 2L))
    expect_error(eval(errs[[i]]), errs[[i + 1L]], label = deparse(errs[[i]]))
})

test_that("the calls up and down of every contrast count what the top tables show", {
  fit <- oneway_fit(fx_tab$Y, fx_tab$g)
  C <- cbind(bc = c(-1, 0, 1, 0), ca = c(0, -1, 0, 1))
  rownames(C) <- levels(fx_tab$g)
  calls <- decide_features(fit, by = C, level = 0.05, lfc = 0.5)
  expect_identical(dim(calls), c(60L, 2L))
  sm <- summary(calls)
  for (j in colnames(C)) {
    all <- top_features(fit, n = Inf, by = C[, j], sort.by = "none")
    called <- all$adj.p.value <= 0.05 & abs(all$estimate) >= 0.5
    expect_equal(unname(sm[, j]), c(sum(called & all$estimate < 0), sum(!called),
                                        sum(called & all$estimate > 0)), label = j)
    expect_identical(unname(unclass(calls)[, j]), as.integer(sign(all$estimate) * called))
  }
  expect_gt(sm["Up", "bc"], 10L)
  expect_gt(sm["Down", "ca"], 5L)
  # by default the effects of all levels; a feature without a test has NA and is counted
  Y <- fx_tab$Y
  Y[, 3] <- NA
  f2 <- suppressWarnings(oneway_fit(Y, fx_tab$g))
  d2 <- decide_features(f2)
  expect_identical(colnames(d2), levels(fx_tab$g))
  expect_true(all(is.na(unclass(d2)[3, ])))
  expect_identical(unname(summary(d2)["No test", ]), rep(1, 4))
  out <- capture.output(print(decide_features(fit, by = c("b", "ctl"))))
  expect_match(out[1L], "Features called at BH adjusted p <= 0.05")
  expect_true(any(grepl("b - ctl", out)))
  expect_error(decide_features(fit, level = 0), "decide_features: 'level' must be one positive number")
  expect_error(decide_features(lm(1 ~ 1)), "decide_features: 'fit' must be a many-feature fit")
})

test_that("the fit as a data frame, and broom's tidy and glance, have a row per feature (and term)", {
  Y <- fx_tab$Y[, 1:8]
  Y[, 2] <- NA
  for (vm in c("equal", "group")) {
    fit <- suppressWarnings(oneway_fit(Y, fx_tab$g, variance_model = vm))
    df <- as.data.frame(fit)
    expect_identical(rownames(df), colnames(Y))
    expect_identical(df$feature, colnames(Y))
    expect_identical(unname(as.matrix(df[paste0("effect.", levels(fx_tab$g))])),
                     unname(fit$coefficients))
    expect_identical(df$p.value, fit$omnibus$p.value)
    expect_identical(df$status[2], "no observations")
    if (vm == "equal") expect_identical(df$scale, unname(fit$scale)) else
      expect_identical(unname(as.matrix(df[paste0("sd.", levels(fx_tab$g))])),
                       unname(sqrt(fit$group_variances)))
  }
  skip_if_not_installed("broom")
  fit <- suppressWarnings(oneway_fit(Y, fx_tab$g, method = "huber"))
  td <- broom::tidy(fit, conf.int = TRUE)
  expect_identical(nrow(td), 8L * 4L)
  expect_identical(td$term[1:4], levels(fx_tab$g))
  expect_identical(td$estimate, as.vector(t(fit$coefficients)))
  expect_identical(td$p.value, as.vector(t(summary(fit)$p.values)))
  ci <- confint(fit, "b")
  expect_identical(td$conf.low[td$term == "b"], unname(ci[, 1L]))
  gl <- broom::glance(fit)
  expect_identical(nrow(gl), 8L)
  expect_identical(gl$statistic, fit$omnibus$statistic)
  expect_identical(gl$status[2], "no observations")
})

test_that("a feature without observations has its status, NA intervals and no warnings", {
  Y <- fx_tab$Y[, 1:6]
  Y[, 2] <- NA
  Y[fx_tab$g == "a", 4] <- NA
  expect_warning(fit <- oneway_fit(Y, fx_tab$g, method = "huber"),
                 "2 of 6 features not fitted \\(1 empty group, 1 no observations\\)")
  expect_identical(as.character(fit$status), c("ok", "no observations", "ok", "empty group", "ok", "ok"))
  expect_no_warning(ci <- confint(fit))
  expect_true(all(is.na(ci[c(2, 4), ])))
  expect_false(anyNA(ci[-c(2, 4), ]))
})

test_that("an NA group is left out alike by the default and the formula methods", {
  Y <- fx_tab$Y[, 1:5]
  g <- fx_tab$g
  g[c(3, 20)] <- NA
  d <- oneway_fit(Y, g)
  f <- oneway_fit(Y ~ g)
  expect_identical(d$coefficients, f$coefficients)
  expect_identical(d$na.action, f$na.action)
  expect_identical(unclass(d$na.action), c(3L, 20L))
  expect_identical(d$coefficients, oneway_fit(Y[-c(3, 20), ], g[-c(3, 20)])$coefficients)
  r <- oneway_fit(t(Y), g, features = "rows")
  expect_identical(r$coefficients, d$coefficients)
  expect_true(any(grepl("2 observations removed", capture.output(print(d)))))
})

test_that("the printed top table of a fit of many groups shows the first groups' effects", {
  set.seed(7)
  g <- factor(rep(sprintf("G%02d", 1:40), each = 3))
  fit <- oneway_fit(matrix(rnorm(120 * 3), 120), g)
  out <- capture.output(print(fit))
  expect_lt(length(out), 20L)
  expect_true(any(grepl("G06", out)))
  expect_false(any(grepl("G07", out)))
  expect_true(any(grepl("(the effects of 34 more groups not shown)", out, fixed = TRUE)))
  sm <- capture.output(print(summary(fit, n = 2)))
  expect_true(any(grepl("34 more groups not shown", sm)))
})
