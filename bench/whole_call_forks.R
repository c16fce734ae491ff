# cores = 1 against cores = 2 with the chains and refits forked whatever
# the size (the option kavro.fork_size = 0), at one size, in this fresh
# process: a warm-up fit, then 3 default fits of each, alternating. Run by
# hand from the repository root, one size a process:
#   Rscript bench/whole_call_forks.R <rows> <predictors>
# Prints a line a fit: rows, coefficients, cores, seed, the call's
# seconds, fit$time (set-up, chains), the seconds of garbage collection
# in the call (gc.time()) and the sampling iterations a chain.
args <- commandArgs(TRUE)
n <- as.numeric(args[1])
p <- as.integer(args[2])
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
source(file.path(here, "sim_design.R"))
case <- sim_case("sim", n, p)
options(kavro.fork_size = 0)
fit <- function(cores, seed) {
  kavro_logit(case$formula, design = case$design, cores = cores, seed = seed,
              progress = FALSE)
}
invisible(fit(2, 1))
for (s in 1:3) for (cores in c(1, 2)) {
  g0 <- gc.time()[3]
  t0 <- Sys.time()
  f <- fit(cores, s)
  cat(n, p + 1, cores, s, as.numeric(Sys.time() - t0), f$time[["set_up"]],
      f$time[["chains"]], gc.time()[3] - g0, f$ess_run$iterations[1], "\n")
}
