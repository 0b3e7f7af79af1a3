# Malformed calls of all thirty entry points, each with the exact error it must raise, and
# the unusual calls that are valid and keep their defined result. The fixtures hold
# n = 40 observations of K = 34 groups, so that every double and integer array lies
# outside R's small-vector pages (data of up to 128 bytes), where a memory checker sees
# an overrun. A .C entry point receives bare pointers: only its sizes, counts and codes
# can be checked, and only those are damaged here.

n_fix <- 40L
K_fix <- 34L
fixture <- function(name) {
  set.seed(17)
  args <- valid_args(name, list(n = n_fix, K = K_fix, p = 3L, q = 2L))
  if (name == "betavar") {
    args[[1]] <- matrix(draw_doubles(66), K_fix - 1L, 2)
    args[[2]] <- draw_doubles(66)
  }
  args
}
refusal <- function(name, args)
  tryCatch({
    native_call(name, args)
    "<no error>"
  }, error = conditionMessage)
with_arg <- function(args, i, value) {
  args[i] <- list(value)
  args
}
call_entries <- names(safety_entries)[vapply(safety_entries, `[[`, "", "conv") == "Call"]
c_entries <- setdiff(names(safety_entries), call_entries)
double_roles <- c("data", "data_n", "scalar", "groupv", "prodb")
int_roles <- c("codes", "size", "count", "method")

# Runs a table of list(name, args, message) rows; returns the number of calls made.
expect_refusals <- function(rows) {
  for (r in rows)
    expect_identical(refusal(r$name, r$args), r$message, label = r$label)
  length(rows)
}
row <- function(name, args, message, label) list(name = name, args = args, message = message,
                                                 label = label)

test_that("an argument of the wrong R type or longer than INT_MAX is refused by name", {
  wrong <- list(`NULL` = function(x) NULL, `a list` = as.list, character = as.character,
                logical = as.logical, complex = as.complex, closure = function(x) function() x)
  rows <- list()
  for (name in call_entries) {
    base <- fixture(name)
    roles <- safety_entries[[name]]$roles
    for (i in seq_along(roles)) {
      arg <- names(roles)[i]
      role <- roles[[i]]
      what <- if (role == "matrix") "a double matrix" else if (role %in% int_roles)
        "an integer vector" else "a double vector"
      lead <- sprintf("%s: '%s' must be %s, not ", name, arg, what)
      cases <- wrong
      if (role %in% int_roles) {
        cases$double <- as.double
      } else {
        cases$integer <- function(x) suppressWarnings(as.integer(x))
        cases$`a factor` <- factor
      }
      for (w in names(cases))
        rows[[length(rows) + 1L]] <- row(name, with_arg(base, i, cases[[w]](base[[i]])),
                                         paste0(lead, w), paste(name, arg, w))
      if (!role %in% int_roles)
        rows[[length(rows) + 1L]] <- row(
          name, with_arg(base, i, 1:2^31),
          sprintf(if (role == "matrix") "%s: '%s' has 2147483648 elements, more than %d rows"
                  else "%s: '%s' has 2147483648 elements, more than the %d supported",
                  name, arg, .Machine$integer.max),
          paste(name, arg, "1:2^31"))
    }
  }
  count <- expect_refusals(rows)
  expect_gt(count, 400)
})

test_that("NULL for any argument of a .C entry point is refused by .C itself", {
  for (name in c_entries) {
    base <- fixture(name)
    for (i in seq_along(base))
      expect_identical(refusal(name, with_arg(base, i, NULL)),
                       sprintf("invalid mode (NULL) to pass to C or Fortran (arg %d)", i),
                       label = paste(name, names(base)[i]))
  }
})

test_that("a factor is taken as its codes for group codes, and refused for a scalar", {
  for (name in call_entries) {
    base <- fixture(name)
    roles <- safety_entries[[name]]$roles
    for (i in which(roles %in% int_roles)) {
      f <- factor(base[[i]])
      as_factor <- tryCatch(native_call(name, with_arg(base, i, f)), error = conditionMessage)
      if (roles[i] == "codes") {
        as_codes <- tryCatch(native_call(name, with_arg(base, i, as.integer(f))),
                             error = conditionMessage)
        expect_bits(as_factor, as_codes)
      } else {
        # factor(5)'s element is its code 1: read as a size it would be silently wrong
        expect_identical(as_factor, sprintf("%s: '%s' must be an integer vector, not a factor",
                                            name, names(roles)[i]),
                         label = paste(name, names(base)[i]))
      }
    }
  }
})

