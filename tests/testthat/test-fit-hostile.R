# The one-way fit under hostile input: data at the ends of the double range, large
# shifts, robust fits that need robust starts, groups that lose their weights or whose
# robust variance has no root, arguments the chosen fit does not use, and its memory.

set.seed(3)
hx <- local({
  n_g <- c(7L, 9L, 8L, 10L)
  g <- factor(rep(c("a", "b", "c", "d"), n_g))
  y <- rep(c(1, 3, 2, 5), n_g) + rep(c(1, 2, 0.5, 3), n_g) * rnorm(sum(n_g))
  y[c(2, 20)] <- y[c(2, 20)] + c(8, -10)
  list(y = y, g = g)
})
fit_kinds <- list(
  list(method = "ls", model = "equal"), list(method = "ls", model = "group"),
  list(method = "ls", model = cbind(1, c(0, 0, 1, 1))),
  list(method = "huber", model = "equal"), list(method = "huber", model = "group"),
  list(method = "huber", model = cbind(1, c(0, 0, 1, 1))),
  list(method = "tukey", model = "equal"), list(method = "tukey", model = "group"),
  list(method = "tukey", model = cbind(1, c(0, 0, 1, 1))))
kind_label <- function(kind)
  paste(kind$method, if (is.matrix(kind$model)) "design" else kind$model)
hfit <- function(y, kind, g = hx$g)
  oneway_fit(y, g, method = kind$method, variance_model = kind$model)

test_that("scaling y by a power of two scales every result of every fit exactly", {
  for (kind in fit_kinds) {
    f0 <- hfit(hx$y, kind)
    for (b in c(2^-500, -2^-500, -1, 2^-40, -2^300, 2^500, -2^500)) {
      label <- sprintf("%s, b = %s", kind_label(kind), format(b))
      f <- hfit(b * hx$y, kind)
      expect_equal(f$locations, b * f0$locations, tolerance = 1e-12, label = label)
      expect_equal(coef(f), b * coef(f0), tolerance = 1e-12, label = label)
      expect_equal(f$intercept, b * f0$intercept, tolerance = 1e-12, label = label)
      expect_equal(f$se, abs(b) * f0$se, tolerance = 1e-12, label = label)
      expect_equal(f$group_variances, b^2 * f0$group_variances, tolerance = 1e-12,
                   label = label)
      expect_equal(residuals(f), b * residuals(f0), tolerance = 1e-12, label = label)
      expect_equal(f$scale, abs(b) * f0$scale, tolerance = 1e-12, label = label)
      expect_identical(f$iterations, f0$iterations, label = label)
      if (!is.null(f0$gamma)) {
        shift <- if (is.matrix(kind$model)) c(log(b^2), 0) else rep(log(b^2), 4L)
        expect_equal(f$gamma, f0$gamma + shift, tolerance = 1e-12, label = label)
      }
    }
  }
})

test_that("a shift of y moves the locations and nothing else beyond its rounding", {
  spread <- sqrt(hfit(hx$y, fit_kinds[[1]])$group_variances[[1]])
  for (kind in fit_kinds) {
    f0 <- hfit(hx$y, kind)
    for (a in c(1e12, -1e12, 1e6) * spread) {
      label <- sprintf("%s, a = %g", kind_label(kind), a)
      f <- hfit(hx$y + a, kind)
      expect_true(f$converged, label = label)
      expect_lte(abs(f$iterations - f0$iterations), 3L)
      expect_lt(max(abs(f$locations - a - f0$locations)), 1e-3 * spread, label = label)
      expect_lt(max(abs(f$coefficients - f0$coefficients)), 1e-3 * spread, label = label)
      expect_equal(f$se, f0$se, tolerance = 1e-3, label = label)
    }
  }
})

