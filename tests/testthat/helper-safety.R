# The thirty entry points as the safety tests see them: each one's convention, its
# arguments with their roles, a generator of valid arguments for given sizes, and the
# shape its result must have. Shared by the malformed-call table, the fuzz test and the
# memory tests.
#
# Roles of a .Call argument:
#   data    double vector whose length defines n      codes   integer group codes, >= n
#   data_n  double vector of at least n elements      size    integer size (K), NA refused
#   count   integer count, NA refused                 method  integer method code, any value
#   scalar  double scalar, element 0 read             groupv  double per-group vector
#   matrix  double matrix                             prodb   the right factor b of a·b
# Roles of a .C argument (the kernel sees only pointers, so types and array lengths are
# the caller's to get right; sizes, counts and codes are checked):
#   in      double array read                          codes   int group codes
#   size    int size                                   count   int count (n_per_group)
#   counts  int array of per-group divisors            out     double array written

# Element 0 of an integer argument as the kernel reads it (a factor's code included).
ival <- function(x) as.integer(unclass(x))[1]

# Doubles of every magnitude, with special values mixed in.
draw_doubles <- function(n) {
  x <- rnorm(n) * 10^runif(n, -2, 2)
  if (n > 0) {
    hit <- runif(n) < 0.08
    x[hit] <- sample(c(NaN, NA, Inf, -Inf, -0, 0, 5e-324, 1e308), sum(hit), replace = TRUE)
  }
  x
}
# Per-group values: mostly positive, some zero, now and then a special one.
draw_groupv <- function(K) {
  v <- rexp(K) * 4
  if (K > 0) {
    hit <- runif(K) < 0.1
    v[hit] <- sample(c(0, -0, -1.5, NaN, Inf), sum(hit), replace = TRUE)
  }
  v
}
# n codes in 1..K, followed now and then by elements past n that are never read.
draw_codes <- function(n, K, tail = TRUE) {
  g <- if (n > 0) sample.int(K, n, replace = TRUE) else integer()
  if (tail && runif(1) < 0.2) g <- c(g, sample(c(NA, 0L, -5L, K + 1L), 3, replace = TRUE))
  g
}
draw_method <- function() sample(c(1L, 2L, 1L, 2L, 0L, 3L, -1L, NA), 1)
pad <- function(x) if (runif(1) < 0.2) c(x, draw_doubles(2)) else x

# Junk that a .C output array holds before the call: every element the kernel writes is
# overwritten, and the `slack` elements past the written part must come back as they were.
slack <- 3L
junk <- function(len) rep(c(-7.25, 1e300, NaN), length.out = len + slack)

# Sizes for a draw: n observations, K groups, p columns, r x q for the products.
draw_sizes <- function(least_K = 0L) {
  n <- sample(c(0:3, 17:40, 100L, 600L), 1, prob = c(rep(1, 4), rep(0.6, 24), 1, 0.5))
  K <- sample(max(least_K, 1L):34, 1)
  if (least_K == 0L && runif(1) < 0.1) K <- 0L
  if (K == 0L) n <- 0L
  list(n = n, K = K, p = sample(0:5, 1), q = sample(0:3, 1))
}

entry <- function(conv, roles, make, shape = NULL, outputs = NULL, least_K = 0L)
  list(conv = conv, roles = roles, make = make, shape = shape, outputs = outputs,
       least_K = least_K)

# shape(args) gives what a returned result must look like: a double vector of a length,
# a double matrix of dimensions, or TSbetavar's list of two vectors.
vec <- function(len) list(kind = "vector", length = len)
mat <- function(rows, cols) list(kind = "matrix", dim = c(rows, cols))

c_ymean <- function(d, resid) {
  g <- draw_codes(d$n, d$K, tail = FALSE)
  counts <- tabulate(g, d$K)
  if (runif(1) < 0.3) counts <- sample(-1:3, d$K, replace = TRUE)
  a <- list(y = draw_doubles(d$n), n_groups = d$K, group = g, n_obs = d$n,
            counts = counts, means = junk(d$K))
  if (resid) a$residuals <- junk(d$n)
  a
}
c_matrix <- function(d, extra) {
  g <- draw_codes(d$n, d$K, tail = FALSE)
  a <- list(x = draw_doubles(d$n * d$p), n_obs = d$n, n_cols = d$p, group = g)
  c(a, extra(d, g))
}
np <- function(a) ival(a$n_obs) * ival(a$n_cols)
kp <- function(a) ival(a$n_groups) * ival(a$n_cols)

