# Rbetavar, betavar, TSbetavar

# The variances by their defining steps, in plain R arithmetic. a is r x q; b is read as
# q x r from its first r*q elements.
w0 <- function(v) if (is.na(v) || v != 0) 1 / v else 0
ref_rbetavar <- function(a, b, var) {
  r <- nrow(a); q <- ncol(a)
  V <- numeric(r)
  for (i in seq_len(r)) for (l in seq_len(q)) V[i] <- V[i] + a[i, l] * b[l + q * (i - 1)]
  for (i in seq_len(r)) V[i] <- V[i] + 1 / var[i]
  V
}
ref_betavar <- function(a, b, var, K) {
  r <- nrow(a); q <- ncol(a)
  B <- function(l, j) b[l + q * (j - 1)]  # b[l, j], 1-based
  V <- numeric(K)
  S <- 0
  for (g in seq_len(K)) S <- S + w0(var[g])
  for (i in seq_len(r)) for (l in seq_len(q)) V[i + 1] <- a[i, l] * B(l, i) + V[i + 1]
  D <- 0
  for (j in seq_len(K - 1) + 1) {
    for (k in seq_len(K)) V[j] <- V[j] + (w0(var[k]) * w0(var[j])) / S
    if (is.na(var[j]) || var[j] != 0) V[j] <- V[j] - 1 / ((var[j] * var[j]) * S)
    D <- D + V[j]
  }
  P <- 0
  for (j in seq_len(max(0, r - 1)) + 1) for (k in seq_len(j - 1)) {
    P <- P + ((-w0(var[k + 1])) * w0(var[j + 1])) / S
    for (l in seq_len(q)) P <- a[k, l] * B(l, j) + P
  }
  V[1] <- D + (P + P)
  V
}
ref_tsbetavar <- function(a, b, var, K) {
  r <- nrow(a); q <- ncol(a); H <- K %/% 2
  B <- function(l, j) b[l + q * (j - 1)]
  M <- function(acc, k, j) {  # acc + M[k, j], 1-based
    for (l in seq_len(q)) acc <- acc + a[k, l] * B(l, j)
    acc
  }
  pt <- function(x, y) -1 / ((x * y) * S)
  V <- numeric(K); U <- numeric(H)
  S <- 0
  for (g in seq_len(K)) S <- 1 / var[g] + S
  for (i in seq_len(r)) for (l in seq_len(q)) V[i + 1] <- V[i + 1] + a[i, l] * B(l, i)
  D <- 0
  for (j in 2:K) {
    for (k in seq_len(K)) V[j] <- V[j] + 1 / ((var[k] * var[j]) * S)
    V[j] <- V[j] + pt(var[j], var[j])
    D <- D + V[j]
  }
  P <- 0
  for (j in seq_len(max(0, r - 1)) + 1) for (k in seq_len(j - 1))
    P <- M(P + pt(var[k + 1], var[j + 1]), k, j)
  V[1] <- D + (P + P)
  # groups and matrix indices 0-based as in their definition, shifted by one here
  for (j in seq_len(H - 1)) U[j + 1] <- M(U[j + 1] + pt(var[j + 1], var[H + j + 1]), j, H + j)
  E <- 0; F <- 0
  for (j in seq_len(H - 1)) {
    E <- E + pt(var[j + 1], var[H + 1])
    F <- M(F, j, H)
  }
  for (j in seq_len(max(0, K - 1 - H)) + H - 1) {
    E <- E + pt(var[j + 2], var[H + 1])
    F <- M(F, j + 1, H)
  }
  U[1] <- U[1] + (((-E) - F) - V[H + 1])
  list(V, U)
}

