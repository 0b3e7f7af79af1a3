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
# its group's root, by a bracketing scan and Newton steps (vm_group_roots).
# Per-observation work is one pass over the residuals for each evaluation of the sums;
# everything else is O(K q^2).
#
# All of it runs in the fit's z units. `off` is 0 when the constant vector lies in the
# column space of Z (then gamma in the units of y is gamma + 2 (e + pre) log 2 times the
# coefficients of that vector), else -2 (e + pre) log 2, so that gamma is that of y.

# The variance model of a fit: its type, design, offset and the map of gamma to y units.
variance_model_setup <- function(type, Z, unit) {
  log_unit <- 2 * unit * log(2)
  if (type == "group") return(list(type = type, off = 0, log_unit = log_unit))
  col_e <- design_exponents(Z)
  Z <- scale_design(Z, col_e)
  qz <- qr(Z)
  one <- rep(1, nrow(Z))
  ones <- qr.coef(qz, one)
  has_const <- max(abs(drop(Z %*% ones) - one)) <= 1e-9
  list(type = type, Z = Z, qr = qz, off = if (has_const) 0 else -log_unit,
       ones = if (has_const) ones else NULL, log_unit = log_unit, col_e = col_e)
}

# eta = log sigma^2 in z units, unnamed (a named per-group vector indexed by the group
# codes would carry n names).
vm_eta <- function(vm, gamma) {
  if (vm$type == "group") gamma else unname(drop(vm$Z %*% gamma)) + vm$off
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
  out <- scale2v(out, -vm$col_e)
  names(out) <- colnames(vm$Z)
  out
}

# Per-group sums of rho(t), psi(t) t and psi'(t) t^2 + psi(t) t of the robust variance
# model (code 1 Huber with 2.5, code 2 biweight with 6) over t = (z - m_g) * (1 / sigma_g),
# or t = ((z - m_g) * sqrt(w)) * (1 / sigma_g) with prior weights w (sw = sqrt(w))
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
# Given the group sizes `counts`, the biweight's sums also count, per group, the
# non-zero residuals inside the band (n_in) and those with |t| > sqrt(12), where
# psi(t) t is largest (n_hi), for the root search of vm_group_roots; Huber's are 0.
vm_robust_sums <- function(z, m, group, K, sdinv, code, counts = NULL, sw = NULL)
  robust_sums(function() {
    if (is.null(sw)) return((.Call(C_resid, z, group, m) * sdinv[unclass(group)])^2)
    ((.Call(C_resid, z, group, m) * sw) * sdinv[unclass(group)])^2
  }, group, K, code, counts)

# The sums of vm_robust_sums() per code (a group, or a feature and group) from the
# squares of the standardized residuals of the elements, their codes and the number of
# codes. The squares come from `squares()`, which returns a fresh vector: the biweight's
# v = t^2 / 36 is then formed in the memory of the squares instead of beside them (a
# vector passed as an argument stays alive until the function returns).
robust_sums <- function(squares, codes, n_codes, code, counts = NULL) {
  if (code == 1L) {
    t2 <- squares()
    out <- which(t2 > 6.25)
    g_out <- codes[out]
    q_out <- 2.5 * sqrt(t2[out])
    t2[out] <- 0
    I <- .Call(C_sumweight, t2, codes, n_codes)
    rm(t2)
    O <- .Call(C_sumweight, q_out, g_out, n_codes)
    return(list(R = I / 2 + (O - 3.125 * tabulate(g_out, n_codes)), A = I + O,
                B = 2 * I + O, n_in = double(n_codes), n_hi = double(n_codes)))
  }
  v <- squares() / 36
  out <- which(v > 1)
  g_out <- codes[out]
  n_hi <- n_in <- NULL
  if (!is.null(counts)) {
    n_hi <- tabulate(codes[which(v > 1 / 3)], n_codes)
    n_in <- counts - tabulate(g_out, n_codes) - tabulate(codes[which(v == 0)], n_codes)
  }
  v[out] <- 0
  A <- 36 * .Call(C_sumweight, v * (1 - v)^2, codes, n_codes)
  B <- 72 * .Call(C_sumweight, (((3 * v - 4) * v + 1) * v), codes, n_codes)
  R <- 6 * .Call(C_sumweight, ((v - 3) * v + 3) * v, codes, n_codes) +
    6 * tabulate(g_out, n_codes)
  list(R = R, A = A, B = B, n_in = n_in, n_hi = n_hi)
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
  s <- vm_robust_sums(fx$z, fx$m, fx$group, fx$K, exp(-eta / 2), fx$code, sw = fx$sw)
  half_eta <- fx$counts * eta / 2
  list(f = s$R + half_eta, size = s$R + abs(half_eta), A = s$A, B = s$B)
}

