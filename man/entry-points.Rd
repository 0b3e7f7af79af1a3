\name{entry-points}
\alias{entry-points}
\title{The Thirty Entry Points of Kandrel's Native Library}
\description{
  The native library exports exactly thirty functions, found by name (there is no
  registration table and no initialisation routine), for callers who use \code{.C} and
  \code{.Call} directly. The R functions of the package call them through symbol
  objects bound once in the namespace (\code{Kandrel:::C_sumweight} and so on), which
  saves the name lookup of every call.
}
\section{Calling conventions}{
  \code{.Call} entry points take R vectors of the exact type they need: double data,
  integer group codes, integer counts and sizes as length-1 integer vectors, constants
  as length-1 doubles. They return a new double vector, matrix or (\code{TSbetavar})
  list and never change their arguments.

  \code{.C} entry points take the same kinds of data as arrays and write their results
  into output arguments that the caller allocates with the lengths given below; pass
  \code{NAOK = TRUE}, or \code{.C} refuses NaN and infinite data. \code{.C} does not
  convert types: a double argument must be a double vector and an integer one an
  integer vector (a factor serves as its codes).

  Group codes lie in \eqn{1, \dots, K}; a matrix is column-major, one row per
  observation. Types, lengths, sizes and group codes are checked; an error names the
  entry point and the argument and shows the value. Everything else, NaN and infinite
  values included, passes through under IEEE arithmetic. \eqn{w_g}{w[g]} below is the
  zero-guarded reciprocal \eqn{1/v_g}{1/var[g]} (0 for a zero value).

  Every entry point, \code{.C} ones included, lets R act on a user interrupt about every
  \eqn{2^{18}}{2^18} element operations, so that a long call stops within a fraction of a
  second of Ctrl-C; an interrupted \code{.C} call returns nothing.
}
\section{Group sums and means}{
  \tabular{lll}{
    \code{ymean} \tab \code{.C} \tab \code{(y, n_groups, group, n_obs, counts, means)}:
      writes the \eqn{K} group sums of \code{y} divided by \code{counts} into
      \code{means}. \cr
    \code{ymean1} \tab \code{.C} \tab \code{(y, n_groups, group, n_obs, counts, means,
      residuals)}: as \code{ymean}, and writes the \eqn{n} residuals \code{y} minus their
      group's mean. \cr
    \code{sumweight} \tab \code{.Call} \tab \code{(w, group, n_groups)}: the \eqn{K}
      group sums of \code{w}. \cr
    \code{w2} \tab \code{.Call} \tab \code{(w, group, n_groups)}: the \eqn{K} group sums
      of \code{w^2}. \cr
    \code{Wymean} \tab \code{.Call} \tab \code{(y, group, n_groups, var)}: the \eqn{K}
      sums of \code{y / var[g]} (the plain sum where \code{var[g]} is 0).
  }
}
\section{Effects and matrix means}{
  \tabular{lll}{
    \code{Anovamean} \tab \code{.Call} \tab \code{(y, group, n_groups, n_per_group)}:
      the \eqn{K} balanced effects, group mean minus grand mean for \code{n_per_group}
      observations per group; the first is minus the sum of the others. \cr
    \code{UAnovamean} \tab \code{.Call} \tab \code{(y, var, n_groups, group)}: the
      \eqn{K} effects \eqn{w_g G_g - (w_g/S) T}{w[g] G[g] - (w[g]/S) T}, first derived. \cr
    \code{bmean} \tab \code{.C} \tab \code{(x, n_obs, n_cols, group, counts, n_groups,
      means, residuals)}: writes the \eqn{K \times p}{K x p} group means of the columns
      of the \eqn{n \times p}{n x p} matrix \code{x} and its \eqn{n \times p}{n x p}
      residuals. \cr
    \code{Wbmean} \tab \code{.C} \tab \code{(x, n_obs, n_cols, group, w, n_groups,
      weight_sums, means, residuals)}: writes the \eqn{K} weight sums, the \eqn{K \times
      p}{K x p} weighted means and the residuals scaled by \code{sqrt(w)}. \cr
    \code{Anovabmean} \tab \code{.C} \tab \code{(x, n_obs, n_cols, group, n_groups,
      n_per_group, effects, residuals)}: writes the \eqn{K \times p}{K x p} balanced
      effects of every column and \code{x} minus its group's effect. \cr
    \code{UAnovabmean} \tab \code{.C} \tab \code{(x, n_obs, n_cols, group, n_groups, var,
      effects)}: writes the \eqn{K \times p}{K x p} weighted effects of every column.
  }
}
\section{Residuals and fitted values}{
  \tabular{lll}{
    \code{resid} \tab \code{.Call} \tab \code{(y, group, means)}: \code{y[i] -
      means[group[i]]}. \cr
    \code{Yresid} \tab \code{.Call} \tab \code{(y, means, group)}: the same, arguments 2
      and 3 exchanged. \cr
    \code{fittedvalue} \tab \code{.Call} \tab \code{(base, group_value, group)}:
      \code{base[i] + group_value[group[i]]}. \cr
    \code{Bresid} \tab \code{.Call} \tab \code{(x, means, group)}: the \eqn{n \times
      p}{n x p} matrix \code{x[i, j] - means[group[i], j]}. \cr
    \code{Wyresid} \tab \code{.Call} \tab \code{(y, group, n_groups, w)}:
      \code{sqrt(w[i])} times \code{y[i]} minus its group's weighted mean.
  }
}
\section{Robust M-estimation}{
  \tabular{lll}{
    \code{Huber} \tab \code{.C} \tab \code{(r, w, n_obs, scale, k)}: writes the \eqn{n}
      Huber weights \code{min(1, k / |r / scale|)} into \code{w}. \cr
    \code{HuberWeight} \tab \code{.Call} \tab \code{(z)}: Huber weights of standardized
      residuals, \code{k = 2.5}. \cr
    \code{TukeyWeight} \tab \code{.Call} \tab \code{(r, scale, k)}: biweight weights
      \code{(1 - u^2)^2}, \code{u = r / (k scale)}, 0 outside the band. \cr
    \code{Robustobj} \tab \code{.Call} \tab \code{(r, scale, k, method)}: the objective
      \code{sqrt(sum(rho))}; \code{method} 1 Huber, 2 biweight. \cr
    \code{Robustvar} \tab \code{.Call} \tab \code{(r, n_params, k, scale, method)}: the
      variance factor. \cr
    \code{Huberscale} \tab \code{.Call} \tab \code{(r, n_params, scale, k)}: one step of
      Huber's proposal 2, the new \emph{squared} scale. \cr
    \code{Tukeyscale} \tab \code{.Call} \tab \code{(r, n_params, scale, k)}: one step of
      the biweight M-scale, the new scale.
  }
}
\section{Variance model}{
  \tabular{lll}{
    \code{score} \tab \code{.Call} \tab \code{(x, w, r)}: the \eqn{p} sums
      \code{(w r^2 - 1) x[, j]}. \cr
    \code{scoreR} \tab \code{.Call} \tab \code{(x, w, r, method)}: the same with
      \code{psi(z) z}, \code{z = sqrt(w) r}, Huber at 2.5 or biweight at 6. \cr
    \code{Hessian} \tab \code{.Call} \tab \code{(x, w, r)}: the \eqn{p \times p}{p x p}
      matrix \code{sum(w r^2 x x')}. \cr
    \code{HessianR} \tab \code{.Call} \tab \code{(x, w, r, method)}: the same with
      \code{psi'(z) z^2 + psi(z) z}.
  }
}
\section{Effect variances}{
  \tabular{lll}{
    \code{Rbetavar} \tab \code{.Call} \tab \code{(a, b, var)}: \code{M[i, i] + 1/var[i]}
      for the \eqn{r} rows of \code{a}, \code{M = a b}, \code{b} read as \eqn{q \times
      r}{q x r}. \cr
    \code{betavar} \tab \code{.Call} \tab \code{(a, b, var, n_groups)}: the \eqn{K}
      variances of the sum-to-zero effects of \code{UAnovamean}, with the matrix term
      for groups 2 to \eqn{r + 1}; \eqn{r \leq K - 1}{r <= K - 1}. \cr
    \code{TSbetavar} \tab \code{.Call} \tab \code{(a, b, var, n_groups)}: a list of the
      \eqn{K} variances and the \eqn{\lfloor K/2 \rfloor}{floor(K/2)} partner
      covariances of two sets of groups.
  }
}
\seealso{The R functions that wrap them: \link{Kandrel-package}.}
\examples{
y <- c(1, 2, 3, 4, 5, 6)
g <- c(1L, 1L, 2L, 2L, 3L, 3L)
.Call("sumweight", y, g, 3L, PACKAGE = "Kandrel")               # 3 7 11
.Call("Anovamean", y, g, 3L, 2L, PACKAGE = "Kandrel")           # -2 0 2
.C("ymean", y, 3L, g, 6L, c(2L, 2L, 2L), means = double(3),
   NAOK = TRUE, PACKAGE = "Kandrel")$means                      # 1.5 3.5 5.5
}
