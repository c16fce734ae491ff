# The defaults' evidence (small_sample = "t", chains run to an ESS target
# in rounds), run by hand from the repository root:
#   Rscript bench/defaults.R                      # bench/defaults-*-raw.csv
#   KAVRO_BENCH_SMOKE=1 Rscript bench/defaults.R  # tiny runs: checks it runs
# KAVRO_BENCH_PARTS (comma-separated, default "widths,chains,time"):
#   widths  the 95% intervals of default fits with ess_target = 4000,
#           n_iter = 20000 over confint() of svyglm(), per coefficient, on
#           the worked example's NHANES model and on apiclus1
#           (sch.wide ~ ell + meals + mobility, 11 df), 5 seeds each;
#   chains  default fits of NHANES with chains = 4 and chains = 12, 5 seeds
#           each: the chains the fit has, its warnings, and the smallest
#           bulk and tail ESS against the number the run went to;
#   time    the whole default call (cores = 2) at n = 20,000, p = 30 and
#           at 10^5 x 20 (bench/sim_design.R), this build against the one
#           installed in KAVRO_BENCH_BEFORE (a library path; the commit
#           before), in interleaved rounds: each round runs one fresh R
#           process a build, which makes the case, fits it once to warm up
#           and then times KAVRO_BENCH_CALLS calls (3 by default) with
#           seeds 1, 2, ...; KAVRO_BENCH_ROUNDS rounds (5 by default).
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
source(file.path(here, "sim_design.R"))
out_dir <- if (smoke) tempfile("defaults") else here
dir.create(out_dir, showWarnings = FALSE)
parts <- strsplit(Sys.getenv("KAVRO_BENCH_PARTS", "widths,chains,time"), ",")[[1]]
seeds <- if (smoke) 1:2 else 1:5

nhanes <- function() {
  env <- new.env()
  utils::data(nhanes, package = "survey", envir = env)
  nh <- env$nhanes
  nh$race <- factor(nh$race, labels = c("Hispanic", "White", "Black", "Other"))
  nh$female <- as.numeric(nh$RIAGENDR == 2)
  list(name = "nhanes", formula = HI_CHOL ~ race + agecat + female,
       design = svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA,
                          weights = ~WTMEC2YR, nest = TRUE, data = nh))
}
apiclus1 <- function() {
  env <- new.env()
  utils::data(api, package = "survey", envir = env)
  list(name = "apiclus1", formula = sch.wide ~ ell + meals + mobility,
       design = svydesign(ids = ~dnum, weights = ~pw, fpc = ~fpc,
                          data = env$apiclus1))
}
width <- function(ci) ci[, 2L] - ci[, 1L]
# A fit with its warnings, which are recorded, not shown.
fit_noting <- function(...) {
  said <- character(0)
  fit <- withCallingHandlers(kavro_logit(..., progress = FALSE),
                             warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warnings = said)
}

if ("widths" %in% parts) {
  rows <- list()
  for (case in list(nhanes(), apiclus1())) {
    ref <- svyglm(case$formula, design = case$design, family = quasibinomial())
    for (s in seeds) {
      got <- fit_noting(case$formula, design = case$design, seed = s,
                        ess_target = if (smoke) 400 else 4000,
                        n_iter = if (smoke) 2000L else 20000L)
      f <- got$fit
      rows[[length(rows) + 1L]] <- data.frame(
        case = case$name, seed = s, coefficient = names(coef(ref)),
        nu = f$small_sample$df, sampler = f$sampler$name,
        width_over_confint = unname(width(confint(f)) / width(confint(ref))),
        min_ess = min(f$diagnostics$ess_bulk, f$diagnostics$ess_tail),
        warnings = length(got$warnings))
    }
  }
  out <- do.call(rbind, rows)
  utils::write.csv(out, file.path(out_dir, "defaults-widths-raw.csv"),
                   row.names = FALSE)
  print(aggregate(width_over_confint ~ case + coefficient, out, mean))
}

