# Runs the test suite against the installed package and prints one closing
# line "N passed, N failed"; exits with status 1 when anything failed.
suppressMessages(library(testthat))
options(testthat.progress.max_fails = Inf)
library(Kavro)
dir <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "tests/testthat"
res <- as.data.frame(test_dir(dir, package = "Kavro", load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
passed <- sum(res$passed)
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
