# The joint Newton step of a robust fit with a variance design, for fits whose
# alternating steps crawl.
#
# The fit alternates a reweighting step of the locations at the variances held and a
# Newton step of the variance model's parameters at the locations held. Where the two
# blocks are strongly coupled, or a location has few residuals inside the band, that
# map contracts slowly, or goes round its fixed point: of 20,000 features of 24
# observations in four groups with 2% outliers (biweight, cbind(1, c(0, 0, 1, 1))), five
# had not converged in 500 steps. Three swung round their fixed point until the
# shortened steps of damp_update() crawled to it (640 to 1,288 steps), one location
# with two weighted residuals approached its value by 2% a step (680 steps), and one
# wandered between regions until its variance sank. A feature still iterating after
# `vmj_after` steps takes, after each step of the alternation, a Newton step on the
# estimating equations of both blocks together:
#   locations  U_g = sum over group g of sw psi_k(t)     (0 where m_g is the weighted
#              mean of the reweighting step)
#   variances  S = Z' (A - n),  A_g = sum of a(t),  a(t) = psi(t) t of the variance
#              model (constant 2.5 or 6)
# with t = (z - m_g) sw / sigma_g, sw the square roots of any prior weights, psi_k
# Huber's or the biweight's psi with the fit's constant k. Their roots are the fixed
# points of the alternation. The Jacobian, in the locations m and the parameters gamma
# (eta = Z gamma + off), from per-group sums:
#   dU_g/dm_g = -sum sw^2 psi_k'(t) / sigma_g    dU_g/deta_g = -sum sw psi_k'(t) t / 2
#   dA_g/dm_g = -sum sw a'(t) / sigma_g           dA_g/deta_g = -sum a'(t) t / 2
# The step is safeguarded so that it cannot cycle: it is halved until the sum of
# squares of the equations falls strictly below both its value where the step starts
# (the Newton direction is a descent direction of that sum, wherever the Jacobian is
# regular) and its value after the feature's last joint step, so that the points the
# joint steps reach have ever smaller sums and none is reached twice; where 30
# halvings do not get there, or the Jacobian is singular, the feature takes its
# ordinary step (shortened as before where it swings), and so does one with a group
# that has no residual inside the band of its location or of its variance (a variance
# that sinks, vm_sinking(), or a location without weight). All five converge so in
# 102 to 152 steps. A feature that converges within `vmj_after` steps takes exactly
# the steps it took without this; on those data the 39 that converged later before
# reach the same fixed points (coefficients within 7.5e-10 standard errors).
vmj_after <- 100L

# Not every feature that iterates that long is near a fixed point that its steps
# approach: some wander with large steps from one region to another, and some drift
# slowly away from a fixed point that repels the alternation, towards another that it
# reaches; a joint Newton step from there would land at another root of the equations
# than the alternation's (on the data above, 9 and 15 standard errors from it). So a
# feature takes the joint step only while its step of the alternation (that of the
# convergence test: the changes of the locations in units of sigma_g and of the
# parameters) is at most `vmj_near` and either smaller than `vmj_span` steps before
# or turned back against the step before it (a swing round a fixed point).
vmj_near <- 1e-3
vmj_span <- 10L

# The state of that test for p features with steps of R values: the sizes of the last
# vmj_span steps (oldest first) and the step before; and the sum of squares of the
# equations after each feature's last joint step (`bound`).
vmj_start <- function(p, R)
  list(sizes = matrix(Inf, vmj_span, p), prev = matrix(NA_real_, R, p), bound = rep(Inf, p))

# The state after the steps dx (R x p) and which features are near: the test above.
vmj_update <- function(state, dx) {
  size <- column_max(abs(dx))
  turn <- column_sums(dx * state$prev)
  near <- size <= vmj_near & (size < state$sizes[1L, ] | (is.finite(turn) & turn < 0))
  near[is.na(near)] <- FALSE
  state$sizes <- rbind(state$sizes[-1L, , drop = FALSE], size)
  state$prev <- dx
  list(state = state, near = near)
}

# The state for the features marked in `keep`, and with those in `fresh` started anew.
vmj_keep <- function(state, keep) {
  state$sizes <- state$sizes[, keep, drop = FALSE]
  state$prev <- state$prev[, keep, drop = FALSE]
  state$bound <- state$bound[keep]
  state
}
vmj_fresh <- function(state, fresh) {
  state$sizes[, fresh] <- Inf
  state$prev[, fresh] <- NA_real_
  state$bound[fresh] <- Inf
  state
}