safety_entries <- list(
  ymean = entry("C", c(y = "in", n_groups = "size", group = "codes", n_obs = "size",
                       counts = "counts", means = "out"),
                function(d) c_ymean(d, FALSE),
                outputs = list(means = function(a) ival(a$n_groups))),
  ymean1 = entry("C", c(y = "in", n_groups = "size", group = "codes", n_obs = "size",
                        counts = "counts", means = "out", residuals = "out"),
                 function(d) c_ymean(d, TRUE),
                 outputs = list(means = function(a) ival(a$n_groups),
                                residuals = function(a) ival(a$n_obs))),
  sumweight = entry("Call", c(w = "data", group = "codes", n_groups = "size"),
                    function(d) list(draw_doubles(d$n), draw_codes(d$n, d$K), d$K),
                    function(a) vec(ival(a[[3]]))),
  w2 = entry("Call", c(w = "data", group = "codes", n_groups = "size"),
             function(d) list(draw_doubles(d$n), draw_codes(d$n, d$K), d$K),
             function(a) vec(ival(a[[3]]))),
  Wymean = entry("Call", c(y = "data", group = "codes", n_groups = "size", var = "groupv"),
                 function(d) list(draw_doubles(d$n), draw_codes(d$n, d$K), d$K,
                                  pad(draw_groupv(d$K))),
                 function(a) vec(ival(a[[3]]))),
  Anovamean = entry("Call", c(y = "data", group = "codes", n_groups = "size",
                              n_per_group = "count"),
                    function(d) list(draw_doubles(d$n), draw_codes(d$n, d$K), d$K,
                                     sample(c(1:4, 0L, -2L), 1)),
                    function(a) vec(ival(a[[3]])), least_K = 1L),
  UAnovamean = entry("Call", c(y = "data", var = "groupv", n_groups = "size",
                               group = "codes"),
                     function(d) list(draw_doubles(d$n), pad(draw_groupv(d$K)), d$K,
                                      draw_codes(d$n, d$K)),
                     function(a) vec(ival(a[[3]])), least_K = 1L),
  bmean = entry("C", c(x = "in", n_obs = "size", n_cols = "size", group = "codes",
                       counts = "counts", n_groups = "size", means = "out",
                       residuals = "out"),
                function(d) c_matrix(d, function(d, g)
                  list(counts = tabulate(g, d$K), n_groups = d$K, means = junk(d$K * d$p),
                       residuals = junk(d$n * d$p))),
                outputs = list(means = kp, residuals = np)),
  Wbmean = entry("C", c(x = "in", n_obs = "size", n_cols = "size", group = "codes",
                        w = "in", n_groups = "size", weight_sums = "out", means = "out",
                        residuals = "out"),
                 function(d) c_matrix(d, function(d, g)
                   list(w = abs(draw_doubles(d$n)), n_groups = d$K, weight_sums = junk(d$K),
                        means = junk(d$K * d$p), residuals = junk(d$n * d$p))),
                 outputs = list(weight_sums = function(a) ival(a$n_groups), means = kp,
                                residuals = np)),
  Anovabmean = entry("C", c(x = "in", n_obs = "size", n_cols = "size", group = "codes",
                            n_groups = "size", n_per_group = "count", effects = "out",
                            residuals = "out"),
                     function(d) c_matrix(d, function(d, g)
                       list(n_groups = d$K, n_per_group = sample(c(1:4, 0L), 1),
                            effects = junk(d$K * d$p), residuals = junk(d$n * d$p))),
                     outputs = list(effects = kp, residuals = np), least_K = 1L),
  UAnovabmean = entry("C", c(x = "in", n_obs = "size", n_cols = "size", group = "codes",
                             n_groups = "size", var = "in", effects = "out"),
                      function(d) c_matrix(d, function(d, g)
                        list(n_groups = d$K, var = draw_groupv(d$K),
                             effects = junk(d$K * d$p))),
                      outputs = list(effects = kp), least_K = 1L),
  resid = entry("Call", c(y = "data", group = "codes", means = "groupv"),
                function(d) list(draw_doubles(d$n), draw_codes(d$n, d$K),
                                 draw_doubles(d$K)),
                function(a) vec(length(a[[1]]))),
  Yresid = entry("Call", c(y = "data", means = "groupv", group = "codes"),
                 function(d) list(draw_doubles(d$n), draw_doubles(d$K),
                                  draw_codes(d$n, d$K)),
                 function(a) vec(length(a[[1]]))),
  fittedvalue = entry("Call", c(base = "data", group_value = "groupv", group = "codes"),
                      function(d) list(draw_doubles(d$n), draw_doubles(d$K),
                                       draw_codes(d$n, d$K)),
                      function(a) vec(length(a[[1]]))),
  Bresid = entry("Call", c(x = "matrix", means = "matrix", group = "codes"),
                 function(d) list(matrix(draw_doubles(d$n * d$p), d$n, d$p),
                                  matrix(draw_doubles(d$K * (d$p + d$q %% 2)), d$K, d$p + d$q %% 2),
                                  draw_codes(d$n, d$K)),
                 function(a) mat(NROW(a[[1]]), NCOL(a[[1]]))),
  Wyresid = entry("Call", c(y = "data", group = "codes", n_groups = "size", w = "data_n"),
                  function(d) list(draw_doubles(d$n), draw_codes(d$n, d$K), d$K,
                                   pad(abs(draw_doubles(d$n)))),
                  function(a) vec(length(a[[1]]))),
  Huber = entry("C", c(r = "in", w = "out", n_obs = "size", scale = "in", k = "in"),
                function(d) list(r = draw_doubles(d$n), w = junk(d$n), n_obs = d$n,
                                 scale = sample(c(1, 2.5, 0, -1), 1), k = 1.345),
                outputs = list(w = function(a) {
                  n <- ival(a$n_obs)
                  if (is.na(n) || n < 0L) 0L else n
                })),
  HuberWeight = entry("Call", c(z = "data"), function(d) list(draw_doubles(d$n)),
                      function(a) vec(length(a[[1]]))),
  TukeyWeight = entry("Call", c(r = "data", scale = "scalar", k = "scalar"),
                      function(d) list(draw_doubles(d$n), rexp(1), 4.685),
                      function(a) vec(length(a[[1]]))),
  Robustobj = entry("Call", c(r = "data", scale = "scalar", k = "scalar", method = "method"),
                    function(d) list(draw_doubles(d$n), rexp(1), 1.5, draw_method()),
                    function(a) vec(1L)),
  Robustvar = entry("Call", c(r = "data", n_params = "count", k = "scalar",
                              scale = "scalar", method = "method"),
                    function(d) list(draw_doubles(d$n), sample(0:3, 1), 1.5, rexp(1),
                                     draw_method()),
                    function(a) vec(1L)),
  Huberscale = entry("Call", c(r = "data", n_params = "count", scale = "scalar",
                               k = "scalar"),
                     function(d) list(draw_doubles(d$n), sample(0:3, 1), rexp(1), 1.5),
                     function(a) vec(1L)),
  Tukeyscale = entry("Call", c(r = "data", n_params = "count", scale = "scalar",
                               k = "scalar"),
                     function(d) list(draw_doubles(d$n), sample(0:3, 1), rexp(1), 4),
                     function(a) vec(1L)),
  score = entry("Call", c(x = "matrix", w = "data_n", r = "data"),
                function(d) list(matrix(draw_doubles(d$n * d$p), d$n, d$p),
                                 pad(rexp(d$n)), draw_doubles(d$n)),
                function(a) vec(NCOL(a[[1]]))),
  scoreR = entry("Call", c(x = "matrix", w = "data_n", r = "data", method = "method"),
                 function(d) list(matrix(draw_doubles(d$n * d$p), d$n, d$p),
                                  pad(rexp(d$n)), draw_doubles(d$n), draw_method()),
                 function(a) vec(NCOL(a[[1]]))),
  Hessian = entry("Call", c(x = "matrix", w = "data_n", r = "data"),
                  function(d) list(matrix(draw_doubles(d$n * d$p), d$n, d$p),
                                   pad(rexp(d$n)), draw_doubles(d$n)),
                  function(a) mat(NCOL(a[[1]]), NCOL(a[[1]]))),
  HessianR = entry("Call", c(x = "matrix", w = "data_n", r = "data", method = "method"),
                   function(d) list(matrix(draw_doubles(d$n * d$p), d$n, d$p),
                                    pad(rexp(d$n)), draw_doubles(d$n), draw_method()),
                   function(a) mat(NCOL(a[[1]]), NCOL(a[[1]]))),
  Rbetavar = entry("Call", c(a = "matrix", b = "prodb", var = "groupv"),
                   function(d) list(matrix(draw_doubles(d$K * d$q), d$K, d$q),
                                    pad(draw_doubles(d$K * d$q)), pad(draw_groupv(d$K))),
                   function(a) vec(NROW(a[[1]]))),
  betavar = entry("Call", c(a = "matrix", b = "prodb", var = "groupv", n_groups = "size"),
                  function(d) {
                    r <- sample.int(d$K, 1) - 1L
                    list(matrix(draw_doubles(r * d$q), r, d$q), pad(draw_doubles(r * d$q)),
                         pad(draw_groupv(d$K)), d$K)
                  },
                  function(a) vec(ival(a[[4]])), least_K = 1L),
  TSbetavar = entry("Call", c(a = "matrix", b = "prodb", var = "groupv", n_groups = "size"),
                    function(d) {
                      r <- if (d$q > 0 && d$K >= 3) d$K - 1L else sample.int(d$K, 1) - 1L
                      list(matrix(draw_doubles(r * d$q), r, d$q),
                           pad(draw_doubles(r * d$q)), pad(draw_groupv(d$K)), d$K)
                    },
                    function(a) list(kind = "list",
                                     lengths = c(ival(a[[4]]), ival(a[[4]]) %/% 2L)),
                    least_K = 2L))

