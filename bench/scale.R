# The set-up of kavro_logit() at survey scale against survey::svyglm(), run
# by hand from the repository root:
#   Rscript bench/scale.R                      # full grid: bench/scale.md
#   KAVRO_BENCH_SMOKE=1 Rscript bench/scale.R  # tiny sizes: checks it runs
# KAVRO_BENCH_OUT=dir writes scale.md and scale-raw.csv there instead;
# KAVRO_BENCH_SIZES (for example "1e5,1e6") limits the row counts of the
# full grid; KAVRO_BENCH_RENDER=scale-raw.csv writes scale.md again from
# the raw results of an earlier run, without running anything. One
# measurement by hand, in its own process (task "default": the whole
# default call; peak memory in its RESULT lines):
#   Rscript bench/scale.R --child <rows> <linearisation|bootstrap> default \
#     <cores> <replicates> <seed>
#
# A simulated stratified cluster design (50 strata of 20 PSUs, 1,000 PSUs)
# with 20 coefficients, as a linearisation design and as an 80-replicate
# bootstrap (survey::as.svrepdesign(type = "bootstrap")). Every measurement
# runs in a fresh Rscript: it builds the data and the design (whose peak
# resident size, VmHWM, it notes), collects the garbage, resets the peak
# (through /proc/self/clear_refs) and runs one fit.
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
args <- commandArgs(TRUE)

# Data and design ----------------------------------------------------------
simulate <- function(n, p = 20L, n_psu = 1000L, n_strata = 50L, seed = 1L) {
  set.seed(seed)
  psu <- sort(sample.int(n_psu, n, replace = TRUE))
  stratum <- (psu - 1L) %/% (n_psu %/% n_strata) + 1L
  d <- data.frame(psu = psu, stratum = stratum)
  eta <- -0.5 + stats::rnorm(n_psu, sd = 0.5)[psu]
  beta <- seq(-0.25, 0.25, length.out = p - 1L)
  for (j in seq_len(p - 1L)) {
    x <- stats::rnorm(n)
    d[[paste0("x", j)]] <- x
    eta <- eta + beta[j] * x
  }
  d$y <- stats::rbinom(n, 1L, stats::plogis(eta))
  d$wt <- stats::runif(n_strata, 1, 5)[stratum] * stats::runif(n, 0.8, 1.2)
  d
}

model_formula <- function(p = 20L) {
  stats::as.formula(paste("y ~", paste0("x", seq_len(p - 1L), collapse = " + ")))
}

status_mb <- function(key) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("\\D+(\\d+).*", "\\1", grep(paste0("^", key, ":"), s, value = TRUE))) / 1024
}

cpu_of <- function(t) sum(t[c(1L, 2L, 4L, 5L)], na.rm = TRUE)