test_that("worked examples of effect variances", {
  a2 <- matrix(c(1, 2), 2, 1); b2 <- matrix(c(3, 4), 1, 2)
  expect_bits(kcall("Rbetavar", matrix(c(1, 2, 3, 4), 2), matrix(c(5, 6, 7, 8), 2), c(2, 4)),
              c(23.5, 46.25))
  expect_bits(kcall("betavar", matrix(2), 3, c(1, 1), 2L), c(6.5, 6.5))
  expect_bits(kcall("betavar", a2, b2, c(1, 2, 4), 3L),
              c(19.428571428571427, 3.357142857142857, 8.214285714285714))
  q0 <- c(0.46666666666666673, 0.3666666666666667, 0.21666666666666667, 0.11666666666666667)
  expect_bits(kcall("betavar", matrix(0, 3, 0), double(), c(1, 2, 4, 8), 4L), q0)
  expect_bits(kcall("betavar", matrix(0, 0, 0), double(), 5, 1L), 0)
  expect_bits(kcall("TSbetavar", matrix(2), 3, c(1, 1), 2L), list(c(6.5, 6.5), -6.5))
  expect_bits(kcall("TSbetavar", a2, b2, c(1, 2, 4), 3L),
              list(c(19.428571428571427, 3.357142857142857, 8.214285714285714),
                   -9.285714285714286))
  expect_bits(kcall("TSbetavar", matrix(c(1, 2, 3)), matrix(c(4, 5, 6), 1), rep(1, 4), 4L),
              list(c(78.75, 4.75, 10.75, 18.75), c(-30.25, 5.75)))
  expect_bits(kcall("TSbetavar", matrix(0, 3, 0), double(), rep(1, 4), 4L),
              list(rep(0.75, 4), c(-0.25, -0.25)))
  expect_bits(kcall("TSbetavar", matrix(0, 3, 0), double(), c(1, 2, 4, 8), 4L),
              list(q0, c(-0.13333333333333336, -0.03333333333333333)))
})

test_that("effect variances follow their defining steps bit for bit", {
  set.seed(31)
  cases <- list(list(K = 2L, r = 1L, q = 3L), list(K = 3L, r = 2L, q = 1L),
                list(K = 5L, r = 4L, q = 6L), list(K = 8L, r = 7L, q = 5L),
                list(K = 21L, r = 20L, q = 19L), list(K = 6L, r = 5L, q = 0L),
                list(K = 6L, r = 2L, q = 4L), list(K = 4L, r = 0L, q = 3L))
  for (k in cases) {
    K <- k$K; r <- k$r; q <- k$q
    a <- matrix(rnorm(r * q) * 3, r, q)
    b <- rnorm(r * q + 2) / 7  # longer than needed: only r*q elements are read
    var <- rexp(K) * 4 + 0.1
    label <- sprintf("K = %d, r = %d, q = %d", K, r, q)
    expect_bits(kcall("Rbetavar", a, b, c(var, 9)), ref_rbetavar(a, b, var))
    expect_bits(kcall("betavar", a, b, var, K), ref_betavar(a, b, var, K))
    # the two-set form needs every matrix row unless there are no matrix terms
    if (r == K - 1 || q == 0 || K == 2)
      expect_bits(kcall("TSbetavar", a, b, var, K), ref_tsbetavar(a, b, var, K))
    # betavar's zero-guarded weights: a zero value drops that group's weight terms
    var[2] <- 0
    expect_bits(kcall("betavar", a, b, var, K), ref_betavar(a, b, var, K))
  }
})

test_that("zero variances give the defined values", {
  a <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9), 3)
  b <- c(0.5, -1, 2, 4, 0.25, 3, -2, 1, 8)
  Mdiag <- c(1 * 0.5 + 4 * -1 + 7 * 2, 2 * 4 + 5 * 0.25 + 8 * 3, 3 * -2 + 6 * 1 + 9 * 8)
  var <- c(1, 2, 4, 8)
  # betavar: a zero value leaves only the matrix term in its element
  expect_bits(kcall("betavar", a, b, replace(var, 3, 0), 4L)[3], Mdiag[2])
  expect_true(all(is.nan(kcall("betavar", a, b, rep(0, 4), 4L))))
  expect_bits(kcall("Rbetavar", a, b, c(1, 0, 2))[2], Inf)
  # TSbetavar has no guard: S is infinite and every term of the zero group is NaN. The
  # pair of groups 1 and 3 (counted from 0) keeps its matrix entry M[0, 2] alone when
  # neither of them is the zero group.
  ts <- kcall("TSbetavar", a, b, c(1, 2, 0, 8), 4L)
  expect_true(all(is.nan(ts[[1]])))
  expect_true(is.nan(ts[[2]][1]))
  expect_bits(ts[[2]][2], 1 * b[7] + 4 * b[8] + 7 * b[9])
  expect_true(is.nan(kcall("TSbetavar", a, b, c(1, 2, 4, 0), 4L)[[2]][2]))
  expect_true(is.nan(kcall("TSbetavar", a, b, c(1, 0, 4, 8), 4L)[[2]][2]))
})

