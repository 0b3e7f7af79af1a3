# The log-linear model of the group variances in the one-way fit, from per-group sums.
#
# Every design of the one-way fit is constant within groups: log sigma_g^2 = eta_g with
# eta = Z gamma + off for a K x q design Z, or eta = gamma for variance_model = "group"
# (the identity design, which is never formed). The score and information of the
# variance-model kernels, summed over the observations of a group, become per-group
# sums times the group's row of Z:
#   score        S = Z' (A - n),       A_g = sum over group g of psi(t) t
#   information  H = Z' diag(B) Z,     B_g = sum of psi'(t) t^2 + psi(t) t
# with t = r / sigma_g the standardized residuals and n the group sizes; least squares
# has psi(t) = t, so A_g = rss_g / sigma_g^2 and B_g = 2 A_g. The objective whose
# gradient in eta is minus half the score is F = sum_g (R_g + n_g eta_g / 2), R_g the
# group's sum of rho(t) (t^2 / 2 for least squares; Huber's rho with constant 2.5, or
# 6 (1 - (1 - (t/6)^2)^3) for the biweight with constant 6, the constants of the
# robust score kernels). Since dA_g/d eta_g = -B_g / 2, the Newton step is
# 2 solve(H, S). Per-observation work is one pass over the residuals for the sums;
# everything else is O(K q^2).
#
# All of it runs in the fit's z units. `off` is 0 when the constant vector lies in the
# column space of Z (then gamma in the units of y is gamma + 2 (e + pre) log 2 times the
# coefficients of that vector), else -2 (e + pre) log 2, so that gamma is that of y.

# The variance model of a fit: its type, design, offset and the map of gamma to y units.
variance_model_setup <- function(type, Z, unit) {
  log_unit <- 2 * unit * log(2)
  if (type == "group") return(list(type = type, off = 0, log_unit = log_unit))
  qz <- qr(Z)
  one <- rep(1, nrow(Z))
  ones <- qr.coef(qz, one)
  has_const <- max(abs(drop(Z %*% ones) - one)) <= 1e-9
  list(type = type, Z = Z, qr = qz, off = if (has_const) 0 else -log_unit,
       ones = if (has_const) ones else NULL, log_unit = log_unit)
}

# eta = log sigma^2 in z units.
vm_eta <- function(vm, gamma) {
  if (vm$type == "group") gamma else drop(vm$Z %*% gamma) + vm$off
}

# gamma of log sigma^2 in z units from starting log-variances per group: themselves for
# "group", else their least-squares projection on the design.
vm_gamma_start <- function(vm, log_sigma2) {
  if (vm$type == "group") return(log_sigma2)
  qr.coef(vm$qr, log_sigma2 - vm$off)
}

# gamma in the units of y, named.
vm_gamma_out <- function(vm, gamma, lev) {
  if (vm$type == "group") {
    out <- gamma + vm$log_unit
    names(out) <- lev
    return(out)
  }
  out <- if (is.null(vm$ones)) gamma else gamma + vm$log_unit * vm$ones
  names(out) <- colnames(vm$Z)
  out
}

# Per-group sums of rho(t), psi(t) t and psi'(t) t^2 + psi(t) t of the robust variance
# model (code 1 Huber with 2.5, code 2 biweight with 6) over t = r * (1 / sigma_g).
vm_robust_sums <- function(r, group, K, sdinv, code, rho_only = FALSE) {
  t <- r * sdinv[unclass(group)]
  t2 <- t * t
  if (code == 1L) {
    out <- abs(t) > 2.5
    at <- 2.5 * abs(t[out])
    rho <- t2 / 2
    rho[out] <- at - 3.125
    R <- .Call(C_sumweight, rho, group, K)
    if (rho_only) return(list(R = R))
    rm(rho)
    pt <- t2
    pt[out] <- at
    A <- .Call(C_sumweight, pt, group, K)
    rm(pt)
    t2[out] <- 0
    B <- A + .Call(C_sumweight, t2, group, K)
    return(list(R = R, A = A, B = B))
  }
  rm(t)
  v <- t2 / 36
  out <- v > 1
  c1 <- 1 - v
  c1[out] <- 0
  rho <- 6 * (1 - c1 * c1 * c1)
  R <- .Call(C_sumweight, rho, group, K)
  if (rho_only) return(list(R = R))
  rm(rho)
  pt <- t2 * (c1 * c1)
  A <- .Call(C_sumweight, pt, group, K)
  pt <- t2 * (c1 * (1 - 5 * v)) + pt
  pt[out] <- 0
  B <- .Call(C_sumweight, pt, group, K)
  list(R = R, A = A, B = B)
}

# The per-group objective terms R_g + n_g eta_g / 2 and, unless `value_only`, A and B,
# at eta, from the residuals r (robust) or the per-group sums of squares rss (plain).
vm_terms <- function(fx, eta, value_only = FALSE) {
  if (fx$code == 0L) {
    a <- fx$rss / exp(eta)
    return(list(f = (a + fx$counts * eta) / 2, A = a, B = 2 * a))
  }
  s <- vm_robust_sums(fx$r, fx$group, fx$K, exp(-eta / 2), fx$code, value_only)
  list(f = s$R + fx$counts * eta / 2, A = s$A, B = s$B)
}

# One safeguarded Newton step of the variance model at gamma. A direction that is not a
# descent direction of the objective (the biweight's information need not be positive
# definite) is replaced by the score itself; no log-variance moves by more than 2; and
# the step is halved until the objective does not increase (by more than 8 eps of its
# size). For "group" the objective, score and information separate by group, and every
# group takes its own step and its own halvings. `fx` holds the data of the step: code
# (0 plain, 1 Huber, 2 biweight), counts, K, group and r or rss. Returns the step.
vm_newton_step <- function(vm, fx, gamma, it, fun) {
  eta <- vm_eta(vm, gamma)
  cur <- vm_terms(fx, eta)
  S_g <- cur$A - fx$counts
  if (!all(is.finite(S_g)) || !all(is.finite(cur$B)))
    kfail(fun, "the score of 'variance_model' is not finite at iteration %d", it)
  slack <- 8 * .Machine$double.eps
  if (vm$type == "group") {
    step <- 2 * S_g / cur$B
    bad <- !(cur$B > 0) | !is.finite(step)
    step[bad] <- S_g[bad]
    big <- abs(step) > 2
    step[big] <- 2 * sign(step[big])
    todo <- rep(TRUE, fx$K)
    for (half in 1:40) {
      f1 <- vm_terms(fx, gamma + step, value_only = TRUE)$f
      ok <- is.finite(f1) & f1 <= cur$f + slack * abs(cur$f)
      todo <- todo & !ok
      if (!any(todo)) break
      step[todo] <- step[todo] / 2
    }
    step[todo] <- 0
    return(step)
  }
  Z <- vm$Z
  S <- drop(crossprod(Z, S_g))
  H <- crossprod(Z, Z * cur$B)
  step <- tryCatch(2 * solve(H, S), error = function(e) NULL)
  if (is.null(step) || !all(is.finite(step)) || sum(S * step) <= 0) step <- S
  big <- max(abs(step))
  if (big > 2) step <- step * (2 / big)
  f0 <- ksum(cur$f)
  for (half in 1:40) {
    f1 <- ksum(vm_terms(fx, vm_eta(vm, gamma + step), value_only = TRUE)$f)
    if (is.finite(f1) && f1 <= f0 + slack * abs(f0)) break
    step <- step / 2
  }
  step
}
