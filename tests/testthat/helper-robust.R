# Sums by an explicit loop from 0, one term at a time in index order: the reference for
# every accumulation of the robust and variance-model kernels.
loop_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}
