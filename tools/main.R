# Installs Kandrel into the project-local library ./.rlib and runs its main job: the
# robust one-way fit of the InsectSprays counts, its summary and its plot.
#   Rscript tools/main.R [--png=FILE]   (default insect_sprays.png)
source(file.path("tools", "install.R"))
lib <- kandrel_install()
.libPaths(c(lib, .libPaths()))
args <- commandArgs(TRUE)
hit <- grep("^--png=", args, value = TRUE)
kandrel_png <- if (length(hit)) sub("^--png=", "", hit[length(hit)]) else "insect_sprays.png"
source(file.path("inst", "examples", "insect_sprays.R"), echo = FALSE)
