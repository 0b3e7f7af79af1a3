# Makes the R packages that the tests and the benchmark use loadable, installing what is
# missing: Debian's r-cran-* / r-bioc-* packages when run as root on a machine with
# apt-get (through tools/need.sh), else CRAN's sources into `lib`. Every step is bounded
# in time and says what it does; a package that is still missing afterwards is an error
# that names it and what was tried (or, with required = FALSE, a message).
#   source("tools/deps.R"); kandrel_need(c("MASS", "limma"), lib = ".rlib")

# Bioconductor packages: Debian has them as r-bioc-*, CRAN does not have them.
kandrel_bioc <- c("limma", "BiocParallel", "BiocGenerics", "S4Vectors", "IRanges",
                  "DelayedArray", "HDF5Array", "rhdf5", "SummarizedExperiment", "Biobase")

kandrel_have <- function(p) suppressWarnings(requireNamespace(p, quietly = TRUE))

kandrel_need <- function(pkgs, lib, required = TRUE, timeout = 600) {
  missing <- function() pkgs[!vapply(pkgs, kandrel_have, NA)]
  miss <- missing()
  if (!length(miss)) return(invisible(character()))
  tried <- character()
  is_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (is_root && nzchar(Sys.which("apt-get"))) {
    debs <- paste0(ifelse(miss %in% kandrel_bioc, "r-bioc-", "r-cran-"), tolower(miss))
    status <- system2("bash", c(file.path("tools", "need.sh"), debs),
                      env = paste0("NEED_TIMEOUT=", timeout))
    tried <- c(tried, paste("Debian's", paste(debs, collapse = " ")))
    miss <- missing()
  }
  cran <- setdiff(miss, kandrel_bioc)
  if (length(cran)) {
    dir.create(lib, showWarnings = FALSE, recursive = TRUE)
    message("deps: installing ", paste(cran, collapse = " "), " from CRAN into ", lib)
    code <- sprintf(
      "options(timeout = 60); install.packages(c(%s), lib = '%s', quiet = TRUE, Ncpus = %d)",
      paste(sprintf("'%s'", cran), collapse = ", "), lib,
      max(1L, min(8L, parallel::detectCores())))
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                      timeout = timeout)
    if (identical(status, 124L))
      message("deps: installing from CRAN did not finish within ", timeout,
              " s (is CRAN answering?)")
    tried <- c(tried, "CRAN")
    miss <- missing()
  }
  if (length(miss)) {
    msg <- sprintf("deps: %s could not be installed (tried %s)",
                   paste(miss, collapse = ", "),
                   if (length(tried)) paste(tried, collapse = ", then ") else "nothing")
    if (required) stop(msg, call. = FALSE)
    message(msg)
  }
  invisible(miss)
}
