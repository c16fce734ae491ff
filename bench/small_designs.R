# The whole default call on small survey designs against svyglm(), run by
# hand from the repository root:
#   Rscript bench/small_designs.R                      # bench/small_designs-raw.csv
#   KAVRO_BENCH_SMOKE=1 Rscript bench/small_designs.R  # tiny runs: checks it runs
# (KAVRO_BENCH_OUT=dir writes the raw file there instead.)
# The designs are fixed here, before any was measured: 14 designs of 6 to
# 15,624 rows from the survey package's own data, of every kind kavro_logit()
# fits (one and two stages, strata, pps, replicate weights of four kinds,
# calibration, post-strata, a domain). For each, in one process: one
# kavro_logit() call and one svyglm() call to warm up, then, alternating
# design by design, KAVRO_BENCH_CALLS default kavro_logit() calls (5 by
# default) with cores = 1 and as many with cores = 2, and 20 svyglm(family =
# quasibinomial()) calls; the raw file has every call's elapsed time.
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
out_dir <- if (smoke) tempfile("small") else Sys.getenv("KAVRO_BENCH_OUT", here)
dir.create(out_dir, showWarnings = FALSE)
calls <- if (smoke) 1L else as.integer(Sys.getenv("KAVRO_BENCH_CALLS", "5"))
glm_calls <- if (smoke) 2L else 20L

env <- new.env()
for (d in c("api", "nhanes", "yrbs", "election", "scd")) {
  utils::data(list = d, package = "survey", envir = env)
}
nh <- env$nhanes
nh$race <- factor(nh$race)
nh$agecat <- factor(nh$agecat)
nh$female <- as.numeric(nh$RIAGENDR == 2)
dclus1 <- svydesign(ids = ~dnum, weights = ~pw, data = env$apiclus1, fpc = ~fpc)
dstrat <- svydesign(ids = ~1, strata = ~stype, weights = ~pw,
                    data = env$apistrat, fpc = ~fpc)
dnh <- svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA, weights = ~WTMEC2YR,
                 nest = TRUE, data = nh)
scd_rep <- 2 * cbind(c(1, 0, 1, 0, 1, 0), c(1, 0, 0, 1, 0, 1),
                     c(0, 1, 1, 0, 0, 1), c(0, 1, 0, 1, 1, 0))
school <- sch.wide ~ ell + meals + mobility
pop_types <- data.frame(stype = c("E", "H", "M"), Freq = c(4421, 755, 1018))
designs <- list(
  apiclus1 = list(school, dclus1),
  apistrat = list(school, dstrat),
  apisrs = list(school, svydesign(ids = ~1, weights = ~pw, data = env$apisrs,
                                  fpc = ~fpc)),
  apiclus2_two_stage = list(sch.wide ~ ell + meals,
                            svydesign(ids = ~dnum + snum, fpc = ~fpc1 + fpc2,
                                      data = env$apiclus2)),
  nhanes = list(HI_CHOL ~ race + agecat + female, dnh),
  nhanes_women = list(HI_CHOL ~ race + agecat, subset(dnh, female == 1)),
  yrbs = list(I(qn8 == 1) ~ 1, svydesign(ids = ~psu, strata = ~stratum,
                                 weights = ~weight, nest = TRUE,
                                 data = env$yrbs)),
  election_pps_brewer = list(I(Bush > Kerry) ~ log(votes),
                             svydesign(ids = ~1, fpc = ~p, pps = "brewer",
                                       data = env$election_pps)),
  apiclus1_jk1 = list(school, as.svrepdesign(dclus1, type = "JK1")),
  apistrat_jkn = list(school, as.svrepdesign(dstrat, type = "JKn")),
  apistrat_bootstrap50 = list(school, as.svrepdesign(dstrat, type = "bootstrap",
                                                     replicates = 50)),
  apiclus1_calibrated = list(school, calibrate(dclus1, ~stype,
                                               c(`(Intercept)` = 6194,
                                                 stypeH = 755, stypeM = 1018))),
  apiclus1_poststratified = list(school, postStratify(dclus1, ~stype, pop_types)),
  scd_brr = list(cbind(alive, arrests - alive) ~ ambulance,
                 svrepdesign(data = env$scd, type = "BRR", repweights = scd_rep,
                             combined.weights = FALSE)))
if (smoke) designs <- designs[c("apiclus1", "scd_brr")]

# Wall time to the microsecond (proc.time() counts milliseconds, which
# svyglm() takes only a few of on the smallest designs).
elapsed <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
kavro_call <- function(case, cores) {
  quiet(kavro_logit(case[[1]], design = case[[2]], cores = cores,
                    progress = FALSE))
}
glm_call <- function(case) {
  quiet(svyglm(case[[1]], design = case[[2]], family = quasibinomial()))
}

rows <- list()
for (name in names(designs)) {
  case <- designs[[name]]
  fit <- kavro_call(case, 1L)
  invisible(glm_call(case))
  n <- fit$n_used
  p <- length(fit$theta_hat)
  for (k in seq_len(calls)) {
    for (cores in 1:2) {
      t <- elapsed(kavro_call(case, cores))
      rows[[length(rows) + 1L]] <- data.frame(
        design = name, n = n, p = p, contender = paste0("kavro_cores", cores),
        call = k, seconds = t)
    }
  }
  for (k in seq_len(glm_calls)) {
    rows[[length(rows) + 1L]] <- data.frame(
      design = name, n = n, p = p, contender = "svyglm", call = k,
      seconds = elapsed(glm_call(case)))
  }
  cat(sprintf("%-24s n = %5d, p = %d, sampler %s\n", name, n, p,
              fit$sampler$name))
}
raw <- do.call(rbind, rows)
utils::write.csv(raw, file.path(out_dir, "small_designs-raw.csv"),
                 row.names = FALSE)

# Per design the medians and the ratios of Kavro's median over svyglm's.
med <- stats::aggregate(seconds ~ design + n + p + contender, raw, stats::median)
wide <- stats::reshape(med, idvar = c("design", "n", "p"),
                       timevar = "contender", direction = "wide")
names(wide) <- sub("seconds.", "", names(wide), fixed = TRUE)
wide$ratio_cores1 <- wide$kavro_cores1 / wide$svyglm
wide$ratio_cores2 <- wide$kavro_cores2 / wide$svyglm
wide <- wide[match(names(designs), wide$design), ]
print(wide, digits = 3, row.names = FALSE)
cat(sprintf(paste("median over %d designs of Kavro's median over svyglm's:",
                  "cores = 1 %.2f, cores = 2 %.2f\n"), nrow(wide),
            stats::median(wide$ratio_cores1), stats::median(wide$ratio_cores2)))