test_that("the fits of the review's hostile data succeed or refuse clearly", {
  set.seed(11)
  g <- gl(4, 6)
  y <- rnorm(24) + as.integer(g)
  base <- oneway_fit(y, g, method = "huber")
  # Non-power-of-two factors at the ends of the range: every standard error finite,
  # and the fit the scaled fit of y (each element rounds once when scaled).
  for (b in c(1e150, 1e155, 1e-160, 1e-170, 1e300, 1e-300)) {
    for (method in c("ls", "huber", "tukey")) {
      f <- oneway_fit(y * b, g, method = method)
      ref <- if (method == "huber") base else oneway_fit(y, g, method = method)
      label <- sprintf("%s, y * %g", method, b)
      expect_true(f$converged, label = label)
      expect_true(all(is.finite(f$se)) && is.finite(f$scale), label = label)
      expect_equal(f$se / b, ref$se, tolerance = 1e-8, label = label)
      expect_equal(f$locations / b, ref$locations, tolerance = 1e-8, label = label)
    }
  }
  # Values near the largest double: a spread that cannot be formed as y - mean(y).
  big <- oneway_fit(c(1e308, -1e308, 0.5e308, -0.25e308, 1e308, 0.75e308), gl(2, 3),
                    method = "huber")
  expect_true(all(is.finite(big$se)) && all(is.finite(big$locations)))
  expect_error(oneway_fit(rep(1e308, 18), gl(3, 6), method = "huber"),
               "^oneway_fit: 'y' is constant within every group")
  # A large shift converges as the data do.
  shifted <- oneway_fit(y + 1e12, g, method = "huber")
  expect_true(shifted$converged)
  expect_lte(abs(shifted$iterations - base$iterations), 3L)
})

test_that("least squares near the largest double: no sum of the centred data overflows", {
  # Just below the pre-scaling (2^1021): each group centred at its first observation,
  # group "a"'s five differences of 4e307 sum beyond the double range.
  g <- gl(4, 6, labels = c("a", "b", "c", "d"))
  y <- c(-2e307, rep(2e307, 5), 1e307 * c(-1, 1, -1, 1, 0.5, -0.5),
         1e306 * c(1:6), -1e307 * c(2, 1.5, 1, 0.5, 0, 1))
  for (vm in c("equal", "group")) {
    f <- oneway_fit(y, g, variance_model = vm)
    small <- oneway_fit(y * 2^-600, g, variance_model = vm)
    expect_true(all(is.finite(c(f$locations, f$se))), label = vm)
    expect_identical(f$locations, small$locations * 2^600, label = vm)
    expect_identical(coef(f), coef(small) * 2^600, label = vm)
    expect_identical(f$se, small$se * 2^600, label = vm)
    expect_identical(residuals(f), residuals(small) * 2^600, label = vm)
    # every feature of a matrix has the bits of its own fit
    Y <- cbind(big = y, small = y * 2^-600, plain = rev(y) * 1e-300)
    m <- oneway_fit(Y, g, variance_model = vm)
    for (j in 1:3) {
      one <- oneway_fit(Y[, j], g, variance_model = vm)
      expect_identical(unname(m$locations[j, ]), unname(one$locations), label = vm)
      expect_identical(unname(m$se[j, ]), unname(one$se), label = vm)
      expect_identical(unname(residuals(m)[, j]), unname(residuals(one)), label = vm)
    }
  }
})

test_that("the biweight fit starts robustly and succeeds where the estimator exists", {
  cases <- list(
    normal = local({
      set.seed(1197)
      list(y = rnorm(24), g = gl(4, 6))
    }),
    outliers = local({
      d <- InsectSprays
      d$count[c(1, 14, 30)] <- c(1e4, -5e3, 1e6)
      list(y = as.double(d$count), g = d$spray)
    }))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    f <- expect_silent(oneway_fit(d$y, d$g, method = "tukey"))
    expect_true(f$converged, label = nm)
    K <- nlevels(d$g)
    # The location equations (each group's weighted residuals sum to 0) and the scale
    # equation hold at the fit.
    wr <- loop_group_sum(f$robust_weights * residuals(f), as.integer(d$g), K)
    expect_lt(max(abs(wr)), 1e-8 * f$scale, label = nm)
    expect_equal(robust_scale(residuals(f), f$scale, f$k_scale, "tukey", n_params = K),
                 f$scale, tolerance = 1e-9, label = nm)
  }
  # The gross outliers get weight 0, and the locations are those of the clean data's
  # fit up to the other observations' small weights' changes.
  f <- oneway_fit(cases$outliers$y, cases$outliers$g, method = "tukey")
  expect_identical(unname(f$robust_weights[c(1, 14, 30)]), c(0, 0, 0))
  clean <- oneway_fit(count ~ spray, data = InsectSprays[-c(1, 14, 30), ], method = "tukey")
  expect_lt(max(abs(f$locations - clean$locations)), 1)
  # Too few non-zero residuals for the biweight's scale equation: no estimate exists.
  expect_error(oneway_fit(c(1, 1, 1, 1, 2, 5, 5, 5, 5, 5, 7, 5), gl(2, 6), method = "tukey"),
               "^oneway_fit: the biweight scale is not defined: only 3 of the 12 residuals are not 0")
})

