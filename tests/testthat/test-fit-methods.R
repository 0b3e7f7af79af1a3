# The generics of the one-way fit against lm(), nlme::gls(), oneway.test() and t.test():
# predictions, analysis of variance and likelihood, residuals of every type, the model's
# terms and matrices, na.exclude, the argument order of the formula method, the plot's
# arguments, and the tidy summaries.

mx <- local({
  set.seed(20250101)
  n_g <- c(5L, 8L, 6L, 11L)
  g <- factor(rep(c("p", "q", "r", "s"), n_g))
  y <- rep(c(3, 5, 4, 8), n_g) + rep(c(0.5, 2, 1, 3), n_g) * rnorm(sum(n_g))
  data.frame(y = y, g = g)
})
sprays <- data.frame(y = as.double(InsectSprays$count), g = InsectSprays$spray)

# The standard errors of the effects that the summary reports.
coef_se <- function(f) summary(f)$coefficients[-1L, "Std. Error"]

test_that("least squares with equal variances has lm's generics", {
  for (d in list(sprays, mx)) {
    f <- oneway_fit(y ~ g, data = d)
    ref <- lm(y ~ g, data = d)
    new <- data.frame(g = c(levels(d$g)[3:1], levels(d$g)[3]))
    for (interval in c("none", "confidence", "prediction")) {
      p <- predict(f, new, se.fit = TRUE, interval = interval)
      pr <- predict(ref, new, se.fit = TRUE, interval = interval)
      expect_equal(unname(p$fit), unname(pr$fit), tolerance = 1e-12, label = interval)
      expect_equal(unname(p$se.fit), unname(pr$se.fit), tolerance = 1e-12)
      expect_identical(p$df, pr$df)
      expect_equal(p$residual.scale, pr$residual.scale, tolerance = 1e-12)
    }
    expect_equal(predict(f), fitted(f))
    a <- anova(f)
    ar <- anova(ref)
    expect_equal(as.matrix(a), as.matrix(ar), tolerance = 1e-10, ignore_attr = TRUE)
    expect_identical(rownames(a), c("g", "Residuals"))
    expect_equal(logLik(f), logLik(ref), tolerance = 1e-12)
    expect_equal(c(AIC(f), BIC(f)), c(AIC(ref), BIC(ref)), tolerance = 1e-12)
    expect_equal(sigma(f), sigma(ref), tolerance = 1e-12)
    expect_equal(deviance(f), deviance(ref), tolerance = 1e-12)
    expect_identical(df.residual(f), df.residual(ref))
    expect_equal(unname(hatvalues(f)), unname(hatvalues(ref)), tolerance = 1e-12)
    expect_equal(unname(rstandard(f)), unname(rstandard(ref)), tolerance = 1e-10)
    expect_equal(residuals(f, "standardized"), rstandard(f))
    expect_equal(unname(residuals(f, type = "pearson")),
                 unname(residuals(ref, type = "pearson")) / sigma(ref), tolerance = 1e-12)
    expect_identical(residuals(f, type = "work"), residuals(f))
    X <- model.matrix(f)
    expect_identical(colnames(X), names(coef(f)))
    expect_equal(drop(X %*% coef(f)), fitted(f), tolerance = 1e-12)
    expect_identical(formula(f), y ~ g)
    expect_identical(model.frame(f), model.frame(ref))
    expect_identical(attr(terms(f), "term.labels"), "g")
    # the omnibus test in the summary is lm's F test
    o <- summary(f)$omnibus
    fs <- summary(ref)$fstatistic
    expect_equal(c(o$statistic, o$df1, o$df2), unname(fs), tolerance = 1e-10)
  }
  # the vector interface: the model frame, terms and matrix of y and group
  f <- oneway_fit(mx$y, mx$g)
  expect_identical(names(model.frame(f)), c("y", "group"))
  expect_identical(deparse(formula(f)), "y ~ group")
  expect_identical(dim(model.matrix(f)), c(nrow(mx), 5L))
})

