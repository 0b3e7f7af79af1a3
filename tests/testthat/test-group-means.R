# ymean, ymean1, sumweight, w2, Wymean

ymean_c <- function(y, K, group, counts, name = "ymean") {
  args <- list(name, as.double(y), as.integer(K), as.integer(group), length(y),
               as.integer(counts), double(K))
  if (name == "ymean1") args <- c(args, list(double(length(y))))
  out <- do.call(kC, args)
  if (name == "ymean") out[[6]] else out[6:7]
}

test_that("ymean and ymean1 divide each group's sum by the caller's count", {
  y <- c(1, 2, 3, 4, 5, 6)
  g <- c(1, 1, 2, 2, 3, 3)
  expect_bits(ymean_c(y, 3, g, c(2, 2, 2)), c(1.5, 3.5, 5.5))
  expect_bits(ymean_c(y, 3, g, c(2, 2, 2), "ymean1"),
              list(c(1.5, 3.5, 5.5), c(-0.5, 0.5, -0.5, 0.5, -0.5, 0.5)))
  # counts are trusted, never recounted
  expect_bits(ymean_c(y, 3, g, c(1, 2, 2)), c(3, 3.5, 5.5))
  # an empty group: 0/0 for a zero count, 0 for a positive one; n = 0 likewise
  expect_bits(ymean_c(c(1, 2), 3, c(1, 1), c(2, 0, 4)), c(1.5, NaN, 0))
  expect_bits(ymean_c(double(), 2, integer(), c(0, 3)), c(NaN, 0))
})

test_that("group sums add in ascending observation order, bit for bit", {
  set.seed(1)
  for (K in c(1L, 17L, 300L)) {
    n <- 2000L
    g <- sample.int(K, n, replace = TRUE)
    w <- rnorm(n) * 10^runif(n, -3, 3)
    var <- c(0, rexp(K - 1L))[sample.int(K)]
    counts <- tabulate(g, K)
    expect_bits(kcall("sumweight", w, g, K), loop_group_sum(w, g, K))
    expect_bits(kcall("w2", w, g, K), loop_group_sum(w * w, g, K))
    f <- ifelse(var != 0, 1 / var, 1)
    expect_bits(kcall("Wymean", w, g, K, var), loop_group_sum(f[g] * w, g, K))
    means <- loop_group_sum(w, g, K) / counts
    expect_bits(ymean_c(w, K, g, counts, "ymean1"), list(means, w - means[g]))
  }
})

test_that("no multiply and add is fused into one rounding", {
  # Each pair rounds differently when the last product is fused into the sum.
  expect_bits(kcall("w2", c(1.526779943856774, 1.0893740547305784), c(1L, 1L), 1L),
              3.5177928280834347)
  y <- c(45.925777331995988, 71.144298688193743)
  expect_bits(kcall("Wymean", y, c(1L, 1L), 1L, 9), (1 / 9) * y[1] + (1 / 9) * y[2])
})

test_that("sums over groups beyond the codes, negative weights and special variances", {
  expect_bits(kcall("sumweight", c(1, 2, 3), c(1L, 2L, 1L), 4L), c(4, 2, 0, 0))
  expect_bits(kcall("w2", c(-2, 3), c(1L, 1L), 2L), c(13, 0))
  expect_bits(kcall("sumweight", double(), integer(), 3L), c(0, 0, 0))
  cases <- list(list(var = 2, expect = 3), list(var = 0, expect = 6),
                list(var = -0, expect = 6), list(var = NaN, expect = NaN),
                list(var = Inf, expect = 0))
  for (k in cases)
    expect_bits(kcall("Wymean", c(2, 4), c(1L, 1L), 1L, k$var), k$expect)
  # a group without observations ignores its variance
  expect_bits(kcall("Wymean", c(2, 4), c(1L, 1L), 2L, c(2, NaN)), c(3, 0))
})

test_that("bad arguments of the group-sum entry points are refused by name", {
  big <- as.double(1:20)
  g <- rep(1:4, 5)
  bad <- list(
    list(quote(kcall("sumweight", big, g, 5L)), NA),
    list(quote(kcall("sumweight", 1:20, g, 4L)), "sumweight: 'w' must be a double vector, not integer"),
    list(quote(kcall("sumweight", big, as.double(g), 4L)), "sumweight: 'group' must be an integer vector, not double"),
    # 1:2^31 is a compact double sequence: refused without being materialised
    list(quote(kcall("sumweight", 1:2^31, g, 4L)), "sumweight: 'w' has 2147483648 elements, more than the 2147483647 supported"),
    list(quote(kcall("w2", big, g[-1], 4L)), "w2: 'group' has 19 elements, needs at least 20 \\(the length of 'w'\\)"),
    list(quote(kcall("w2", big, g, integer())), "w2: 'n_groups' is empty, needs one value"),
    # a factor's element is its code: factor(4) would silently be read as 1
    list(quote(kcall("w2", big, g, factor(4L))), "w2: 'n_groups' must be an integer vector, not a factor"),
    list(quote(kcall("w2", big, g, NA_integer_)), "w2: 'n_groups' is NA, must be at least 0"),
    list(quote(kcall("sumweight", big, replace(g, 17, 7L), 5L)), "sumweight: 'group' has code 7 at position 17, outside 1..5"),
    list(quote(kcall("sumweight", big, replace(g, 18, NA), 4L)), "sumweight: 'group' has code NA at position 18, outside 1..4"),
    list(quote(kcall("w2", big, replace(g, 1, 0L), 4L)), "w2: 'group' has code 0 at position 1, outside 1..4"),
    list(quote(kcall("Wymean", big, g, 4L, c(1, 2, 3))), "Wymean: 'var' has 3 elements, needs at least 4 \\(the value of 'n_groups'\\)"),
    list(quote(kcall("Wymean", big, g, 4L, NULL)), "Wymean: 'var' must be a double vector, not NULL"),
    list(quote(kcall("Wymean", big, factor(g), 4L, big)), NA),
    list(quote(kcall("Wymean", factor(g), g, 4L, big)), "Wymean: 'y' must be a double vector, not a factor"),
    list(quote(kC("ymean", big, 3L, g, 20L, 1:3, double(3))), "ymean: 'group' has code 4 at position 4, outside 1..3"),
    list(quote(kC("ymean", big, -1L, g, 20L, 1:4, double(4))), "ymean: 'n_groups' is -1, must be at least 0"),
    list(quote(kC("ymean1", big, 4L, g, NA_integer_, 1:4, double(4), double(20))), "ymean1: 'n_obs' is NA, must be at least 0"),
    list(quote(kC("ymean", big, 4L, g, 20L, c(5L, NA, 5L, 5L), double(4))), "ymean: 'counts' is NA at position 2, must be a count"),
    list(quote(kC("ymean1", big, 4L, replace(g, 20, -3L), 20L, 1:4, double(4), double(20))), "ymean1: 'group' has code -3 at position 20, outside 1..4"))
  for (b in bad) {
    if (is.na(b[[2]])) expect_no_error(eval(b[[1]])) else
      expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
  }
})
