# The variance models of the many-feature fit: fit_ls_groups(), fit_ls_design() and
# fit_robust_varmodel() of oneway.R with fit-varmodel.R's Newton steps, for every
# feature at once. Per-group quantities are per code (feature and group, K per feature,
# a K x p matrix read as a vector), the per-group sums of the steps are group sums over
# all elements with the codes fg, and the design's score and information are formed for
# every feature in the order of operations of the one-response fit (with the reference
# BLAS, whose matrix products add their terms in index order). The one step that
# differs is the solution of the q x q Newton system of a design, which is Gaussian
# elimination with partial pivoting here and LAPACK's LU there: the steps agree to
# rounding, and Newton's convergence leaves the fitted variances equal to about 1e-15.

# The variance model of the features: the design and, per feature, the offset of eta
# (variance_model_setup() with each feature's unit).
features_vm <- function(st, std) {
  log_unit <- 2 * std$unit * log(2)
  if (st$model$type == "group")
    return(list(type = "group", off = 0, log_unit = log_unit))
  Z <- st$model$Z
  qz <- qr(Z)
  one <- rep(1, nrow(Z))
  ones <- qr.coef(qz, one)
  has_const <- max(abs(drop(Z %*% ones) - one)) <= 1e-9
  list(type = "design", Z = Z, qr = qz, has_const = has_const,
       off = if (has_const) rep(0, length(log_unit)) else -log_unit,
       ones = if (has_const) ones, log_unit = log_unit)
}

# eta (K x p, as a vector) from gamma (K x p for "group", q x p for a design).
features_eta <- function(vm, gamma, K) {
  if (vm$type == "group") return(gamma)
  as.vector(vm$Z %*% gamma) + rep(vm$off, each = K)
}

# vm_gamma_start() of every feature from starting log-variances per code.
features_gamma_start <- function(vm, log_sigma2, K) {
  if (vm$type == "group") return(log_sigma2)
  qr.coef(vm$qr, matrix(log_sigma2, K) - rep(vm$off, each = K))
}

# vm_gamma_out(): gamma in the units of y, a features' matrix (q x p or K x p).
features_gamma_out <- function(vm, gamma, K) {
  if (vm$type == "group") return(matrix(gamma + rep(vm$log_unit, each = K), K))
  if (!vm$has_const) return(gamma)
  gamma + outer(vm$ones, vm$log_unit)
}

# vm_robust_sums() per code: the sums of rho(t), psi(t) t and psi'(t) t^2 + psi(t) t
# over t = r / sigma, in the expanded forms of the one-response fit (Huber: I inside the
# band, O beyond it; biweight: v = t^2 / 36 inside, 0 beyond). A t that is not a number
# (a variance that is no longer finite) makes its sums NA, and its feature's step fails.
features_robust_sums <- function(r, d, pK, sdinv, code, counts = NULL) {
  t2 <- r * .Call(C_fittedvalue, d$zero, sdinv, d$fg)
  t2 <- t2 * t2
  fg <- d$fg
  if (code == 1L) {
    out <- which(t2 > 6.25)
    g_out <- fg[out]
    q_out <- 2.5 * sqrt(t2[out])
    t2[out] <- 0
    I <- code_sum(t2, fg, pK)
    rm(t2)
    O <- code_sum(q_out, g_out, pK)
    return(list(R = I / 2 + (O - 3.125 * tabulate(g_out, pK)), A = I + O, B = 2 * I + O,
                n_in = double(pK), n_hi = double(pK)))
  }
  v <- t2 / 36
  rm(t2)
  out <- which(v > 1)
  g_out <- fg[out]
  n_hi <- n_in <- NULL
  if (!is.null(counts)) {
    n_hi <- tabulate(fg[which(v > 1 / 3)], pK)
    n_in <- counts - tabulate(g_out, pK) - tabulate(fg[which(v == 0)], pK)
  }
  v[out] <- 0
  A <- 36 * code_sum(v * (1 - v)^2, fg, pK)
  B <- 72 * code_sum((((3 * v - 4) * v + 1) * v), fg, pK)
  R <- 6 * code_sum(((v - 3) * v + 3) * v, fg, pK) + 6 * tabulate(g_out, pK)
  list(R = R, A = A, B = B, n_in = n_in, n_hi = n_hi)
}

