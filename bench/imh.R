# The independence sampler's evidence, run by hand from the repository root:
#   Rscript bench/imh.R                      # raw results: bench/imh-*-raw.csv
#   KAVRO_BENCH_SMOKE=1 Rscript bench/imh.R  # tiny runs: checks it runs
# KAVRO_BENCH_PARTS (comma-separated, default "proposal,ess,accuracy")
# picks the parts:
#   proposal  acceptance and Pareto k-hat of normal and t proposals (df 10,
#             p, 2p, 4p) built from the fit's mode and post_chol: 16,000
#             proposals and an independence chain over them, 3 seeds;
#   ess       default "imh" fits (runs to ESS 1,000, in rounds) against
#             fits of fixed length (4 chains of the ESS runs' length, other
#             seeds), both with small_sample = "none" (the chains' own
#             draws, which the stop reads): proposals, smallest bulk and
#             tail ESS, and their ratio per draw (the upward bias of the
#             reported ESS), in bench/imh-ess-rounds-raw.csv; fits a case
#             from KAVRO_BENCH_ESS_FITS ("nhanes=30,sim_p31=10" by
#             default);
#   accuracy  a default "imh" fit against 4 x 5,000 NUTS draws: posterior
#             means (difference over its Monte Carlo error) and sds.
# Cases: the NHANES model of inst/examples/worked_fit.R and the simulated
# design of bench/sim_design.R at n = 20,000, p = 31 (and p = 11, 61 for
# the proposals).
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
source(file.path(here, "sim_design.R"))
out_dir <- if (smoke) tempfile("imh") else here
dir.create(out_dir, showWarnings = FALSE)
parts <- strsplit(Sys.getenv("KAVRO_BENCH_PARTS", "proposal,ess,accuracy"), ",")[[1]]

# The worked example's model and design.
worked_case <- function() {
  env <- new.env()
  utils::data(nhanes, package = "survey", envir = env)
  nh <- env$nhanes
  if (smoke) nh <- nh[seq_len(2000), ]
  nh$race <- factor(nh$race, labels = c("Hispanic", "White", "Black", "Other"))
  nh$female <- as.numeric(nh$RIAGENDR == 2)
  list(name = "nhanes", formula = HI_CHOL ~ race + agecat + female,
       design = svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA, weights = ~WTMEC2YR,
                          nest = TRUE, data = nh))
}
case_of <- function(name) {
  if (name == "nhanes") return(worked_case())
  p <- as.integer(sub("sim_p", "", name))
  c(sim_case(name, if (smoke) 2000 else 20000, p - 1L), list(name = name))
}
quiet_fit <- function(...) suppressWarnings(kavro_logit(..., progress = FALSE))
min_ess <- function(f) min(f$diagnostics$ess_bulk, f$diagnostics$ess_tail)

if ("proposal" %in% parts) {
  n_prop <- if (smoke) 500L else 16000L
  rows <- list()
  for (cs in if (smoke) "nhanes" else c("nhanes", "sim_p11", "sim_p31", "sim_p61")) {
    case <- case_of(cs)
    fit <- quiet_fit(case$formula, design = case$design, sampler = "imh",
                     n_iter = 10L, seed = 1L)
    s <- fit$sampler
    p <- length(s$mode)
    target <- kavro_target(fit$X, fit$y, fit$w, fit$W, fit$center, fit$offset,
                           fit$scale, fit$prior_mean, fit$prior_prec, s)
    for (df in c(Inf, 10, p, 2 * p, 4 * p)) for (seed in 1:3) {
      set.seed(seed)
      dev <- Kavro:::imh_deviates(n_prop, p, df)
      sc <- Kavro:::imh_scaled(dev$z, dev$r)
      th <- Kavro:::imh_points(s$mode, s$prop_chol, sc$Z)
      lr <- Kavro:::imh_log_target(target, th) -
        Kavro:::imh_log_proposal(sc$r2, df, p)
      cur <- lr[1]
      acc <- 0
      for (i in 2:n_prop) if (log(dev$u[i]) < lr[i] - cur) {
        cur <- lr[i]
        acc <- acc + 1
      }
      rows[[length(rows) + 1L]] <- data.frame(case = cs, p = p, df = df,
        seed = seed, accept = acc / (n_prop - 1), khat = Kavro:::pareto_khat(lr))
    }
  }
  res <- do.call(rbind, rows)
  utils::write.csv(res, file.path(out_dir, "imh-proposal-raw.csv"), row.names = FALSE)
  print(stats::aggregate(cbind(accept, khat) ~ case + df, res, function(v) {
    round(c(mean = mean(v), min = min(v), max = max(v)), 3)
  }))
}

