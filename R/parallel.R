# The many-feature fit past one process and past memory: the chunks of features of
# fit_features() fitted on the workers of the `future` framework (under the user's
# plan()) or of a BiocParallelParam, and a DelayedArray response (an HDF5Array on disk,
# say) read and fitted block by block. Each chunk's fit is fit_feature_block() of that
# chunk's features alone, whose results depend on those features only; the chunks come
# back in order and bind_feature_blocks() binds them, so the results are those of the
# fit in one piece, bit for bit. The names, the tests of every feature (the adjustment
# across features) and the one warning are made afterwards, once, over all features.
#
# Memory. A worker holds one chunk of data and its work at a time (the in-memory fit's
# small multiple of the chunk). The calling process reads the chunks one after another
# and keeps at most as many chunks in flight as there are workers; the results are
# p x K matrices. A DelayedArray is never realised whole: its blocks are whole features
# (all their observations) in the array's chunk grid, about getAutoBlockSize() bytes
# each by default.
#
# Failures. A chunk whose fit stops with an error, or whose worker dies, fails the call
# with an error that names the chunk and its features; the results of the other chunks
# are dropped, nothing is returned.

# The backend that `parallel` names: NULL (this process), "future" (future::future()
# under the current plan()), or a BiocParallelParam (BiocParallel::bpiterate()).
check_parallel <- function(parallel, fun) {
  if (is.null(parallel)) return(list(type = "none", workers = 1L))
  if (is.character(parallel) && length(parallel) == 1L && !is.na(parallel) &&
      parallel == "future") {
    if (!requireNamespace("future", quietly = TRUE))
      kfail(fun, "'parallel' = \"future\" needs the package future, which is not installed")
    w <- future::nbrOfWorkers()
    return(list(type = "future", workers = if (is.finite(w)) max(1L, as.integer(w)) else 100L))
  }
  if (isS4(parallel) && inherits(parallel, "BiocParallelParam")) {
    if (!requireNamespace("BiocParallel", quietly = TRUE))
      kfail(fun, "'parallel' is a BiocParallelParam, but the package BiocParallel is not installed")
    return(list(type = "BiocParallel", param = parallel,
                workers = max(1L, as.integer(BiocParallel::bpnworkers(parallel)))))
  }
  kfail(fun, "'parallel' must be NULL (this process), \"future\" (the workers of the current future::plan()) or a BiocParallelParam, not %s",
        fit_value(parallel))
}

# `BPPARAM`, Bioconductor's name of the argument, for `parallel`: a BiocParallelParam.
check_bpparam <- function(parallel, BPPARAM, fun) {
  if (is.null(BPPARAM)) return(parallel)
  if (!is.null(parallel)) kfail(fun, "give 'parallel' or 'BPPARAM', not both")
  if (!(isS4(BPPARAM) && inherits(BPPARAM, "BiocParallelParam")))
    kfail(fun, "'BPPARAM' must be a BiocParallelParam (BiocParallel), not %s",
          fit_value(BPPARAM))
  BPPARAM
}

# The library this session loaded Kandrel from.
kandrel_library <- function() dirname(getNamespaceInfo("Kandrel", "path"))

# The task of a chunk as the workers run it: a function that needs nothing of the
# package to be sent (the library and the task, the package's own task by its name,
# are written into its body, which every backend sends as it is), loads Kandrel on the
# worker from the library this session loaded it from (else from the worker's own
# libraries), failing with a message that names the package and that library, and then
# runs the task.
worker_task <- function(task) {
  if (identical(task, feature_chunk_task)) task <- "feature_chunk_task"
  eval(bquote(function(block, st, group) {
    lib <- .(kandrel_library())
    if (!isNamespaceLoaded("Kandrel")) {
      err <- tryCatch({
        loadNamespace("Kandrel", lib.loc = c(lib, .libPaths()))
        NULL
      }, error = function(e) conditionMessage(e))
      if (!is.null(err))
        stop(sprintf("the package Kandrel could not be loaded on the worker from the library %s (nor from the worker's libraries): %s",
                     lib, err), call. = FALSE)
    }
    task <- .(task)
    run <- if (is.character(task)) get(task, envir = asNamespace("Kandrel")) else task
    run(block, st, group)
  }), baseenv())
}

# Whether y is a DelayedArray (without loading DelayedArray for other values).
is_delayed <- function(y) isS4(y) && inherits(y, "DelayedArray")

# The checks of fit_features() on a DelayedArray response: two dimensions, a numeric
# type, and DelayedArray loadable.
check_delayed_y <- function(y, fun) {
  if (!requireNamespace("DelayedArray", quietly = TRUE))
    kfail(fun, "'y' is a DelayedArray, but the package DelayedArray is not installed")
  if (length(dim(y)) != 2L || !DelayedArray::type(y) %in% c("double", "integer", "logical"))
    kfail(fun, "'y' must be a numeric vector or matrix, not a DelayedArray of %d dimensions and type %s",
          length(dim(y)), DelayedArray::type(y))
  invisible(y)
}