# One measurement, in this (fresh) process: prints one line of results.
# task "kavro_sd" is kavro_logit() with prior_sd = 10, a prior that is not
# the default (whose set-up standardises the columns of X).
child <- function(n, kind, task, cores, reps, iters) {
  suppressPackageStartupMessages({
    library(survey)
    library(Kavro)
    library(posterior) # loaded by the fit's diagnostics: its fixed cost
  })
  t0 <- proc.time()[["elapsed"]]
  d <- simulate(n)
  des <- survey::svydesign(ids = ~psu, strata = ~stratum, weights = ~wt,
                           data = d, nest = TRUE)
  if (kind == "bootstrap") {
    set.seed(2)
    des <- survey::as.svrepdesign(des, type = "bootstrap", replicates = reps)
  }
  rm(d)
  invisible(gc())
  made <- proc.time()[["elapsed"]] - t0
  built <- status_mb("VmHWM")
  reset <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE)
  base <- status_mb("VmRSS")
  f <- model_formula()
  out <- c(setup = NA, chains = NA, total = NA, cpu_setup = NA, cpu_total = NA,
           fit_mb = NA, slim_mb = NA)
  # CPU seconds (this process and the forked ones it has waited for) up to
  # the start of the chains, which end the set-up.
  at_chains <- NULL
  suppressMessages(trace("run_chains", where = asNamespace("Kavro"),
                         tracer = function() at_chains <<- proc.time(),
                         print = FALSE))
  t1 <- proc.time()
  if (task %in% c("kavro", "kavro_sd")) {
    fit <- suppressWarnings(if (task == "kavro_sd") {
      kavro_logit(f, design = des, chains = 2L, burn_in = iters[1],
                  n_iter = iters[2], cores = cores, seed = 1L,
                  progress = FALSE, prior_sd = 10)
    } else {
      kavro_logit(f, design = des, chains = 2L, burn_in = iters[1],
                  n_iter = iters[2], cores = cores, seed = 1L,
                  progress = FALSE)
    })
    out[c("setup", "chains")] <- fit$time
    out[["cpu_setup"]] <- cpu_of(at_chains - t1)
    kept <- c("X", "y", "w", "w_sampling", "model")
    out[["fit_mb"]] <- as.numeric(utils::object.size(fit)) / 2^20
    out[["slim_mb"]] <- as.numeric(utils::object.size(
      unclass(fit)[setdiff(names(fit), kept)])) / 2^20
  } else if (task == "default") {
    # The whole default call (cores as given), for its peak memory.
    fit <- suppressWarnings(kavro_logit(f, design = des, cores = cores,
                                        seed = iters[1], progress = FALSE))
    out[c("setup", "chains")] <- fit$time
    out[["cpu_setup"]] <- cpu_of(at_chains - t1)
  } else if (task %in% c("imh", "auto", "nuts_default", "imh_corrected")) {
    # A default fit (4 chains, each sampler's default length) on 2 cores;
    # "imh_corrected": with small_sample = "corrected" (its set-up against
    # that of "imh").
    warned <- 0L
    sampler <- switch(task, nuts_default = "nuts", imh_corrected = "imh", task)
    small <- if (task == "imh_corrected") "corrected" else "none"
    fit <- withCallingHandlers(
      kavro_logit(f, design = des, cores = cores, seed = iters[1],
                  progress = FALSE, sampler = sampler, small_sample = small),
      warning = function(w) {
        warned <<- warned + 1L
        invokeRestart("muffleWarning")
      })
    out[c("setup", "chains")] <- fit$time
    out[["cpu_setup"]] <- cpu_of(at_chains - t1)
    extra <- c(ess_bulk = min(fit$diagnostics$ess_bulk),
               ess_tail = min(fit$diagnostics$ess_tail),
               accept = mean(fit$accept),
               khat = if (is.null(fit$imh)) NA else fit$imh$khat,
               kept = dim(fit$draws)[1L], warned = warned,
               chose_imh = as.numeric(inherits(fit$sampler, "kavro_sampler_imh")),
               proposals = if (is.null(fit$ess_run)) NA else
                 sum(fit$ess_run$iterations))
  } else if (task == "svyglm") {
    fit <- survey::svyglm(f, design = des, family = stats::quasibinomial())
  }
  t2 <- proc.time()
  out[["total"]] <- t2[["elapsed"]] - t1[["elapsed"]]
  out[["cpu_total"]] <- cpu_of(t2 - t1)
  hwm <- status_mb("VmHWM")
  if (exists("extra", inherits = FALSE)) out <- c(out, extra)
  cat(sprintf("RESULT %s\n", paste(names(out), sprintf("%.6g", out),
                                   sep = "=", collapse = " ")),
      sprintf("RESULT made=%.2f built=%.1f base=%.1f hwm=%.1f reset=%d\n",
              made, built, base, hwm, reset), sep = "")
}

if (length(args) && args[1] == "--child") {
  a <- as.list(args[-1])
  child(as.numeric(a[[1]]), a[[2]], a[[3]], as.integer(a[[4]]),
        as.integer(a[[5]]), as.integer(strsplit(a[[6]], ",")[[1]]))
  quit(save = "no")
}

