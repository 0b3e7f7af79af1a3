# The references of the kernel tests: each result by the steps it is defined by, in plain
# R arithmetic, one rounded operation at a time in the kernels' order (sum() and tapply()
# accumulate in long double and cannot serve).

# Sums by an explicit loop from 0, one term at a time in index order: the reference for
# every accumulation of the robust and variance-model kernels.
loop_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}

# Group sums by an explicit loop, adding in ascending observation order (sum() and
# tapply() accumulate in long double and cannot serve as references).
loop_group_sum <- function(x, group, K) {
  acc <- numeric(K)
  for (i in seq_along(x)) acc[group[i]] <- acc[group[i]] + x[i]
  acc
}

# -0 as a variable: R's byte compiler keeps one constant for 0 and -0 in a function that
# also uses 0, so a literal -0 there can come back as +0.
neg_zero <- -0

# Sum-to-zero effects of a balanced layout (Anovamean): group sums over m, less the grand
# mean; the first effect is minus the sum of the others, -0 for a single group.
ref_balanced <- function(y, g, K, m) {
  E <- loop_group_sum(y, g, K)
  Y <- loop_sum(y)
  if (K == 1) return(neg_zero)
  # m * K formed in doubles: as an integer product it would overflow
  q <- Y / (as.double(m) * K)
  s <- 0
  for (k in 2:K) {
    E[k] <- E[k] / m - q
    s <- s + E[k]
  }
  E[1] <- -s
  E
}

# Sum-to-zero effects with group weights 1/var, 0 for a zero var (UAnovamean): a zero-var
# group keeps its zero total with no subtraction.
ref_weighted <- function(y, g, K, var) {
  w <- ifelse(var[1:K] != 0, 1 / var[1:K], 0)
  S <- loop_sum(w)
  E <- loop_group_sum(w[g] * y, g, K)
  Tot <- loop_sum(w[g] * y)
  if (K == 1) return(neg_zero)
  s <- 0
  for (k in 2:K) {
    if (is.na(var[k]) || var[k] != 0) E[k] <- E[k] - ((1 / var[k]) * Tot) / S
    s <- s + E[k]
  }
  E[1] <- -s
  E
}

# Wyresid: residuals from the weighted group means, scaled by the root of the weight.
ref_wyresid <- function(y, g, K, w) {
  swy <- numeric(K)
  sw <- numeric(K)
  for (i in seq_along(y)) {
    swy[g[i]] <- swy[g[i]] + w[i] * y[i]
    sw[g[i]] <- sw[g[i]] + w[i]
  }
  s <- sqrt(w)
  (y * s) - (swy[g] / sw[g]) * s
}

# The variance model: psi and psi' of the standardized residuals (Huber's at 2.5, the
# biweight's at 6), the score vectors and the information matrices.
vm_psi <- function(z, code) {
  psi <- dpsi <- numeric(length(z))
  if (identical(code, 1L)) {
    psi <- z
    dpsi <- rep(1, length(z))
    hi <- which(z > 2.5)
    lo <- which(z < -2.5)
    psi[hi] <- 2.5
    psi[lo] <- -2.5
    dpsi[c(hi, lo)] <- 0
  } else if (identical(code, 2L)) {
    u <- z / 6
    f <- 1 - u * u
    psi <- (f * f) * z
    dpsi <- ((u * u) * (-6) + 1) + u^4 * 5
    out <- which(abs(z) > 6)
    psi[out] <- 0
    dpsi[out] <- 0
  }
  list(psi = psi, dpsi = dpsi)
}

std_resid <- function(w, r) suppressWarnings(sqrt(w[seq_along(r)])) * r

ref_score <- function(x, w, r) {
  w <- w[seq_along(r)]
  vapply(seq_len(ncol(x)), function(j) loop_sum((((r * r) * x[, j]) * w) - x[, j]), 0)
}

ref_scoreR <- function(x, w, r, code) {
  z <- std_resid(w, r)
  psi <- vm_psi(z, code)$psi
  vapply(seq_len(ncol(x)), function(j) loop_sum(((z * x[, j]) * psi) - x[, j]), 0)
}

ref_information <- function(x, term) {
  p <- ncol(x)
  H <- matrix(0, p, p)
  for (j in seq_len(p)) for (i in seq_len(j)) {
    H[i, j] <- loop_sum(term(x[, i], x[, j]))
    H[j, i] <- H[i, j]
  }
  H
}

ref_hessian <- function(x, w, r) {
  c <- (r * r) * w[seq_along(r)]
  ref_information(x, function(xi, xj) (c * xj) * xi)
}

ref_hessianR <- function(x, w, r, code) {
  z <- std_resid(w, r)
  ps <- vm_psi(z, code)
  ref_information(x, function(xi, xj)
    (((z * z) * xj) * xi) * ps$dpsi + ((z * xj) * xi) * ps$psi)
}

# Alexander and Govern's (1994) test of equal means with a variance per group, with
# Hill's normalisation of each group's t about the inverse-variance weighted mean: its
# p-value.
ag_test <- function(y, g) {
  n <- tapply(y, g, length)
  m <- tapply(y, g, mean)
  v <- tapply(y, g, var) / n
  w <- (1 / v) / sum(1 / v)
  t <- (m - sum(w * m)) / sqrt(v)
  a <- n - 1.5
  b <- 48 * a^2
  c <- sqrt(a * log(1 + t^2 / (n - 1)))
  z <- c + (c^3 + 3 * c) / b - (4 * c^7 + 33 * c^5 + 240 * c^3 + 855 * c) /
    (10 * b^2 + 8 * b * c^4 + 1000 * b)
  pchisq(sum(z^2), length(n) - 1, lower.tail = FALSE)
}
