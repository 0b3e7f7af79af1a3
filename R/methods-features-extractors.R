# Extractors of the many-feature fit that lm() users call, one value per feature: the
# residual standard deviation, the residual degrees of freedom and the residual sum of
# squares.

# The scale of every feature with equal variances (lm()'s residual standard deviation for
# least squares, the robust scale otherwise); with a variance model the features x groups
# matrix of fitted group standard deviations.
sigma.oneway_features <- function(object, ...) {
  if (object$variance_model == "equal") return(object$scale)
  sqrt(object$group_variances)
}

df.residual.oneway_features <- function(object, ...) object$df.residual

# The residual sum of squares of every feature (NA for a feature without a fit).
deviance.oneway_features <- function(object, ...) {
  r <- residuals(object)
  p <- nrow(object$coefficients)
  ok <- which(!is.na(r))
  feature <- if (object$features == "rows") (ok - 1L) %% nrow(r) + 1L else
    (ok - 1L) %/% nrow(r) + 1L
  out <- .Call(C_w2, r[ok], as.integer(feature), p)
  out[is.na(object$intercept)] <- NA
  names(out) <- rownames(object$coefficients)
  out
}
