# Benchmarks, run by hand from the repository root:
#   Rscript bench/run.R                    # full grid, writes bench/results.md
#   KAVRO_BENCH_SMOKE=1 Rscript bench/run.R  # tiny sizes: checks it still runs
# Competitors are timed in one process, interleaved round by round; the
# tables give medians over the rounds and ratios between them.
suppressPackageStartupMessages({
  library(Kavro)
  library(Rcpp)
})
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
# The floors are built with the package's own flags (see configure).
Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off -fvect-cost-model=dynamic")
sourceCpp(file.path(here, "floors.cpp"), cacheDir = file.path(tempdir(), "floors"))
out_path <- if (smoke) tempfile(fileext = ".md") else file.path(here, "results.md")
rounds <- if (smoke) 1L else 7L
budget <- if (smoke) 0.001 else 0.15 # seconds per measurement

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
elapsed <- function() proc.time()[["elapsed"]]

# Seconds per call of f, with reps chosen so that one measurement takes
# about `budget` seconds.
calibrate <- function(f) {
  t0 <- elapsed(); f(); one <- max(elapsed() - t0, 1e-6)
  max(1L, as.integer(ceiling(budget / one)))
}
# fs: named list of functions of no argument, interleaved over the rounds.
# Functions named floor* time themselves (leaving out their set-up) and
# return seconds per call; the others are timed here.
race <- function(fs) {
  reps <- lapply(fs, calibrate)
  times <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    for (k in seq_along(fs)) {
      t0 <- elapsed()
      own <- 0
      for (i in seq_len(reps[[k]])) own <- own + fs[[k]]()
      times[r, k] <- if (startsWith(names(fs)[k], "floor")) own / reps[[k]] else
        (elapsed() - t0) / reps[[k]]
    }
  }
  apply(times, 2, stats::median)
}
us <- function(s) sprintf("%.1f", s * 1e6)
ratio <- function(a, b) sprintf("%.2f", a / b)
table_md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
simulate <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  beta <- rnorm(p, sd = 1 / sqrt(p))
  y <- as.numeric(runif(n) < plogis(drop(X %*% beta)))
  list(X = X, y = y, w = rep(1, n), beta = beta, n = n, p = p)
}
log1pexp_r <- function(eta) pmax(eta, 0) + log1p(exp(-abs(eta)))

lines <- c("# Kavro benchmarks", "",
           sprintf("Run %s on %s, R %s, %s; %d interleaved rounds, medians.",
                   format(Sys.time(), "%Y-%m-%d"), Sys.info()[["machine"]],
                   getRversion(), gsub("\\s+", " ", system("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2", intern = TRUE)),
                   rounds), "")

## cpp_logpl against its floor -------------------------------------------
grid <- if (smoke) expand.grid(n = 300, p = c(5, 20)) else
  expand.grid(n = c(1e3, 1e5, 1e6), p = c(5, 20, 100))
rows <- list()
for (g in seq_len(nrow(grid))) {
  d <- simulate(grid$n[g], grid$p[g])
  theta <- d$beta
  eta <- drop(d$X %*% theta)
  floor_reps <- max(1L, as.integer(2e6 / d$n))
  t <- race(list(
    kavro = function() { cpp_logpl(d$X, d$y, d$w, theta); 0 },
    floor = function() floor_logpl(d$X, eta, floor_reps)))
  rows[[g]] <- data.frame(n = format(d$n, scientific = FALSE, big.mark = ","),
                          p = d$p, cpp_logpl_us = us(t[["kavro"]]),
                          floor_us = us(t[["floor"]]),
                          ns_per_row = sprintf("%.1f", t[["kavro"]] / d$n * 1e9),
                          ratio_to_floor = ratio(t[["kavro"]], t[["floor"]]))
  rm(d, eta); invisible(gc())
}
lines <- c(lines, "## cpp_logpl against its floor", "",
           "Floor: the same exp and log1p calls on the same linear predictors at independent throughput, plus one streaming pass over X.", "",
           table_md(do.call(rbind, rows)), "")

## cpp_adjpl_batch --------------------------------------------------------
grid <- if (smoke) data.frame(n = 300, p = 4, K = 8) else
  data.frame(n = 1e4, p = c(10, 50), K = 64)
rows <- list()
for (g in seq_len(nrow(grid))) {
  d <- simulate(grid$n[g], grid$p[g])
  p <- d$p; K <- grid$K[g]
  set.seed(2)
  thetas <- matrix(rnorm(K * p, sd = 0.2), K, p)
  W <- diag(1, p) + matrix(rnorm(p * p, sd = 0.05), p)
  center <- rnorm(p, sd = 0.1); offset <- rnorm(p, sd = 0.1)
  adj <- t(offset + W %*% (t(thetas) - center))
  t <- race(list(
    batch = function() { cpp_adjpl_batch(d$X, d$y, d$w, thetas, W, center, offset, FALSE); 0 },
    batch_grad = function() { cpp_adjpl_batch(d$X, d$y, d$w, thetas, W, center, offset, TRUE); 0 },
    calls = function() { for (k in seq_len(K)) cpp_logpl(d$X, d$y, d$w, adj[k, ]); 0 }))
  rows[[g]] <- data.frame(n = d$n, p = p, K = K, batch_ms = sprintf("%.2f", t[["batch"]] * 1e3),
                          batch_grad_ms = sprintf("%.2f", t[["batch_grad"]] * 1e3),
                          K_calls_ms = sprintf("%.2f", t[["calls"]] * 1e3),
                          speedup_vs_calls = ratio(t[["calls"]], t[["batch"]]),
                          grad_over_plain = ratio(t[["batch_grad"]], t[["batch"]]))
}
lines <- c(lines, "## cpp_adjpl_batch", "",
           "Against K calls of cpp_logpl at the same adjusted parameters.", "",
           table_md(do.call(rbind, rows)), "")

