# Validation study: coverage of the census coefficients under an
# informative cluster sample. Run by hand from the repository root:
#   Rscript bench/validation.R                      # full study, writes bench/validation.md
#   KAVRO_BENCH_SMOKE=1 Rscript bench/validation.R  # a handful of samples, in seconds
# KAVRO_BENCH_CORES=2 spreads the samples over two processes (the results do
# not depend on it: every sample has its own seed). KAVRO_BENCH_SAMPLER picks
# kavro_logit's sampler ("nuts", the default, or "rwm"); KAVRO_BENCH_SAMPLES
# the number of samples (500 unless given).
#
# Population: N ~ 20,000 people in 400 clusters; a cluster effect u_c on the
# log odds, and a cluster-varying slope of x1. Sample: 40 clusters drawn with
# replacement with probability proportional to a size measure that grows
# with u_c (so the selection is informative: an unweighted fit is biased),
# then 20 people by simple random sampling in each drawn cluster. Target: the
# census coefficients, the unweighted logistic fit to the whole population.
# Methods: kavro_logit() with adjust = "none", "curvature" and "magnitude"
# (posterior quantile intervals) and svyglm()'s Wald intervals.
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
cores <- max(1L, as.integer(Sys.getenv("KAVRO_BENCH_CORES", "1")))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
out_path <- if (smoke) tempfile(fileext = ".md") else file.path(here, "validation.md")

n_samples <- if (smoke) 4L else as.integer(Sys.getenv("KAVRO_BENCH_SAMPLES", "500"))
n_clusters_sample <- 40L # PSU draws per sample
m_within <- 20L # people per drawn cluster
sampler <- Sys.getenv("KAVRO_BENCH_SAMPLER", "nuts")
chains <- 2L
# Run lengths per sampler: "rwm" as before NUTS came; "nuts" with its default
# burn-in and 2,000 kept iterations on each of the 2 chains.
burn_in <- if (smoke) 200L else c(nuts = 300L, rwm = 1000L)[[sampler]]
n_iter <- if (smoke) 500L else c(nuts = 2000L, rwm = 5000L)[[sampler]]
levels_cov <- c(0.90, 0.95)

## The finite population --------------------------------------------------
make_population <- function(M = 400L, seed = 20261216L) {
  set.seed(seed)
  size <- pmax(10L, round(50 * exp(rnorm(M, 0, 0.35))))
  size <- round(size * 20000 / sum(size)) # about 20,000 people
  cl <- rep(seq_len(M), size)
  u <- rnorm(M, 0, 0.8) # cluster effect on the log odds
  v <- rnorm(M, 0, 0.5) # cluster part of the slope of x1
  a <- rnorm(M) # cluster part of x1
  x2c <- rnorm(M) # a cluster-level covariate
  N <- length(cl)
  x1 <- 0.6 * a[cl] + 0.8 * rnorm(N)
  x2 <- x2c[cl]
  x3 <- rbinom(N, 1, 0.4)
  eta <- -1 + (0.5 + v[cl]) * x1 + 0.4 * x2 - 0.5 * x3 + u[cl]
  y <- rbinom(N, 1, plogis(eta))
  # Size measure for PPS: grows with the cluster effect.
  z <- size * exp(0.7 * u + rnorm(M, 0, 0.3))
  list(people = data.frame(cluster = cl, y = y, x1 = x1, x2 = x2, x3 = x3),
       size = size, z = z, u = u, M = M, N = N)
}
pop <- make_population()
fml <- y ~ x1 + x2 + x3
census <- coef(glm(fml, family = binomial, data = pop$people))
rows_of <- split(seq_len(pop$N), pop$people$cluster)
p_sel <- pop$z / sum(pop$z)

## One sample and its intervals -------------------------------------------
draw_sample <- function(seed) {
  set.seed(seed)
  psu <- sample.int(pop$M, n_clusters_sample, replace = TRUE, prob = p_sel)
  parts <- lapply(seq_along(psu), function(k) {
    c <- psu[k]
    r <- rows_of[[c]]
    take <- if (length(r) <= m_within) r else r[sample.int(length(r), m_within)]
    d <- pop$people[take, ]
    d$psu <- k # a cluster drawn twice is two PSUs
    d$wt <- (length(r) / length(take)) / (n_clusters_sample * p_sel[c])
    d
  })
  do.call(rbind, parts)
}