# The robust log-variances of variance_model = "group" with the locations m held: for
# every group, the root of its score D_g(x) = A_g(x) - n_g in x = log sigma_g^2 at which
# the objective has a local minimum (D_g falls through 0 as x increases, since
# dF/dx = -D_g / 2), the one nearest the starting value x0 (the robust start in the
# first iteration, then the previous root). Huber's A_g decreases in x and has one
# root; the biweight's A_g is 0 while every residual lies beyond the rejection point,
# rises, and falls back to 0, with a rise and fall for every cluster of residuals, so
# its score can have several roots or none. Every evaluation is one pass over the
# residuals for all groups at once (vm_robust_sums), each group at its own x.
# 1. Evaluate at x0. A group whose residuals are all 0 has no estimate (an error). A
#    group with D_g(x0) = 0 is solved, and so is one whose Newton step 2 D/B from x0
#    (with B > 0) is at most 2^-30, which it takes (the root then lies within about the
#    square of that step).
# 2. Newton's method from x0 for a group whose Newton step there is at most 2^-8 with
#    B > 0 (Huber's: at most 1): Newton steps while each is that small with B > 0 and,
#    once points of both signs of D are known, strictly inside them, until D = 0 or a
#    step of at most 2^-30 (taken). A group that leaves these conditions goes on from
#    its last point, to 4. when it has points of both signs, else to 3. from there.
# 3. Bracket, one probe per pass, upward and downward in turn (first in the direction
#    of the sign of D_g(x0)); the biweight's first probe in that direction is the
#    Newton point x0 + 2 D/B, taken twice over (so that it usually crosses the root)
#    where that is more than 2^-8, at most 0.25 away; its later probes step 0.25
#    beyond the last one, and beyond 32 from x0 by 1/128 of the distance past 32 when
#    that is larger (two roots closer together than a step, where A_g only just exceeds
#    n_g between them, can be stepped over). Every probe of Huber's score (which falls
#    in x) is the Newton point of the end moving taken twice over, at most 4 away,
#    where it points the way the scan goes. A probe with D = 0, or whose Newton step
#    (with B > 0) is at most 2^-30 (taken), solves the group. A bracket [lo, hi] is two
#    neighbouring probes with D(lo) > 0 > D(hi). The upward scan ends when D < 0 and
#    no residual has |t| > sqrt(12) (each term psi(t) t then falls in x, so D stays
#    negative above); the downward scan ends, for the biweight, when 16/3 (the largest
#    psi(t) t) times the number of non-zero residuals inside the band is below n_g (so
#    D stays negative below). A group whose scans both end without a bracket has no
#    root: it is kept at the probe where A_g was largest (where the score comes nearest
#    0) and marked undefined.
# 4. In the bracket, from the end with the smaller |D|: the Newton step 2 D/B where it
#    stays strictly inside the bracket (with B > 0), else the Newton step from either
#    end of the bracket that does, else bisection; the bracket shrinks to the sign of
#    D at every new point. A Newton step of at most 2^-30 is taken as the last; an end
#    whose Newton step is below its ulp, a bracket of a few ulps, or D = 0, also ends
#    the search.
# Groups not in `active` (undefined earlier) keep x0. Returns the new log-variances and
# the groups found undefined now.
vm_group_roots <- function(fx, x0, active, it, fun) {
  # (a fresh vector each time, bound to no name, which the caller's arithmetic reuses)
  residuals <- function() {
    if (is.null(fx$sw)) return(.Call(C_resid, fx$z, fx$group, fx$m))
    .Call(C_resid, fx$z, fx$group, fx$m) * fx$sw
  }
  at <- root_evaluator(residuals, fx$group, fx$K, fx$code, fx$counts, cut = 0)
  # the one-response fit stops where the search of a group cannot go on
  fail <- function(bad, why) {
    if (!any(bad)) return(bad)
    level <- encodeString(levels(fx$group)[bad][1L], quote = "\"")
    switch(why,
           score = kfail(fun, "the score of 'variance_model' is not finite at iteration %d", it),
           zero = kfail(fun, "the robust variance of level %s has no estimate at iteration %d: every residual of the group is 0",
                        level, it),
           bracket = kfail(fun, "the robust variance of level %s: no bracket of its score's root in %d steps at iteration %d",
                           level, 4000L, it))
  }
  group_roots(at, x0, active, fx$counts, fx$code == 2L, fail)
}

