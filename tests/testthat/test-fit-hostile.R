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

# Four groups of six that share a variance by pairs (the design cbind(1, c(0, 0, 1, 1))),
# found among 20,000 features of normal data with 2% outliers, on which the biweight's
# iteration did not reach an estimate: on `f13466`, `f4972` and `f206` a pair of groups
# starts below every root of its score (one group of near-ties has a tiny MAD) and its
# variance sank towards 0 (f13466 was taken as converged there, at variances of 0; f206
# needs the second restart, from above every root); on `f11139`, `f4764` and `f3726`
# the locations and the variances swung round their fixed point, f11139 in a cycle of
# three steps, f3726 back and forth by more than half steps can tame; on `f2465` a pair
# of groups sinks from each start.
design_stuck <- list(
  f13466 = c(4.1167244576079556, 5.4468815413126279, 7.2418638158029776, 4.0449941838076375,
    6.0120390181039944, 6.4637270360845740, 1.2118456528286274, 5.4407562314510516,
    5.6633973016871959, 4.3492426799776789, 4.9814038549740367, 8.4415749779396982,
    4.2201673970533014, 4.2504541954738988, 4.2397709378994088, 4.2202214376976777,
    4.3403415336693003, 5.7889824138913601, 7.2767940069922972, 4.4439002919876138,
    5.3837167174507039, 5.9742652256731477, 6.9254618776156347, 5.7102183309328849),
  f4972 = c(8.4701355446278459, 8.2622598627668751, 7.8247410720077193, 7.4765628702841145,
    7.5104110498458603, 7.9596800344729708, 8.0490517949805938, 6.8202436974411187,
    8.1988730329650057, 8.5526733666919217, 7.7459638144098681, 6.9895706436858500,
    7.8658241175206243, 7.9217149406493688, 7.6755516306071865, 8.5352882278753004,
    8.5127760324335853, 7.6677948623055663, 8.0218390414707521, 8.0220408618462518,
    8.0214926017348507, 8.0256395901361852, 8.5965527006622686, 7.4329964906080024),
  f206 = c(8.8923916560183098, 8.9309263885740258, 24.1092075209009842, 25.3741514147962341,
    9.3306676421574490, 8.9031509465781369, 10.4176540727312403,
    7.4420549344452613, 8.7825084218612428, 8.4771785658747731, 8.8967148631509403,
    22.2586465228276396, 10.9912484269139021, 10.8228948382546424,
    10.8992827855652639, 9.9492093187914303, 9.3616289913163424,
    11.1138427418740111, 8.7938140360862640, 8.4181778318347380,
    9.8097976452843518, 7.9565033735763047, 9.6051374829828795, 8.1170057393544415),
  f11139 = c(11.0813588767701141, 9.4549729067381616, 10.2687800545207555, 10.7016470339992047,
    9.7668376202413167, 10.1200190982122358, 11.6088593854668485,
    10.4991605061043192, 11.5659315147698880, 11.1883480808098650,
    10.0148416746843960, 26.6812633862099204, 10.6496580238851184,
    11.1203725636220376, 9.1414802613070538, 10.6768595937415398,
    10.9516337898166576, 11.3096396906195604, 10.5278876398020174,
    10.6446830599308022, 10.7027667803358391, 10.3787929600477273,
    9.2372685507289614, 11.4189591110199498),
  f4764 = c(8.5230403374483519, 7.9462229318123061, 7.7573747948756688, 7.6370244066002329,
    7.6950979103885730, 7.7161403634550449, 6.8279140347567022, 7.1694618709804683,
    22.1403510306497395, 5.7437902388650039, 7.1924863794381819,
    7.8034815212103688, 8.8974680119379759, 6.7915715055919454, 6.8577553172068670,
    6.4842188080616872, 7.3172663898907446, 7.6492232465622489, 7.2941885216528837,
    7.1285087586452169, 8.0003179888532649, 5.9135887887647272, 8.0558721583511854,
    7.4514194647184411),
  f3726 = c(10.1722831759299943, 9.1733007551919528, 9.4515240893990011, 9.9117602133182210,
    9.0298162659063212, 9.0634517576158320, 9.4693712391366276, 7.8794315208334398,
    8.9526524150343185, 8.5424607129575332, 7.9709183257566369, 8.9295619764528258,
    8.8874306370359779, 9.0873908705178810, 9.3161338694757649, 7.4707957629282227,
    25.6402006132078881, 10.0875493032019801, 9.3238925190962103,
    8.9095228943650149, 9.3861756728722838, 8.3862480731163505, 8.8247840628358851,
    9.0406159181299071),
  f2465 = c(3.9486791688865495, 10.0131942415567057, 9.6223906499735818, 4.7825644270473422,
    6.7262099860588052, 8.1024009819013312, 12.5995480184376412,
    6.9500409575282243, 9.2614353273337731, 9.9436791802594104, 4.1960075472269187,
    3.8928125945084937, 6.9336618074355929, 7.3278652630420895, 8.1736650978911118,
    5.5764463296979887, 20.0397997532198531, 6.9203365321794346,
    11.0832556479722086, 8.9261426311173881, 23.4961461736619093,
    6.3474534007303385, 6.4112952442110362, 6.2975778794052824))