## cpp_rwm_adjpl per iteration --------------------------------------------
grid <- if (smoke) data.frame(n = 300, p = 3) else
  data.frame(n = c(1e3, 1e4, 1e4, 1e5), p = c(5, 10, 50, 10))
rows <- list()
for (g in seq_len(nrow(grid))) {
  d <- simulate(grid$n[g], grid$p[g])
  p <- d$p
  I <- diag(1, p); zero <- numeric(p)
  prior_prec <- diag(0.01, p)
  fit <- glm.fit(d$X, d$y, family = binomial())
  cov <- chol2inv(qr.R(fit$qr))
  L <- t(chol(cov)) * (2.38 / sqrt(p))
  init <- unname(fit$coefficients)
  iters <- if (smoke) 20L else as.integer(max(200, min(20000, 0.2 / (d$n * p * 2e-9 + d$n * 12e-9))))
  logpost <- function(b) {
    eta <- drop(d$X %*% b)
    sum((d$y * eta - log1pexp_r(eta)) * d$w) - 0.5 * sum(b * (prior_prec %*% b))
  }
  r_loop <- function(m) {
    cur <- init; lp <- logpost(cur)
    for (it in seq_len(m)) {
      prop <- cur + drop(L %*% rnorm(p))
      lp_prop <- logpost(prop)
      if (lp_prop - lp > log(runif(1))) { cur <- prop; lp <- lp_prop }
    }
    cur
  }
  fs <- list(
    kavro = function() { cpp_rwm_adjpl(d$X, d$y, d$w, I, zero, zero, 1, zero,
                                       prior_prec, init, L, 0L, iters, 1L); 0 },
    floor = function() floor_rwm(d$X, d$y, d$w, init, iters) * iters,
    r_loop = function() { r_loop(iters); 0 })
  if (have("mcmc")) {
    fs$metrop_short <- function() { mcmc::metrop(logpost, init, nbatch = iters, scale = L); 0 }
    fs$metrop_long <- function() { mcmc::metrop(logpost, init, nbatch = 2L * iters, scale = L); 0 }
  }
  if (have("MCMCpack")) {
    dat <- data.frame(y = d$y, d$X)
    form <- stats::as.formula(paste("y ~ 0 +", paste(names(dat)[-1], collapse = " + ")))
    mcmclogit <- function(m) suppressWarnings(MCMCpack::MCMClogit(
      form, data = dat, burnin = 0, mcmc = m, thin = 1, tune = 1,
      V = cov * (2.38^2 / p), b0 = 0, B0 = 0.01, beta.start = init, verbose = 0))
    fs$mcmclogit_short <- function() { mcmclogit(iters); 0 }
    fs$mcmclogit_long <- function() { mcmclogit(2L * iters); 0 }
  }
  t <- race(fs) / iters
  # Fixed set-up costs (MCMClogit's formula and model matrix, metrop's
  # checks) cancel in the difference of two run lengths.
  if (have("mcmc")) t[["metrop"]] <- t[["metrop_long"]] * 2 - t[["metrop_short"]]
  if (have("MCMCpack")) t[["mcmclogit"]] <- t[["mcmclogit_long"]] * 2 - t[["mcmclogit_short"]]
  col <- function(name) if (name %in% names(t)) us(t[[name]]) else "n/a"
  speed <- function(name) if (name %in% names(t)) ratio(t[[name]], t[["kavro"]]) else "n/a"
  rows[[g]] <- data.frame(n = format(d$n, scientific = FALSE, big.mark = ","), p = p,
                          kavro_us = col("kavro"), floor_us = col("floor"),
                          kavro_over_floor = ratio(t[["kavro"]], t[["floor"]]),
                          MCMClogit_us = col("mcmclogit"), x_vs_MCMClogit = speed("mcmclogit"),
                          metrop_us = col("metrop"), x_vs_metrop = speed("metrop"),
                          R_loop_us = col("r_loop"), x_vs_R_loop = speed("r_loop"))
}
lines <- c(lines, "## cpp_rwm_adjpl, microseconds per iteration", "",
           "x_vs_*: how many times faster Kavro is. Floor: p norm_rand calls plus one kernel evaluation. MCMClogit: same data, prior and proposal covariance, identity map. MCMClogit and metrop have their set-up removed by timing two run lengths. metrop and the R loop use a vectorised R log density.", "",
           table_md(do.call(rbind, rows)), "")

## memory -------------------------------------------------------------------
d <- simulate(if (smoke) 300 else 1e4, 10)
n_iter <- if (smoke) 100L else 20000L
invisible(gc(reset = TRUE))
before <- gc()[, 6]
res <- cpp_rwm_adjpl(d$X, d$y, d$w, diag(10), numeric(10), numeric(10), 1,
                     numeric(10), diag(0.01, 10), numeric(10), diag(0.05, 10),
                     0L, n_iter, 1L)
peak <- sum(gc()[, 6] - before)
lines <- c(lines, "## Memory", "",
           sprintf("A sampler run of %d iterations at p = 10: R's peak memory rose by %.1f MB; the draws matrix is %.1f MB.",
                   n_iter, peak, object.size(res$draws) / 2^20), "")

writeLines(lines, out_path)
cat(lines, sep = "\n")
