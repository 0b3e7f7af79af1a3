# The one argument-checking layer of the R interface. Every message reads
# "<function>: '<argument>' <what is wrong, with the offending value>", the voice of the
# kernels' own checks, and errors raised inside a kernel are re-voiced under the name of
# the R function that called it.

kfail <- function(fun, fmt, ...) stop(paste0(fun, ": ", sprintf(fmt, ...)), call. = FALSE)

# A count and its noun, the noun plural unless the count is 1: "1 element", "3 rows".
counted <- function(n, noun)
  sprintf("%s %s%s", format(n, scientific = FALSE), noun, if (n == 1) "" else "s")

# A noun with its indefinite article: "an integer", "a double".
with_article <- function(noun)
  paste(if (grepl("^[aeiou]", noun)) "an" else "a", noun)

# A short text for a value in a message: the value itself when it is one element, its
# kind and length otherwise.
show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return(sprintf("a factor of length %s", format(length(x))))
  if (is.data.frame(x)) return("a data frame")
  if (is.object(x)) return(sprintf("an object of class %s", encodeString(class(x)[1L], quote = "\"")))
  if (is.environment(x)) return("an environment")
  if (is.function(x)) return("a function")
  if (!is.atomic(x) && !is.list(x)) return(sprintf("an object of type '%s'", typeof(x)))
  if (is.atomic(x) && length(x) == 1L) {
    if (is.character(x)) return(encodeString(x, quote = "\""))
    return(format(x, digits = 15))
  }
  if (is.array(x) && !is.list(x))
    return(sprintf("%s %s (%s)", with_article(typeof(x)),
                   if (is.matrix(x)) "matrix" else "array", paste(dim(x), collapse = " x ")))
  kind <- if (is.list(x)) "a list" else paste(with_article(typeof(x)), "vector")
  sprintf("%s of length %s", kind, format(length(x), scientific = FALSE))
}

# Evaluates a kernel call; an error it raises ("<entry>: ...") is raised again under the
# name of the R function. `args` maps the kernel's argument names to the function's own,
# c(group_value = "values"), where they differ.
kernel <- function(fun, expr, args = NULL) {
  withCallingHandlers(expr, error = function(e) {
    msg <- sub("^[^:]*: ", paste0(fun, ": "), conditionMessage(e))
    for (a in names(args))
      msg <- gsub(sprintf("'%s'", a), sprintf("'%s'", args[[a]]), msg, fixed = TRUE)
    stop(msg, call. = FALSE)
  })
}

# Refuses a call that leaves out a required argument, named by the function called (R's
# own message would name the helper that first touches it): need(fun, x = missing(x)).
need <- function(fun, ...) {
  missing <- c(...)
  if (any(missing))
    kfail(fun, "'%s' is missing: it has no default", names(missing)[missing][1L])
}

# The .C entry points take vectors of at most INT_MAX elements: a result (or matrix)
# of `size` elements beyond that is refused before anything is allocated. `what` says
# what the elements are, e.g. "1000000 groups x 3000 columns".
check_dotC_size <- function(size, fun, what, arg = NULL) {
  if (size > .Machine$integer.max)
    kfail(fun, "%s would have %s elements (%s), more than the %d supported",
          if (is.null(arg)) "the result" else sprintf("'%s'", arg),
          format(size, scientific = FALSE), what, .Machine$integer.max)
}

# Numeric data (a vector, or a matrix when `matrix_ok`) as doubles, with dimensions and
# dimnames kept. Integers and logicals are converted; nothing else is accepted.
check_data <- function(x, fun, arg, matrix_ok = FALSE) {
  # The kernels take vectors of at most INT_MAX elements (a matrix may hold more); a
  # longer one is refused before it is converted.
  if (is.atomic(x) && is.null(dim(x)) && length(x) > .Machine$integer.max)
    kfail(fun, "'%s' has %s elements, more than the %d supported", arg,
          format(length(x), scientific = FALSE), .Machine$integer.max)
  if (is.double(x) && is.null(dim(x)) && !is.object(x)) return(x)
  # is.numeric() is FALSE for dates, times and differences of them (doubles with a class)
  if (is.data.frame(x) || !(is.numeric(x) || is.logical(x)) || is.factor(x) ||
      (!is.null(dim(x)) && (!matrix_ok || length(dim(x)) != 2L)))
    kfail(fun, "'%s' must be a numeric %s, not %s", arg,
          if (matrix_ok) "vector or matrix" else "vector", show_value(x))
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# One number (a double); `positive` also refuses zero, negatives and NaN, `finite` the
# infinities and NaN.
check_number <- function(x, fun, arg, positive = FALSE, finite = FALSE) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != 1L ||
      (positive && !isTRUE(x > 0)))
    kfail(fun, "'%s' must be %s, not %s", arg,
          if (positive) "one positive number" else "one number", show_value(x))
  if (finite && !is.finite(x))
    kfail(fun, "'%s' must be one finite number, not %s", arg, show_value(x))
  as.double(x)
}

