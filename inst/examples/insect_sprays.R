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

# A PNG device: cairo where R has it, else the default bitmap device, else ghostscript.
open_png <- function(file, width = 1100, height = 500, res = 110) {
  if (capabilities("cairo"))
    grDevices::png(file, width = width, height = height, res = res, type = "cairo")
  else if (capabilities("png") && capabilities("X11"))
    grDevices::png(file, width = width, height = height, res = res)
  else
    grDevices::bitmap(file, type = "png16m", width = width / res, height = height / res,
                      res = res)
}
open_png(png_file)
plot(fit)
invisible(grDevices::dev.off())
cat("\nPlot of the effects and the robust weights written to", png_file, "\n")