test_that("a group code outside 1..K is refused with its value and position", {
  bad_codes <- c(NA, 0L, -1L, K_fix + 1L, .Machine$integer.max)
  shown <- c("NA", "0", "-1", K_fix + 1L, .Machine$integer.max)
  # where K comes from when no argument holds it
  range_of <- c(resid = " (the length of 'means')", Yresid = " (the length of 'means')",
                fittedvalue = " (the length of 'group_value')",
                Bresid = " (the rows of 'means')")
  rows <- list()
  for (name in names(safety_entries)) {
    roles <- safety_entries[[name]]$roles
    i <- which(roles == "codes")
    if (!length(i)) next
    base <- fixture(name)
    for (k in seq_along(bad_codes)) {
      g <- base[[i]]
      g[23] <- bad_codes[k]
      rows[[length(rows) + 1L]] <- row(
        name, with_arg(base, i, g),
        sprintf("%s: 'group' has code %s at position 23, outside 1..%d%s", name, shown[k],
                K_fix, if (name %in% names(range_of)) range_of[[name]] else ""),
        paste(name, "code", shown[k]))
    }
  }
  expect_identical(length(rows), 16L * 5L)
  expect_refusals(rows)
})

test_that("NA, negative, too small and empty sizes and counts are refused", {
  least <- c(sumweight = 0L, w2 = 0L, Wymean = 0L, Anovamean = 1L, UAnovamean = 1L,
             Wyresid = 0L, betavar = 1L, TSbetavar = 2L, ymean = 0L, ymean1 = 0L,
             bmean = 0L, Wbmean = 0L, Anovabmean = 1L, UAnovabmean = 1L)
  rows <- list()
  add <- function(name, args, message)
    rows[[length(rows) + 1L]] <<- row(name, args, message, paste(name, message))
  for (name in names(safety_entries)) {
    base <- fixture(name)
    roles <- safety_entries[[name]]$roles
    conv <- safety_entries[[name]]$conv
    for (i in seq_along(roles)) {
      arg <- names(roles)[i]
      role <- roles[[i]]
      if (role == "size" && name != "Huber") {
        L <- if (arg == "n_groups") least[[name]] else 0L
        for (v in unique(c(NA, -1L, -.Machine$integer.max, L - 1L)))
          if (is.na(v) || v < L)
            add(name, with_arg(base, i, v),
                sprintf("%s: '%s' is %s, must be at least %d", name, arg,
                        if (is.na(v)) "NA" else v, L))
      }
      if (role == "count")
        add(name, with_arg(base, i, NA_integer_),
            sprintf("%s: '%s' is NA, must be a count", name, arg))
      if (role == "counts") {
        counts <- base[[i]]
        counts[5] <- NA
        add(name, with_arg(base, i, counts),
            sprintf("%s: 'counts' is NA at position 5, must be a count", name))
      }
      if (conv == "Call" && role %in% c("size", "count", "method", "scalar"))
        add(name, with_arg(base, i, base[[i]][0]),
            sprintf("%s: '%s' is empty, needs one value", name, arg))
    }
  }
  expect_gt(expect_refusals(rows), 60)
})

