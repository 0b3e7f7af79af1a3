# The steps of the one-way fit for many features at once. The data of all features are
# one long vector of elements; `fg` gives each element's code (feature - 1) * K + group
# and `f` its feature, so that a reduction per feature and group is one group sum over
# all elements with the codes `fg`, and a reduction per feature one with the codes `f`.
# One feature (the one-response fit) has no `f` (NULL): its codes are the groups, its
# per-feature values are scalars, and its reductions per feature are the kernels' own
# (the scale, objective and variance-factor kernels, which take the same steps).
# Each step below takes, for every feature, the same IEEE operations in the same order as
# the kernel that the one-response fit calls on that feature's observations: a sum over a
# feature's observations adds them in ascending observation order, as the kernel does,
# because the elements of a feature are in observation order in the long vector.

# Sum per code, in element order (the group-sum kernel).
code_sum <- function(x, codes, n_codes) .Call(C_sumweight, x, codes, n_codes)

# x times the square roots of the prior weights of the elements `d` (times_sw() of the
# one-response fit), x itself without weights.
times_sw_of <- function(x, d) if (is.null(d$sw)) x else x * d$sw

# Per-feature values repeated for each element of the feature: the fitted-value kernel
# adds each element's feature value to zero (exactly the value, for the positive scales
# it is used for).
expand <- function(v, d) if (is.null(d$f)) v else .Call(C_fittedvalue, d$zero, v, d$f)

# The feature of every element as codes for a sum per feature: `f`, or for one feature
# a vector of ones (made once, kept in `d$ones`).
feature_codes <- function(d) if (is.null(d$f)) d$ones else d$f

# Column sums of a K x p matrix, adding its rows in ascending order from 0 (as the
# group-sum kernel adds a group's terms): a loop over the rows when they are few, else
# that kernel itself with one code per column (the same sums, in one pass whatever K).
column_sums <- function(M) {
  K <- nrow(M)
  if (K > 16L) return(code_sum(as.double(M), rep(seq_len(ncol(M)), each = K), ncol(M)))
  acc <- double(ncol(M))
  for (g in seq_len(K)) acc <- acc + M[g, ]
  acc
}

# Column maxima of a K x p matrix: a loop over the rows or over the columns, whichever
# are fewer (so that a few long columns, such as the K groups of one feature, cost one
# pass and not K steps).
column_max <- function(M) {
  if (nrow(M) > ncol(M)) return(vapply(seq_len(ncol(M)), function(j) max(M[, j]), 0))
  acc <- M[1L, ]
  for (g in seq_len(nrow(M))[-1L]) acc <- pmax.int(acc, M[g, ])
  acc
}

# The largest value of each code's elements (NA for a code without elements).
code_max <- function(x, codes, n_codes) {
  o <- order(codes, x, method = "radix")
  cnt <- tabulate(codes, n_codes)
  out <- rep(NA_real_, n_codes)
  out[cnt > 0L] <- x[o[cumsum(cnt)[cnt > 0L]]]
  out
}

# Medians by code: the elements sorted by code and value (one radix sort), the middle
# one or the mean of the middle two of each code; NA for a code without elements. The
# mean of two values (a + b) / 2 is the correctly rounded midpoint that median() returns.
code_median <- function(x, codes, n_codes) {
  o <- order(codes, x, method = "radix")
  cnt <- tabulate(codes, n_codes)
  start <- cumsum(cnt) - cnt
  out <- rep(NA_real_, n_codes)
  odd <- cnt %% 2L == 1L
  out[odd] <- x[o[start[odd] + (cnt[odd] + 1L) %/% 2L]]
  even <- cnt > 0L & !odd
  if (any(even)) {
    a <- x[o[start[even] + cnt[even] %/% 2L]]
    b <- x[o[start[even] + cnt[even] %/% 2L + 1L]]
    mid <- (a + b) / 2
    big <- !is.finite(mid)
    mid[big] <- a[big] / 2 + b[big] / 2
    out[even] <- mid
  }
  out
}

# x * 2^e exactly, for a per-element (or recycled) exponent e: scale2() of each element,
# in factors of at most 2^1000.
scale2v <- function(x, e) {
  if (all(e == 0)) return(x)
  if (all(abs(e) <= 1000)) return(x * 2^e)
  e <- rep_len(e, length(x))
  repeat {
    big <- which(e > 1000)
    if (!length(big)) break
    x[big] <- x[big] * 2^1000
    e[big] <- e[big] - 1000
  }
  repeat {
    small <- which(e < -1000)
    if (!length(small)) break
    x[small] <- x[small] * 2^-1000
    e[small] <- e[small] + 1000
  }
  x * 2^e
}