# The fit of one chunk on a worker: `block` holds the chunk's features (columns, or rows
# with st$rows) and nothing else, or, with prior weights, a list of those (`y`) and
# their weights (`w`: the chunk's weights in the same layout, or one per observation).
feature_chunk_task <- function(block, st, group) {
  w <- NULL
  if (is.list(block)) {
    w <- block$w
    block <- block$y
    if (!is.double(w)) storage.mode(w) <- "double"
  }
  if (!is.double(block)) storage.mode(block) <- "double"
  st$p <- if (st$rows) nrow(block) else ncol(block)
  fit_feature_block(seq_len(st$p), st, block, group, w)
}

# The fit of every feature of y (a matrix or a DelayedArray) in chunks on `backend`: the
# chunks' results bound in order. `chunk_size` is NULL for the default: one chunk per
# worker for a matrix, blocks of about getAutoBlockSize() bytes for a DelayedArray (and
# at least one per worker). The prior weights `weights` (a matrix or a DelayedArray in
# the layout of y, or one weight per observation) go with each chunk.
fit_features_apart <- function(y, st, group, chunk_size, backend,
                               task = feature_chunk_task, weights = NULL) {
  p <- st$p
  if (is_delayed(y)) {
    grid <- delayed_feature_grid(y, st$rows, chunk_size, backend$workers)
    blocks <- grid$blocks
    get_data <- function(x, i) DelayedArray::read_block(x, grid$grid[[i]])
  } else {
    if (is.null(chunk_size)) chunk_size <- ceiling(p / backend$workers)
    blocks <- feature_blocks(p, chunk_size)
    get_data <- function(x, i) {
      x <- feature_columns(x, blocks[[i]], st$rows)
      if (is_delayed(x)) as.matrix(x) else x
    }
  }
  get_chunk <- if (is.null(weights)) function(i) get_data(y, i) else function(i)
    list(y = get_data(y, i), w = if (is.null(dim(weights))) weights else get_data(weights, i))
  if (backend$type != "none") task <- worker_task(task)
  parts <- switch(backend$type,
                  none = lapply(seq_along(blocks), function(i)
                    task(get_chunk(i), st, group)),
                  future = run_chunks_future(blocks, get_chunk, st, group, task, backend,
                                             st$fun),
                  BiocParallel = run_chunks_bioc(blocks, get_chunk, st, group, task,
                                                 backend, st$fun))
  bind_feature_blocks(parts)
}

# The error for chunk i that failed with `err` (a condition or a message).
chunk_failed <- function(fun, blocks, i, err) {
  cols <- blocks[[i]]
  msg <- if (inherits(err, "condition")) conditionMessage(err) else as.character(err)
  kfail(fun, "chunk %d of %d (features %d to %d) failed on its worker: %s", i,
        length(blocks), cols[1L], cols[length(cols)], msg)
}

# The chunks as futures under the current plan: each chunk's data are the globals of
# its own future (the whole matrix is never sent), at most as many futures in flight as
# the plan has workers, the values taken in order of the chunks. (future_lapply() over
# the chunks would send y whole to each worker, or need every chunk copied out before
# the first one is sent.) On a failure the futures still in flight are waited for
# (their workers are then free) and dropped.
run_chunks_future <- function(blocks, get_chunk, st, group, task, backend, fun) {
  n <- length(blocks)
  window <- max(1L, min(n, backend$workers))
  out <- vector("list", n)
  flight <- list()
  ids <- integer()
  drain <- function() for (f in flight) tryCatch(future::value(f), error = function(e) NULL)
  take <- function() {
    i <- ids[1L]
    v <- tryCatch(future::value(flight[[1L]]), error = function(e) e)
    flight[[1L]] <<- NULL
    ids <<- ids[-1L]
    if (inherits(v, "error")) {
      drain()
      if (inherits(v, "FutureError"))
        v <- paste0(conditionMessage(v), " (the plan's workers may have to be set up again with future::plan())")
      chunk_failed(fun, blocks, i, v)
    }
    out[i] <<- list(v)
  }
  for (i in seq_len(n)) {
    if (length(flight) >= window) take()
    block <- get_chunk(i)
    f <- tryCatch(
      future::future(task(block, st, group),
                     globals = list(task = task, block = block, st = st, group = group),
                     packages = character(), seed = FALSE,
                     label = sprintf("oneway_fit chunk %d", i)),
      error = function(e) e)
    rm(block)
    if (inherits(f, "error")) {
      drain()
      chunk_failed(fun, blocks, i, f)
    }
    flight[[length(flight) + 1L]] <- f
    ids <- c(ids, i)
  }
  while (length(flight)) take()
  out
}

