# Huber, HuberWeight and TukeyWeight against element-wise references.

# Residuals around every band edge used below, specials included; n >= 17.
weight_fixture <- function() {
  set.seed(11)
  c(rnorm(40, sd = 3), 3, -3, 6, -6, 2.5, -2.5, 4, -4, 8, -8, 0, -0, NaN, Inf, -Inf,
    1e-300, -1e300)
}

ref_huber <- function(r, s, k) {
  w <- rep(1, length(r))
  out <- which(abs(r) > s * k)
  w[out] <- k / abs(r[out] / s)
  w
}

ref_tukey <- function(r, s, k) {
  b <- k * s
  w <- numeric(length(r))
  inside <- which(b > abs(r))
  u <- r[inside] / b
  w[inside] <- (1 - u * u) * (1 - u * u)
  w
}

test_that("Huber gives k/|r/s| strictly outside s*k and 1 elsewhere, NaN included", {
  r <- weight_fixture()
  for (sk in list(c(2, 1.5), c(1, 1.345), c(0.3, 4), c(0, 1.5), c(2, 0), c(-1, 2))) {
    out <- kC("Huber", r, double(length(r)), length(r), sk[1], sk[2])[[2]]
    expect_bits(out, ref_huber(r, sk[1], sk[2]))
  }
  out <- kC("Huber", c(3, -6, 0, NaN, Inf), double(5), 5L, 2, 1.5)[[2]]
  expect_bits(out, c(1, 0.5, 1, 1, 0))
  # s = 0: the threshold is 0, a non-zero residual gets k/Inf = 0, zero gets 1
  expect_bits(kC("Huber", c(0, 1, -2), double(3), 3L, 0, 1.5)[[2]], c(1, 0, 0))
})

test_that("Huber writes only the first n weights and nothing for n <= 0", {
  r <- c(10, -10, 1, 20, 30)
  w0 <- c(7, 7, 7, 7, 7)
  expect_bits(kC("Huber", r, w0, 3L, 1, 2)[[2]], c(0.2, 0.2, 1, 7, 7))
  for (n in c(0L, -1L, NA_integer_))
    expect_bits(kC("Huber", r, w0, n, 1, 2)[[2]], w0)
})

test_that("HuberWeight clips standardized residuals at 2.5", {
  z <- weight_fixture()
  expect_bits(kcall("HuberWeight", z), ref_huber(z, 1, 2.5))
  expect_bits(kcall("HuberWeight", c(2.5, -5, 10, NaN, -Inf, -2.5)),
              c(1, 0.5, 0.25, 1, 0, 1))
  expect_bits(kcall("HuberWeight", double()), double())
})

test_that("TukeyWeight is (1 - u^2)^2 strictly inside k*s and 0 elsewhere, NaN included", {
  r <- weight_fixture()
  for (sk in list(c(1, 4), c(2, 4.685), c(1.5, 2), c(0, 4), c(1, -4)))
    expect_bits(kcall("TukeyWeight", r, sk[1], sk[2]), ref_tukey(r, sk[1], sk[2]))
  expect_bits(kcall("TukeyWeight", c(0, 2, -2, 4, 5, NaN, Inf), 1, 4),
              c(1, 0.5625, 0.5625, 0, 0, 0, 0))
  # only the product k*s enters
  expect_bits(kcall("TukeyWeight", r, 2, 4), kcall("TukeyWeight", r, 4, 2))
  expect_bits(kcall("TukeyWeight", double(), 1, 4), double())
})

test_that("TukeyWeight is 0 where |r| = k*s is 0 or infinite, in the lanes and the tail", {
  # r = +-0 at k*s = 0 and r = +-Inf at k*s = Inf sit on the band's edge, outside it;
  # inside, r/b would be NaN. Lengths 17 to 20 put each value in the vector loops and in
  # every position of the one-at-a-time tail.
  edges <- list(list(sk = c(0, 4), r = c(0, -0)), list(sk = c(2, 0), r = c(0, -0)),
                list(sk = c(Inf, 4), r = c(Inf, -Inf)), list(sk = c(1, Inf), r = c(Inf, -Inf)))
  for (e in edges) for (v in e$r) for (n in c(1L, 17:20))
    expect_bits(kcall("TukeyWeight", rep(v, n), e$sk[1], e$sk[2]), double(n))
  # at k*s = Inf every finite residual is at u = +-0, weight 1
  r <- rep_len(c(3, -0, Inf, -1e300, NaN, -Inf, 0), 19L)
  expect_bits(kcall("TukeyWeight", r, Inf, 1), ifelse(is.finite(r), 1, 0))
})

test_that("the weight entry points refuse arguments of the wrong type or length", {
  expect_error(kcall("HuberWeight", 1:3), "HuberWeight: 'z' must be a double vector, not integer")
  expect_error(kcall("HuberWeight", "a"), "HuberWeight: 'z' must be a double vector, not character")
  expect_error(kcall("TukeyWeight", 1:3, 1, 4), "TukeyWeight: 'r' must be a double vector")
  expect_error(kcall("TukeyWeight", c(1, 2), double(), 4), "TukeyWeight: 'scale' is empty")
  expect_error(kcall("TukeyWeight", c(1, 2), 1, 4L), "TukeyWeight: 'k' must be a double vector, not integer")
  expect_error(kcall("TukeyWeight", c(1, 2), NULL, 4), "TukeyWeight: 'scale' must be a double vector, not NULL")
})