if ("chains" %in% parts) {
  case <- nhanes()
  rows <- list()
  for (k in c(4L, 12L)) for (s in seeds) {
    t0 <- proc.time()[["elapsed"]]
    got <- fit_noting(case$formula, design = case$design, seed = s,
                      chains = k, cores = 2L)
    f <- got$fit
    rows[[length(rows) + 1L]] <- data.frame(
      chains_asked = k, seed = s, chains = dim(f$draws)[2L],
      iterations = dim(f$draws)[1L], sampler = f$sampler$name,
      need = if (is.null(f$ess_run)) NA else f$ess_run$need,
      reached = if (is.null(f$ess_run)) NA else f$ess_run$reached,
      min_ess_bulk = min(f$diagnostics$ess_bulk),
      min_ess_tail = min(f$diagnostics$ess_tail),
      max_rhat = max(f$diagnostics$rhat), warnings = length(got$warnings),
      seconds = proc.time()[["elapsed"]] - t0)
  }
  out <- do.call(rbind, rows)
  utils::write.csv(out, file.path(out_dir, "defaults-chains-raw.csv"),
                   row.names = FALSE)
  print(out)
}

if ("time" %in% parts) {
  before <- Sys.getenv("KAVRO_BENCH_BEFORE")
  # A smoke run without it times the installed build against itself.
  if (!nzchar(before) && !smoke) {
    stop("KAVRO_BENCH_BEFORE must name the library of the build before")
  }
  calls <- as.integer(Sys.getenv("KAVRO_BENCH_CALLS", if (smoke) "1" else "3"))
  rounds <- as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", if (smoke) "1" else "5"))
  cases <- if (smoke) list(c(n = 2000, p = 5)) else
    list(c(n = 20000, p = 29), c(n = 1e5, p = 19))
  # One process: the case, a warm-up fit, then `calls` timed default calls.
  child <- function(lib, n, p) {
    code <- sprintf(paste(
      ".libPaths(c(%s, .libPaths()))",
      "suppressPackageStartupMessages({library(Kavro); library(survey)})",
      "source(%s)",
      "case <- sim_case('sim', %d, %d)",
      "quiet <- function(s) suppressWarnings(kavro_logit(case$formula,",
      "  design = case$design, seed = s, cores = 2L, progress = FALSE))",
      "invisible(quiet(1000L))",
      "for (s in seq_len(%d)) {",
      "  t0 <- proc.time()[['elapsed']]; f <- quiet(s)",
      "  cat(proc.time()[['elapsed']] - t0, f$time[['chains']],",
      "      min(f$diagnostics$ess_bulk, f$diagnostics$ess_tail), '\\n')",
      "}", sep = "\n"),
      if (nzchar(lib)) deparse(lib) else "character(0)",
      deparse(file.path(here, "sim_design.R")), as.integer(n), as.integer(p),
      calls)
    f <- tempfile(fileext = ".R")
    writeLines(code, f)
    on.exit(unlink(f))
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE)
    v <- do.call(rbind, lapply(strsplit(trimws(out), " +"), as.numeric))
    data.frame(call = seq_len(nrow(v)), seconds = v[, 1], chains = v[, 2],
               min_ess = v[, 3])
  }
  rows <- list()
  for (r in seq_len(rounds)) for (cs in cases) {
    builds <- c(this = "", before = before)
    # The order alternates between rounds.
    if (r %% 2L == 0L) builds <- rev(builds)
    for (b in names(builds)) {
      d <- child(builds[[b]], cs[["n"]], cs[["p"]])
      d$build <- b
      d$round <- r
      d$n <- cs[["n"]]
      d$p <- cs[["p"]] + 1
      rows[[length(rows) + 1L]] <- d
      message(sprintf("round %d, n = %g, %s: %s s", r, cs[["n"]], b,
                      paste(round(d$seconds, 3), collapse = ", ")))
    }
  }
  out <- do.call(rbind, rows)
  utils::write.csv(out, file.path(out_dir, "defaults-time-raw.csv"),
                   row.names = FALSE)
  for (nn in unique(out$n)) {
    a <- out$seconds[out$n == nn & out$build == "this"]
    b <- out$seconds[out$n == nn & out$build == "before"]
    cat(sprintf(paste("n = %g: median %.3f s against %.3f s before, ratio",
                      "%.3f (quartiles this %.3f-%.3f, before %.3f-%.3f)\n"),
                nn, median(a), median(b), median(a) / median(b),
                stats::quantile(a, 0.25), stats::quantile(a, 0.75),
                stats::quantile(b, 0.25), stats::quantile(b, 0.75)))
  }
}
