# Fuzz: every entry point called with randomly damaged and with valid arguments, each call
# in a forked child. A call must either return a result of the shape its arguments call
# for or raise one of the library's own errors, which name the entry point and an
# argument; a child that dies (a signal, a sanitizer's abort) or does not answer within the
# deadline is a crash. A valid draw must also give the same bits as the same call made in
# this process.
#
# The .C entry points see bare pointers: the types and lengths of their arrays are the
# caller's guarantee, so their damage stays within it (bad codes, counts and sizes, sizes
# smaller than the arrays, special values).
#
# Environment: KANDREL_FUZZ_SECONDS (time budget: 120 s when NOT_CRAN is "true", else
# 10 s), KANDREL_FUZZ_SEED (an integer, or "random"), KANDREL_FUZZ_WORKERS (children at a
# time: 4 when NOT_CRAN is "true", else 2, at most the cores), KANDREL_FUZZ_DEADLINE
# (seconds one call may take, 60), KANDREL_FUZZ_LOG (a file that receives "pid entry
# damage" for every case), KANDREL_SANITIZER_LOG (the folder where the sanitizers write
# their reports, one file per process id).

fuzz_setting <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) v else default
}

# ---- damage ---------------------------------------------------------------------------

bad_code_values <- c(NA, 0L, -1L, -.Machine$integer.max, .Machine$integer.max)
special_values <- c(NaN, NA, Inf, -Inf, -0, 1e308, 5e-324)

poke <- function(x, values) {
  if (length(x) == 0L) return(x)
  at <- sample.int(length(x), sample.int(min(3L, length(x)), 1))
  x[at] <- sample(values, length(at), replace = TRUE)
  x
}

# One random damage of a .Call argument, whatever its role; returns list(value, what).
damage_call_arg <- function(x, role, K) {
  is_int <- role %in% c("codes", "size", "count", "method")
  kinds <- c("null", "list", "character", "logical", "swap", "factor", "complex",
             "closure", "empty", "shorter", "longer", "dims", "attributes",
             if (is_int) "values" else c("special", "long"))
  kind <- sample(kinds, 1)
  value <- switch(kind,
    null = NULL,
    list = as.list(x),
    character = as.character(x),
    logical = as.logical(x),
    swap = if (is.double(x)) suppressWarnings(as.integer(x)) else as.double(x),
    factor = factor(x),
    complex = as.complex(x),
    closure = function() x,
    empty = x[0],
    shorter = if (length(x)) x[seq_len(sample.int(length(x), 1) - 1L)] else x,
    longer = c(x, x[seq_len(min(length(x), 5L))], if (is_int) 1L else 1),
    dims = switch(sample(4, 1),
                  if (is.matrix(x)) t(x) else matrix(x, nrow = 1),
                  as.vector(x),
                  array(x, c(length(x), 1, 1)),
                  if (length(x)) matrix(x, ncol = 1) else matrix(x, 0, 7)),
    attributes = structure(x, names = sprintf("e%d", seq_along(x)), class = "damaged"),
    values = if (role == "codes") poke(x, c(bad_code_values, K + 1L))
             else sample(c(NA, -1L, -.Machine$integer.max, 0L, 1L, K - 1L, K + 1L,
                           2L * K + 3L), 1),
    special = poke(x, special_values),
    long = 1:2^31)
  list(value = value, what = kind)
}

# One random damage of a .C argument, kept within what the caller must guarantee: the
# arrays keep their types and are at least as long as the sizes say.
damage_c_arg <- function(x, role, K) {
  switch(role,
    codes = list(value = poke(x, c(bad_code_values, K + 1L)), what = "codes"),
    size = list(value = if (!is.na(x) && x > 0L && runif(1) < 0.5) sample.int(x, 1) - 1L
                        else sample(c(NA, -1L, -.Machine$integer.max, 0L), 1),
                what = "size"),
    count = list(value = sample(c(NA, 0L, -3L, .Machine$integer.max), 1), what = "count"),
    counts = list(value = poke(x, c(NA, 0L, -1L)), what = "counts"),
    `in` = list(value = poke(x, special_values), what = "special"),
    NULL)
}

