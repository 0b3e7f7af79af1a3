library(testthat)
library(Kandrel)

test_check("Kandrel")
