# open_png(): a PNG device for the examples' plots, cairo where R has it, else the
# default bitmap device, else ghostscript.
open_png <- function(file, width = 1100, height = 500, res = 110) {
  if (capabilities("cairo"))
    grDevices::png(file, width = width, height = height, res = res, type = "cairo")
  else if (capabilities("png") && capabilities("X11"))
    grDevices::png(file, width = width, height = height, res = res)
  else
    grDevices::bitmap(file, type = "png16m", width = width / res, height = height / res,
                      res = res)
}
