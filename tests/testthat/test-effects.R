# Anovamean, UAnovamean


test_that("effects sum to zero through their first element", {
  y <- c(1, 2, 3, 4, 5, 6)
  g <- c(1L, 1L, 2L, 2L, 3L, 3L)
  expect_bits(kcall("Anovamean", y, g, 3L, 2L), c(-2, 0, 2))
  # the first element is minus the sum of the others, not computed from its own group
  u <- kcall("UAnovamean", c(1, 3, 2, 6), c(2, 4), 2L, c(1L, 1L, 2L, 2L))
  expect_bits(u, c(-0.66666666666666674, 0.66666666666666674))
  expect_false(identical(u[1], 2 - 2 / 0.75))
  # one group, or no observations: minus an empty sum, -0
  expect_bits(kcall("Anovamean", c(5, 7), c(1L, 1L), 1L, 2L), -0)
  expect_bits(kcall("UAnovamean", c(5, 7), 3, 1L, c(1L, 1L)), -0)
  expect_bits(kcall("Anovamean", double(), integer(), 3L, 2L), c(-0, 0, 0))
  expect_bits(kcall("UAnovamean", double(), c(1, 2, 3), 3L, integer()), c(-0, 0, 0))
})

test_that("effects follow their defining steps bit for bit", {
  set.seed(2)
  for (K in c(2L, 5L, 40L)) {
    m <- 7L
    g <- sample(rep(seq_len(K), m))
    y <- rnorm(K * m, 10) * 3
    var <- rexp(K) + 0.5
    var[sample.int(K, 1)] <- 0
    expect_bits(kcall("Anovamean", y, g, K, m), ref_balanced(y, g, K, m))
    expect_bits(kcall("UAnovamean", y, var, K, g), ref_weighted(y, g, K, var))
    # with the common group size as every group's value both give the same effects
    expect_equal(kcall("UAnovamean", y, rep(as.double(m), K), K, g), ref_balanced(y, g, K, m),
                 tolerance = 1e-13)
  }
})

test_that("zero, all-zero and NaN values of var", {
  y <- c(1, 2, 3, 4, 5, 6)
  g <- c(1L, 1L, 2L, 2L, 3L, 3L)
  # a zero-value group weighs nothing and keeps effect 0 with no subtraction
  expect_bits(kcall("UAnovamean", y, c(2, 0, 2), 3L, g), ref_weighted(y, g, 3L, c(2, 0, 2)))
  expect_bits(kcall("UAnovamean", y, c(2, 0, 2), 3L, g)[2], 0)
  expect_bits(kcall("UAnovamean", y, c(0, 0, 0), 3L, g), c(-0, 0, 0))
  expect_true(all(is.nan(kcall("UAnovamean", y, c(2, NaN, 2), 3L, g))))
})

test_that("the balanced divisor m*K does not overflow", {
  y <- c(1, 2, 3, 4, 5, 6)
  g <- c(1L, 1L, 2L, 2L, 3L, 3L)
  m <- 1000000000L  # m*K = 3e9 is beyond the int range
  expect_bits(kcall("Anovamean", y, g, 3L, m), ref_balanced(y, g, 3, as.double(m)))
})

test_that("bad arguments of the effect entry points are refused by name", {
  y <- as.double(1:20)
  g <- rep(1:4, 5)
  bad <- list(
    list(quote(kcall("Anovamean", y, g, 0L, 5L)), "Anovamean: 'n_groups' is 0, must be at least 1"),
    list(quote(kcall("Anovamean", y, g, 4L, NA_integer_)), "Anovamean: 'n_per_group' is NA, must be a count"),
    list(quote(kcall("Anovamean", y, g, 4L, 5)), "Anovamean: 'n_per_group' must be an integer vector, not double"),
    list(quote(kcall("Anovamean", y, g, 3L, 5L)), "Anovamean: 'group' has code 4 at position 4, outside 1..3"),
    list(quote(kcall("Anovamean", y, g[1:19], 4L, 5L)), "Anovamean: 'group' has 19 elements, needs at least 20"),
    list(quote(kcall("UAnovamean", y, c(1, 1, 1), 4L, g)), "UAnovamean: 'var' has 3 elements, needs at least 4"),
    list(quote(kcall("UAnovamean", y, rep(1, 4), 4L, replace(g, 9, NA))), "UAnovamean: 'group' has code NA at position 9, outside 1..4"),
    list(quote(kcall("UAnovamean", y, rep(1, 4), 4L, as.list(g))), "UAnovamean: 'group' must be an integer vector, not a list"),
    list(quote(kcall("UAnovamean", as.character(y), rep(1, 4), 4L, g)), "UAnovamean: 'y' must be a double vector, not character"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})

test_that("effects of more groups than the stretch between two interrupt polls", {
  # The per-group passes stop every 2^18 groups to poll; the running sum of the effects
  # goes on through the stops.
  set.seed(53)
  K <- as.integer(kernel_sizes$poll_work + 3)
  g <- sample(rep(seq_len(K), 2L))
  y <- rnorm(2L * K)
  var <- rexp(K)
  var[c(7, K)] <- 0
  expect_bits(kcall("Anovamean", y, g, K, 2L), ref_balanced(y, g, K, 2L))
  expect_bits(kcall("UAnovamean", y, var, K, g), ref_weighted(y, g, K, var))
})
