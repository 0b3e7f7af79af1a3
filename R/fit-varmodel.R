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
# robust score kernels). Since dA_g/d eta_g = -B_g / 2, the Newton step of a design is
# 2 solve(H, S); for "group" the model separates by group, and each robust variance is
# found by its own fixed-point step (vm_group_step). Per-observation work is one pass
# over the residuals for the sums; everything else is O(K q^2).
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
# model (code 1 Huber with 2.5, code 2 biweight with 6) over t = (z - m_g) * (1 / sigma_g)
# (the residuals are formed here, inside one expression, and not kept):
#   Huber, with I_g the sum of t^2 inside the band |t| <= 2.5 and O_g the sum of
#     2.5 |t| beyond it (n_out of them): A = I + O, B = 2 I + O,
#     R = I / 2 + (O - 3.125 n_out);
#   biweight, with v = t^2 / 36 inside the band |t| <= 6 (an observation beyond it
#     counts as v = 0 in the sums, and adds 6 to R): A = 36 sum(v (1 - v)^2),
#     B = 72 sum(v (1 - v) (1 - 3 v)) as 72 sum(((3 v - 4) v + 1) v), and
#     R = 6 sum(((v - 3) v + 3) v) + 6 n_out (rho is 6 (1 - (1 - v)^3), expanded so that
#     it loses nothing to cancellation). Each is one R expression with a single
#     n-length temporary, which R reuses for every operation.
vm_robust_sums <- function(z, m, group, K, sdinv, code) {
  t2 <- (.Call(C_resid, z, group, m) * sdinv[unclass(group)])^2
  if (code == 1L) {
    out <- which(t2 > 6.25)
    g_out <- unclass(group)[out]
    q_out <- 2.5 * sqrt(t2[out])
    t2[out] <- 0
    I <- .Call(C_sumweight, t2, group, K)
    rm(t2)
    O <- .Call(C_sumweight, q_out, g_out, K)
    return(list(R = I / 2 + (O - 3.125 * tabulate(g_out, K)), A = I + O, B = 2 * I + O))
  }
  v <- t2 / 36
  rm(t2)
  out <- which(v > 1)
  g_out <- unclass(group)[out]
  v[out] <- 0
  A <- 36 * .Call(C_sumweight, v * (1 - v)^2, group, K)
  B <- 72 * .Call(C_sumweight, (((3 * v - 4) * v + 1) * v), group, K)
  R <- 6 * .Call(C_sumweight, ((v - 3) * v + 3) * v, group, K) + 6 * tabulate(g_out, K)
  list(R = R, A = A, B = B)
}

# The per-group objective terms f = R_g + n_g eta_g / 2, their size (the same with
# absolute values, for the rounding allowance of the line search), A and B, at eta, from
# the data z and locations m (robust) or the per-group sums of squares rss (plain).
vm_terms <- function(fx, eta) {
  if (fx$code == 0L) {
    a <- fx$rss / exp(eta)
    half_eta <- fx$counts * eta / 2
    return(list(f = a / 2 + half_eta, size = a / 2 + abs(half_eta), A = a, B = 2 * a))
  }
  s <- vm_robust_sums(fx$z, fx$m, fx$group, fx$K, exp(-eta / 2), fx$code)
  half_eta <- fx$counts * eta / 2
  list(f = s$R + half_eta, size = s$R + abs(half_eta), A = s$A, B = s$B)
}