test_that("lengths and dimensions that disagree with n, K or each other are refused", {
  n <- n_fix
  K <- K_fix
  rows <- list()
  add <- function(name, i, value, message)
    rows[[length(rows) + 1L]] <<- row(name, with_arg(fixture(name), i, value),
                                      paste0(name, ": ", message), paste(name, message))
  short_group <- function(name, i, of)
    add(name, i, fixture(name)[[i]][seq_len(n - 1L)],
        sprintf("'group' has %d elements, needs at least %d (%s)", n - 1L, n, of))
  for (name in c("sumweight", "w2")) short_group(name, 2, "the length of 'w'")
  for (name in c("Wymean", "Anovamean", "Wyresid")) short_group(name, 2, "the length of 'y'")
  short_group("UAnovamean", 4, "the length of 'y'")
  short_group("resid", 2, "the length of 'y'")
  short_group("Yresid", 3, "the length of 'y'")
  short_group("fittedvalue", 3, "the length of 'base'")
  short_group("Bresid", 3, "the rows of 'x'")
  for (name in c("Wymean", "UAnovamean"))
    add(name, if (name == "Wymean") 4 else 2, rep(1, K - 1L),
        sprintf("'var' has %d elements, needs at least %d (the value of 'n_groups')", K - 1L, K))
  # resid and its kin take K from the per-group vector: a short one leaves a code outside
  for (name in c("resid", "Yresid", "fittedvalue")) {
    args <- fixture(name)
    pg <- if (name == "resid") 3 else 2
    g <- args[[if (name == "resid") 2 else 3]][seq_len(n)]
    short <- max(g) - 1L
    at <- which(g > short)[1]
    add(name, pg, double(short),
        sprintf("'group' has code %d at position %d, outside 1..%d (the length of '%s')",
                g[at], at, short, names(safety_entries[[name]]$roles)[pg]))
  }
  add("Bresid", 2, matrix(0, K, 2), "'means' has 2 columns, needs at least 3 (the columns of 'x')")
  g <- fixture("Bresid")[[3]][seq_len(n)]
  add("Bresid", 2, matrix(0, max(g) - 1L, 3),
      sprintf("'group' has code %d at position %d, outside 1..%d (the rows of 'means')",
              max(g), which(g == max(g))[1], max(g) - 1L))
  add("Bresid", 1, array(0, c(n, 3, 1)), "'x' must be a matrix (2 dimensions), not an array of 3 dimensions")
  add("Wyresid", 4, rep(1, n - 1L), sprintf("'w' has %d elements, needs at least %d (the length of 'y')", n - 1L, n))
  for (name in c("score", "scoreR", "Hessian", "HessianR")) {
    add(name, 1, t(fixture(name)[[1]]), sprintf("'x' has 3 rows, needs exactly %d (the length of 'r')", n))
    add(name, 1, matrix(0, n + 1L, 3), sprintf("'x' has %d rows, needs exactly %d (the length of 'r')", n + 1L, n))
    add(name, 2, rep(1, n - 1L), sprintf("'w' has %d elements, needs at least %d (the length of 'r')", n - 1L, n))
  }
  for (name in c("Rbetavar", "betavar", "TSbetavar")) {
    a <- fixture(name)[[1]]
    add(name, 2, double(length(a) - 1L),
        sprintf("'b' has %d elements, needs at least %d (rows of 'a' x columns of 'a')",
                length(a) - 1L, length(a)))
  }
  add("Rbetavar", 3, rep(1, K - 1L), sprintf("'var' has %d elements, needs at least %d (the rows of 'a')", K - 1L, K))
  for (name in c("betavar", "TSbetavar")) {
    add(name, 3, rep(1, K - 1L),
        sprintf("'var' has %d elements, needs at least %d (the value of 'n_groups')", K - 1L, K))
    add(name, 1, matrix(0, K, 0),
        sprintf("'a' has %d rows, needs at most %d (the value of 'n_groups' minus 1)", K, K - 1L))
  }
  add("TSbetavar", 1, matrix(0, K - 2L, 2),
      sprintf("'a' has %d rows and 2 columns, needs %d rows (the value of 'n_groups' minus 1) when it has columns",
              K - 2L, K - 1L))
  expect_gt(expect_refusals(rows), 30)
})

test_that("unusual valid calls keep their defined results", {
  # a NA method code is another code: no psi, the same result as code 3
  for (name in c("Robustobj", "Robustvar", "scoreR", "HessianR")) {
    args <- fixture(name)
    i <- which(safety_entries[[name]]$roles == "method")
    expect_bits(native_call(name, with_arg(args, i, NA_integer_)),
                native_call(name, with_arg(args, i, 3L)))
  }
  # Huber with n <= 0 (NA included) returns at once, its weights untouched
  args <- fixture("Huber")
  for (n in c(0L, -1L, -.Machine$integer.max, NA))
    expect_bits(native_call("Huber", with_arg(args, 3, n))$w, args$w)
  # codes and per-group values past what a call reads are never looked at
  g <- fixture("sumweight")[[2]][1:n_fix]
  w <- fixture("sumweight")[[1]]
  expect_bits(kcall("sumweight", w, c(g, NA, 0L, -4L), K_fix), kcall("sumweight", w, g, K_fix))
  y <- fixture("resid")[[1]]
  g <- fixture("resid")[[2]]
  m <- fixture("resid")[[3]]
  expect_bits(kcall("resid", y, g, c(m, NaN)), kcall("resid", y, g, m))
})
