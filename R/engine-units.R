# The working units of the one-way fit. The fit runs on z = (y - c_g) / 2^e, with c_g a
# centre of group g and 2^e a power of two near the spread of the data, and maps its
# results back (least squares works on d = y - c_g itself and scales only what it
# squares). The robust fits centre at the group medians, where their iterations start;
# least squares, which needs no order statistics, centres each group at its first
# observation (in observation order). Either centre is a value of the data, so for
# b = +-2^j the fit of b * y meets the centres b * c_g and the same z (negated for
# b < 0) and returns exactly b times its locations and |b| times its scale; a shift of
# y moves the centres with it and leaves z unchanged up to the digits the shift itself
# rounds away; and z has a spread near 1 whatever the units, so no square of a
# residual overflows or underflows. Multiplying by a power of two is exact, so away
# from overflow and subnormal values the results' bits do not depend on e: the unit
# only keeps the squares in range, and each fit takes it from what it has at hand
# (least squares from the sums of |d|, without ordering the data).

# x * 2^e, exactly (barring overflow and subnormal results), in factors of at most
# 2^1000 so that no factor itself overflows or underflows.
scale2 <- function(x, e) {
  while (e > 1000) {
    x <- x * 2^1000
    e <- e - 1000
  }
  while (e < -1000) {
    x <- x * 2^-1000
    e <- e + 1000
  }
  if (e == 0) x else x * 2^e
}

# A sum over a vector by the group-sum kernel, in index order.
ksum <- function(x) .Call(C_sumweight, x, rep.int(1L, length(x)), 1L)

# The smallest, largest and median value of x for each code (a group, or a feature and
# group), from one radix ordering by code and value (linear in the number of elements;
# only the per-code order statistics are gathered); every code has elements. An even
# code's median is a/2 + b/2 of its two middle values (halved first, so that it cannot
# overflow; the same bits for x and -x); an odd code's is its middle value.
code_order_stats <- function(x, codes, counts) {
  o <- order(codes, x, method = "radix")
  last <- cumsum(counts)
  first <- last - counts + 1L
  a <- x[o[first + (counts - 1L) %/% 2L]]
  b <- x[o[first + counts %/% 2L]]
  med <- a
  two <- a != b
  med[two] <- a[two] / 2 + b[two] / 2
  list(lo = x[o[first]], hi = x[o[last]], median = med)
}

# The normal-consistent median absolute deviation of values that are already deviations
# from a centre.
mad_of <- function(d) stats::median(abs(d)) / stats::qnorm(0.75)

# The centred data of the fit, for p features of K groups at once (the one-response fit
# is p = 1): the elements y with their codes (feature - 1) * K + group, their features
# f (NULL when p = 1) and the number of elements of each code, `counts`.
# 1. per code, by one radix ordering: the smallest and largest value (a group is
#    constant when they are equal) and the median c_g;
# 2. when a feature's data reach 2^1021 in absolute value, its y and c_g are first
#    multiplied by 2^-pre so that no difference of two values can overflow (pre = 0
#    otherwise);
# 3. d = y - c_g by the residual kernel;
# 4. the unit 2^e of each feature: e = floor(log2(S)), S the median of its group ranges
#    hi - lo, raised to R * 2^-480 with R the largest range (so that no |d| / 2^e
#    exceeds about 2^481 and squares stay finite), or S = R when the median range is 0
#    (e = 0 for a feature constant in every group).
# d / 2^e is the data in z units; a value in z units times 2^(e + pre) is in the units
# of y, a value in d units times 2^pre. Returns d per element, the medians, the ranges
# (in z units) and whether the group is constant per code, and e, pre and the unit
# e + pre per feature.
centre_codes <- function(y, codes, f, counts, K, p) {
  os <- code_order_stats(y, codes, counts)
  constant <- os$lo == os$hi
  n_const <- .colSums(constant, K, p)
  top <- if (max(-min(os$lo), max(os$hi)) < 2^1021) rep(0, p) else
    column_max(matrix(pmax(abs(os$lo), abs(os$hi)), K, p))
  pre <- rep(0, p)
  huge <- top >= 2^1021
  pre[huge] <- pow2_exponent_v(top[huge]) - 1019
  med <- scale2f(os$median, -pre, K)
  range <- scale2f(os$hi, -pre, K) - scale2f(os$lo, -pre, K)
  widest <- column_max(matrix(range, K, p))
  typical <- if (p == 1L) code_median(range, rep.int(1L, K), 1L) else
    code_median(range, rep(seq_len(p), each = K), p)
  s <- widest
  pos <- typical > 0
  s[pos] <- pmax(typical[pos], scale2v(widest[pos], -480))
  e <- pow2_exponent_v(s)
  e[n_const == K] <- 0
  if (any(huge)) y <- scale2v(y, if (is.null(f)) -pre else -pre[f])
  list(d = .Call(C_resid, y, codes, med), median = med, e = e, pre = pre,
       unit = e + pre, range = scale2f(range, -e, K), constant = constant,
       all_constant = n_const == K, any_constant = n_const > 0)
}

