# The steps of the robust iteration with a common scale (features_robust() of
# engine.R, one feature with the group codes or every feature at once with the codes
# fg and f): the same IEEE operations in the same order for each feature, whichever
# number of features is fitted together. `fac` is a per-feature value, a scalar for one
# feature or repeated for the elements of its feature (expand()) for many; the sums are
# group sums in element order.
#
# Huber's iteration solves the M-estimating equations of the locations,
# sum_g psi(r / s) = 0, jointly with the scale equation (proposal 2). While the set of
# residuals that psi clips holds, the locations are linear in the scale and the scale
# equation a quadratic in it, so one joint Newton step (huber_joint_step()) solves both
# exactly once that set stops changing; where it does not exist, or stalls, the
# location step (huber_location_step()) and the scale step (huber_scale_newton()) are
# taken one after the other, each a Newton step where safe. Reweighting converges at
# about the share of clipped residuals per step, the separate Newton steps at the rate
# of the coupling of the locations and the scale through the clipped residuals (about
# 0.1 on one-sided outliers): on 20,000 features of 24 observations at tol = 1e-10 the
# fit takes 3.8 steps on average with the joint step, 10.6 with the separate steps, 28
# by reweighting. The biweight takes a joint Newton step of its locations and scale
# (tukey_joint_step()) where its location steps are Newton steps; otherwise its
# locations take guarded Newton steps (tukey_location_step(), 9.5 steps on average
# alone against 16.5 by reweighting, 5.8 with the joint step) and its scale the scale
# kernel's step, which is the root of its equation for the residuals inside its band.
# The joint steps change where an iteration stops within its tolerance, not the roots
# it converges to.

# One Huber location step per code from the residuals r at the locations m and the
# scale s: the Newton step m + sum(psi) / sum(psi') where it is safe, else the reweighting
# step m + sum(w r) / sum(w) (which is sum(w z) / sum(w)); both have the same fixed
# points, the roots of sum_g w r = 0. psi(t) / t is the weight w, psi' is 1 inside the
# band (weight 1) and 0 outside, so that sum(psi') is the count of unclipped residuals
# (the sum of their prior weights with prior weights). The Newton step is taken for a
# code with an unclipped residual unless its last step was a Newton step that did not
# shrink |sum(w r)| (an overshoot, where psi' changed along the step); a code whose
# weights sum to 0 keeps its location.
# `rw` are the residuals the weights are formed from (times the square roots of the
# prior weights `pw`, which multiply the robust weights; r and NULL without them),
# `fac` is 2.5 / (k s), `prev` holds each code's sum(w r) and whether its step was a
# Newton step, from the step before.
huber_location_step <- function(r, rw, fac, codes, n_codes, pw, m, prev) {
  w <- .Call(C_HuberWeight, rw * fac)
  inside <- w == 1
  D <- if (is.null(pw)) tabulate(codes[inside], n_codes) else
    code_sum(pw * inside, codes, n_codes)
  inside <- NULL
  if (!is.null(pw)) w <- pw * w
  sw <- code_sum(w, codes, n_codes)
  G <- code_sum(w * r, codes, n_codes)
  w <- NULL
  location_update(m, G, sw, D, D > 0 & !(prev$newton & abs(G) >= abs(prev$G)), prev$calm)
}

# One biweight location step per code, as huber_location_step(): the Newton step
# m + sum(w r) / sum(psi') with psi' = (1 - u^2)(1 - 5 u^2) at u = r / (k s) inside the
# band (0 outside), where sum(psi') is at least half the sum of the weights (the step
# then at most twice the reweighting step) and the code's last step did not overshoot
# (a Newton step after which sum(w r) changed its sign); else the reweighting step
# m + sum(w r) / sum(w). psi' turns negative in the tails, where Newton steps leave the
# root; after an overshoot the reweighting step lands, where only tied residuals keep
# a weight, exactly on them, as the reweighting iteration does. `fac` is k s.
# (psi' is formed from the weights: outside the band both are 0.)
tukey_location_step <- function(r, rw, fac, codes, n_codes, pw, m, prev) {
  w <- .Call(C_TukeyWeight, rw / fac, 1, 1)
  # inside the band w = (1 - u^2)^2, so that 1 - u^2 is sqrt(w) (to rounding) there,
  # and 0 outside, where psi' is 0
  fu <- sqrt(w)
  dpsi <- fu * (5 * fu - 4)
  fu <- NULL
  if (!is.null(pw)) {
    w <- pw * w
    dpsi <- pw * dpsi
  }
  D <- code_sum(dpsi, codes, n_codes)
  dpsi <- NULL
  sw <- code_sum(w, codes, n_codes)
  G <- code_sum(w * r, codes, n_codes)
  w <- NULL
  over <- prev$newton & (G > 0 & prev$G < 0 | G < 0 & prev$G > 0)
  location_update(m, G, sw, D, D > 0 & D >= 0.5 * sw & !over, prev$calm)
}

