# Partner differences of a one-way fit: two sets of groups partnered in order, each
# difference with its standard error from the two-set effect variances, against lm on a
# design whose coefficients are the differences themselves.

# Six groups in two sets (a, b, c) and (d, e, f), unequal sizes and spreads.
px <- local({
  set.seed(20261221)
  n_g <- c(5L, 8L, 8L, 7L, 4L, 9L)
  g <- factor(rep(letters[1:6], n_g))
  y <- rep(c(10, 12, 9, 11, 15, 8), n_g) + rep(c(1, 2, 0.5, 1.5, 3, 1), n_g) * rnorm(sum(n_g))
  list(y = y, g = g, n_g = n_g)
})

# lm with the cell means mu = A theta, theta the H partner differences followed by the H
# pair midpoints: mu_j = s_j + delta_j / 2, mu_(H+j) = s_j - delta_j / 2.
lm_differences <- function(y, g, weights = NULL) {
  K <- nlevels(g)
  H <- K %/% 2L
  A <- rbind(cbind(diag(H) / 2, diag(H)), cbind(-diag(H) / 2, diag(H)))
  X <- diag(K)[as.integer(g), ] %*% A
  fit <- lm(y ~ 0 + X, weights = weights)
  list(fit = fit, H = H, coef = unname(coef(fit)[seq_len(H)]),
       unscaled = summary(fit)$cov.unscaled[seq_len(H), seq_len(H)])
}

test_that("least squares: lm's differences, standard errors, t tests and intervals", {
  ref <- lm_differences(px$y, px$g)
  f <- oneway_fit(px$y, px$g)
  pd <- partner_differences(f)
  H <- ref$H
  expect_identical(rownames(pd), c("a - d", "b - e", "c - f"))
  expect_identical(pd$first, c("a", "b", "c"))
  expect_identical(pd$second, c("d", "e", "f"))
  tab <- summary(ref$fit)$coefficients[seq_len(H), ]
  expect_equal(pd$estimate, ref$coef, tolerance = 1e-12)
  expect_equal(pd$std.error, unname(tab[, 2]), tolerance = 1e-12)
  expect_equal(pd$statistic, unname(tab[, 3]), tolerance = 1e-11)
  expect_equal(pd$p.value, unname(tab[, 4]), tolerance = 1e-9)
  ci <- confint(ref$fit, level = 0.9)[seq_len(H), ]
  pd90 <- partner_differences(f, level = 0.9)
  expect_equal(cbind(pd90$conf.low, pd90$conf.high), unname(ci), tolerance = 1e-12)
  expect_identical(attr(pd90, "level"), 0.9)
  expect_identical(attr(pd, "distribution"), "t on 35 degrees of freedom")
})

test_that("group variances and robust fits: the differences' variances d_j + d_(H+j)", {
  # With one variance per group, lm weighted by the unbiased group variances has the
  # fit's location variances of its inference as its unscaled covariance, and each
  # difference is Welch's two-sample t test of the partners.
  f <- oneway_fit(px$y, px$g, variance_model = "group")
  unbiased <- f$group_variances * px$n_g / (px$n_g - 1)
  ref <- lm_differences(px$y, px$g, weights = 1 / unbiased[px$g])
  pd <- partner_differences(f)
  expect_equal(pd$estimate, ref$coef, tolerance = 1e-12)
  expect_equal(pd$std.error, unname(sqrt(diag(ref$unscaled))), tolerance = 1e-10)
  expect_identical(attr(pd, "distribution"), "t on Welch's degrees of freedom")
  for (j in 1:3) {
    w <- t.test(px$y[px$g == letters[j]], px$y[px$g == letters[j + 3]])
    # (no test where a group has fewer than 8: a has 5, e 4)
    if (min(px$n_g[c(j, j + 3)]) >= 8) {
      expect_equal(c(pd$statistic[j], pd$df[j], pd$p.value[j]),
                   unname(c(w$statistic, w$parameter, w$p.value)), tolerance = 1e-10)
    } else {
      expect_equal(pd$statistic[j], unname(w$statistic), tolerance = 1e-10)
      expect_true(is.na(pd$p.value[j]))
    }
  }
  # Any fit: the partners' locations are independent, so each difference has variance
  # d_j + d_(H+j) of the location variances of the fit's tests; t on the fit's degrees
  # of freedom with equal variances, Welch's with a variance per group.
  for (fit in list(oneway_fit(px$y, px$g, method = "huber"),
                   oneway_fit(px$y, px$g, method = "tukey", variance_model = "group"))) {
    inf <- Kandrel:::fit_inference(fit)
    d <- inf$d
    m <- fit$locations
    pd <- partner_differences(fit)
    expect_bits(pd$estimate, unname(m[1:3] - m[4:6]))
    expect_equal(pd$std.error, unname(sqrt(d[1:3] + d[4:6])), tolerance = 1e-13)
    if (fit$variance_model == "equal") {
      expect_identical(attr(pd, "distribution"),
                       paste("t on", format(inf$df[[1]]), "degrees of freedom"))
      expect_lt(inf$df[[1]], 35)
    } else {
      nu <- unname(inf$df)
      expect_equal(pd$df, unname((d[1:3] + d[4:6])^2 / (d[1:3]^2 / nu[1:3] + d[4:6]^2 / nu[4:6])),
                   tolerance = 1e-12)
    }
  }
})

