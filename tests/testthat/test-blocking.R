# The blocked loops of the kernels at their edges, against plain loops in R: group sums
# go in blocks of kernel_sizes$run_block (512) observations, each block taking a scatter loop (eight observations
# at a time, then one at a time to the block's end) or a run loop that compares four
# codes at a time; matrix group kernels take four columns per pass over the
# codes (then two, then one), their per-group values in one tile row per group; the
# information matrices take 32 observations and 32 columns at a time in blocks of 4 x 4;
# the weights go two at a time.

# Group codes of n observations in 1..K, arranged as a kernel may meet them.
code_patterns <- function(n, K) {
  runs <- rep(sample.int(K, n, replace = TRUE), sample(1:6, n, replace = TRUE))[seq_len(n)]
  long <- rep(sample.int(K, n, replace = TRUE), sample(8:24, n, replace = TRUE))[seq_len(n)]
  half <- n %/% 2
  list(
    random = sample.int(K, n, replace = TRUE),
    sorted = sort(sample.int(K, n, replace = TRUE)),
    # run lengths 1 to 6 (the scatter loop), and 8 to 24, around where a block switches
    # loops (about 15)
    runs = runs,
    long_runs = long,
    # sorted then random, so that the choice of loop changes from block to block
    mixed = c(sort(sample.int(K, half, replace = TRUE)), sample.int(K, n - half, replace = TRUE)))
}

# n not divisible by the block of 512 or by 4, and below the sample of 16.
edge_n <- c(1L, 2L, 3L, 5L, 15L, 17L, kernel_sizes$run_block + c(-1L, 0L, 1L), 1030L, 1543L)

test_that("vector group sums match plain loops at every block edge and code pattern", {
  set.seed(61)
  # 1053: a last block of 29 observations, three groups of eight in the scatter loop and
  # five after them
  for (n in c(edge_n, 1053L)) for (K in c(1L, 3L, 40L)) {
    y <- rnorm(n) * 10^runif(n, -2, 2)
    w <- rexp(n)
    var <- c(rexp(K - 1L), 0)[sample.int(K)]
    for (pat in names(pats <- code_patterns(n, K))) {
      g <- pats[[pat]]
      f <- ifelse(var != 0, 1 / var, 1)
      counts <- tabulate(g, K)
      expect_bits(kcall("sumweight", y, g, K), loop_group_sum(y, g, K))
      expect_bits(kcall("w2", y, g, K), loop_group_sum(y * y, g, K))
      expect_bits(kcall("Wymean", y, g, K, var), loop_group_sum(f[g] * y, g, K))
      expect_bits(kC("ymean", y, K, g, n, counts, double(K))[[6]],
                  loop_group_sum(y, g, K) / counts)
      expect_bits(kcall("Anovamean", y, g, K, 7L), ref_balanced(y, g, K, 7L))
      expect_bits(kcall("UAnovamean", y, var, K, g), ref_weighted(y, g, K, var))
      expect_bits(kcall("Wyresid", y, g, K, w), ref_wyresid(y, g, K, w))
    }
  }
})

test_that("a run ending inside a window of four codes keeps the next group's terms out", {
  # Runs of 17 to 24 observations (the run loop) end at every position of the window of
  # four codes it compares; each run starts with a special value, so that a term of the
  # next group let into a sum, or one left out, shows.
  set.seed(64)
  K <- 300L
  g <- rep(seq_len(K), 17L + (seq_len(K) %% 8L))
  n <- length(g)
  y <- rnorm(n)
  starts <- which(!duplicated(g))
  y[starts] <- c(NaN, Inf, -Inf, 1e300, neg_zero)[(seq_along(starts) - 1L) %% 5L + 1L]
  y[g == 7L] <- neg_zero
  var <- rexp(K)
  f <- 1 / var
  expect_bits(kcall("sumweight", y, g, K), loop_group_sum(y, g, K))
  expect_bits(kcall("w2", y, g, K), loop_group_sum(y * y, g, K))
  expect_bits(kcall("Wymean", y, g, K, var), loop_group_sum(f[g] * y, g, K))
  expect_bits(kcall("Anovamean", y, g, K, 7L), ref_balanced(y, g, K, 7L))
  expect_bits(kcall("UAnovamean", y, var, K, g), ref_weighted(y, g, K, var))
  x <- cbind(y, -y, 2 * y, y / 3, y * 7)
  p <- ncol(x)
  counts <- tabulate(g, K)
  means <- apply(x, 2, loop_group_sum, group = g, K = K) / counts
  out <- kC("bmean", as.vector(x), n, p, g, counts, K, double(K * p), double(n * p))
  expect_bits(out[[7]], as.vector(means))
  w <- rexp(n)
  w[starts] <- y[starts]
  expect_bits(kC("Wbmean", as.vector(x), n, p, g, w, K, double(K), double(K * p),
                 double(n * p))[[7]], loop_group_sum(w, g, K))
})