# The location step of each code from its sum(w r) `G`: m + G / D (the Newton step, D
# the sum of psi') where `newton` holds, else m + G / sw (reweighting, sw the sum of the
# weights); a code whose weights sum to 0 keeps its location. A code marked in `calm`
# (progress_update(); NULL for none) takes the reweighting step. Returns the new
# locations and, for the next step, G and where the step was a Newton step.
location_update <- function(m, G, sw, D, newton, calm = NULL) {
  newton[is.na(newton)] <- FALSE
  if (!is.null(calm)) newton <- newton & !calm
  den <- sw
  den[newton] <- D[newton]
  m_new <- m + G / den
  lost <- !(sw > 0)
  m_new[lost] <- m[lost]
  list(m = m_new, G = G, newton = newton)
}

# The state of the location steps before the first step, for n codes.
location_start <- function(n) list(G = rep(Inf, n), newton = logical(n))

# The safeguard of the iteration against steps that cycle or stall. The Newton steps of
# the locations and the joint steps converge fast where they converge, but each is
# guarded only against its own last step, so that on a few data sets (five observations
# in two groups can do it) a sequence of them repeats: the biweight's joint step, its
# separate steps and the joint step again, in a cycle of four steps that never ends.
# A feature is `calm` from the step at which its locations and scale return, bit for
# bit, to those of one of the `progress_period` steps before (with a step larger than
# tol: not at its fixed point), or after `progress_limit` steps in a row none of which
# was smaller than the smallest step before them (a wandering; the size of a step is
# the largest change of a location or of the scale, relative to the scale, the quantity
# that the convergence test compares with tol). A calm feature takes no joint step,
# and its locations take the reweighting step m + sum(w r) / sum(w), which lowers the
# objective at a fixed scale, with the scale step as before. A converging iteration
# neither returns to an earlier point nor goes that long without a smaller step (its
# runs without one are below 40 steps on 24,000 features of heavy-tailed data), so that
# the safeguard leaves its steps as they are, to the bit.
progress_period <- 8L
progress_limit <- 100L

# The state of the safeguard before the first step, for p features of K codes: the
# last `progress_period` locations (K rows per feature) and scales, the smallest step
# size so far, the steps since it, and whether the feature is calm.
progress_start <- function(p, K)
  list(m = matrix(NA_real_, p * K, progress_period),
       s = matrix(NA_real_, p, progress_period), best = rep(Inf, p), stall = integer(p),
       calm = logical(p))

# The state after step `it`, from m to m_new and from s to s_new (K codes per feature),
# with the convergence tolerance tol.
progress_update <- function(state, it, m_new, m, s_new, s, K, tol) {
  size <- pmax.int(column_max(matrix(abs(m_new - m), K)), abs(s_new - s)) / s
  better <- size < state$best
  better[is.na(better)] <- FALSE
  state$best[better] <- size[better]
  state$stall[better] <- 0L
  state$stall[!better] <- state$stall[!better] + 1L
  back <- state$stall >= progress_limit
  moving <- size > tol
  moving[is.na(moving)] <- FALSE
  for (j in seq_len(progress_period)) {
    hit <- moving & s_new == state$s[, j]
    hit[is.na(hit)] <- FALSE
    if (any(hit))
      back <- back | hit & column_all(matrix(m_new == state$m[, j], K))
  }
  state$calm <- state$calm | back
  at <- (it - 1L) %% progress_period + 1L
  state$m[, at] <- m_new
  state$s[, at] <- s_new
  state
}