# vm_terms() per code: the objective terms, their size, A and B.
features_vm_terms <- function(fx, eta) {
  if (fx$code == 0L) {
    a <- fx$rss / exp(eta)
    half_eta <- fx$counts * eta / 2
    return(list(f = a / 2 + half_eta, size = a / 2 + abs(half_eta), A = a, B = 2 * a))
  }
  s <- features_robust_sums(fx$r, fx$d, fx$pK, exp(-eta / 2), fx$code)
  half_eta <- fx$counts * eta / 2
  list(f = s$R + half_eta, size = s$R + abs(half_eta), A = s$A, B = s$B)
}

# vm_group_roots() for every feature at once: per code (feature and group), the root
# of the group's robust score at the locations held, found by the same bracketing scan
# and bracketed Newton steps, every evaluation one pass over the residuals of all
# features (each code at its own log-variance). Where the one-response fit stops (a
# score that is not finite, a group whose residuals are all 0, no bracket in 4000
# probes), the feature is marked `failed` and its codes leave the search. `active`
# (per code) are the groups not undefined earlier; the others keep x0.
features_group_roots <- function(fx, x0, active) {
  K <- fx$K
  pK <- fx$pK
  n <- fx$counts
  p <- pK %/% K
  failed <- rep(FALSE, p)
  fail_codes <- function(bad) {
    bad[is.na(bad)] <- TRUE
    f <- .colSums(matrix(bad, K), K, p) > 0
    failed <<- failed | f
    rep(f, each = K)
  }
  at <- function(x) {
    s <- features_robust_sums(fx$r, fx$d, pK, exp(-x / 2), fx$code, counts = n)
    D <- s$A - n
    list(D = D, A = s$A, B = s$B, n_in = s$n_in, n_hi = s$n_hi,
         bad = active & (!is.finite(D) | !is.finite(s$B)))
  }
  biweight <- fx$code == 2L
  e0 <- at(x0)
  gone <- fail_codes(e0$bad | (active & !(e0$A > 0) & e0$n_hi == 0))
  x <- x0
  done <- !active | gone | e0$D == 0
  done[is.na(done)] <- TRUE
  undefined <- logical(pK)
  xu <- xd <- x0
  Du <- Dd <- e0$D
  Bu <- Bd <- e0$B
  end_u <- e0$D < 0 & e0$n_hi == 0
  end_d <- biweight & 16 / 3 * e0$n_in < n
  end_u[is.na(end_u)] <- FALSE
  end_d[is.na(end_d)] <- FALSE
  first_u <- first_d <- rep(TRUE, pK)
  up <- e0$D > 0
  up[is.na(up)] <- FALSE
  best_x <- x0
  best_A <- e0$A
  newton0 <- ifelse(e0$B > 0, 4 * e0$D / e0$B, NA_real_)
  lo <- hi <- Dlo <- Dhi <- Blo <- Bhi <- rep(NA_real_, pK)
  found <- logical(pK)
  for (probe in 1:4000) {
    scan <- !done & !found & !undefined
    undefined <- undefined | (scan & end_u & end_d)
    scan <- scan & !(end_u & end_d)
    if (!any(scan)) break
    up[scan & end_d] <- TRUE
    up[scan & end_u] <- FALSE
    go_u <- scan & up
    go_d <- scan & !up
    width_u <- pmax(0.25, (xu - x0 - 32) / 128)
    width_d <- pmax(0.25, (x0 - xd - 32) / 128)
    step_u <- ifelse(first_u & is.finite(newton0) & newton0 > 0, pmin(newton0, 0.25), width_u)
    step_d <- ifelse(first_d & is.finite(newton0) & newton0 < 0, pmin(-newton0, 0.25), width_d)
    xp <- x
    xp[go_u] <- xu[go_u] + step_u[go_u]
    xp[go_d] <- xd[go_d] - step_d[go_d]
    e <- at(xp)
    gone <- fail_codes(scan & e$bad)
    if (any(gone)) {
      done <- done | gone
      scan <- scan & !gone
      go_u <- go_u & !gone
      go_d <- go_d & !gone
    }
    more <- scan & e$A > best_A
    more[is.na(more)] <- FALSE
    best_x[more] <- xp[more]
    best_A[more] <- e$A[more]
    zero <- scan & e$D == 0
    zero[is.na(zero)] <- FALSE
    x[zero] <- xp[zero]
    done <- done | zero
    bu <- go_u & !zero & Du > 0 & e$D < 0
    bu[is.na(bu)] <- FALSE
    lo[bu] <- xu[bu]
    Dlo[bu] <- Du[bu]
    Blo[bu] <- Bu[bu]
    hi[bu] <- xp[bu]
    Dhi[bu] <- e$D[bu]
    Bhi[bu] <- e$B[bu]
    bd <- go_d & !zero & Dd < 0 & e$D > 0
    bd[is.na(bd)] <- FALSE
    hi[bd] <- xd[bd]
    Dhi[bd] <- Dd[bd]
    Bhi[bd] <- Bd[bd]
    lo[bd] <- xp[bd]
    Dlo[bd] <- e$D[bd]
    Blo[bd] <- e$B[bd]
    found <- found | bu | bd
    xu[go_u] <- xp[go_u]
    Du[go_u] <- e$D[go_u]
    Bu[go_u] <- e$B[go_u]
    xd[go_d] <- xp[go_d]
    Dd[go_d] <- e$D[go_d]
    Bd[go_d] <- e$B[go_d]
    eu <- go_u & e$D < 0 & e$n_hi == 0
    ed <- go_d & biweight & 16 / 3 * e$n_in < n
    eu[is.na(eu)] <- FALSE
    ed[is.na(ed)] <- FALSE
    end_u <- end_u | eu
    end_d <- end_d | ed
    first_u <- first_u & !go_u
    first_d <- first_d & !go_d
    up[go_u & !end_d] <- FALSE
    up[go_d & !end_u] <- TRUE
  }
  fail_codes(!done & !found & !undefined)
  # Newton in the bracket: from the last point, else from either end
  from_lo <- abs(Dlo) <= abs(Dhi)
  xc <- ifelse(from_lo, lo, hi)
  Dc <- ifelse(from_lo, Dlo, Dhi)
  Bc <- ifelse(from_lo, Blo, Bhi)
  pending <- found & !rep(failed, each = K)
  inside <- function(x0, D, B) {
    delta <- 2 * D / B
    xn <- x0 + delta
    ok <- is.finite(delta) & B > 0 & xn > lo & xn < hi
    ok[is.na(ok)] <- FALSE
    list(delta = delta, xn = xn, ok = ok)
  }
  for (step in 1:200) {
    if (!any(pending)) break
    nt <- inside(xc, Dc, Bc)
    for (end in list(list(lo, Dlo, Blo), list(hi, Dhi, Bhi))) {
      other <- inside(end[[1]], end[[2]], end[[3]])
      use <- !nt$ok & other$ok
      nt$delta[use] <- other$delta[use]
      nt$xn[use] <- other$xn[use]
      nt$ok[use] <- TRUE
    }
    last <- pending & nt$ok & abs(nt$delta) <= 2^-30
    last[is.na(last)] <- FALSE
    x[last] <- nt$xn[last]
    # an end that is the root to rounding: its Newton step is below an ulp of it
    for (end in list(list(lo, Dlo, Blo), list(hi, Dhi, Bhi))) {
      delta <- 2 * end[[2]] / end[[3]]
      at_end <- pending & !last & is.finite(delta) & end[[3]] > 0 &
        end[[1]] + delta == end[[1]]
      at_end[is.na(at_end)] <- FALSE
      x[at_end] <- end[[1]][at_end]
      last <- last | at_end
    }
    tight <- pending & !last &
      (hi - lo) <= 8 * .Machine$double.eps * pmax(1, abs(lo), abs(hi))
    tight[is.na(tight)] <- FALSE
    x[tight] <- xc[tight]
    pending <- pending & !last & !tight
    if (!any(pending)) break
    xn <- nt$xn
    xn[!nt$ok] <- lo[!nt$ok] / 2 + hi[!nt$ok] / 2
    xp <- x
    xp[pending] <- xn[pending]
    e <- at(xp)
    gone <- fail_codes(pending & e$bad)
    pending <- pending & !gone
    zero <- pending & e$D == 0
    zero[is.na(zero)] <- FALSE
    x[zero] <- xp[zero]
    pending <- pending & !zero
    pos <- pending & e$D > 0
    neg <- pending & e$D < 0
    pos[is.na(pos)] <- FALSE
    neg[is.na(neg)] <- FALSE
    lo[pos] <- xp[pos]
    Dlo[pos] <- e$D[pos]
    Blo[pos] <- e$B[pos]
    hi[neg] <- xp[neg]
    Dhi[neg] <- e$D[neg]
    Bhi[neg] <- e$B[neg]
    xc[pending] <- xp[pending]
    Dc[pending] <- e$D[pending]
    Bc[pending] <- e$B[pending]
  }
  x[pending] <- xc[pending]
  x[undefined] <- best_x[undefined]
  list(gamma = x, undefined = undefined, failed = failed)
}

