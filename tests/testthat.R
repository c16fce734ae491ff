library(testthat)
library(Kavro)

test_check("Kavro")
