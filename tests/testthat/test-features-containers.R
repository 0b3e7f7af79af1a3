# The many-feature fit of Bioconductor's containers (SummarizedExperiment, ExpressionSet,
# limma's EList), through the default and the formula methods, with their samples' data
# and annotation; Bioconductor's BPPARAM; the hint at the other layout.

# 30 features (rows) of 12 samples in 3 groups, with sample data and an annotation.
fx_cont <- local({
  set.seed(20270105)
  E <- matrix(rnorm(30 * 12, 8), 30, dimnames = list(sprintf("p%02d", 1:30), sprintf("s%02d", 1:12)))
  samples <- data.frame(type = rep(c("ctl", "trt", "mix"), 4), batch = rep(1:2, each = 6),
                        row.names = colnames(E))
  E[1:6, samples$type == "trt"] <- E[1:6, samples$type == "trt"] + 3
  genes <- data.frame(symbol = sprintf("SYM%d", 1:30), chr = rep(c("1", "X"), 15),
                      row.names = rownames(E))
  list(E = E, samples = samples, genes = genes,
       fit = oneway_fit(E, samples$type, features = "rows", method = "huber"))
})

# Everything of two fits but their calls and names.
expect_same_fit <- function(a, b, label = NULL) {
  drop <- c("call", "names", "annotation", "y")
  expect_identical(a[setdiff(names(a), drop)], b[setdiff(names(b), drop)], label = label)
}

