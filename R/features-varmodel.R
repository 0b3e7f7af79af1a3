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
  col_e <- design_exponents(st$model$Z)
  Z <- scale_design(st$model$Z, col_e)
  qz <- qr(Z)
  one <- rep(1, nrow(Z))
  ones <- qr.coef(qz, one)
  has_const <- max(abs(drop(Z %*% ones) - one)) <= 1e-9
  list(type = "design", Z = Z, qr = qz, has_const = has_const,
       off = if (has_const) rep(0, length(log_unit)) else -log_unit,
       ones = if (has_const) ones, log_unit = log_unit, col_e = col_e)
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
  out <- if (vm$has_const) gamma + outer(vm$ones, vm$log_unit) else gamma
  if (all(vm$col_e == 0)) out else scale2v(out, -rep_len(vm$col_e, length(out)))
}

# vm_robust_sums() per code: the sums of rho(t), psi(t) t and psi'(t) t^2 + psi(t) t
# over t = r / sigma, in the expanded forms of the one-response fit (Huber: I inside the
# band, O beyond it; biweight: v = t^2 / 36 inside, 0 beyond). A t that is not a number
# (a variance that is no longer finite) makes its sums NA, and its feature's step fails.
features_robust_sums <- function(r, d, pK, sdinv, code, counts = NULL) {
  t <- r * .Call(C_fittedvalue, d$zero, sdinv, d$fg)
  robust_sums(function() t * t, d$fg, pK, code, counts)
}

# vm_terms() per code: the objective terms, their size, A and B.
features_vm_terms <- function(fx, eta) {
  if (fx$code == 0L) {
    a <- fx$rss / exp(eta)
    half_eta <- fx$counts * eta / 2
    return(list(f = a / 2 + half_eta, size = a / 2 + abs(half_eta), A = a, B = 2 * a))
  }
  s <- features_robust_sums(fx$r, fx$d, fx$pK, exp(-eta / 2), fx$code)
  if (!is.null(fx$collect)) fx$collect(6 * length(fx$r))
  half_eta <- fx$counts * eta / 2
  list(f = s$R + half_eta, size = s$R + abs(half_eta), A = s$A, B = s$B)
}

# vm_group_roots() for every feature at once: per code (feature and group), the root
# of the group's robust score at the locations held, by group_roots(), each evaluation
# one pass over the residuals of the codes still searching (root_evaluator(), each code
# at its own log-variance). Where the one-response fit stops (a score that is not
# finite, a group whose residuals are all 0, no bracket in 4000 probes), the feature is
# marked `failed` and its codes leave the search. `active` (per code) are the groups not undefined
# earlier; the others keep x0.
features_group_roots <- function(fx, x0, active) {
  K <- fx$K
  pK <- fx$pK
  n <- fx$counts
  p <- pK %/% K
  failed <- rep(FALSE, p)
  fail_codes <- function(bad, why) {
    bad[is.na(bad)] <- TRUE
    f <- .colSums(matrix(bad, K), K, p) > 0
    failed <<- failed | f
    rep(f, each = K)
  }
  at <- root_evaluator(function() fx$r, fx$d$fg, pK, fx$code, n, cut = 0.25, fx$collect)
  out <- group_roots(at, x0, active, n, fx$code == 2L, fail_codes)
  out$failed <- failed
  out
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
# Newton step, which features' scores are not finite, and the sums A per code.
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
  list(step = step, failed = failed, A = cur$A)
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
  if (!is.null(fx$collect)) fx$collect(6 * length(t))
  obj * obj * (if (fx$code == 1L) 1 else 6) + half_eta
}

# The largest absolute step of every feature.
step_size <- function(vm, step, K) {
  if (vm$type == "group") column_max(matrix(abs(step), K)) else column_max(abs(step))
}

# Least squares with one variance per group (fit_ls_groups()): the mean squared
# residuals, in closed form.
features_ls_groups <- function(st, d, std, counts, n_f, wsum = as.vector(counts)) {
  K <- st$K
  ls <- features_ls_means(st, d, std, wsum)
  # (K x p, as the last step takes them)
  sigma2 <- ls$rss / as.vector(counts)
  dim(sigma2) <- c(K, st$p)
  tiny <- .colSums(sigma2 == 0, K, st$p) > 0
  vm <- features_vm(st, std)
  list(m = ls$m, sigma2 = sigma2, d = sigma2 / wsum,
       gamma = features_gamma_out(vm, log(sigma2), K), iterations = integer(st$p),
       converged = rep(TRUE, st$p), status = ifelse(tiny, "constant in a group", "ok"),
       r_unit = rep(0, st$p))
}

# Least squares with a design for the log-variances (fit_ls_design()): Newton steps on
# the per-group sums of squares from the log of the pooled variance, per feature until
# its step is at most tol.
features_ls_design <- function(st, d, std, counts, n_f, wsum = as.vector(counts)) {
  K <- st$K
  P <- st$p
  ls <- features_ls_means(st, d, std, wsum)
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
  list(m = ls$m, sigma2 = sigma2, d = sigma2 / wsum,
       gamma = features_gamma_out(vm, final, K), iterations = iterations,
       converged = converged, status = status, r_unit = rep(0, P))
}