# Whether every element of each column of a logical K x p matrix is TRUE (NA is not).
column_all <- function(M) {
  M[is.na(M)] <- FALSE
  .colSums(M, nrow(M), ncol(M)) == nrow(M)
}

# The state of the safeguard for the features marked in `keep` (of K codes each).
progress_keep <- function(state, keep, K) {
  kc <- rep(keep, each = K)
  list(m = state$m[kc, , drop = FALSE], s = state$s[keep, , drop = FALSE],
       best = state$best[keep], stall = state$stall[keep], calm = state$calm[keep])
}

# One step of Huber's scale equation (proposal 2) per feature, as a scale, from the
# residuals r (times the square roots of any prior weights), their features f (of p) and
# the current scale s (its k_scale * s squared per feature in `cap`, repeated per element
# in `cap_e` or a scalar for one feature); `n_par` is n - K per feature. The equation
# sum min(r^2, (k s)^2) = n_par * beta * s^2, beta = E[min(Z^2, k^2)], is linear in s^2
# while the set of clipped residuals (r^2 > (k s)^2) holds: with S the sum of the
# unclipped squares and n_out the count of the clipped ones, its root is
# s^2 = S / (n_par * beta - n_out * k^2), the Newton step in s^2. The function of s^2 is
# concave and 0 at 0, so where that denominator is positive (beyond its maximum) a
# Newton step for fixed residuals lands on or above the positive root and the next ones
# descend to it; elsewhere the step is the fixed-point step
# s^2 = (S + n_out (k s)^2) / (n_par * beta), which moves towards the root from below.
# The square of a clipped residual is never formed into S: the squares beyond the cap
# are set to 0, which adds nothing to a sum's bits.
huber_scale_newton <- function(r, f, p, n_par, cap, cap_e, k) {
  sq <- r * r
  out <- which(sq > cap_e)
  sq[out] <- 0
  S <- code_sum(sq, f, p)
  n_out <- if (p == 1L) length(out) else tabulate(f[out], p)
  k2 <- k * k
  beta <- huber_beta(k)
  den <- n_par * beta - n_out * k2
  s2 <- (S + n_out * cap) / (n_par * beta)
  newton <- den > 0 & S > 0
  newton[is.na(newton)] <- FALSE
  s2[newton] <- S[newton] / den[newton]
  sqrt(s2)
}

# Whether Huber's scale equation has no positive root at the residuals r (times the
# square roots of any prior weights) of each of the p features f: as a function of
# t = s^2, sum min(r^2, k^2 t) - n_par beta t is concave and 0 at 0 with the slope
# n_nz k^2 - n_par beta there (n_nz the residuals that are not 0), so that it has no
# positive root where that slope is not positive. The iteration then drives the scale
# towards 0 while the locations, on ties that balance their clipped residuals, stay.
huber_scale_lost <- function(r, f, p, n_par, k) {
  nonzero <- if (p == 1L) sum(r != 0) else tabulate(f[r != 0], p)
  nonzero * (k * k) <= n_par * huber_beta(k)
}

# E min(Z^2, k^2) at the standard normal, the right-hand side of Huber's scale equation
# per degree of freedom.
huber_beta <- function(k) {
  k2 <- k * k
  stats::pchisq(k2, 3) + (1 - stats::pchisq(k2, 1)) * k2
}

