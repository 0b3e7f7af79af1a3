# A one-way fit with Kandrel: insect counts on plots treated with six sprays (R's
# InsectSprays data, 12 plots per spray). The counts spread more where they are larger,
# so the main fit is robust (Huber weights) with one variance per spray; its summary is
# printed and its plot written to a PNG file, after a comparison with the plain fits.
#   Rscript inst/examples/insect_sprays.R [FILE.png]
library(Kandrel)

png_file <- if (exists("kandrel_png")) kandrel_png else {
  a <- commandArgs(TRUE)
  if (length(a)) a[1L] else "insect_sprays.png"
}

fits <- list(
  ls = oneway_fit(count ~ spray, data = InsectSprays),
  huber = oneway_fit(count ~ spray, data = InsectSprays, method = "huber"),
  tukey = oneway_fit(count ~ spray, data = InsectSprays, method = "tukey"),
  `ls, groups` = oneway_fit(count ~ spray, data = InsectSprays, variance_model = "group"))
fit <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber",
                  variance_model = "group")
fits$`huber, groups` <- fit

cat("Sum-to-zero effects of the sprays by fit (variances equal, or one per spray):\n")
print(round(sapply(fits, coef), 3))
cat("\nTheir standard errors:\n")
print(round(sapply(fits, `[[`, "se"), 3))
cat("\n")
print(summary(fit))

source(system.file("examples", "png-device.R", package = "Kandrel"))
open_png(png_file)
plot(fit)
invisible(grDevices::dev.off())
cat("\nPlot of the effects and the robust weights written to", png_file, "\n")
