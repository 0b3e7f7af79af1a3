# Methods for one-way fits: printing, the summary table, extractors and the plot.

method_label <- function(x) {
  if (x$method == "ls") return("least squares")
  paste0(if (x$method == "huber") "Huber" else "Tukey biweight", " M-estimate, k = ",
         format(x$k), if (!is.na(x$k_scale))
           paste0(", with the ", if (x$method == "huber") "Huber (proposal 2)" else
             "biweight", " scale, k = ", format(x$k_scale)))
}

variance_label <- function(x) {
  switch(x$variance_model,
         equal = "equal in all groups",
         group = "one per group (log-linear model, saturated)",
         sprintf("log-linear model with %d parameters", length(x$gamma)))
}

# Estimates t-distributed with n - K degrees of freedom for a least-squares fit with
# equal variances; normal otherwise.
uses_t <- function(x) x$method == "ls" && x$variance_model == "equal"

print.oneway_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("One-way fit of ", x$names[["response"]], " by ", x$names[["group"]], ": ",
      method_label(x), "\n", sep = "")
  cat("Variances: ", variance_label(x), "\n\n", sep = "")
  cat("Sum-to-zero effects:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nOverall level:", format(x$intercept, digits = digits), "\n")
  invisible(x)
}

summary.oneway_fit <- function(object, ...) {
  est <- object$coefficients
  se <- object$se
  stat <- est / se
  df <- if (uses_t(object)) object$df.residual else Inf
  p <- 2 * stats::pt(abs(stat), df, lower.tail = FALSE)
  coefs <- cbind(Estimate = est, `Std. Error` = se, stat, p)
  colnames(coefs)[3:4] <- if (uses_t(object)) c("t value", "Pr(>|t|)") else
    c("z value", "Pr(>|z|)")
  groups <- cbind(n = object$counts, location = object$locations,
                  `std. error` = sqrt(object$location_variances),
                  sd = sqrt(object$group_variances),
                  `mean weight` = object$mean_weights)
  structure(list(call = object$call, header = method_label(object),
                 variances = variance_label(object), names = object$names,
                 coefficients = coefs, groups = groups, intercept = object$intercept,
                 scale = object$scale, df = object$df.residual, n = object$n,
                 objective = object$objective, variance_factor = object$variance_factor,
                 gamma = object$gamma, iterations = object$iterations,
                 converged = object$converged, method = object$method,
                 downweighted = object$downweighted, rejected = object$rejected,
                 na.action = object$na.action),
            class = "summary.oneway_fit")
}

print.summary.oneway_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     ...) {
  cat("One-way fit of ", x$names[["response"]], " by ", x$names[["group"]], "\n", sep = "")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Method: ", x$header, "\n", sep = "")
  cat("Variances: ", x$variances, "\n", sep = "")
  cat(x$n, " observations in ", nrow(x$groups), " groups", sep = "")
  if (length(x$na.action))
    cat(" (", length(x$na.action), " removed for missing values)", sep = "")
  cat("\n\nSum-to-zero effects:\n")
  stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = TRUE, P.values = TRUE)
  cat("\nGroups:\n")
  print(x$groups, digits = digits)
  cat("\nOverall level (mean of the locations):", format(x$intercept, digits = digits),
      "\n")
  if (!is.na(x$scale))
    cat(if (x$method == "ls") "Residual standard deviation: " else "Robust scale: ",
        format(x$scale, digits = digits),
        if (x$method == "ls") paste0(" on ", x$df, " degrees of freedom"), "\n", sep = "")
  if (!is.null(x$gamma)) {
    cat("Variance model, log variance = Z gamma:\n")
    print(x$gamma, digits = digits)
  }
  if (x$method != "ls")
    cat("Robust objective ", format(x$objective, digits = digits),
        ", variance factor ", format(x$variance_factor, digits = digits), ", ",
        x$downweighted, " of ", x$n, " observations downweighted\n", sep = "")
  if (length(x$rejected))
    cat("Every observation has weight 0 in level", if (length(x$rejected) > 1L) "s",
        " ", paste(encodeString(x$rejected, quote = "\""), collapse = ", "), "\n", sep = "")
  if (x$iterations > 0L)
    cat(if (x$converged) "Converged" else "Did not converge", " in ", x$iterations,
        " iteration", if (x$iterations > 1L) "s", "\n", sep = "")
  invisible(x)
}

coef.oneway_fit <- function(object, ...) object$coefficients

# The covariance matrix of the effects: the variances come from the effect-variance
# kernel (as the standard errors do); the covariances of effects j and l are
# -(d_j + d_l)/K + sum(d)/K^2, d the variances of the locations.
vcov.oneway_fit <- function(object, ...) {
  d <- object$location_variances
  K <- length(d)
  V <- outer(d, d, function(a, b) -(a + b) / K) + ksum(d) / K^2
  diag(V) <- object$se^2
  V
}

confint.oneway_fit <- function(object, parm, level = 0.95, ...) {
  est <- object$coefficients
  if (missing(parm)) parm <- names(est)
  q <- interval_quantile(object, level)
  ci <- cbind(est - q * object$se, est + q * object$se)[parm, , drop = FALSE]
  a <- (1 - level) / 2
  colnames(ci) <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                               digits = 3), "%")
  ci
}

interval_quantile <- function(object, level) {
  level <- check_number(level, "confint", "level", positive = TRUE)
  if (level >= 1) kfail("confint", "'level' must be below 1, not %s", show_value(level))
  p <- (1 + level) / 2
  if (uses_t(object)) stats::qt(p, object$df.residual) else stats::qnorm(p)
}

residuals.oneway_fit <- function(object, type = c("response", "standardized"), ...) {
  type <- check_method(type, c("response", "standardized"), "residuals", "type")
  r <- object$residuals
  if (type == "response") return(r)
  sd <- .Call(C_fittedvalue, double(length(r)), sqrt(object$group_variances),
              object$group)
  r / sd
}

fitted.oneway_fit <- function(object, ...) object$fitted.values

nobs.oneway_fit <- function(object, ...) object$n

# Two panels: the effects with their intervals, and the robust weight of every
# observation against its standardized residual, coloured by group.
plot.oneway_fit <- function(x, level = 0.95, ...) {
  old <- graphics::par(mfrow = c(1L, 2L), mar = c(4.5, 5, 3, 1))
  on.exit(graphics::par(old))
  K <- length(x$coefficients)
  lev <- names(x$coefficients)
  ci <- confint(x, level = level)
  at <- rev(seq_len(K))
  graphics::plot(x$coefficients, at, xlim = range(ci, 0), ylim = c(0.5, K + 0.5),
                 yaxt = "n", pch = 19, xlab = "effect", ylab = "",
                 main = sprintf("Effects with %g%% intervals", 100 * level), ...)
  graphics::abline(v = 0, col = "grey60", lty = 2)
  graphics::segments(ci[, 1L], at, ci[, 2L], at, lwd = 2)
  graphics::axis(2, at = at, labels = lev, las = 1)
  cols <- grDevices::hcl.colors(K, "Dark 3")
  z <- residuals(x, type = "standardized")
  graphics::plot(z, x$weights, col = cols[x$group], pch = 19, ylim = c(0, 1.05),
                 xlab = "standardized residual", ylab = "robust weight",
                 main = "Weights of the observations", ...)
  graphics::abline(h = 1, col = "grey60", lty = 2)
  graphics::legend("bottom", legend = lev, col = cols, pch = 19, ncol = min(K, 6L),
                   bty = "n", cex = 0.8)
  invisible(x)
}