test_that("per-group values agree on both sides of the stack tile's size", {
  # The .C matrix kernels keep their accumulators in a tile on the stack up to 8192
  # doubles (K = 2048 rows of 4, K = 1024 of 8 with the weight), else in the result.
  rows4 <- kernel_sizes$stack_tile %/% 4L
  rows8 <- kernel_sizes$stack_tile %/% 8L
  set.seed(62)
  n <- 3000L
  for (K in c(rows8, rows8 + 1L, rows4, rows4 + 1L)) {
    var <- rexp(K)
    var[c(2, K)] <- 0
    for (g in code_patterns(n, K)[c("random", "sorted")]) {
      y <- rnorm(n)
      f <- ifelse(var != 0, 1 / var, 1)
      expect_bits(kcall("Wymean", y, g, K, var), loop_group_sum(f[g] * y, g, K))
      expect_bits(kcall("UAnovamean", y, var, K, g), ref_weighted(y, g, K, var))
      x <- cbind(y, -y, 2 * y, y / 3, y * 7)
      p <- ncol(x)
      expect_bits(kC("UAnovabmean", as.vector(x), n, p, g, K, var, double(K * p))[[7]],
                  as.vector(apply(x, 2, ref_weighted, g = g, K = K, var = var)))
      counts <- tabulate(g, K)
      means <- apply(x, 2, loop_group_sum, group = g, K = K) / counts
      out <- kC("bmean", as.vector(x), n, p, g, counts, K, double(K * p), double(n * p))
      expect_bits(out[7:8], list(as.vector(means), as.vector(x - means[g, , drop = FALSE])))
      eff <- matrix(apply(x, 2, ref_balanced, g = g, K = K, m = 3L), K)
      out <- kC("Anovabmean", as.vector(x), n, p, g, K, 3L, double(K * p), double(n * p))
      expect_bits(out[7:8], list(as.vector(eff), as.vector(x - eff[g, , drop = FALSE])))
      w <- rexp(n)
      ws <- loop_group_sum(w, g, K)
      wm <- apply(w * x, 2, loop_group_sum, group = g, K = K) / ws
      out <- kC("Wbmean", as.vector(x), n, p, g, w, K, double(K), double(K * p),
                double(n * p))
      expect_bits(out[8:9], list(as.vector(wm),
                                 as.vector(sqrt(w) * (x - wm[g, , drop = FALSE]))))
    }
  }
})

test_that("matrix group kernels match column-by-column loops for every column count", {
  set.seed(63)
  for (p in c(1L, 2L, 3L, 4L, 5L, 7L, 9L)) for (n in c(1L, 3L, 513L, 1030L)) {
    K <- if (n < 3) 1L else 6L
    x <- matrix(rnorm(n * p), n, p)
    w <- rexp(n)
    var <- c(rexp(K - 1L), 0)[sample.int(K)]
    for (pat in names(pats <- code_patterns(n, K))) {
      g <- pats[[pat]]
      counts <- tabulate(g, K)
      sums <- apply(x, 2, loop_group_sum, group = g, K = K)
      means <- matrix(sums, K) / counts
      out <- kC("bmean", as.vector(x), n, p, g, counts, K, double(K * p), double(n * p))
      expect_bits(out[[7]], as.vector(means))
      expect_bits(out[[8]], as.vector(x - means[g, , drop = FALSE]))
      expect_bits(kcall("Bresid", x, means, g), x - means[g, , drop = FALSE])

      ws <- loop_group_sum(w, g, K)
      wm <- matrix(0, K, p)
      for (i in seq_len(n)) for (j in seq_len(p)) wm[g[i], j] <- w[i] * x[i, j] + wm[g[i], j]
      wm <- wm / ws
      out <- kC("Wbmean", as.vector(x), n, p, g, w, K, double(K), double(K * p),
                double(n * p))
      expect_bits(out[7:9], list(ws, as.vector(wm),
                                 as.vector(sqrt(w) * (x - wm[g, , drop = FALSE]))))

      eff <- apply(x, 2, ref_balanced, g = g, K = K, m = 5L)
      eff <- matrix(eff, K)
      out <- kC("Anovabmean", as.vector(x), n, p, g, K, 5L, double(K * p), double(n * p))
      expect_bits(out[7:8], list(as.vector(eff), as.vector(x - eff[g, , drop = FALSE])))
      expect_bits(kC("UAnovabmean", as.vector(x), n, p, g, K, var, double(K * p))[[7]],
                  as.vector(apply(x, 2, ref_weighted, g = g, K = K, var = var)))
    }
  }
})

