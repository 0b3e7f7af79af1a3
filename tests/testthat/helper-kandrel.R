# Calling the entry points as a user's R code does: by name, in the Kandrel library.
kcall <- function(name, ...) .Call(name, ..., PACKAGE = "Kandrel")
kC <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Kandrel")

# Bit-for-bit equality: unlike identical()'s default, -0 differs from 0 and NA from NaN.
expect_bits <- function(object, expected) {
  act <- testthat::quasi_label(rlang::enquo(object), arg = "object")
  hex <- function(x) if (is.double(x)) paste(sprintf("%a", x), collapse = " ") else
    paste(format(x), collapse = " ")
  testthat::expect(
    identical(act$val, expected, num.eq = FALSE),
    sprintf("%s differs in its bits from the expected value.\n  actual:   %s\n  expected: %s",
            act$lab, hex(act$val), hex(expected)))
  invisible(act$val)
}

# Group sums by an explicit loop, adding in ascending observation order (sum() and
# tapply() accumulate in long double and cannot serve as references).
loop_group_sum <- function(x, group, K) {
  acc <- numeric(K)
  for (i in seq_along(x)) acc[group[i]] <- acc[group[i]] + x[i]
  acc
}
