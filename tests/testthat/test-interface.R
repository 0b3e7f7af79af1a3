# The library's interface: the entry points, found by name, and nothing else; the files
# that name them all name the same thirty.

kandrel_so <- function() getLoadedDLLs()[["Kandrel"]][["path"]]

test_that("the shared library exports exactly the entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  skip_if(nzchar(Sys.getenv("KANDREL_SANITIZED")), "a sanitized build exports its runtime")
  out <- system2(nm, c("-D", "--defined-only", shQuote(kandrel_so())), stdout = TRUE)
  exported <- sub("^[0-9a-fA-F]*\\s+\\S\\s+", "", out)
  expect_setequal(exported, entry_points)
})

test_that("entry points are looked up by name, with no registration table", {
  for (e in entry_points) expect_true(is.loaded(e, PACKAGE = "Kandrel"), label = e)
  routines <- getDLLRegisteredRoutines(getLoadedDLLs()[["Kandrel"]])
  expect_equal(sum(lengths(routines)), 0)
})

test_that("a bare dyn.load of the library serves .C and .Call by name", {
  code <- sprintf(paste(
    "dyn.load(%s)",
    "s <- .Call('sumweight', c(1, 2, 4), c(1L, 2L, 1L), 2L, PACKAGE = 'Kandrel')",
    "m <- .C('ymean', c(1, 2, 4), 2L, c(1L, 2L, 1L), 3L, c(2L, 1L), double(2),",
    "        PACKAGE = 'Kandrel')[[6]]",
    "cat(s, m)", sep = "\n"), deparse(kandrel_so()))
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(out, "5 2 2.5 2")
})

# The source tree, when the tests run from it (not from an installed copy alone).
source_file <- function(...) {
  f <- testthat::test_path("..", "..", ...)
  if (file.exists(f)) f else NULL
}

test_that("every file that names the entry points names the same thirty", {
  expect_length(entry_points, 30)
  expect_false(anyDuplicated(entry_points) > 0)
  # the safety table: a kernel missing from it would never be safety-tested
  expect_setequal(names(safety_entries), entry_points)
  # NAMESPACE's useDynLib binds each one as C_<name>
  ns <- asNamespace("Kandrel")
  bound <- grep("^C_", ls(ns, all.names = TRUE), value = TRUE)
  expect_setequal(sub("^C_", "", bound), entry_points)
  for (b in bound) expect_identical(get(b, ns)$name, sub("^C_", "", b), label = b)
  # the declarations with C linkage and default visibility
  header <- source_file("src", "common", "entry_points.h")
  skip_if(is.null(header), "the sources are not at hand")
  lines <- grep("^KANDREL_EXPORT ", readLines(header), value = TRUE)
  expect_setequal(sub("^KANDREL_EXPORT \\w+ \\*?(\\w+)\\(.*$", "\\1", lines), entry_points)
})

test_that("the sizes the tests reach across are the library's", {
  dir <- source_file("src", "common")
  skip_if(is.null(dir), "the sources are not at hand")
  text <- unlist(lapply(list.files(dir, "\\.h$", full.names = TRUE), readLines))
  # the value of `constexpr R_xlen_t <name> = <a>;` or `= R_xlen_t(<a>) << <b>;`
  value <- function(name) {
    line <- grep(paste0("constexpr R_xlen_t ", name, " = "), text, value = TRUE)
    expect_length(line, 1)
    rhs <- sub(";.*$", "", sub(paste0("^.*", name, " = "), "", line))
    m <- regmatches(rhs, regexec("^R_xlen_t\\((\\d+)\\) << (\\d+)$", rhs))[[1]]
    if (length(m)) as.numeric(m[2]) * 2^as.numeric(m[3]) else as.numeric(rhs)
  }
  expect_equal(kernel_sizes$run_block, value("kRunBlock"))
  expect_equal(kernel_sizes$poll_work, value("kPollWork"))
  expect_equal(kernel_sizes$stream_doubles, value("kStreamBytes") / 8)
  expect_equal(kernel_sizes$stack_tile, value("kStackTile"))
})
