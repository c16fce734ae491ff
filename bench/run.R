# Benchmarks, run by hand from the repository root:
#   Rscript bench/run.R                      # full grid: bench/results.md
#                                            # and bench/raw-timings.csv
#   KAVRO_BENCH_SMOKE=1 Rscript bench/run.R  # tiny sizes: checks it still runs
# KAVRO_BENCH_OUT=dir writes the two files there instead; KAVRO_BENCH_ROUNDS
# sets the number of rounds (7).
# Contenders are timed in one process, interleaved round by round. Each
# figure per iteration (or per call) is (T(2m) - T(m)) / m, taken in every
# round (see bench/timing.R); ratios are taken within a round, and the
# tables give their median and spread over the rounds. Contenders from
# packages that are not installed are skipped.
suppressPackageStartupMessages(library(Kavro))
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
root <- dirname(here)
source(file.path(here, "timing.R"))
check_per_iteration() # the set-up removal, on timings whose answer is known

out_dir <- Sys.getenv("KAVRO_BENCH_OUT", if (smoke) tempfile("bench") else here)
dir.create(out_dir, showWarnings = FALSE)
rounds <- if (smoke) 2L else as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", "7"))
target_s <- if (smoke) 0.005 else 0.2 # seconds of variable work per T(m)
setup_factor <- if (smoke) 1 else 10 # and at least this many times the set-up
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
started <- Sys.time()

## The floors, built twice from bench/floors.cpp ---------------------------
sh <- function(cmd, what) {
  out <- suppressWarnings(system(paste(cmd, "2>&1"), intern = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    cat(out, sep = "\n")
    stop(what, " failed", call. = FALSE)
  }
  out
}
r_cmd <- shQuote(file.path(R.home("bin"), "R"))
build_dir <- tempfile("floors")
shlib <- function(dir, name, env = "") {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  writeLines(sprintf('#include "%s"', file.path(here, "floors.cpp")),
             file.path(dir, paste0(name, ".cpp")))
  out <- sh(sprintf("cd %s && %s %s CMD SHLIB -o %s.so %s.cpp", shQuote(dir), env,
                    r_cmd, name, name), paste("building", name))
  dll <- dyn.load(file.path(dir, paste0(name, ".so")))
  list(dll = dll, command = grep(" -c ", out, value = TRUE, fixed = TRUE)[1])
}
# The sampler floor runs the package's kernel, so it is built as the
# package is: configure writes src/Makevars (here into a copy, so the
# checkout is left alone), R CMD SHLIB reads it and R's own CXXFLAGS.
pkg_dir <- file.path(build_dir, "pkg")
dir.create(file.path(pkg_dir, "src"), recursive = TRUE)
invisible(file.copy(file.path(root, "configure"), pkg_dir))
invisible(file.copy(file.path(root, "src", "Makevars.in"), file.path(pkg_dir, "src")))
invisible(sh(sprintf("cd %s && R_HOME=%s sh ./configure", shQuote(pkg_dir), shQuote(R.home())),
   "configure"))
pkg_floors <- shlib(file.path(pkg_dir, "src"), "floors_pkg")
# The hardware floors: the best this CPU does, -O3 -march=native.
hw_dir <- file.path(build_dir, "hw")
dir.create(hw_dir)
writeLines("PKG_CPPFLAGS = -DKAVRO_BENCH_HARDWARE", file.path(hw_dir, "Makevars"))
writeLines("CXXFLAGS = -O3 -march=native", file.path(build_dir, "hw.mk"))
hw_floors <- shlib(hw_dir, "floors_hw",
                   paste0("R_MAKEVARS_USER=", shQuote(file.path(build_dir, "hw.mk"))))
native <- function(lib, name) getNativeSymbolInfo(name, lib$dll)
clock_sym <- native(hw_floors, "bench_clock")
now <- function() .Call(clock_sym)
exp_log1p_sym <- native(hw_floors, "floor_exp_log1p")
read_sym <- native(hw_floors, "floor_read")
rwm_sym <- native(pkg_floors, "floor_rwm")
# f(m) for a piece of R code: the seconds that m runs of it take.
timed <- function(expr_fun) function(m) {
  t0 <- now()
  expr_fun(m)
  now() - t0
}

log1pexp_r <- function(eta) pmax(eta, 0) + log1p(exp(-abs(eta)))
raw <- list()
keep_raw <- function(res, section, n, p, K = NA) {
  raw[[length(raw) + 1L]] <<- cbind(data.frame(section = section, n = n, p = p, K = K), res$raw)
}
targets <- list()
# Records a target for the Targets table; returns the ratio's name when its
# spread crosses the bound, for the table it belongs to.
add_target <- function(name, where, x, op, bound) {
  what <- paste(name, where)
  s <- spread(x)
  targets[[length(targets) + 1L]] <<- data.frame(
    target = paste(what, op, bound), median = sprintf("%.2f", stats::median(x)),
    q1 = sprintf("%.2f", s[1]), q3 = sprintf("%.2f", s[2]),
    min = sprintf("%.2f", min(x)), max = sprintf("%.2f", max(x)), verdict = verdict(x, op, bound))
  if (grepl("crosses", verdict(x, op, bound))) name else NULL
}
marks <- function(x) if (length(x)) paste(x, collapse = "; ") else "-"

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
lines <- c("# Kavro benchmarks", "",
           sprintf("Run %s on %s (%s, %d cores), R %s. %d interleaved rounds; every time per iteration or per call is (T(2m) - T(m)) / m within a round, m chosen so that the variable part takes at least %g s and %g times the contender's set-up. Times are the process's CPU time (other jobs share the machine). Ratios are taken within each round; tables give the median over the rounds and the spread (the quartiles over the rounds) in the _q1 and _q3 columns. Raw timings: `raw-timings.csv`.",
                   format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), Sys.info()[["machine"]],
                   cpu, parallel::detectCores(), getRversion(), rounds, target_s, setup_factor), "",
           "Floors: the exp + log1p and streaming-read floors are built at -O3 -march=native (the best this CPU does):", "",
           paste0("    ", hw_floors$command), "",
           "The sampler floor runs the package's kernel and is built with the package's flags (src/Makevars as configure writes it, and R's CXXFLAGS):", "",
           paste0("    ", pkg_floors$command), "")