# Damages 1 to 3 arguments of a valid call; returns list(args, what).
damage <- function(name, args) {
  e <- safety_entries[[name]]
  K <- if ("n_groups" %in% names(e$roles)) ival(args[[which(names(e$roles) == "n_groups")]])
       else 5L
  if (is.na(K)) K <- 5L
  targets <- if (e$conv == "Call") seq_along(args) else which(e$roles != "out")
  what <- character()
  for (i in sample(targets, min(length(targets), sample.int(3, 1)))) {
    d <- if (e$conv == "Call") damage_call_arg(args[[i]], e$roles[[i]], K)
         else damage_c_arg(args[[i]], e$roles[[i]], K)
    if (is.null(d)) next
    args[i] <- list(d$value)
    what <- c(what, paste0(names(e$roles)[i], ":", d$what))
  }
  list(args = args, what = paste(what, collapse = ","))
}

# ---- running calls in children ------------------------------------------------------

# Starts the call in a forked child, which answers list(value =) or list(error =), with
# the warnings the call raised.
start_child <- function(name, args) {
  parallel::mcparallel({
    warned <- character()
    out <- withCallingHandlers(
      tryCatch(list(value = native_call(name, args)),
               error = function(e) list(error = conditionMessage(e))),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    c(out, list(warnings = warned))
  }, silent = FALSE)
}

# Waits up to `wait` seconds for answers of the running children; returns, by pid, the
# answers of those that finished. A child that died without answering gets
# list(crash = TRUE), and so does one whose answer could not be sent (a corrupted result
# that R cannot serialize), with what it said instead.
collect_children <- function(jobs, wait) {
  res <- suppressWarnings(parallel::mccollect(jobs, wait = FALSE, timeout = wait))
  lapply(res, function(out) {
    if (is.null(out)) list(crash = TRUE)
    else if (!is.list(out)) list(crash = TRUE, said = paste(format(out), collapse = " "))
    else out
  })
}

# What a sanitizer wrote about a process, when it wrote anything.
sanitizer_report <- function(pid) {
  dir <- Sys.getenv("KANDREL_SANITIZER_LOG")
  if (!nzchar(dir)) return(character())
  files <- list.files(dir, pattern = paste0("\\.", pid, "$"), full.names = TRUE)
  unlist(lapply(files, readLines, warn = FALSE))
}

describe_args <- function(args)
  paste(vapply(seq_along(args), function(i) {
    x <- args[[i]]
    sprintf("%s=%s[%s]", names(args)[i] %||% i, typeof(x),
            if (is.null(dim(x))) length(x) else paste(dim(x), collapse = "x"))
  }, ""), collapse = " ")
`%||%` <- function(a, b) if (is.null(a) || !nzchar(a)) b else a

test_that("no call, damaged or valid, crashes, hangs or answers out of shape", {
  skip_on_os("windows")
  not_cran <- identical(Sys.getenv("NOT_CRAN"), "true")
  budget <- as.numeric(fuzz_setting("KANDREL_FUZZ_SECONDS", if (not_cran) 120 else 10))
  skip_if(budget <= 0, "KANDREL_FUZZ_SECONDS is 0")
  seed <- fuzz_setting("KANDREL_FUZZ_SEED", "1")
  seed <- if (seed == "random") sample.int(.Machine$integer.max, 1) else as.integer(seed)
  deadline <- as.numeric(fuzz_setting("KANDREL_FUZZ_DEADLINE", 60))
  case_log <- Sys.getenv("KANDREL_FUZZ_LOG")
  workers <- as.integer(fuzz_setting("KANDREL_FUZZ_WORKERS",
                                     min(if (not_cran) 4L else 2L, parallel::detectCores(),
                                         na.rm = TRUE)))
  set.seed(seed)
  names30 <- names(safety_entries)
  count <- c(valid = 0, damaged = 0, refused = 0, returned = 0)
  problems <- character()
  problem <- function(i, name, what, args, text) {
    problems <<- c(problems, sprintf("case %d, %s (%s; %s): %s", i, name, what,
                                     describe_args(args), paste(text, collapse = "\n")))
  }
  # The answer of one case, judged.
  judge <- function(case, out) {
    i <- case$i; name <- case$name; what <- case$what; args <- case$args
    if (nzchar(case_log)) cat(case$pid, name, what, "\n", file = case_log, append = TRUE)
    if (isTRUE(out$crash))
      return(problem(i, name, what, args, c("the child died", out$said,
                                            sanitizer_report(case$pid))))
    if (isTRUE(out$hang))
      return(problem(i, name, what, args, sprintf("no answer within %g s", deadline)))
    if (length(out$warnings)) problem(i, name, what, args, c("warned:", out$warnings))
    if (!is.null(out$error)) {
      count["refused"] <<- count["refused"] + 1
      if (case$valid) problem(i, name, what, args, c("a valid call was refused:", out$error))
      else if (!names_argument(name, out$error))
        problem(i, name, what, args, c("an error that names no argument:", out$error))
      return()
    }
    count["returned"] <<- count["returned"] + 1
    shape <- shape_problem(name, args, out$value)
    if (!is.null(shape)) problem(i, name, what, args, shape)
    if (case$valid && !identical(out$value, native_call(name, args), num.eq = FALSE))
      problem(i, name, what, args, "differs from the same call in this process")
  }

  started <- Sys.time()
  elapsed <- function() as.numeric(difftime(Sys.time(), started, units = "secs"))
  running <- list()  # by pid: the case and its job
  i <- 0L
  repeat {
    while (length(running) < workers && elapsed() < budget && length(problems) < 20L) {
      i <- i + 1L
      name <- sample(names30, 1)
      args <- valid_args(name)
      valid <- runif(1) < 0.25
      what <- "valid"
      if (!valid) {
        d <- damage(name, args)
        args <- d$args
        what <- d$what
      }
      count[if (valid) "valid" else "damaged"] <- count[if (valid) "valid" else "damaged"] + 1
      job <- start_child(name, args)
      running[[as.character(job$pid)]] <- list(
        case = list(i = i, name = name, args = args, valid = valid, what = what,
                    pid = job$pid, started = Sys.time()),
        job = job)
    }
    if (!length(running)) break
    answers <- collect_children(lapply(running, `[[`, "job"), 0.2)
    for (pid in names(answers)) {
      judge(running[[pid]]$case, answers[[pid]])
      running[[pid]] <- NULL
    }
    for (pid in names(running)) {
      case <- running[[pid]]$case
      if (as.numeric(difftime(Sys.time(), case$started, units = "secs")) > deadline) {
        tools::pskill(case$pid, tools::SIGKILL)
        suppressWarnings(parallel::mccollect(running[[pid]]$job, wait = TRUE))
        judge(case, list(hang = TRUE))
        running[[pid]] <- NULL
      }
    }
  }
  cat(sprintf(paste("\nfuzz: seed %d, %d cases in %.0f s (%d valid, %d damaged; %d refused,",
                    "%d returned), %d problems\n"),
              seed, i, elapsed(), count[["valid"]], count[["damaged"]], count[["refused"]],
              count[["returned"]], length(problems)), file = stderr())
  expect(length(problems) == 0L,
         paste(c(sprintf("seed %d:", seed), head(problems, 10)), collapse = "\n"))
  expect_gt(count[["valid"]], 0)
  expect_gt(count[["refused"]], 0)
})

test_that("under the sanitizers, a child's report is seen as a crash and shown", {
  skip_on_os("windows")
  dir <- Sys.getenv("KANDREL_SANITIZER_LOG")
  skip_if(!nzchar(dir), "not under the sanitizers")
  # 'means' two elements shorter than K says: a call outside what a .C kernel can check,
  # made here only to show that an overrun in a child is caught
  job <- start_child("ymean", list(as.double(1:40), 36L, rep_len(1:34, 40), 40L,
                                   rep(2L, 36), double(34)))
  started <- Sys.time()
  repeat {
    out <- collect_children(list(job), 1)
    if (length(out) || difftime(Sys.time(), started, units = "secs") > 60) break
  }
  report <- sanitizer_report(job$pid)
  # the report was expected: it must not fail the sanitizer run
  unlink(list.files(dir, pattern = paste0("\\.", job$pid, "$"), full.names = TRUE))
  expect_true(length(out) == 1L && isTRUE(out[[1]]$crash))
  expect_match(paste(report, collapse = "\n"), "heap-buffer-overflow.*ymean")
})