test_that("the variances are those of the sum-to-zero least-squares effects", {
  set.seed(32)
  for (sizes in list(c(3L, 5L, 4L, 7L, 2L, 6L), c(4L, 9L, 3L, 5L, 6L))) {
    K <- length(sizes)
    g <- sample(rep(seq_len(K), sizes))
    y <- rnorm(length(g), 2 * g)
    # groups 2..K as parameters, group 1's effect minus their sum
    X <- sapply(2:K, function(k) (g == k) - (g == 1))
    fit <- lm(y ~ X - 1)
    C <- rbind(-1, diag(K - 1))
    effects <- drop(C %*% coef(fit))
    cov <- C %*% (vcov(fit) / sigma(fit)^2) %*% t(C)
    n_g <- as.double(sizes)
    expect_equal(kcall("UAnovamean", y, n_g, K, g), effects, tolerance = 1e-12,
                 ignore_attr = TRUE)
    none <- matrix(0, K - 1, 0)
    expect_equal(kcall("betavar", none, double(), n_g, K), diag(cov), tolerance = 1e-12)
    ts <- kcall("TSbetavar", none, double(), n_g, K)
    H <- K %/% 2
    expect_equal(ts[[1]], diag(cov), tolerance = 1e-12)
    # group j with group H + j (counted from 0)
    expect_equal(ts[[2]], cov[cbind(1:H, H + 1:H)], tolerance = 1e-12)
  }
})

test_that("TSbetavar returns a bare list of two double vectors, protected throughout", {
  set.seed(33)
  # K large enough that both vectors are allocated on their own, not in R's small pages
  K <- 40L
  a <- matrix(rnorm((K - 1) * 3), K - 1, 3); b <- rnorm((K - 1) * 3); var <- rexp(K) + 1
  expect <- ref_tsbetavar(a, b, var, K)
  # a collection at every allocation, and fresh vectors afterwards that would reuse the
  # memory of a result vector left unprotected
  got <- tryCatch({
    gctorture(TRUE)
    out <- kcall("TSbetavar", a, b, var, K)
    fill <- lapply(1:5, function(i) list(runif(K), runif(K / 2)))
    out
  }, finally = gctorture(FALSE))
  expect_bits(got, expect)
  expect_null(attributes(got))
  expect_null(attributes(got[[1]]))
  expect_null(attributes(got[[2]]))
})

test_that("bad arguments of the effect variances are refused by name", {
  a <- matrix(as.double(1:6), 3, 2)
  b <- as.double(1:6)
  v <- rep(1, 4)
  bad <- list(
    list(quote(kcall("Rbetavar", matrix(1:6, 3), b, v)),
         "Rbetavar: 'a' must be a double matrix, not integer"),
    list(quote(kcall("Rbetavar", a, b[1:5], v)),
         "Rbetavar: 'b' has 5 elements, needs at least 6 (rows of 'a' x columns of 'a')"),
    list(quote(kcall("Rbetavar", a, b, v[1:2])),
         "Rbetavar: 'var' has 2 elements, needs at least 3 (the rows of 'a')"),
    list(quote(kcall("betavar", a, as.list(b), v, 4L)),
         "betavar: 'b' must be a double vector, not a list"),
    list(quote(kcall("betavar", a, b, v, 0L)),
         "betavar: 'n_groups' is 0, must be at least 1"),
    list(quote(kcall("betavar", a, b, v, 4)),
         "betavar: 'n_groups' must be an integer vector, not double"),
    list(quote(kcall("betavar", a, b, v, 5L)),
         "betavar: 'var' has 4 elements, needs at least 5 (the value of 'n_groups')"),
    list(quote(kcall("betavar", a, b, v, 3L)),
         "betavar: 'a' has 3 rows, needs at most 2 (the value of 'n_groups' minus 1)"),
    list(quote(kcall("betavar", array(b, c(3, 2, 1)), b, v, 4L)),
         "betavar: 'a' must be a matrix (2 dimensions), not an array of 3 dimensions"),
    list(quote(kcall("TSbetavar", matrix(0, 0, 0), double(), 1, 1L)),
         "TSbetavar: 'n_groups' is 1, must be at least 2"),
    list(quote(kcall("TSbetavar", a, b, v, NA_integer_)),
         "TSbetavar: 'n_groups' is NA, must be at least 2"),
    list(quote(kcall("TSbetavar", a, b, v, 3L)),
         "TSbetavar: 'a' has 3 rows, needs at most 2 (the value of 'n_groups' minus 1)"),
    list(quote(kcall("TSbetavar", a[1:2, ], b, c(v, 1), 5L)),
         "TSbetavar: 'a' has 2 rows and 2 columns, needs 4 rows"),
    list(quote(kcall("TSbetavar", a, b, as.integer(v), 4L)),
         "TSbetavar: 'var' must be a double vector, not integer"))
  for (x in bad) expect_error(eval(x[[1]]), x[[2]], fixed = TRUE, label = deparse(x[[1]]))
  # fewer rows are fine without matrix terms, or with two groups
  expect_length(kcall("TSbetavar", matrix(0, 1, 0), double(), rep(1, 5), 5L)[[1]], 5)
  expect_length(kcall("TSbetavar", matrix(0, 0, 3), double(), c(1, 2), 2L)[[2]], 1)
})