test_that("an ExpressionSet, a SummarizedExperiment and an EList give the fit of their matrix", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("limma")
  x <- fx_cont
  es <- Biobase::ExpressionSet(x$E, phenoData = Biobase::AnnotatedDataFrame(x$samples),
                               featureData = Biobase::AnnotatedDataFrame(x$genes))
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(raw = x$E * 2, norm = x$E), colData = x$samples, rowData = x$genes)
  el <- new("EList", list(E = x$E, targets = x$samples, genes = x$genes))
  cases <- list(
    es = quote(oneway_fit(es, "type", method = "huber")),
    es_vector = quote(oneway_fit(es, x$samples$type, method = "huber")),
    es_formula = quote(oneway_fit(es ~ type, method = "huber")),
    es_data = quote(oneway_fit(~ type, data = es, method = "huber")),
    se_name = quote(oneway_fit(se, "type", assay = "norm", method = "huber")),
    se_index = quote(oneway_fit(se ~ type, assay = 2, method = "huber")),
    el = quote(oneway_fit(el, "type", method = "huber", features = "rows")),
    el_formula = quote(oneway_fit(el ~ type, method = "huber")))
  for (nm in names(cases)) {
    fit <- eval(cases[[nm]])
    expect_same_fit(fit, x$fit, label = nm)
    expect_identical(fit$annotation$symbol, x$genes$symbol, label = nm)
  }
  expect_identical(oneway_fit(es ~ type)$names, c(response = "es", group = "type"))
  # the first assay by default
  expect_identical(oneway_fit(se, "type")$coefficients, 2 * oneway_fit(se, "type", assay = 2)$coefficients)
  # the annotation goes into the top table, with its features
  top <- top_features(eval(cases$se_name), n = 5, by = c(trt = 1, ctl = -1))
  expect_identical(names(top)[1:2], c("symbol", "chr"))
  expect_identical(top$symbol, x$genes[rownames(top), "symbol"])
  expect_true(all(rownames(top) %in% sprintf("p%02d", 1:6)))
  # samples left out by `subset` and by an NA group, counted in na.action
  se$type[2] <- NA
  sub <- oneway_fit(se ~ type, subset = batch == 1, assay = "norm")
  expect_identical(unclass(sub$na.action), c(2L, 7:12))
  expect_identical(sub$coefficients,
                   oneway_fit(x$E[, c(1, 3:6)], x$samples$type[c(1, 3:6)], features = "rows")$coefficients)
  expect_identical(unclass(oneway_fit(se, "type")$na.action), 2L)
  errs <- list(
    quote(oneway_fit(es, "kind")), "oneway_fit: 'group' must name a column of the samples' data \\(pData: \"type\", \"batch\"\\) or give the group of each of the 12 samples, not \"kind\"",
    quote(oneway_fit(se, "type", assay = "counts")), "'assay' must name an assay of 'y' \\(\"raw\", \"norm\"\\) or be its number, 1 to 2; not \"counts\"",
    quote(oneway_fit(se, "type", assay = 3)), "or be its number, 1 to 2; not 3",
    quote(oneway_fit(es, "type", assay = "other")), "'assay' must name an element of the assayData of 'y' \\(\"exprs\"\\)",
    quote(oneway_fit(el, "type", assay = 1)), "'assay' chooses an assay of a SummarizedExperiment or an ExpressionSet; 'y' is an EList",
    quote(oneway_fit(es, "type", features = "columns")), "'features' must be \"rows\" for an ExpressionSet",
    quote(oneway_fit(es)), "'group' is missing",
    quote(oneway_fit(es, "type", weights = rep(1, 11))), "'weights' has 11 elements, 'y' has 12 observations \\(its columns\\)",
    quote(oneway_fit(es ~ type + batch)), "'formula' must have the form response ~ group",
    quote(oneway_fit(es ~ type, na.action = na.omit)), "'na.action' is not taken with an ExpressionSet",
    quote(oneway_fit(es, "type", nonsense = 1)), "unknown argument 'nonsense'")
  for (i in seq(1L, length(errs), by = 2L))
    expect_error(eval(errs[[i]]), errs[[i + 1L]], label = deparse(errs[[i]]))
  # limma's precision weights are taken, in the layout of its E (features in rows), and
  # with the samples of a subset; weights given to the call are taken instead of them
  W <- matrix(exp(seq(-2, 2, length.out = 360)), 30, 12)
  W[4, 2] <- 0
  el$weights <- W
  want <- oneway_fit(x$E, x$samples$type, features = "rows", method = "huber", weights = W)
  expect_same_fit(oneway_fit(el, "type", method = "huber"), want, label = "EList weights")
  sub <- oneway_fit(el ~ type, method = "huber", subset = -3)
  want_sub <- oneway_fit(x$E[, -3], x$samples$type[-3], features = "rows", method = "huber",
                         weights = W[, -3])
  expect_identical(sub[c("coefficients", "se", "scale")],
                   want_sub[c("coefficients", "se", "scale")])
  expect_same_fit(oneway_fit(el, "type", method = "huber", weights = rep(2, 12)),
                  oneway_fit(es, "type", method = "huber", weights = rep(2, 12)))
  expect_false(identical(want$coefficients, x$fit$coefficients))
})

test_that("groups of the other dimension's length hint at the layout; BPPARAM is parallel", {
  x <- fx_cont
  expect_error(oneway_fit(x$E, x$samples$type),
               "'group' has 12 elements, 'y' has 30 observations \\(its rows\\): they must match; did you mean features = \"rows\"\\?")
  expect_error(oneway_fit(t(x$E), x$samples$type, features = "rows"),
               "has 30 observations \\(its columns\\): they must match; did you mean features = \"columns\"\\?")
  expect_error(oneway_fit(x$E ~ type, data = x$samples), "did you mean features = \"rows\"")
  expect_error(oneway_fit(x$E, x$samples$type[-1]), "they must match$")
  skip_if_not_installed("BiocParallel")
  fit <- oneway_fit(x$E, x$samples$type, features = "rows", method = "huber",
                    BPPARAM = BiocParallel::SerialParam(), chunk_size = 7)
  expect_same_fit(fit, x$fit)
  expect_error(oneway_fit(x$E, x$samples$type, features = "rows", BPPARAM = "future"),
               "oneway_fit: 'BPPARAM' must be a BiocParallelParam \\(BiocParallel\\), not")
  expect_error(oneway_fit(x$E, x$samples$type, features = "rows", parallel = "future",
                          BPPARAM = BiocParallel::SerialParam()),
               "give 'parallel' or 'BPPARAM', not both")
})
