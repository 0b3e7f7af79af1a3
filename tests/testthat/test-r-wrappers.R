# The R functions that wrap the kernels: the same bits as the raw entry points, the
# conversions and names of an R interface, and argument errors in one voice.

wy <- c(2.5, -1, NaN, 4, Inf, 0.25, 7, -3.5)
wg <- factor(c("b", "a", "a", "c", "b", "c", "a", "b"), levels = c("a", "b", "c"))
wi <- as.integer(wg)
wx <- cbind(u = c(1, 2, 4, 8, 16, 32, 64, 128) / 3, v = wy)
ww <- c(1, 2, 0.5, 1, 3, 1, 0.25, 2)
wk <- 3L
wn <- length(wy)

test_that("every wrapper returns the bits of its entry point", {
  cnt <- tabulate(wi, wk)
  xm <- unname(wx)
  bal <- rep(1:3, each = 4L)
  bal_y <- c(1.5, 2, -3, 4, 5.25, 6, 7, 8.5, NaN, 10, 11, 12)
  mm <- matrix(c(0.5, 1.5, 2.5, 10, 20, 30), 3L)
  a <- matrix(c(1, 2, 3, 4), 2L)
  b <- matrix(c(5, 6, 7, 8), 2L)
  # the least-squares effects of unequal groups: the means, then the balanced kernel on
  # them as one observation per group
  means <- kC("ymean", wy, wk, wi, wn, cnt, double(wk))[[6]]
  mmeans <- matrix(kC("bmean", xm, wn, 2L, wi, cnt, wk, double(6), double(16))[[7]], 3L)
  # the least-squares variances: the group values with the rank-one term u u' / S
  v3 <- c(1, 2, 4)
  d3 <- 1 / v3
  S3 <- loop_sum(d3)
  u3 <- d3[-1] - S3 / 3
  v4 <- c(1, 2, 4, 8)
  d4 <- 1 / v4
  S4 <- loop_sum(d4)
  u4 <- d4[-1] - S4 / 4
  cases <- list(
    list("group_sums", group_sums(wy, wg), kcall("sumweight", wy, wi, wk)),
    list("group_sums squares", group_sums(wy, wg, squares = TRUE), kcall("w2", wy, wi, wk)),
    list("group_means", group_means(wy, wg),
         kC("ymean", wy, wk, wi, wn, cnt, double(wk))[[6]]),
    list("group_means matrix", group_means(wx, wg),
         matrix(kC("bmean", xm, wn, 2L, wi, cnt, wk, double(6), double(16))[[7]], 3L)),
    # an empty fourth group (0 / 0) and three columns, the third all -0
    list("group_means matrix, empty group",
         group_means(cbind(xm, -0), wi, n_groups = 4L),
         matrix(kC("bmean", cbind(xm, -0), wn, 3L, wi, c(cnt, 0L), 4L, double(12),
                   double(24))[[7]], 4L)),
    list("group_means weighted", group_means(wx, wg, weights = ww),
         matrix(kC("Wbmean", xm, wn, 2L, wi, ww, wk, double(3), double(6),
                   double(16))[[8]], 3L)),
    # a weight of 0 on the Inf (0 * Inf) and on all of group "a" (0 / 0)
    list("group_means weighted, zero weights",
         group_means(wy, wg, weights = ww * (wi != 1L) * c(1, 1, 1, 1, 0, 1, 1, 1)),
         kC("Wbmean", wy, wn, 1L, wi, ww * (wi != 1L) * c(1, 1, 1, 1, 0, 1, 1, 1), wk,
            double(3), double(3), double(8))[[8]]),
    list("weighted_group_totals", weighted_group_totals(wy, wg, c(2, 0, 4)),
         kcall("Wymean", wy, wi, wk, c(2, 0, 4))),
    list("group_residuals", group_residuals(wy, wg),
         kC("ymean1", wy, wk, wi, wn, cnt, double(wk), double(wn))[[7]]),
    list("group_residuals means", group_residuals(wy, wg, means = c(1, 2, 3)),
         kcall("resid", wy, wi, c(1, 2, 3))),
    list("group_residuals matrix", group_residuals(wx, wg),
         matrix(kC("bmean", xm, wn, 2L, wi, cnt, wk, double(6), double(16))[[8]], wn)),
    list("group_residuals matrix means", group_residuals(wx, wg, means = mm),
         kcall("Bresid", xm, mm, wi)),
    list("group_residuals weighted", group_residuals(wy, wg, weights = ww),
         kcall("Wyresid", wy, wi, wk, ww)),
    list("group_residuals matrix weighted", group_residuals(wx, wg, weights = ww),
         matrix(kC("Wbmean", xm, wn, 2L, wi, ww, wk, double(3), double(6),
                   double(16))[[9]], wn)),
    list("group_fitted", group_fitted(c(1, -2, 3), wg, base = wy),
         kcall("fittedvalue", wy, c(1, -2, 3), wi)),
    list("group_effects balanced", group_effects(bal_y, bal),
         kcall("Anovamean", bal_y, bal, 3L, 4L)),
    list("group_effects unbalanced", group_effects(wy, wg),
         kcall("Anovamean", means, 1:3, 3L, 1L)),
    list("group_effects weighted", group_effects(wy, wg, effects = "weighted"),
         kcall("UAnovamean", wy, as.double(cnt), wk, wi)),
    list("group_effects weighted balanced", group_effects(bal_y, bal, effects = "weighted"),
         kcall("Anovamean", bal_y, bal, 3L, 4L)),
    list("group_effects var",
         group_effects(wy, wg, var = c(2, 0.5, 4), effects = "weighted"),
         kcall("UAnovamean", wy, c(2, 0.5, 4), wk, wi)),
    list("group_effects matrix balanced", group_effects(cbind(bal_y, -bal_y), bal),
         matrix(kC("Anovabmean", cbind(bal_y, -bal_y), 12L, 2L, bal, 3L, 4L, double(6),
                   double(24))[[7]], 3L)),
    list("group_effects matrix unbalanced", group_effects(wx, wg),
         matrix(kC("Anovabmean", mmeans, 3L, 2L, 1:3, 3L, 1L, double(6), double(6))[[7]], 3L)),
    list("group_effects matrix var",
         group_effects(wx, wg, var = c(2, 0.5, 4), effects = "weighted"),
         matrix(kC("UAnovabmean", xm, wn, 2L, wi, wk, c(2, 0.5, 4), double(6))[[7]], 3L)),
    list("effect_variances", effect_variances(v3),
         kcall("betavar", matrix(u3), matrix(u3 / S3, 1L), v3, 3L)),
    list("effect_variances matrix", effect_variances(v3, a, b),
         kcall("betavar", cbind(a, u3), rbind(b, u3 / S3), v3, 3L)),
    list("effect_variances matrix, fewer rows",
         effect_variances(v4, matrix(c(1, 2), 1L), c(3, 4)),
         kcall("betavar", cbind(rbind(c(1, 2), 0, 0), u4), rbind(c(3, 0, 0), c(4, 0, 0), u4 / S4),
               v4, 4L)),
    list("effect_variances weighted", effect_variances(v3, effects = "weighted"),
         kcall("betavar", matrix(0, 2L, 0L), double(0), v3, 3L)),
    list("effect_variances weighted matrix", effect_variances(v3, a, b, effects = "weighted"),
         kcall("betavar", a, b, v3, 3L)),
    list("effect_variances independent", effect_variances(c(2, 4), a, b, "independent"),
         kcall("Rbetavar", a, b, c(2, 4))),
    list("effect_variances two sets",
         unname(effect_variances(v4, type = "two_sets")),
         kcall("TSbetavar", matrix(u4), matrix(u4 / S4, 1L), v4, 4L)),
    list("effect_variances two sets weighted",
         unname(effect_variances(v4, type = "two_sets", effects = "weighted")),
         kcall("TSbetavar", matrix(0, 3L, 0L), double(0), v4, 4L)),
    list("robust_weights huber", robust_weights(wy, 2, 1.5),
         kC("Huber", wy, double(wn), wn, 2, 1.5)[[2]]),
    list("robust_weights standardized", robust_weights(wy, 1, 2.5),
         kcall("HuberWeight", wy)),
    list("robust_weights tukey", robust_weights(wy, 2, 4, "tukey"),
         kcall("TukeyWeight", wy, 2, 4)),
    list("robust_objective", robust_objective(wy[-(3:5)], 2, 1.5, "tukey"),
         kcall("Robustobj", wy[-(3:5)], 2, 1.5, 2L)),
    list("robust_variance_factor", robust_variance_factor(wy[-(3:5)], 2, 1.5, n_params = 2),
         kcall("Robustvar", wy[-(3:5)], 2L, 1.5, 2, 1L)),
    list("robust_scale huber", robust_scale(wy[-(3:5)], 2, 1.5, n_params = 1),
         sqrt(kcall("Huberscale", wy[-(3:5)], 1L, 2, 1.5))),
    list("robust_scale tukey", robust_scale(wy[-(3:5)], 2, 4, "tukey"),
         kcall("Tukeyscale", wy[-(3:5)], 0L, 2, 4)),
    list("variance_score", variance_score(xm, ww, wy), kcall("score", xm, ww, wy)),
    list("variance_score huber", variance_score(xm, ww, wy, "huber"),
         kcall("scoreR", xm, ww, wy, 1L)),
    list("variance_information", variance_information(xm, ww, wy),
         kcall("Hessian", xm, ww, wy)),
    list("variance_information tukey", variance_information(xm, ww, wy, "tukey"),
         kcall("HessianR", xm, ww, wy, 2L)))
  for (k in cases)
    expect_true(identical(unname(k[[2]]), k[[3]], num.eq = FALSE), label = k[[1]])
})

