# A user interrupt stops a kernel call: the calls run in child R processes, which get
# SIGINT half way through a long call, or just before a short one, and must be back in
# their R code with the interrupt caught.

skip_on_os("windows")

# Runs `setup`, then `call` in a child Rscript, and sends it SIGINT `delay` seconds after
# the call starts. Returns what the child reports ("interrupted", or "finished" when the
# call ran to its end), the seconds from the signal to that report, and whether the
# child was gone a second after the signal.
run_interrupted <- function(setup, call, delay = 0.5) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  at <- function(name) file.path(dir, name)
  # Each file is written whole and then renamed, so that it is never seen half written.
  put <- function(what, name)
    sprintf("writeLines(%s, %s); file.rename(%s, %s)", what, deparse(at(paste0(name, ".tmp"))),
            deparse(at(paste0(name, ".tmp"))), deparse(at(name)))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(Kandrel))",
    setup,
    put("as.character(Sys.getpid())", "pid"),
    sprintf("res <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')",
            call),
    put("res", "out")), at("child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(at("child.R"))),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  wait_for <- function(name, seconds) {
    t0 <- Sys.time()
    while (!file.exists(at(name))) {
      if (difftime(Sys.time(), t0, units = "secs") > seconds) return(FALSE)
      Sys.sleep(0.01)
    }
    TRUE
  }
  if (!wait_for("pid", 60)) stop("the child did not start")
  pid <- as.integer(readLines(at("pid")))
  Sys.sleep(delay)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  reported <- wait_for("out", 30)
  seconds <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  Sys.sleep(max(0, 1 - seconds))
  gone <- !alive(pid)
  if (!gone) tools::pskill(pid, tools::SIGKILL)
  list(result = if (reported) readLines(at("out")) else "no report", seconds = seconds,
       gone = gone)
}

# Whether process pid still runs: an exited child that nobody has reaped yet (its parent
# here is the shell that started it, which has exited) counts as gone.
alive <- function(pid) {
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat)) return(tools::pskill(pid, 0L))
  state <- sub("^.*\\) ", "", readLines(stat, warn = FALSE)[1L])
  !startsWith(state, "Z")
}

test_that("a long kernel call stops within a second of an interrupt", {
  # Each would run for several seconds (the pair sums of the effect variances are
  # quadratic in K; the information matrix costs n p^2 / 2 terms).
  cases <- list(
    list(name = "betavar", setup = "v <- rep(1, 1e5); a <- matrix(0, 0, 0)",
         call = ".Call('betavar', a, double(), v, 100000L, PACKAGE = 'Kandrel')"),
    list(name = "TSbetavar", setup = "v <- rep(1, 1e5); a <- matrix(0, 0, 0)",
         call = ".Call('TSbetavar', a, double(), v, 100000L, PACKAGE = 'Kandrel')"),
    list(name = "HessianR",
         setup = "set.seed(1); x <- matrix(rnorm(1.5e7), 1e4); w <- runif(1e4); r <- rnorm(1e4)",
         call = ".Call('HessianR', x, w, r, 2L, PACKAGE = 'Kandrel')"))
  for (k in cases) {
    got <- run_interrupted(k$setup, k$call)
    expect_identical(got$result, "interrupted", label = k$name)
    expect_lt(got$seconds, 1, label = k$name)
    expect_true(got$gone, label = k$name)
  }
})

test_that("every entry point stops at its first poll once an interrupt is pending", {
  # Most calls do not run long at a size a test affords, so the child sends itself SIGINT
  # just before each call, with data that make the call do more than the 2^18 units of
  # work between two polls: the kernel must act on the interrupt before it returns and
  # sets `returned`. (An interrupt still pending after the call is taken in the
  # Sys.sleep that follows; R itself may take it first now and then, at a collection.)
  helpers <- normalizePath(test_path("helper-safety.R"))
  dir <- tempfile("pending")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- file.path(dir, "out")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(Kandrel))",
    sprintf("source(%s)", deparse(helpers)),
    "set.seed(3)",
    "sizes <- list(n = 300000L, K = 1000L, p = 2L, q = 300L)",
    "res <- vapply(names(safety_entries), function(name) {",
    "  args <- valid_args(name, sizes)",
    "  args[safety_entries[[name]]$roles == 'method'] <- list(2L)  # a code that does work",
    "  invisible(gc())",
    "  returned <- FALSE",
    "  tryCatch({",
    "    tools::pskill(Sys.getpid(), tools::SIGINT)",
    "    native_call(name, args)",
    "    returned <- TRUE",
    "    Sys.sleep(0.05)",
    "    'returned'",
    "  }, interrupt = function(e) if (returned) 'returned' else 'interrupted')",
    "}, '')",
    sprintf("writeLines(paste(names(res), res), %s)", deparse(paste0(out, ".tmp"))),
    sprintf("file.rename(%s, %s)", deparse(paste0(out, ".tmp")), deparse(out))),
    file.path(dir, "child.R"))
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", shQuote(file.path(dir, "child.R"))), stdout = FALSE, stderr = FALSE,
          timeout = 120)
  expect_true(file.exists(out))
  got <- if (file.exists(out)) readLines(out) else character()
  expect_length(got, 30L)
  expect_identical(got[!endsWith(got, " interrupted")], character())
})