# The evaluations of the root search: for codes `ix` (positions among the nc codes) at
# their log-variances x, the sums of vm_robust_sums() over the residuals of the elements
# with those codes (`residuals()` gives those of all the elements, times the square
# roots of any prior weights), as at(x, ix) of group_roots(). The sums of a code are
# over its own elements in their order, so they are the same whichever other codes are
# evaluated with it: once the codes asked for are fewer than `cut` times those whose
# elements are held (all at first), the elements held are cut down to theirs, their
# residuals and codes among them kept (found from the positions of the codes, so that
# only the evaluations that cut allocate for all the elements held), and an evaluation
# of fewer codes evaluates those held and keeps its own. The one-response fit takes
# cut = 0 (every evaluation over all its elements, which need no copies beside the
# data), the many-feature fit 0.25 (its residuals are held anyway; a cut holds a
# quarter of them at most, which keeps its peak at 400,000 features where it was, while
# half of them raised it by 0.2 times the data). `collect(n)` is told of the work of
# every evaluation over n elements.
root_evaluator <- function(residuals, codes, nc, code, counts, cut, collect = NULL) {
  held <- NULL      # the codes whose elements are held (NULL: all)
  slot <- NULL      # per code, its position among those held (0: not held)
  e_r <- e_c <- NULL
  function(x, ix) {
    pos <- if (is.null(held)) ix else slot[ix]
    if (!all(pos > 0L)) {
      # codes whose elements are no longer held (another phase of the search)
      held <<- slot <<- e_r <<- e_c <<- NULL
      pos <- ix
    }
    n_held <- if (is.null(held)) nc else length(held)
    if (length(ix) < cut * n_held) {
      mark <- logical(n_held)
      mark[pos] <- TRUE
      local <- integer(n_held)
      local[pos] <- seq_along(ix)
      if (is.null(held)) {
        keep <- which(mark[codes])
        e_c <<- local[codes[keep]]
        e_r <<- residuals()[keep]
      } else {
        keep <- which(mark[e_c])
        e_c <<- local[e_c[keep]]
        e_r <<- e_r[keep]
      }
      rm(keep)
      held <<- ix
      slot <<- integer(nc)
      slot[ix] <<- seq_along(ix)
      n_held <- length(ix)
      pos <- seq_along(ix)
    }
    every <- length(ix) == n_held
    if (every) {
      xh <- x
    } else {
      xh <- double(n_held)
      xh[pos] <- x
    }
    sdinv <- exp(-xh / 2)
    # (one expression, whose temporaries R reuses: a single element-length vector)
    if (is.null(held)) {
      n_h <- counts
      s <- robust_sums(function() (residuals() * sdinv[codes])^2, codes, nc, code, n_h)
      if (!is.null(collect)) collect(6 * length(codes))
    } else {
      n_h <- counts[held]
      s <- robust_sums(function() (e_r * sdinv[e_c])^2, e_c, n_held, code, n_h)
      if (!is.null(collect)) collect(6 * length(e_c))
    }
    if (!every) s <- lapply(s, `[`, pos)
    D <- s$A - (if (every) n_h else counts[ix])
    list(D = D, A = s$A, B = s$B, n_in = s$n_in, n_hi = s$n_hi,
         bad = !is.finite(D) | !is.finite(s$B))
  }
}