# The sampler race (KAVRO_BENCH_SAMPLERS=1): whole default fits of "imh",
# "auto" and "nuts" (4 chains on 2 cores) against svyglm() on the
# linearisation design, in interleaved rounds (KAVRO_BENCH_ROUNDS, 2 by
# default), each run appended to bench/samplers-raw.csv as it ends; a run
# already there is not run again (the rounds resume). KAVRO_BENCH_TASKS
# limits the tasks ("imh,auto,nuts_default,svyglm"; also "imh_corrected",
# "imh" with small_sample = "corrected"); KAVRO_BENCH_SIZES the
# row counts (1e5,1e6 by default); KAVRO_BENCH_KINDS the designs
# ("linearisation" by default; "bootstrap" is the 80-replicate one). Each
# round's fits use the seed of the round.
race <- nzchar(Sys.getenv("KAVRO_BENCH_SAMPLERS"))
if (race && !(length(args) && args[1] == "--child")) {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- normalizePath(sub("^--file=", "", file_arg[1]))
  rscript <- file.path(R.home("bin"), "Rscript")
  out_dir <- Sys.getenv("KAVRO_BENCH_OUT", if (smoke) tempfile("bench") else
    dirname(script))
  dir.create(out_dir, showWarnings = FALSE)
  raw <- file.path(out_dir, "samplers-raw.csv")
  sizes <- if (smoke) 5000 else
    as.numeric(strsplit(Sys.getenv("KAVRO_BENCH_SIZES", "1e5,1e6"), ",")[[1]])
  tasks <- strsplit(Sys.getenv("KAVRO_BENCH_TASKS",
                               "imh,auto,nuts_default,svyglm"), ",")[[1]]
  rounds <- if (smoke) 1L else as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", "2"))
  kinds <- strsplit(Sys.getenv("KAVRO_BENCH_KINDS", "linearisation"), ",")[[1]]
  reps <- if (smoke) 25L else 80L
  done <- if (file.exists(raw)) utils::read.csv(raw) else NULL
  # Rows written before the designs were a column are linearisation fits.
  if (!is.null(done) && is.null(done$kind)) done$kind <- "linearisation"
  for (r in seq_len(rounds)) for (kind in kinds) for (n in sizes) for (task in tasks) {
    if (!is.null(done) && any(done$round == r & done$n == n &
                              done$task == task & done$kind == kind)) next
    message(sprintf("[%s] round %d, %s, n = %g, %s",
                    format(Sys.time(), "%H:%M:%S"), r, kind, n, task))
    cores <- if (task == "svyglm") 1L else 2L
    res <- suppressWarnings(system2(rscript, c(shQuote(script), "--child",
      format(n, scientific = FALSE), kind, task, cores, reps,
      paste0(r, ",0")), stdout = TRUE, stderr = TRUE,
      env = "KAVRO_BENCH_SAMPLERS="))
    lines <- grep("^RESULT ", res, value = TRUE)
    kv <- unlist(strsplit(sub("^RESULT ", "", lines), " "))
    vals <- stats::setNames(as.list(suppressWarnings(as.numeric(sub(".*=", "",
                                                                  kv)))),
                            sub("=.*", "", kv))
    row <- data.frame(round = r, n = n, kind = kind, task = task, cores = cores,
                      failed = as.numeric(length(lines) != 2L),
                      when = format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
                      load = paste(scan("/proc/loadavg", what = "", n = 3,
                                        quiet = TRUE), collapse = " "))
    for (k in names(vals)) row[[k]] <- vals[[k]]
    done <- if (is.null(done)) row else {
      for (k in setdiff(names(row), names(done))) done[[k]] <- NA
      for (k in setdiff(names(done), names(row))) row[[k]] <- NA
      rbind(done, row[names(done)])
    }
    utils::write.csv(done, raw, row.names = FALSE)
    if (length(lines) != 2L) message(paste(utils::tail(res, 5), collapse = "\n"))
  }
  print(done)
  quit(save = "no")
}

# The grid ------------------------------------------------------------------
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
script <- normalizePath(if (length(file_arg)) sub("^--file=", "", file_arg[1]) else
  "bench/scale.R")
here <- dirname(script)
out_dir <- Sys.getenv("KAVRO_BENCH_OUT", if (smoke) tempfile("bench") else here)
dir.create(out_dir, showWarnings = FALSE)
rscript <- file.path(R.home("bin"), "Rscript")

sizes <- if (smoke) 5000 else
  as.numeric(strsplit(Sys.getenv("KAVRO_BENCH_SIZES", "1e5,1e6,1e7"), ",")[[1]])