test_that("group variances: Welch's tests, gls's likelihood and the variance models' likelihood ratio", {
  for (d in list(sprays, mx)) {
    f <- oneway_fit(y ~ g, data = d, variance_model = "group")
    o <- summary(f)$omnibus
    a <- anova(f)
    # Alexander and Govern's test from 6 a group; none with a group of 5 (mx)
    if (min(table(d$g)) >= 6) {
      expect_equal(o$p.value, ag_test(d$y, d$g), tolerance = 1e-10)
      expect_equal(a[["Pr(>F)"]], o$p.value)
      expect_equal(a[["F value"]], o$statistic)
    } else {
      expect_true(is.na(o$p.value) && is.na(a[["Pr(>F)"]]))
    }
    g1 <- nlme::gls(y ~ g, data = d, weights = nlme::varIdent(form = ~ 1 | g),
                    method = "ML", control = nlme::glsControl(tolerance = 1e-12))
    expect_equal(as.double(logLik(f)), as.double(logLik(g1)), tolerance = 1e-7)
    expect_identical(attr(logLik(f), "df"), attr(logLik(g1), "df"))
    g0 <- nlme::gls(y ~ g, data = d, method = "ML")
    f0 <- oneway_fit(y ~ g, data = d)
    lr <- anova(f0, f)
    expect_equal(lr[["L.Ratio"]][2L], anova(g0, g1)$L.Ratio[2L], tolerance = 1e-6)
    expect_identical(lr[["Df diff"]][2L], nlevels(d$g) - 1)
  }
  # Balanced groups: the Welch factor n_g / (n_g - 1) is gls's n / (n - K), so the
  # standard errors are gls's maximum-likelihood ones.
  f <- oneway_fit(y ~ g, data = sprays, variance_model = "group")
  g1 <- nlme::gls(y ~ g - 1, data = sprays, weights = nlme::varIdent(form = ~ 1 | g),
                  method = "ML", control = nlme::glsControl(tolerance = 1e-12))
  expect_equal(unname(summary(f)$groups[, "std. error"]), unname(sqrt(diag(vcov(g1)))),
               tolerance = 1e-4)
  expect_equal(unname(coef_se(f)[["A"]]), 1.2046, tolerance = 1e-4)
  # Two groups: the effect of the first is half the difference of the means, and its
  # Welch-Satterthwaite degrees of freedom and p-value are Welch's t test's.
  two <- droplevels(mx[mx$g %in% c("q", "s"), ])
  f2 <- oneway_fit(y ~ g, data = two, variance_model = "group")
  tt <- t.test(y ~ g, data = two)
  tab <- summary(f2)$coefficients
  expect_equal(tab["q", "df"], unname(tt$parameter), tolerance = 1e-10)
  expect_equal(tab["q", "Pr(>|t|)"], tt$p.value, tolerance = 1e-10)
  expect_equal(2 * tab["q", "Estimate"], unname(tt$estimate[1L] - tt$estimate[2L]),
               tolerance = 1e-12)
  # and the omnibus test of two groups is Welch's t test
  expect_equal(summary(f2)$omnibus$p.value, tt$p.value, tolerance = 1e-10)
})

