# Defaults for kavro_logit(sampler = "nuts"): which burn_in and n_iter (4
# chains) reach a smallest bulk ESS of 1,000, and pass kavro_logit's own
# mixing check (no convergence warning: R-hat <= 1.01, bulk and tail ESS
# >= 100 a chain, for every coefficient), in at least 19 of 20 seeds, in the
# least time. Run by hand from the repository root:
#   Rscript bench/nuts_defaults.R                      # writes bench/nuts_defaults.md and bench/nuts_defaults-raw.csv
#   KAVRO_BENCH_SMOKE=1 Rscript bench/nuts_defaults.R  # tiny runs (seconds): checks it still runs
# KAVRO_BENCH_RESUME=1 picks up an interrupted run from the raw CSV.
#
# Cases: the simulated stratified cluster design of bench/nuts.R (20 strata
# x 10 PSUs) at n = 20,000 and p = 10, 30, 60, and the NHANES model of
# bench/rstanarm.R. Settings: burn_in x n_iter over the grid below.
#
# The step size adapts during the burn-in only, and a chain's kept draws
# come one after the other from the same stream, so the first m kept draws
# of a run of n_iter = M are the draws of a run of n_iter = m (the script
# checks this on its timing runs). Each seed and burn-in is therefore run
# once with the largest n_iter, and the smaller n_iter are read from the
# first m draws of each chain. Their times: a run of n_iter = m costs
# T(m) = T(M) - (M - m) c, with c the cost of a kept iteration from
# timing.R's per_iteration() on runs of n_iter = min and M (the first
# `n_check` seeds also run n_iter = min, timed).
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
resume <- nzchar(Sys.getenv("KAVRO_BENCH_RESUME"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
source(file.path(here, "timing.R"))
source(file.path(here, "sim_design.R"))
out_dir <- if (smoke) tempfile("nuts_defaults") else here
dir.create(out_dir, showWarnings = FALSE)
out_md <- file.path(out_dir, "nuts_defaults.md")
raw_csv <- file.path(out_dir, "nuts_defaults-raw.csv")
elapsed <- function() proc.time()[["elapsed"]]
read_load <- function() {
  tryCatch(scan("/proc/loadavg", quiet = TRUE, n = 3), error = function(e) rep(NA, 3))
}
load0 <- read_load()
started_at <- Sys.time()
t_start <- elapsed()

chains <- 4L
cores <- 2L
ess_min <- if (smoke) 100 else 1000
need <- 19 / 20 # share of the seeds that must reach ess_min
seeds <- if (smoke) 1:2 else 1:20
n_check <- if (smoke) 1L else 3L
burn_ins <- if (smoke) c(50L, 100L) else
  as.integer(strsplit(Sys.getenv("KAVRO_BENCH_BURN_INS", "300"), ",")[[1]])
n_iters <- if (smoke) c(100L, 150L, 200L) else c(500L, 750L, 1000L, 1500L)
M <- max(n_iters)
m0 <- min(n_iters)
cases <- if (smoke) {
  list(sim_case("sim_n20k_p10", 2000, 3), nhanes_case(rows = 1500))
} else {
  list(sim_case("sim_n20k_p10", 2e4, 10), sim_case("sim_n20k_p30", 2e4, 30),
       sim_case("sim_n20k_p60", 2e4, 60), nhanes_case())
}
names(cases) <- vapply(cases, `[[`, "", "name")

ess_of <- function(a) {
  suppressWarnings(vapply(seq_len(dim(a)[3]), function(j) {
    posterior::ess_bulk(matrix(a[, , j], dim(a)[1], dim(a)[2]))
  }, numeric(1)))
}
# kavro_logit's own check on a prefix of the draws: mixed is TRUE when it
# would not warn that the chains have not mixed; max_rhat the largest R-hat.
mixing_of <- function(a) {
  d <- Kavro:::mixing_diagnostics(a)
  data.frame(mixed = !any(Kavro:::not_mixed(d, chains)), max_rhat = max(d$rhat))
}
fit_one <- function(case, burn_in, n_iter, seed) {
  warns <- character(0)
  invisible(gc())
  t0 <- elapsed()
  fit <- withCallingHandlers(
    kavro_logit(case$formula, design = case$design, sampler = "nuts",
                chains = chains, burn_in = burn_in, n_iter = n_iter,
                seed = seed, cores = cores, progress = FALSE),
    warning = function(w) {
      warns <<- c(warns, class(w)[1])
      invokeRestart("muffleWarning")
    })
  list(fit = fit, seconds = elapsed() - t0, warnings = paste(unique(warns), collapse = " "))
}

raw <- if (resume && file.exists(raw_csv)) utils::read.csv(raw_csv, stringsAsFactors = FALSE) else NULL
if (!resume && file.exists(raw_csv)) file.remove(raw_csv)
record <- function(rows) {
  rows$load1 <- read_load()[1]
  utils::write.table(rows, raw_csv, sep = ",", row.names = FALSE,
                     col.names = !file.exists(raw_csv), append = file.exists(raw_csv))
  raw <<- rbind(raw, rows)
}
done <- function(case, seed, burn_in, run) {
  !is.null(raw) && any(raw$case == case & raw$seed == seed &
                         raw$burn_in == burn_in & raw$run == run)
}

# Seeds outermost, so that the machine's drift spreads over every case and
# setting; the burn-ins' order turns from seed to seed.
for (s in seeds) {
  progress("seed ", s)
  for (case in cases) {
    bs <- if (s %% 2 == 1) burn_ins else rev(burn_ins)
    for (b in bs) {
      if (!done(case$name, s, b, "full")) {
        full <- fit_one(case, b, M, s)
        a <- as.array(full$fit)
        rows <- do.call(rbind, lapply(n_iters, function(m) {
          am <- a[seq_len(m), , , drop = FALSE]
          e <- ess_of(am)
          data.frame(case = case$name, seed = s, burn_in = b, run = "full",
                     n_iter = m, min_ess = min(e), mixing_of(am),
                     seconds_M = full$seconds, set_up = full$fit$time[["set_up"]],
                     chains_s = full$fit$time[["chains"]],
                     divergent_M = sum(full$fit$nuts$divergent),
                     step_size = mean(full$fit$nuts$step_size),
                     max_depth_hits_M = sum(full$fit$nuts$max_depth_hits),
                     seconds_m0 = NA_real_, prefix_identical = NA,
                     warnings = full$warnings)
        }))
        record(rows)
        if (s <= n_check) {
          short <- fit_one(case, b, m0, s)
          same <- identical(unname(as.array(short$fit)),
                            unname(a[seq_len(m0), , , drop = FALSE]))
          rows <- data.frame(case = case$name, seed = s, burn_in = b, run = "check",
                             n_iter = m0, min_ess = min(ess_of(as.array(short$fit))),
                             mixing_of(as.array(short$fit)),
                             seconds_M = full$seconds, set_up = short$fit$time[["set_up"]],
                             chains_s = short$fit$time[["chains"]],
                             divergent_M = sum(short$fit$nuts$divergent),
                             step_size = mean(short$fit$nuts$step_size),
                             max_depth_hits_M = sum(short$fit$nuts$max_depth_hits),
                             seconds_m0 = short$seconds, prefix_identical = same,
                             warnings = short$warnings)
          record(rows)
        }
        progress(sprintf("  %s burn_in %d: %.1f s, min ESS at n_iter %s: %s",
                         case$name, b, full$seconds, paste(n_iters, collapse = "/"),
                         paste(sprintf("%.0f", raw$min_ess[raw$case == case$name & raw$seed == s &
                                                             raw$burn_in == b & raw$run == "full"]),
                               collapse = "/")))
      }
    }
  }
}

## Summaries ---------------------------------------------------------------
load1 <- read_load()
t_total <- elapsed() - t_start
full <- raw[raw$run == "full", ]
check <- raw[raw$run == "check", ]
# Cost of a kept iteration per case and burn-in, from the check seeds.
cost <- do.call(rbind, lapply(split(check, list(check$case, check$burn_in), drop = TRUE), function(d) {
  data.frame(case = d$case[1], burn_in = d$burn_in[1],
             c = stats::median(per_iteration(d$seconds_m0, d$seconds_M, M - m0)))
}))
c_of <- function(case, b) cost$c[cost$case == case & cost$burn_in == b]
full$seconds <- full$seconds_M - (M - full$n_iter) *
  mapply(c_of, full$case, full$burn_in)
med <- stats::median
q_cell <- function(x, fmt) {
  s <- spread(x)
  sprintf("%s (%s-%s)", fmt(med(x)), fmt(s[1]), fmt(s[2]))
}
settings <- expand.grid(n_iter = n_iters, burn_in = burn_ins)[, c("burn_in", "n_iter")]
tab <- do.call(rbind, lapply(names(cases), function(cs) {
  do.call(rbind, lapply(seq_len(nrow(settings)), function(i) {
    d <- full[full$case == cs & full$burn_in == settings$burn_in[i] &
                full$n_iter == settings$n_iter[i], ]
    data.frame(case = cs, burn_in = settings$burn_in[i], n_iter = settings$n_iter[i],
               reached = sprintf("%d/%d", sum(d$min_ess >= ess_min), nrow(d)),
               no_warning = sprintf("%d/%d", sum(d$mixed), nrow(d)),
               max_rhat = q_cell(d$max_rhat, function(x) sprintf("%.4f", x)),
               min_ess = q_cell(d$min_ess, function(x) sprintf("%.0f", x)),
               lowest_min_ess = sprintf("%.0f", min(d$min_ess)),
               seconds = q_cell(d$seconds, function(x) sprintf("%.2f", x)),
               pass = mean(d$min_ess >= ess_min & d$mixed) >= need,
               med_seconds = med(d$seconds))
  }))
}))
overall <- do.call(rbind, lapply(seq_len(nrow(settings)), function(i) {
  d <- tab[tab$burn_in == settings$burn_in[i] & tab$n_iter == settings$n_iter[i], ]
  data.frame(burn_in = settings$burn_in[i], n_iter = settings$n_iter[i],
             passes_every_case = all(d$pass),
             sum_of_median_seconds = sum(d$med_seconds))
}))
ok <- overall[overall$passes_every_case, ]
chosen <- if (nrow(ok)) ok[which.min(ok$sum_of_median_seconds), ] else NULL
div_full <- tapply(full$divergent_M[full$n_iter == M], full$case[full$n_iter == M], sum)
depth_full <- tapply(full$max_depth_hits_M[full$n_iter == M], full$case[full$n_iter == M], sum)

## Write ---------------------------------------------------------------------
cpu <- tryCatch(gsub("^\\s+", "", sub(".*:", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
                error = function(e) "unknown")
fmt_load <- function(x) paste(sprintf("%.2f", x), collapse = " ")
show <- tab
show$pass <- ifelse(show$pass, "yes", "no")
show$med_seconds <- NULL
names(show)[names(show) == "pass"] <- sprintf(">= %d/%d", ceiling(need * length(seeds)), length(seeds))
ov <- overall
ov$passes_every_case <- ifelse(ov$passes_every_case, "yes", "no")
ov$sum_of_median_seconds <- sprintf("%.2f", ov$sum_of_median_seconds)
cost_show <- cost
cost_show$c_ms <- sprintf("%.2f", 1000 * cost_show$c)
cost_show$c <- NULL
chk <- check
chk$estimated <- chk$seconds_M - (M - m0) * mapply(c_of, chk$case, chk$burn_in)
lines <- c(
  "# Defaults of kavro_logit(sampler = \"nuts\")", "",
  sprintf(paste("Run %s on %s (%s, %d cores), R %s, Kavro %s, posterior %s. Load average",
                "(1, 5, 15 min) at the start %s, at the end %s: **the machine was shared",
                "with other jobs**, so the seconds carry that load. Wall time %.0f s.%s"),
          format(started_at, "%Y-%m-%d %H:%M UTC", tz = "UTC"), Sys.info()[["machine"]], cpu,
          parallel::detectCores(), getRversion(), packageVersion("Kavro"),
          packageVersion("posterior"), fmt_load(load0), fmt_load(load1), t_total,
          if (smoke) " SMOKE RUN: tiny data and chains, the figures mean nothing." else ""), "",
  "Written by `bench/nuts_defaults.R`; every run is in `bench/nuts_defaults-raw.csv`.", "",
  "## Set-up", "",
  sprintf(paste("Cases: the simulated stratified cluster design of `bench/nuts.R` (20 strata",
                "x 10 PSUs, n = 20,000; p = 10, 30, 60 predictors plus the intercept) and",
                "the NHANES model of `bench/rstanarm.R`. `kavro_logit(sampler = \"nuts\",",
                "chains = %d, cores = %d, burn_in = , n_iter = , seed = )` with the other",
                "defaults (adjust = \"curvature\"), seeds %d to %d. Criterion: smallest bulk ESS",
                "(`posterior::ess_bulk()` over all chains, every coefficient) >= %s and",
                "kavro_logit's own mixing check passed (no convergence warning: every",
                "R-hat <= 1.01, every bulk and tail ESS >= 100 a chain) in at least %d of",
                "%d seeds, in every case; among the settings that meet it, the least time",
                "(sum over the cases of the median seconds). reached: seeds with ESS >=",
                "the bound; no_warning: seeds that passed the mixing check; max_rhat: the",
                "largest R-hat over the coefficients."),
          chains, cores, min(seeds), max(seeds), fmt_n(ess_min),
          ceiling(need * length(seeds)), length(seeds)), "",
  sprintf(paste("Each seed and burn-in runs once with n_iter = %d (timed, the whole call);",
                "n_iter = %s are the first draws of each of its chains (the step size",
                "adapts during the burn-in only). On seeds 1 to %d every case and burn-in",
                "also ran n_iter = %d: its draws were identical to the first %d of the long",
                "run in %d of %d checks. Seconds of a shorter run: T(%d) - (%d - m) c, c from",
                "`per_iteration()` on those two run lengths (median over the check seeds;",
                "below). Cells: median over the seeds (quartiles)."),
          M, paste(setdiff(n_iters, M), collapse = " and "), n_check, m0, m0,
          sum(check$prefix_identical), nrow(check), M, M), "",
  "## Per case and setting", "",
  table_md(show), "",
  "## Over the cases", "",
  table_md(ov), "",
  if (is.null(chosen)) "No setting met the criterion in every case." else
    sprintf(paste("**Chosen: burn_in = %d, n_iter = %d** (4 chains): the fastest setting",
                  "that reaches ESS >= %s without a mixing warning in at least %d of %d",
                  "seeds in every case."),
            chosen$burn_in, chosen$n_iter, fmt_n(ess_min), ceiling(need * length(seeds)),
            length(seeds)), "",
  "## Divergences and tree depth", "",
  sprintf(paste("Divergent transitions over the kept iterations of the n_iter = %d runs",
                "(which contain the shorter ones), summed over seeds, burn-ins and chains: %s.",
                "Iterations that hit the maximum tree depth: %s."), M,
          paste(sprintf("%s %d", names(div_full), div_full), collapse = ", "),
          paste(sprintf("%s %d", names(depth_full), depth_full), collapse = ", ")), "",
  "## Cost of a kept iteration (all 4 chains, 2 cores)", "",
  table_md(cost_show), "",
  "Measured against estimated seconds of the check runs:", "",
  table_md(data.frame(case = chk$case, seed = chk$seed, burn_in = chk$burn_in,
                      n_iter = chk$n_iter, measured = sprintf("%.2f", chk$seconds_m0),
                      estimated = sprintf("%.2f", chk$estimated),
                      identical_prefix = chk$prefix_identical)), "")
writeLines(lines, out_md)
cat(lines, sep = "\n")
if (smoke) cat("smoke run written to", out_md, "\n")
