# Installs Kandrel into the project-local library ./.rlib and runs its main job: the
# robust one-way fit of the InsectSprays counts, its summary and its plot; then the
# many-feature fit of a simulated data set of 5,000 genes, its top table and its volcano
# plot.
#   Rscript tools/main.R [--png=FILE] [--png-features=FILE]
#   (defaults insect_sprays.png and many_features.png)
source(file.path("tools", "install.R"))
lib <- kandrel_install()
.libPaths(c(lib, .libPaths()))
args <- commandArgs(TRUE)
hit <- grep("^--png=", args, value = TRUE)
kandrel_png <- if (length(hit)) sub("^--png=", "", hit[length(hit)]) else "insect_sprays.png"
hit <- grep("^--png-features=", args, value = TRUE)
kandrel_png_features <- if (length(hit)) sub("^--png-features=", "", hit[length(hit)]) else
  "many_features.png"
source(file.path("inst", "examples", "insect_sprays.R"), echo = FALSE)
cat("\n")
source(file.path("inst", "examples", "many_features.R"), echo = FALSE)