# x * 2^e exactly for values x of K codes per feature (a K x p matrix, or such a
# vector) and an exponent e per feature: scale2v() with e repeated for the codes of its
# feature, with the powers formed once per feature.
scale2f <- function(x, e, K) {
  if (all(e == 0)) return(x)
  if (all(abs(e) <= 1000)) return(x * rep(2^e, each = K))
  scale2v(x, rep(e, each = K))
}

# Row sums of a p x K matrix, adding its columns in ascending order from 0 (column_sums()
# of its transpose): a loop over the columns when they are few, else the group-sum
# kernel with one code per row (the same sums, in one pass whatever K).
row_sums <- function(M) {
  p <- nrow(M)
  if (ncol(M) > 16L) return(code_sum(M, rep.int(seq_len(p), ncol(M)), p))
  acc <- 0
  for (g in seq_len(ncol(M))) acc <- acc + M[, g]
  acc
}

# scale2f() for a features x groups matrix X and an exponent e per feature (row): the
# same products, the powers recycled along the columns. `e` may be given as
# power2(e), which forms the powers once for several scalings.
scale2r <- function(X, e) {
  if (!is.list(e)) e <- power2(e)
  if (e$zero) return(X)
  if (!is.null(e$pw)) return(X * e$pw)
  X[] <- scale2v(X, rep.int(e$e, ncol(X)))
  X
}

# The exponents e with their powers 2^e where all are at most 1000 in absolute value
# (a product with them is then exact), for scale2r().
power2 <- function(e) {
  zero <- all(e == 0)
  list(e = e, zero = zero, pw = if (!zero && all(abs(e) <= 1000)) 2^e)
}

# The largest absolute value of each row of M (p x K), computed only where some value
# reaches `limit` (0 for every row otherwise).
row_top <- function(M, limit) {
  if (!length(M)) return(rep(0, nrow(M)))
  top <- max(-min(M), max(M))
  if (!is.na(top) && top < limit) return(rep(0, nrow(M)))
  if (ncol(M) > nrow(M)) return(vapply(seq_len(nrow(M)), function(i) max(abs(M[i, ])), 0))
  acc <- abs(M[, 1L])
  for (g in seq_len(ncol(M))[-1L]) acc <- pmax(acc, abs(M[, g]))
  acc
}

# The sum-to-zero effects of the locations in each row of M (p x K), as the
# matrix-effect kernel forms them for the K x p transpose with one observation per
# group: each group's sum (0 + m_g) less the mean q = (sum of the row) / K, in group
# order, and the first group's effect minus the sum of the others (-0 when K = 1).
row_effects <- function(M) {
  K <- ncol(M)
  E <- M
  if (K == 1L) {
    E[] <- -0
    return(E)
  }
  q <- row_sums(M) / K
  if (K > 16L) {
    # (the same operations, a pass each over all the groups)
    E <- (0 + M) - q
    E[, 1L] <- -row_sums(E[, -1L, drop = FALSE])
    return(E)
  }
  s <- 0
  for (g in 2:K) {
    E[, g] <- (0 + M[, g]) - q
    s <- s + E[, g]
  }
  E[, 1L] <- -s
  E
}

# floor(log2(x)) exactly, for every element of a positive finite x (log2 alone may round
# across an integer near a power of two).
pow2_exponent_v <- function(x) {
  e <- floor(log2(x))
  lo <- 2^e > x
  e[lo] <- e[lo] - 1
  hi <- 2^(e + 1) <= x
  e[hi] <- e[hi] + 1
  e
}

# Robust weights psi(t)/t, t = r/s, of every element at its feature's scale `s`:
# Huber's by the fixed-constant kernel on r * (2.5 / (k s)), the factor formed per
# feature (the same weights as the kernel with a free constant, up to the rounding of
# that factor, without the argument copies of a .C call); the biweight kernel on
# u = r / (k s) at scale and constant 1, whose band test |u| < 1 and weight
# (1 - u * u)^2 are those of the kernel at scale s and constant k, which tests |r| < k s
# and forms u = r / (k s) (and which one feature calls so).
feature_weights <- function(code, r, s, k, d) {
  if (is.null(d$f) && code == 2L) return(.Call(C_TukeyWeight, r, s, k))
  if (code == 1L) .Call(C_HuberWeight, r * expand(2.5 / (k * s), d)) else
    .Call(C_TukeyWeight, r / expand(k * s, d), 1, 1)
}

# One step of the Huber scale equation per feature, as a scale (huber_scale_newton(),
# the step of the one-response fit; `n_par` is n - K).
feature_huber_scale <- function(r, d, p, n_par, s, k) {
  ks <- k * s
  huber_scale_newton(r, feature_codes(d), p, n_par, ks * ks, expand(ks * ks, d), k)
}

