# Speed against rstanarm, and the share of a fit spent outside the chains.
# Run by hand from the repository root, on a quiet machine:
#   Rscript bench/rstanarm.R                      # writes bench/rstanarm.md (~10 min)
#   KAVRO_BENCH_SMOKE=1 Rscript bench/rstanarm.R  # tiny runs: checks it still runs
#
# Model: HI_CHOL ~ factor(race) + agecat + RIAGENDR on the survey package's
# `nhanes` (rows with a missing value dropped), 8 coefficients, weights
# WTMEC2YR scaled to mean 1 for every contender. Effective sample size: one
# estimator for every contender, coda::effectiveSize() per chain, summed
# over the chains (what summary() of a kavro_logit fit reports).
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
source(file.path(here, "timing.R"))
out_path <- if (smoke) tempfile(fileext = ".md") else file.path(here, "rstanarm.md")
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
elapsed <- function() proc.time()[["elapsed"]]
cores <- 2L
read_load <- function() {
  tryCatch(scan("/proc/loadavg", quiet = TRUE, n = 3), error = function(e) rep(NA, 3))
}
load0 <- read_load()
rounds <- if (smoke) 1L else 3L
ess_target <- 1000

data(nhanes, package = "survey")
fml <- HI_CHOL ~ factor(race) + agecat + RIAGENDR
nh <- na.omit(nhanes)
if (smoke) nh <- nh[seq_len(1500), ]
nh$w <- nh$WTMEC2YR / mean(nh$WTMEC2YR)
design_of <- function(d) {
  svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA, weights = ~WTMEC2YR,
            nest = TRUE, data = d)
}
des <- design_of(nh)

# Smallest ESS over the coefficients of an iterations x chains x parameters
# array, and every coefficient's ESS.
ess_of <- function(a) {
  vapply(seq_len(dim(a)[3]), function(j) {
    sum(vapply(seq_len(dim(a)[2]), function(k) {
      unname(coda::effectiveSize(a[, k, j]))
    }, numeric(1)))
  }, numeric(1))
}

## Run length of Kavro's chains --------------------------------------------
# A pilot fit gives the ESS per sampling iteration of the slowest-mixing
# coefficient; the run is then long enough for ESS >= 1,000 with a margin
# of 20% (the margin covers the estimator's own noise: the rounds use other
# seeds than the pilot).
kavro_burn <- if (smoke) 100L else 500L
pilot <- kavro_logit(fml, design = des, adjust = "curvature", chains = 4L,
                     burn_in = kavro_burn, n_iter = if (smoke) 300L else 2000L,
                     seed = 1000L, cores = cores, progress = FALSE)
ess_per_iter <- min(ess_of(as.array(pilot))) / (4 * dim(as.array(pilot))[1])
kavro_iter <- if (smoke) 300L else
  as.integer(ceiling(1.2 * ess_target / (4 * ess_per_iter) / 500) * 500)
kavro_thin <- 1L

kavro <- function(adjust, data_design = des, n_iter = kavro_iter,
                  burn_in = kavro_burn, seed = 1L) {
  function(seed_round = seed) {
    kavro_logit(fml, design = data_design, adjust = adjust, chains = 4L,
                burn_in = burn_in, n_iter = n_iter, thin = kavro_thin,
                seed = seed_round, cores = cores, progress = FALSE)
  }
}
stan <- function(qr) {
  function(seed = 1L) {
    rstanarm::stan_glm(fml, family = binomial(), data = nh, weights = w,
                       prior = rstanarm::normal(0, 10, autoscale = FALSE),
                       prior_intercept = rstanarm::normal(0, 10, autoscale = FALSE),
                       QR = qr, chains = if (smoke) 1L else 4L,
                       iter = if (smoke) 60L else 2000L, cores = cores,
                       seed = seed, refresh = 0)
  }
}
contenders <- list(kavro_none = kavro("none"), kavro_curvature = kavro("curvature"))
have_stan <- have("rstanarm")
if (have_stan) {
  contenders$rstanarm_default <- stan(FALSE)
  contenders$rstanarm_QR <- stan(TRUE)
}