if ("ess" %in% parts) {
  # Fits a case: KAVRO_BENCH_ESS_FITS="nhanes=30,sim_p31=10" by default.
  ess_fits <- c(nhanes = 30L, sim_p31 = 10L)
  given <- strsplit(strsplit(Sys.getenv("KAVRO_BENCH_ESS_FITS", ""), ",")[[1]], "=")
  for (g in given) ess_fits[[g[1]]] <- as.integer(g[2])
  rows <- list()
  for (cs in if (smoke) "nhanes" else c("nhanes", "sim_p31")) {
    case <- case_of(cs)
    n_fits <- if (smoke) 2L else if (cs == "nhanes") ess_fits[["nhanes"]] else
      ess_fits[["sim_p31"]]
    for (seed in seq_len(n_fits)) {
      t0 <- proc.time()[["elapsed"]]
      warned <- 0L
      f <- withCallingHandlers(
        kavro_logit(case$formula, design = case$design, sampler = "imh",
                    seed = seed, progress = FALSE, small_sample = "none"),
        warning = function(w) {
          warned <<- warned + 1L
          invokeRestart("muffleWarning")
        })
      took <- proc.time()[["elapsed"]] - t0
      it <- f$ess_run$iterations
      g <- quiet_fit(case$formula, design = case$design, sampler = "imh",
                     seed = 5000L + seed, n_iter = round(mean(it)),
                     small_sample = "none")
      rows[[length(rows) + 1L]] <- data.frame(
        case = cs, seed = seed, iterations = it[1L], need = f$ess_run$need,
        reached = f$ess_run$reached,
        proposals = sum(it), seconds = took, pieces = dim(f$draws)[2],
        stop_bulk = min(f$diagnostics$ess_bulk), stop_tail = min(f$diagnostics$ess_tail),
        fixed_draws = prod(dim(g$draws)[1:2]),
        fixed_bulk = min(g$diagnostics$ess_bulk), fixed_tail = min(g$diagnostics$ess_tail),
        accept = mean(f$accept), khat = f$imh$khat, warned = warned,
        max_rhat = max(f$diagnostics$rhat))
    }
  }
  res <- do.call(rbind, rows)
  res$stop_per_draw <- pmin(res$stop_bulk, res$stop_tail) / res$proposals
  res$fixed_per_draw <- pmin(res$fixed_bulk, res$fixed_tail) / res$fixed_draws
  utils::write.csv(res, file.path(out_dir, "imh-ess-rounds-raw.csv"),
                   row.names = FALSE)
  for (cs in unique(res$case)) {
    r <- res[res$case == cs, ]
    cat(sprintf(paste("%s: %d fits, proposals %.0f (mean), smallest ESS %.0f,",
                      "below 1,000 in %d, warned in %d; ESS per draw %.3f stopped,",
                      "%.3f fixed (ratio %.3f)\n"),
                cs, nrow(r), mean(r$proposals), min(pmin(r$stop_bulk, r$stop_tail)),
                sum(pmin(r$stop_bulk, r$stop_tail) < 1000), sum(r$warned > 0),
                mean(r$stop_per_draw),
                mean(r$fixed_per_draw), mean(r$stop_per_draw) / mean(r$fixed_per_draw)))
  }
}

if ("accuracy" %in% parts) {
  rows <- list()
  for (cs in if (smoke) "nhanes" else c("nhanes", "sim_p31")) {
    case <- case_of(cs)
    f <- quiet_fit(case$formula, design = case$design, sampler = "imh", seed = 7L)
    long <- quiet_fit(case$formula, design = case$design, sampler = "nuts",
                      seed = 8L, n_iter = if (smoke) 500L else 5000L)
    a <- as.array(f)
    b <- as.array(long)
    for (j in seq_len(dim(a)[3])) {
      x <- matrix(a[, , j], dim(a)[1])
      y <- matrix(b[, , j], dim(b)[1])
      se <- sqrt(posterior::mcse_mean(x)^2 + posterior::mcse_mean(y)^2)
      rows[[length(rows) + 1L]] <- data.frame(
        case = cs, coef = dimnames(a)[[3]][j], imh_mean = mean(x), nuts_mean = mean(y),
        z = (mean(x) - mean(y)) / se, imh_sd = stats::sd(c(x)), nuts_sd = stats::sd(c(y)),
        sd_ratio = stats::sd(c(x)) / stats::sd(c(y)),
        imh_accept = mean(f$accept), imh_khat = f$imh$khat, imh_min_ess = min_ess(f),
        nuts_min_ess = min_ess(long))
    }
  }
  res <- do.call(rbind, rows)
  utils::write.csv(res, file.path(out_dir, "imh-accuracy-raw.csv"), row.names = FALSE)
  for (cs in unique(res$case)) {
    r <- res[res$case == cs, ]
    cat(sprintf(paste("%s: acceptance %.3f, k-hat %.2f; |z| of the means largest %.2f",
                      "(mean |z| %.2f); sd ratio %.3f to %.3f\n"),
                cs, r$imh_accept[1], r$imh_khat[1], max(abs(r$z)), mean(abs(r$z)),
                min(r$sd_ratio), max(r$sd_ratio)))
  }
}