# One joint Newton step of Huber's equations for the locations and the scale, with the
# sets of clipped residuals held as they are at the current locations m and scale s:
# the locations then solve sum_L (r - d_g) + k s' c_g = 0 (L the unclipped residuals of
# the group, N_g of them, c_g the clipped ones above less those below), that is
# d_g = a_g + b_g s' with a_g = sum_L r / N_g and b_g = k c_g / N_g, and the scale
# equation over the residuals r - d_g is the quadratic (D - A2) s'^2 - A1 s' - A0 = 0 in
# s' (D = n_par beta - n_out k_scale^2, the A's sums over the groups of the unclipped
# scale terms of r - a_g - b_g s'), whose positive root is taken. Once the sets stop
# changing this step is exact, where the steps of huber_location_step() and
# huber_scale_newton() one after the other still converge at the rate of the coupling of
# the locations and the scale through the clipped residuals. `fac` is 2.5 / (k s) and
# `cap_e` (k_scale s)^2, per element (or scalars for one feature); `n` and `n_par` the
# observations and n - K of each feature; `pw` prior weights and `sw` their square
# roots (the residuals of the weighted equations are sqrt(pw) r); `collect` has the
# garbage of the first half collected on the way (long data). The step of a feature
# is `ok` where every group has an unclipped residual and the quadratic a positive root.
huber_joint_step <- function(r, fac, cap_e, codes, n_codes, K, n, n_par, s, k, k_scale,
                             m, pw = NULL, sw = NULL, collect = FALSE) {
  rw <- if (is.null(pw)) r else r * sw
  inside <- .Call(C_HuberWeight, rw * fac) == 1
  clipped <- which(!inside)
  cc <- codes[clipped]
  # the unclipped residuals per code (their prior weights' sum), and the clipped ones
  # above less those below (each times the square root of its prior weight)
  n_in <- tabulate(codes, n_codes) - tabulate(cc, n_codes)
  N <- if (is.null(pw)) n_in else code_sum(pw * inside, codes, n_codes)
  c_g <- code_sum(if (is.null(pw)) sign(r[clipped]) else sw[clipped] * sign(r[clipped]),
                  cc, n_codes)
  clipped <- cc <- NULL
  ri <- r * inside
  SL <- code_sum(if (is.null(pw)) ri else pw * ri, codes, n_codes)
  if (collect) collect_young()
  if (k_scale == k) {
    # the same clipped residuals for the scale (the terms of both equations are
    # continuous where a residual meets the clipping point, so that either test of it
    # gives the same equations)
    nS <- N
    n_s <- n_in
    Q1 <- SL
    Q2 <- .Call(C_w2, if (is.null(pw)) ri else rw * inside, codes, n_codes)
    inside <- ri <- NULL
  } else {
    inside <- ri <- NULL
    in_s <- !(rw * rw > cap_e)
    n_s <- tabulate(codes[in_s], n_codes)
    nS <- if (is.null(pw)) n_s else code_sum(pw * in_s, codes, n_codes)
    ri <- r * in_s
    Q1 <- code_sum(if (is.null(pw)) ri else pw * ri, codes, n_codes)
    ri <- NULL
    Q2 <- .Call(C_w2, rw * in_s, codes, n_codes)
    in_s <- NULL
  }
  rw <- NULL
  a <- SL / N
  b <- k * c_g / N
  A0 <- column_sums(matrix(Q2 - 2 * a * Q1 + a * a * nS, K))
  A1 <- column_sums(matrix(2 * b * (a * nS - Q1), K))
  A2 <- column_sums(matrix(b * b * nS, K))
  k2 <- k_scale * k_scale
  beta <- huber_beta(k_scale)
  n_out <- n - column_sums(matrix(as.double(n_s), K))
  q <- (n_par * beta - n_out * k2) - A2
  s_new <- (A1 + sqrt(pmax(A1 * A1 + 4 * q * A0, 0))) / (2 * q)
  ok <- q > 0 & A0 > 0 & is.finite(s_new) & s_new > 0 &
    .colSums(matrix(N > 0, K), K, length(s)) == K
  ok[is.na(ok)] <- FALSE
  list(m = m + (a + b * rep(s_new, each = K)), s = s_new, ok = ok)
}

# Which features take their joint step (huber_joint_step()): those where it exists,
# unless their last step was a joint step and this one is not smaller (the largest
# change of a location or of the scale, relative to the scale), which is where the sets
# of clipped residuals would cycle; those features take the steps one after the other.
# `state` holds, per feature, whether the last step was joint and its size.
joint_use <- function(joint, m, s, K, state) {
  size <- pmax.int(column_max(matrix(abs(joint$m - m), K)), abs(joint$s - s)) / s
  use <- joint$ok & !(state$was & !(size < state$size))
  use[is.na(use)] <- FALSE
  list(was = use, size = size)
}

joint_start <- function(p) list(was = logical(p), size = rep(Inf, p))

