# What a benchmark family run on its own (Rscript bench/<family>.R) needs that
# bench/run.R otherwise gives it: `standalone` (TRUE here), the command line's `args`,
# `opt()` and `quick`, and Kandrel attached from KANDREL_LIB or ./.rlib.
standalone <- !exists("emit", inherits = FALSE)
if (standalone) {
  args <- commandArgs(TRUE)
  opt <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), args, value = TRUE)
    if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
  }
  quick <- "--quick" %in% args
  if (!"Kandrel" %in% loadedNamespaces()) {
    .libPaths(c(Sys.getenv("KANDREL_LIB", file.path(getwd(), ".rlib")), .libPaths()))
    suppressPackageStartupMessages(library(Kandrel))
  }
}