one_sample <- function(r) {
  s <- draw_sample(10000L + r)
  des <- svydesign(ids = ~psu, weights = ~wt, data = s)
  out <- list()
  sv <- svyglm(fml, design = des, family = quasibinomial())
  z <- stats::qnorm
  for (lv in levels_cov) {
    # svyglm's own confint(): Wald with t quantiles on its residual degrees
    # of freedom (PSUs - strata - coefficients + 1).
    ci <- confint(sv, level = lv)
    out[[length(out) + 1L]] <- data.frame(method = "svyglm", level = lv,
      coef = names(census), lo = ci[, 1], hi = ci[, 2], est = coef(sv),
      sd = SE(sv), ok = TRUE)
    # The same standard errors with normal quantiles, the widths that the
    # posterior intervals aim at.
    h <- z(1 - (1 - lv) / 2) * SE(sv)
    out[[length(out) + 1L]] <- data.frame(method = "svyglm_normal", level = lv,
      coef = names(census), lo = coef(sv) - h, hi = coef(sv) + h,
      est = coef(sv), sd = SE(sv), ok = TRUE)
  }
  res_df <- sv$df.residual
  for (a in c("none", "curvature", "magnitude")) {
    fit <- tryCatch(kavro_logit(fml, design = des, adjust = a, sampler = sampler,
                                chains = chains, burn_in = burn_in,
                                n_iter = n_iter, seed = r, progress = FALSE),
                    error = function(e) conditionMessage(e))
    for (lv in levels_cov) {
      if (is.character(fit)) {
        out[[length(out) + 1L]] <- data.frame(method = a, level = lv,
          coef = names(census), lo = NA, hi = NA, est = NA, sd = NA, ok = FALSE)
        next
      }
      ci <- confint(fit, level = lv)
      dr <- as.array(fit)
      out[[length(out) + 1L]] <- data.frame(method = a, level = lv,
        coef = names(census), lo = ci[, 1], hi = ci[, 2], est = coef(fit),
        sd = apply(dr, 3, stats::sd), ok = TRUE)
    }
  }
  res <- do.call(rbind, out)
  res$sample <- r
  res$n <- nrow(s)
  res$df <- res_df
  if (r %% 50 == 0) message(format(Sys.time(), "%H:%M:%S "), "sample ", r)
  res
}

t0 <- proc.time()[["elapsed"]]
res <- if (cores > 1L) {
  parallel::mclapply(seq_len(n_samples), one_sample, mc.cores = cores)
} else {
  lapply(seq_len(n_samples), one_sample)
}
res <- do.call(rbind, res)
elapsed <- proc.time()[["elapsed"]] - t0
rownames(res) <- NULL
res$truth <- census[res$coef]
res$cover <- res$lo <= res$truth & res$truth <= res$hi
res$width <- res$hi - res$lo

## Summaries ----------------------------------------------------------------
methods <- c("none", "curvature", "magnitude", "svyglm", "svyglm_normal")
coefs <- names(census)
pct <- function(x) sprintf("%.1f", 100 * x)
cov_cell <- function(x) {
  x <- x[!is.na(x)]
  p <- mean(x)
  sprintf("%s (%s)", pct(p), pct(sqrt(p * (1 - p) / length(x))))
}
sv_width <- with(res[res$method == "svyglm", ],
                 tapply(width, list(sample, coef, level), identity))
rows <- list()
for (m in methods) {
  for (k in c(coefs, "all")) {
    sel <- res$method == m & (k == "all" | res$coef == k)
    d <- res[sel, ]
    w95 <- d[d$level == 0.95, ]
    ratio <- w95$width / sv_width[cbind(as.character(w95$sample), w95$coef, "0.95")]
    sd90 <- d[d$level == 0.90, ]
    rows[[length(rows) + 1L]] <- data.frame(
      method = m, coefficient = if (k == "all") "**all**" else k,
      cover_90 = cov_cell(d$cover[d$level == 0.90]),
      cover_95 = cov_cell(d$cover[d$level == 0.95]),
      width_ratio_95 = sprintf("%.3f", mean(ratio, na.rm = TRUE)),
      bias_over_se = if (k == "all") "" else
        sprintf("%+.3f", mean(sd90$est - sd90$truth, na.rm = TRUE) /
                  stats::sd(sd90$est, na.rm = TRUE)),
      failed = sum(!d$ok[d$level == 0.95]))
  }
}
tab <- do.call(rbind, rows)
table_md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
# Unweighted fits show how informative the selection is.
unw <- t(sapply(seq_len(min(n_samples, 50L)), function(r) {
  coef(glm(fml, family = binomial, data = draw_sample(10000L + r)))
}))
fails <- unique(res[!res$ok, c("method", "sample")])