# One joint Newton step of the biweight's equations for the locations and the scale:
# the location equations G_g = sum_g pw w(u) r = 0 at u = sqrt(pw) r / (k s), and the
# scale equation H = sum rho(v) - n_par E rho = 0 at v = sqrt(pw) r / (k_scale s),
# rho(v) = 1 - (1 - v^2)^3 inside the band |v| < 1 and 1 outside (the equation whose
# root the scale step takes); pw are the prior weights (1 without them). Their Jacobian
# is diagonal in the locations, dG_g / dm_g = -D_g (D_g the sum of pw psi' as in
# tukey_location_step()), plus one column, dG_g / ds = 4 k sum_g sqrt(pw) u^3 (1 - u^2),
# and one row, dH / dm_g = -(6 / (k_scale s)) sum_g sqrt(pw) v (1 - v^2)^2, with
# dH / ds = -(6 / s) sum v^2 (1 - v^2)^2; the step is solved per feature through the
# scale (the Schur complement of the locations). The location step alone, at a fixed
# scale, followed by the scale step at the new locations converges at the rate of the
# coupling of the two (the scale's band is narrower than the locations', so that the
# scale's equation moves with the locations): on 20,000 features of 24 observations at
# tol = 1e-10 they take 9.5 steps on average, 5.8 with the joint step, which converges
# quadratically. Both have the same fixed points. `fac` is k s and `fac_s` k_scale s,
# per element (or scalars for one feature), `target` E rho, `pw` the prior weights and
# `sw` their square roots (NULL without them: unit prior weights give the very same
# step). The step of a feature is `ok` where every group would take its Newton
# location step in tukey_location_step() (its last step aside) and the step gives a
# positive scale.
tukey_joint_step <- function(r, fac, fac_s, codes, n_codes, K, n, n_par, s, k, k_scale,
                             m, target, pw = NULL, sw = NULL, collect = FALSE) {
  # (at most two element vectors besides r and its weighted copy live at a time: the
  # sums over the elements are taken of r and the weights, and the powers of the
  # per-feature factors k s and k_scale s divided out of the sums; `collect` has the
  # garbage collected on the way, for long data)
  rw <- if (is.null(pw)) r else r * sw
  c_l <- rep(k * s, each = K)
  c_s <- rep(k_scale * s, each = K)
  w <- .Call(C_TukeyWeight, rw / fac, 1, 1)
  if (!is.null(pw)) w <- pw * w
  G <- code_sum(w * r, codes, n_codes)
  sw_g <- code_sum(w, codes, n_codes)
  # 1 - u^2 (to rounding) inside the band, 0 outside; psi' = 5 w - 4 (1 - u^2)
  fu <- sqrt(if (is.null(pw)) w else .Call(C_TukeyWeight, rw / fac, 1, 1))
  w <- NULL
  if (collect) collect_young()
  D <- 5 * sw_g - 4 * code_sum(if (is.null(pw)) fu else pw * fu, codes, n_codes)
  B <- code_sum(if (is.null(pw)) ((rw * rw) * rw) * fu else sw * (((rw * rw) * rw) * fu),
                codes, n_codes) / ((c_l * c_l) * c_l)
  fu <- NULL
  if (collect) collect_young()
  # the scale's weights (1 - v^2)^2 and 1 - v^2 (to rounding); rho = 1 - (1 - v^2)^3
  ws <- .Call(C_TukeyWeight, rw / fac_s, 1, 1)
  A <- code_sum(if (is.null(pw)) rw * ws else sw * (rw * ws), codes, n_codes) / c_s
  ws <- sqrt(ws)
  Hv <- .Call(C_w2, rw * ws, codes, n_codes) / (c_s * c_s)
  R <- code_sum((ws * ws) * ws, codes, n_codes)
  ws <- rw <- NULL
  H <- (n - n_par * target) - column_sums(matrix(R, K))
  hs <- column_sums(matrix(Hv, K))
  cs <- k_scale * s
  AG <- column_sums(matrix(A * G / D, K))
  AB <- column_sums(matrix(A * B / D, K))
  num <- H - (6 / cs) * AG
  den <- -(6 / s) * hs - (6 / cs) * (4 * k) * AB
  ds <- -num / den
  s_new <- s + ds
  dm <- (G + (4 * k) * B * rep(ds, each = K)) / D
  ok <- den < 0 & is.finite(s_new) & s_new > 0 &
    .colSums(matrix(D > 0 & D >= 0.5 * sw_g & is.finite(dm), K), K, length(s)) == K
  ok[is.na(ok)] <- FALSE
  list(m = m + dm, s = s_new, ok = ok)
}