## Race: contenders interleaved round by round ------------------------------
raw <- list()
for (r in seq_len(rounds)) {
  for (nm in names(contenders)) {
    invisible(gc())
    t0 <- elapsed()
    fit <- suppressWarnings(contenders[[nm]](r))
    t <- elapsed() - t0
    e <- ess_of(as.array(fit))
    raw[[length(raw) + 1L]] <- data.frame(round = r, contender = nm,
                                          seconds = t, min_ess = min(e),
                                          ess_per_s = min(e) / t)
    rm(fit)
  }
}
raw <- do.call(rbind, raw)
med <- function(x) stats::median(x)
# This script's ranges are the extremes over the rounds, min-max (timing.R's
# spread() gives the quartiles).
min_max <- function(x) sprintf("%.2f-%.2f", min(x), max(x))
summ <- do.call(rbind, lapply(split(raw, factor(raw$contender, names(contenders))), function(d) {
  data.frame(contender = d$contender[1], seconds = sprintf("%.2f", med(d$seconds)),
             seconds_range = min_max(d$seconds),
             min_ess = sprintf("%.0f", med(d$min_ess)),
             min_ess_range = sprintf("%.0f-%.0f", min(d$min_ess), max(d$min_ess)),
             min_ess_per_s = sprintf("%.1f", med(d$ess_per_s)),
             ess_per_s_range = sprintf("%.1f-%.1f", min(d$ess_per_s), max(d$ess_per_s)))
}))
med_eps <- tapply(raw$ess_per_s, raw$contender, med)
med_sec <- tapply(raw$seconds, raw$contender, med)
med_ess <- tapply(raw$min_ess, raw$contender, med)

## The target: 4 chains, ESS >= 1,000 for every coefficient, under 5 s -----
target <- raw[raw$contender == "kavro_curvature", ]

## Share of the time outside the chains -------------------------------------
# Rows resampled with replacement from nhanes, each keeping its stratum, PSU
# and weight, analysed with the same design formula. kavro_logit() records
# in `time` the seconds before the chains start (model frame, mode, H, J,
# map, proposal, starting points: "set_up") and from then to the end
# ("chains": the chains and the assembly of their draws). At 10^5 and 10^6
# rows a full run would take minutes, so the chain time of the full run
# (burn_in + n_iter iterations a chain) is extrapolated from two short runs,
# one of 1 iteration (A) and one of m (B), both with burn_in = 0:
#   per_iter = (chains_B - chains_A) / (m - 1)
#   chains_full = chains_A + (burn_in + n_iter - 1) * per_iter
#   share = set_up / (set_up + chains_full)
# At 10^4 rows m is the full length, so run B is the full run itself.
sizes <- if (smoke) c(2e3, 4e3) else c(1e4, 1e5, 1e6)
scale_rounds <- if (smoke) 1L else 3L
full_len <- kavro_burn + kavro_iter
share <- list()
for (n in sizes) {
  set.seed(n)
  big <- nh[sample.int(nrow(nh), n, replace = TRUE), ]
  big_des <- design_of(big)
  m <- if (smoke) 50L else if (n <= 1e4) full_len else
    max(100L, min(full_len, as.integer(2e8 / n) %/% 100L * 100L))
  for (r in seq_len(scale_rounds)) {
    invisible(gc())
    a <- kavro("curvature", big_des, n_iter = 1L, burn_in = 0L)()$time
    invisible(gc())
    b <- kavro("curvature", big_des, n_iter = m, burn_in = 0L)()$time
    per_iter <- (b[["chains"]] - a[["chains"]]) / (m - 1)
    chains_full <- a[["chains"]] + (full_len - 1) * per_iter
    set_up <- b[["set_up"]]
    share[[length(share) + 1L]] <- data.frame(rows = n, round = r, m = m,
      set_up_A = a[["set_up"]], chains_A = a[["chains"]],
      set_up_B = b[["set_up"]], chains_B = b[["chains"]],
      per_iter_ms = 1000 * per_iter, chains_full = chains_full,
      share = set_up / (set_up + chains_full))
  }
  rm(big, big_des); invisible(gc())
}
share <- do.call(rbind, share)