# Data on which the robust iteration's fast steps do not converge by themselves: the
# biweight's joint and separate steps repeat in a cycle of four on `cycle`; on `ties`
# 12 of the 18 residuals are 0 at the group medians, the clipped ones balance there, and
# Huber's scale equation at k_scale = 1.2 has no positive root at them.
stuck <- list(
  cycle = list(y = c(0.467248845241038, 0.451539339896291, -0.728825026941307,
                     -0.162074161242465, -0.0303070029215212),
               g = factor(c(1, 1, 2, 2, 2))),
  ties = list(y = rep(c(0, 0, 0, 0, 1, -1), 3) + rep(1:3, each = 6), g = gl(3, 6)))

test_that("the robust iteration does not cycle, and a Huber scale of 0 is refused", {
  d <- stuck$cycle
  f <- expect_silent(oneway_fit(d$y, d$g, method = "tukey"))
  expect_true(f$converged)
  expect_lt(f$iterations, 100L)
  wr <- loop_group_sum(f$robust_weights * residuals(f), as.integer(d$g), 2L)
  expect_lt(max(abs(wr)), 1e-8 * f$scale)
  expect_equal(robust_scale(residuals(f), f$scale, f$k_scale, "tukey", n_params = 2L),
               f$scale, tolerance = 1e-9)
  d <- stuck$ties
  expect_error(oneway_fit(d$y, d$g, method = "huber", k_scale = 1.2),
               "^oneway_fit: the Huber scale is not defined: 12 of the 18 residuals are 0 at locations that no longer move")
  # at the default k_scale the equation has its root there
  f <- oneway_fit(d$y, d$g, method = "huber")
  expect_true(f$converged && f$scale > 0.5)
})

# Clean data on which the robust iteration's regular steps converge slowly: among
# 500,000 features of six normal observations in two groups, the biweight's steps on
# `rate` shrink by 0.985 a step, and on `stretch` keep nearly the same length for some
# 400 steps before they converge (each took 500 steps and more); with group variances,
# `groups` (four groups of six, one outlier, a group whose variance shrinks onto three
# near-ties) did not converge in 500 steps.
slow <- list(
  rate = c(-0.13285472696784206, -0.053042324966956815, 0.079019144051871312,
           -1.5432080332760725, -1.1072266108986335, 0.14790958807755469),
  stretch = c(-2.6094461694668234, 0.83353993821789518, -0.17644576559107525,
              0.20066056164914089, -0.015818421815680321, 0.20825500226651306),
  g = gl(2, 3),
  groups = c(8.4094993551137946, 9.0133517106378704, 8.9786278796318353,
             7.0481889904464676, 22.743970577720511, 8.3099800059627231,
             8.0859652754294107, 7.1431911461467346, 8.7053726145569605,
             8.5229305147752754, 9.3651632510215901, 9.9506970729219262,
             9.1155171611768377, 9.1320920962345138, 7.7098568059200554,
             9.2867526895494912, 9.1115064566233546, 7.7912645858244733,
             6.7029121626067747, 8.4104807149925822, 7.2396372469504353,
             7.4521523676377157, 9.3771271736232151, 8.3297510836059594),
  g4 = gl(4, 6))