test_that("a design for the log-variances is gls's maximum-likelihood fit", {
  d <- mx
  d$class <- factor(ifelse(d$g %in% c("p", "q"), "low", "high"), c("low", "high"))
  f <- oneway_fit(y ~ g, data = d, variance_model = cbind(1, c(0, 0, 1, 1)))
  g1 <- nlme::gls(y ~ g - 1, data = d, weights = nlme::varIdent(form = ~ 1 | class),
                  method = "ML", control = nlme::glsControl(tolerance = 1e-12))
  expect_equal(as.double(logLik(f)), as.double(logLik(g1)), tolerance = 1e-8)
  expect_identical(attr(logLik(f), "df"), attr(logLik(g1), "df"))
  # gls's standard errors: the maximum-likelihood variances times n / (n - K) (the
  # tests take the design's own factors and degrees of freedom instead)
  n <- nrow(d)
  expect_equal(unname(sqrt(f$location_variances * n / (n - 4))), unname(sqrt(diag(vcov(g1)))),
               tolerance = 1e-6)
  expect_identical(unname(summary(f)$coefficients[, "Pr(>|t|)"] >= 0), rep(TRUE, 5L))
  # nested in the saturated model, and containing the equal-variance one
  lr <- anova(oneway_fit(y ~ g, data = d), f, oneway_fit(y ~ g, data = d,
                                                          variance_model = "group"))
  expect_identical(lr$Df, c(5, 6, 8))
  expect_error(anova(f, oneway_fit(y ~ g, data = d, variance_model = cbind(1, c(0, 1, 0, 1)))),
               "anova: the variance models of models 1 and 2 are not nested")
  expect_error(anova(f, oneway_fit(y ~ g, data = sprays)),
               "anova: the fits must be of the same data")
  # A design without a column of ones, log sigma_g^2 = gamma x_g, against the maximum of
  # the likelihood found by optimize() (the data scaled so that the fit's units are far
  # from those of y); one-response and many-feature fits.
  d3 <- droplevels(d[d$g != "s", ])
  y3 <- d3$y * 2^20
  rss <- tapply((y3 - ave(y3, d3$g))^2, d3$g, sum)
  n3 <- tabulate(d3$g)
  nll <- function(gam) sum(n3 * gam * (1:3) + rss / exp(gam * (1:3)))
  opt <- optimize(nll, c(-60, 80), tol = 1e-12)$minimum
  for (meth in c("one", "features")) {
    fx <- if (meth == "one") oneway_fit(y3, d3$g, variance_model = cbind(x = 1:3)) else
      oneway_fit(cbind(y3, y3), d3$g, variance_model = cbind(x = 1:3))
    gam <- if (meth == "one") fx$gamma[["x"]] else fx$gamma[1L, "x"]
    expect_equal(gam, opt, tolerance = 1e-7, label = meth)
    expect_equal(unname(if (meth == "one") fx$group_variances else fx$group_variances[1L, ]),
                 exp(opt * (1:3)), tolerance = 1e-6, label = meth)
  }
  # A design equal to a scaled identity or a scaled constant fits as its span does:
  # tiny or huge columns do not stall Newton's steps or overflow the standard errors.
  for (case in list(list(Z = diag(4) * 1e-8, as = "group"),
                    list(Z = diag(4) * 2^900, as = "group"),
                    list(Z = matrix(1e300, 4, 1), as = matrix(1, 4, 1)))) {
    for (meth in c("ls", "huber")) {
      got <- oneway_fit(d$y, d$g, method = meth, variance_model = case$Z)
      want <- oneway_fit(d$y, d$g, method = meth, variance_model = case$as)
      expect_true(got$converged)
      expect_equal(got$group_variances, want$group_variances, tolerance = 1e-10)
      expect_equal(got$se, want$se, tolerance = 1e-10)
      gf <- oneway_fit(cbind(d$y, d$y), d$g, method = meth, variance_model = case$Z)
      expect_equal(unname(gf$se[1L, ]), unname(want$se), tolerance = 1e-10)
    }
  }
  expect_equal(unname(oneway_fit(d$y, d$g, variance_model = diag(4) * 1e-8)$gamma),
               unname(1e8 * log(oneway_fit(d$y, d$g, variance_model = "group")$group_variances)),
               tolerance = 1e-10)
})