# psi_k(t), psi_k'(t), a(t) and a'(t) of the fit (code 1 Huber, 2 biweight).
vmj_psi <- function(t, code, k) {
  if (code == 1L) {
    inner <- abs(t) <= k
    in_v <- abs(t) <= 2.5
    return(list(psi = pmax.int(-k, pmin.int(k, t)), dpsi = as.double(inner), inner = inner,
                in_v = rep(TRUE, length(t)),
                a = ifelse(in_v, t * t, 2.5 * abs(t)),
                da = ifelse(in_v, 2 * t, 2.5 * sign(t))))
  }
  u <- (t / k)^2
  inner <- u < 1
  v <- t * t / 36
  in_v <- v < 1
  list(psi = ifelse(inner, t * (1 - u)^2, 0),
       dpsi = ifelse(inner, (1 - u) * (1 - 5 * u), 0),
       a = ifelse(in_v, 36 * v * (1 - v)^2, 0),
       da = ifelse(in_v, 2 * t * (1 - v) * (1 - 3 * v), 0), inner = inner, in_v = in_v)
}

# The equations (U, S) of one feature at locations m and log-variances eta (its data z,
# group codes 1..K, sw or NULL, counts n, design Z), and with `jacobian` their sums of
# derivatives.
vmj_equations <- function(z, codes, K, sw, n, Z, m, eta, code, k, jacobian = FALSE) {
  sdinv <- exp(-eta / 2)
  r <- z - m[codes]
  if (!is.null(sw)) r <- r * sw
  t <- r * sdinv[codes]
  ps <- vmj_psi(t, code, k)
  sum_g <- function(x) .Call(C_sumweight, x, codes, K)
  U <- sum_g(if (is.null(sw)) ps$psi else sw * ps$psi)
  A <- sum_g(ps$a)
  S <- drop(crossprod(Z, A - n))
  out <- list(U = U, S = S, size = sum(U * U) + sum(S * S))
  if (!jacobian) return(out)
  sw2 <- if (is.null(sw)) 1 else sw * sw
  sw1 <- if (is.null(sw)) 1 else sw
  # (groups with no residual inside either band, whose equations do not move with them)
  out$bare <- any(tabulate(codes[ps$inner], K) == 0) || any(tabulate(codes[ps$in_v], K) == 0)
  out$Um <- -sum_g(sw2 * ps$dpsi) * sdinv
  out$Ue <- -sum_g(sw1 * ps$dpsi * t) / 2
  out$Am <- -sum_g(sw1 * ps$da) * sdinv
  out$Ae <- -sum_g(ps$da * t) / 2
  out
}

# The safeguarded joint Newton step of one feature from its locations m and parameters
# gamma (eta = Z gamma + off): the new m and gamma and the equations' sum of squares
# there, or NULL where the step does not bring that sum below both its value at m and
# gamma and `bound`.
vmj_step <- function(z, codes, K, sw, n, Z, off, m, gamma, code, k, bound) {
  eta <- drop(Z %*% gamma) + off
  cur <- vmj_equations(z, codes, K, sw, n, Z, m, eta, code, k, jacobian = TRUE)
  if (!is.finite(cur$size) || cur$bare) return(NULL)
  if (cur$size == 0) return(if (bound > 0) list(m = m, gamma = gamma, size = 0))
  bound <- min(bound, cur$size)
  q <- ncol(Z)
  J <- matrix(0, K + q, K + q)
  J[cbind(seq_len(K), seq_len(K))] <- cur$Um
  J[seq_len(K), K + seq_len(q)] <- cur$Ue * Z
  J[K + seq_len(q), seq_len(K)] <- t(Z * cur$Am)
  J[K + seq_len(q), K + seq_len(q)] <- crossprod(Z, Z * cur$Ae)
  dx <- tryCatch(solve(J, -c(cur$U, cur$S)), error = function(e) NULL)
  if (is.null(dx) || !all(is.finite(dx))) return(NULL)
  dm <- dx[seq_len(K)]
  dg <- dx[K + seq_len(q)]
  # (no location moves by more than 2 sigma_g, no parameter by more than 2)
  big <- max(abs(dm) * exp(-eta / 2), abs(dg))
  if (big > 2) {
    dm <- dm * (2 / big)
    dg <- dg * (2 / big)
  }
  for (half in 0:30) {
    mt <- m + dm
    gt <- gamma + dg
    new <- vmj_equations(z, codes, K, sw, n, Z, mt, drop(Z %*% gt) + off, code, k)
    if (is.finite(new$size) && new$size < bound)
      return(list(m = mt, gamma = gt, size = new$size))
    dm <- dm / 2
    dg <- dg / 2
  }
  NULL
}