test_that("slowly converging robust fits converge in under 100 steps to a fixed point", {
  # a further reweighting step of the locations from the fit, in units of sd
  location_step <- function(f, g, sd) {
    w <- f$robust_weights
    K <- nlevels(g)
    loop_group_sum(w * residuals(f), as.integer(g), K) /
      loop_group_sum(w, as.integer(g), K) / sd
  }
  Y <- cbind(slow$rate, slow$stretch)
  many <- oneway_fit(Y, slow$g, method = "tukey")
  for (j in 1:2) {
    f <- oneway_fit(Y[, j], slow$g, method = "tukey")
    expect_true(f$converged)
    expect_lte(f$iterations, 100L)
    expect_identical(unname(many$coefficients[j, ]), unname(f$coefficients))
    expect_identical(unname(many$scale[j]), f$scale)
    expect_identical(unname(many$iterations[j]), f$iterations)
    expect_lt(max(abs(location_step(f, slow$g, f$scale))), 1e-10)
    expect_lt(abs(robust_scale(residuals(f), f$scale, f$k_scale, "tukey", n_params = 2L) -
                    f$scale), 1e-10 * f$scale)
  }
  y <- slow$groups
  f <- oneway_fit(y, slow$g4, method = "tukey", variance_model = "group")
  many <- oneway_fit(cbind(y, rev(y), y), slow$g4, method = "tukey", variance_model = "group")
  expect_true(f$converged)
  expect_lte(f$iterations, 100L)
  expect_identical(unname(many$coefficients[3, ]), unname(f$coefficients))
  expect_identical(unname(many$iterations[3]), f$iterations)
  v <- unname(f$group_variances)
  expect_lt(max(abs(location_step(f, slow$g4, sqrt(v)))), 1e-10)
  # each group's robust variance score is 0 to within what a step of 1e-10 in its
  # log-variance changes
  score <- variance_score(stats::model.matrix(~ slow$g4 - 1), 1 / v[as.integer(slow$g4)],
                          residuals(f), "tukey")
  expect_lt(max(abs(score)), 1e-10 * 6)
})

test_that("a group that loses every weight is reported, not an error", {
  set.seed(4)
  y <- c(rnorm(30), -100, -99, 99, 100)
  g <- factor(rep(c("a", "b", "c", "d"), c(10, 10, 10, 4)))
  expect_warning(f <- oneway_fit(y, g, method = "tukey"),
                 "^oneway_fit: every observation of level \"d\" has weight 0: its location stays")
  expect_identical(f$rejected, "d")
  expect_identical(unname(f$locations[["d"]]), 0)
  expect_true(f$converged && all(is.finite(f$se)))
  expect_output(print(summary(f)), "Every observation has weight 0 in level \"d\"")
  expect_identical(oneway_fit(y, g, method = "huber")$rejected, character())
})

test_that("a group whose robust variance has no root is reported, not an error", {
  # Residuals whose sizes grow by about 3 from one to the next: the biweight's psi(t) t
  # is at most 16/3 and each term is large only while its |t| is near sqrt(12), so the
  # sum stays near 7.4, below the group size 10, whatever the variance.
  p <- c(0.01, -0.04, 0.15, -0.5, 1.6, -5, 16, -50, 160, -500)
  set.seed(2)
  y <- c(p, rnorm(30))
  g <- factor(rep(c("p", "q", "r", "s"), each = 10))
  expect_warning(f <- oneway_fit(y, g, method = "tukey", variance_model = "group"),
                 "the robust variance of level \"p\" has no root of its score")
  expect_identical(f$variance_undefined, "p")
  expect_true(f$converged && all(is.finite(f$se)))
  # The other groups solve their score equations.
  gi <- as.integer(g)
  s <- variance_score(diag(4)[gi, ], 1 / f$group_variances[gi], residuals(f), "tukey")
  expect_lt(max(abs(s[-1])), 1e-7)
  expect_gt(abs(s[1]), 0.1)
  # No variance of the group at its fitted location brings the sum up to 10.
  r <- unname(residuals(f)[1:10])
  top <- max(vapply(seq(-20, 15, by = 1 / 64), function(x) {
    t <- r * exp(-x / 2)
    loop_sum(ifelse(abs(t) > 6, 0, t * t * (1 - t * t / 36)^2))
  }, 0))
  expect_lt(top, 8)
  # Nine values near 0 and one at -3.75 have a root at a variance small enough for the
  # biweight to reject -3.75, below the start (the group's MAD): it is found there, a
  # minimum of the objective, and the group is not reported.
  q <- c(-3.752269352, -0.952024418, -0.607423479, -0.312870215, -0.198981242,
         0.002210703, 0.066519609, 0.345392262, 0.724430132, 1.512156318)
  y[1:10] <- q
  f <- expect_silent(oneway_fit(y, g, method = "tukey", variance_model = "group"))
  expect_identical(f$variance_undefined, character())
  w <- 1 / f$group_variances[gi]
  s <- variance_score(diag(4)[gi, ], w, residuals(f), "tukey")
  expect_lt(max(abs(s)), 1e-12 * 10)
  expect_lt(f$gamma[["p"]], 2 * log(mad(q)))
  expect_identical(unname(f$robust_weights[1]), 0)
  H <- variance_information(diag(4)[gi, ], w, residuals(f), "tukey")
  expect_gt(H[1, 1], 0)
})

