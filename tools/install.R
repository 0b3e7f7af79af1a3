# Installs Kandrel from this source tree into a project-local library.
#   Rscript tools/install.R [--lib=DIR] [--makevars=FILE]
# --makevars passes a Makevars file through R_MAKEVARS_USER (e.g. other compiler flags),
# leaving the user's own ~/.R/Makevars out of it.
kandrel_install <- function(args = commandArgs(TRUE)) {
  opt <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), args, value = TRUE)
    if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
  }
  root <- normalizePath(".")
  lib <- opt("lib", file.path(root, ".rlib"))
  makevars <- opt("makevars", "")
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  env <- if (nzchar(makevars))
    paste0("R_MAKEVARS_USER=", shQuote(normalizePath(makevars))) else character()
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib),
                   shQuote(root)),
                 env = env, stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(out)
    stop("installing Kandrel into ", lib, " failed")
  }
  system2(file.path(root, "cleanup"))
  invisible(normalizePath(lib))
}
if (sys.nframe() == 0L) kandrel_install()