# The chunks through BiocParallel::bpiterate(): the iterator reads one chunk at a time as
# a worker becomes free, each task returns its chunk number with its result or its
# error, and the results are put in order of the chunks. A worker that dies stops
# bpiterate() itself; the chunks given out and not yet back are then the ones named, and
# workers that bpiterate() started are stopped.
run_chunks_bioc <- function(blocks, get_chunk, st, group, task, backend, fun) {
  n <- length(blocks)
  given <- 0L
  back <- rep(FALSE, n)
  out <- vector("list", n)
  iter <- function() {
    if (given >= n) return(NULL)
    given <<- given + 1L
    list(i = given, block = get_chunk(given))
  }
  keep <- function(acc, res) {
    back[res$i] <<- TRUE
    out[res$i] <<- list(res$value)
    acc + 1L
  }
  param <- backend$param
  was_up <- BiocParallel::bpisup(param)
  done <- tryCatch(BiocParallel::bpiterate(iter, bioc_chunk_run(task), st = st, group = group,
                                           REDUCE = keep, init = 0L,
                                           BPPARAM = backend$param),
                   error = function(e) e)
  if (inherits(done, "error") && !was_up) bioc_stop(param)
  failed <- which(vapply(out, inherits, NA, "error"))
  if (length(failed)) chunk_failed(fun, blocks, failed[1L], out[[failed[1L]]])
  if (inherits(done, "error") || !all(back)) {
    lost <- which(!back)
    msg <- if (inherits(done, "error")) conditionMessage(done) else "no result came back"
    if (length(lost) == 1L || !length(lost))
      chunk_failed(fun, blocks, if (length(lost)) lost else n, msg)
    kfail(fun, "chunks %s of %d (features %d to %d) failed on their workers: %s",
          paste(lost, collapse = ", "), n, blocks[[lost[1L]]][1L],
          max(blocks[[lost[length(lost)]]]), msg)
  }
  out
}

# The workers that bpiterate() started and left up when one of them died: bpstop() then
# fails writing to the dead one, so the connections of a socket cluster are closed (its
# other workers see the end of their input and quit) and the param is marked down, to
# be used again.
bioc_stop <- function(param) {
  if (!BiocParallel::bpisup(param)) return(invisible())
  if (!inherits(tryCatch(BiocParallel::bpstop(param), error = function(e) e), "error"))
    return(invisible())
  cl <- BiocParallel::bpbackend(param)
  if (!inherits(cl, "cluster")) return(invisible())
  for (node in cl) if (!is.null(node$con)) tryCatch(close(node$con), error = function(e) NULL)
  tryCatch(BiocParallel::bpbackend(param) <- structure(list(), class = c("NULLcluster", "cluster")),
           error = function(e) NULL)
  invisible()
}

# The function that runs one chunk on a BiocParallel worker: its number, and its result
# or its error. The task is written into its body, so that what is sent to the worker
# is the chunk and not the environment of the call.
bioc_chunk_run <- function(task) {
  eval(bquote(function(item, st, group)
    list(i = item$i, value = tryCatch(.(task)(item$block, st, group),
                                      error = function(e) e))), baseenv())
}

# The blocks of a DelayedArray for the fit: whole features (every observation), as many
# features a block as the block size allows and at least one block per worker
# (chunk_size when given), a whole number of
# the array's chunks across the features so that every chunk of the array is read once:
# the grid, and the features of each of its blocks.
delayed_feature_grid <- function(y, rows, chunk_size, workers = 1L) {
  d <- dim(y)
  fd <- if (rows) 1L else 2L
  n <- d[3L - fd]
  p <- d[fd]
  cd <- DelayedArray::chunkdim(y)
  step <- if (is.null(cd)) 1L else max(1L, as.integer(cd[fd]))
  width <- if (is.null(chunk_size))
    max(1, min(floor(DelayedArray::getAutoBlockLength("double") / n), ceiling(p / workers))) else
      chunk_size
  width <- min(p, max(step, (width %/% step) * step))
  spacings <- d
  spacings[fd] <- as.integer(width)
  # the grid varies along the features only: its viewports are the blocks, in order
  list(grid = DelayedArray::RegularArrayGrid(d, spacings), blocks = feature_blocks(p, width))
}

# Residuals or fitted values of a fit of a DelayedArray, block by block in the grid of
# the fit, written to DelayedArray's realization backend (getAutoRealizationBackend():
# in memory by default, an HDF5 file with setAutoRealizationBackend("HDF5Array")); the
# values of each block are those of feature_values() on the block, the same bits as for
# the matrix in memory.
delayed_feature_values <- function(object, type) {
  y <- object$y
  rows <- object$features == "rows"
  grid <- delayed_feature_grid(y, rows, NULL)
  sink <- DelayedArray::AutoRealizationSink(dim(y), dimnames(y), type = "double")
  pf <- c("coefficients", "locations")
  for (i in seq_along(grid$blocks)) {
    vp <- grid$grid[[i]]
    cols <- grid$blocks[[i]]
    block <- DelayedArray::read_block(y, vp)
    if (!is.double(block)) storage.mode(block) <- "double"
    sub <- object
    sub$y <- block
    for (nm in pf) sub[[nm]] <- object[[nm]][cols, , drop = FALSE]
    u <- object$units
    sub$units <- list(median = u$median[cols, , drop = FALSE],
                      m = u$m[cols, , drop = FALSE], e = u$e[cols], pre = u$pre[cols],
                      unit = u$unit[cols])
    DelayedArray::write_block(sink, vp, feature_values(sub, type))
  }
  DelayedArray::close(sink)
  methods::as(sink, "DelayedArray")
}
