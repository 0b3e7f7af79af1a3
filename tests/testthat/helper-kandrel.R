# Calling the entry points as a user's R code does: by name, in the Kandrel library.
kcall <- function(name, ...) .Call(name, ..., PACKAGE = "Kandrel")
kC <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Kandrel")

# Bit-for-bit equality: unlike identical()'s default, -0 differs from 0 and NA from NaN.
expect_bits <- function(object, expected) {
  act <- testthat::quasi_label(rlang::enquo(object), arg = "object")
  ok <- identical(act$val, expected, num.eq = FALSE)
  # The message is formed only for a failure; long vectors show their first differences.
  msg <- if (ok) "" else {
    hex <- function(x) if (is.double(x)) sprintf("%a", x) else format(x)
    a <- unlist(act$val, use.names = FALSE)
    e <- unlist(expected, use.names = FALSE)
    if (length(a) == length(e) && is.double(a) && is.double(e) && length(a) > 20) {
      at <- head(which(sprintf("%a", a) != sprintf("%a", e)), 5)
      sprintf("%s differs in its bits from the expected value at %s.\n  actual:   %s\n  expected: %s",
              act$lab, paste(at, collapse = ", "), paste(hex(a[at]), collapse = " "),
              paste(hex(e[at]), collapse = " "))
    } else {
      sprintf("%s differs in its bits from the expected value.\n  actual:   %s\n  expected: %s",
              act$lab, paste(hex(act$val), collapse = " "), paste(hex(expected), collapse = " "))
    }
  }
  testthat::expect(ok, msg)
  invisible(act$val)
}

# Group sums by an explicit loop, adding in ascending observation order (sum() and
# tapply() accumulate in long double and cannot serve as references).
loop_group_sum <- function(x, group, K) {
  acc <- numeric(K)
  for (i in seq_along(x)) acc[group[i]] <- acc[group[i]] + x[i]
  acc
}