# A whole number at least `least`, as an integer.
check_count <- function(x, fun, arg, least = 0L) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < least || x != trunc(x) ||
      x > .Machine$integer.max)
    kfail(fun, "'%s' must be a whole number of at least %d, not %s", arg, least,
          show_value(x))
  as.integer(x)
}

# The choice named by `method` among `choices` (the first by default).
check_method <- function(method, choices, fun, arg = "method") {
  if (identical(method, choices)) return(choices[1L])
  if (!is.character(method) || length(method) != 1L || !method %in% choices)
    kfail(fun, "'%s' must be one of %s, not %s", arg,
          paste(encodeString(choices, quote = "\""), collapse = ", "), show_value(method))
  method
}

method_code <- function(method) match(method, c("huber", "tukey"))

# The group of every observation, for n observations: a factor (its codes are passed to
# the kernels as they are, K its number of levels), integer codes 1..K, whole-number
# doubles, or a character or logical vector (made a factor). K is `n_groups` when given,
# else the number of levels or the largest code. The codes themselves are checked by the
# kernels, in the pass that reads them.
check_group <- function(group, n, n_groups, fun) {
  if (is.character(group) || is.logical(group)) group <- factor(group)
  if (!is.null(dim(group)) || !(is.factor(group) || is.numeric(group)))
    kfail(fun, "'group' must be a factor or a vector of group codes, not %s",
          show_value(group))
  if (length(group) != n)
    kfail(fun, "'group' has %s, the data have %s: they must match",
          counted(length(group), "element"), counted(n, "observation"))
  levels <- NULL
  if (is.factor(group)) {
    levels <- levels(group)
    K <- length(levels)
    if (anyNA(levels))
      kfail(fun, "'group' has NA as level %d: name that level, or drop its observations",
            which(is.na(levels))[1L])
    if (!is.null(n_groups) && !identical(check_count(n_groups, fun, "n_groups"), K))
      kfail(fun, "'n_groups' is %s, but the factor 'group' has %s",
            show_value(n_groups), counted(K, "level"))
  } else {
    if (is.double(group)) {
      # NA and NaN go on as NA codes, which the kernels refuse with their position.
      bad <- which(group != trunc(group))
      if (length(bad))
        kfail(fun, "'group' must hold whole-number codes, not %s at position %d",
              show_value(group[bad[1L]]), bad[1L])
      bad <- which(abs(group) > .Machine$integer.max)
      if (length(bad))
        kfail(fun, "'group' has code %s at position %d, beyond the integer codes",
              show_value(group[bad[1L]]), bad[1L])
      group <- as.integer(group)
    }
    K <- if (!is.null(n_groups)) check_count(n_groups, fun, "n_groups") else {
      top <- if (n) max(group) else 0L
      if (is.na(top))
        kfail(fun, "'group' has code NA at position %d", which(is.na(group))[1L])
      max(top, 0L)
    }
  }
  list(code = group, K = K, levels = levels)
}

# Per-group values (`var`, `means`, ...) for K groups: a vector of length K, or a matrix
# with K rows when `matrix_ok`.
check_per_group <- function(x, K, fun, arg, matrix_ok = FALSE) {
  x <- check_data(x, fun, arg, matrix_ok)
  have <- NROW(x)
  if (have != K)
    kfail(fun, "'%s' has %s, needs one per group (%d)", arg,
          counted(have, if (is.matrix(x)) "row" else "element"), K)
  x
}

# Observation weights for n observations.
check_weights <- function(w, n, fun) {
  w <- check_data(w, fun, "weights")
  if (length(w) != n)
    kfail(fun, "'weights' has %s, the data have %s: they must match",
          counted(length(w), "element"), counted(n, "observation"))
  w
}

# Group sizes of the codes, for the kernels that divide by counts the caller gives.
group_counts <- function(g) tabulate(g$code, g$K)

# Names of a per-group result: the levels of a factor, none for integer codes.
with_group_names <- function(x, g) {
  if (!is.null(g$levels)) names(x) <- g$levels
  x
}
