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
  if (is.object(x))
    return(sprintf("an object of class %s", encodeString(class(x)[1L], quote = "\"")))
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
# infinities and NaN. TRUE and FALSE are not numbers here (TRUE would be read as 1); a
# logical NA is the missing number.
check_number <- function(x, fun, arg, positive = FALSE, finite = FALSE) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != 1L ||
      (is.logical(x) && !is.na(x)) || (positive && !isTRUE(x > 0)))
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

# The group of every observation, for n observations. Groups are labels, as in tapply()
# and rowsum(): a factor (its codes go to the kernels as they are, its levels name the
# groups), or a numeric, character or logical vector, whose sorted distinct values are
# the groups. With `n_groups` a numeric vector is taken as integer codes 1..K instead
# (whole-number doubles too), K = n_groups, and the groups have no names; the codes are
# checked by the kernels, in the pass that reads them.
check_group <- function(group, n, n_groups, fun) {
  if (!is.null(dim(group)) ||
      !(is.factor(group) || is.numeric(group) || is.character(group) || is.logical(group)))
    kfail(fun, "'group' must be a factor or a vector of group labels or codes, not %s",
          show_value(group))
  if (length(group) != n)
    kfail(fun, "'group' has %s, the data have %s: they must match",
          counted(length(group), "element"), counted(n, "observation"))
  if (is.numeric(group) && !is.factor(group) && !is.null(n_groups))
    return(list(code = group_codes(group, fun),
                K = check_count(n_groups, fun, "n_groups"), levels = NULL))
  if (!is.factor(group)) {
    # NA is no group: refused here rather than made a code the kernels refuse.
    if (anyNA(group))
      kfail(fun, "'group' has NA at position %d: every observation needs a group",
            which(is.na(group))[1L])
    return(label_groups(group, n_groups, fun))
  }
  levels <- levels(group)
  K <- length(levels)
  if (anyNA(levels))
    kfail(fun, "'group' has NA as level %d: name that level, or drop its observations",
          which(is.na(levels))[1L])
  check_levels_count(n_groups, K, fun, factor = TRUE)
  list(code = group, K = K, levels = levels)
}

# A numeric 'group' given with n_groups: integer codes (whole-number doubles converted).
# NA and NaN go on as NA codes, which the kernels refuse with their position.
group_codes <- function(group, fun) {
  if (is.integer(group)) return(group)
  bad <- which(group != trunc(group))
  if (length(bad))
    kfail(fun, "'group' must hold whole-number codes when 'n_groups' is given, not %s at position %d",
          show_value(group[bad[1L]]), bad[1L])
  bad <- which(abs(group) > .Machine$integer.max)
  if (length(bad))
    kfail(fun, "'group' has code %s at position %d, beyond the integer codes",
          show_value(group[bad[1L]]), bad[1L])
  as.integer(group)
}

# Labels without NA as groups: their sorted distinct values, named as factor() names
# them (n_groups, given only with character or logical labels here, must be their
# number). Numbers that are exactly the whole numbers 1..K, each present, are their own
# codes, passed on without a match.
label_groups <- function(group, n_groups, fun) {
  if (is.numeric(group) && length(group)) {
    hi <- max(group)
    if (min(group) == 1 && hi <= length(group) &&
        (is.integer(group) || all(group == trunc(group)))) {
      code <- as.integer(group)
      if (all(tabulate(code, hi) > 0L))
        # named as factor() names them: a double 1e5 as "1e+05"
        return(list(code = code, K = as.integer(hi), numeric_labels = TRUE,
                    levels = as.character(if (is.integer(group)) seq_len(hi) else
                      as.double(seq_len(hi)))))
    }
  }
  if (is.numeric(group)) {
    # by hashing the values, as rowsum() does, rather than through their strings
    u <- sort(unique(group))
    return(list(code = match(group, u), K = length(u), levels = as.character(u),
                numeric_labels = TRUE))
  }
  f <- factor(group)
  K <- nlevels(f)
  check_levels_count(n_groups, K, fun)
  list(code = unclass(f), K = K, levels = levels(f))
}

# Levels for a message: the first five, quoted, and how many more.
level_names <- function(lev) {
  shown <- paste(encodeString(lev[seq_len(min(5L, length(lev)))], quote = "\""),
                 collapse = ", ")
  if (length(lev) > 5L) paste(shown, "and", length(lev) - 5L, "more") else shown
}

# n_groups given with labelled groups must be their number of groups.
check_levels_count <- function(n_groups, K, fun, factor = FALSE) {
  if (!is.null(n_groups) && !identical(check_count(n_groups, fun, "n_groups"), K))
    kfail(fun, "'n_groups' is %s, but %s", show_value(n_groups),
          if (factor) sprintf("the factor 'group' has %s", counted(K, "level")) else
            sprintf("'group' has %s", counted(K, "distinct value")))
}

# Per-group values (`var`, `means`, ...) for the groups `g` of check_group(): a vector of
# length K, or a matrix with K rows when `matrix_ok`. Values named by the groups' labels
# (names of a vector, row names of a matrix) are put in the order of the groups, and
# refused when their names are not exactly the labels; unnamed values, and the values of
# integer codes, are taken in order.
check_per_group <- function(x, g, fun, arg, matrix_ok = FALSE) {
  x <- check_data(x, fun, arg, matrix_ok)
  K <- g$K
  nm <- if (is.matrix(x)) rownames(x) else names(x)
  if (!is.null(g$levels) && !is.null(nm)) {
    at <- match(g$levels, nm)
    what <- if (is.matrix(x)) "row name" else "name"
    bad <- which(is.na(nm) | !nzchar(nm))
    if (length(bad))
      kfail(fun, "'%s' has %ss, but none at position %d: values named by the groups need the name of each",
            arg, what, bad[1L])
    bad <- which(!nm %in% g$levels)
    if (length(bad))
      kfail(fun, "'%s' has the %s %s at position %d, which is not a level of 'group' (%s)",
            arg, what, encodeString(nm[bad[1L]], quote = "\""), bad[1L],
            level_names(g$levels))
    bad <- which(duplicated(nm))
    if (length(bad))
      kfail(fun, "'%s' has the %s %s twice, at positions %d and %d", arg, what,
            encodeString(nm[bad[1L]], quote = "\""), match(nm[bad[1L]], nm), bad[1L])
    if (anyNA(at))
      kfail(fun, "'%s' has no %s %s, a level of 'group': values named by the groups need one for each level",
            arg, what, encodeString(g$levels[is.na(at)][1L], quote = "\""))
    if (!identical(at, seq_len(K))) x <- if (is.matrix(x)) x[at, , drop = FALSE] else x[at]
    return(x)
  }
  have <- NROW(x)
  if (have != K)
    kfail(fun, "'%s' has %s, needs one per group (%d%s)", arg,
          counted(have, if (is.matrix(x)) "row" else "element"), K,
          if (isTRUE(g$numeric_labels)) ", the distinct values of 'group'; give 'n_groups' to take 'group' as codes 1..K" else "")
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

# Names of a per-group result: the group labels, none for integer codes.
with_group_names <- function(x, g) {
  if (!is.null(g$levels)) names(x) <- g$levels
  x
}