# The solutions of the q x q systems H[, , j] x = S[, j], all features at once, by
# Gaussian elimination with partial pivoting; NA for a singular system.
solve_each <- function(H, S) {
  q <- nrow(S)
  n <- ncol(S)
  A <- lapply(seq_len(q), function(i) lapply(seq_len(q), function(j) H[i, j, ]))
  b <- lapply(seq_len(q), function(i) S[i, ])
  cols <- seq_len(n)
  for (c in seq_len(q)) {
    piv <- rep(c, n)
    best <- abs(A[[c]][[c]])
    for (i in seq_len(q)[-seq_len(c)]) {
      cand <- abs(A[[i]][[c]])
      take <- !is.na(cand) & (is.na(best) | cand > best)
      piv[take] <- i
      best[take] <- cand[take]
    }
    for (i in seq_len(q)[-seq_len(c)]) {
      sw <- piv == i
      if (!any(sw)) next
      for (j in seq_len(q)) {
        tmp <- A[[c]][[j]][sw]
        A[[c]][[j]][sw] <- A[[i]][[j]][sw]
        A[[i]][[j]][sw] <- tmp
      }
      tmp <- b[[c]][sw]
      b[[c]][sw] <- b[[i]][sw]
      b[[i]][sw] <- tmp
    }
    for (i in seq_len(q)[-seq_len(c)]) {
      l <- A[[i]][[c]] / A[[c]][[c]]
      for (j in c:q) A[[i]][[j]] <- A[[i]][[j]] - l * A[[c]][[j]]
      b[[i]] <- b[[i]] - l * b[[c]]
    }
  }
  x <- vector("list", q)
  for (i in rev(seq_len(q))) {
    acc <- b[[i]]
    for (j in seq_len(q)[-seq_len(i)]) acc <- acc - A[[i]][[j]] * x[[j]]
    x[[i]] <- acc / A[[i]][[i]]
  }
  out <- do.call(rbind, x)
  out[, !is.finite(colSums(out))] <- NA
  out
}

