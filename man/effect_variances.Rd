\name{effect_variances}
\alias{effect_variances}
\title{Variances of Estimated Effects}
\description{
  The variances of sum-to-zero group effects, from a value per group and an optional
  matrix product; for one set of groups, for two sets of partnered groups, or for
  effects without a constraint. By default they are the variances of the least-squares
  effects of \code{\link{group_effects}} and \code{\link{oneway_fit}}.
}
\usage{
effect_variances(var, a = NULL, b = NULL,
                 type = c("sum_to_zero", "two_sets", "independent"),
                 effects = c("least_squares", "weighted"))
}
\arguments{
  \item{var}{one value per group (for \code{"independent"}, one per row of \code{a}),
    0 or more; for the least-squares effects and for \code{"two_sets"} above 0.}
  \item{a}{\code{NULL}, or an \eqn{r \times q}{r x q} matrix, the left factor of a
    matrix term \eqn{M = ab}{M = a b} whose row and column \eqn{i} belong to group
    \eqn{i + 1}: a further covariance of the effects of groups 2 to \eqn{K}. By default
    there is none.}
  \item{b}{the right factor of \eqn{M}, a \eqn{q \times r}{q x r} matrix (or a vector
    of \eqn{qr} values in column order).}
  \item{type}{\code{"sum_to_zero"} (one set of groups, kernel \code{betavar}),
    \code{"two_sets"} (\code{TSbetavar}) or \code{"independent"} (\code{Rbetavar}).}
  \item{effects}{whose variances: \code{"least_squares"} (the default) or
    \code{"weighted"} (see \code{\link{group_effects}}); not for
    \code{"independent"}.}
}
\details{
  \strong{Least-squares effects.} The effects
  \eqn{\alpha_j = m_j - \frac{1}{K}\sum_h m_h}{alpha[j] = m[j] - mean(m)} of independent
  group locations \eqn{m_j}{m[j]} of variances \eqn{d_j = 1/v_j}{d[j] = 1/var[j]} have
  \deqn{\mathrm{Var}(\alpha_j) = (1 - 2/K)\, d_j + \frac{1}{K^2}\sum_h d_h.}{Var(alpha[j]) = (1 - 2/K) d[j] + sum(d) / K^2.}
  For unit-variance observations \eqn{v_g}{var[g]} is the group size \eqn{n_g}{n[g]}
  (a fit's location variances \eqn{d} give \code{var = 1/d}). The kernels compute them
  from \code{var} with the rank-one matrix term \eqn{u u^\top / S}{u u' / S},
  \eqn{u = d - S/K}{u = d - S/K}, \eqn{S = \sum_h d_h}{S = sum(d)}, added to
  \eqn{M} (\code{a} is padded with zero rows to \eqn{K - 1}): their weight terms are
  the covariance \eqn{\mathrm{diag}(d) - d d^\top/S}{diag(d) - d d'/S} of the weighted
  effects, and this term turns it into that of the least-squares effects. With
  \code{"two_sets"} the pair covariances are
  \eqn{\mathrm{Cov}(\alpha_j, \alpha_{H+j}) = \frac{1}{K^2}\sum_h d_h - (d_j + d_{H+j})/K}{Cov(alpha[j], alpha[H+j]) = sum(d)/K^2 - (d[j] + d[H+j])/K}
  (plus the matrix term).

  \strong{Weighted effects} (\code{effects = "weighted"}, \code{"sum_to_zero"}), with
  \eqn{w_g = 1/v_g}{w[g] = 1/var[g]} (0 where \eqn{v_g = 0}{var[g] = 0}) and
  \eqn{S = \sum_g w_g}{S = sum of w[g]},
  \deqn{V_j = M_{j-1,j-1} + w_j - w_j^2/S \quad (j \geq 2),}{V[j] = M[j-1, j-1] + w[j] - w[j]^2/S  (j >= 2),}
  \deqn{V_1 = \sum_{j \geq 2} V_j + 2 \sum_{2 \leq k < j} (M_{k-1,j-1} - w_k w_j / S),}{V[1] = sum of V[j] (j >= 2) + 2 sum over k < j of (M[k-1, j-1] - w[k] w[j]/S),}
  the variance of the first effect, minus the sum of the others; it includes their
  covariances only when \code{a} has \eqn{K - 1} rows. With independent group totals of
  variances \code{var} and no matrix term, \eqn{V} holds the variances of the effects of
  \code{\link{group_effects}(x, group, var, effects = "weighted")}.

  For \code{"two_sets"}, the \eqn{K} groups form two sets of \eqn{H = \lfloor K/2
  \rfloor}{H = floor(K/2)} groups, group \eqn{j} partnered with group \eqn{H + j}. The
  variances follow the same formulas with plain reciprocals (no zero guard), and the
  pair covariances are \eqn{U_j = M_{j-1,H+j-1} - 1/(v_j v_{H+j} S)}{U[j] = M[j-1, H+j-1] - 1/(var[j] var[H+j] S)}
  for \eqn{j \geq 2}{j >= 2}; \eqn{U_1}{U[1]}, for the two first groups, is minus the
  variance of group \eqn{H + 1}'s effect and minus its pair terms with every group but
  the first. It needs \eqn{K \geq 2}{K >= 2}, and for the weighted effects \eqn{K - 1}
  rows in \code{a} when \code{a} has columns. \code{\link{partner_differences}} takes
  the differences of partnered groups of a fit with their standard errors from these.

  For \code{"independent"}, \eqn{V_i = M_{ii} + 1/v_i}{V[i] = M[i, i] + 1/var[i]}, one
  value per row of \code{a} (by default one per element of \code{var}); a zero value
  gives an infinite variance.

  The kernels form the pair sums term by term, \eqn{K^2 + r^2 (q + 1)/2}{K^2 + r^2 (q + 1)/2}
  operations (\eqn{q + 1} columns with the least-squares term). Up to
  \eqn{2^{23}}{2^23} of them the result is the kernel's; beyond, the same variances are
  evaluated in closed form, in time linear in \eqn{K} and in the size of \code{a}: for
  the least-squares effects the formulas above, whose terms are of one sign; for the
  weighted ones the sums over pairs from running sums, and the weight terms of the first
  element as a sum of terms of one sign. The kernels form the first element from the
  others, by a sum of about \eqn{K^2/2} pair terms that nearly cancel, so its relative
  rounding grows with \eqn{K^2}: for the least-squares variances of equal groups it
  was measured at \eqn{3 \times 10^{-11}}{3e-11} for \eqn{K = 200} and
  \eqn{4 \times 10^{-8}}{4e-8} for \eqn{K = 2000}. Where the kernels' own sums do not
  cancel, they and the closed forms agree to about \eqn{10^{-12}}{1e-12} relative.
}
\value{
  For \code{"sum_to_zero"} and \code{"independent"}, a double vector named as
  \code{var}; for \code{"two_sets"}, a list with the \eqn{K} \code{variances} and the
  \eqn{H} \code{pair_covariances}.
}
\seealso{\code{\link{group_effects}}, \code{\link{partner_differences}},
  \code{\link{oneway_fit}}.}
\examples{
# Unit-variance observations: each group's value is its size.
n <- c(A = 12, B = 8, C = 12)
effect_variances(n)                       # of the least-squares effects
effect_variances(n, effects = "weighted")
effect_variances(c(1, 2, 4), a = matrix(c(1, 2), 2), b = matrix(c(3, 4), 1),
                 effects = "weighted")
effect_variances(c(1, 1, 1, 1), type = "two_sets")
}