# The bootstrap has replicates - 1 degrees of freedom, more than the 20
# coefficients that adjust = "curvature" needs.
reps <- if (smoke) 25L else 80L
# Short chains (two, in parallel): enough to time an iteration at scale,
# too short to be a usable fit.
iters_of <- function(n) if (smoke) c(10L, 10L) else if (n >= 1e7) c(10L, 10L) else c(20L, 30L)

# What runs at each size: svyglm() is left out at 10^7 rows (its peak at
# 10^6, over ten times the model matrix, would not fit in 24 GB), and so is
# the bootstrap on one core (about 15 minutes).
plan <- function(n) {
  big <- n >= 1e7 && !smoke
  rbind(
    data.frame(kind = "linearisation", task = "kavro", cores = 2L),
    if (!big) data.frame(kind = "linearisation", task = "svyglm", cores = 1L),
    if (n == 1e6) data.frame(kind = "linearisation", task = "kavro_sd", cores = 2L),
    if (!big) data.frame(kind = "bootstrap", task = "kavro", cores = 1L),
    data.frame(kind = "bootstrap", task = "kavro", cores = 2L),
    if (!big) data.frame(kind = "bootstrap", task = "svyglm", cores = 1L),
    if (n == 1e6) data.frame(kind = "bootstrap", task = "kavro_sd", cores = 2L))
}

run_child <- function(n, kind, task, cores) {
  iters <- paste(iters_of(n), collapse = ",")
  out <- suppressWarnings(system2(rscript, c(shQuote(script), "--child",
                                             format(n, scientific = FALSE), kind, task,
                                             cores, reps, iters),
                                  stdout = TRUE, stderr = TRUE))
  res <- grep("^RESULT ", out, value = TRUE)
  if (length(res) != 2L) {
    # A run that fails (killed, out of memory) leaves its line empty.
    message(sprintf("the run of %s (%s, n = %g) failed:\n%s", task, kind, n,
                    paste(utils::tail(out, 5), collapse = "\n")))
    return(c(failed = 1))
  }
  kv <- unlist(strsplit(sub("^RESULT ", "", res), " "))
  vals <- suppressWarnings(as.numeric(sub(".*=", "", kv)))
  c(stats::setNames(vals, sub("=.*", "", kv)), failed = 0)
}

load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                             collapse = " ")
render_from <- Sys.getenv("KAVRO_BENCH_RENDER")
started <- Sys.time()
load_before <- load_avg()
rows <- list()
for (n in if (nzchar(render_from)) numeric(0) else sizes) {
  p <- plan(n)
  for (k in seq_len(nrow(p))) {
    message(sprintf("[%s] n = %g, %s, %s, cores = %d",
                    format(Sys.time(), "%H:%M:%S"), n, p$kind[k], p$task[k], p$cores[k]))
    r <- run_child(n, p$kind[k], p$task[k], p$cores[k])
    rows[[length(rows) + 1L]] <- c(list(n = n, kind = p$kind[k], task = p$task[k],
                                        cores = p$cores[k]), as.list(r))
  }
}
keys <- c("setup", "chains", "total", "cpu_setup", "cpu_total", "fit_mb",
          "slim_mb", "made", "built", "base", "hwm", "reset", "failed")
if (nzchar(render_from)) {
  res <- utils::read.csv(render_from, stringsAsFactors = FALSE)
  run <- attributes(readRDS(sub("\\.csv$", ".rds", render_from)))
} else {
  res <- do.call(rbind, lapply(rows, function(r) {
    as.data.frame(c(r[1:4], stats::setNames(lapply(keys, function(k) {
      if (is.null(r[[k]])) NA_real_ else r[[k]]
    }), keys)))
  }))
  res$x_mb <- res$n * 20 * 8 / 2^20
  run <- list(started = format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
              load_before = load_before, load_after = load_avg(),
              minutes = as.numeric(difftime(Sys.time(), started, units = "mins")))
  utils::write.csv(res, file.path(out_dir, "scale-raw.csv"), row.names = FALSE)
  saveRDS(structure(list(), started = run$started, load_before = run$load_before,
                    load_after = run$load_after, minutes = run$minutes),
          file.path(out_dir, "scale-raw.rds"))
}