lines <- c(
  "# Validation: coverage of the census coefficients", "",
  sprintf("Run %s, R %s, Kavro %s, survey %s; sampler \"%s\"; %d samples in %.0f s (%d process%s).%s",
          format(Sys.time(), "%Y-%m-%d"), getRversion(), packageVersion("Kavro"),
          packageVersion("survey"), sampler, n_samples, elapsed, cores,
          if (cores > 1L) "es" else "",
          if (smoke) " SMOKE RUN: too few samples to mean anything." else ""), "",
  "Written by `bench/validation.R`.", "",
  "## Set-up", "",
  sprintf(paste("Finite population: N = %s people in %d clusters (sizes %d to %d).",
                "Log odds -1 + (0.5 + v_c) x1 + 0.4 x2 - 0.5 x3 + u_c with a cluster",
                "effect u_c ~ N(0, 0.8^2) and a cluster-varying slope v_c ~ N(0, 0.5^2);",
                "x1 = 0.6 a_c + 0.8 e (half its variance between clusters), x2 a",
                "cluster-level N(0, 1), x3 Bernoulli(0.4)."),
          format(pop$N, big.mark = ","), pop$M, min(pop$size), max(pop$size)), "",
  sprintf(paste("Sample: %d clusters drawn with replacement with probability",
                "proportional to size x exp(0.7 u_c + N(0, 0.3^2)), so clusters with a",
                "high cluster effect are drawn more often; %d people by simple random",
                "sampling in each draw (about %d rows). Weights: inverse selection",
                "probabilities; design `svydesign(ids = ~psu, weights = ~wt)` (with-",
                "replacement variance). A cluster drawn twice counts as two PSUs."),
          n_clusters_sample, m_within, round(mean(res$n))), "",
  sprintf(paste("Fits: `kavro_logit(y ~ x1 + x2 + x3, design = , adjust = , sampler = \"%s\")`",
                "with the default prior (sd 10), %d chains of %d + %d iterations, posterior quantile",
                "intervals from `confint()`; `svyglm(family = quasibinomial())` Wald",
                "intervals from its `confint()` (\"svyglm\": t quantiles on its residual",
                "degrees of freedom, %s here) and the same standard errors with normal",
                "quantiles (\"svyglm_normal\", the widths the posterior intervals aim at)."),
          sampler, chains, burn_in, n_iter, paste(unique(res$df), collapse = ", ")), "",
  "Census coefficients (unweighted `glm()` on all N people) and, to show the",
  "selection is informative, the mean of unweighted `glm()` fits to the first",
  sprintf("%d samples:", nrow(unw)), "",
  table_md(data.frame(coefficient = coefs,
                      census = sprintf("%.4f", census),
                      generating = c("-1", "0.5", "0.4", "-0.5"),
                      unweighted_sample_mean = sprintf("%.4f", colMeans(unw)))), "",
  "## Coverage", "",
  paste("Coverage in percent (Monte Carlo standard error in brackets);",
        "width_ratio_95: mean over samples of the 95% interval's width over",
        "svyglm's; bias_over_se: mean (estimate - census) over the spread of",
        "the estimates (posterior mean for Kavro); failed: samples where the",
        "fit stopped with an error. \"all\" pools the coefficients (their",
        "intervals are not independent, so its standard error is too small)."), "",
  table_md(tab), "")
if (nrow(fails)) {
  lines <- c(lines, "Failed fits:", "",
             paste0("- ", fails$method, ", sample ", fails$sample), "")
}
writeLines(lines, out_path)
cat(lines, sep = "\n")
if (smoke) cat("smoke run written to", out_path, "\n")
