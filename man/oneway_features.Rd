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
\title{One-Way Fits of Many Features in One Call}
\description{
  \code{oneway_fit(Y, group)} with a numeric matrix \code{Y} fits the one-way layout of
  \code{\link{oneway_fit}} to every feature (column of \code{Y}, or row with
  \code{features = "rows"}) in one call, with any method and variance model of the
  one-response fit, and adds per-feature inference: the omnibus Wald test of equal
  locations, tests of each effect or of the contrast of two groups, p-values adjusted
  across features, and a ranked table of the top features.
}
\usage{
## oneway_fit(Y, group, method = c("ls", "huber", "tukey"), k = NULL,
##            variance_model = "equal", k_scale = NULL, tol = 1e-10, maxit = 500L,
##            features = c("columns", "rows"), chunk_size = NULL, parallel = NULL)
## oneway_fit(Y ~ group, data, subset, na.action, ..., features = "columns")

top_features(fit, n = 10L, by = "omnibus", adjust = "BH")

\method{print}{oneway_features}(x, digits = max(3L, getOption("digits") - 3L), n = 5L, ...)
\method{summary}{oneway_features}(object, n = 10L, by = "omnibus", adjust = "BH", ...)
\method{print}{summary.oneway_features}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{oneway_features}(object, ...)
\method{confint}{oneway_features}(object, parm, level = 0.95, ...)
\method{residuals}{oneway_features}(object, ...)
\method{fitted}{oneway_features}(object, ...)
\method{nobs}{oneway_features}(object, ...)
\method{plot}{oneway_features}(x, by = NULL, level = 0.05, adjust = "BH", ...)
}
\arguments{
  \item{fit, object, x}{a many-feature fit, \code{oneway_fit()} of a matrix.}
  \item{n}{the number of features in the table (\code{Inf} for all).}
  \item{by}{\code{"omnibus"} to rank by the omnibus test; a group level to rank by its
    effect; or two levels \code{c(a, b)} to rank by the contrast
    \eqn{m_a - m_b}{m[a] - m[b]} of their locations. \code{plot} takes an effect or a
    contrast, by default the second level against the first.}
  \item{adjust}{the method of \code{\link[stats]{p.adjust}} for the p-values adjusted
    across features.}
  \item{digits}{significant digits shown.}
  \item{parm}{the effects (group levels) whose intervals are wanted; all by default.}
  \item{level}{the confidence level of the intervals; for \code{plot}, the adjusted
    p-value at or below which a feature is marked.}
  \item{\dots}{not used.}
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
\details{
  \emph{Data.} With \code{features = "columns"} (the default) the rows of \code{Y} are
  the observations, as \code{\link[stats]{lm}} takes a matrix response; with
  \code{features = "rows"} its columns are, the layout of expression data. Neither is
  copied or transposed: the \eqn{np} elements are read as one vector in storage order.
  The formula interface takes a matrix response and the group from \code{data} or the
  formula's environment; \code{subset} selects observations, an observation whose group
  is \code{NA} is left out, and \code{na.action}, when given, applies to all features
  (\code{na.omit} leaves out every observation with a missing value, \code{na.fail}
  refuses them).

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
  \code{"non-finite value"}, \code{"scale step failed"}, \code{"variance model failed"},
  \code{"no robust estimate"}, \code{"not representable"}. Features with
  \code{"no convergence"}, \code{"group without weight"} (a group whose weights are all
  0 keeps its last location, as in the one-response fit) and
  \code{"group variance undefined"} (a robust group variance whose score has no root,
  kept where the score comes nearest 0) keep their results; \code{"no convergence"}
  takes precedence over the other two. The call
  ends with one warning that counts the features by status.

  \emph{Inference.} Each feature's tests and intervals are those of the one-response
  fit of its column (see \code{\link{summary.oneway_fit}}). The omnibus test is the
  Wald test of equal locations,
  \eqn{W = \sum_g (m_g - \bar m_w)^2 / d_g}{W = sum((m - mbar)^2 / d)} about the
  inverse-variance weighted mean: with equal variances (any method) and with a design
  for the variances of a least-squares fit, \eqn{W/(K-1)} on \eqn{K - 1} and
  \eqn{n - K} degrees of freedom (\code{lm}'s F test for least squares); with one
  variance per group by least squares, Welch's F (\code{oneway.test}); for robust fits
  with a variance model \eqn{W} against the chi-squared on \eqn{K - 1}. Effects and
  contrasts are t on \eqn{n - K} degrees of freedom, on Welch-Satterthwaite degrees of
  freedom from the unbiased group variances (one variance per group, least squares),
  or normal (robust fits with a variance model); a least-squares design scales the
  variances by \eqn{n/(n-K)}, as \code{nlme::gls} does. The contrast of two groups has
  the variance \eqn{d_a + d_b}{d[a] + d[b]} of independent locations. \code{top_features} ranks the features with a p-value by
  it; the adjusted p-values are over all features with a p-value.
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
  the overall level; with each feature's status. \code{coef} returns the effects,
  \code{residuals} and \code{fitted} matrices in the layout of the data (\code{NA} where
  the data are missing), \code{confint} a matrix with two columns per effect,
  \code{nobs} the observations of each feature. \code{summary} returns the counts by
  status, the top table, the quantiles of the scales and, as \code{statistics} and
  \code{p.values}, the z or t statistic and two-sided p-value of every effect of every
  feature (features x groups); \code{print} and its \code{print} method show the counts
  by status and the top of the table, never every feature; \code{plot} draws a volcano plot and
  the distribution of the scales.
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
head(coef(fit))
}
