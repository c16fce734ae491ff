# Validation study: coverage of the census coefficients with few PSUs, for
# the small-sample settings of kavro_logit() ("none", "t", "corrected") and
# svyglm()'s confint(), on three finite populations. Run by hand from the
# repository root:
#   Rscript bench/validation.R                      # the study, in resumable rounds
#   KAVRO_BENCH_SMOKE=1 Rscript bench/validation.R  # a handful of samples, in seconds
#
# Environment (all optional):
#   KAVRO_BENCH_CORES    processes (default 1); the results do not depend on
#                        it: every sample has its own seed
#   KAVRO_BENCH_NORMAL   samples of the normal approximation at each PSU
#                        count and population (default 1000)
#   KAVRO_BENCH_FITS40   samples with real fits at 40 PSUs (default 1000)
#   KAVRO_BENCH_FITS     samples with real fits at 20, 80 and 320 PSUs
#                        (default 200)
#   KAVRO_BENCH_MINUTES  no new round starts after this many minutes
#                        (default: no limit); the tables then come from the
#                        rounds that ran, and say so
#   KAVRO_BENCH_SUMMARY  "1": only write the tables from the saved rounds
#   KAVRO_BENCH_PARTS    comma-separated parts to run (default: all); with
#                        "fits_default,normal_brr" the tables of those two
#                        go to bench/validation-defaults.md
# Every round (50 samples of one part, population and PSU count) is saved to
# bench/validation-raw/ as it finishes, and a round already saved is not
# run again: an interrupted study resumes where it stopped. The rounds are
# combined into bench/validation-raw.rds and bench/validation.md.
#
# Populations (each about 20,000 people; target: the census coefficients of
# y ~ x1 + x2 + x3, the unweighted logistic fit to the whole population):
#   (i)   "informative": 400 clusters; a cluster effect on the log odds and a
#         cluster-varying slope of x1; PSUs drawn with replacement with
#         probability proportional to a size measure that grows with the
#         cluster effect (informative selection), 20 people by SRS in each
#         draw; one stratum, no fpc (as the study before the small-sample
#         settings).
#   (ii)  "two_per_stratum": 800 clusters as (i); n/2 strata of clusters
#         sorted by a noisy cluster effect (geographic strata), two PSUs a
#         stratum drawn with replacement as in (i) (NHANES-like).
#   (iii) "fpc_weak": 800 clusters with weak heterogeneity (cluster effect sd
#         0.2, slope sd 0.1), 4 strata of 200 clusters, n/4 clusters a
#         stratum by SRS without replacement, every person of a drawn
#         cluster; one-stage design with fpc (sampling fraction n/800):
#         close to the working model.
# Parts:
#   "normal"  the normal (t) approximations of the posteriors on svyglm's
#             estimate: "none" = N(theta_hat, V0) with normal quantiles,
#             "t" = svyglm's confint() (V0, t on df.residual), "corrected" =
#             V from the package's leverage-corrected J (Kauermann-Carroll
#             type) with t quantiles on its nu (the smallest coefficient's
#             Satterthwaite df, at most df.residual), as
#             small_sample = "corrected" makes them; for comparison
#             "corrected_coef" (the same V, each coefficient on its own
#             Satterthwaite df, at most df.residual), "corrected_kc_nu"
#             (the same V, t on df.residual) and "corrected_md" (the
#             Mancl-DeRouen type, t on df.residual).
#   "fits"    kavro_logit() with adjust = "curvature", the NUTS sampler with
#             its default settings, 2 chains of 300 warm-up and 1000 kept
#             iterations: "none" and "t" from one run (the "t" draws are the
#             scale mixture of the "none" draws, exactly as
#             small_sample = "t" makes them), "corrected" from its own run;
#             posterior quantile intervals.
#   "fits_default" (at 40 PSUs, the samples of "fits") kavro_logit() at
#             every default (sampler = "auto", small_sample = "t", 4
#             chains run to an ESS of 1,000): "default", beside svyglm's
#             confint() on the same samples; on "two_per_stratum" also
#             "brr_t", the defaults on the BRR replicate design of the
#             sample, as.svrepdesign(type = "BRR", mse = TRUE).
#   "normal_brr" ("two_per_stratum" at 20, 40 and 80 PSUs) the normal
#             approximation of "brr_t": svyglm()'s estimate on the BRR
#             design with its replicate SE and t quantiles on its
#             df.residual, beside "t" (svyglm's confint() on the
#             linearisation design).
#   "fits_auto" (KAVRO_BENCH_AUTO=1; at 40 PSUs, the samples of "fits")
#             kavro_logit(sampler = "auto") at its defaults (4 chains, run
#             to an ESS of 1,000 when it takes "imh"): "none" and
#             "corrected", beside the NUTS fits of "fits" on the same
#             samples.
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
cores <- max(1L, env_int("KAVRO_BENCH_CORES", "1"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
out_dir <- if (smoke) tempfile("validation") else here
raw_dir <- file.path(out_dir, "validation-raw")
dir.create(raw_dir, showWarnings = FALSE, recursive = TRUE)
parts_only <- strsplit(Sys.getenv("KAVRO_BENCH_PARTS"), ",")[[1L]]
defaults_only <- length(parts_only) &&
  all(parts_only %in% c("fits_default", "normal_brr"))
out_md <- file.path(out_dir, if (defaults_only) "validation-defaults.md" else
  "validation.md")
minutes <- as.numeric(Sys.getenv("KAVRO_BENCH_MINUTES", "Inf"))
summary_only <- Sys.getenv("KAVRO_BENCH_SUMMARY") == "1"

n_normal <- if (smoke) 4L else env_int("KAVRO_BENCH_NORMAL", "1000")
n_fits40 <- if (smoke) 2L else env_int("KAVRO_BENCH_FITS40", "1000")
n_fits <- if (smoke) 1L else env_int("KAVRO_BENCH_FITS", "200")
psu_counts <- c(20L, 40L, 80L, 320L)
round_size <- if (smoke) 2L else 50L
chains <- 2L
burn_in <- if (smoke) 150L else 300L
n_iter <- if (smoke) 300L else 1000L
levels_cov <- c(0.90, 0.95)
fml <- y ~ x1 + x2 + x3
pops <- c("informative", "two_per_stratum", "fpc_weak")

## The finite populations --------------------------------------------------
make_population <- function(kind) {
  M <- if (kind == "informative") 400L else 800L
  set.seed(c(informative = 20261216L, two_per_stratum = 20261217L,
             fpc_weak = 20261218L)[[kind]])
  weak <- kind == "fpc_weak"
  size <- pmax(10L, round(50 * exp(rnorm(M, 0, 0.35))))
  size <- round(size * 20000 / sum(size))
  cl <- rep(seq_len(M), size)
  u <- rnorm(M, 0, if (weak) 0.2 else 0.8)
  v <- rnorm(M, 0, if (weak) 0.1 else 0.5)
  a <- rnorm(M)
  x2c <- rnorm(M)
  N <- length(cl)
  x1 <- 0.6 * a[cl] + 0.8 * rnorm(N)
  x2 <- x2c[cl]
  x3 <- rbinom(N, 1, 0.4)
  eta <- -1 + (0.5 + v[cl]) * x1 + 0.4 * x2 - 0.5 * x3 + u[cl]
  y <- rbinom(N, 1, plogis(eta))
  z <- size * exp(0.7 * u + rnorm(M, 0, 0.3))
  # The order of clusters for geographic strata: a noisy cluster effect.
  geo <- order(u + rnorm(M, 0, 0.8))
  people <- data.frame(cluster = cl, y = y, x1 = x1, x2 = x2, x3 = x3)
  list(kind = kind, people = people, size = size, z = z, M = M, N = N,
       geo = geo, rows_of = split(seq_len(N), cl),
       census = coef(glm(fml, family = binomial, data = people)))
}
populations <- lapply(stats::setNames(pops, pops), make_population)

## Samples and their designs -----------------------------------------------
seed_of <- function(pop, n_psu, r) {
  if (pop == "informative" && n_psu == 40L) return(10000L + r)
  1000000L * match(pop, pops) + 1000L * n_psu + r
}

# The people of the PSU draws `psu` (clusters; a cluster drawn twice is two
# PSUs), m_within of each by SRS (all with m_within = Inf), with the
# weights for PSU selection probabilities `pi_psu` (one a draw).
take_people <- function(P, psu, pi_psu, strata, m_within) {
  parts <- lapply(seq_along(psu), function(k) {
    r <- P$rows_of[[psu[k]]]
    take <- if (length(r) <= m_within) r else r[sample.int(length(r), m_within)]
    d <- P$people[take, ]
    d$psu <- k
    d$str <- strata[k]
    d$wt <- (length(r) / length(take)) / pi_psu[k]
    d
  })
  do.call(rbind, parts)
}

sample_design <- function(pop, n_psu, r) {
  P <- populations[[pop]]
  set.seed(seed_of(pop, n_psu, r))
  if (pop == "informative") {
    p_sel <- P$z / sum(P$z)
    psu <- sample.int(P$M, n_psu, replace = TRUE, prob = p_sel)
    s <- take_people(P, psu, n_psu * p_sel[psu], rep(1L, n_psu), 20L)
    return(list(s = s, des = svydesign(ids = ~psu, weights = ~wt, data = s)))
  }
  if (pop == "two_per_stratum") {
    H <- n_psu %/% 2L
    groups <- split(P$geo, cut(seq_len(P$M), H, labels = FALSE))
    psu <- integer(0)
    pi_psu <- numeric(0)
    for (h in seq_len(H)) {
      g <- groups[[h]]
      p_h <- P$z[g] / sum(P$z[g])
      k <- sample.int(length(g), 2L, replace = TRUE, prob = p_h)
      psu <- c(psu, g[k])
      pi_psu <- c(pi_psu, 2 * p_h[k])
    }
    s <- take_people(P, psu, pi_psu, rep(seq_len(H), each = 2L), 20L)
    return(list(s = s, des = svydesign(ids = ~psu, strata = ~str,
                                       weights = ~wt, data = s, nest = TRUE)))
  }
  H <- 4L
  groups <- split(seq_len(P$M), rep(seq_len(H), each = P$M / H))
  n_h <- n_psu %/% H
  psu <- unlist(lapply(groups, function(g) g[sample.int(length(g), n_h)]))
  s <- take_people(P, psu, rep(n_h / (P$M / H), n_psu),
                   rep(seq_len(H), each = n_h), Inf)
  s$N_h <- P$M / H
  list(s = s, des = svydesign(ids = ~psu, strata = ~str, fpc = ~N_h,
                              weights = ~wt, data = s))
}

## One sample ---------------------------------------------------------------
interval_rows <- function(method, level, lo, hi, ref, df, extra = list()) {
  data.frame(method = method, level = level, coef = names(lo),
             lo = unname(lo), hi = unname(hi), ref_width = unname(ref),
             df = df, capped = if (is.null(extra$capped)) NA_integer_ else
               extra$capped, row.names = NULL)
}

# The normal approximations on one sample.
normal_sample <- function(pop, n_psu, r) {
  sd <- sample_design(pop, n_psu, r)
  sv <- svyglm(fml, design = sd$des, family = quasibinomial())
  th <- coef(sv)
  nu <- sv$df.residual
  X <- model.matrix(fml, sd$s)
  rows <- kavro_rows(design = sd$des)
  H <- cpp_logpl_hessian(X, sd$s$y, rows$w, unname(th))$hessian
  Hi <- solve(H)
  corr <- function(type) {
    cj <- Kavro:::corrected_score_variance(
      rows, Kavro:::fit_data(X, sd$s$y, rows, "bench"), th, NULL, "bench", type)
    df <- pmin(nu, cj$df)
    df[is.na(df)] <- nu
    list(se = sqrt(diag(Hi %*% cj$J %*% Hi)), capped = cj$capped, df = df)
  }
  md <- corr("md")
  kc <- corr("kc")
  se0 <- SE(sv)
  out <- list()
  for (lv in levels_cov) {
    a2 <- 1 - (1 - lv) / 2
    ref <- 2 * qt(a2, nu) * se0
    add <- function(m, se, q, extra = list(), df = nu) {
      out[[length(out) + 1L]] <<- interval_rows(m, lv, th - q * se, th + q * se,
                                                ref, df, extra)
    }
    add("none", se0, qnorm(a2))
    add("t", se0, qt(a2, nu))
    add("corrected", kc$se, qt(a2, min(kc$df)), kc, min(kc$df))
    add("corrected_coef", kc$se, qt(a2, kc$df), kc, kc$df)
    add("corrected_kc_nu", kc$se, qt(a2, nu), kc)
    add("corrected_md", md$se, qt(a2, nu), md)
  }
  do.call(rbind, out)
}

# The draws of small_sample = "t" from those of a "none" fit: the same scale
# mixture that kavro_logit() applies, with the same streams.
t_draws <- function(fit) {
  runs <- lapply(seq_len(dim(fit$draws)[2L]), function(k) {
    list(draws = fit$draws[, k, ])
  })
  est <- list(small_sample = list(setting = "t", df = df.residual(fit)),
              H = fit$H, theta_hat = fit$theta_hat,
              map = list(W = fit$W, center = fit$center, offset = fit$offset,
                         scale = fit$scale))
  target <- list(prior_prec = fit$prior_prec, prior_mean = fit$prior_mean)
  runs <- Kavro:::small_sample_draws(runs, est, target, fit$seed)
  do.call(rbind, lapply(runs, `[[`, "draws"))
}

# The interval rows of one sample at every level: svyglm's confint(), then
# each method's, intervals[[m]](level) giving its lo, hi and, where they
# differ from svyglm's, its df and extra columns; NULL for a method whose
# fit failed (its rows NA).
sample_rows <- function(sv, nu, intervals) {
  out <- list()
  for (lv in levels_cov) {
    ref <- 2 * qt(1 - (1 - lv) / 2, nu) * SE(sv)
    ci <- confint(sv, level = lv)
    out[[length(out) + 1L]] <- interval_rows("svyglm", lv,
      stats::setNames(ci[, 1], rownames(ci)), ci[, 2], ref, nu)
    for (m in names(intervals)) {
      iv <- if (!is.null(intervals[[m]])) intervals[[m]](lv)
      if (is.null(iv)) {
        lo <- stats::setNames(rep(NA_real_, length(coef(sv))), names(coef(sv)))
        iv <- list(lo = lo, hi = lo)
      }
      out[[length(out) + 1L]] <- interval_rows(m, lv, iv$lo, iv$hi, ref,
                                               if (is.null(iv$df)) nu else iv$df,
                                               if (is.null(iv$extra)) list() else iv$extra)
    }
  }
  do.call(rbind, out)
}

# Real fits on one sample.
fit_sample <- function(pop, n_psu, r, auto = FALSE) {
  sd <- sample_design(pop, n_psu, r)
  sv <- svyglm(fml, design = sd$des, family = quasibinomial())
  nu <- sv$df.residual
  run <- function(setting) {
    tryCatch(suppressWarnings(suppressMessages(if (auto) {
      kavro_logit(fml, design = sd$des, small_sample = setting,
                  sampler = "auto", seed = r, progress = FALSE)
    } else {
      kavro_logit(fml, design = sd$des, small_sample = setting,
                  chains = chains, burn_in = burn_in, n_iter = n_iter,
                  seed = r, progress = FALSE)
    })), error = function(e) NULL)
  }
  f0 <- run("none")
  fc <- run("corrected")
  draws <- list(none = if (!is.null(f0)) as.matrix(f0),
                t = if (!is.null(f0) && !auto) t_draws(f0),
                corrected = if (!is.null(fc)) as.matrix(fc))
  if (auto) draws$t <- NULL
  # The sampler "auto" took ("imh" or "nuts"), a method.
  chose <- function(f) if (is.null(f)) NA_character_ else
    sub("^kavro_sampler_", "", class(f$sampler)[1L])
  quantiles <- function(d, extra = NULL) {
    function(lv) {
      a2 <- 1 - (1 - lv) / 2
      q <- apply(d, 2, quantile, probs = c(1 - a2, a2), names = FALSE)
      list(lo = stats::setNames(q[1, ], colnames(d)), hi = q[2, ],
           extra = extra)
    }
  }
  out <- sample_rows(sv, nu, lapply(stats::setNames(nm = names(draws)),
                                    function(m) {
    if (!is.null(draws[[m]])) {
      quantiles(draws[[m]], if (m == "corrected") {
        list(capped = fc$small_sample$capped)
      })
    }
  }))
  out$chose <- NA_character_
  if (auto) {
    out$chose[out$method == "none"] <- chose(f0)
    out$chose[out$method == "corrected"] <- chose(fc)
  }
  out
}

# The defaults on one sample (and on its BRR design, for
# "two_per_stratum").
default_sample <- function(pop, n_psu, r) {
  sd <- sample_design(pop, n_psu, r)
  sv <- svyglm(fml, design = sd$des, family = quasibinomial())
  nu <- sv$df.residual
  run <- function(des) {
    tryCatch(suppressWarnings(suppressMessages(
      kavro_logit(fml, design = des, seed = r, progress = FALSE))),
      error = function(e) NULL)
  }
  fits <- list(default = run(sd$des))
  if (pop == "two_per_stratum") {
    fits["brr_t"] <- list(run(as.svrepdesign(sd$des, type = "BRR", mse = TRUE)))
  }
  out <- sample_rows(sv, nu, lapply(fits, function(f) {
    if (!is.null(f)) {
      function(lv) {
        q <- confint(f, level = lv)
        list(lo = stats::setNames(q[, 1], rownames(q)), hi = q[, 2],
             df = f$small_sample$df)
      }
    }
  }))
  out$chose <- NA_character_
  out
}

# The normal approximation of the defaults on the BRR design of a sample.
normal_brr_sample <- function(pop, n_psu, r) {
  sd <- sample_design(pop, n_psu, r)
  sv <- svyglm(fml, design = sd$des, family = quasibinomial())
  rep <- as.svrepdesign(sd$des, type = "BRR", mse = TRUE)
  sb <- svyglm(fml, design = rep, family = quasibinomial())
  nu <- sv$df.residual
  nu_b <- sb$df.residual
  out <- list()
  for (lv in levels_cov) {
    a2 <- 1 - (1 - lv) / 2
    ref <- 2 * qt(a2, nu) * SE(sv)
    th <- coef(sv)
    out[[length(out) + 1L]] <- interval_rows("t", lv, th - qt(a2, nu) * SE(sv),
                                             th + qt(a2, nu) * SE(sv), ref, nu)
    tb <- coef(sb)
    out[[length(out) + 1L]] <- interval_rows("brr_t", lv,
      tb - qt(a2, nu_b) * SE(sb), tb + qt(a2, nu_b) * SE(sb), ref, nu_b)
  }
  do.call(rbind, out)
}

## Rounds -------------------------------------------------------------------
# The plan: every round of each part, population and PSU count, in the
# order they run (the normal approximation first, then the real fits at 40
# PSUs, then the others), populations interleaved.
rounds_of <- function(part, n_psu, n, of = pops) {
  if (n <= 0L) return(NULL)
  starts <- seq(1L, n, by = round_size)
  do.call(rbind, lapply(starts, function(s0) {
    do.call(rbind, lapply(of, function(pop) {
      data.frame(part = part, pop = pop, n_psu = n_psu, from = s0,
                 to = min(n, s0 + round_size - 1L))
    }))
  }))
}
plan <- rbind(
  do.call(rbind, lapply(psu_counts, function(np) rounds_of("normal", np, n_normal))),
  rounds_of("fits", 40L, n_fits40),
  rounds_of("fits_default", 40L, n_fits40),
  do.call(rbind, lapply(c(20L, 40L, 80L), function(np) {
    rounds_of("normal_brr", np, n_normal, "two_per_stratum")
  })),
  if (nzchar(Sys.getenv("KAVRO_BENCH_AUTO"))) rounds_of("fits_auto", 40L, n_fits40),
  do.call(rbind, lapply(setdiff(psu_counts, 40L), function(np) {
    rounds_of("fits", np, n_fits)
  })))
if (length(parts_only)) plan <- plan[plan$part %in% parts_only, ]
round_file <- function(x) {
  file.path(raw_dir, sprintf("%s-%s-%03d-%04d.rds", x$part, x$pop, x$n_psu,
                             x$from))
}

t0 <- proc.time()[["elapsed"]]
skipped <- 0L
if (!summary_only) {
  for (i in seq_len(nrow(plan))) {
    x <- plan[i, ]
    path <- round_file(x)
    if (file.exists(path)) next
    if ((proc.time()[["elapsed"]] - t0) / 60 > minutes) {
      skipped <- skipped + 1L
      next
    }
    f <- switch(x$part, normal = normal_sample, fits = fit_sample,
                fits_default = default_sample, normal_brr = normal_brr_sample,
                fits_auto = function(...) fit_sample(..., auto = TRUE))
    one <- function(r) {
      res <- tryCatch(f(x$pop, x$n_psu, r), error = function(e) NULL)
      if (!is.null(res)) res$sample <- r
      res
    }
    rs <- seq.int(x$from, x$to)
    res <- if (cores > 1L) {
      parallel::mclapply(rs, one, mc.cores = cores)
    } else lapply(rs, one)
    res <- do.call(rbind, res[!vapply(res, is.null, TRUE)])
    res$part <- x$part
    res$pop <- x$pop
    res$n_psu <- x$n_psu
    saveRDS(res, path)
    message(format(Sys.time(), "%H:%M:%S "), basename(path), " (",
            round(proc.time()[["elapsed"]] - t0), " s)")
  }
}
elapsed <- proc.time()[["elapsed"]] - t0

## "t" against svyglm's confint() on NHANES and apiclus1 ---------------------
# The widths of the 95% intervals of small_sample = "t" over confint()'s
# widths, beside the sd / SE ratios of the "none" fit with the same seed
# (4 chains of 300 + 1500 iterations: ESS above 4,000).
t_check <- function() {
  path <- file.path(out_dir, "validation-t-check.rds")
  if (file.exists(path)) return(readRDS(path))
  env <- new.env()
  utils::data(nhanes, api, package = "survey", envir = env)
  nh <- env$nhanes
  nh$race <- factor(nh$race, labels = c("Hispanic", "White", "Black", "Other"))
  nh$female <- as.numeric(nh$RIAGENDR == 2)
  cases <- list(
    nhanes = list(f = HI_CHOL ~ race + agecat + female,
                  des = svydesign(id = ~SDMVPSU, strata = ~SDMVSTRA,
                                  weights = ~WTMEC2YR, nest = TRUE, data = nh)),
    apiclus1 = list(f = sch.wide ~ ell + meals,
                    des = svydesign(ids = ~dnum, weights = ~pw, fpc = ~fpc,
                                    data = env$apiclus1)))
  n_it <- if (smoke) 300L else 1500L
  out <- do.call(rbind, lapply(names(cases), function(nm) {
    cs <- cases[[nm]]
    sv <- svyglm(cs$f, design = cs$des, family = quasibinomial())
    fit <- function(setting) {
      kavro_logit(cs$f, design = cs$des, small_sample = setting, chains = 4L,
                  burn_in = 300L, n_iter = n_it, seed = 1L, cores = min(cores, 2L),
                  progress = FALSE)
    }
    f0 <- fit("none")
    ft <- fit("t")
    width <- function(ci) ci[, 2] - ci[, 1]
    data.frame(design = nm, nu = sv$df.residual, coefficient = names(coef(sv)),
               none_sd_over_se = apply(as.matrix(f0), 2, stats::sd) / SE(sv),
               t_width_over_confint = width(confint(ft)) / width(confint(sv)),
               min_ess_bulk = min(ft$diagnostics$ess_bulk), row.names = NULL)
  }))
  out$difference_pct <- 100 * (out$t_width_over_confint / out$none_sd_over_se - 1)
  saveRDS(out, path)
  out
}
tc <- if (!defaults_only) t_check()

## Summaries ----------------------------------------------------------------
files <- list.files(raw_dir, pattern = "[.]rds$", full.names = TRUE)
res <- do.call(rbind, lapply(files, function(f) {
  d <- readRDS(f)
  # Rounds saved before the chosen sampler was a column.
  if (is.null(d$chose)) d$chose <- NA_character_
  d
}))
res$truth <- mapply(function(pop, k) populations[[pop]]$census[[k]], res$pop,
                    res$coef)
res$cover <- res$lo <= res$truth & res$truth <= res$hi
res$wratio <- (res$hi - res$lo) / res$ref_width
raw <- res[c("part", "pop", "n_psu", "sample", "method", "level", "coef",
             "cover", "wratio", "df", "capped", "chose")]
raw$wratio <- signif(raw$wratio, 5)
if (!smoke && !defaults_only) {
  saveRDS(raw, file.path(out_dir, "validation-raw.rds"), compress = "xz")
}

pct <- function(x) sprintf("%.1f", 100 * x)
# Coverage pooled over the coefficients (SE from the per-sample mean
# coverage) or of one coefficient (binomial SE), and the mean width ratio.
summ <- function(d) {
  d <- d[!is.na(d$cover), ]
  R <- length(unique(d$sample))
  if (!R) return(c(cover = NA, se = NA, wratio = NA, R = 0))
  p <- mean(d$cover)
  se <- if (length(unique(d$coef)) == 1L) sqrt(p * (1 - p) / R) else
    stats::sd(tapply(d$cover, d$sample, mean)) / sqrt(R)
  c(cover = p, se = se, wratio = mean(d$wratio), R = R)
}
cell <- function(s) if (is.na(s[["cover"]])) "" else
  sprintf("%s (%s)", pct(s[["cover"]]), pct(s[["se"]]))
table_md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
pooled_table <- function(part) {
  d0 <- res[res$part == part, ]
  if (!nrow(d0)) return(character(0))
  rows <- list()
  for (pop in pops) for (np in psu_counts) {
    dd <- d0[d0$pop == pop & d0$n_psu == np, ]
    if (!nrow(dd)) next
    for (m in unique(dd$method)) {
      s90 <- summ(dd[dd$method == m & dd$level == 0.90, ])
      s95 <- summ(dd[dd$method == m & dd$level == 0.95, ])
      rows[[length(rows) + 1L]] <- data.frame(population = pop, PSUs = np,
        nu = sprintf("%.1f", mean(dd$df[dd$method == m])), method = m, samples = s95[["R"]],
        cover_90 = cell(s90), cover_95 = cell(s95),
        width_95 = sprintf("%.3f", s95[["wratio"]]))
    }
  }
  table_md(do.call(rbind, rows))
}
coef_table <- function(part, np) {
  d0 <- res[res$part == part & res$n_psu == np & res$level == 0.95, ]
  if (!nrow(d0)) return(character(0))
  coefs <- unique(d0$coef)
  rows <- list()
  for (pop in pops) for (m in unique(d0$method)) {
    dd <- d0[d0$pop == pop & d0$method == m, ]
    if (!nrow(dd)) next
    row <- data.frame(population = pop, method = m)
    for (k in coefs) row[[k]] <- cell(summ(dd[dd$coef == k, ]))
    rows[[length(rows) + 1L]] <- row
  }
  table_md(do.call(rbind, rows))
}
capped <- local({
  d <- res[res$part == "normal" & res$method == "corrected" & res$level == 0.95 &
             res$coef == "(Intercept)", ]
  if (!nrow(d)) return(character(0))
  tab <- aggregate(capped ~ pop + n_psu, d, function(v) sum(v > 0))
  names(tab) <- c("population", "PSUs", "samples_with_a_capped_PSU")
  table_md(tab)
})
# sampler = "auto" against the NUTS fits on the same samples at 40 PSUs:
# pooled coverage of each, their difference with its paired SE (from the
# per-sample differences of the mean coverage), and how often "auto" took
# "imh".
auto_section <- function() {
  a <- res[res$part == "fits_auto", ]
  if (!nrow(a)) return(character(0))
  rows <- list()
  for (pop in pops) for (m in c("none", "corrected")) for (lv in levels_cov) {
    da <- a[a$pop == pop & a$method == m & a$level == lv & !is.na(a$cover), ]
    dn <- res[res$part == "fits" & res$n_psu == 40L & res$pop == pop &
                res$method == m & res$level == lv & !is.na(res$cover), ]
    ca <- tapply(da$cover, da$sample, mean)
    cn <- tapply(dn$cover, dn$sample, mean)
    both <- intersect(names(ca), names(cn))
    if (!length(both)) next
    dif <- ca[both] - cn[both]
    rows[[length(rows) + 1L]] <- data.frame(population = pop, method = m,
      level = lv, samples = length(both),
      auto = pct(mean(ca[both])), nuts = pct(mean(cn[both])),
      difference = sprintf("%+.1f (%.1f)", 100 * mean(dif),
                           100 * stats::sd(dif) / sqrt(length(both))),
      took_imh = pct(mean(da$chose[da$coef == "(Intercept)"] == "imh",
                          na.rm = TRUE)))
  }
  c("## sampler = \"auto\" against NUTS at 40 PSUs, the same samples", "",
    "Pooled coverage in percent; difference auto - nuts with its paired SE;",
    "took_imh: percent of the auto fits that took \"imh\".", "",
    table_md(do.call(rbind, rows)), "",
    "### Per coefficient, 95%, sampler = \"auto\"", "",
    coef_table("fits_auto", 40L), "")
}
# The defaults against svyglm's confint() on the same samples: pooled
# coverage of each, and their difference with its paired SE s (from the
# per-sample differences of the mean coverage over the coefficients).
paired_section <- function(part, ref_method, title) {
  a <- res[res$part == part, ]
  if (!nrow(a)) return(character(0))
  rows <- list()
  for (pop in pops) for (np in psu_counts) {
    for (m in setdiff(unique(a$method), ref_method)) for (lv in levels_cov) {
      pick <- function(mm) {
        d <- a[a$pop == pop & a$n_psu == np & a$method == mm & a$level == lv &
                 !is.na(a$cover), ]
        tapply(d$cover, d$sample, mean)
      }
      cm <- pick(m)
      cr <- pick(ref_method)
      both <- intersect(names(cm), names(cr))
      if (!length(both)) next
      dif <- cm[both] - cr[both]
      wr <- a$wratio[a$pop == pop & a$n_psu == np & a$method == m &
                       a$level == lv & !is.na(a$cover)]
      rows[[length(rows) + 1L]] <- data.frame(population = pop, PSUs = np,
        method = m, level = lv, samples = length(both),
        coverage = pct(mean(cm[both])), reference = pct(mean(cr[both])),
        difference = sprintf("%+.1f (%.1f)", 100 * mean(dif),
                             100 * stats::sd(dif) / sqrt(length(both))),
        width = sprintf("%.3f", mean(wr)))
    }
  }
  c(title, "",
    sprintf(paste("Pooled coverage in percent; reference: %s on the same",
                  "samples; difference with its paired SE s; width: the",
                  "mean interval width over svyglm's confint() width."),
            ref_method), "",
    table_md(do.call(rbind, rows)), "")
}
counts <- aggregate(sample ~ part + pop + n_psu, unique(res[c("part", "pop", "n_psu", "sample")]),
                    length)
planned <- aggregate(cbind(n = to - from + 1L) ~ part + pop + n_psu, plan, sum)
counts <- merge(planned, counts, all.x = TRUE)
counts$sample[is.na(counts$sample)] <- 0L
names(counts) <- c("part", "population", "PSUs", "planned", "ran")

if (defaults_only) {
  res <- res[res$part %in% parts_only, ]
  if (!smoke) {
    saveRDS(raw[raw$part %in% parts_only, ],
            file.path(out_dir, "validation-defaults-raw.rds"), compress = "xz")
  }
  counts <- counts[counts$part %in% parts_only, ]
  lines <- c(
    "# Validation of the defaults: small_sample = \"t\", sampler = \"auto\"", "",
    sprintf("Written by `bench/validation.R` (KAVRO_BENCH_PARTS=%s), %s; R %s, Kavro %s, survey %s; %d process%s.%s",
            paste(parts_only, collapse = ","), format(Sys.time(), "%Y-%m-%d"),
            getRversion(), packageVersion("Kavro"), packageVersion("survey"),
            cores, if (cores > 1L) "es" else "",
            if (smoke) " SMOKE RUN: too few samples to mean anything." else ""), "",
    "The populations and designs are those of `validation.md` (the script's",
    "header); the samples at 40 PSUs are those of its real fits.", "",
    "## What ran", "", table_md(counts), "",
    paired_section("fits_default", "svyglm",
                   "## The defaults (auto, t) against svyglm at 40 PSUs, real fits"),
    "### Per coefficient at 40 PSUs, 95%", "", coef_table("fits_default", 40L), "",
    paired_section("normal_brr", "t",
                   "## BRR replicate design with t: normal approximation"))
  writeLines(lines, out_md)
  cat(lines, sep = "\n")
  quit(save = "no")
}
lines <- c(
  "# Validation: coverage of the census coefficients with few PSUs", "",
  sprintf("Written by `bench/validation.R`, %s; R %s, Kavro %s, survey %s; %d process%s.%s",
          format(Sys.time(), "%Y-%m-%d"), getRversion(), packageVersion("Kavro"),
          packageVersion("survey"), cores, if (cores > 1L) "es" else "",
          if (smoke) " SMOKE RUN: too few samples to mean anything." else ""), "",
  "Since 0.6.0 the default is `small_sample = \"t\"` with `sampler = \"auto\"`;",
  "`validation-defaults.md` has those defaults and a BRR replicate design on",
  "the same samples (`KAVRO_BENCH_PARTS=fits_default,normal_brr`).", "",
  "See the script's header for the populations, designs and methods.",
  "Coverage in percent (Monte Carlo SE in brackets); pooled over the four",
  "coefficients with the SE from the per-sample mean coverage; width_95: mean",
  "over samples of the 95% interval's width over svyglm's `confint()` width",
  "(t on df.residual, nu; the real fits' nu column is df.residual, the",
  "normal approximation's the mean nu each method used). Real fits:",
  "`adjust = \"curvature\"`, NUTS, 2 chains",
  sprintf("of %d + %d iterations.", burn_in, n_iter), "",
  "## What ran", "", table_md(counts), "",
  "## Normal approximation, pooled", "", pooled_table("normal"), "",
  "## Real fits, pooled", "", pooled_table("fits"), "",
  "## Per coefficient at 40 PSUs, 95%: real fits", "", coef_table("fits", 40L), "",
  "## Per coefficient at 40 PSUs, 95%: normal approximation", "",
  coef_table("normal", 40L), "",
  "## Leverage cap (0.75) in the normal-approximation samples", "", capped, "",
  auto_section(),
  paired_section("fits_default", "svyglm",
                 "## The defaults (auto, t) against svyglm at 40 PSUs, real fits"),
  paired_section("normal_brr", "t",
                 "## BRR replicate design with t: normal approximation"),
  "## \"t\" against svyglm's confint() (95%), beside the \"none\" fit's sd / SE", "",
  table_md(data.frame(design = tc$design, nu = tc$nu, coefficient = tc$coefficient,
                      none_sd_over_se = sprintf("%.3f", tc$none_sd_over_se),
                      t_width_over_confint = sprintf("%.3f", tc$t_width_over_confint),
                      difference_pct = sprintf("%+.1f", tc$difference_pct),
                      min_ess_bulk = sprintf("%.0f", tc$min_ess_bulk))), "")
writeLines(lines, out_md)
cat(lines, sep = "\n")
if (smoke) cat("smoke run written to", out_md, "\n")