# IRLS with group variances from the variance model (fit_robust_varmodel()): from m = 0
# and the log of each group's scaled MAD of z, the weights of t = r / sigma_g at scale
# 1, the weighted locations, the residuals, then the variances (for "group" each
# group's root of its robust score at these locations, for a design one safeguarded
# Newton step of the robust variance model); per feature
# until every location changes by at most tol * sigma_g and every parameter by at most
# tol; with "group", a slowly converging feature jumps as in features_robust() (its
# locations and log-variances together); with a design, a feature whose biweight
# variance sinks restarts as in fit_robust_varmodel() (and gets the status "variance
# heads to 0" where the one-response fit stops), one whose steps swing takes part
# of each step (damp_update()), and one that still crawls near a fixed point after
# vmj_after steps adds joint Newton steps of its locations and parameters
# (features_joint_steps()). The working vectors are cut down as in features_robust().
features_robust_varmodel <- function(st, d, std, counts, n_f, wsum = as.vector(counts)) {
  K <- st$K
  P <- st$p
  vm <- features_vm(st, std)
  grp <- vm$type == "group"
  mads <- group_mads(d$z, d$fg, as.vector(counts), std$range)
  gamma <- features_gamma_start(vm, 2 * log(mads), K)
  if (!grp) {
    # the restarts of a variance that sinks (vm_sinking()), per feature
    top_mad <- column_max(matrix(mads, K))
    top_range <- column_max(matrix(std$range, K))
    restarts <- integer(P)
    lost_at <- rep(NA_real_, P * K)
    dm <- damp_start(P, K + nrow(gamma))
    jt <- list(state = vmj_start(P, K + nrow(gamma)))
  }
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
  ac <- list(state = NULL)
  for (it in seq_len(st$maxit)) {
    p <- length(d$ids)
    pK <- p * K
    sdinv <- exp(-eta / 2)
    gamma_old <- gamma
    w <- group_weights(st$code, times_sw_of(r, d), sdinv, st$k, d)
    if (!is.null(d$pw)) w <- d$pw * w
    sw <- code_sum(w, d$fg, pK)
    m_new <- code_sum(w * d$z, d$fg, pK) / sw
    w <- NULL
    lost <- !(sw > 0)
    m_new[lost] <- m[lost]
    r <- .Call(C_resid, d$z, d$fg, m_new)
    # (the terms of the variance model are of the residuals times the square roots of
    # the prior weights)
    fx <- list(code = st$code, counts = cnt, K = K, r = times_sw_of(r, d), d = d, pK = pK,
               tol = st$tol, collect = st$collect)
    if (grp) {
      # (the features that have finished but are still among the working vectors keep
      # their log-variances: nothing of theirs is used again)
      gs <- features_group_roots(fx, gamma, !undefined_w & rep(active, each = K))
      ns <- list(step = gs$gamma - gamma, failed = gs$failed)
      gamma <- gs$gamma
      undefined_w <- undefined_w | gs$undefined
    } else {
      ns <- features_newton_step(vmw, fx, gamma, K)
      gamma <- gamma + ns$step
      eta_old <- eta
    }
    eta <- features_eta(vmw, gamma, K)
    restart <- FALSE
    if (!grp) {
      sk <- vm_sinking(st$code, ns$A, cnt, eta_old, eta, lost_at)
      lost_at <- sk$lost_at
      eta_old <- NULL
      sank <- active & !ns$failed & .colSums(matrix(sk$sink, K), K, p) > 0
      if (any(sank)) {
        ids <- d$ids
        restarts[ids[sank]] <- restarts[ids[sank]] + 1L
        sank_out <- sank & restarts[ids] == 3L
        restart <- sank & !sank_out
        status[ids[sank_out]] <- "variance heads to 0"
        if (any(restart)) {
          # (from the group medians and the restart's log-variance)
          n_r <- restarts[ids[restart]]
          vr <- vmw
          vr$off <- vmw$off[restart]
          at <- vm_restart_at(n_r, top_mad[ids[restart]], top_range[ids[restart]])
          gamma[, restart] <- features_gamma_start(vr, rep(at, each = K), K)
          rc <- rep(restart, each = K)
          m_new[rc] <- 0
          lost_at[rc] <- NA_real_
          eta <- features_eta(vmw, gamma, K)
          r <- .Call(C_resid, d$z, d$fg, m_new)
        }
        ns$failed <- ns$failed | sank_out
      }
    }
    done <- active & !ns$failed &
      column_max(matrix(abs(m_new - m) * sdinv, K)) <= st$tol &
      step_size(vmw, ns$step, K) <= st$tol
    done[is.na(done)] <- FALSE
    done <- done & !restart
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
    status[ids[broke & status[ids] != "variance heads to 0"]] <- "variance model failed"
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
    # (not with a design, whose Newton steps can fail from the points a jump reaches)
    if (grp && it >= accel_after - 2L) {
      ac <- accel_groups(ac$state, it, m_new, m, gamma, gamma_old, K,
                         active & !done & !broke & !last, sdinv)
      m_new <- ac$m
      gamma <- ac$gamma
      if (any(ac$moved)) {
        eta <- features_eta(vmw, gamma, K)
        r <- .Call(C_resid, d$z, d$fg, m_new)
      }
    }
    if (!grp) {
      dm <- damp_update(dm, rbind(matrix((m_new - m) * sdinv, K), ns$step))
      if (any(restart)) dm <- damp_fresh(dm, restart)
      calm <- dm$share < 1 & active & !done & !broke & !restart & !last
      if (it > vmj_after - vmj_span) {
        jt <- vmj_update(jt$state, rbind(matrix((m_new - m) * sdinv, K), ns$step))
        if (any(restart)) jt$state <- vmj_fresh(jt$state, restart)
      }
      if (it >= vmj_after) {
        jn <- features_joint_steps(vmw, d, K, cnt, st, m_new, gamma,
                                   jt$near & active & !done & !broke & !restart & !last,
                                   jt$state$bound)
        jt$state$bound <- jn$bound
        m_new <- jn$m
        gamma <- jn$gamma
        calm <- calm & !jn$moved
        if (any(jn$moved) && !any(calm)) {
          eta <- features_eta(vmw, gamma, K)
          r <- .Call(C_resid, d$z, d$fg, m_new)
        }
      }
      if (any(calm)) {
        cc <- rep(calm, each = K)
        h <- dm$share[calm]
        m_new[cc] <- m[cc] + (m_new[cc] - m[cc]) * rep(h, each = K)
        gamma[, calm] <- gamma_old[, calm] + ns$step[, calm] * rep(h, each = nrow(gamma))
        eta <- features_eta(vmw, gamma, K)
        r <- .Call(C_resid, d$z, d$fg, m_new)
      }
    }
    gamma_old <- NULL
    m <- m_new
    active <- active & !done & !broke
    if (!any(active) || last) {
      status[ids[active]] <- "no convergence"
      break
    }
    if (!is.null(st$collect)) st$collect(12 * length(d$z))
    if (sum(n_w[active]) < 0.75 * length(d$y)) {
      d <- compact(d, active, K, r = r)
      r <- d$r
      d$r <- NULL
      kc <- rep(active, each = K)
      m <- m[kc]
      cnt <- cnt[kc]
      n_w <- n_w[active]
      eta <- eta[kc]
      ac$state <- accel_keep(ac$state, active)
      if (grp) {
        gamma <- gamma[kc]
        undefined_w <- undefined_w[kc]
      } else {
        gamma <- gamma[, active, drop = FALSE]
        vmw$off <- vmw$off[active]
        lost_at <- lost_at[kc]
        dm <- damp_keep(dm, active)
        jt$state <- vmj_keep(jt$state, active)
      }
      active <- rep(TRUE, length(d$ids))
    }
  }
  # robust_summary() of t = r / sigma at scale 1, at the final locations and variances
  keep <- !status %in% c("variance model failed", "variance heads to 0")
  kc <- rep(keep, each = K)
  eta_f <- features_eta(vm, final, K)
  sigma2 <- exp(eta_f)
  d <- compact(all_elements, keep, K)
  pk <- sum(keep)
  r <- times_sw_of(.Call(C_resid, d$z, d$fg, loc[kc]), d)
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
  list(m = loc, sigma2 = sigma2, d = sigma2 * rep(tau, each = K) / wsum,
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

# vmj_step() of every feature marked in `todo` (after its step of the alternation, at
# the locations m, per code, and the parameters gamma, q x p), each on its own elements
# as in the one-response fit, with the bounds `bound` of their sums of squares (per
# feature); `moved` marks those that took it, and `bound` is theirs after it.
features_joint_steps <- function(vm, d, K, cnt, st, m, gamma, todo, bound) {
  moved <- logical(length(todo))
  js <- which(todo)
  if (!length(js)) return(list(m = m, gamma = gamma, moved = moved, bound = bound))
  el <- split(which(todo[d$f]), d$f[todo[d$f]])
  for (i in seq_along(js)) {
    j <- js[i]
    at <- el[[as.character(j)]]
    cj <- (j - 1L) * K + seq_len(K)
    step <- vmj_step(d$z[at], d$fg[at] - (j - 1L) * K, K, if (!is.null(d$sw)) d$sw[at],
                       cnt[cj], vm$Z, vm$off[j], m[cj], gamma[, j], st$code, st$k,
                       bound[j])
    if (is.null(step)) next
    bound[j] <- step$size
    m[cj] <- step$m
    gamma[, j] <- step$gamma
    moved[j] <- TRUE
  }
  list(m = m, gamma = gamma, moved = moved, bound = bound)
}