# The largest relative difference of two sets of results.
rel_diff <- function(x, y) {
  x <- unlist(x); y <- unlist(y)
  max(abs(x - y) / pmax(abs(y), .Machine$double.xmin))
}

# Positive matrix terms (r x q and q x r: their long sums in the kernels do not cancel)
# and K variances for a case list(K, r, q).
terms_of <- function(k) {
  list(a = matrix(runif(k$r * k$q) + 0.5, k$r, k$q),
       b = matrix(runif(k$r * k$q) + 0.5, k$q, k$r), var = rexp(k$K) * 4 + 0.1)
}

test_that("above its cost limit effect_variances takes closed forms that agree with the kernels", {
  # The kernels' pair sums cost K^2 operations; the closed forms of the same sums are
  # linear. Compared at sizes where both run: rows of a for all groups or fewer, matrix
  # terms (positive, so that the kernels' long sums of them do not cancel), zero and
  # infinite values (no weight either way), and no matrix terms.
  set.seed(34)
  cases <- list(list(K = 300L, r = 299L, q = 4L), list(K = 301L, r = 300L, q = 1L),
                list(K = 250L, r = 120L, q = 3L), list(K = 40L, r = 39L, q = 0L),
                list(K = 40L, r = 12L, q = 0L), list(K = 2L, r = 1L, q = 2L),
                list(K = 3L, r = 2L, q = 1L))
  for (k in cases) {
    K <- k$K; r <- k$r; q <- k$q
    list2env(terms_of(k), environment())
    label <- sprintf("K = %d, r = %d, q = %d", K, r, q)
    expect_lt(rel_diff(Kandrel:::sum_to_zero_variances(var, a, b),
                       kcall("betavar", a, b, var, K)), 1e-12, label = label)
    if (r == K - 1L || q == 0L)
      expect_lt(rel_diff(Kandrel:::two_set_variances(var, a, b),
                         kcall("TSbetavar", a, b, var, K)), 1e-12, label = label)
    if (K > 5L) {
      var[c(2, 5)] <- c(0, Inf)
      expect_lt(rel_diff(Kandrel:::sum_to_zero_variances(var, a, b),
                         kcall("betavar", a, b, var, K)), 1e-12, label = paste(label, "0, Inf"))
    }
  }
  # Without matrix terms the first element, w_0 - w_0^2 / S (w = 1 / var), is formed by
  # the kernel from terms of the order of S that nearly cancel, and carries their
  # rounding; the closed form sums terms of one sign. With group sizes as var:
  n_g <- as.double(rep(c(3, 10, 7, 1), length.out = 600))
  none <- matrix(0, 599, 0)
  S <- 0
  for (x in n_g) S <- S + 1 / x
  closed <- Kandrel:::sum_to_zero_variances(n_g, none, double())
  kernel <- kcall("betavar", none, double(), n_g, 600L)
  expect_lt(rel_diff(closed[-1], kernel[-1]), 1e-12)
  expect_lt(abs(closed[1] - kernel[1]) / S, 1e-12)
  w0 <- 1 / n_g[1]
  expect_lt(abs(closed[1] / (w0 - w0 * w0 / S) - 1), 1e-14)
  ts <- Kandrel:::two_set_variances(n_g, none, double())
  expect_lt(abs(ts[[2]][1] / (-w0 / n_g[301] / S) - 1), 1e-14)
  # effect_variances itself: the kernel's bits below the limit, the closed form above it
  expect_bits(unname(effect_variances(n_g, effects = "weighted")), kernel)
  K <- 3e5
  time <- system.time(v <- effect_variances(rep(1, K)))[["elapsed"]]
  expect_lt(time, 10)  # the kernel's pair sums take minutes here; the closed form, milliseconds
  expect_equal(v, rep(1 - 1 / K, K), tolerance = 1e-12)
  ts <- effect_variances(rep(2, K), type = "two_sets")
  expect_equal(ts$variances, rep(0.5 - 0.25 / (K / 2), K), tolerance = 1e-12)
  expect_equal(ts$pair_covariances, rep(-0.25 / (K / 2), K / 2), tolerance = 1e-12)
})

