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
  ls_groups = oneway_fit(count ~ spray, data = InsectSprays, variance_model = "group"))
fit <- oneway_fit(count ~ spray, data = InsectSprays, method = "huber",
                  variance_model = "group")
fits$huber_groups <- fit

cat("Sum-to-zero effects of the sprays and their standard errors, by fit:\n")
tab <- do.call(cbind, lapply(fits, function(f) cbind(coef(f), f$se)))
colnames(tab) <- paste0(rep(names(fits), each = 2L), c("", " se"))
print(round(tab, 3))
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