# The search of vm_group_roots() for any number of codes at once (a group of the
# one-response fit, or a feature and group of the many-feature fit), each code at its
# own x: at(x, ix) evaluates the score D = A - n, A, B, n_in and n_hi of the codes at
# positions ix at their x and marks in `bad` those whose score or B is not finite;
# fail(bad, why) is called with the codes (of all of them) whose search cannot go on
# ("score": not finite; "zero": every residual is 0; "bracket": no bracket in 4000
# probes) and returns the codes that leave the search (or stops). n are the sizes of
# the codes' groups, `biweight` whether the score is the biweight's. Returns the new x
# and the codes found undefined.
# Each phase works on the codes still in it alone: its state is held for them, and a
# code that leaves the phase (solved, bracketed, undefined or failed) takes what the
# rest of the search needs of it into the vectors of all the codes and leaves the
# state, so that the work of a probe is that of the codes still searching.
group_roots <- function(at, x0, active, n, biweight, fail) {
  nc <- length(x0)
  env <- environment()
  cut_state <- function(state, keep) {
    keep <- which(keep)
    for (v in state) assign(v, get(v, envir = env)[keep], envir = env)
  }
  gone_all <- logical(nc)
  # the codes of `ix` that leave the search for good as fail() says
  fail_ix <- function(bad, ix, why) {
    if (!any(bad, na.rm = TRUE) && !anyNA(bad)) return(logical(length(bad)))
    bf <- logical(nc)
    bf[ix] <- bad
    g <- fail(bf, why)
    gone_all <<- gone_all | g
    g[ix]
  }
  x <- x0
  undefined <- logical(nc)
  found <- logical(nc)
  lo <- hi <- Dlo <- Dhi <- Blo <- Bhi <- rep(NA_real_, nc)
  ix <- which(active)
  e <- at(x0[ix], ix)
  gone <- fail_ix(e$bad, ix, "score")
  gone <- gone | fail_ix(!gone & !(e$A > 0) & e$n_hi == 0, ix, "zero")
  keep <- !(gone | e$D == 0)
  keep[is.na(keep)] <- FALSE
  # a code whose Newton step from x0 is at most 2^-30 (where the score falls) takes it
  # and is solved: the root lies within about the square of that step, as in the
  # bracket (the start is the previous root, so this is every code whose locations
  # have all but stopped moving)
  near <- keep & e$B > 0 & abs(2 * e$D / e$B) <= 2^-30
  near[is.na(near)] <- FALSE
  if (any(near)) {
    at_n <- ix[near]
    x[at_n] <- x0[at_n] + 2 * e$D[near] / e$B[near]
    keep <- keep & !near
  }
  pt <- list(ix = ix[keep], x = x0[ix[keep]], D = e$D[keep], B = e$B[keep], A = e$A[keep],
             n_hi = e$n_hi[keep], n_in = e$n_in[keep])
  # Newton's method where it has all but converged (the biweight's score can have
  # several roots), and for Huber's (one root) wherever its steps are at most 1: a
  # code whose Newton step from x0 is at most `small` (with B > 0) takes Newton steps
  # while each is at most `small` with B > 0 and, once it has points of both signs of D
  # (a bracket), stays strictly inside them, until D = 0 or a step of at most 2^-30
  # (taken). A code that leaves these conditions goes on from its last point: with a
  # bracket to the steps in it, else to the scan.
  small <- if (biweight) 2^-8 else 1
  quick <- pt$B > 0 & abs(2 * pt$D / pt$B) <= small
  quick[is.na(quick)] <- FALSE
  if (any(quick)) {
    # (the state of the codes in Newton's method is their point, D and B; their
    # brackets are held in those of all the codes)
    q <- lapply(pt[c("ix", "x", "D", "B")], `[`, which(quick))
    pt <- lapply(pt, `[`, which(!quick))
    hand_ix <- integer()
    hand_x <- double()
    for (step in 1:30) {
      delta <- 2 * q$D / q$B
      xn <- q$x + delta
      b_lo <- lo[q$ix]
      has <- !is.na(b_lo)
      go <- q$B > 0 & abs(delta) <= small
      if (any(has)) go <- go & (!has | (xn > b_lo & xn < hi[q$ix]))
      go[is.na(go)] <- FALSE
      if (step == 30L) go[] <- FALSE
      if (!all(go)) {
        br <- !go & has
        if (any(br)) found[q$ix[br]] <- TRUE
        nb <- which(!go & !has)
        if (length(nb)) {
          hand_ix <- c(hand_ix, q$ix[nb])
          hand_x <- c(hand_x, q$x[nb])
        }
        w <- which(go)
        q <- lapply(q, `[`, w)
        xn <- xn[w]
        has <- has[w]
        if (!length(w)) break
      }
      ev <- at(xn, q$ix)
      gone <- fail_ix(ev$bad, q$ix, "score")
      # solved: D = 0, or a Newton step of at most 2^-30 (taken)
      zero <- ev$D == 0
      near <- ev$B > 0 & abs(2 * ev$D / ev$B) <= 2^-30
      zero[is.na(zero)] <- FALSE
      near[is.na(near)] <- FALSE
      if (any(gone)) {
        zero <- zero & !gone
        near <- near & !gone
      }
      near <- near & !zero
      if (any(zero)) x[q$ix[zero]] <- xn[zero]
      if (any(near)) x[q$ix[near]] <- xn[near] + 2 * ev$D[near] / ev$B[near]
      pos <- ev$D > 0
      neg <- ev$D < 0
      pos[is.na(pos)] <- FALSE
      neg[is.na(neg)] <- FALSE
      # the bracket: a new one where D changes sign (the earlier point its other end),
      # else the end of the new point's sign
      to_pos <- !has & pos & q$D < 0
      to_neg <- !has & neg & q$D > 0
      if (any(to_neg)) {
        at_b <- q$ix[to_neg]
        lo[at_b] <- q$x[to_neg]
        Dlo[at_b] <- q$D[to_neg]
        Blo[at_b] <- q$B[to_neg]
      }
      if (any(to_pos)) {
        at_b <- q$ix[to_pos]
        hi[at_b] <- q$x[to_pos]
        Dhi[at_b] <- q$D[to_pos]
        Bhi[at_b] <- q$B[to_pos]
      }
      up_lo <- to_pos | (has & pos)
      up_hi <- to_neg | (has & neg)
      if (any(up_lo)) {
        at_b <- q$ix[up_lo]
        lo[at_b] <- xn[up_lo]
        Dlo[at_b] <- ev$D[up_lo]
        Blo[at_b] <- ev$B[up_lo]
      }
      if (any(up_hi)) {
        at_b <- q$ix[up_hi]
        hi[at_b] <- xn[up_hi]
        Dhi[at_b] <- ev$D[up_hi]
        Bhi[at_b] <- ev$B[up_hi]
      }
      stay <- !(gone | zero | near)
      q <- if (all(stay)) list(ix = q$ix, x = xn, D = ev$D, B = ev$B) else {
        w <- which(stay)
        list(ix = q$ix[w], x = xn[w], D = ev$D[w], B = ev$B[w])
      }
      if (!length(q$ix)) break
    }
    # the codes that go on to the scan, evaluated again at their points (the same sums)
    if (length(hand_ix)) {
      o <- order(hand_ix)
      hand_ix <- hand_ix[o]
      hand_x <- hand_x[o]
      eh <- at(hand_x, hand_ix)
      pt <- Map(c, pt, list(ix = hand_ix, x = hand_x, D = eh$D, B = eh$B, A = eh$A,
                            n_hi = eh$n_hi, n_in = eh$n_in))
      o <- order(pt$ix)
      pt <- lapply(pt, `[`, o)
    }
  }
  # the scan's state, for the codes scanning (from x0, or from where Newton's method
  # left them)
  ix <- pt$ix
  xs0 <- pt$x
  nw <- n[ix]
  D0 <- pt$D
  B0 <- pt$B
  xu <- xd <- xs0
  Du <- Dd <- D0
  Bu <- Bd <- B0
  end_u <- D0 < 0 & pt$n_hi == 0
  end_d <- biweight & 16 / 3 * pt$n_in < nw
  end_u[is.na(end_u)] <- FALSE
  end_d[is.na(end_d)] <- FALSE
  first_u <- first_d <- rep(TRUE, length(ix))
  up <- D0 > 0
  up[is.na(up)] <- FALSE
  best_x <- xs0
  best_A <- pt$A
  # (the biweight's first probe: the Newton step itself where it is at most 2^-8,
  # twice over beyond that)
  newton0 <- ifelse(B0 > 0, 2 * D0 / B0, NA_real_)
  wide <- which(!(abs(newton0) <= 2^-8))
  newton0[wide] <- 2 * newton0[wide]
  rm(D0, B0)
  scan_state <- c("ix", "xs0", "nw", "xu", "xd", "Du", "Dd", "Bu", "Bd", "end_u", "end_d",
                  "first_u", "first_d", "up", "best_x", "best_A", "newton0")
  scanning <- TRUE
  for (probe in 1:4000) {
    und <- end_u & end_d
    if (any(und)) {
      undefined[ix[und]] <- TRUE
      x[ix[und]] <- best_x[und]
      cut_state(scan_state, !und)
    }
    if (!length(ix)) {
      scanning <- FALSE
      break
    }
    up[end_d] <- TRUE
    up[end_u] <- FALSE
    # the step from the end moving: the Newton point first, else the scan's width
    dn <- !up
    xp <- xd - pmax.int(0.25, (xs0 - xd - 32) / 128)
    xp[up] <- (xu + pmax.int(0.25, (xu - xs0 - 32) / 128))[up]
    if (biweight) {
      nu <- which(up & first_u & is.finite(newton0) & newton0 > 0)
      nd <- which(dn & first_d & is.finite(newton0) & newton0 < 0)
      xp[nu] <- xu[nu] + pmin.int(newton0[nu], 0.25)
      xp[nd] <- xd[nd] - pmin.int(-newton0[nd], 0.25)
    } else {
      # Huber's score falls in x (one root): every probe is the Newton point of the end
      # moving taken twice over, at most 4 away
      su <- 4 * Du / Bu
      sd <- 4 * Dd / Bd
      nu <- which(up & Bu > 0 & is.finite(su) & su > 0)
      nd <- which(dn & Bd > 0 & is.finite(sd) & sd < 0)
      xp[nu] <- xu[nu] + pmin.int(su[nu], 4)
      xp[nd] <- xd[nd] - pmin.int(-sd[nd], 4)
    }
    e <- at(xp, ix)
    gone <- fail_ix(e$bad, ix, "score")
    if (any(gone)) {
      ok <- !gone
      cut_state(c(scan_state, "xp", "dn"), ok)
      e <- lapply(e, `[`, ok)
      if (!length(ix)) {
        scanning <- FALSE
        break
      }
    }
    more <- e$A > best_A
    more[is.na(more)] <- FALSE
    best_x[more] <- xp[more]
    best_A[more] <- e$A[more]
    zero <- e$D == 0
    zero[is.na(zero)] <- FALSE
    # a probe whose Newton step (where the score falls) is at most 2^-30 takes it, as
    # at x0
    near <- !zero & e$B > 0 & abs(2 * e$D / e$B) <= 2^-30
    near[is.na(near)] <- FALSE
    if (any(near)) x[ix[near]] <- xp[near] + 2 * e$D[near] / e$B[near]
    bu <- up & !zero & !near & Du > 0 & e$D < 0
    bu[is.na(bu)] <- FALSE
    bd <- !up & !zero & !near & Dd < 0 & e$D > 0
    bd[is.na(bd)] <- FALSE
    if (any(zero)) x[ix[zero]] <- xp[zero]
    if (any(bu)) {
      at_b <- ix[bu]
      lo[at_b] <- xu[bu]
      Dlo[at_b] <- Du[bu]
      Blo[at_b] <- Bu[bu]
      hi[at_b] <- xp[bu]
      Dhi[at_b] <- e$D[bu]
      Bhi[at_b] <- e$B[bu]
    }
    if (any(bd)) {
      at_b <- ix[bd]
      hi[at_b] <- xd[bd]
      Dhi[at_b] <- Dd[bd]
      Bhi[at_b] <- Bd[bd]
      lo[at_b] <- xp[bd]
      Dlo[at_b] <- e$D[bd]
      Blo[at_b] <- e$B[bd]
    }
    xu[up] <- xp[up]
    Du[up] <- e$D[up]
    Bu[up] <- e$B[up]
    xd[dn] <- xp[dn]
    Dd[dn] <- e$D[dn]
    Bd[dn] <- e$B[dn]
    eu <- up & e$D < 0 & e$n_hi == 0
    ed <- dn & biweight & 16 / 3 * e$n_in < nw
    eu[is.na(eu)] <- FALSE
    ed[is.na(ed)] <- FALSE
    end_u <- end_u | eu
    end_d <- end_d | ed
    first_u <- first_u & dn
    first_d <- first_d & up
    up[up & !end_d] <- FALSE
    up[dn & !end_u] <- TRUE
    out <- zero | near | bu | bd
    if (any(out)) {
      found[ix[bu | bd]] <- TRUE
      cut_state(scan_state, !out)
    }
  }
  still <- logical(nc)
  if (scanning) still[ix] <- TRUE
  fail_ix(still, seq_len(nc), "bracket")
  # Newton in the bracket: from the end with the smaller |D|, else from either end
  ix <- which(found & !gone_all)
  lo <- lo[ix]
  hi <- hi[ix]
  Dlo <- Dlo[ix]
  Dhi <- Dhi[ix]
  Blo <- Blo[ix]
  Bhi <- Bhi[ix]
  from_lo <- abs(Dlo) <= abs(Dhi)
  xc <- ifelse(from_lo, lo, hi)
  Dc <- ifelse(from_lo, Dlo, Dhi)
  Bc <- ifelse(from_lo, Blo, Bhi)
  # the Newton step from x0 (at the codes `at`) and whether it stays inside the bracket
  inside <- function(x0, D, B, at = TRUE) {
    delta <- 2 * D / B
    xn <- x0 + delta
    ok <- is.finite(delta) & B > 0 & xn > lo[at] & xn < hi[at]
    ok[is.na(ok)] <- FALSE
    list(delta = delta, xn = xn, ok = ok)
  }
  newton_state <- c("ix", "xc", "Dc", "Bc", "lo", "hi", "Dlo", "Dhi", "Blo", "Bhi")
  for (step in 1:200) {
    if (!length(ix)) break
    nt <- inside(xc, Dc, Bc)
    # where it does not, the step from either end of the bracket that stays inside
    for (end in list(list(lo, Dlo, Blo), list(hi, Dhi, Bhi))) {
      out <- which(!nt$ok)
      if (!length(out)) break
      other <- inside(end[[1]][out], end[[2]][out], end[[3]][out], out)
      use <- out[other$ok]
      nt$delta[use] <- other$delta[other$ok]
      nt$xn[use] <- other$xn[other$ok]
      nt$ok[use] <- TRUE
    }
    last <- nt$ok & abs(nt$delta) <= 2^-30
    last[is.na(last)] <- FALSE
    x[ix[last]] <- nt$xn[last]
    # an end that is the root to rounding: its Newton step is below an ulp of it
    for (end in list(list(lo, Dlo, Blo), list(hi, Dhi, Bhi))) {
      rest <- which(!last)
      xe <- end[[1]][rest]
      Be <- end[[3]][rest]
      delta <- 2 * end[[2]][rest] / Be
      at_end <- is.finite(delta) & Be > 0 & xe + delta == xe
      at_end[is.na(at_end)] <- FALSE
      x[ix[rest[at_end]]] <- xe[at_end]
      last[rest[at_end]] <- TRUE
    }
    rest <- which(!last)
    lr <- lo[rest]
    hr <- hi[rest]
    tight <- (hr - lr) <= 8 * .Machine$double.eps * pmax.int(1, abs(lr), abs(hr))
    tight[is.na(tight)] <- FALSE
    x[ix[rest[tight]]] <- xc[rest[tight]]
    last[rest[tight]] <- TRUE
    pending <- !last
    if (!all(pending)) {
      cut_state(newton_state, pending)
      nt <- lapply(nt, `[`, pending)
      if (!length(ix)) break
    }
    xp <- nt$xn
    xp[!nt$ok] <- lo[!nt$ok] / 2 + hi[!nt$ok] / 2
    e <- at(xp, ix)
    gone <- fail_ix(e$bad, ix, "score")
    zero <- !gone & e$D == 0
    zero[is.na(zero)] <- FALSE
    x[ix[zero]] <- xp[zero]
    stay <- !gone & !zero
    pos <- stay & e$D > 0
    neg <- stay & e$D < 0
    pos[is.na(pos)] <- FALSE
    neg[is.na(neg)] <- FALSE
    lo[pos] <- xp[pos]
    Dlo[pos] <- e$D[pos]
    Blo[pos] <- e$B[pos]
    hi[neg] <- xp[neg]
    Dhi[neg] <- e$D[neg]
    Bhi[neg] <- e$B[neg]
    xc <- xp
    Dc <- e$D
    Bc <- e$B
    if (!all(stay)) cut_state(newton_state, stay)
  }
  x[ix] <- xc
  list(gamma = x, undefined = undefined)
}

