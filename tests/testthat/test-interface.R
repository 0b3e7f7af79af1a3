# The library's interface: the entry points, found by name, and nothing else.

entry_points <- c(
  "ymean", "ymean1", "sumweight", "w2", "Wymean",
  "Anovamean", "UAnovamean", "bmean", "Wbmean", "Anovabmean", "UAnovabmean",
  "resid", "Yresid", "fittedvalue", "Bresid", "Wyresid",
  "Huber", "HuberWeight", "TukeyWeight", "Robustobj", "Robustvar",
  "Huberscale", "Tukeyscale",
  "score", "scoreR", "Hessian", "HessianR",
  "Rbetavar", "betavar", "TSbetavar")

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