test_that("a bad code is reported at its own position by every loop", {
  set.seed(64)
  n <- 1300L
  K <- 5L
  sorted <- sort(sample.int(K, n, replace = TRUE))
  random <- sample.int(K, n, replace = TRUE)
  y <- rnorm(n)
  x <- matrix(rnorm(n * 3), n, 3)
  # inside a long run (run loop), in a block's last four, at the very end; in random codes
  # (scatter loop) within a group of eight, at a block's start, after the last group of
  # eight, at the very end
  cases <- list(list(g = sorted, at = 700L), list(g = sorted, at = 1022L),
                list(g = sorted, at = n), list(g = random, at = 600L),
                list(g = sorted, at = 2L), list(g = random, at = 513L),
                list(g = random, at = 1299L), list(g = random, at = n))
  for (k in cases) for (bad in list(0L, K + 1L, NA_integer_)) {
    g <- replace(k$g, k$at, bad)
    msg <- sprintf("'group' has code %s at position %d, outside 1..5",
                   if (is.na(bad)) "NA" else bad, k$at)
    expect_error(kcall("sumweight", y, g, K), paste("sumweight:", msg), fixed = TRUE)
    expect_error(kcall("Wyresid", y, g, K, y * 0 + 1), paste("Wyresid:", msg), fixed = TRUE)
    expect_error(kC("bmean", as.vector(x), n, 3L, g, tabulate(k$g, K), K, double(K * 3),
                    double(n * 3)), paste("bmean:", msg), fixed = TRUE)
    expect_error(kcall("Bresid", x, matrix(0, K, 3), g), paste("Bresid:", msg), fixed = TRUE)
  }
})

test_that("information matrices match plain loops across chunks, panels and blocks", {
  set.seed(65)
  for (p in c(1L, 2L, 3L, 4L, 5L, 31L, 32L, 33L, 37L, 66L)) {
    n <- if (p > 30) 45L else 97L
    x <- matrix(rnorm(n * p), n, p)
    w <- rexp(n)
    r <- rnorm(n, sd = 3) / sqrt(w)
    expect_bits(kcall("Hessian", x, w, r), ref_hessian(x, w, r))
    for (code in 1:2) expect_bits(kcall("HessianR", x, w, r, code), ref_hessianR(x, w, r, code))
  }
})

test_that("weights two at a time match the scalar rule for odd and even lengths", {
  edge <- c(2.5, -2.5, NaN, Inf, -0, 3, 1e-300, -7.5, 0)
  for (n in 0:9) {
    z <- edge[seq_len(n)]
    want <- rep(1, n)
    hit <- which(abs(z) > 2.5)
    want[hit] <- 2.5 / abs(z[hit])
    expect_bits(kcall("HuberWeight", z), want)

    s <- 2
    k <- 1.5
    r <- 2 * z
    want <- rep(1, n)
    hit <- which(abs(r) > s * k)
    want[hit] <- k / abs(r[hit] / s)
    expect_bits(kC("Huber", r, double(n), n, s, k)[[2]], want)

    b <- 4 * 1.25
    want <- numeric(n)
    inb <- which(b > abs(r))
    u <- r[inb] / b
    f <- 1 - u * u
    want[inb] <- f * f
    expect_bits(kcall("TukeyWeight", r, 1.25, 4), want)
  }
})