# One step of the biweight scale equation per feature: the biweight scale kernel's sums of
# 3 v^2, -3 v^4 and v^6 (v = r / k) over the residuals inside the band |r| <= k s and the
# count of those outside, then the closed-form root of its cubic. A residual outside
# the band adds zeros, which leave each sum's bits as they are.
feature_tukey_scale <- function(r, d, p, n_par, s, k) {
  if (is.null(d$f)) return(.Call(C_Tukeyscale, r, length(r) - n_par, s, k))
  f <- d$f
  k2 <- k * k
  P3 <- stats::pchisq(k2, 3)
  P5 <- stats::pchisq(k2, 5)
  k4 <- (k * k2) * k
  P7 <- stats::pchisq(k2, 7)
  Phi <- stats::pnorm(k)
  out <- which(abs(r) > expand(k * s, d))
  v <- r / k
  v[out] <- 0
  n_out <- tabulate(f[out], p)
  S6 <- code_sum(v^6, f, p)
  S4 <- code_sum(v^4 * (-3), f, p)
  S2 <- code_sum((v * v) * 3, f, p)
  k6 <- (k * k4) * k
  e <- 2 * (1 - Phi) + (((3 / k2) * P3 + (P5 * (-9)) / k4) + (P7 * 15) / k6)
  dd <- n_out - n_par * e
  q <- S4 / S6
  A <- S2 / S6 + (q * q) * (-1 / 3)
  B <- (dd / S6 + (S4 * S2) / (((-3) * S6) * S6)) + (2 * S4 * S4 * S4) / (27 * S6 * S6 * S6)
  delta <- (A * A * A) / 27 + (B * B) * 0.25
  h <- suppressWarnings(sqrt(delta))
  third <- 1 / 3
  U <- (h + (-0.5) * B)^third
  V <- (h + 0.5 * B)^third
  t <- (U - V) + S4 / ((-3) * S6)
  1 / suppressWarnings(sqrt(t))
}

feature_scale_step <- function(method, r, d, p, n_par, s, k) {
  if (method == "huber") feature_huber_scale(r, d, p, n_par, s, k) else
    feature_tukey_scale(r, d, p, n_par, s, k)
}

# The variance factor of the M-estimate per feature, as the robust variance kernel forms
# it: the sums of psi' and psi^2, the mean m of psi', then the squared deviations of psi'
# from m; `n` the observations and `n_par` the parameters of each feature.
feature_variance_factor <- function(code, r, d, p, n, n_par, s, k) {
  if (is.null(d$f)) return(.Call(C_Robustvar, r, n_par, k, s, code))
  f <- d$f
  s_e <- expand(s, d)
  z <- r / s_e
  out <- which(abs(z) > k)
  if (code == 1L) {
    dpsi <- rep(1, length(r))
    dpsi[out] <- 0
    psi2 <- (r * r) / (s_e * s_e)
    psi2[out] <- k * k
  } else {
    u <- r / expand(k * s, d)
    dpsi <- ((u * u) * (-6) + 1) + 5 * u^4
    dpsi[out] <- 0
    fu <- 1 - u * u
    gz <- z * (fu * fu)
    psi2 <- gz * gz
    psi2[out] <- 0
  }
  m <- code_sum(dpsi, f, p) / n
  core <- code_sum(psi2, f, p) / (((n - n_par) * m) * m)
  V <- .Call(C_w2, dpsi - expand(m, d), f, p)
  Kc <- 1 + (n_par / n) * (V / ((n * m) * m))
  (Kc * Kc) * core
}

# The robust objective per feature, sqrt(sum of rho), as the robust objective kernel
# forms it.
feature_objective <- function(code, r, d, p, s, k) {
  if (is.null(d$f)) return(.Call(C_Robustobj, r, s, k, code))
  s_e <- expand(s, d)
  out <- which(abs(r) > expand(k * s, d))
  if (code == 1L) {
    z <- r / s_e
    rho <- z * z * 0.5
    rho[out] <- abs(r[out] / s_e[out]) * k + (k * k) * (-0.5)
  } else {
    u <- r / expand(s * k, d)
    fu <- 1 - u * u
    rho <- 1 - fu * fu * fu
    rho[out] <- 1
  }
  sqrt(code_sum(rho, d$f, p))
}

# The variances of the sum-to-zero effects alpha_j = m_j - mean(m) of locations with
# independent variances d, for every row of D (p x K, one feature per row):
# Var(alpha_j) = (1 - 2/K) d_j + sum(d) / K^2, evaluated as d_j * (1 - 2/K) +
# (sum(d) / K) / K with the sum in index order. All terms are non-negative, so the form
# loses nothing to cancellation; it equals the effect-variance kernel's result for group
# values 1/d with the rank-one term u u' / sum(d), u = d - mean(d), in O(K) instead of
# that kernel's O(K^2) pair sum.
feature_effect_variances <- function(D) {
  K <- as.double(ncol(D))
  D * (1 - 2 / K) + row_sums(D) / K / K
}