# Valid arguments of an entry point for the sizes d (drawn at random when not given).
valid_args <- function(name, d = NULL) {
  e <- safety_entries[[name]]
  if (is.null(d)) d <- draw_sizes(e$least_K)
  if (d$K < e$least_K) d$K <- e$least_K
  e$make(d)
}

# The call itself, by name, with the arguments of a list.
native_call <- function(name, args) {
  if (safety_entries[[name]]$conv == "Call")
    do.call(.Call, c(list(name), unname(args), list(PACKAGE = "Kandrel")))
  else
    do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = "Kandrel")))
}

# NULL when a returned result has the shape its arguments call for, else what is wrong.
# A .Call result carries no attribute but a matrix's dimensions; a .C call leaves its
# inputs as they were and writes only the leading part of each output array.
shape_problem <- function(name, args, out) {
  e <- safety_entries[[name]]
  if (e$conv == "C") {
    for (i in seq_along(args)) {
      arg <- names(args)[i]
      if (!arg %in% names(e$outputs)) {
        if (!identical(out[[i]], args[[i]], num.eq = FALSE))
          return(sprintf("input '%s' was changed", arg))
        next
      }
      len <- e$outputs[[arg]](args)
      cap <- length(args[[i]])
      if (!is.double(out[[i]]) || length(out[[i]]) != cap)
        return(sprintf("output '%s' changed its type or length", arg))
      if (len < cap && !identical(out[[i]][(len + 1):cap], args[[i]][(len + 1):cap],
                                  num.eq = FALSE))
        return(sprintf("output '%s' was written past its %d elements", arg, len))
    }
    return(NULL)
  }
  s <- e$shape(args)
  if (s$kind == "list") {
    if (!is.list(out) || length(out) != 2L || !is.null(attributes(out)))
      return("not a bare list of two")
    for (i in 1:2)
      if (!is.double(out[[i]]) || length(out[[i]]) != s$lengths[i] ||
          !is.null(attributes(out[[i]])))
        return(sprintf("element %d is not a bare double vector of length %d", i,
                       s$lengths[i]))
    return(NULL)
  }
  if (!is.double(out)) return(paste("a result of type", typeof(out)))
  if (s$kind == "vector") {
    if (length(out) != s$length || !is.null(attributes(out)))
      return(sprintf("not a bare double vector of length %d", s$length))
  } else if (!identical(attributes(out), list(dim = as.integer(s$dim)))) {
    return(sprintf("not a %d x %d double matrix", s$dim[1], s$dim[2]))
  }
  NULL
}

# TRUE when an error message is one of the library's own: it names the entry point and
# one of its arguments, as "<entry>: '<argument>' ...".
names_argument <- function(name, msg) {
  args <- names(safety_entries[[name]]$roles)
  any(startsWith(msg, paste0(name, ": '", args, "' ")))
}