test_that("a biweight variance design reaches its estimate where its start lies below it", {
  g4 <- gl(4, 6)
  Z <- cbind(1, c(0, 0, 1, 1))
  cases <- c("f13466", "f4972", "f206", "f11139", "f4764", "f3726")
  Y <- sapply(design_stuck[cases], identity)
  many <- oneway_fit(Y, g4, method = "tukey", variance_model = Z)
  expect_identical(as.character(many$status), rep("ok", length(cases)))
  for (j in seq_along(cases)) {
    f <- oneway_fit(Y[, j], g4, method = "tukey", variance_model = Z)
    expect_true(f$converged, label = cases[j])
    expect_lt(f$iterations, 200L)
    v <- unname(f$group_variances)
    expect_true(all(is.finite(v) & v > 0), label = cases[j])
    # a fixed point: a further reweighting step of the locations, in units of sd, and
    # the score of the variance model
    w <- f$robust_weights
    step <- loop_group_sum(w * residuals(f), as.integer(g4), 4L) /
      loop_group_sum(w, as.integer(g4), 4L) / sqrt(v)
    expect_lt(max(abs(step)), 1e-10)
    score <- variance_score(Z[as.integer(g4), ], 1 / v[as.integer(g4)], residuals(f),
                            "tukey")
    expect_lt(max(abs(score)), 1e-10)
    # the many-feature fit of the same columns takes the same steps
    expect_identical(unname(many$iterations[j]), f$iterations)
    expect_equal(unname(many$coefficients[j, ]), unname(f$coefficients), tolerance = 1e-12)
    expect_equal(unname(many$gamma[j, ]), unname(f$gamma), tolerance = 1e-12)
  }
})

# Found features of the same data whose alternating steps crawled: f5955 swung round
# its fixed point (1,288 steps, the last ones shortened to 1/16), f19260 had a location
# with two weighted residuals that approached its value by 2% a step (680 steps), and
# f14370 wandered between regions until its variance sank after 825 steps.
design_crawl <- list(
  f5955 = c(22.243890226810251, 6.7676257373939901, 6.732453264056911, 7.0594968290609668,
    3.4986705533080245, 6.3313560161579892, 8.6436600015540375, 7.4248743901707259,
    2.6558578121251211, 8.9450264264476402, 20.957880459436723, 6.2854373727989765,
    5.0869525529858421, 6.9782944560188351, 7.1576449342254511, 9.1538157198722576,
    7.3309015584985175, 5.2751740914869965, 8.6177499487859439, 6.7516337985614072,
    7.9514131677891404, 6.6905860563092867, 8.0353309685488483, 6.3684653687277724),
  f19260 = c(9.8706402230186594, 10.542970162964183, 9.8511022968617183, 9.7396539105458633,
    9.8416819118206291, 9.4697871689910489, 10.680616504388261, 9.8100537973180018,
    9.0226685046739181, 11.687727695198904, 10.566154598582767, 10.532259089711616,
    24.851890323524827, 9.6441977746414516, 8.8671596312117344, 9.2220013036932933,
    24.624220277509039, 9.0806348521185836, 9.4208008476490459, 11.318141798512055,
    10.56344866036172, 10.161315171525812, 9.8795835067408184, 10.431822331356678),
  f14370 = c(9.77953363506405, 8.9349718817131496, 9.6269753248290826, 9.5913922371528493,
    7.9654295685105998, 8.718123903514746, 8.4536090025719499, 10.184391359842465,
    8.9194481791582021, 8.156270492117228, 8.0659170636040525, 8.5843624131512488,
    9.4563805825053606, 9.4235491642857596, 9.2428246281237456, 8.9946164478626294,
    24.891452852966108, 9.440679415063217, 9.5349866877669722, 8.2229463167646646,
    9.263466801678522, 10.798774065544816, 6.4255770077175338, 24.566851968977829))

