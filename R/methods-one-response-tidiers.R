# Tidy summaries of a one-way fit in the form of the broom package: tidy() the table of
# the overall level and the effects, glance() one row for the fit, augment() the data with
# the fit's values per observation. The package does not depend on broom: the methods are
# registered for the generics package's tidy(), glance() and augment() (which broom
# re-exports) when that package is loaded, now or later. They return data frames.

tidy_oneway_fit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  ct <- coef_table(x)
  stat <- ct$statistic
  out <- data.frame(term = names(ct$estimate), estimate = unname(ct$estimate),
                    std.error = unname(ct$se), statistic = unname(stat),
                    p.value = unname(wald_p(stat, ct$df)$p.value),
                    stringsAsFactors = FALSE)
  if (ct$kind == "welch") out$df <- unname(ct$df)
  if (isTRUE(conf.int)) {
    ci <- confint.oneway_fit(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out
}

glance_oneway_fit <- function(x, ...) {
  o <- omnibus_of(x)
  ll <- if (x$method == "ls") stats::logLik(x)
  out <- data.frame(
    sigma = if (x$variance_model == "equal") x$scale else NA_real_,
    statistic = o$statistic, p.value = o$p.value, df = o$df1,
    df.denominator = o$df2,
    logLik = if (is.null(ll)) NA_real_ else as.double(ll),
    AIC = if (is.null(ll)) NA_real_ else stats::AIC(ll),
    BIC = if (is.null(ll)) NA_real_ else stats::BIC(ll),
    deviance = deviance.oneway_fit(x), df.residual = x$df.residual, nobs = x$n,
    converged = x$converged)
  out
}

# The data (the model frame unless `data` or `newdata` is given) with .fitted, and for
# the fitted data .resid, .hat, .std.resid and, for a robust fit, .weight (the robust
# weight). A given `data` must have the rows of the fit (with the rows that na.exclude
# padded, or none dropped).
augment_oneway_fit <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    out$.fitted <- unname(predict.oneway_fit(x, newdata))
    return(out)
  }
  pad <- function(v) unname(stats::naresid(x$na.action, v))
  if (is.null(data)) {
    out <- as.data.frame(model.frame.oneway_fit(x))
    attr(out, "terms") <- NULL
    pad <- function(v) unname(v)
  } else {
    out <- as.data.frame(data)
    if (nrow(out) != length(pad(x$residuals)))
      kfail("augment", "'data' has %d rows, the fit %d observations: give the data of the fit",
            nrow(out), length(pad(x$residuals)))
  }
  out$.fitted <- pad(x$fitted.values)
  out$.resid <- pad(x$residuals)
  out$.hat <- pad(leverages(x))
  out$.std.resid <- pad(standardized_residuals(x))
  if (x$method != "ls") out$.weight <- pad(x$robust_weights)
  out
}

# Registers the methods with the generics package, if it is loaded.
register_tidiers <- function(...) {
  if (!isNamespaceLoaded("generics")) return(invisible(FALSE))
  ns <- asNamespace("generics")
  registerS3method("tidy", "oneway_fit", tidy_oneway_fit, envir = ns)
  registerS3method("glance", "oneway_fit", glance_oneway_fit, envir = ns)
  registerS3method("augment", "oneway_fit", augment_oneway_fit, envir = ns)
  registerS3method("tidy", "oneway_features", tidy_oneway_features, envir = ns)
  registerS3method("glance", "oneway_features", glance_oneway_features, envir = ns)
  invisible(TRUE)
}

.onLoad <- function(libname, pkgname) {
  register_tidiers()
  setHook(packageEvent("generics", "onLoad"), register_tidiers)
  invisible()
}