test_that("results carry the group levels and the data's names", {
  expect_named(group_sums(wy, wg), c("a", "b", "c"))
  expect_named(group_sums(wy, wi), c("1", "2", "3"))
  expect_null(names(group_sums(wy, wi, n_groups = 3)))
  expect_identical(dimnames(group_means(wx, wg)), list(c("a", "b", "c"), c("u", "v")))
  expect_identical(dimnames(group_residuals(wx, wg)), dimnames(wx))
  y <- setNames(c(1, 2, 3), c("p", "q", "r"))
  expect_named(group_residuals(y, c(1L, 1L, 2L)), c("p", "q", "r"))
  v <- effect_variances(c(a = 1, b = 2, c = 4, d = 8), type = "two_sets")
  expect_named(v, c("variances", "pair_covariances"))
  expect_named(v$pair_covariances, c("a", "b"))
  expect_identical(rownames(variance_information(wx, ww, wy)), c("u", "v"))
})

test_that("groups given as a factor, integer or whole-number codes, or labels agree", {
  ref <- group_sums(wy, wi, n_groups = 3)
  for (g in list(wg, as.double(wi), as.character(wg), wi))
    expect_bits(unname(group_sums(wy, g)), ref)
  expect_identical(group_sums(1:4, c(1L, 2L, 2L, 1L)), c(`1` = 5, `2` = 5))
  expect_identical(group_sums(wy, wi, n_groups = 5)[4:5], c(0, 0))
  expect_identical(group_means(c(TRUE, FALSE, TRUE), c(1L, 1L, 2L)), c(`1` = 0.5, `2` = 1))
})

