\name{oneway_features}
\alias{oneway_features}
\alias{top_features}
\alias{print.oneway_features}
\alias{summary.oneway_features}
\alias{print.summary.oneway_features}
\alias{coef.oneway_features}
\alias{confint.oneway_features}
\alias{residuals.oneway_features}
\alias{fitted.oneway_features}
\alias{nobs.oneway_features}
\alias{plot.oneway_features}
\alias{decide_features}
\alias{summary.feature_calls}
\alias{print.feature_calls}
\alias{as.data.frame.oneway_features}
\title{One-Way Fits of Many Features in One Call}
\description{
  \code{oneway_fit(Y, group)} with a numeric matrix \code{Y} fits the one-way layout of
  \code{\link{oneway_fit}} to every feature (column of \code{Y}, or row with
  \code{features = "rows"}) in one call, with any method and variance model of the
  one-response fit, and adds per-feature inference: the omnibus Wald test of equal
  locations, tests of each effect or of the contrast of two groups, p-values adjusted
  across features, and a ranked table of the top features. It takes the containers of
  expression data too: a \code{SummarizedExperiment}, an \code{ExpressionSet} and
  limma's \code{EList}, with \code{group} naming a column of their samples' data.
}
\usage{
## oneway_fit(Y, group, method = c("ls", "huber", "tukey"), k = NULL,
##            variance_model = "equal", k_scale = NULL, tol = 1e-10, maxit = 500L,
##            features = c("columns", "rows"), chunk_size = NULL, parallel = NULL,
##            BPPARAM = NULL, moderate = TRUE, weights = NULL)
## oneway_fit(Y ~ group, data, subset, na.action, ..., features = "columns")
## oneway_fit(se, "group", assay = 1, ...)    # SummarizedExperiment, ExpressionSet, EList
## oneway_fit(se ~ group, subset, ...); oneway_fit(~ group, data = se, ...)

top_features(fit, n = 10L, by = "omnibus", adjust = "BH", sort.by = "p",
             p.value = 1, lfc = 0)
decide_features(fit, by = NULL, level = 0.05, adjust = "BH", lfc = 0)
\method{summary}{feature_calls}(object, ...)
\method{print}{feature_calls}(x, ...)
\method{as.data.frame}{oneway_features}(x, row.names = NULL, optional = FALSE, ...)

\method{print}{oneway_features}(x, digits = max(3L, getOption("digits") - 3L), n = 5L, ...)
\method{summary}{oneway_features}(object, n = 10L, by = "omnibus", adjust = "BH", ...)
\method{print}{summary.oneway_features}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{oneway_features}(object, ...)
\method{confint}{oneway_features}(object, parm, level = 0.95, ...)
\method{residuals}{oneway_features}(object, ...)
\method{fitted}{oneway_features}(object, ...)
\method{nobs}{oneway_features}(object, ...)
\method{plot}{oneway_features}(x, which = c("volcano", "scales"), by = NULL,
     level = 0.05, adjust = "BH", label = 0L, main = NULL, col = NULL, pch = NULL,
     xlim = NULL, ylim = NULL, ...)
}
\arguments{
  \item{fit, object, x}{a many-feature fit, \code{oneway_fit()} of a matrix or a
    container; for the methods of \code{"feature_calls"}, the result of
    \code{decide_features}.}
  \item{n}{the number of features in the table (\code{Inf} for all).}
  \item{by}{\code{"omnibus"} to rank by the omnibus test; a group level to rank by its
    effect; two levels \code{c(a, b)} for the contrast
    \eqn{m_a - m_b}{m[a] - m[b]} of their locations; weights named by levels
    (\code{c(trt = 1, ctl = -1)}, \code{c(a = 0.5, b = 0.5, ctl = -1)}; levels left out
    weigh 0) for the contrast \eqn{\sum_g c_g m_g}{sum(c * m)}; or a matrix of weights
    with one column per contrast (rows named by the levels, or all \eqn{K} in the order
    of the levels), as \code{limma::makeContrasts} makes them, each contrast tested and
    adjusted on its own. \code{plot} takes an effect or a contrast, by default the second
    level against the first (\code{"omnibus"} for the histogram of p-values alone);
    \code{decide_features} by default the effects of all levels.}
  \item{sort.by}{the order of the table: \code{"p"} (\code{"P"}) by p-value,
    \code{"effect"} (\code{"logFC"}) by the absolute estimate, \code{"statistic"}
    (\code{"t"}, \code{"F"}) by the absolute statistic, \code{"level"}
    (\code{"AveExpr"}) by the overall level (largest first), \code{"none"} in the order
    of the features.}
  \item{p.value}{the features with an adjusted p-value at most this are kept.}
  \item{lfc}{the features of an effect or contrast whose absolute estimate is at
    least this are kept (a log fold change for log-scale data).}
  \item{which}{the panels of \code{plot}, by name or number: \code{"volcano"} (1, the
    estimate against \eqn{-\log_{10} p}{-log10 p}), \code{"ma"} (2, the overall level
    of each feature, the average of its group locations, against the estimate),
    \code{"pvalues"} (3, their histogram), \code{"scales"} (4, the features' scales, or
    under a variance model the distribution of each group's standard deviations).}
  \item{label}{the number of the most significant features to label by name in the
    volcano and MA plots, or the names of the features to label.}
  \item{main, col, pch, xlim, ylim}{for every panel: the title (one, or one per panel);
    the colours and symbols of the significant features and of the others (one value
    for both; the first colour fills the histograms and boxes); the axis limits.}
  \item{row.names, optional}{row names for the data frame (the features' by default);
    \code{optional} is not used.}
  \item{adjust}{the method of \code{\link[stats]{p.adjust}} for the p-values adjusted
    across features.}
  \item{digits}{significant digits shown.}
  \item{parm}{the effects (group levels) whose intervals are wanted; all by default.}
  \item{level}{the confidence level of the intervals; for \code{plot} and
    \code{decide_features}, the adjusted p-value at or below which a feature is marked
    or called.}
  \item{\dots}{for \code{plot}, other graphical parameters; otherwise not used.}
}
\section{Chunks}{
  \code{chunk_size} (a whole number of features) fits the features in chunks of that
  many, one after another, and binds the chunks' results. Every feature's fit depends
  on its own data alone, so the results are the same, bit for bit, whatever the chunk
  size; a smaller chunk bounds the memory of the work in progress. By default the
  chunks hold at most \eqn{2^{16}}{2^16} elements (\eqn{np} counts the elements of
  all features), which bounds the working memory of a chunk by about 16 MB; least
  squares takes chunks of at most \eqn{\max(2^{13}, \min(2^{16}, np/16))}{max(2^13,
  min(2^16, np / 16))} elements and collects R's young garbage after each, so that
  the fit's peak memory stays a small multiple of the data also on small data. Each
  chunk's results are written into the fit's results as soon as the chunk is done.
}
\section{Workers and data out of memory}{
  \code{parallel} sends the chunks to other processes: \code{NULL} (the default) fits
  them in this process; \code{"future"} runs each chunk as a future
  (\code{future::future()}) under the user's \code{future::plan()} (sequential,
  multisession, cluster, or a Slurm or SGE plan of \pkg{future.batchtools}); a
  \code{BiocParallelParam} runs them on its workers through
  \code{BiocParallel::bpiterate()} (\code{SnowParam}, \code{MulticoreParam},
  \code{BatchtoolsParam}, ...). The packages are suggested, not required. Each chunk's
  data are sent alone, at most as many chunks in flight as there are workers, and the
  results come back in order and are bound; the names, the omnibus tests with their
  adjustment across all features and the one warning are made afterwards. The results
  are those of the fit in this process, bit for bit, whatever the workers and the
  chunks. By default there is one chunk per worker; \code{chunk_size} bounds the
  memory of each worker. A chunk whose fit stops with an error, or whose worker dies,
  fails the call with an error naming the chunk and its features, and nothing is
  returned; after a dead worker a future plan may have to be set again, and a
  \code{BiocParallelParam} that the call started is stopped.

  A \code{DelayedArray} \code{Y} (for example an \code{HDF5Array} on disk) is never
  realised whole: it is read in blocks of whole features (every observation) whose
  width is a whole number of the array's chunks, about
  \code{DelayedArray::getAutoBlockSize()} bytes each, or \code{chunk_size} features
  rounded down to whole chunks (at least one). Each block is fitted as a matrix is,
  with the same bits; apart from the results, no allocation of the fit is larger
  than one block, and the memory in use is that of the fit of one block (a multiple
  of it) plus the results. With \code{parallel} the blocks are read in this process and sent to the
  workers. The fit keeps the \code{DelayedArray} as its data; \code{residuals()} and
  \code{fitted()} are computed block by block and returned as a \code{DelayedArray}
  from DelayedArray's realization backend (in memory by default, an HDF5 file after
  \code{DelayedArray::setAutoRealizationBackend("HDF5Array")}). The formula interface
  takes a \code{DelayedArray} response, but not \code{na.action} with it (a missing
  value is left out of its own feature).
}
\section{Weights}{
  \code{weights} takes, for every method and variance model, a matrix of the shape of
  \code{Y} (one precision weight per element, in the layout of \code{Y}, also with
  \code{features = "rows"}; a \code{DelayedArray} of weights beside a
  \code{DelayedArray} of data), or a vector with one weight per observation (sample
  weights, the same for every feature). The weights must be finite and not negative; a
  weight 0 leaves its element out of its own feature's fit, as a missing value does.
  Each feature's results are those of the one-response fit of its column with its
  weights (the observations of weight 0 left out), bit for bit; least squares is
  \code{lm(y ~ g, weights = w)}. The formula interface looks \code{weights} up in
  \code{data} first, and \code{subset} selects them with the observations. The tests
  refer each feature to the distributions of its design's group counts, as the weighted
  one-response fit does.
}

\section{Containers}{
  \code{oneway_fit(x, group)} takes a \code{SummarizedExperiment} (its assay chosen by
  \code{assay =}, by name or number, the first by default), an \code{ExpressionSet}
  (\code{exprs}, or another element of its assay data named by \code{assay}) and
  limma's \code{EList} (its \code{E}), with the features in rows as they hold them;
  \code{group} names a column of the samples' data (\code{colData}, \code{pData},
  \code{targets}) or gives the group of each sample. The formula interface takes
  \code{x ~ group} or \code{~ group, data = x}, the group and \code{subset} evaluated in
  the samples' data first. Samples whose group is \code{NA} are left out. The
  annotation of the features (\code{rowData}, \code{fData}, \code{genes}) is kept as
  the fit's \code{annotation} and goes first in the top table's columns. An
  \code{EList}'s precision weights are its prior weights (unless \code{weights} is
  given).
  The packages stay suggested; they are loaded only when such an object comes in.
  \code{BPPARAM}, Bioconductor's name of the argument, gives a \code{BiocParallelParam}
  as \code{parallel} does.
}
\details{
  \emph{Data.} With \code{features = "columns"} (the default) the rows of \code{Y} are
  the observations, as \code{\link[stats]{lm}} takes a matrix response; with
  \code{features = "rows"} its columns are, the layout of expression data. Neither is
  copied or transposed: the \eqn{np} elements are read as one vector in storage order.
  The formula interface takes a matrix response and the group from \code{data} or the
  formula's environment; \code{subset} selects observations, an observation whose group
  is \code{NA} is left out, and \code{na.action}, when given, applies to all features
  (\code{na.omit} leaves out every observation with a missing value, \code{na.fail}
  refuses them). The default method leaves out the observations whose group is
  \code{NA} too; both count them in the fit's \code{na.action}. A \code{group} whose
  length is that of the other dimension of \code{Y} is refused with a hint at the
  other \code{features} layout.

  \emph{Missing values.} An element that is \code{NA} is left out of its own feature's
  fit only: that feature's group counts change, the others' do not.

  \emph{The fit.} Each feature's fit is the one-response fit of its column with the same
  options (the column's missing observations left out), step by step: the centres of
  the groups (their medians, or for least squares their first observations) and the
  power-of-two unit, least squares or the robust iteration from the medians and the
  MAD, the variance model, the map back to the units of \code{y}. Every
  pass over the observations is made for all features at once, by the kernels on the
  whole vector of elements with the codes \eqn{(j - 1)K + g}{(j - 1) K + g} of feature
  \eqn{j} and group \eqn{g} (a reduction per feature and group is one group sum) or
  with the feature codes (a reduction per feature). Each iteration of a robust fit is a
  handful of such passes; a feature that has converged leaves the work of the later
  iterations. The results of every feature are bit for bit those of
  \code{oneway_fit()} of its column, except with a design matrix as
  \code{variance_model}, whose \eqn{q \times q}{q x q} Newton systems are solved by
  Gaussian elimination here and by LAPACK there (agreement to about \eqn{10^{-15}}{1e-15}
  relative; the tests require \eqn{10^{-12}}{1e-12}). The group medians and the
  median absolute deviations that start the robust fits come from one radix ordering of
  all elements by feature, group and value; least squares orders nothing.

  \emph{Statuses.} A feature that the one-response fit would refuse gets a status and
  \code{NA} results instead of stopping the call: \code{"constant"},
  \code{"constant in a group"} (a variance model), \code{"too few observations"},
  \code{"empty group"} (a level whose every observation is missing),
  \code{"no observations"} (every observation of the feature is missing),
  \code{"non-finite value"}, \code{"scale step failed"}, \code{"variance model failed"},
  \code{"variance heads to 0"} (a biweight fit with a design whose variance sinks from
  every start, where the one-response fit stops with an error),
  \code{"no robust estimate"}, \code{"not representable"}. Features with
  \code{"no convergence"}, \code{"group without weight"} (a group whose weights are all
  0 keeps its last location, as in the one-response fit) and
  \code{"group variance undefined"} (a robust group variance whose score has no root,
  kept where the score comes nearest 0) keep their results; \code{"no convergence"}
  takes precedence over the other two. The call
  ends with one warning that counts the features by status.

  \emph{Inference.} Without moderation (\code{moderate = FALSE}) each feature's tests
  and intervals are those of the one-response fit of its column (see
  \code{\link{summary.oneway_fit}}): the location variances times the design's factor,
  on the design's degrees of freedom. The omnibus test is the Wald test of equal
  locations, \eqn{W = \sum_g (m_g - \bar m_w)^2 / d_g}{W = sum((m - mbar)^2 / d)} about
  the inverse-variance weighted mean: with equal variances \eqn{W/(K-1)} on \eqn{K - 1}
  and the feature's degrees of freedom (\code{lm}'s F test for least squares), with a
  variance per group Alexander and Govern's test (Welch's t for two groups), with no
  p-value where a group has fewer than 8 observations. Effects and
  contrasts are t, on the feature's degrees of freedom or on Welch-Satterthwaite's. A
  contrast \eqn{\sum_g c_g m_g}{sum(c * m)} has the variance
  \eqn{\sum_g c_g^2 d_g}{sum(c^2 d)} of independent locations.

  \emph{Moderation.} By default (\code{moderate = TRUE}, or \code{"robust"}) the
  features' variances are moderated across the features (empirical Bayes, Smyth 2004):
  each feature's variance \eqn{s^2} on \eqn{\nu} degrees of freedom (the fitted variance
  with its design's factor) is replaced by
  \eqn{\tilde s^2 = (d_0 s_0^2 + \nu s^2)/(d_0 + \nu)}{s~^2 = (d0 s0^2 + nu s^2) / (d0 + nu)},
  and its tests take \eqn{\nu + d_0}{nu + d0} degrees of freedom, at most the pooled
  degrees of freedom. The prior
  \eqn{(d_0, s_0^2)}{(d0, s0^2)} is estimated from all features: \eqn{d_0}{d0} from the
  quartiles of the log-variances (robust against hypervariable features). A feature far
  beyond the prior's upper tail keeps its own variance: its \eqn{d_0}{d0} is the prior's
  times the probability that it belongs to the prior, its variance's tail probability
  over the share of features with one as small (Phipson et al. 2016), and
  \eqn{s_0^2}{s0^2} is the mean of the log-variances weighted by those probabilities; \code{"moments"} takes Smyth's moment estimates (limma's
  \code{eBayes()} for least squares). With a variance per group each group has its
  prior (one \eqn{d_0}{d0} for all groups beyond 16), and a combination of groups counts
  the priors' degrees of freedom once. The prior is in \code{fit$prior} (\code{table}:
  \code{df}, \code{var} per group or for all) and printed. \code{top_features} ranks the
  features with a p-value; the adjusted p-values are over all features with a p-value.
  The biweight gives no p-values where a group has 5 or fewer observations (10 or
  fewer with a variance per group).
}
\value{
  \code{oneway_fit()} of a matrix returns an object of class \code{"oneway_features"},
  a list with, for \eqn{p} features and \eqn{K} groups: \code{coefficients}, \code{se},
  \code{locations}, \code{location_variances}, \code{group_variances}, \code{counts}
  (\eqn{p \times K}{p x K} matrices named by the features and the levels), and the
  logical \eqn{p \times K}{p x K} matrices \code{rejected} (groups whose weights are all
  0) and \code{variance_undefined} (robust group variances whose score has no root); \code{gamma}
  (the variance-model parameters, a matrix, or \code{NULL}); \code{intercept},
  \code{scale}, \code{objective}, \code{variance_factor}, \code{iterations},
  \code{converged}, \code{n}, \code{df.residual} and \code{status} (a factor), one per
  feature; \code{omnibus}, a data frame of the omnibus test (\code{statistic},
  \code{df1}, \code{df2}, \code{p.value}, \code{adj.p.value} by Benjamini--Hochberg);
  and the data, groups and call.

  \code{top_features} returns a data frame of the top \code{n} features, ranked by
  p-value: for the omnibus test the effects, the overall level, the statistic, its
  degrees of freedom, the p-value and the adjusted p-value; for an effect or a
  contrast the estimate, its standard error, statistic, p-value, adjusted p-value and
  the overall level; with each feature's status, after the annotation columns of a
  container. With a matrix of contrasts it is one table of the top \code{n} of each
  contrast, with the columns \code{contrast} and \code{feature} first.
  \code{decide_features} returns the calls, a features x contrasts integer matrix of
  class \code{"feature_calls"} (1 up, -1 down, 0 not called, \code{NA} without a
  test), whose \code{summary} (and print) counts the features down, not called and up
  in each contrast. \code{as.data.frame} gives one row per feature: the annotation,
  the overall level, the effects (\code{effect.<level>}) and their standard errors
  (\code{se.<level>}), the scale or the group standard deviations (\code{sd.<level>}),
  the omnibus test, the observations, the residual degrees of freedom and the status.
  With broom loaded, \code{tidy()} gives one row per feature and effect (\code{feature},
  \code{term}, \code{estimate}, \code{std.error}, \code{statistic}, \code{df},
  \code{p.value}, and \code{conf.low}, \code{conf.high} with \code{conf.int = TRUE}),
  \code{glance()} one row per feature. \code{coef} returns the effects,
  \code{residuals} and \code{fitted} matrices in the layout of the data (\code{NA} where
  the data are missing), \code{confint} a matrix with two columns per effect (\code{NA} for the features
  without results),
  \code{nobs} the observations of each feature. \code{summary} returns the counts by
  status, the top table, the quantiles of the scales and, as \code{statistics} and
  \code{p.values}, the z or t statistic and two-sided p-value of every effect of every
  feature (features x groups); \code{print} and its \code{print} method show the counts
  by status and the top of the table, never every feature (nor more than the first
  six groups' effects); \code{plot} draws the panels of \code{which}, their legends in
  the top margin, clear of the points.
}
\seealso{\code{\link{oneway_fit}} for one response.}
\examples{
set.seed(1)
g <- gl(4, 6, labels = c("ctl", "a", "b", "c"))
Y <- matrix(rnorm(24 * 200), 24, 200)
Y[g == "b", 1:20] <- Y[g == "b", 1:20] + 2
Y[3, 21:30] <- 25                       # outliers
Y[1:2, 31] <- NA                        # missing values, left out of feature 31
fit <- oneway_fit(Y, g, method = "huber")
fit
top_features(fit, n = 5, by = c("b", "ctl"))
top_features(fit, by = c(b = 1, ctl = -1), p.value = 0.05, lfc = 1, sort.by = "logFC")
C <- cbind(b_ctl = c(-1, 0, 1, 0), mid = c(-1, 0.5, 0.5, 0))
rownames(C) <- levels(g)
summary(decide_features(fit, by = C))
head(as.data.frame(fit), 3)
plot(fit, which = c("volcano", "ma"), by = c("b", "ctl"), label = 3)
head(coef(fit))
}