# Tables ----------------------------------------------------------------------
fmt_n <- function(n) formatC(n, format = "d", big.mark = ",")
fmt <- function(x, d = 1) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
timing <- res
svyglm_of <- function(col) mapply(function(n, kind) {
  s <- res[[col]][res$n == n & res$kind == kind & res$task == "svyglm"]
  if (length(s)) s else NA
}, timing$n, timing$kind)
svy_time <- svyglm_of("total")
svy_cpu <- svyglm_of("cpu_total")
is_kavro <- timing$task != "svyglm"
beyond <- timing$hwm - timing$base
tab <- data.frame(
  rows = fmt_n(timing$n), design = timing$kind,
  fit = paste0(ifelse(is_kavro,
                      sprintf("kavro_logit, cores = %d", timing$cores), "svyglm"),
               ifelse(timing$task == "kavro_sd", ", prior_sd = 10", ""),
               ifelse(timing$failed == 1, " (failed)", "")),
  X_MB = fmt(timing$x_mb, 0),
  setup_s = ifelse(is_kavro, fmt(timing$setup), fmt(timing$total)),
  setup_over_svyglm = ifelse(is_kavro, fmt(timing$setup / svy_time, 2), "-"),
  setup_cpu_s = ifelse(is_kavro, fmt(timing$cpu_setup), fmt(timing$cpu_total)),
  cpu_over_svyglm = ifelse(is_kavro, fmt(timing$cpu_setup / svy_cpu, 2), "-"),
  chains_s = fmt(timing$chains),
  data_design_peak_MB = fmt(timing$built, 0),
  peak_MB = fmt(timing$hwm, 0),
  beyond_MB = fmt(beyond, 0),
  beyond_over_X = fmt(beyond / timing$x_mb, 2),
  fit_MB = fmt(timing$fit_mb, 0), fit_keep_data_false_MB = fmt(timing$slim_mb, 1),
  check.names = FALSE)

# The targets: the set-up with the replicates at 10^6 rows at most half of
# svyglm()'s time on one core and a quarter with two; peak memory beyond
# data and design at most 3 times the model matrix; a linearisation fit of
# 10^7 rows runs; the linearisation set-up at 10^6 at most svyglm()'s time.
targets <- function(res) {
  at <- function(n, kind, task, cores = NULL) {
    r <- res[res$n == n & res$kind == kind & res$task == task &
               (is.null(cores) | res$cores %in% cores), ]
    if (nrow(r)) r[1L, ] else NULL
  }
  ratio <- function(a, b, col_a, col_b) {
    if (is.null(a) || is.null(b)) NA else a[[col_a]] / b[[col_b]]
  }
  n6 <- 1e6
  svy_b <- at(n6, "bootstrap", "svyglm")
  svy_l <- at(n6, "linearisation", "svyglm")
  rows <- list(
    c("bootstrap set-up, 10^6 rows, cores = 1, over svyglm (elapsed)", "0.5",
      ratio(at(n6, "bootstrap", "kavro", 1L), svy_b, "setup", "total")),
    c("the same, CPU seconds", "0.5",
      ratio(at(n6, "bootstrap", "kavro", 1L), svy_b, "cpu_setup", "cpu_total")),
    c("bootstrap set-up, 10^6 rows, cores = 2, over svyglm on one core (elapsed)",
      "0.25", ratio(at(n6, "bootstrap", "kavro", 2L), svy_b, "setup", "total")),
    c("linearisation set-up, 10^6 rows, over svyglm (elapsed)", "1",
      ratio(at(n6, "linearisation", "kavro"), svy_l, "setup", "total")),
    c("the same, CPU seconds", "1",
      ratio(at(n6, "linearisation", "kavro"), svy_l, "cpu_setup", "cpu_total")))
  kav <- res[res$task != "svyglm", ]
  for (k in seq_len(nrow(kav))) {
    rows[[length(rows) + 1L]] <- c(
      sprintf("peak beyond data and design over X: %s rows, %s, cores = %d%s",
              fmt_n(kav$n[k]), kav$kind[k], kav$cores[k],
              if (kav$task[k] == "kavro_sd") ", prior_sd = 10" else ""),
      "3", (kav$hwm[k] - kav$base[k]) / kav$x_mb[k])
  }
  big <- at(1e7, "linearisation", "kavro")
  out <- data.frame(
    target = vapply(rows, `[`, "", 1L), bound = vapply(rows, `[`, "", 2L),
    value = fmt(as.numeric(vapply(rows, `[`, "", 3L)), 2), stringsAsFactors = FALSE)
  out$met <- ifelse(out$value == "-", "not run",
                    ifelse(as.numeric(out$value) <= as.numeric(out$bound), "yes", "no"))
  rbind(out, data.frame(
    target = "linearisation fit of 10,000,000 x 20 runs", bound = "-",
    value = if (is.null(big) || isTRUE(big$failed == 1)) "-" else
      sprintf("set-up %.0f s, peak %.1f GB", big$setup, big$hwm / 1024),
    met = if (is.null(big)) "not run" else if (isTRUE(big$failed == 1)) "no" else "yes"))
}

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
iters_text <- vapply(sizes, function(n) sprintf("%s rows: %d + %d", fmt_n(n),
                                                iters_of(n)[1], iters_of(n)[2]), "")