# The centred data of least squares, for p features of K groups at once (the
# one-response fit is p = 1), with the codes and features of centre_codes(), `first`
# the position of each code's first element (every code has elements) and `model` the
# variance model's type:
# 1. c_g the first observation of each code (a value of the data, taken without
#    ordering anything);
# 2. when a feature's data reach 2^1021 in absolute value, its y and c_g are first
#    multiplied by 2^-pre so that no difference of two values can overflow (pre = 0
#    otherwise; the same pre as centre_codes(), from the feature's largest |y|);
# 3. d = y - c_g by the residual kernel; a group is constant when every d of it is 0,
#    that is when its sum of |d| (group-sum kernel) is 0;
# 4. the unit 2^e of each feature: e = floor(log2(S)) with S the sum over its groups,
#    in group order, of their sums of |d| (S is at least the largest |d| and at most n
#    times it, so |d| / 2^e < 2 and squares of residuals stay far from overflow and
#    underflow; a feature whose S would overflow is first taken a further 2^-64 down,
#    in its pre, so that no sum of its d overflows either); with a variance
#    model, whose per-group sums of squares must each stay representable, S is instead
#    the median over the groups of their sums of |d|, raised to the largest of them
#    times 2^-480, as centre_codes() takes the ranges; e = 0 for a feature constant in
#    every group.
# Returns d per element, the centres (under the name `median`, the centre of the other
# fits), whether the group is constant per code, and e, pre and the unit e + pre per
# feature.
centre_codes_ls <- function(y, codes, f, first, K, p, model = "equal") {
  c0 <- y[first]
  top <- if (max(-min(y), max(y)) < 2^1021) rep(0, p) else if (p == 1L)
    max(abs(y)) else code_max(abs(y), f, p)
  pre <- rep(0, p)
  huge <- top >= 2^1021
  pre[huge] <- pow2_exponent_v(top[huge]) - 1019
  if (any(huge)) {
    y <- scale2v(y, if (is.null(f)) -pre else -pre[f])
    c0 <- scale2f(c0, -pre, K)
  }
  d <- .Call(C_resid, y, codes, c0)
  y <- NULL
  a <- .Call(C_sumweight, abs(d), codes, p * K)
  constant <- a == 0
  n_const <- .colSums(constant, K, p)
  spread <- function(a, p) {
    A <- matrix(a, K, p)
    if (identical(model, "equal")) return(column_sums(A))
    s <- column_max(A)
    typical <- code_median(a, rep(seq_len(p), each = K), p)
    pos <- typical > 0
    s[pos] <- pmax(typical[pos], scale2v(s[pos], -480))
    s
  }
  s <- spread(a, p)
  over <- which(!is.finite(s))
  if (length(over)) {
    # A feature whose sums of |d| overflow is taken 2^-64 further down (exactly, barring
    # subnormal values), so that no sum of its d, of which the fit takes the group
    # means, can overflow (|d| < 2^1022 after the pre-scaling).
    sel <- if (is.null(f)) seq_along(d) else which(f %in% over)
    d[sel] <- d[sel] * 2^-64
    oc <- rep((over - 1L) * K, each = K) + seq_len(K)
    c0[oc] <- c0[oc] * 2^-64
    pre[over] <- pre[over] + 64
    a_over <- if (is.null(f)) .Call(C_sumweight, abs(d), codes, K) else {
      fo <- f[sel]
      .Call(C_sumweight, abs(d[sel]), codes[sel] + (match(fo, over) - fo) * K,
            length(over) * K)
    }
    s[over] <- spread(a_over, length(over))
  }
  e <- pow2_exponent_v(s)
  e[n_const == K] <- 0
  list(d = d, median = c0, e = e, pre = pre, unit = e + pre, constant = constant,
       all_constant = n_const == K, any_constant = n_const > 0)
}

# The position of the first element of each of `n_codes` codes (0 for a code without
# elements): the positions written in descending order, so that the first one of a
# code is written last.
code_first <- function(codes, n_codes) {
  n <- length(codes)
  pos <- integer(n_codes)
  if (n) pos[codes[n:1]] <- n:1
  pos
}

# The centred data of the one-response fit (centre_codes() with p = 1, or
# centre_codes_ls() for least squares); data constant within every group have no
# residual variance.
centre_data <- function(y, group, K, counts, fun, method = "huber", model = "equal") {
  std <- if (method == "ls")
    centre_codes_ls(y, group, NULL, code_first(unclass(group), K), K, 1L, model) else
      centre_codes(y, group, NULL, counts, K, 1L)
  if (std$all_constant)
    kfail(fun, "'y' is constant within every group: the residual variance is 0")
  std
}

# The scaled MAD of z about the group medians within each code (z is already centred
# at them), from a radix ordering by code and |z|; a code whose MAD is 0 (more than
# half its values tied at its median) takes half its range instead, which is positive
# for every group that is not constant.
group_mads <- function(z, codes, counts, range) {
  m <- code_order_stats(abs(z), codes, counts)$median / stats::qnorm(0.75)
  tied <- m == 0
  m[tied] <- range[tied] / 2
  m
}