# One safeguarded Newton step of a variance model with a design Z at gamma. A direction
# that is not a descent direction of the objective (the biweight's information need not
# be positive definite) is replaced by the score itself; no log-variance moves by more
# than 2; and the step is halved until the objective does not increase (beyond 8 eps of
# the size of its terms), unless it is already below the tolerance. `fx` holds the data
# of the step: code (0 plain, 1 Huber, 2 biweight), counts, K, tol, and the group codes,
# data z and locations m (the residuals are z - m) or the per-group sums of squares rss.
# Returns the step and the sums A of the groups at gamma (for vm_sinking()).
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
  if (big > fx$tol) {
    f0 <- vm_objective(fx, vm_eta(vm, gamma))
    allowance <- 8 * .Machine$double.eps * ksum(cur$size)
    for (half in 1:40) {
      f1 <- vm_objective(fx, vm_eta(vm, gamma + step))
      if (is.finite(f1) && f1 <= f0 + allowance) break
      step <- step / 2
    }
  }
  list(step = step, A = cur$A)
}

# The groups of a biweight's design whose variances sink. A group none of whose
# residuals has a weight in the variance model (A_g = 0: every |t| beyond the rejection
# point 6, or t = 0) adds 6 n_g + n_g eta_g / 2 to the objective, which falls without
# bound as eta_g does, and its location has no weight either (the locations' constant
# is below 6): nothing in the group stops a descent of its variance, only the other
# groups that share its parameters. A group sinks when its eta_g has fallen by more
# than vm_sink_depth below where it lost its last weight (its variance is then e^30
# times below the one at which its last residual left the band): its descent has
# passed every root of its score that it could meet, and heads to a variance of 0.
# Huber's terms grow without bound as a variance falls (unless every residual is 0),
# so that its variances never sink.
# Per code (K per feature): the sums A at eta_old, the group sizes, the log-variances
# before and after the step, and `lost_at`, the log-variance at which each code lost
# its last weight (NA while it has one). Returns the new `lost_at` and the codes that
# sink.
vm_sinking <- function(code, A, counts, eta_old, eta, lost_at) {
  if (code != 2L) return(list(lost_at = lost_at, sink = logical(length(A))))
  none <- A == 0 & counts > 0
  none[is.na(none)] <- FALSE
  lost_at[!none] <- NA_real_
  fresh <- none & is.na(lost_at)
  lost_at[fresh] <- eta_old[fresh]
  sink <- none & eta < lost_at - vm_sink_depth
  sink[is.na(sink)] <- FALSE
  list(lost_at = lost_at, sink = sink)
}