## cpp_logpl against the hardware floors -----------------------------------
grid <- if (smoke) expand.grid(n = 300, p = c(5, 20)) else
  expand.grid(n = c(1e3, 1e5, 1e6), p = c(5, 20, 100))
rows <- list()
for (g in seq_len(nrow(grid))) {
  progress("cpp_logpl, n = ", fmt_n(grid$n[g]), ", p = ", grid$p[g])
  d <- simulate(grid$n[g], grid$p[g])
  theta <- d$beta
  eta <- drop(d$X %*% theta)
  res <- race(list(
    kernel = timed(function(m) for (i in seq_len(m)) cpp_logpl(d$X, d$y, d$w, theta)),
    exp_log1p = function(m) .Call(exp_log1p_sym, eta, m),
    read = function(m) .Call(read_sym, d$X, d$y, d$w, m)), target_s / 2, rounds, setup_factor)
  keep_raw(res, "cpp_logpl", d$n, d$p)
  t <- res$per_iter
  over_max <- t[, "kernel"] / pmax(t[, "exp_log1p"], t[, "read"])
  over_sum <- t[, "kernel"] / (t[, "exp_log1p"] + t[, "read"])
  crossing <- NULL
  if (d$n >= 1e5) {
    crossing <- add_target("over_max", sprintf("at n = %s, p = %d", fmt_n(d$n), d$p),
                           over_max, "<=", 1.4)
  }
  ns <- function(k) sprintf("%.1f", stats::median(t[, k]) / d$n * 1e9)
  rows[[g]] <- cbind(data.frame(n = fmt_n(d$n), p = d$p, kernel_ns_per_row = ns("kernel"),
                                exp_log1p_ns_per_row = ns("exp_log1p"),
                                read_ns_per_row = ns("read")),
                     ratio_cols(over_max, "over_max"), ratio_cols(over_sum, "over_sum"),
                     data.frame(spread_crosses_target = marks(crossing)))
  rm(d, eta); invisible(gc())
}
lines <- c(lines, "## cpp_logpl against the hardware floors", "",
           "Per row, medians over the rounds. kernel: one call of cpp_logpl (its fixed cost per call, a few microseconds, counts at n = 1,000). exp_log1p: one exp and one log1p a row at independent throughput. read: one streaming read of X, y and w. over_max and over_sum: the kernel's time over the larger of the two floors and over their sum. Target: over_max <= 1.4 at n >= 100,000.", "",
           table_md(do.call(rbind, rows)), "")