test_that("the standard errors' closed form is the effect-variance kernel's result", {
  for (kind in fit_kinds[c(1, 5, 9)]) {
    f <- hfit(hx$y, kind)
    d <- unname(f$location_variances)
    K <- length(d)
    total <- loop_sum(d)
    u <- d - total / K
    a <- matrix(u[-1L], K - 1L, 1L)
    v <- effect_variances(1 / d, a = a, b = matrix(u[-1L] / total, 1L, K - 1L),
                          effects = "weighted")
    expect_equal(unname(f$se^2), unname(v), tolerance = 1e-12, label = kind_label(kind))
    # the covariances of the tests: the same closed form of the tests' location variances
    di <- unname(Kandrel:::fit_inference(f)$d)
    ui <- di - loop_sum(di) / K
    vi <- effect_variances(1 / di, a = matrix(ui[-1L], K - 1L, 1L),
                           b = matrix(ui[-1L] / loop_sum(di), 1L, K - 1L), effects = "weighted")
    expect_equal(unname(diag(vcov(f))[-1L]), unname(vi), tolerance = 1e-12)
  }
})

test_that("every argument is checked for the fit in use", {
  y <- hx$y
  g <- hx$g
  d <- data.frame(y = y, g = g, h = rep(1:2, 17))
  cases <- list(
    quote(oneway_fit(y, g, k = "x", k_scale = new.env())),
    "^oneway_fit: 'k' is a tuning constant of the robust methods: it is not used with method = \"ls\"",
    quote(oneway_fit(y, g, k_scale = 2)),
    "^oneway_fit: 'k_scale' is a tuning constant of the robust scale: it is not used with method = \"ls\"",
    quote(oneway_fit(y, g, method = "huber", k = "x")),
    "^oneway_fit: 'k' must be one positive finite number, not \"x\"$",
    quote(oneway_fit(y, g, method = "huber", k_scale = new.env())),
    "^oneway_fit: 'k_scale' must be one positive finite number, not an environment$",
    quote(oneway_fit(y, g, method = "tukey", k = Inf)),
    "^oneway_fit: 'k' must be one positive finite number, not Inf$",
    quote(oneway_fit(y, g, method = "huber", k = TRUE)),
    "^oneway_fit: 'k' must be one positive finite number, not TRUE$",
    quote(oneway_fit(y, g, method = "tukey", k_scale = 1e5)),
    "^oneway_fit: 'k_scale' is 1e\\+05: the biweight scale step keeps its precision for constants up to 10000 only",
    quote(oneway_fit(y, g, method = "huber", k = c(1, 2))),
    "^oneway_fit: 'k' must be one positive finite number, not a double vector of length 2$",
    quote(oneway_fit(y, g, method = "huber", k_scale = 2, variance_model = "group")),
    "^oneway_fit: 'k_scale' is not used with a variance model",
    quote(oneway_fit(y, g, tol = Inf)), "^oneway_fit: 'tol' must be one positive finite number, not Inf$",
    quote(oneway_fit(y, g, tol = NA)), "^oneway_fit: 'tol' must be one positive finite number, not NA$",
    quote(oneway_fit(y, g, tol = TRUE)), "^oneway_fit: 'tol' must be one positive finite number, not TRUE$",
    quote(oneway_fit(y, g, maxit = 2.5)), "^oneway_fit: 'maxit' must be a whole number of at least 1, not 2.5$",
    quote(oneway_fit(y, addNA(g))), "^oneway_fit: 'group' has NA among its levels",
    quote(oneway_fit(y, addNA(replace(g, 3, NA)))), "^oneway_fit: 'group' has NA among its levels",
    quote(oneway_fit(y)), "^oneway_fit: 'group' is missing",
    quote(oneway_fit(list(1, 2), 1:2)), "^oneway_fit: 'y' must be a numeric vector, not a list of length 2$",
    quote(oneway_fit(y, list(g))), "^oneway_fit: 'group' must be a factor or a vector of group labels, not a list of length 1$",
    quote(oneway_fit(y, g, variance_model = list())),
    "^oneway_fit: 'variance_model' must be \"equal\", \"group\" or a design matrix with one row per group, not a list of length 0$",
    quote(oneway_fit(y, g, variance_model = NA_character_)),
    "^oneway_fit: 'variance_model' must be \"equal\", \"group\" or a design matrix",
    quote(oneway_fit(y ~ g + y, data = d)),
    "^oneway_fit: 'formula' has its response on the right-hand side too \\(term y\\): y ~ g \\+ y$",
    quote(oneway_fit(y ~ interaction(g, y), data = d)),
    "^oneway_fit: 'formula' has its response on the right-hand side too",
    quote(oneway_fit(y ~ g - 1, data = d)), "^oneway_fit: 'formula' must keep the intercept",
    quote(oneway_fit(y ~ g + h, data = d)), "^oneway_fit: 'formula' must have the form response ~ group, with one grouping term",
    quote(oneway_fit(y ~ offset(h) + g, data = d)), "^oneway_fit: 'formula' must have the form response ~ group, with one grouping term",
    quote(oneway_fit(~ g, data = d)), "^oneway_fit: 'formula' must have the form response ~ group",
    quote(oneway_fit(g ~ h, data = d)),
    "^oneway_fit: the response of 'formula' must be a numeric vector, not a factor of length 34$")
  for (i in seq(1L, length(cases), by = 2L))
    expect_error(eval(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
})

test_that("the fits peak below five times their input in memory", {
  # Each fit in a fresh R process, so that the collector's trigger reflects the fit and
  # not the history of the session; n = 3e6 doubles (24 MB) in 1000 groups. The bound
  # is five times the input at n = 1e7 (K up to 1e4); measured at both sizes, the peak
  # of a fit can be up to 0.41 higher there than here (a biweight fit with group
  # variances read 4.73 here and 5.14 there before its sums stopped keeping a second
  # n-vector), so the bound here is 4.55.
  body <- c(
    "set.seed(8); n <- 3e6; K <- 1000L",
    "g <- factor(sample.int(K, n, replace = TRUE))",
    "y <- rnorm(n) * c(1, 3)[1L + (unclass(g) %% 2L)]",
    "input <- as.numeric(object.size(y) + object.size(g))",
    "vm <- if (kind[2] == 'design') cbind(1, rep(0:1, length.out = K)) else kind[2]",
    "invisible(gc(reset = TRUE)); base <- gc()[2L, 2L]",
    "f <- oneway_fit(y, g, method = kind[1], variance_model = vm)",
    "peak <- (gc()[2L, 6L] - base) * 2^20",
    "cat(f$converged, peak / input, '\\n')")
  kinds <- list(c("ls", "equal"), c("ls", "group"), c("ls", "design"),
                c("huber", "equal"), c("huber", "group"), c("huber", "design"),
                c("tukey", "equal"), c("tukey", "group"), c("tukey", "design"))
  rows <- child_runs(body, kinds, list(logical(), double()))
  for (i in seq_along(kinds)) {
    label <- paste(kinds[[i]], collapse = " ")
    expect_true(isTRUE(rows[[i]][[1]]), label = label)
    expect_lt(rows[[i]][[2]], 4.55, label = label)
  }
})
