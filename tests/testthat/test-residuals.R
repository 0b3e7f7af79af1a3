# resid, Yresid, fittedvalue, Bresid, Wyresid

test_that("residuals and fitted values take each observation's group value", {
  y <- c(1, 2, 3, 4)
  g <- c(1L, 1L, 2L, 2L)
  expect_bits(kcall("resid", y, g, c(1.5, 3.5)), c(-0.5, 0.5, -0.5, 0.5))
  expect_bits(kcall("Yresid", y, c(1.5, 3.5), g), c(-0.5, 0.5, -0.5, 0.5))
  expect_bits(kcall("fittedvalue", c(0.5, 0.5, 1, 1), c(1, 2), c(1L, 2L, 1L, 2L)),
              c(1.5, 2.5, 2, 3))
  expect_bits(kcall("resid", double(), integer(), 1), double())
  set.seed(3)
  y <- rnorm(500)
  g <- sample.int(23, 500, replace = TRUE)
  v <- rnorm(23)
  expect_bits(kcall("resid", y, g, v), y - v[g])
  expect_bits(kcall("Yresid", y, v, g), y - v[g])
  expect_bits(kcall("fittedvalue", y, v, g), y + v[g])
})

test_that("Bresid locates each group's row with the row stride of 'means'", {
  x <- matrix(c(1, 3, 10, 30), 2)
  expect_bits(kcall("Bresid", x, matrix(c(0.5, 2.5, 5, 25), 2), c(1L, 2L)),
              matrix(c(0.5, 0.5, 5, 5), 2))
  means3 <- matrix(c(0.5, 2.5, 99, 5, 25, 99), 3)
  expect_bits(kcall("Bresid", x, means3, c(1L, 2L)), matrix(c(0.5, 0.5, 5, 5), 2))
  # more columns in 'means' than in 'x' are ignored
  expect_bits(kcall("Bresid", x, cbind(means3, 7), c(1L, 2L)), matrix(c(0.5, 0.5, 5, 5), 2))
  expect_bits(kcall("Bresid", matrix(0, 0, 2), means3, integer()), matrix(0, 0, 2))
  set.seed(4)
  x <- matrix(rnorm(60 * 5), 60)
  g <- sample.int(19, 60, replace = TRUE)
  means <- matrix(rnorm(19 * 5), 19)
  expect_bits(kcall("Bresid", x, means, g), x - means[g, ])
})

test_that("Wyresid scales each deviation from the weighted mean by the root weight", {
  cases <- list(
    list(y = c(1, 3), w = c(1, 1), expect = c(-1, 1)),
    list(y = c(1, 3), w = c(4, 0), expect = c(0, 0)),
    list(y = c(1, 3), w = c(0, 0), expect = c(NaN, NaN)))
  for (k in cases)
    expect_bits(kcall("Wyresid", k$y, c(1L, 1L), 1L, k$w), k$expect)
  # a negative weight: NaN for its own residual, but it still counts in the sums
  r <- kcall("Wyresid", c(1, 3, 5), c(1L, 1L, 1L), 1L, c(-1, 2, 2))
  expect_true(is.nan(r[1]))
  m <- (-1 * 1 + 2 * 3 + 2 * 5) / 3
  expect_bits(r[2:3], c(3 * sqrt(2) - m * sqrt(2), 5 * sqrt(2) - m * sqrt(2)))

  ref <- function(y, g, K, w) {
    swy <- loop_group_sum(w * y, g, K)
    sw <- loop_group_sum(w, g, K)
    s <- sqrt(w)
    y * s - (swy / sw)[g] * s
  }
  # fixture that changes when a product is fused into the subtraction
  y <- c(107, 80.36363636363636)
  expect_bits(kcall("Wyresid", y, c(1L, 1L), 1L, c(2, 5)), ref(y, c(1L, 1L), 1L, c(2, 5)))
  set.seed(5)
  y <- rnorm(400, 50, 20)
  g <- sample.int(17, 400, replace = TRUE)
  w <- rexp(400)
  expect_bits(kcall("Wyresid", y, g, 17L, w), ref(y, g, 17L, w))
})

test_that("bad arguments of the residual entry points are refused by name", {
  y <- as.double(1:20)
  g <- rep(1:4, 5)
  x <- matrix(as.double(1:40), 20)
  bad <- list(
    list(quote(kcall("resid", y, g, c(1, 2, 3))), "resid: 'group' has code 4 at position 4, outside 1..3"),
    list(quote(kcall("Yresid", y, double(), g)), "Yresid: 'group' has code 1 at position 1, outside 1..0"),
    list(quote(kcall("fittedvalue", y, 1:4, g)), "fittedvalue: 'group_value' must be a double vector, not integer"),
    list(quote(kcall("fittedvalue", y, rep(1, 4), g[-20])), "fittedvalue: 'group' has 19 elements, needs at least 20 \\(the length of 'base'\\)"),
    list(quote(kcall("Bresid", x, matrix(0, 4, 1), g)), "Bresid: 'means' has 1 column, needs at least 2"),
    list(quote(kcall("Bresid", x, matrix(0, 3, 2), g)), "Bresid: 'group' has code 4 at position 4, outside 1..3"),
    list(quote(kcall("Bresid", x, matrix(0, 4, 2), g[1:10])), "Bresid: 'group' has 10 elements, needs at least 20 \\(the rows of 'x'\\)"),
    list(quote(kcall("Bresid", array(y, c(5, 2, 2)), matrix(0, 4, 2), g)), "Bresid: 'x' must be a matrix"),
    list(quote(kcall("Wyresid", y, g, 4L, y[1:19])), "Wyresid: 'w' has 19 elements, needs at least 20"),
    list(quote(kcall("Wyresid", y, g, -2L, y)), "Wyresid: 'n_groups' is -2, must be at least 0"),
    list(quote(kcall("Wyresid", y, replace(g, 20, .Machine$integer.max), 4L, y)), "Wyresid: 'group' has code 2147483647 at position 20, outside 1..4"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})
