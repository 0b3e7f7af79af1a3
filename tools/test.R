# Installs Kandrel into a project-local library and runs the whole test suite.
#   Rscript tools/test.R [--lib=DIR] [--makevars=FILE] [--no-install] [--filter=REGEX]
#                        [--exclude=REGEX] [--label=WORD]
# --filter runs only the test files whose names (without "test-" and ".R") match, --exclude
# all but those.
# Ends with the line "<label>: N passed, N failed, N skipped" (tests, not expectations)
# and exits with status 1 when any test failed.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
source(file.path("tools", "install.R"))
lib <- opt("lib", file.path(normalizePath("."), ".rlib"))
if (!"--no-install" %in% args) kandrel_install(args)
.libPaths(c(lib, .libPaths()))
source(file.path("tools", "deps.R"))
kandrel_need(c("testthat", "MASS", "rlang", "nlme", "broom", "future", "future.apply",
               "BiocParallel", "DelayedArray", "HDF5Array", "limma", "SummarizedExperiment",
               "Biobase"), lib)

filter <- opt("filter", NULL)
exclude <- opt("exclude", NULL)
if (!is.null(filter) && !is.null(exclude)) stop("give --filter or --exclude, not both")
res <- testthat::test_dir("tests/testthat", filter = if (is.null(exclude)) filter else exclude,
                          invert = !is.null(exclude), package = "Kandrel",
                          load_package = "installed", reporter = "summary",
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- df$failed > 0 | df$error
skipped <- df$skipped & !failed
passed <- !failed & !skipped
cat(sprintf("%s: %d passed, %d failed, %d skipped\n", opt("label", "tests"), sum(passed),
            sum(failed), sum(skipped)))
if (any(failed)) quit(status = 1)