lines <- c(
  "# kavro_logit() at survey scale",
  "",
  sprintf(paste("Run %s on %s (%s, %d cores, %.0f GB), R %s, survey %s; %.0f minutes.",
                "The machine's two cores are shared with other work (load average",
                "%s before the run, %s after), so the times are those of one run",
                "under that load, not best times."),
          run$started, Sys.info()[["machine"]], cpu,
          parallel::detectCores(), status_mb("MemTotal") / 1024, getRversion(),
          utils::packageVersion("survey"), run$minutes, run$load_before, run$load_after),
  "",
  paste("A simulated stratified cluster design: 50 strata of 20 PSUs (1,000 PSUs),",
        "weights varying by stratum and row, a PSU effect in the outcome, and 20",
        "coefficients (an intercept and 19 normal predictors), as a linearisation",
        sprintf("design and as a %d-replicate bootstrap (`as.svrepdesign(type =", reps),
        "\"bootstrap\")`). Each line is a fresh R process that builds the data and",
        "the design, collects the garbage, resets its peak resident size and",
        "makes one fit."),
  "",
  "- `setup_s`: kavro_logit()'s set-up (model frame and matrix, maximum, design",
  "  variance with the replicate refits, adjustment, posterior mode), or",
  "  svyglm()'s whole fit, in seconds elapsed; `setup_over_svyglm` divides the",
  "  two. `setup_cpu_s` and `cpu_over_svyglm`: the same in CPU seconds (the",
  "  process's and its forked processes'), which other work on the machine",
  "  disturbs less; with `cores = 2` they add up both processes, so elapsed",
  "  time is the measure of the parallel refits.",
  "- `prior_sd = 10`: the same fit with a prior that is not the default one,",
  "  whose set-up (R/prior.R) makes several copies of X to standardise its",
  "  columns.",
  sprintf("- `chains_s`: two NUTS chains run on two processes (warm-up + kept: %s),",
          paste(iters_text, collapse = "; ")),
  "  far too short for a usable fit: they time the sampler at scale.",
  "- `X_MB`: the model matrix, rows x 20 doubles.",
  "- `data_design_peak_MB`: VmHWM of the process once it has built the data",
  "  and the design (their own peak, transients included).",
  "- `peak_MB`: VmHWM of the fit's process after the reset, the data and design",
  "  included; `beyond_MB` is that peak less the resident size just before the",
  "  fit, the memory the fit itself needs, and `beyond_over_X` its ratio to the",
  "  model matrix.",
  "- `fit_MB`: object.size() of the fit (it counts the model frame's columns,",
  "  which are the data's own and take no memory of their own);",
  "  `fit_keep_data_false_MB`: the same fit without what `keep_data = FALSE` drops.",
  "",
  md_table(tab),
  "",
  "## Targets",
  "",
  "Reported, not asserted. A ratio below its bound meets the target.",
  "",
  md_table(targets(res)),
  "")
if (smoke) lines <- c(lines, "Smoke run: tiny sizes, only to check that the script runs.", "")
writeLines(lines, file.path(out_dir, "scale.md"))
cat(lines, sep = "\n")