# One step of variance_model = "group" in log-variance, for a robust fit: the
# fixed-point step sigma_g^2 <- sigma_g^2 A_g / n_g, the weighted mean of the squared
# residuals with the weights psi(t)/t, whose fixed points are the roots of the group's
# robust score A_g = n_g. The map is increasing in sigma_g and never exceeds the mean
# square M_g of the residuals, so from any sigma_g^2 >= M_g it falls monotonically to
# the largest root, never past it. Huber's A_g decreases in sigma_g and has one root.
# The biweight's A_g rises from 0 and falls back to 0 as sigma_g grows; B_g > 0 where it
# falls. A group on the rising side (A_g < n_g, B_g <= 0) lies below every root: at the
# start it steps to M_g instead; after it has been on the falling side, the steps have
# passed the maximum of A_g without meeting n_g, so its score has no root (its
# objective falls without bound as sigma_g goes to 0): its variance stays at the last
# value on the falling side, and the group is marked in `state$undefined`. `state`
# carries, per group, whether it has been on the falling side and whether it is
# undefined. Returns the step and the new state.
vm_group_step <- function(fx, gamma, state, it, fun) {
  s <- vm_robust_sums(fx$z, fx$m, fx$group, fx$K, exp(-gamma / 2), fx$code)
  step <- log(s$A / fx$counts)
  falling <- s$B > 0
  low <- s$A < fx$counts & !falling
  passed <- low & state$falling & !state$undefined
  state$undefined <- state$undefined | passed
  step[state$undefined] <- 0
  step[passed] <- state$last_step[passed]
  jump <- low & !state$falling & !state$undefined
  if (any(jump)) {
    ms <- .Call(C_w2, .Call(C_resid, fx$z, fx$group, fx$m), fx$group, fx$K) / fx$counts
    step[jump] <- log(ms[jump]) - gamma[jump]
  }
  bad <- !is.finite(step)
  if (any(bad))
    kfail(fun, "the robust variance of level %s has no estimate at iteration %d: every residual of the group is 0 or lies beyond the rejection point",
          encodeString(levels(fx$group)[bad][1L], quote = "\""), it)
  state$falling <- state$falling | falling
  state$last_step <- -step
  list(step = step, state = state)
}

# One safeguarded Newton step of a variance model with a design Z at gamma. A direction
# that is not a descent direction of the objective (the biweight's information need not
# be positive definite) is replaced by the score itself; no log-variance moves by more
# than 2; and the step is halved until the objective does not increase (beyond 8 eps of
# the size of its terms), unless it is already below the tolerance. `fx` holds the data
# of the step: code (0 plain, 1 Huber, 2 biweight), counts, K, tol, and the group codes,
# data z and locations m (the residuals are z - m) or the per-group sums of squares rss.
# Returns the step.
vm_newton_step <- function(vm, fx, gamma, it, fun) {
  cur <- vm_terms(fx, vm_eta(vm, gamma))
  S_g <- cur$A - fx$counts
  if (!all(is.finite(S_g)) || !all(is.finite(cur$B)))
    kfail(fun, "the score of 'variance_model' is not finite at iteration %d", it)
  Z <- vm$Z
  S <- drop(crossprod(Z, S_g))
  H <- crossprod(Z, Z * cur$B)
  step <- tryCatch(2 * solve(H, S), error = function(e) NULL)
  if (is.null(step) || !all(is.finite(step)) || sum(S * step) <= 0) step <- S
  big <- max(abs(step))
  if (big > 2) step <- step * (2 / big)
  if (big <= fx$tol) return(step)
  f0 <- vm_objective(fx, vm_eta(vm, gamma))
  allowance <- 8 * .Machine$double.eps * ksum(cur$size)
  for (half in 1:40) {
    f1 <- vm_objective(fx, vm_eta(vm, gamma + step))
    if (is.finite(f1) && f1 <= f0 + allowance) break
    step <- step / 2
  }
  step
}

# The objective F at eta, for the line search of a design: for a robust fit its rho
# part by the objective kernel on the standardized residuals (at scale 1 with the
# constants 2.5 or 6; the biweight's rho scaled by 6), one pass and no per-group sums.
vm_objective <- function(fx, eta) {
  half_eta <- ksum(fx$counts * eta / 2)
  if (fx$code == 0L) return(ksum(fx$rss / exp(eta)) / 2 + half_eta)
  obj <- .Call(C_Robustobj,
               .Call(C_resid, fx$z, fx$group, fx$m) * exp(-eta / 2)[unclass(fx$group)], 1,
               if (fx$code == 1L) 2.5 else 6, fx$code)
  obj * obj * (if (fx$code == 1L) 1 else 6) + half_eta
}
