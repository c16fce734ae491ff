# Smallest bulk ESS per second of the whole call: kavro_logit() with
# sampler = "nuts" against sampler = "rwm" and rstanarm::stan_glm(), and
# posterior sd against svyglm's standard errors. Run by hand from the
# repository root:
#   Rscript bench/nuts.R                      # writes bench/nuts.md and bench/nuts-raw.csv
#   KAVRO_BENCH_SMOKE=1 Rscript bench/nuts.R  # tiny runs (under a minute): checks it still runs
# KAVRO_BENCH_RESUME=1 picks up an interrupted run from bench/nuts-raw.csv
# (every run is appended to it as soon as it ends).
# KAVRO_BENCH_STAN_CASES (comma-separated case names, or "none") limits the
# cases rstanarm runs on (by default the simulated cases at n = 20,000 and
# NHANES); KAVRO_BENCH_ROUNDS sets the rounds (default 3).
# KAVRO_BENCH_STAN_LENGTH: "default" (the default) runs rstanarm at its own
# length (1,000 warm-up and 1,000 kept iterations a chain) in every round,
# without a pilot, and extrapolates its ESS per second to the common target
# from its own warm-up and sampling times (below); "target" runs it to the
# target like the others (about 8 minutes a fit here).
# KAVRO_BENCH_STAN_ROUNDS limits rstanarm to the first rounds (all unless
# given); the others still run every round.
# KAVRO_BENCH_SD=0 leaves out the posterior sd section; a later run with
# KAVRO_BENCH_RESUME=1 and the section on adds it without re-running races.
#
# Cases: a simulated stratified cluster design (20 strata x 10 PSUs,
# svydesign(ids = ~psu, strata = ~stratum, weights = ~w, nest = TRUE)) at
# n = 20,000 and p = 10, 30, 60 and at n = 100,000, p = 20; and the NHANES
# model of bench/rstanarm.R. Every contender is run to the same target, a
# smallest bulk ESS (posterior::ess_bulk over all chains, every coefficient)
# of about `ess_target`: a pilot run gives its ESS per kept iteration, and
# the rounds keep margin x target / pilot ESS x the pilot's kept iterations.
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
resume <- nzchar(Sys.getenv("KAVRO_BENCH_RESUME"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
source(file.path(here, "timing.R"))
out_dir <- if (smoke) tempfile("nuts") else here
dir.create(out_dir, showWarnings = FALSE)
out_md <- file.path(out_dir, "nuts.md")
raw_csv <- file.path(out_dir, "nuts-raw.csv")
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
elapsed <- function() proc.time()[["elapsed"]]
read_load <- function() {
  tryCatch(scan("/proc/loadavg", quiet = TRUE, n = 3), error = function(e) rep(NA, 3))
}
load0 <- read_load()
started_at <- Sys.time()
t_start <- elapsed()

chains <- 4L
cores <- 2L
rounds <- if (smoke) 1L else as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", "3"))
ess_target <- if (smoke) 100 else 2000
margin <- 1.25 # kept iterations = margin x target / pilot ESS per kept iteration
# rwm at p = 60: a run to ESS 2,000 keeps ~330,000 iterations a chain (about
# 8 minutes a run here); it runs to a smaller target, said in the md. Its
# burn-in is then still under 1% of the run, so its ESS per second hardly
# depends on the target.
# rwm at p = 30 and at 100,000 rows runs to 1,000 for the same reason.
ess_target_of <- function(case, contender) {
  if (smoke || contender != "rwm") return(ess_target)
  switch(case, sim_n20k_p60 = 500, sim_n20k_p30 = , sim_n100k_p20 = 1000, ess_target)
}
stan_length <- Sys.getenv("KAVRO_BENCH_STAN_LENGTH", "default")
stopifnot(stan_length %in% c("default", "target"))
do_sd <- Sys.getenv("KAVRO_BENCH_SD", "1") != "0"
stan_rounds <- as.integer(Sys.getenv("KAVRO_BENCH_STAN_ROUNDS", "1000000"))
max_keep <- 20000L # rwm keeps at most this many draws a chain (thin above it)

## Data ----------------------------------------------------------------------
# n rows in n_strata x n_psu PSUs of (about) equal size; a PSU effect on the
# log odds (sd 0.5) and on every predictor (a quarter of its variance), so
# the design effects are not 1; weights vary between strata (log-sd 0.5)
# and within them (uniform 0.5 to 1.5).
sim_design <- function(n, p, seed = 1, n_strata = 20L, n_psu = 10L) {
  set.seed(seed)
  G <- n_strata * n_psu
  g <- sort(rep(seq_len(G), length.out = n))
  stratum <- (g - 1L) %/% n_psu + 1L
  psu <- (g - 1L) %% n_psu + 1L
  u <- rnorm(G, 0, 0.5)[g]
  a <- matrix(rnorm(G * p), G, p)[g, , drop = FALSE]
  X <- 0.5 * a + sqrt(0.75) * matrix(rnorm(n * p), n, p)
  beta <- rnorm(p, sd = 1 / sqrt(p))
  y <- as.numeric(runif(n) < plogis(-0.5 + drop(X %*% beta) + u))
  w <- exp(rnorm(n_strata, 0, 0.5))[stratum] * runif(n, 0.5, 1.5)
  d <- data.frame(y = y, X, stratum = stratum, psu = psu, w = w)
  names(d)[1 + seq_len(p)] <- paste0("x", seq_len(p))
  d$w_scaled <- d$w / mean(d$w)
  d
}
sim_case <- function(name, n, p) {
  d <- sim_design(n, p)
  list(name = name, n = n, p = p + 1L, data = d,
       design = svydesign(ids = ~psu, strata = ~stratum, weights = ~w,
                          nest = TRUE, data = d),
       formula = reformulate(paste0("x", seq_len(p)), "y"))
}
nhanes_case <- function() {
  data(nhanes, package = "survey", envir = environment())
  nh <- na.omit(nhanes)
  if (smoke) nh <- nh[seq_len(1500), ]
  nh$w_scaled <- nh$WTMEC2YR / mean(nh$WTMEC2YR)
  list(name = "nhanes", n = nrow(nh), p = 8L, data = nh,
       design = svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA, weights = ~WTMEC2YR,
                          nest = TRUE, data = nh),
       formula = HI_CHOL ~ factor(race) + agecat + RIAGENDR)
}
cases <- if (smoke) {
  list(sim_case("sim_n20k_p10", 2000, 3), nhanes_case(), sim_case("sim_n100k_p20", 3000, 5))
} else {
  list(sim_case("sim_n20k_p10", 2e4, 10), sim_case("sim_n20k_p30", 2e4, 30),
       sim_case("sim_n20k_p60", 2e4, 60), nhanes_case(),
       sim_case("sim_n100k_p20", 1e5, 20))
}
names(cases) <- vapply(cases, `[[`, "", "name")

## Contenders ------------------------------------------------------------------
# Each is run(case, n_keep, seed): the whole call, timed, with its ESS.
ess_of <- function(a) {
  vapply(seq_len(dim(a)[3]), function(j) {
    posterior::ess_bulk(matrix(a[, , j], dim(a)[1], dim(a)[2]))
  }, numeric(1))
}
run_kavro <- function(sampler) {
  function(case, n_keep, seed) {
    burn <- if (smoke) 100L else NULL # NULL: kavro_logit's own default
    thin <- if (sampler == "rwm") max(1L, as.integer(ceiling(n_keep / max_keep))) else 1L
    n_keep <- as.integer(ceiling(n_keep / thin))
    warns <- character(0)
    invisible(gc())
    t0 <- elapsed()
    fit <- withCallingHandlers(
      kavro_logit(case$formula, design = case$design, sampler = sampler,
                  chains = chains, burn_in = burn, n_iter = n_keep * thin,
                  thin = thin, seed = seed, cores = cores, progress = FALSE),
      warning = function(w) {
        warns <<- c(warns, class(w)[1])
        invokeRestart("muffleWarning")
      })
    t <- elapsed() - t0
    e <- ess_of(as.array(fit))
    data.frame(burn_in = fit$burn_in, n_iter = fit$n_iter, thin = thin,
               kept = dim(fit$draws)[1], seconds = t,
               set_up = fit$time[["set_up"]], chains_s = fit$time[["chains"]],
               min_ess = min(e), min_ess_coef = dimnames(fit$draws)[[3]][which.min(e)],
               max_rhat = max(fit$diagnostics$rhat),
               divergent = if (is.null(fit$nuts)) NA else sum(fit$nuts$divergent),
               step_size = if (is.null(fit$nuts)) NA else mean(fit$nuts$step_size),
               leapfrog = if (is.null(fit$nuts)) NA else sum(fit$nuts$leapfrog),
               warmup_s = NA_real_, sample_s = NA_real_,
               warnings = paste(unique(warns), collapse = " "))
  }
}
stan_warmup <- if (smoke) 100L else 1000L # rstanarm's default warm-up (iter 2000)
run_stan <- function(qr) {
  function(case, n_keep, seed) {
    warns <- character(0)
    invisible(gc())
    t0 <- elapsed()
    fit <- withCallingHandlers(
      rstanarm::stan_glm(case$formula, family = binomial(), data = case$data,
                         weights = w_scaled,
                         prior = rstanarm::normal(0, 10, autoscale = FALSE),
                         prior_intercept = rstanarm::normal(0, 10, autoscale = FALSE),
                         QR = qr, chains = chains, cores = cores,
                         iter = stan_warmup + n_keep, warmup = stan_warmup,
                         seed = seed, refresh = 0),
      warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    t <- elapsed() - t0
    a <- as.array(fit)
    e <- ess_of(a)
    sp <- rstan::get_sampler_params(fit$stanfit, inc_warmup = FALSE)
    et <- rstan::get_elapsed_time(fit$stanfit) # seconds a chain: warmup, sample
    data.frame(burn_in = stan_warmup, n_iter = n_keep, thin = 1L, kept = dim(a)[1],
               seconds = t, set_up = NA, chains_s = NA,
               min_ess = min(e), min_ess_coef = dimnames(a)[[3]][which.min(e)],
               max_rhat = max(apply(a, 3, posterior::rhat)),
               divergent = sum(vapply(sp, function(s) sum(s[, "divergent__"]), numeric(1))),
               step_size = mean(vapply(sp, function(s) s[1, "stepsize__"], numeric(1))),
               leapfrog = sum(vapply(sp, function(s) sum(s[, "n_leapfrog__"]), numeric(1))),
               warmup_s = sum(et[, "warmup"]), sample_s = sum(et[, "sample"]),
               warnings = if (length(warns)) "stan warning" else "")
  }
}
contenders <- list(nuts = run_kavro("nuts"), rwm = run_kavro("rwm"))
have_stan <- have("rstanarm") && have("rstan")
stan_cases <- Sys.getenv("KAVRO_BENCH_STAN_CASES", "")
stan_cases <- if (!have_stan || stan_cases == "none") character(0) else
  if (nzchar(stan_cases)) strsplit(stan_cases, ",")[[1]] else
    setdiff(names(cases), "sim_n100k_p20")
if (smoke) stan_cases <- intersect(stan_cases, "nhanes")
if (have_stan) {
  contenders$rstanarm_default <- run_stan(FALSE)
  contenders$rstanarm_QR <- run_stan(TRUE)
}

## Whole default calls (KAVRO_BENCH_DEFAULTS=1) ------------------------------
# kavro_logit() with sampler = "imh", "auto" and "nuts" at their own
# defaults (4 chains, 2 cores; "imh" and "auto" run to an ESS of 1,000) and
# rstanarm::stan_glm() at its own (1,000 + 1,000 iterations a chain, with
# and without QR = TRUE), at n = 20,000 and p = 10, 30, 60 (the cases
# KAVRO_BENCH_CASES names), in interleaved rounds (KAVRO_BENCH_ROUNDS, 2
# by default; the order turns each round). Measured: the smallest of bulk
# and tail ESS over the coefficients per second of the whole call, and the
# call's time when it ends with that ESS at 1,000 or more and no warning.
# Each run is appended to bench/defaults-raw.csv as it ends; runs already
# there are not run again.
if (nzchar(Sys.getenv("KAVRO_BENCH_DEFAULTS"))) {
  def_raw <- file.path(out_dir, "defaults-raw.csv")
  def_cases <- if (smoke) "sim_n20k_p10" else
    strsplit(Sys.getenv("KAVRO_BENCH_CASES",
                        "sim_n20k_p10,sim_n20k_p30,sim_n20k_p60"), ",")[[1]]
  def_rounds <- if (smoke) 1L else as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", "2"))
  def_who <- c("imh", "auto", "nuts", if (have_stan) c("rstanarm_default", "rstanarm_QR"))
  if (smoke) def_who <- setdiff(def_who, c("rstanarm_default", "rstanarm_QR"))
  min_both <- function(a) {
    min(vapply(seq_len(dim(a)[3]), function(j) {
      m <- matrix(a[, , j], dim(a)[1], dim(a)[2])
      min(posterior::ess_bulk(m), posterior::ess_tail(m))
    }, numeric(1)))
  }
  def_run <- function(case, who, seed) {
    warns <- character(0)
    invisible(gc())
    t0 <- elapsed()
    fit <- withCallingHandlers(
      if (startsWith(who, "rstanarm")) {
        rstanarm::stan_glm(case$formula, family = binomial(), data = case$data,
                           weights = w_scaled,
                           prior = rstanarm::normal(0, 10, autoscale = FALSE),
                           prior_intercept = rstanarm::normal(0, 10, autoscale = FALSE),
                           QR = who == "rstanarm_QR", chains = chains,
                           cores = cores, seed = seed, refresh = 0)
      } else {
        kavro_logit(case$formula, design = case$design, sampler = who,
                    chains = chains, seed = seed, cores = cores,
                    progress = FALSE)
      },
      warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    t <- elapsed() - t0
    a <- as.array(fit)
    e <- min_both(a)
    data.frame(case = case$name, who = who, seed = seed, seconds = t,
               draws = dim(a)[1] * dim(a)[2], min_ess = e,
               ess_per_s = e / t, warned = length(warns),
               to_1000_s = if (e >= 1000 && !length(warns)) t else NA,
               chose = if (who == "auto") class(fit$sampler)[1] else "",
               accept = if (inherits(fit, "kavro_logit")) mean(fit$accept) else NA,
               when = format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
               load = paste(read_load(), collapse = " "))
  }
  def_done <- if (file.exists(def_raw)) utils::read.csv(def_raw) else NULL
  for (r in seq_len(def_rounds)) for (cs in def_cases) {
    ks <- def_who[(seq_along(def_who) + r - 2L) %% length(def_who) + 1L]
    for (k in ks) {
      if (!is.null(def_done) && any(def_done$round == r & def_done$case == cs &
                                    def_done$who == k)) next
      message(sprintf("[%s] round %d, %s, %s", format(Sys.time(), "%H:%M:%S"),
                      r, cs, k))
      row <- cbind(round = r, def_run(cases[[cs]], k, 100L + r))
      def_done <- rbind(def_done, row)
      utils::write.csv(def_done, def_raw, row.names = FALSE)
    }
  }
  print(def_done)
  quit(save = "no")
}
runs_on <- function(contender, case) {
  !startsWith(contender, "rstanarm") || case %in% stan_cases
}
# The pilots' kept iterations a chain: the defaults of kavro_logit (nuts
# 1,000, rwm 5,000) and rstanarm's (1,000 after its 1,000 of warm-up).
pilot_keep <- if (smoke) c(nuts = 200L, rwm = 500L, rstanarm_default = 100L, rstanarm_QR = 100L) else
  c(nuts = 1000L, rwm = 5000L, rstanarm_default = 1000L, rstanarm_QR = 1000L)

## Runs, appended to the raw CSV as they end -----------------------------------
raw <- if (resume && file.exists(raw_csv)) utils::read.csv(raw_csv, stringsAsFactors = FALSE) else NULL
if (!resume && file.exists(raw_csv)) file.remove(raw_csv)
done <- function(case, contender, round) {
  !is.null(raw) && any(raw$case == case & raw$contender == contender & raw$round == round)
}
record <- function(case, contender, round, seed, row) {
  row <- cbind(data.frame(case = case, contender = contender, round = round, seed = seed),
               row)
  row$ess_per_s <- row$min_ess / row$seconds
  row$ess_per_s_at_target <- at_target(row, ess_target_of(case, contender))
  row$load1 <- read_load()[1]
  utils::write.table(row, raw_csv, sep = ",", row.names = FALSE,
                     col.names = !file.exists(raw_csv), append = file.exists(raw_csv))
  raw <<- rbind(raw, row)
  progress(sprintf("  %s %s round %d: %.1f s, min ESS %.0f (%s), kept %d x %d",
                   case, contender, round, row$seconds, row$min_ess,
                   row$min_ess_coef, row$kept, chains))
}
# rstanarm's ESS per second had its run gone on to the target. Its chains'
# sampling takes sample_s / cores of wall time (the chains' own elapsed
# times, summed, over the cores they share: a lower bound, so this favours
# rstanarm); that part grows by target / min ESS, and the rest of the whole
# call (warm-up, set-up, starting the workers) stays. The others ran to the
# target: their ESS per second as measured.
at_target <- function(row, target) {
  if (is.na(row$sample_s)) return(row$ess_per_s)
  sampling <- row$sample_s / min(cores, chains)
  target / (row$seconds + sampling * (target / row$min_ess - 1))
}
# The rate an endless rstanarm run approaches: ESS over its sampling's wall
# time alone (as above), warm-up and set-up left out.
sampling_only <- function(d) d$min_ess / (d$sample_s / min(cores, chains))
stan_at_default <- function(contender) {
  startsWith(contender, "rstanarm") && stan_length == "default"
}
run_one <- function(case, contender, round, n_keep) {
  if (done(case$name, contender, round)) return(invisible())
  seed <- if (round == 0L) 1000L else round
  row <- contenders[[contender]](case, n_keep, seed)
  record(case$name, contender, round, seed, row)
}
keep_for <- function(case, contender) {
  if (stan_at_default(contender)) return(pilot_keep[[contender]])
  pl <- raw[raw$case == case & raw$contender == contender & raw$round == 0L, ]
  per_kept <- pl$min_ess / pl$kept
  step <- if (smoke) 10 else 50
  as.integer(max(step, ceiling(margin * ess_target_of(case, contender) / per_kept / step) * step))
}

progress("pilots")
for (case in cases) for (k in names(contenders)) {
  if (runs_on(k, case$name) && !stan_at_default(k)) run_one(case, k, 0L, pilot_keep[[k]])
}
for (r in seq_len(rounds)) {
  progress("round ", r)
  for (case in cases) {
    # The contenders' order turns from round to round.
    ks <- names(contenders)
    ks <- ks[(seq_along(ks) + r - 2L) %% length(ks) + 1L]
    for (k in ks) {
      if (runs_on(k, case$name) && (!startsWith(k, "rstanarm") || r <= stan_rounds)) {
        run_one(case, k, r, keep_for(case$name, k))
      }
    }
  }
}
t_races <- elapsed() - t_start
if (!do_sd) {
  progress("races done; run again with KAVRO_BENCH_RESUME=1 for the sd section and the md")
  quit(save = "no")
}

## Posterior sd against svyglm's standard errors ---------------------------------
# "nuts" with kavro_logit's defaults (adjust = "curvature", 4 chains), on the
# API designs of the tests (stratified apistrat, cluster apiclus1) and NHANES,
# over a few seeds: sd of the draws over svyglm(quasibinomial)'s SE, and
# Kavro's own design-based se_design over svyglm's (which the chains'
# spread is built to match).
progress("posterior sd against svyglm SE")
api <- new.env()
utils::data(api, package = "survey", envir = api)
sd_cases <- list(
  api_stratified = list(formula = sch.wide ~ ell + meals + mobility,
                        design = svydesign(ids = ~1, strata = ~stype, weights = ~pw,
                                           data = api$apistrat, fpc = ~fpc)),
  api_cluster = list(formula = sch.wide ~ ell + meals + mobility,
                     design = svydesign(ids = ~dnum, weights = ~pw,
                                        data = api$apiclus1, fpc = ~fpc)),
  nhanes = list(formula = cases$nhanes$formula, design = cases$nhanes$design))
sd_seeds <- if (smoke) 1L else 1:5
sd_rows <- list()
for (nm in names(sd_cases)) {
  sc <- sd_cases[[nm]]
  sv <- svyglm(sc$formula, design = sc$design, family = quasibinomial())
  for (s in sd_seeds) {
    fit <- kavro_logit(sc$formula, design = sc$design, sampler = "nuts",
                       seed = s, cores = cores, progress = FALSE,
                       burn_in = if (smoke) 100L else NULL,
                       n_iter = if (smoke) 200L else NULL)
    sds <- apply(as.array(fit), 3, stats::sd)
    sd_rows[[length(sd_rows) + 1L]] <- data.frame(
      design = nm, seed = s, coefficient = names(coef(sv)),
      sd_over_se = unname(sds / SE(sv)),
      se_design_over_se = unname(fit$se_design / SE(sv)),
      min_ess = min(fit$diagnostics$ess_bulk), divergent = sum(fit$nuts$divergent))
  }
}
sd_raw <- do.call(rbind, sd_rows)

## Summaries -------------------------------------------------------------------
load1 <- read_load()
t_total <- elapsed() - t_start
rd <- raw[raw$round > 0L, ]
med <- stats::median
f1 <- function(x) sprintf("%.1f", x)
q_cell <- function(x, fmt = f1) {
  s <- spread(x)
  sprintf("%s (%s-%s)", fmt(med(x)), fmt(s[1]), fmt(s[2]))
}
summ <- do.call(rbind, lapply(names(cases), function(cs) {
  do.call(rbind, lapply(names(contenders), function(k) {
    d <- rd[rd$case == cs & rd$contender == k, ]
    if (!nrow(d)) return(NULL)
    data.frame(case = cs, contender = k,
               kept = sprintf("%s x %d%s", fmt_n(d$n_iter[1]), chains,
                              if (d$thin[1] > 1) sprintf(" (thin %d)", d$thin[1]) else ""),
               seconds = q_cell(d$seconds, function(x) sprintf("%.2f", x)),
               min_ess = q_cell(d$min_ess, function(x) sprintf("%.0f", x)),
               min_ess_per_s = q_cell(d$ess_per_s),
               at_target = q_cell(d$ess_per_s_at_target),
               divergent = if (all(is.na(d$divergent))) "-" else sprintf("%d", sum(d$divergent)))
  }))
}))
# rate: "measured" (ESS per second of the runs as they were), "at_target"
# (rstanarm extrapolated to the common target) or "sampling_only"
# (rstanarm's sampling alone: the most it could reach on an endless run).
ratio_of <- function(cs, a, b, rate = "at_target") {
  x <- rd[rd$case == cs & rd$contender == a, ]
  y <- rd[rd$case == cs & rd$contender == b, ]
  if (!nrow(x) || !nrow(y)) return(NULL)
  r <- intersect(x$round, y$round)
  y <- y[match(r, y$round), ]
  ry <- switch(rate, measured = y$ess_per_s, at_target = y$ess_per_s_at_target,
               sampling_only = if (all(is.na(y$sample_s))) y$ess_per_s else sampling_only(y))
  x$ess_per_s[match(r, x$round)] / ry
}
ratio_tab <- do.call(rbind, lapply(names(cases), function(cs) {
  cell <- function(b, rate = "at_target") {
    x <- ratio_of(cs, "nuts", b, rate)
    if (is.null(x)) "not run" else q_cell(x)
  }
  out <- data.frame(case = cs, nuts_over_rwm = cell("rwm"),
                    nuts_over_rstanarm_default = cell("rstanarm_default"),
                    nuts_over_rstanarm_QR = cell("rstanarm_QR"))
  if (stan_length == "default") {
    out$rstanarm_default_as_run <- cell("rstanarm_default", "measured")
    out$rstanarm_QR_as_run <- cell("rstanarm_QR", "measured")
    out$rstanarm_default_sampling_only <- cell("rstanarm_default", "sampling_only")
    out$rstanarm_QR_sampling_only <- cell("rstanarm_QR", "sampling_only")
  }
  out
}))
# Targets: judged on the median of the per-round ratios; against rstanarm,
# on its faster variant in each round (the stricter comparison), at the
# common target.
best_stan <- function(cs) {
  a <- ratio_of(cs, "nuts", "rstanarm_default")
  b <- ratio_of(cs, "nuts", "rstanarm_QR")
  if (is.null(a) && is.null(b)) return(NULL)
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  pmin(a, b)
}
target_rows <- list(
  list("nuts / rwm, sim n = 20,000, p = 30", ratio_of("sim_n20k_p30", "nuts", "rwm"), 8),
  list("nuts / rwm, NHANES", ratio_of("nhanes", "nuts", "rwm"), 2),
  list("nuts / rstanarm (faster variant), sim p = 10", best_stan("sim_n20k_p10"), 30),
  list("nuts / rstanarm (faster variant), sim p = 30", best_stan("sim_n20k_p30"), 30),
  list("nuts / rstanarm (faster variant), sim p = 60", best_stan("sim_n20k_p60"), 20))
targets <- do.call(rbind, lapply(target_rows, function(t) {
  data.frame(target = sprintf("%s >= %g", t[[1]], t[[3]]),
             median_q1_q3 = if (is.null(t[[2]])) "not run" else q_cell(t[[2]]),
             verdict = if (is.null(t[[2]])) "not measured" else verdict(t[[2]], ">=", t[[3]]))
}))
sd_summ <- do.call(rbind, lapply(split(sd_raw, list(sd_raw$design, sd_raw$coefficient), drop = TRUE), function(d) {
  data.frame(design = d$design[1], coefficient = d$coefficient[1],
             sd_over_se = q_cell(d$sd_over_se, function(x) sprintf("%.3f", x)),
             se_design_over_se = sprintf("%.3f", med(d$se_design_over_se)),
             min_ess = sprintf("%.0f", med(d$min_ess)))
}))
sd_summ <- sd_summ[order(match(sd_summ$design, names(sd_cases))), ]
sd_verdict <- vapply(names(sd_cases), function(nm) {
  d <- sd_raw[sd_raw$design == nm, ]
  m <- tapply(d$sd_over_se, d$coefficient, med)
  sprintf("%s: medians %.3f to %.3f over the coefficients (every seed: %.3f to %.3f): %s",
          nm, min(m), max(m), min(d$sd_over_se), max(d$sd_over_se),
          if (all(abs(m - 1) <= 0.1)) "met" else "not met")
}, "")

## Write -------------------------------------------------------------------------
cpu <- tryCatch(gsub("^\\s+", "", sub(".*:", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
                error = function(e) "unknown")
fmt_load <- function(x) paste(sprintf("%.2f", x), collapse = " ")
case_desc <- vapply(cases, function(cs) {
  sprintf("`%s`: %s rows, %d coefficients", cs$name, fmt_n(cs$n), cs$p)
}, "")
stan_note <- if (!have_stan) "rstanarm is not installed: its contenders were skipped." else
  if (!setequal(stan_cases, names(cases))) sprintf(paste(
    "rstanarm ran on %s only (its runs at the other cases would not fit the",
    "time budget of this run); there its ratios are \"not run\"."),
    paste0("`", stan_cases, "`", collapse = ", ")) else "rstanarm ran on every case."
stan_done <- sort(unique(rd$round[startsWith(rd$contender, "rstanarm")]))
if (have_stan && length(stan_done) && length(stan_done) < rounds) {
  stan_note <- paste(stan_note, sprintf(paste(
    "It ran in round%s %s of the %d (the time budget of this run); its ratios",
    "are over %s."), if (length(stan_done) > 1) "s" else "",
    paste(stan_done, collapse = " and "), rounds,
    if (length(stan_done) > 1) "those rounds" else "that round"))
}
lines <- c(
  "# NUTS against the random walk and rstanarm", "",
  sprintf(paste("Run %s on %s (%s, %d cores), R %s, Kavro %s%s, posterior %s.",
                "Load average (1, 5, 15 min) at the start %s, at the end %s: **the machine",
                "was shared with other jobs**, so the seconds move from run to run and",
                "only the ratios within a round carry over. Wall time of the whole script",
                "%.0f s (the races %.0f s).%s"),
          format(started_at, "%Y-%m-%d %H:%M UTC", tz = "UTC"), Sys.info()[["machine"]], cpu,
          parallel::detectCores(), getRversion(), packageVersion("Kavro"),
          if (have_stan) sprintf(", rstanarm %s", packageVersion("rstanarm")) else "",
          packageVersion("posterior"), fmt_load(load0), fmt_load(load1), t_total, t_races,
          if (smoke) " SMOKE RUN: tiny data and chains, the figures mean nothing." else ""), "",
  sprintf(paste("The 1-minute load average at the end of each race run (`load1` below)",
                "ranged %.2f to %.2f.%s"), min(raw$load1), max(raw$load1),
          if (resume) paste(" This invocation resumed from `bench/nuts-raw.csv`: the",
                            "races ran in earlier ones, so its start, load and wall",
                            "time above are its own (the posterior sd section), not",
                            "the races'.") else ""), "",
  "Written by `bench/nuts.R`; every run is in `bench/nuts-raw.csv`.", "",
  "## Set-up", "",
  paste("- Simulated cases: n rows in 20 strata x 10 PSUs (equal sizes), p standard",
        "normal predictors with a PSU part (a quarter of their variance), a PSU",
        "effect (sd 0.5) on the log odds, coefficients N(0, 1/p), weights varying",
        "between strata (log-sd 0.5) and within them (x U(0.5, 1.5));",
        "`svydesign(ids = ~psu, strata = ~stratum, weights = ~w, nest = TRUE)`.",
        "NHANES: the model of `bench/rstanarm.R` (`HI_CHOL ~ factor(race) + agecat +",
        "RIAGENDR` on `survey::nhanes` without missing values, design",
        "`svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA, weights = ~WTMEC2YR, nest = TRUE)`)."),
  paste0("  ", paste(case_desc, collapse = "; "), "."),
  sprintf(paste("- Kavro: `kavro_logit(formula, design = , sampler = , chains = %d, cores = %d)`",
                "with adjust = \"curvature\" and the prior sd 10 (defaults) and the",
                "samplers' default burn-in (\"nuts\" %d, \"rwm\" %d iterations a chain)."),
          chains, cores, if (smoke) 100L else 300L, if (smoke) 100L else 1000L),
  paste("  \"rwm\" keeps at most", fmt_n(max_keep), "draws a chain: longer runs are",
        "thinned (`thin`); their autocorrelation times are far above the thinning,",
        "so that costs them no ESS, and saves them the memory and the assembly of",
        "the draws."),
  sprintf(paste("- rstanarm: `stan_glm(formula, family = binomial(), weights = w / mean(w),",
                "prior = normal(0, 10, autoscale = FALSE), prior_intercept = normal(0, 10,",
                "autoscale = FALSE), chains = %d, cores = %d, warmup = %d)`, its defaults",
                "otherwise, and the same with `QR = TRUE`. rstanarm samples the weighted",
                "likelihood without Kavro's design adjustment; the targets differ by that,",
                "not in their difficulty. %s"), chains, cores, stan_warmup, stan_note),
  if (stan_length == "default") {
    sprintf(paste("- Run lengths: one pilot run per case for nuts and rwm (seed 1000; kept",
                  "iterations a chain: nuts %d, rwm %d) gives the smallest bulk ESS per kept",
                  "iteration; every round then keeps %.2f x %s / that, rounded up to 50",
                  "(burn-in unchanged). **rstanarm runs its own length** (%d warm-up and %d",
                  "kept iterations a chain) in every round, no pilot: a run to the target",
                  "takes about 8 minutes a fit here, beyond this run's budget. Its ESS per",
                  "second is then extrapolated to the target (`at_target`): its sampling's",
                  "wall time, taken as its chains' sampling times (`rstan::get_elapsed_time()`)",
                  "summed over the chains and divided by the cores (a lower bound), grows by",
                  "target / min ESS, and the rest of the whole call stays.",
                  "The ratios in the first three columns and the targets use that; the",
                  "`_as_run` columns divide by its ESS per second as run (its warm-up",
                  "spread over fewer draws, so they favour Kavro), and the `_sampling_only`",
                  "columns by its sampling alone (the rate an endless run approaches: they",
                  "favour rstanarm)."),
            pilot_keep[["nuts"]], pilot_keep[["rwm"]], margin, fmt_n(ess_target),
            stan_warmup, pilot_keep[["rstanarm_default"]])
  } else sprintf(paste("- Run lengths: one pilot run per case and contender (seed 1000; kept",
                "iterations a chain: nuts %d, rwm %d, rstanarm %d after its warm-up) gives",
                "the smallest bulk ESS per kept iteration; every round then keeps %.2f x",
                "%s / that, rounded up to 50 (burn-in or warm-up unchanged)."),
          pilot_keep[["nuts"]], pilot_keep[["rwm"]], pilot_keep[["rstanarm_default"]],
          margin, fmt_n(ess_target)),
  if (!smoke && "sim_n20k_p60" %in% names(cases)) {
    pl <- raw[raw$case == "sim_n20k_p60" & raw$contender == "rwm" & raw$round == 0L, ]
    sprintf(paste("  Except **rwm at p = 30 and at 100,000 rows, run to a smallest ESS of",
                  "about 1,000, and at p = 60 to about 500**: at p = 60 its pilot",
                  "(%.0f ESS in %s x %d kept) says a run to 2,000 would keep about %s",
                  "iterations a chain (an estimated %.0f s a run, %.0f minutes over the rounds);",
                  "its burn-in is under 2%% of the shorter run too, so its ESS per second",
                  "hardly depends on the target."),
            pl$min_ess, fmt_n(pl$kept), chains, fmt_n(round(margin * 2000 / (pl$min_ess / pl$kept), -3)),
            pl$seconds * margin * 2000 / pl$min_ess, rounds * pl$seconds * margin * 2000 / pl$min_ess / 60)
  },
  "- ESS: `posterior::ess_bulk()` of each coefficient over all chains, the same for",
  "  every contender; min_ess is the smallest over the coefficients. Seconds: wall",
  "  time of the whole call (set-up, burn-in or warm-up, sampling, assembly, and",
  "  Kavro's own diagnostics).",
  sprintf(paste("- %d rounds; round r uses seed r for every contender; within a round the",
                "cases run one after the other and the contenders' order turns from round",
                "to round. Cells: median over the rounds (quartiles, type 7, in brackets);",
                "ratios are taken within each round, then summarised."), rounds), "",
  "## Smallest ESS per second", "",
  table_md(summ), "",
  "## Ratios of smallest ESS per second (per round), median (quartiles)", "",
  table_md(ratio_tab), "",
  "## Targets", "",
  paste("Judged on the median of the per-round ratios; \"spread crosses\" when the",
        "quartiles lie on both sides of the bound. Against rstanarm, each round's",
        "ratio is to the faster of its two variants in that round."), "",
  table_md(targets), "",
  "## Posterior sd over svyglm's standard error (\"nuts\", kavro_logit's defaults)", "",
  sprintf(paste("`sch.wide ~ ell + meals + mobility` on the API designs of the tests",
                "(stratified `apistrat` with fpc, cluster `apiclus1` with fpc) and the",
                "NHANES model; `svyglm(family = quasibinomial())`; %d seeds of kavro_logit()",
                "with its defaults (4 chains, cores = %d). sd_over_se: sd of the draws over",
                "svyglm's SE, median over the seeds (quartiles); se_design_over_se: Kavro's",
                "design-based SE at theta_hat over svyglm's. Target: within +-10%%."),
          length(sd_seeds), cores), "",
  table_md(sd_summ), "",
  paste0("- ", sd_verdict),
  sprintf("- Divergent transitions in these fits: %d.", sum(tapply(sd_raw$divergent, paste(sd_raw$design, sd_raw$seed), `[`, 1))),
  "",
  "## Every run", "",
  "Round 0 is the pilot. seconds: the whole call; set_up and chains_s: Kavro's own `fit$time`.", "",
  table_md(within(raw, {
    for (v in c("seconds", "set_up", "chains_s", "min_ess", "ess_per_s", "max_rhat", "step_size")) {
      assign(v, signif(get(v), 4))
    }
    v <- NULL
  })), "")
writeLines(lines, out_md)
cat(lines, sep = "\n")
if (smoke) cat("smoke run written to", out_md, "\n")
