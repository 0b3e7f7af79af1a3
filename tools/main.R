# Installs Kandrel into the project-local library ./.rlib and runs its worked example.
#   Rscript tools/main.R
source(file.path("tools", "install.R"))
lib <- kandrel_install()
.libPaths(c(lib, .libPaths()))
source(file.path("inst", "examples", "insect_sprays.R"), echo = FALSE)