# Which features try the biweight's joint step (tukey_joint_step()): at the first step,
# after a joint step, and after location steps that were Newton steps in every group;
# a feature whose last location step fell back to reweighting in a group would not
# take it (its Newton location steps are not safe there), and it is not formed for
# them (`js` the state of joint_use(), `prev` that of the location steps).
tukey_joint_try <- function(it, js, prev, K) {
  it == 1L | js$was | .colSums(matrix(prev$newton, K), K, length(js$was)) == K
}

# The extrapolation of a slowly converging feature. The steps of a feature that
# converges at a rate rho near 1 (0.9 to 0.99 occurs on a few features of five to
# nine observations, where a group's Newton location step is not safe and the joint
# step is not taken, or on the reweighting steps of group variances) shrink by rho a
# step along a direction that no longer turns, so that its limit lies at
# x + dx rho / (1 - rho) from the point x that the last step dx reached. Where the
# steps alternate in direction instead (a rate near -1), the points two steps apart
# converge so: x + D rho2 / (1 - rho2), with D = x - x'' the last two steps together
# and rho2 its rate against the two before. And a feature can pass a stretch where its
# steps keep their length and direction for hundreds of steps, or grow slowly (rates
# from 0.995 to 1.03, near a pair of fixed points that the data almost have), before it
# converges beyond it. From step `accel_after` on, a feature jumps:
# - whose last two steps point the same way (cosine above 0.99) at a steady rate
#   (rates within a tenth of 1 - rho of each other, rho from 0.5 to 0.995): to its
#   limit;
# - whose last two steps point opposite ways (cosine below -0.99), as the two before
#   them do, and whose last two pairs of steps point the same way (cosine above 0.99)
#   at a rate rho2 from 0.25 to 0.995: to their limit;
# - whose last two steps point opposite ways, as the two before them do, at a steady
#   rate from 0.9 to 1.01 (rates within 0.01 of each other: steps that swing without
#   shrinking): to x + dx r / (1 - r) at the rate r = -rho, near the middle of the last
#   step;
# - whose last two steps point the same way at a rate from 0.99 to 1.1 that changed by
#   at most 0.01 from the last one: by `accel_drift` of its steps, twice as many at
#   each such jump (a rate that grows faster is that of a feature leaving an unstable
#   point, whose path turns).
# The step from the point jumped to must be shorter than the one before the jump, or
# point the same way (the limit then lies ahead); where it is neither, the feature
# returns to the point it jumped from, and its next jumps go half as far (after a third
# return it takes none, and goes on with the steps it would have taken without them). A
# feature that converges within `accel_after` steps, or whose steps turn, takes the
# very same steps as without it.
accel_after <- 20L
accel_drift <- 16

# The state of the features still iterating at their first accel_step(), p of R
# parameters each: the last step (an R x p matrix, as weighted for its length, and
# `ux` as it is), its squared length `a` and rate `rho`, the weighted sums of the
# last two steps and of the two before (`e1`, `e2`), the point a jump left, whether
# the last step was a jump, the share of its limit that the next jump goes to, and
# the steps of its next jump at a rate near 1.
accel_start <- function(p, R) {
  na <- matrix(NA_real_, R, p)
  list(dx = na, ux = na, e1 = na, e2 = na, x = na, a = rep(NA_real_, p),
       rho = rep(NA_real_, p), jumped = logical(p), damp = rep(1, p),
       drift = rep(accel_drift, p))
}

# The state for the features marked in `keep` (NULL before the first step).
accel_keep <- function(state, keep) {
  if (is.null(state)) return(NULL)
  for (nm in c("dx", "ux", "e1", "e2", "x")) state[[nm]] <- state[[nm]][, keep, drop = FALSE]
  for (nm in c("a", "rho", "jumped", "damp", "drift")) state[[nm]] <- state[[nm]][keep]
  state
}