test_that("the least-squares variances: the kernels' below the cost limit, the closed form above", {
  # Both evaluated at sizes where both run, for one set and two, with and without a
  # matrix term, with fewer rows of a than groups, an odd number of groups and an
  # infinite value (a group location without variance).
  set.seed(36)
  cases <- list(list(K = 200L, r = 199L, q = 2L), list(K = 201L, r = 60L, q = 3L),
                list(K = 40L, r = 39L, q = 0L), list(K = 2L, r = 1L, q = 1L),
                list(K = 3L, r = 0L, q = 0L))
  for (k in cases) {
    K <- k$K; r <- k$r; q <- k$q
    list2env(terms_of(k), environment())
    if (K > 3L) var[5] <- Inf
    for (two in c(FALSE, TRUE)) {
      label <- sprintf("K = %d, r = %d, q = %d, two sets: %s", K, r, q, two)
      d <- 1 / var
      S <- loop_sum(d)
      ap <- rbind(a, matrix(0, K - 1L - r, q))
      bp <- cbind(b, matrix(0, q, K - 1L - r))
      closed <- Kandrel:::least_squares_closed_form(d, S, ap, bp, two)
      u <- d[-1] - S / K
      ref <- kcall(if (two) "TSbetavar" else "betavar", cbind(ap, u), rbind(bp, u / S), var, K)
      expect_lt(rel_diff(closed, ref), 1e-12, label = label)
      got <- effect_variances(var, if (r) a, if (r) b, type = if (two) "two_sets" else "sum_to_zero")
      expect_bits(unname(if (two) lapply(got, unname) else got), ref)
    }
  }
  # without a matrix term the closed form is (1 - 2/K) d + S/K^2, terms of one sign, and
  # the pair covariances S/K^2 - (d_j + d_(H+j))/K
  d <- c(0.5, 2, 0.25, 1, 4)
  closed <- Kandrel:::least_squares_closed_form(d, loop_sum(d), matrix(0, 4, 0), double(), TRUE)
  expect_equal(closed[[1]], d * 0.6 + 7.75 / 25, tolerance = 1e-15)
  expect_equal(closed[[2]], 7.75 / 25 - (d[1:2] + d[3:4]) / 5, tolerance = 1e-15)
})

test_that("pair sums that poll after every pair keep their order", {
  # With more than 2^18 columns in a each pair term is worth a poll of its own.
  set.seed(35)
  K <- 5L; r <- 4L; q <- as.integer(kernel_sizes$poll_work / 2 + 1)
  a <- matrix(rnorm(r * q), r, q)
  b <- rnorm(r * q)
  var <- rexp(K) + 0.5
  expect_bits(kcall("betavar", a, b, var, K), ref_betavar(a, b, var, K))
  expect_bits(kcall("TSbetavar", a, b, var, K), ref_tsbetavar(a, b, var, K))
})