test_that("robust fits: t on the design's degrees of freedom, Welch's with a variance model, no likelihood", {
  fh <- oneway_fit(y ~ g, data = sprays, method = "huber")
  s <- summary(fh)
  tab <- s$coefficients
  df <- s$df_t
  # Huber's scale is less efficient than the residual variance: fewer degrees of freedom
  expect_gt(df, 0.7 * (nrow(sprays) - 6L))
  expect_lt(df, nrow(sprays) - 6L)
  expect_equal(tab[, "Pr(>|t|)"], 2 * pt(abs(tab[, "t value"]), df, lower.tail = FALSE))
  expect_output(print(s), sprintf("t on %s degrees of freedom", format(df, digits = 4L)))
  # the omnibus test has degrees of freedom of its own, near the t's
  expect_equal(s$omnibus$df2, df, tolerance = 0.15)
  expect_equal(unname(sqrt(diag(vcov(fh)))), unname(tab[, "Std. Error"]))
  expect_identical(sigma(fh), fh$scale)
  fg <- oneway_fit(y ~ g, data = sprays, method = "tukey", variance_model = "group")
  expect_true(all(c("df", "t value") %in% colnames(summary(fg)$coefficients)))
  expect_identical(names(anova(fg)), c("Df", "Den Df", "F value", "Pr(>F)"))
  expect_identical(sigma(fg), sqrt(fg$group_variances))
  for (f in list(fh, fg))
    expect_error(logLik(f), "logLik: a robust M-estimate .* maximises no likelihood")
  expect_error(AIC(fh), "maximises no likelihood")
  h <- hatvalues(fh)
  u <- fh$robust_weights
  gi <- as.integer(sprays$g)
  expect_equal(unname(h), unname(u / loop_group_sum(u, gi, 6L)[gi]), tolerance = 1e-15)
  expect_identical(weights(fh), NULL)
  expect_identical(weights(fh, type = "rob"), fh$robust_weights)
})

test_that("the overall level: its standard error, interval and covariances", {
  for (kind in list(list("equal", "ls"), list("group", "ls"), list("group", "huber"))) {
    f <- oneway_fit(y ~ g, data = mx, variance_model = kind[[1]], method = kind[[2]])
    V <- vcov(f)
    K <- nlevels(mx$g)
    # mu and the effects are the combinations C m of the independent locations
    C <- rbind(rep(1 / K, K), diag(K) - 1 / K)
    d <- unname(summary(f)$groups[, "std. error"])^2
    expect_equal(unname(V), C %*% diag(d) %*% t(C), tolerance = 1e-12, label = kind[[1]])
    expect_identical(rownames(V), c("(Intercept)", levels(mx$g)))
    expect_equal(unname(confint(f)[1L, ]), unname(confint(f, "(Intercept)")[1L, ]))
  }
})