## cpp_adjpl_batch ----------------------------------------------------------
grid <- if (smoke) data.frame(n = 300, p = 4, K = 8) else
  data.frame(n = 1e4, p = c(10, 50), K = 64)
rows <- list()
for (g in seq_len(nrow(grid))) {
  progress("cpp_adjpl_batch, n = ", fmt_n(grid$n[g]), ", p = ", grid$p[g])
  d <- simulate(grid$n[g], grid$p[g])
  p <- d$p; K <- grid$K[g]
  set.seed(2)
  thetas <- matrix(rnorm(K * p, sd = 0.2), K, p)
  W <- diag(1, p) + matrix(rnorm(p * p, sd = 0.05), p)
  center <- rnorm(p, sd = 0.1); offset <- rnorm(p, sd = 0.1)
  adj <- t(offset + W %*% (t(thetas) - center))
  res <- race(list(
    batch = timed(function(m) for (i in seq_len(m))
      cpp_adjpl_batch(d$X, d$y, d$w, thetas, W, center, offset, FALSE)),
    batch_grad = timed(function(m) for (i in seq_len(m))
      cpp_adjpl_batch(d$X, d$y, d$w, thetas, W, center, offset, TRUE)),
    calls = timed(function(m) for (i in seq_len(m)) for (k in seq_len(K))
      cpp_logpl(d$X, d$y, d$w, adj[k, ]))), target_s / 2, rounds, setup_factor)
  keep_raw(res, "cpp_adjpl_batch", d$n, p, K)
  t <- res$per_iter
  ms <- function(k) sprintf("%.2f", stats::median(t[, k]) * 1e3)
  rows[[g]] <- cbind(data.frame(n = fmt_n(d$n), p = p, K = K, batch_ms = ms("batch"),
                                batch_grad_ms = ms("batch_grad"), K_calls_ms = ms("calls")),
                     ratio_cols(t[, "calls"] / t[, "batch"], "speedup_vs_calls"),
                     ratio_cols(t[, "batch_grad"] / t[, "batch"], "grad_over_plain"))
}
lines <- c(lines, "## cpp_adjpl_batch", "",
           "Milliseconds per call, medians. speedup_vs_calls: K calls of cpp_logpl at the same adjusted parameters over one batch call. grad_over_plain: the batch with gradients over the batch without.", "",
           table_md(do.call(rbind, rows)), "")

## cpp_rwm_adjpl per iteration ------------------------------------------------
grid <- if (smoke) data.frame(n = 300, p = 3) else
  data.frame(n = c(1e3, 1e4, 1e4, 1e5), p = c(5, 10, 50, 10))