test_that("results large enough to bypass the caches match the plain rules", {
  # Results of 2^19 doubles and more are written with streaming stores two at a time; an
  # odd length leaves a last element, and matrix columns of odd length start half of them
  # off the 16-byte boundary, which takes the ordinary stores.
  set.seed(66)
  n <- as.integer(kernel_sizes$stream_doubles + 3)
  K <- 7L
  g <- sample.int(K, n, replace = TRUE)
  y <- rnorm(n)
  y[c(5, 100, n)] <- c(NaN, -Inf, NA)
  w <- rexp(n)
  m <- rnorm(K)
  expect_bits(kcall("resid", y, g, m), y - m[g])
  expect_bits(kcall("Yresid", y, m, g), y - m[g])
  expect_bits(kcall("fittedvalue", y, m, g), y + m[g])
  expect_bits(kcall("Wyresid", y, g, K, w), ref_wyresid(y, g, K, w))
  counts <- tabulate(g, K)
  means <- loop_group_sum(y, g, K) / counts
  expect_bits(kC("ymean1", y, K, g, n, counts, double(K), double(n))[[7]], y - means[g])
  z <- 4 * y
  # a NaN residual fails both band tests: weight 1 (Huber), 0 (biweight)
  out <- !is.na(z) & abs(z) > 2.5
  expect_bits(kcall("HuberWeight", z), ifelse(out, 2.5 / abs(z), 1))
  out <- !is.na(z) & abs(z) > 2 * 1.5
  expect_bits(kC("Huber", z, double(n), n, 2, 1.5)[[2]], ifelse(out, 1.5 / abs(z / 2), 1))
  b <- 4 * 1.25
  u <- z / b
  expect_bits(kcall("TukeyWeight", z, 1.25, 4),
              ifelse(!is.na(z) & b > abs(z), (1 - u * u) * (1 - u * u), 0))

  for (rows in as.integer(kernel_sizes$stream_doubles / 4 + c(2, 1))) {
    p <- 5L
    x <- matrix(rnorm(rows * p), rows, p)
    gm <- sample.int(K, rows, replace = TRUE)
    counts <- tabulate(gm, K)
    # rowsum adds each group's rows in ascending order, as the plain loop does
    means <- unname(rowsum(x, gm, reorder = TRUE)) / counts
    expect_bits(kcall("Bresid", x, means, gm), x - means[gm, , drop = FALSE])
    out <- kC("bmean", as.vector(x), rows, p, gm, counts, K, double(K * p), double(rows * p))
    expect_bits(out[[8]], as.vector(x - means[gm, , drop = FALSE]))
    eff <- matrix(apply(x, 2, ref_balanced, g = gm, K = K, m = 5L), K)
    out <- kC("Anovabmean", as.vector(x), rows, p, gm, K, 5L, double(K * p), double(rows * p))
    expect_bits(out[[8]], as.vector(x - eff[gm, , drop = FALSE]))
    ws <- loop_group_sum(w[seq_len(rows)], gm, K)
    wm <- unname(rowsum(w[seq_len(rows)] * x, gm, reorder = TRUE)) / ws
    out <- kC("Wbmean", as.vector(x), rows, p, gm, w, K, double(K), double(K * p),
              double(rows * p))
    expect_bits(out[[9]], as.vector(sqrt(w[seq_len(rows)]) * (x - wm[gm, , drop = FALSE])))
  }
})

test_that("four-lane loops agree with the two-lane loops", {
  # KANDREL_LANES=2 keeps a process on the two-lane loops; on a processor without four
  # lanes both sides take them. The weights and Wyresid's residuals go four at a time
  # (one NaN or infinity spoils its group's mean); the information matrices
  # eight columns against four rows, the last quad of columns partly outside the matrix.
  so <- getLoadedDLLs()[["Kandrel"]][["path"]]
  set.seed(67)
  # the band edges: 2.5, 1.5 * 1.3 (Huber), 0.8 * 6.25 = 5 (biweight)
  edge <- c(2.5, -2.5, NaN, NA, Inf, -Inf, -0, 0, 1.5 * 1.3, -1.5 * 1.3, 1e-300, -7.5, 5, -5)
  cases <- c(lapply(0:14, function(n) edge[seq_len(n)]),
             list(c(rnorm(kernel_sizes$stream_doubles + 5, sd = 3), edge)))
  designs <- lapply(c(1L, 3L, 4L, 5L, 7L, 8L, 9L, 12L, 33L, 41L), function(p) {
    n <- 45L
    list(x = matrix(rnorm(n * p), n, p), w = rexp(n), r = rnorm(n, sd = 3))
  })
  designs[[3]]$x[5, 2] <- Inf
  designs[[4]]$r[7] <- NaN
  calls <- function(z) list(
    .Call("HuberWeight", z, PACKAGE = "Kandrel"),
    .C("Huber", z, double(length(z)), length(z), 1.5, 1.3, NAOK = TRUE,
       PACKAGE = "Kandrel")[[2]],
    .Call("TukeyWeight", z, 0.8, 6.25, PACKAGE = "Kandrel"),
    .Call("Wyresid", z, rep_len(c(1L, 3L, 2L, 2L), length(z)), 3L,
          rep_len(c(0.5, 2, 3, 0.25, 7), length(z)), PACKAGE = "Kandrel"))
  info <- function(d) list(
    .Call("Hessian", d$x, d$w, d$r, PACKAGE = "Kandrel"),
    .Call("HessianR", d$x, d$w, d$r, 1L, PACKAGE = "Kandrel"),
    .Call("HessianR", d$x, d$w, d$r, 2L, PACKAGE = "Kandrel"))
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  saveRDS(list(cases, designs), input)
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("dyn.load(%s)", deparse(so)),
               sprintf("calls <- %s", paste(deparse(calls), collapse = "\n")),
               sprintf("info <- %s", paste(deparse(info), collapse = "\n")),
               sprintf("inp <- readRDS(%s)", deparse(input)),
               sprintf("saveRDS(list(lapply(inp[[1]], calls), lapply(inp[[2]], info)), %s)",
                       deparse(output))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    env = "KANDREL_LANES=2")
  expect_equal(status, 0)
  two <- readRDS(output)
  four <- lapply(cases, calls)
  for (k in seq_along(cases)) expect_bits(four[[k]], two[[1]][[k]])
  four <- lapply(designs, info)
  for (k in seq_along(designs)) expect_bits(four[[k]], two[[2]][[k]])
})