test_that("confint, residuals, weights and predict refuse what they cannot use", {
  f <- oneway_fit(y ~ g, data = mx)
  expect_identical(confint(f, 2:3), confint(f, c("p", "q")))
  cases <- list(
    quote(confint(f, "Z")), "confint: 'parm' must name parameters among \"\\(Intercept\\)\"",
    quote(confint(f, 9)), "or number them 1 to 5, not 9",
    quote(confint(f, level = 1)), "confint: 'level' must be below 1",
    quote(residuals(f, type = "deviance")), "residuals: 'type' must be one of \"response\"",
    quote(weights(f, type = "case")), "weights: 'type' must be one of \"prior\", \"robust\"",
    quote(predict(f, data.frame(g = "t"))),
    "predict: 'newdata' has group \"t\" at position 1, which the fit does not have",
    quote(predict(f, data.frame(h = "p"))), "predict: 'newdata' has no variable 'g'",
    quote(predict(f, interval = "pred", level = 2)), "predict: 'level' must be below 1",
    quote(plot(f, which = 5)), "plot: 'which' must hold panel numbers among 1 to 4",
    quote(oneway_fit(y ~ g, mx, "huber")),
    "oneway_fit: 'subset' must be a logical or numeric vector .* give 'method' by name")
  for (i in seq(1L, length(cases), by = 2L))
    expect_error(eval(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
  # a vector of groups as newdata, names kept
  p <- predict(f, c(a = "q", b = "s"))
  expect_identical(p, c(a = f$locations[["q"]], b = f$locations[["s"]]))
})

test_that("na.exclude pads the per-observation results, na.omit does not", {
  d <- mx
  d$y[c(4, 17)] <- NA
  fe <- oneway_fit(y ~ g, data = d, na.action = na.exclude, method = "huber")
  fo <- oneway_fit(y ~ g, data = d, na.action = na.omit, method = "huber")
  ref <- lm(y ~ g, data = d, na.action = na.exclude)
  for (what in list(residuals, fitted, rstandard, hatvalues, predict,
                    function(x) weights(x, "robust"))) {
    pe <- what(fe)
    expect_length(pe, nrow(d))
    expect_identical(unname(which(is.na(pe))), c(4L, 17L))
    expect_identical(pe[-c(4, 17)], what(fo))
  }
  expect_identical(names(residuals(fe)), names(residuals(ref)))
  expect_identical(nobs(fe), nrow(d) - 2L)
  # a matrix response: padded to the rows given, as lm() pads it, in either layout
  Y <- cbind(a = d$y, b = rev(mx$y))
  Y[9, 2] <- NA
  g <- d$g
  ref <- lm(Y ~ g, na.action = na.exclude)
  fm <- oneway_fit(Y ~ g, na.action = na.exclude)
  expect_equal(unname(residuals(fm)), unname(residuals(ref)), tolerance = 1e-12)
  expect_equal(unname(fitted(fm)), unname(fitted(ref)), tolerance = 1e-12)
  Yt <- t(Y)
  fr <- oneway_fit(Yt ~ g, na.action = na.exclude, features = "rows")
  expect_identical(residuals(fr), t(residuals(fm)))
  expect_identical(dim(residuals(oneway_fit(Y ~ g, na.action = na.omit))), c(nrow(d) - 3L, 2L))
})

test_that("plot passes graphical arguments on and draws the panels asked for", {
  f <- oneway_fit(y ~ g, data = mx, method = "huber")
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 300,
                 type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
  plot(f, main = "a title", pch = 2, cex = 0.8)
  plot(f, which = c(2, 3, 4), col = "red")
  plot(f, which = 1)
  grDevices::dev.off()
  expect_gt(file.size(file), 3000)
  unlink(file)
})

test_that("tidy, glance and augment in broom's form", {
  skip_if_not_installed("broom")
  f <- oneway_fit(y ~ g, data = mx)
  ref <- lm(y ~ g, data = mx)
  td <- broom::tidy(f, conf.int = TRUE)
  expect_identical(td$term, names(coef(f)))
  expect_equal(td$estimate, unname(coef(f)))
  expect_equal(as.matrix(td[, c("conf.low", "conf.high")]), unname(confint(f)),
               ignore_attr = TRUE)
  gl <- broom::glance(f)
  glr <- broom::glance(ref)
  for (nm in c("sigma", "statistic", "p.value", "df", "logLik", "AIC", "BIC", "deviance",
               "df.residual", "nobs"))
    expect_equal(gl[[nm]], unname(glr[[nm]]), tolerance = 1e-10, label = nm)
  # the F test's denominator: the residual degrees of freedom of lm's test
  expect_equal(gl$df.denominator, unname(glr$df.residual))
  au <- broom::augment(f)
  aur <- broom::augment(ref)
  for (nm in c(".fitted", ".resid", ".hat", ".std.resid"))
    expect_equal(au[[nm]], unname(aur[[nm]]), tolerance = 1e-10, label = nm)
  expect_identical(broom::augment(f, newdata = data.frame(g = "r"))$.fitted,
                   f$locations[["r"]])
  fg <- oneway_fit(y ~ g, data = mx, variance_model = "group")
  expect_identical(broom::tidy(fg)$df, unname(summary(fg)$coefficients[, "df"]))
  expect_true(is.na(broom::glance(oneway_fit(y ~ g, data = mx, method = "huber"))$logLik))
})

test_that("the many-feature fit's sigma, df.residual and deviance are its features'", {
  set.seed(5)
  g <- gl(3, 6)
  Y <- matrix(rnorm(18 * 4), 18L) + as.integer(g)
  Y[3, 2] <- NA
  fit <- oneway_fit(Y, g)
  for (j in 1:4) {
    ok <- !is.na(Y[, j])
    s <- oneway_fit(Y[ok, j], g[ok])
    expect_identical(sigma(fit)[[j]], sigma(s))
    expect_identical(df.residual(fit)[[j]], df.residual(s))
    expect_equal(deviance(fit)[[j]], deviance(s), tolerance = 1e-14)
  }
  expect_identical(dim(sigma(oneway_fit(Y, g, variance_model = "group"))), c(4L, 3L))
})

test_that("prior weights: least squares is lm's weighted fit, gls's with fixed variance weights", {
  set.seed(8)
  d <- mx
  d$w <- runif(nrow(d), 0.2, 3)
  d$class <- factor(ifelse(d$g %in% c("p", "q"), "low", "high"), c("low", "high"))
  f <- oneway_fit(y ~ g, data = d, weights = w)
  ref <- lm(y ~ g, data = d, weights = w)
  K <- nlevels(d$g)
  L <- rbind(-1, diag(K - 1L))
  M <- rbind(c(1, double(K - 1L)), cbind(0, L))
  ref_c <- lm(y ~ g, data = d, weights = w, contrasts = list(g = L))
  expect_equal(unname(coef(f)), drop(M %*% coef(ref_c)), tolerance = 1e-10)
  expect_equal(unname(vcov(f)), unname(M %*% vcov(ref_c) %*% t(M)), tolerance = 1e-10)
  expect_equal(fitted(f), fitted(ref), tolerance = 1e-10)
  expect_equal(residuals(f), residuals(ref), tolerance = 1e-10)
  for (fun in list(sigma, deviance, logLik, AIC))
    expect_equal(fun(f), fun(ref), tolerance = 1e-10)
  expect_equal(rstandard(f), rstandard(ref), tolerance = 1e-10)
  expect_equal(hatvalues(f), hatvalues(ref), tolerance = 1e-10)
  expect_equal(residuals(f, "pearson"), residuals(ref, "pearson") / sigma(ref),
               tolerance = 1e-10)
  expect_equal(predict(f, d[c(1, 9), ], interval = "confidence"),
               predict(ref, d[c(1, 9), ], interval = "confidence"), tolerance = 1e-10)
  expect_equal(as.matrix(anova(f)), as.matrix(anova(ref)), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(unname(weights(f)), d$w)
  expect_identical(model.frame(f)[["(weights)"]], d$w)
  # the vector interface takes them too, with the same bits
  expect_identical(coef(oneway_fit(d$y, d$g, weights = d$w)), coef(f))
  # one variance per group and a design: gls with variances sigma_g^2 / w
  for (model in list("group", cbind(1, c(0, 0, 1, 1)))) {
    fv <- oneway_fit(y ~ g, data = d, weights = w, variance_model = model)
    vf <- if (is.matrix(model)) nlme::varIdent(form = ~ 1 | class) else
      nlme::varIdent(form = ~ 1 | g)
    gv <- nlme::gls(y ~ g - 1, data = d, method = "ML",
                    weights = nlme::varComb(nlme::varFixed(~ I(1 / w)), vf),
                    control = nlme::glsControl(tolerance = 1e-12))
    label <- if (is.matrix(model)) "design" else model
    expect_equal(unname(fv$locations), unname(coef(gv)), tolerance = 1e-10, label = label)
    expect_equal(as.double(logLik(fv)), as.double(logLik(gv)), tolerance = 1e-7,
                 label = label)
  }
  fg <- oneway_fit(y ~ g, data = d, weights = w, variance_model = "group")
  r <- residuals(fg)
  expect_equal(unname(fg$group_variances),
               loop_group_sum(d$w * r^2, as.integer(d$g), K) / tabulate(d$g),
               tolerance = 1e-12)
})

test_that("prior weights in the robust fits", {
  set.seed(9)
  d <- sprays
  d$w <- runif(nrow(d), 0.5, 2)
  f <- oneway_fit(y ~ g, data = d, weights = w, method = "huber", tol = 1e-13)
  ref <- MASS::rlm(y ~ g - 1, data = d, weights = w, wt.method = "inv",
                   scale.est = "Huber", k2 = 1.345, acc = 1e-14, maxit = 1000)
  expect_equal(unname(f$locations), unname(coef(ref)), tolerance = 1e-9)
  expect_equal(f$scale, ref$s, tolerance = 1e-9)
  expect_equal(unname(weights(f, "robust")), unname(ref$w), tolerance = 1e-8)
  expect_identical(unname(weights(f)), d$w)
  gi <- as.integer(d$g)
  for (kind in list(list("tukey", "equal"), list("huber", "group"), list("tukey", "group"),
                    list("huber", cbind(1, c(0, 0, 0, 1, 1, 1))))) {
    fk <- oneway_fit(y ~ g, data = d, weights = w, method = kind[[1]],
                     variance_model = kind[[2]])
    label <- paste(kind[[1]], if (is.matrix(kind[[2]])) "design" else kind[[2]])
    expect_true(fk$converged, label = label)
    # each location is its group's mean weighted by prior times robust weights
    u <- d$w * fk$robust_weights
    r <- residuals(fk)
    expect_lt(max(abs(loop_group_sum(u * r, gi, 6L))), 1e-8 * max(abs(r)), label = label)
    # a weight of 4 is a residual twice as large for the robust weights
    t <- r * sqrt(d$w) / sqrt(fk$group_variances[gi])
    expect_equal(unname(fk$robust_weights), unname(robust_weights(t, 1, fk$k, kind[[1]])),
                 tolerance = 1e-12, label = label)
    # one variance per group: each group's robust variance equation holds for t
    if (identical(kind[[2]], "group")) {
      at <- abs(t)
      pt <- if (kind[[1]] == "huber") pmin(at, 2.5) * at else
        ifelse(at > 6, 0, (1 - (t / 6)^2)^2 * t * t)
      expect_equal(loop_group_sum(pt, gi, 6L), rep(12, 6L), tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("bad prior weights are refused", {
  cases <- list(
    quote(oneway_fit(y ~ g, data = mx, weights = rep(1, 3))),
    "oneway_fit: variable lengths differ \\(found for '\\(weights\\)'\\)",
    quote(oneway_fit(mx$y, mx$g, weights = rep(1, 3))),
    "oneway_fit: 'weights' has 3 elements, 'y' has 30",
    quote(oneway_fit(mx$y, mx$g, weights = replace(rep(1, 30), 4, -1))),
    "oneway_fit: 'weights' must be positive and finite: it has -1 at position 4",
    quote(oneway_fit(mx$y, mx$g, weights = replace(rep(1, 30), 2, 0))),
    "it has 0 at position 2",
    quote(oneway_fit(mx$y, mx$g, weights = as.character(1:30))),
    "'weights' must be a numeric vector",
    quote(oneway_fit(cbind(mx$y, mx$y), mx$g, weights = rep(1, 3))),
    "oneway_fit: 'weights' has 3 elements, 'y' has 30 observations \\(its rows\\)")
  for (i in seq(1L, length(cases), by = 2L))
    expect_error(eval(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
  # NA weights follow na.action like NA data
  d <- mx
  d$w <- 1
  d$w[6] <- NA
  f <- oneway_fit(y ~ g, data = d, weights = w, na.action = na.exclude)
  expect_length(weights(f), nrow(d))
  expect_true(is.na(weights(f)[6]))
})

test_that("unit prior weights give the unweighted fit's bits, in every fit", {
  models <- list("equal", "group", cbind(1, c(0, 0, 1, 1)))
  one <- rep(1, nrow(mx))
  for (method in c("ls", "huber", "tukey")) for (model in models) {
    label <- paste(method, if (is.matrix(model)) "design" else model)
    f0 <- oneway_fit(mx$y, mx$g, method = method, variance_model = model)
    f1 <- oneway_fit(mx$y, mx$g, method = method, variance_model = model, weights = one)
    for (nm in c("coefficients", "se", "locations", "group_variances", "residuals",
                 "robust_weights", "iterations"))
      expect_identical(f1[[nm]], f0[[nm]], label = paste(label, nm))
    expect_identical(f1$weights, one)
  }
})