## Write the tables ----------------------------------------------------------
fmt <- function(df, digits = 3) {
  for (j in seq_along(df)) if (is.double(df[[j]])) df[[j]] <- signif(df[[j]], digits)
  df
}
load1 <- read_load()
cpu <- tryCatch(gsub("^\\s+", "", sub(".*:", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
                error = function(e) "unknown")
lines <- c(
  "# Kavro against rstanarm", "",
  sprintf("Run %s on %s (%s), R %s, Kavro %s%s; load average (1, 5, 15 min) at the start %s, at the end %s.%s",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), Sys.info()[["machine"]], cpu,
          getRversion(), packageVersion("Kavro"),
          if (have_stan) sprintf(", rstanarm %s", packageVersion("rstanarm")) else
            ", rstanarm not installed (skipped)",
          paste(sprintf("%.2f", load0), collapse = " "), paste(sprintf("%.2f", load1), collapse = " "),
          if (smoke) " SMOKE RUN: tiny chains, figures mean nothing." else ""), "",
  "Written by `bench/rstanarm.R`.", "",
  "## Set-up", "",
  sprintf(paste("Model `HI_CHOL ~ factor(race) + agecat + RIAGENDR` on `survey::nhanes`,",
                "%s rows after dropping missing values, 8 coefficients; weights",
                "WTMEC2YR scaled to mean 1 (the scaling kavro_logit applies), the same",
                "for every contender."), format(nrow(nh), big.mark = ",")), "",
  paste("- rstanarm: `stan_glm(family = binomial(), weights = w, prior = normal(0, 10,",
        "autoscale = FALSE), prior_intercept = normal(0, 10, autoscale = FALSE))`,",
        "its defaults otherwise (4 chains x 2,000 iterations, half warm-up),",
        "`cores = 2`; and the same with `QR = TRUE`. rstanarm puts its intercept",
        "prior on the intercept of the centred predictors, Kavro its N(0, 10^2)",
        "on the intercept as it appears in the model matrix; the slopes' priors are",
        "the same. With `QR = TRUE` rstanarm puts the coefficients' prior on the",
        "coefficients of its orthogonalised predictors instead. With",
        sprintf("%s rows every one of these priors is negligible.", format(nrow(nh), big.mark = ","))),
  sprintf(paste("- Kavro: `kavro_logit(design = svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA,",
                "weights = ~WTMEC2YR, nest = TRUE), prior_sd = 10, chains = 4, burn_in = %d,",
                "n_iter = %d, cores = 2)` with `adjust = \"none\"` (identity map: the same",
                "target as rstanarm's) and `adjust = \"curvature\"` (the whole call is",
                "timed: model frame, mode, H, J from the design, the map, the chains)."),
          kavro_burn, kavro_iter),
  sprintf(paste("  The run length comes from a pilot (4 chains x %d iterations: smallest",
                "ESS per sampling iteration %.4f) so that the smallest ESS is >= 1,000 with",
                "a 20%% margin; round r uses seed r for every contender)."),
          dim(as.array(pilot))[1], ess_per_iter),
  paste("- ESS: `coda::effectiveSize()` of each chain, summed over the chains, for",
        "every contender; min_ess is the smallest over the 8 coefficients. Wall",
        "time of the whole call (rstanarm's warm-up and Kavro's burn-in included)."),
  sprintf("- %d rounds, contenders interleaved within each round; medians and ranges (min-max).", rounds), "",
  "## Wall time and smallest ESS per second", "",
  table_md(summ), "")
if (have_stan) {
  r1 <- med_eps[["kavro_none"]] / med_eps[["rstanarm_default"]]
  r2 <- med_eps[["kavro_curvature"]] / med_eps[["rstanarm_default"]]
  r3 <- med_eps[["kavro_curvature"]] / med_eps[["rstanarm_QR"]]
  r4 <- med_eps[["kavro_none"]] / med_eps[["rstanarm_QR"]]
  lines <- c(lines,
    "Ratios of the medians of smallest ESS per second (each round's ESS/s is its own min_ess over its own seconds):", "",
    sprintf("- kavro none / rstanarm default: %.1f / %.1f = %.1f", med_eps[["kavro_none"]], med_eps[["rstanarm_default"]], r1),
    sprintf("- kavro curvature / rstanarm default: %.1f / %.1f = %.1f", med_eps[["kavro_curvature"]], med_eps[["rstanarm_default"]], r2),
    sprintf("- kavro none / rstanarm QR: %.1f / %.1f = %.1f", med_eps[["kavro_none"]], med_eps[["rstanarm_QR"]], r4),
    sprintf("- kavro curvature / rstanarm QR: %.1f / %.1f = %.1f", med_eps[["kavro_curvature"]], med_eps[["rstanarm_QR"]], r3),
    sprintf("- wall time, rstanarm default / kavro curvature: %.2f / %.2f = %.1f",
            med_sec[["rstanarm_default"]], med_sec[["kavro_curvature"]],
            med_sec[["rstanarm_default"]] / med_sec[["kavro_curvature"]]), "")
  per_round <- function(a, b) {
    ra <- raw$ess_per_s[raw$contender == a]
    rb <- raw$ess_per_s[raw$contender == b]
    sprintf("%.1f-%.1f", min(ra / rb), max(ra / rb))
  }
  lines <- c(lines, sprintf(paste("Within each round, kavro curvature over rstanarm default ranged %s,",
                                  "over rstanarm QR %s. Other jobs shared the machine (load above):",
                                  "rstanarm's minute-long runs take the average of that load, Kavro's",
                                  "runs of a few seconds may fall in quieter moments, so the ratios",
                                  "lean somewhat towards Kavro."),
                            per_round("kavro_curvature", "rstanarm_default"),
                            per_round("kavro_curvature", "rstanarm_QR")), "")
}
lines <- c(lines, "Raw timings, every round:", "", table_md(fmt(raw, 4)), "",
  "## Target: 4 chains, every coefficient's ESS >= 1,000, under 5 s on 2 cores", "",
  sprintf(paste("kavro_logit(adjust = \"curvature\"), %d + %d iterations per chain: %s s",
                "(median; range %s), smallest ESS %s (range %.0f-%.0f): %s."),
          kavro_burn, kavro_iter, sprintf("%.2f", med(target$seconds)), min_max(target$seconds),
          sprintf("%.0f", med(target$min_ess)), min(target$min_ess), max(target$min_ess),
          if (all(target$seconds < 5 & target$min_ess >= ess_target)) "met in every round" else
            "NOT met in every round"), "",
  "## Time outside the chains", "",
  paste("Rows resampled with replacement from the nhanes rows (stratum, PSU and weight",
        "kept), same design formula, adjust = \"curvature\", 4 chains on 2 cores.",
        "set_up: kavro_logit's own record (`fit$time`) of the time before the chains",
        "start (model frame, mode, H, J from the design, map, proposal, starting",
        "points); chains: the rest of the call. Run A has 1 iteration a chain, run B",
        "m (both burn_in = 0); per_iter_ms = (chains_B - chains_A) / (m - 1);",
        sprintf("chains_full = chains_A + (%d - 1) x per_iter, the chain time of the run above",
                full_len),
        sprintf("(%d + %d iterations a chain; at 10^4 rows run B is that run); share =", kavro_burn, kavro_iter),
        "set_up_B / (set_up_B + chains_full)."), "")
share_summ <- do.call(rbind, lapply(split(share, share$rows), function(d) {
  data.frame(rows = format(d$rows[1], big.mark = ",", scientific = FALSE),
             set_up_s = sprintf("%.3f", med(d$set_up_B)),
             set_up_range = sprintf("%.3f-%.3f", min(d$set_up_B), max(d$set_up_B)),
             per_iter_ms = sprintf("%.3f", med(d$per_iter_ms)),
             chains_full_s = sprintf("%.2f", med(d$chains_full)),
             share_pct = sprintf("%.1f", 100 * med(d$share)),
             share_range_pct = sprintf("%.1f-%.1f", 100 * min(d$share), 100 * max(d$share)))
}))
lines <- c(lines, table_md(share_summ), "", "Raw timings (seconds unless marked):", "",
           table_md(fmt(share, 4)), "")
writeLines(lines, out_path)
cat(lines, sep = "\n")
if (smoke) cat("smoke run written to", out_path, "\n")