test_that("partners named in any order, an odd number of groups, groups left out", {
  # Five groups; b with e and d with a, c in neither set: the contrasts of lm's cell means.
  y <- px$y[px$g != "f"]
  g <- droplevels(px$g[px$g != "f"])
  fit <- lm(y ~ 0 + g)
  C <- rbind(c(0, 1, 0, 0, -1), c(-1, 0, 0, 1, 0))
  f <- oneway_fit(y, g)
  pd <- partner_differences(f, first = c("b", "d"), second = factor(c("e", "a")))
  expect_identical(rownames(pd), c("b - e", "d - a"))
  expect_equal(pd$estimate, drop(C %*% coef(fit)), tolerance = 1e-12)
  expect_equal(pd$std.error, sqrt(diag(C %*% vcov(fit) %*% t(C))), tolerance = 1e-12)
})

test_that("many pairs with variances far apart keep their standard errors to rounding", {
  # 203 pairs (blocks of the kernel with a remainder), group spreads over six orders of
  # magnitude: each difference's variance is d_j + d_(H+j) to about 1e-14, in the order
  # of the pairs given.
  set.seed(7)
  K <- 406L
  g <- factor(rep(sprintf("g%03d", seq_len(K)), each = 3L))
  y <- rnorm(3L * K) * 10^runif(K, -3, 3)[g]
  f <- oneway_fit(y, g, variance_model = "group")
  d <- unname(f$location_variances) * 3 / 2  # the unbiased variances of groups of 3
  H <- K / 2
  pd <- partner_differences(f)
  expect_lt(max(abs(pd$std.error / sqrt(d[1:H] + d[H + 1:H]) - 1)), 1e-13)
  swap <- sample(H)
  pd2 <- partner_differences(f, first = levels(g)[H + swap], second = levels(g)[swap])
  expect_equal(pd2$std.error, pd$std.error[swap], tolerance = 1e-13)
  expect_bits(pd2$estimate, -pd$estimate[swap])
})

test_that("the standard errors scale exactly with the data by powers of two", {
  # 2^-500 and 2^500 put the reciprocals' products beyond the range of doubles unless the
  # variances are taken in units near their size.
  f <- oneway_fit(px$y, px$g)
  pd <- partner_differences(f)
  for (e in c(-500, 40, 500)) {
    pe <- partner_differences(oneway_fit(px$y * 2^e, px$g))
    expect_bits(pe$std.error, pd$std.error * 2^e)
    expect_bits(pe$statistic, pd$statistic)
  }
})

test_that("bad arguments of partner_differences are refused by name", {
  f <- oneway_fit(px$y, px$g)
  f5 <- oneway_fit(px$y[px$g != "f"], droplevels(px$g[px$g != "f"]))
  many <- oneway_fit(cbind(px$y, px$y), px$g)
  cases <- list(
    quote(partner_differences()), "^partner_differences: 'fit' is missing: it has no default$",
    quote(partner_differences(lm(px$y ~ px$g))),
    "^partner_differences: 'fit' must be a one-way fit \\(from oneway_fit\\), not an object of class \"lm\"$",
    quote(partner_differences(many)), "^partner_differences: 'fit' is a many-feature fit",
    quote(partner_differences(f5)),
    "^partner_differences: the fit has 5 groups, which do not form two sets of equal size",
    quote(partner_differences(f, first = "a")), "^partner_differences: 'first' is given without 'second'",
    quote(partner_differences(f, second = "a")), "^partner_differences: 'second' is given without 'first'",
    quote(partner_differences(f, first = c("a", "z"), second = c("b", "c"))),
    "^partner_differences: 'first' has \"z\" at position 2, which is not a level of the fit's groups \\(\"a\", \"b\", \"c\", \"d\", \"e\" and 1 more\\)$",
    quote(partner_differences(f, first = 1:2, second = 3:4)),
    "^partner_differences: 'first' must be a character vector of levels",
    quote(partner_differences(f, first = c("a", "b"), second = "c")),
    "^partner_differences: 'first' has 2 levels, 'second' has 1 level",
    quote(partner_differences(f, first = c("a", "b"), second = c("c", "a"))),
    "^partner_differences: level \"a\" is given twice",
    quote(partner_differences(f, first = c("a", NA), second = c("c", "d"))),
    "^partner_differences: 'first' has NA at position 2",
    quote(partner_differences(f, level = 1)), "^partner_differences: 'level' must be below 1, not 1$")
  for (i in seq(1L, length(cases), by = 2L))
    expect_error(eval(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
})
