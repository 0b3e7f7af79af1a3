# clang with aggressive flags; its default contracts a*b+c within an expression.
CXX17 = clang++-14
CXX17FLAGS = -O3 -march=native
