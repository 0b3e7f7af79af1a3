# Memory discipline of the entry points: every R allocation protected at once (a static
# look at src/ and each .Call run under gctorture), protection balanced on return,
# arguments never changed (.Call) or changed only in their output arrays (.C), outputs
# that never depend on what the caller left in them, and bit-identical repeated calls.

mem_sizes <- list(n = 40L, K = 34L, p = 3L, q = 2L)
mem_args <- function(name, seed = 23) {
  set.seed(seed)
  valid_args(name, mem_sizes)
}
call_entries <- names(safety_entries)[vapply(safety_entries, `[[`, "", "conv") == "Call"]

# The .Call as one call object, so that torture covers the native call and nothing else.
dotcall <- function(name, args)
  as.call(c(list(quote(.Call), name), unname(args), list(PACKAGE = "Kandrel")))

test_that("every R allocation in src/ is protected at once", {
  src <- file.path("..", "..", "src")
  skip_if_not(dir.exists(src), "the sources are not beside the tests")
  files <- list.files(src, "\\.(cpp|h)$", recursive = TRUE, full.names = TRUE)
  allocating <- paste0("\\b(Rf_)?(alloc[A-Za-z0-9]*|Scalar[A-Za-z]+|mkChar[A-Za-z]*|",
                       "mkString|duplicate|shallow_duplicate|coerceVector|x?lengthgets|",
                       "l?cons|list[1-9]|asChar|mkNamed|NewEnvironment)\\s*\\(")
  found <- 0L
  for (f in files) {
    code <- paste(readLines(f, warn = FALSE), collapse = "\n")
    code <- gsub("/\\*.*?\\*/", "", code, perl = TRUE)
    code <- gsub("//[^\n]*", "", code, perl = TRUE)
    hits <- gregexpr(allocating, code, perl = TRUE)[[1]]
    if (hits[1] < 0) next
    lines <- strsplit(code, "\n", fixed = TRUE)[[1]]
    newlines <- gregexpr("\n", code, fixed = TRUE)[[1]]
    for (at in hits) {
      found <- found + 1L
      before <- substr(code, max(1L, at - 40L), at - 1L)
      line <- lines[sum(newlines < at) + 1L]
      expect_match(before, "(Rf_protect|PROTECT)\\(\\s*$", perl = TRUE,
                   label = sprintf("%s: %s", basename(f), trimws(line)))
    }
  }
  expect_gt(found, 20L)
})

test_that("every .Call entry point gives the same result under gctorture", {
  for (name in call_entries) {
    cl <- dotcall(name, mem_args(name))
    expected <- eval(cl)
    gctorture(TRUE)
    got <- tryCatch(eval(cl), error = function(e) e, finally = gctorture(FALSE))
    expect_bits(got, expected)
  }
})

test_that("every .Call entry point leaves the protection stack as it found it", {
  for (name in call_entries) {
    said <- capture.output(for (seed in c(23, 5)) eval(dotcall(name, mem_args(name, seed))),
                           type = "message")
    expect_identical(said, character(), label = name)
  }
  # an error on the way out must not leave protections behind either
  said <- capture.output(for (i in 1:50) try(kcall("Wyresid", c(1, 2), c(1L, 3L), 2L, c(1, 1)),
                                            silent = TRUE), type = "message")
  expect_identical(said, character())
})

test_that(".Call entry points never change their arguments and repeat bit for bit", {
  for (name in call_entries) {
    for (seed in c(23, 24, 25)) {
      args <- mem_args(name, seed)
      before <- serialize(args, NULL)
      first <- native_call(name, args)
      expect_identical(serialize(args, NULL), before, label = paste(name, "arguments"))
      expect_bits(native_call(name, args), first)
    }
  }
})

test_that(".C entry points write only their outputs, whatever the outputs held", {
  c_entries <- setdiff(names(safety_entries), call_entries)
  for (name in c_entries) {
    outputs <- names(safety_entries[[name]]$outputs)
    for (seed in c(23, 24, 25)) {
      args <- mem_args(name, seed)
      first <- native_call(name, args)
      expect_null(shape_problem(name, args, first), label = name)
      # other junk in the outputs: the written part must not change
      other <- args
      for (o in outputs) other[[o]] <- rev(-args[[o]])
      second <- native_call(name, other)
      for (o in outputs) {
        len <- safety_entries[[name]]$outputs[[o]](args)
        expect_bits(second[[o]][seq_len(len)], first[[o]][seq_len(len)])
      }
      expect_bits(native_call(name, args), first)
    }
  }
})

test_that("R_C_BOUNDS_CHECK=yes is in force when the suite runs under it", {
  skip_if_not(identical(Sys.getenv("R_C_BOUNDS_CHECK"), "yes"), "R_C_BOUNDS_CHECK is not yes")
  # means two elements short of K: ymean's zero-filling writes into the guard bytes
  expect_error(kC("ymean", as.double(1:40), 34L, rep_len(1:34, 40), 40L, rep(2L, 34),
                  double(32)),
               "array over-run in .C(\"ymean\") in double argument 6", fixed = TRUE)
})
