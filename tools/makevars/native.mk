# Aggressive flags a user may set in ~/.R/Makevars; results must not change under them.
CXX17FLAGS = -O3 -march=native -mtune=native