# vm_newton_step() of a design for every feature in `fx` at gamma: the safeguarded
# Newton step, and which features' scores are not finite.
features_newton_step <- function(vm, fx, gamma, K) {
  cur <- features_vm_terms(fx, features_eta(vm, gamma, K))
  S_g <- cur$A - fx$counts
  p <- length(S_g) %/% K
  failed <- .colSums(matrix(!is.finite(S_g) | !is.finite(cur$B), K), K, p) > 0
  Z <- vm$Z
  q <- ncol(Z)
  Sm <- matrix(S_g, K)
  Bm <- matrix(cur$B, K)
  S <- crossprod(Z, Sm)
  H <- array(0, c(q, q, p))
  for (i in seq_len(q)) for (j in seq_len(q)) {
    acc <- double(p)
    for (g in seq_len(K)) acc <- acc + Z[g, i] * (Z[g, j] * Bm[g, ])
    H[i, j, ] <- acc
  }
  step <- 2 * solve_each(H, S)
  dir <- double(p)
  for (i in seq_len(q)) dir <- dir + S[i, ] * step[i, ]
  use_S <- is.na(dir) | !(dir > 0)
  step[, use_S] <- S[, use_S]
  big <- column_max(abs(step))
  cap <- which(big > 2)
  step[, cap] <- step[, cap] * rep(2 / big[cap], each = q)
  f0 <- features_objective(fx, features_eta(vm, gamma, K), K)
  allowance <- 8 * .Machine$double.eps * column_sums(matrix(cur$size, K))
  # a step already below the tolerance is taken as it is
  todo <- !failed & !(big <= fx$tol)
  todo[is.na(todo)] <- FALSE
  for (half in 1:40) {
    if (!any(todo)) break
    f1 <- features_objective(fx, features_eta(vm, gamma + step, K), K)
    ok <- is.finite(f1) & f1 <= f0 + allowance
    ok[is.na(ok)] <- FALSE
    todo <- todo & !ok
    if (!any(todo)) break
    step[, todo] <- step[, todo] / 2
  }
  list(step = step, failed = failed)
}