# The state after step `it` from x to x_new (R x p matrices, a feature's parameters in
# its column: its locations and its scale or its log-variances), and the point each
# feature goes on from, `x`: a jump for the features in `use` (those still iterating)
# that qualify, a return for those whose jump did not shorten the step. The lengths of
# the steps and their angles are taken of the steps times `w` (R x p, or NULL for 1);
# a jump is made only to finite parameters, those in the rows `positive` above 0.
# `moved` marks the features whose point is not x_new. `state` is NULL at the first.
accel_step <- function(state, it, x_new, x, use, w = NULL, positive = integer()) {
  R <- nrow(x_new)
  if (is.null(state)) state <- accel_start(ncol(x_new), R)
  dx <- x_new - x
  dw <- if (is.null(w)) dx else dx * w
  a <- column_sums(dw * dw)
  b <- column_sums(dw * state$dx)
  e <- dw + state$dx
  back <- use & state$jumped & !(a < state$a) & !(b > 0)
  back[is.na(back)] <- FALSE
  rho <- sqrt(a / state$a)
  can <- use & state$damp >= 0.25 & !state$jumped & !back & it >= accel_after
  aligned <- can & b > 0.99 * sqrt(a * state$a)
  steady <- aligned & rho >= 0.5 & rho < 0.995 & abs(rho - state$rho) <= 0.1 * (1 - rho)
  steady[is.na(steady)] <- FALSE
  drift <- aligned & !steady & rho >= 0.99 & rho <= 1.1 & abs(rho - state$rho) <= 0.01
  drift[is.na(drift)] <- FALSE
  # alternating steps: this one against the last, and the last against the one before
  # (whose sum with it is e1, with its own sum with the one before that in e2)
  e_a <- column_sums(e * e)
  e_b <- column_sums(e * state$e2)
  e_a2 <- column_sums(state$e2 * state$e2)
  rho2 <- sqrt(e_a / e_a2)
  swing <- can & !steady & !drift & b < -0.99 * sqrt(a * state$a) &
    e_b > 0.99 * sqrt(e_a * e_a2) & rho2 >= 0.25 & rho2 <= 0.995 &
    column_sums(state$dx * (state$e1 - state$dx)) < 0
  swing[is.na(swing)] <- FALSE
  flip <- can & !steady & !drift & !swing & b < -0.99 * sqrt(a * state$a) &
    rho >= 0.9 & rho <= 1.01 & abs(rho - state$rho) <= 0.01 &
    column_sums(state$dx * (state$e1 - state$dx)) < 0
  flip[is.na(flip)] <- FALSE
  jump <- steady | drift | swing | flip
  out <- x_new
  if (any(jump)) {
    f <- state$damp * rho / (1 - rho)
    f[drift] <- (state$damp * state$drift)[drift]
    f[swing] <- (state$damp * rho2 / (1 - rho2))[swing]
    f[flip] <- (-state$damp * rho / (1 + rho))[flip]
    d <- dx
    d[, swing] <- (dx + state$ux)[, swing]
    x_jump <- x_new[, jump, drop = FALSE] + d[, jump, drop = FALSE] * rep(f[jump], each = R)
    ok <- column_all(matrix(is.finite(x_jump), R))
    if (length(positive))
      ok <- ok & column_all(matrix(x_jump[positive, , drop = FALSE] > 0, length(positive)))
    jump[jump] <- ok
    drift <- drift & jump
    state$drift[drift] <- 2 * state$drift[drift]
    state$x[, jump] <- x_new[, jump]
    out[, jump] <- x_jump[, ok]
  }
  if (any(back)) {
    out[, back] <- state$x[, back]
    state$damp[back] <- state$damp[back] / 2
  }
  # (no rate is taken across a jump or a return: the step from the point jumped to is
  # compared with the step before the jump, not taken as the next of its sequence)
  fresh <- state$jumped | back
  rho[fresh] <- NA_real_
  a[back] <- NA_real_
  e[, fresh | jump] <- NA_real_
  state$e2 <- state$e1
  state$e1 <- e
  state$dx <- dw
  state$ux <- dx
  state$a <- a
  state$rho <- rho
  state$jumped <- jump
  list(state = state, x = out, moved = jump | back)
}