test_that("a biweight variance design whose alternating steps crawl converges by joint steps", {
  g4 <- gl(4, 6)
  Z <- cbind(1, c(0, 0, 1, 1))
  Y <- sapply(design_crawl, identity)
  many <- oneway_fit(Y, g4, method = "tukey", variance_model = Z)
  expect_identical(as.character(many$status), rep("ok", ncol(Y)))
  for (j in seq_len(ncol(Y))) {
    f <- oneway_fit(Y[, j], g4, method = "tukey", variance_model = Z)
    expect_true(f$converged, label = names(design_crawl)[j])
    expect_lt(f$iterations, 200L)
    v <- unname(f$group_variances)
    expect_true(all(is.finite(v) & v > 0))
    # a fixed point: the reweighting step of the locations, in units of sd, and the
    # score of the variance model
    w <- f$robust_weights
    step <- loop_group_sum(w * residuals(f), as.integer(g4), 4L) /
      loop_group_sum(w, as.integer(g4), 4L) / sqrt(v)
    expect_lt(max(abs(step)), 1e-9)
    score <- variance_score(Z[as.integer(g4), ], 1 / v[as.integer(g4)], residuals(f),
                            "tukey")
    expect_lt(max(abs(score)), 1e-9)
    expect_identical(unname(many$iterations[j]), f$iterations)
    expect_equal(unname(many$coefficients[j, ]), unname(f$coefficients), tolerance = 1e-12)
    expect_equal(unname(many$gamma[j, ]), unname(f$gamma), tolerance = 1e-12)
  }
})

test_that("the joint steps of a variance design use the derivatives of their equations", {
  # Huber's and the biweight's, with and without prior weights: the Jacobian from the
  # per-group sums against central differences of the equations (U, S)
  eq <- Kandrel:::vmj_equations
  set.seed(1)
  codes <- rep(1:4, each = 6)
  z <- rnorm(24)
  z[3] <- 4
  Z <- cbind(1, c(0, 0, 1, 1))
  x0 <- c(0.1, -0.2, 0.05, 0, -0.3, 0.4)
  cases <- expand.grid(code = 1:2, weighted = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    code <- cases$code[i]
    k <- c(1.345, 4.685)[code]
    sw <- if (cases$weighted[i]) sqrt(runif(24, 0.5, 2))
    F <- function(x) {
      e <- eq(z, codes, 4L, sw, rep(6, 4), Z, x[1:4], drop(Z %*% x[5:6]), code, k)
      c(e$U, e$S)
    }
    num <- sapply(1:6, function(j) {
      h <- replace(double(6), j, 1e-6)
      (F(x0 + h) - F(x0 - h)) / 2e-6
    })
    e <- eq(z, codes, 4L, sw, rep(6, 4), Z, x0[1:4], drop(Z %*% x0[5:6]), code, k,
            jacobian = TRUE)
    J <- rbind(cbind(diag(e$Um), e$Ue * Z), cbind(t(Z * e$Am), crossprod(Z, Z * e$Ae)))
    expect_lt(max(abs(J - num)), 1e-7, label = paste(code, cases$weighted[i]))
  }
})

test_that("a biweight variance that sinks from every start is an error, or a status", {
  g4 <- gl(4, 6)
  Z <- cbind(1, c(0, 0, 1, 1))
  y <- design_stuck$f2465
  expect_error(oneway_fit(y, g4, method = "tukey", variance_model = Z),
               "^oneway_fit: the variance of level \"4\" heads to 0 at iteration [0-9]+: no residual of the group has a weight")
  # Huber's variances never sink: the same data have its estimate
  h <- oneway_fit(y, g4, method = "huber", variance_model = Z)
  expect_true(h$converged && all(h$group_variances > 0))
  Y <- cbind(y, design_stuck$f4972)
  expect_warning(many <- oneway_fit(Y, g4, method = "tukey", variance_model = Z),
                 "variance heads to 0")
  expect_identical(as.character(many$status), c("variance heads to 0", "ok"))
  expect_true(all(is.na(many$coefficients[1, ])) && all(is.na(many$gamma[1, ])))
  f <- oneway_fit(Y[, 2], g4, method = "tukey", variance_model = Z)
  expect_equal(unname(many$coefficients[2, ]), unname(f$coefficients), tolerance = 1e-12)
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