# vm_objective() of every feature at eta, for the line search of a design: the sum of
# n_g eta_g / 2 and, for a robust fit, the objective kernel's rho part on the
# standardized residuals (at scale 1 with the constant 2.5 or 6, the biweight's rho
# scaled by 6), for least squares the sum of rss_g / sigma_g^2, halved.
features_objective <- function(fx, eta, K) {
  half_eta <- column_sums(matrix(fx$counts * eta / 2, K))
  if (fx$code == 0L) return(column_sums(matrix(fx$rss / exp(eta), K)) / 2 + half_eta)
  d <- fx$d
  t <- fx$r * .Call(C_fittedvalue, d$zero, exp(-eta / 2), d$fg)
  p <- length(half_eta)
  obj <- feature_objective(fx$code, t, d, p, rep(1, p), if (fx$code == 1L) 2.5 else 6)
  obj * obj * (if (fx$code == 1L) 1 else 6) + half_eta
}

# The largest absolute step of every feature.
step_size <- function(vm, step, K) {
  if (vm$type == "group") column_max(matrix(abs(step), K)) else column_max(abs(step))
}

# Least squares with one variance per group (fit_ls_groups()): the mean squared
# residuals, in closed form.
features_ls_groups <- function(st, d, std, counts, n_f) {
  K <- st$K
  ls <- features_ls_means(st, d, std, counts)
  sigma2 <- ls$rss / as.vector(counts)
  tiny <- .colSums(matrix(sigma2 == 0, K), K, st$p) > 0
  vm <- features_vm(st, std)
  list(m = ls$m, sigma2 = sigma2, d = sigma2 / as.vector(counts),
       gamma = features_gamma_out(vm, log(sigma2), K), iterations = integer(st$p),
       converged = rep(TRUE, st$p), status = ifelse(tiny, "constant in a group", "ok"),
       r_unit = rep(0, st$p))
}

# Least squares with a design for the log-variances (fit_ls_design()): Newton steps on
# the per-group sums of squares from the log of the pooled variance, per feature until
# its step is at most tol.
features_ls_design <- function(st, d, std, counts, n_f) {
  K <- st$K
  P <- st$p
  ls <- features_ls_means(st, d, std, counts)
  vm <- features_vm(st, std)
  pooled <- column_sums(matrix(ls$rss, K)) / n_f
  gamma <- features_gamma_start(vm, rep(log(pooled), each = K), K)
  status <- rep("ok", P)
  iterations <- integer(P)
  converged <- rep(FALSE, P)
  final <- gamma
  active <- rep(TRUE, P)
  ids <- seq_len(P)
  fx <- list(code = 0L, rss = ls$rss, counts = as.vector(counts), K = K, tol = st$tol)
  vmw <- vm
  for (it in seq_len(st$maxit)) {
    ns <- features_newton_step(vmw, fx, gamma, K)
    gamma <- gamma + ns$step
    done <- !ns$failed & step_size(vmw, ns$step, K) <= st$tol
    status[ids[ns$failed]] <- "variance model failed"
    iterations[ids] <- it
    last <- it == st$maxit
    fin <- done | (last & !ns$failed)
    final[, ids[fin]] <- gamma[, fin]
    converged[ids[done]] <- TRUE
    keep <- !done & !ns$failed
    if (!any(keep) || last) {
      status[ids[keep]] <- "no convergence"
      break
    }
    if (!all(keep)) {
      ids <- ids[keep]
      gamma <- gamma[, keep, drop = FALSE]
      kc <- rep(keep, each = K)
      fx$rss <- fx$rss[kc]
      fx$counts <- fx$counts[kc]
      vmw$off <- vmw$off[keep]
    }
  }
  sigma2 <- exp(features_eta(vm, final, K))
  list(m = ls$m, sigma2 = sigma2, d = sigma2 / as.vector(counts),
       gamma = features_gamma_out(vm, final, K), iterations = iterations,
       converged = converged, status = status, r_unit = rep(0, P))
}