# accel_step() of a fit with a common scale, from the locations m (K per feature) and
# the scales s to m_new and s_new: the point each feature goes on from, as `m` and `s`.
accel_common <- function(state, it, m_new, m, s_new, s, K, use) {
  ac <- accel_step(state, it, rbind(matrix(m_new, K), s_new, deparse.level = 0L),
                   rbind(matrix(m, K), s, deparse.level = 0L), use, positive = K + 1L)
  if (any(ac$moved)) {
    m_new[] <- ac$x[seq_len(K), ]
    s_new[] <- ac$x[K + 1L, ]
  }
  list(state = ac$state, m = m_new, s = s_new, moved = ac$moved)
}

# accel_step() of a fit with group variances, from the locations m (K per feature) and
# the log-variance parameters gamma_old (those of the variance model, a vector per code
# or a matrix with a column per feature) to m_new and gamma, with sdinv = 1 / sigma per
# code at the start of the step: the point each feature goes on from, as `m` and
# `gamma`. The steps of the locations are taken in units of their groups' standard
# deviations, as the convergence test takes them.
accel_groups <- function(state, it, m_new, m, gamma, gamma_old, K, use, sdinv) {
  p <- length(m) / K
  ac <- accel_step(state, it, rbind(matrix(m_new, K), matrix(gamma, ncol = p)),
                   rbind(matrix(m, K), matrix(gamma_old, ncol = p)), use,
                   rbind(matrix(sdinv, K), matrix(1, length(gamma) / p, p)))
  if (any(ac$moved)) {
    m_new[] <- ac$x[seq_len(K), ]
    gamma[] <- ac$x[-seq_len(K), ]
  }
  list(state = ac$state, m = m_new, gamma = gamma, moved = ac$moved)
}

# The safeguard of a robust fit with a variance design against steps that swing. Its
# locations take reweighting steps and its variances a safeguarded Newton step on the
# objective at the locations held; the two together are a fixed-point iteration that
# has no objective of its own (the locations' constant is not the variance model's),
# and on a few features it goes round a fixed point, back and forth or in a cycle of a
# few steps, instead of reaching it: where a variance is weakly determined by its
# groups (a small eigenvalue of the information), a small move of a location moves the
# root of the variance's score far, and the two overshoot each other. A feature whose
# step has not been smaller than the smallest before it for `damp_limit` steps in a
# row, and then turns back against the step before it (their inner product negative),
# goes half of each of its steps from then on, x -> x + (T(x) - x) / 2, and half as far
# again each time it goes that long again without a smaller step and turns back (down
# to 1/16): a share h of each step keeps the fixed points and turns a map whose steps
# overshoot by a factor below 2 / h - 1 into one that contracts. The step is that of
# the convergence test: the changes of the locations in units of their groups' sigma
# and those of the parameters of the variance model. A feature that converges takes
# the very same steps as without it: of 20,000 features of 24 observations in four
# groups with 2% outliers, the 19,934 that converged without it keep their bits (at 30
# steps, four whose steps swung for 40 steps before they left for a fixed point
# converged more slowly).
damp_limit <- 50L

damp_start <- function(p, R)
  list(prev = matrix(NA_real_, R, p), best = rep(Inf, p), stall = integer(p),
       share = rep(1, p))

# The state after the steps dx (an R x p matrix, a feature's step in its column).
damp_update <- function(state, dx) {
  size <- column_max(abs(dx))
  better <- size < state$best
  better[is.na(better)] <- FALSE
  state$best[better] <- size[better]
  state$stall[better] <- 0L
  state$stall[!better] <- state$stall[!better] + 1L
  turn <- column_sums(dx * state$prev)
  turn <- is.finite(turn) & turn < 0
  tighten <- state$stall >= damp_limit & turn & state$share > 1 / 16
  state$share[tighten] <- state$share[tighten] / 2
  state$stall[tighten] <- 0L
  state$prev <- dx
  state
}

# The state for the features marked in `keep` (p of them), and with those marked in
# `fresh` started anew.
damp_keep <- function(state, keep) {
  state$prev <- state$prev[, keep, drop = FALSE]
  for (nm in c("best", "stall", "share")) state[[nm]] <- state[[nm]][keep]
  state
}
damp_fresh <- function(state, fresh) {
  state$prev[, fresh] <- NA_real_
  state$best[fresh] <- Inf
  state$stall[fresh] <- 0L
  state$share[fresh] <- 1
  state
}