# The fall of a log-variance without weight that is taken for a sinking variance.
vm_sink_depth <- 30

# The start from the groups' scaled MADs, projected on the design, can lie below every
# root of a group's score: a group of near-ties has a tiny MAD, the variance that it
# shares with a wider group starts below the wider group's residuals, its score is
# negative there, and the descent of the objective goes down, away from the roots above
# (on 20,000 features of 24 observations in four groups with 2% outliers, 59 features
# sank so, of which 7 had been taken as converged at variances of 0).
#
# The log-variance of every group at which a feature whose variance sank starts again,
# from the group medians, at its restart `n` (1 or 2; it stops where one sinks after
# the second): from the largest of its groups' starting variances (the scaled MADs, the
# largest `mad` of them), and then from above every root of the groups' scores, where
# each |t| is below sqrt(12) at the largest group range `range` (each psi(t) t, and so
# each A_g, then falls as the variance grows, so that the score of a group has no root
# above: the descent meets the uppermost one). The same for one feature or many
# (vectors of their `mad` and `range`).
vm_restart_at <- function(n, mad, range) {
  ifelse(n == 1L, 2 * log(mad), 2 * log(range) - log(12))
}

# The objective F at eta, for the line search of a design: for a robust fit its rho
# part by the objective kernel on the standardized residuals (at scale 1 with the
# constants 2.5 or 6; the biweight's rho scaled by 6), one pass and no per-group sums.
vm_objective <- function(fx, eta) {
  half_eta <- ksum(fx$counts * eta / 2)
  if (fx$code == 0L) return(ksum(fx$rss / exp(eta)) / 2 + half_eta)
  obj <- .Call(C_Robustobj, if (is.null(fx$sw))
    .Call(C_resid, fx$z, fx$group, fx$m) * exp(-eta / 2)[unclass(fx$group)] else
    (.Call(C_resid, fx$z, fx$group, fx$m) * fx$sw) * exp(-eta / 2)[unclass(fx$group)],
    1, if (fx$code == 1L) 2.5 else 6, fx$code)
  obj * obj * (if (fx$code == 1L) 1 else 6) + half_eta
}