# IRLS with group variances from the variance model (fit_robust_varmodel()): from m = 0
# and the log of each group's scaled MAD of z, the weights of t = r / sigma_g at scale
# 1, the weighted locations, the residuals, then the variances (for "group" each
# group's root of its robust score at these locations, for a design one safeguarded
# Newton step of the robust variance model); per feature
# until every location changes by at most tol * sigma_g and every parameter by at most
# tol. The working vectors are cut down as in features_robust().
features_robust_varmodel <- function(st, d, std, counts, n_f) {
  K <- st$K
  P <- st$p
  vm <- features_vm(st, std)
  grp <- vm$type == "group"
  mads <- code_order_stats(abs(d$z), d$fg, as.vector(counts))$median / stats::qnorm(0.75)
  tied <- mads == 0
  mads[tied] <- std$range[tied] / 2
  gamma <- features_gamma_start(vm, 2 * log(mads), K)
  vmw <- vm
  eta <- features_eta(vmw, gamma, K)
  m <- double(P * K)
  r <- d$z
  all_elements <- d
  d$ids <- seq_len(P)
  status <- rep("ok", P)
  iterations <- integer(P)
  converged <- rep(FALSE, P)
  loc <- rep(NA_real_, P * K)
  final <- if (grp) rep(NA_real_, P * K) else matrix(NA_real_, nrow(gamma), P)
  undefined <- rep(FALSE, P * K)
  undefined_w <- logical(P * K)
  active <- rep(TRUE, P)
  cnt <- as.vector(counts)
  n_w <- n_f
  for (it in seq_len(st$maxit)) {
    p <- length(d$ids)
    pK <- p * K
    sdinv <- exp(-eta / 2)
    w <- group_weights(st$code, r, sdinv, st$k, d)
    sw <- code_sum(w, d$fg, pK)
    m_new <- code_sum(w * d$z, d$fg, pK) / sw
    lost <- !(sw > 0)
    m_new[lost] <- m[lost]
    r <- .Call(C_resid, d$z, d$fg, m_new)
    fx <- list(code = st$code, counts = cnt, K = K, r = r, d = d, pK = pK, tol = st$tol)
    if (grp) {
      gs <- features_group_roots(fx, gamma, !undefined_w)
      ns <- list(step = gs$gamma - gamma, failed = gs$failed)
      gamma <- gs$gamma
      undefined_w <- undefined_w | gs$undefined
    } else {
      ns <- features_newton_step(vmw, fx, gamma, K)
      gamma <- gamma + ns$step
    }
    eta <- features_eta(vmw, gamma, K)
    done <- active & !ns$failed &
      column_max(matrix(abs(m_new - m) * sdinv, K)) <= st$tol &
      step_size(vmw, ns$step, K) <= st$tol
    done[is.na(done)] <- FALSE
    broke <- active & ns$failed
    if (grp) {
      # A group found without a root at earlier locations is searched once more at the
      # converged locations; where it has one now, its feature iterates on from it.
      recheck <- done & .colSums(matrix(undefined_w, K), K, p) > 0
      if (any(recheck)) {
        act <- undefined_w & rep(recheck, each = K)
        again <- features_group_roots(fx, gamma, act)
        lost_f <- recheck & again$failed
        back <- act & !again$undefined & !rep(again$failed, each = K)
        if (any(back)) {
          gamma[back] <- again$gamma[back]
          undefined_w[back] <- FALSE
          eta <- features_eta(vmw, gamma, K)
          done[.colSums(matrix(back, K), K, p) > 0] <- FALSE
        }
        broke <- broke | lost_f
        done <- done & !lost_f
      }
    }
    last <- it == st$maxit
    ids <- d$ids
    status[ids[broke]] <- "variance model failed"
    iterations[ids[active]] <- it
    finish <- done | (last & active & !broke)
    if (any(finish)) {
      at <- code_index(ids[finish], K)
      here <- code_index(which(finish), K)
      loc[at] <- m_new[here]
      if (grp) {
        final[at] <- gamma[here]
        undefined[at] <- undefined_w[here]
      } else {
        final[, ids[finish]] <- gamma[, finish]
      }
      converged[ids[done]] <- TRUE
    }
    m <- m_new
    active <- active & !done & !broke
    if (!any(active) || last) {
      status[ids[active]] <- "no convergence"
      break
    }
    if (sum(n_w[active]) < 0.75 * length(d$y)) {
      d <- compact(d, active, K, r = r)
      r <- d$r
      d$r <- NULL
      kc <- rep(active, each = K)
      m <- m[kc]
      cnt <- cnt[kc]
      n_w <- n_w[active]
      eta <- eta[kc]
      if (grp) {
        gamma <- gamma[kc]
        undefined_w <- undefined_w[kc]
      } else {
        gamma <- gamma[, active, drop = FALSE]
        vmw$off <- vmw$off[active]
      }
      active <- rep(TRUE, length(d$ids))
    }
  }
  # robust_summary() of t = r / sigma at scale 1, at the final locations and variances
  keep <- status != "variance model failed"
  kc <- rep(keep, each = K)
  eta_f <- features_eta(vm, final, K)
  sigma2 <- exp(eta_f)
  d <- compact(all_elements, keep, K)
  pk <- sum(keep)
  r <- .Call(C_resid, d$z, d$fg, loc[kc])
  t <- r * .Call(C_fittedvalue, d$zero, exp(-eta_f / 2)[kc], d$fg)
  one <- rep(1, pk)
  tau <- objective <- rep(NA_real_, P)
  tau[keep] <- feature_variance_factor(st$code, t, d, pk, n_f[keep], K, one, st$k)
  objective[keep] <- feature_objective(st$code, t, d, pk, one, st$k)
  w <- feature_weights(st$code, t, one, st$k, d)
  rejected <- rep(FALSE, P * K)
  rejected[kc] <- !(code_sum(w, d$fg, pk * K) > 0)
  status[keep & !is.finite(tau)] <- "no robust estimate"
  status[status == "ok" & .colSums(matrix(undefined, K), K, P) > 0] <-
    "group variance undefined"
  status[status == "ok" & .colSums(matrix(rejected, K), K, P) > 0] <- "group without weight"
  list(m = loc, sigma2 = sigma2, d = sigma2 * rep(tau, each = K) / as.vector(counts),
       gamma = features_gamma_out(vm, final, K), iterations = iterations,
       converged = converged, status = status, objective = objective,
       variance_factor = tau, rejected = rejected, undefined = undefined,
       r_unit = std$e)
}

# psi_weights_groups(): the weights of t = r / sigma_g with the constant k, from
# sdinv = 1 / sigma per code: Huber's by the fixed-constant kernel on
# r * (sdinv * (2.5 / k)), the biweight's by its kernel on t / k at scale and constant 1
# (the kernel's t / (k * 1) and band test, as in feature_weights()).
group_weights <- function(code, r, sdinv, k, d) {
  if (code == 1L)
    return(.Call(C_HuberWeight, r * .Call(C_fittedvalue, d$zero, sdinv * (2.5 / k), d$fg)))
  .Call(C_TukeyWeight, (r * .Call(C_fittedvalue, d$zero, sdinv, d$fg)) / k, 1, 1)
}