rows_us <- rows <- unstable <- list()
for (g in seq_len(nrow(grid))) {
  progress("cpp_rwm_adjpl, n = ", fmt_n(grid$n[g]), ", p = ", grid$p[g])
  d <- simulate(grid$n[g], grid$p[g])
  p <- d$p
  sp <- sampler_problem(d)
  I <- sp$I; zero <- sp$zero; prior_prec <- sp$prior_prec; L <- sp$L
  cov <- sp$cov
  init <- sp$init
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
    kavro = timed(function(m) cpp_rwm_adjpl(d$X, d$y, d$w, I, zero, zero, 1, zero,
                                            prior_prec, init, L, 0L, m, 1L)),
    floor = function(m) .Call(rwm_sym, d$X, d$y, d$w, init, m),
    r_loop = timed(r_loop))
  if (have("mcmc")) {
    fs$metrop <- timed(function(m) mcmc::metrop(logpost, init, nbatch = m, scale = L))
  }
  if (have("MCMCpack")) {
    dat <- data.frame(y = d$y, d$X)
    form <- stats::as.formula(paste("y ~ 0 +", paste(names(dat)[-1], collapse = " + ")))
    # Same data, prior (mean 0, precision 0.01) and proposal covariance.
    fs$MCMClogit <- timed(function(m) suppressWarnings(MCMCpack::MCMClogit(
      form, data = dat, burnin = 0, mcmc = m, thin = 1, tune = 1,
      V = cov * (2.38^2 / p), b0 = 0, B0 = 0.01, beta.start = init, verbose = 0)))
  }
  res <- race(fs, target_s, rounds, setup_factor, m_max = 1e5)
  keep_raw(res, "cpp_rwm_adjpl", d$n, p)
  t <- res$per_iter
  # A contender whose run of 2m iterations took no longer than its run of m
  # in some round varies more from run to run than m iterations cost: its
  # figures would mean nothing, so they are left out and the rounds counted.
  shaky <- colSums(t <= 0)
  for (k in names(shaky)[shaky > 0]) {
    unstable[[length(unstable) + 1L]] <- sprintf("%s at n = %s, p = %d (%d of %d rounds)",
                                                 k, fmt_n(d$n), p, shaky[[k]], rounds)
  }
  ok <- function(k) k %in% colnames(t) && shaky[[k]] == 0 && shaky[["kavro"]] == 0
  us <- function(k) {
    if (!(k %in% colnames(t))) return("n/a")
    if (shaky[[k]] > 0) return("unstable")
    sprintf("%.1f", stats::median(t[, k]) * 1e6)
  }
  vs <- function(k, name) {
    if (ok(k)) return(ratio_cols(t[, k] / t[, "kavro"], name))
    out <- as.data.frame(as.list(rep(if (k %in% colnames(t)) "unstable" else "n/a", 3)))
    names(out) <- c(name, paste0(name, "_", spread_names))
    out
  }
  over_floor <- t[, "kavro"] / t[, "floor"]
  crossing <- add_target("kavro_over_floor", sprintf("at n = %s, p = %d", fmt_n(d$n), p),
                         over_floor, "<=", 1.1)
  if (d$n == 1e4 && p == 10 && "MCMClogit" %in% colnames(t)) {
    crossing <- c(crossing, add_target("x_vs_MCMClogit", "at n = 10,000, p = 10",
                                       t[, "MCMClogit"] / t[, "kavro"], ">=", 1.6))
  }
  rows_us[[g]] <- data.frame(n = fmt_n(d$n), p = p, kavro_us = us("kavro"),
                             floor_us = us("floor"), MCMClogit_us = us("MCMClogit"),
                             metrop_us = us("metrop"), R_loop_us = us("r_loop"))
  rows[[g]] <- cbind(data.frame(n = fmt_n(d$n), p = p), vs("MCMClogit", "x_vs_MCMClogit"),
                     vs("metrop", "x_vs_metrop"), vs("r_loop", "x_vs_R_loop"),
                     ratio_cols(over_floor, "kavro_over_floor"),
                     data.frame(spread_crosses_target = marks(crossing)))
}
lines <- c(lines, "## cpp_rwm_adjpl per iteration", "",
           "x_vs_*: how many times faster Kavro's sampler is per iteration. kavro_over_floor: Kavro's sampler over its floor (p norm_rand calls and one kernel evaluation). MCMClogit: same data, prior and proposal covariance, identity map. metrop and the R loop use a vectorised R log density. Targets: x_vs_MCMClogit >= 1.6 at n = 10,000, p = 10; kavro_over_floor <= 1.1.", "",
           table_md(do.call(rbind, rows)), "",
           "Microseconds per iteration, medians over the rounds:", "",
           table_md(do.call(rbind, rows_us)), "",
           if (length(unstable)) c(paste0("unstable: T(2m) <= T(m) in some rounds, so the run-to-run variation exceeded the cost of m iterations; left out: ",
                                          paste(unlist(unstable), collapse = "; "), "."), ""))

## targets ------------------------------------------------------------------
lines <- c(lines, "## Targets", "",
           "Judged on the median; \"spread crosses\" when the quartiles over the rounds fall on both sides of the bound. min and max: the extreme rounds.", "",
           table_md(do.call(rbind, targets)), "")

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
           sprintf("A sampler run of %s iterations at p = 10: R's peak memory rose by %.1f MB; the draws matrix is %.1f MB.",
                   fmt_n(n_iter), peak, object.size(res$draws) / 2^20), "",
           sprintf("Whole run: %.0f s (%.0f s of CPU).",
                   as.numeric(difftime(Sys.time(), started, units = "secs")),
                   sum(proc.time()[c(1, 2)])))

raw <- do.call(rbind, raw)
raw$n <- as.integer(raw$n)
utils::write.csv(raw, file.path(out_dir, "raw-timings.csv"), row.names = FALSE)
writeLines(lines, file.path(out_dir, "results.md"))
cat(lines, sep = "\n")