test_that("bad arguments are refused with a message that names them", {
  m <- matrix(1, 3L, 2L)
  cases <- list(
    quote(group_sums(wy, wg[-1])), "group_sums: 'group' has 7 elements, the data have 8",
    quote(group_sums(c(1, 2, 3), c(1L, 7L, 2L), n_groups = 5L)),
    "group_sums: 'group' has code 7 at position 2, outside 1..5",
    quote(group_means(c(1, 2), factor(c("a", NA)))),
    "group_means: 'group' has code NA at position 2, outside 1..1",
    quote(group_sums(c(1, 2), c(1, NA))), "group_sums: 'group' has NA at position 2",
    quote(group_sums(c(1, 2), c(1, NA), n_groups = 1)),
    "group_sums: 'group' has code NA at position 2, outside 1..1",
    quote(group_sums(letters[1:3], 1:3)),
    "group_sums: 'x' must be a numeric vector, not a character",
    quote(group_sums(m, 1:3)),
    "'x' must be a numeric vector, not a double matrix \\(3 x 2\\)",
    quote(group_sums(1:2, c(1.5, 2), n_groups = 2)),
    "'group' must hold whole-number codes when 'n_groups' is given, not 1.5 at position 1",
    quote(group_sums(1:2, wg[1:2], n_groups = 2)),
    "'n_groups' is 2, but the factor 'group' has 3 levels",
    quote(group_sums(1:2, 1:2, squares = NA)), "'squares' must be TRUE or FALSE, not NA",
    quote(group_means(1:3, 1:3, weights = 1:2)), "'weights' has 2 elements, the data have 3",
    quote(group_residuals(1:3, 1:3, means = 1:3, weights = 1:3)), "cannot both be given",
    quote(group_residuals(m, 1:3, means = matrix(0, 3L, 1L))),
    "'means' must be a 3 x 2 matrix \\(groups x columns of 'x'\\)",
    quote(group_residuals(1:3, wg[1:3], means = 1:2)),
    "'means' has 2 elements, needs one per group \\(3\\)",
    quote(weighted_group_totals(1:3, wg[1:3], var = 1)),
    "'var' has 1 element, needs one per group \\(3\\)",
    quote(group_effects(numeric(0), integer(0))), "'group' has no groups",
    quote(effect_variances(c(1, 2), a = matrix(1, 1L, 2L))), "'b' must be a 2 x 1 matrix",
    quote(effect_variances(c(1, 2), a = matrix(1, 2L, 0L))),
    "effect_variances: 'a' has 2 rows, needs at most 1 \\(one fewer than the elements of 'var'\\)$",
    quote(effect_variances(1, type = "two_sets")), "'var' has 1 element, needs at least 2",
    quote(effect_variances(1, type = "both")), "'type' must be one of \"sum_to_zero\"",
    quote(effect_variances(1:2, effects = "lm")),
    "'effects' must be one of \"least_squares\", \"weighted\", not \"lm\"",
    quote(group_effects(1:4, c(1, 1, 2, 2), var = c(1, 2))),
    "^group_effects: 'var' weighs the effects of effects = \"weighted\"",
    quote(robust_weights(1:3, method = "bisquare")),
    "robust_weights: 'method' must be one of \"huber\", \"tukey\", not \"bisquare\"",
    quote(robust_weights(1:3, scale = 0)), "'scale' must be one positive number, not 0",
    quote(robust_weights(1:3, k = c(1, 2))),
    "'k' must be one positive number, not a double vector of length 2",
    quote(robust_variance_factor(1:3, 1, n_params = -1)),
    "'n_params' must be a whole number of at least 0, not -1",
    quote(robust_scale(c(1, 1, 1, 5))),
    "median absolute deviation of 0: give a starting 'scale'",
    quote(variance_score(m, 1:3, 1:2)), "variance_score: 'x' has 3 rows, 'r' has 2 elements",
    quote(variance_information(m, 1:2, 1:3)), "'w' has 2 elements, 'r' has 3",
    quote(variance_score(matrix(1, 1L, 1L), 1, 1:2)), "'x' has 1 row, 'r' has 2 elements",
    quote(variance_score(m, c(1, -1, 2), 1:3, "huber")),
    "^variance_score: 'w' must hold values of 0 or more \\(reciprocal variances\\), not -1 at position 2$",
    quote(variance_information(m, c(1, 2, NA), 1:3)), "not NA at position 3$")
  for (i in seq(1L, length(cases), by = 2L))
    expect_error(eval(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
})

test_that("arguments a method cannot use, and values it cannot take, are refused", {
  # The first condition each call raises: the error (or warning) expected, never another
  # warning before it (R's "NaNs produced" or an integer overflow) or a value.
  first_condition <- function(expr)
    tryCatch(eval(expr), warning = function(w) paste("warning:", conditionMessage(w)),
             error = conditionMessage)
  r <- c(-1.2, 0.4, 2.2, -0.3, 0.9, 1.7, -2.5, 0.1, 0.6, -0.8)
  n <- length(r)
  cases <- list(
    quote(robust_variance_factor(r, 1, n_params = n)),
    "^robust_variance_factor: 'n_params' is 10, must be less than the number of residuals in 'r' \\(10\\)$",
    quote(robust_variance_factor(r, 1, n_params = n + 1)), "'n_params' is 11, must be less than",
    quote(robust_scale(r, scale = 1, n_params = n + 1)),
    "^robust_scale: 'n_params' is 11, must be less than the number of residuals",
    quote(robust_scale(numeric(0), scale = 1)), "'n_params' is 0, must be less than",
    quote(robust_scale(c(1:9, 1e6), scale = 1, iterate = TRUE, method = "tukey")),
    "^robust_scale: the biweight scale step gave NaN at iteration 1, from the scale 1$",
    quote(robust_scale(c(1:9, 1e6), scale = 1, method = "tukey")),
    "^robust_scale: the biweight scale step gave NaN, from the scale 1$",
    quote(robust_scale(c(1, NA, 3), scale = 1)), "^robust_scale: 'r' has NA at position 2$",
    quote(robust_scale(r, scale = 1, iterate = TRUE, maxit = 1)),
    "^warning: robust_scale: the scale did not converge in 1 step$",
    quote(robust_scale(r, scale = 1, tol = 1e-4)),
    "^robust_scale: 'tol' is given, but it applies only with iterate = TRUE$",
    quote(robust_scale(r, scale = 1, maxit = 5)), "'maxit' is given, but it applies only",
    quote(robust_weights(r, scale = Inf)), "^robust_weights: 'scale' must be one finite number, not Inf$",
    quote(robust_scale(r, scale = TRUE)), "^robust_scale: 'scale' must be one positive number, not TRUE$",
    quote(robust_weights(r, k = TRUE)), "^robust_weights: 'k' must be one positive number, not TRUE$",
    # beyond 1e4 the biweight scale step's root loses its digits to cancellation
    quote(robust_scale(r, scale = 1, k = 1e8, method = "tukey")),
    "^robust_scale: 'k' is 1e\\+08: the biweight scale step keeps its precision for constants up to 10000 only",
    quote(robust_objective(r, scale = 1, k = Inf, method = "tukey")),
    "^robust_objective: 'k' must be one finite number, not Inf$",
    quote(robust_weights(new.env())),
    "^robust_weights: 'r' must be a numeric vector, not an environment$",
    quote(robust_weights(1:2^31)),
    "^robust_weights: 'r' has 2147483648 elements, more than the 2147483647 supported$",
    quote(effect_variances(-c(12, 12))),
    "^effect_variances: 'var' must hold values of 0 or more, not -12 at position 1$",
    quote(effect_variances(c(1, NaN))), "'var' must hold values of 0 or more, not NaN at position 2",
    quote(effect_variances(c(0, 0, Inf), effects = "weighted")),
    "^effect_variances: 'var' has no value above 0 and finite",
    quote(effect_variances(c(2, 0, 1))),
    "^effect_variances: 'var' is 0 at position 2: with least-squares effects 1/var is the variance",
    quote(effect_variances(c(Inf, Inf))), "^effect_variances: 'var' has no finite value",
    quote(effect_variances(1:2, effects = "weighted", type = "independent")),
    "^effect_variances: 'effects' does not apply to type = \"independent\"",
    quote(effect_variances(c(1, 0, 2, 3), type = "two_sets", effects = "weighted")),
    "'var' is 0 at position 2: the two-set variances",
    quote(effect_variances(1:3, matrix(1, 2L, 1L), matrix(1, 1L, 2L), "independent")),
    "^effect_variances: 'var' has 3 elements, needs 2 \\(one per row of 'a'\\)$",
    quote(effect_variances(1:4, matrix(1, 2L, 1L), matrix(1, 1L, 2L), "two_sets",
                           effects = "weighted")),
    "'a' has 2 rows and 1 column: with columns it needs 3 rows \\(one fewer than the elements of 'var'\\)$",
    quote(group_fitted(1:3, c(1L, 5L), n_groups = 3)),
    "^group_fitted: 'group' has code 5 at position 2, outside 1..3 \\(the length of 'values'\\)$",
    quote(group_fitted(1:3, c(1L, 5L))),
    "^group_fitted: 'values' has 3 elements, needs one per group \\(2, the distinct values of 'group'; give 'n_groups' to take 'group' as codes 1..K\\)$",
    quote(group_means(matrix(0, 2, 3000), 1:2, n_groups = 1e6)),
    "^group_means: the result would have 3000000000 elements \\(1000000 groups x 3000 columns\\), more than the 2147483647 supported$",
    quote(group_effects(matrix(0, 2, 3000), 1:2, n_groups = 1e6)), "the result would have 3000000000 elements",
    quote(group_residuals(matrix(0, 2, 3000), 1:2, n_groups = 1e6)), "the result would have 3000000000 elements",
    quote(group_sums(1:2, as.raw(1:2))),
    "^group_sums: 'group' must be a factor or a vector of group labels or codes, not a raw vector of length 2$",
    quote(group_sums(1:2, addNA(factor(c("a", NA))))),
    "^group_sums: 'group' has NA as level 2: name that level, or drop its observations$",
    quote(group_sums(1:2, c(1, 1e10), n_groups = 2)),
    "^group_sums: 'group' has code 1e\\+10 at position 2, beyond the integer codes$",
    quote(group_sums(1:2, c("a", NA))),
    "^group_sums: 'group' has NA at position 2: every observation needs a group$",
    quote(group_sums(1:2, c("a", "b"), n_groups = 3)),
    "^group_sums: 'n_groups' is 3, but 'group' has 2 distinct values$",
    quote(group_sums(1:2, list(1, 2))),
    "^group_sums: 'group' must be a factor or a vector of group labels or codes, not a list of length 2$",
    quote(group_sums(1, 1:2)), "'group' has 2 elements, the data have 1 observation: they must match",
    quote(group_sums(1:2, wg[1:2], n_groups = 1)), "'n_groups' is 1, but the factor 'group' has 3 levels",
    quote(group_sums(1:2, factor(c("a", "a")), n_groups = 2)), "the factor 'group' has 1 level$",
    quote(group_fitted(1:2, 1:2, base = 1)), "'base' has 1 element, 'group' has 2 elements",
    # labels make a factor: its levels, not the length of the per-group values, give K
    quote(group_fitted(1:3, c("a", "b"))), "^group_fitted: 'values' has 3 elements, needs one per group \\(2\\)$",
    quote(weighted_group_totals(1:3, c(1L, 5L, 1L), var = 1:3, n_groups = 3)),
    "^weighted_group_totals: 'group' has code 5 at position 2, outside 1..3$",
    quote(group_effects(1:3, c(1, 2, 4), var = 1:3, n_groups = 3, effects = "weighted")),
    "code 4 at position 3, outside 1..3$",
    quote(group_effects(1:3, c(1, 2, 2), n_groups = 3)),
    "^group_effects: 'group' has no observations in group 3: its least-squares effect is not defined",
    quote(group_effects(1:3, factor(c("a", "b", "b"), levels = c("a", "b", "c")))),
    "^group_effects: 'group' has no observations in level \"c\"",
    quote(weighted_group_totals(1:3, c("a", "b", "a"), var = 1:3)),
    "^weighted_group_totals: 'var' has 3 elements, needs one per group \\(2\\)$",
    quote(robust_weights(Sys.Date() + 0:2)),
    "^robust_weights: 'r' must be a numeric vector, not an object of class \"Date\"$",
    quote(robust_objective(r)), "^robust_objective: 'scale' is missing: it has no default$",
    quote(group_sums(1:3)), "^group_sums: 'group' is missing: it has no default$",
    quote(group_sums(array(1, c(3, 1, 1)), 1:3)),
    "'x' must be a numeric vector, not a double array \\(3 x 1 x 1\\)$")
  for (i in seq(1L, length(cases), by = 2L))
    expect_match(first_condition(cases[[i]]), cases[[i + 1L]], label = deparse(cases[[i]]))
})

test_that("the robust scale iterates to the fixed point of its step", {
  r <- c(-2.1, -0.7, -0.2, 0.1, 0.4, 0.9, 1.3, 8)
  for (method in c("huber", "tukey")) {
    s <- robust_scale(r, method = method, n_params = 1, iterate = TRUE)
    expect_equal(robust_scale(r, s, method = method, n_params = 1), s, tolerance = 1e-9,
                 label = method)
  }
  # at the largest biweight constant taken, the scale is the root mean square it tends to
  # (1 - 3 / k^2 of the weight of a square is within rounding there)
  rms <- sqrt(sum(r^2) / 7)
  expect_equal(robust_scale(r, rms, k = 1e4, method = "tukey", n_params = 1, iterate = TRUE),
               rms, tolerance = 1e-7)
})

test_that("weighted group effects are lm's effects of the model without an overall level", {
  # y = alpha_g + e with sum(alpha) = 0, the first effect derived; unequal sizes and
  # spreads. With group variances s2, the inverse-variance totals have variances n / s2,
  # which is the value per group that weights the effects and gives their variances.
  set.seed(11)
  n_g <- c(4L, 7L, 5L, 9L)
  g <- factor(rep(letters[1:4], n_g))
  s2 <- c(1, 4, 0.25, 2)
  y <- rep(c(3, -1, 2, 5), n_g) + sqrt(s2[g]) * rnorm(sum(n_g))
  L <- rbind(-1, diag(3))
  X <- L[as.integer(g), ]
  for (weighted in c(FALSE, TRUE)) {
    w <- if (weighted) 1 / s2[g] else rep(1, length(y))
    fit <- lm(y ~ X - 1, weights = w)
    cov <- L %*% summary(fit)$cov.unscaled %*% t(L)
    effects <- if (weighted)
      group_effects(weighted_group_totals(y, g, s2), 1:4, var = n_g / s2,
                    effects = "weighted") else
      group_effects(y, g, effects = "weighted")
    vars <- effect_variances(if (weighted) n_g / s2 else n_g, effects = "weighted")
    expect_equal(unname(effects), drop(L %*% coef(fit)), tolerance = 1e-12,
                 label = paste("effects, weighted:", weighted))
    expect_equal(unname(vars), diag(cov), tolerance = 1e-12,
                 label = paste("variances, weighted:", weighted))
  }
})

test_that("numeric and character groups are labels, as rowsum() takes them", {
  # rowsum adds in ascending observation order, as the kernels do: its sums and its row
  # names are the reference. Codes that skip a number, numbers that are no codes, and
  # labels of every kind.
  x <- c(0.1, 2.5, -1, 4, 1e-3, 7, 3.25, -0.5)
  X <- cbind(p = x, q = x * 3)
  groups <- list(
    skipped = c(1L, 3L, 3L, 1L, 7L, 3L, 7L, 1L),
    tens = c(10, 20, 20, 10, 30, 10, 30, 30),
    negative = c(-2, 0, 5, -2, 0, 5, 5, -2),
    fractions = c(0.5, 1.5, 0.5, 2.25, 1.5, 0.5, 2.25, 2.25),
    large = c(1e5, 2e5, 1e5, 2e5, 1e5, 2e5, 1e5, 2e5),
    codes = c(2L, 1L, 2L, 3L, 1L, 2L, 3L, 1L),
    characters = c("u", "t", "u", "s", "t", "s", "u", "t"),
    logical = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, TRUE))
  for (nm in names(groups)) {
    g <- groups[[nm]]
    ref <- rowsum(X, g)
    counts <- rowsum(rep(1, length(x)), g)[, 1]
    expect_bits(group_sums(x, g), ref[, "p"])
    expect_bits(group_means(x, g), ref[, "p"] / counts)
    expect_bits(group_means(X, g), ref / counts)
    expect_identical(rownames(group_effects(X, g)), rownames(ref), label = nm)
    expect_bits(group_residuals(x, g), x - unname(ref[, "p"] / counts)[match(g, sort(unique(g)))])
  }
  # the example of the issue: three groups of two, not thirty groups
  expect_bits(group_means(1:6, c(10, 10, 20, 20, 30, 30)), c(`10` = 1.5, `20` = 3.5, `30` = 5.5))
  # with n_groups integer codes go through as codes: groups without observations, no names
  expect_bits(group_sums(x, groups$skipped, n_groups = 7),
              loop_group_sum(x, groups$skipped, 7))
  expect_bits(group_means(X, groups$codes, n_groups = 3),
              `rownames<-`(rowsum(X, groups$codes), NULL) / tabulate(groups$codes, 3))
})

test_that("per-group values named by the groups are aligned by name, or refused", {
  y <- c(1, 2, 4, 4, 8, 9, 3)
  f <- factor(c("a", "a", "b", "b", "c", "c", "b"))
  lab <- c(3, 3, 1, 1, 2, 2, 1)  # numeric labels "1", "2", "3"
  X <- cbind(u = y, v = -y)
  M <- rbind(a = c(u = 1, v = 10), b = c(2, 20), c = c(3, 30))
  v <- c(a = 0.5, b = 2, c = 4)
  shuffled <- v[c(3, 1, 2)]
  lab_v <- c(`2` = 20, `3` = 30, `1` = 10)
  same <- list(
    list("residuals", group_residuals(y, f, means = shuffled),
         group_residuals(y, f, means = unname(v))),
    list("residuals, numeric labels", group_residuals(y, lab, means = lab_v),
         group_residuals(y, lab, means = c(10, 20, 30))),
    list("matrix residuals, rows", group_residuals(X, f, means = M[c(2, 3, 1), ]),
         group_residuals(X, f, means = unname(M))),
    list("matrix residuals, columns", group_residuals(X, f, means = M[, c("v", "u")]),
         group_residuals(X, f, means = unname(M))),
    list("fitted", group_fitted(shuffled, f, base = y), group_fitted(unname(v), f, base = y)),
    list("fitted, numeric labels", group_fitted(lab_v, lab), group_fitted(c(10, 20, 30), lab)),
    list("totals", weighted_group_totals(y, f, shuffled),
         weighted_group_totals(y, f, unname(v))),
    list("weighted effects", group_effects(X, f, var = shuffled, effects = "weighted"),
         group_effects(X, f, var = unname(v), effects = "weighted")))
  for (k in same) expect_bits(k[[2]], k[[3]])
  # the misaligned call of the issue: the names say c = 1, b = 2, a = 3
  expect_bits(group_residuals(y, f, means = c(c = 1, b = 2, a = 3)), y - c(3, 3, 2, 2, 1, 1, 2))
  # codes have no labels: their values are taken in order, whatever their names
  expect_bits(group_fitted(shuffled, as.integer(f), n_groups = 3), unname(shuffled)[as.integer(f)])
  bad <- list(
    quote(group_residuals(y, f, means = c(c = 1, b = 2, d = 3))),
    "^group_residuals: 'means' has the name \"d\" at position 3, which is not a level of 'group' \\(\"a\", \"b\", \"c\"\\)$",
    quote(group_residuals(y, f, means = c(c = 1, b = 2, b = 3))),
    "^group_residuals: 'means' has the name \"b\" twice, at positions 2 and 3$",
    quote(group_residuals(y, f, means = c(c = 1, b = 2))),
    "^group_residuals: 'means' has no name \"a\", a level of 'group'",
    quote(group_fitted(c(a = 1, b = 2, c = 3, d = 4), f)),
    "^group_fitted: 'values' has the name \"d\" at position 4, which is not a level",
    quote(weighted_group_totals(y, f, c(a = 1, 2, c = 3))),
    "^weighted_group_totals: 'var' has names, but none at position 2",
    quote(group_residuals(X, f, means = `rownames<-`(M, c("a", "b", "e")))),
    "^group_residuals: 'means' has the row name \"e\" at position 3",
    quote(group_residuals(X, f, means = `colnames<-`(M, c("u", "w")))),
    "^group_residuals: 'means' has the column names \"u\", \"w\", 'x' has \"u\", \"v\"",
    quote(group_effects(y, lab, var = c(`1` = 1, `2` = 2, `4` = 3), effects = "weighted")),
    "^group_effects: 'var' has the name \"4\" at position 3, which is not a level of 'group' \\(\"1\", \"2\", \"3\"\\)$")
  for (i in seq(1L, length(bad), by = 2L))
    expect_error(eval(bad[[i]]), bad[[i + 1L]], label = deparse(bad[[i]]))
})

test_that("the default effects and variances are lm's under sum-to-zero contrasts", {
  # y = mu + alpha_g + e with sum(alpha) = 0: lm with the first group's row -1, the
  # others' the identity, and oneway_fit; unequal sizes, equal and unequal variances.
  set.seed(12)
  n_g <- c(4L, 7L, 5L, 9L, 6L)
  K <- length(n_g)
  g <- factor(rep(letters[1:K], n_g))
  s2 <- c(1, 4, 0.25, 2, 0.5)
  y <- rep(c(3, -1, 2, 5, 0), n_g) + sqrt(s2[g]) * rnorm(sum(n_g))
  L <- rbind(-1, diag(K - 1L))
  Y <- cbind(y, 2 * y + 1)
  for (weighted in c(FALSE, TRUE)) {
    w <- if (weighted) 1 / s2[g] else rep(1, length(y))
    fit <- lm(y ~ g, weights = w, contrasts = list(g = L))
    cov <- L %*% summary(fit)$cov.unscaled[-1, -1] %*% t(L)
    label <- paste("weighted:", weighted)
    expect_equal(unname(group_effects(y, g)), drop(L %*% coef(fit)[-1]), tolerance = 1e-12,
                 label = label)
    # 1/var is the variance of each group's location (unscaled): n_g / s2
    var <- if (weighted) n_g / s2 else n_g
    expect_equal(unname(effect_variances(var)), diag(cov), tolerance = 1e-12, label = label)
    H <- K %/% 2L
    ts <- effect_variances(var, type = "two_sets")
    expect_equal(unname(ts$variances), diag(cov), tolerance = 1e-12, label = label)
    expect_equal(unname(ts$pair_covariances), cov[cbind(1:H, H + 1:H)], tolerance = 1e-12,
                 label = label)
  }
  mfit <- lm(Y ~ g, contrasts = list(g = L))
  expect_equal(unname(group_effects(Y, g)), unname(L %*% coef(mfit)[-1, ]), tolerance = 1e-12)
  of <- oneway_fit(y, g)
  expect_equal(group_effects(y, g), of$coefficients, tolerance = 1e-12)
  expect_equal(effect_variances(c(table(g))) * of$scale^2, of$se^2, tolerance = 1e-12)
})
