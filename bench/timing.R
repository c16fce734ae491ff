# Timing helpers for the benchmarks (sourced by bench/run.R; other bench
# scripts may source it too).
#
# Every contender is a function f(m) that runs m iterations (or m calls) and
# returns the seconds it took. A run of m iterations costs
#   T(m) = setup + m * c,
# so the per-iteration cost is c = (T(2m) - T(m)) / m, whatever the set-up
# (a formula, a model matrix, argument checks, allocating the draws). This
# is the only place that arithmetic lives.
per_iteration <- function(t_m, t_2m, m) (t_2m - t_m) / m

# Stops unless per_iteration() recovers known per-iteration costs from
# synthetic timings with known set-ups (a small and a large set-up against
# the per-iteration cost, and none).
check_per_iteration <- function() {
  setup <- c(0.031, 0.45, 0, 2e-6)
  cost <- c(180e-6, 1.8e-3, 2e-8, 1e-5)
  m <- c(2000, 300, 1e5, 7)
  got <- per_iteration(setup + m * cost, setup + 2 * m * cost, m)
  bad <- abs(got - cost) > 1e-9 * cost
  if (any(bad)) {
    stop(paste(sprintf("per_iteration() gives %g s for a per-iteration cost of %g s (set-up %g s, m = %g)",
                       got[bad], cost[bad], setup[bad], m[bad]), collapse = "; "),
         call. = FALSE)
  }
  invisible(TRUE)
}

# Run length for f: long enough that the variable part, c * m, takes at
# least `target` seconds and at least `setup_factor` times f's set-up, so
# the difference of two run lengths does not drown in the machine's drift.
# Set-up and per-iteration cost are estimated from a run of 1 iteration
# and a run whose variable part is clearly longer than the set-up.
run_length <- function(f, target, setup_factor = 10, m_max = 1e6) {
  t1 <- min(timed_call(f, 1L), timed_call(f, 1L))
  m <- 1L
  t <- t1
  while (t < 2 * t1 + 0.25 * target && m < m_max) {
    m <- as.integer(min(m_max, m * 4))
    t <- timed_call(f, m)
  }
  cost <- if (m > 1L && t > t1) (t - t1) / (m - 1) else t / m
  setup <- max(t1 - cost, 0)
  as.integer(min(m_max, max(1, ceiling(max(target, setup_factor * setup) / cost))))
}

# f(m), after a garbage collection, so that no contender pays for the
# garbage another left behind.
timed_call <- function(f, m) {
  invisible(gc())
  f(m)
}

# Times the contenders fs (a named list of functions f(m)) interleaved over
# `rounds` rounds. In each round every contender runs m and 2m iterations
# back to back (alternating which comes first from round to round).
# Returns list(per_iter = rounds x contenders matrix of seconds per
# iteration, raw = data frame of every timing, m = run lengths).
race <- function(fs, target, rounds, setup_factor = 10, m_max = 1e6) {
  m <- vapply(fs, run_length, integer(1), target = target,
              setup_factor = setup_factor, m_max = m_max)
  per_iter <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  raw <- vector("list", rounds * length(fs))
  progress("  run lengths: ", paste(names(m), m, sep = " = ", collapse = ", "))
  for (r in seq_len(rounds)) {
    for (k in seq_along(fs)) {
      if (r %% 2 == 1) {
        t_m <- timed_call(fs[[k]], m[[k]]); t_2m <- timed_call(fs[[k]], 2L * m[[k]])
      } else {
        t_2m <- timed_call(fs[[k]], 2L * m[[k]]); t_m <- timed_call(fs[[k]], m[[k]])
      }
      per_iter[r, k] <- per_iteration(t_m, t_2m, m[[k]])
      raw[[(r - 1) * length(fs) + k]] <- data.frame(
        contender = names(fs)[k], round = r, m = m[[k]], t_m = t_m, t_2m = t_2m,
        per_iter = per_iter[r, k])
    }
  }
  list(per_iter = per_iter, raw = do.call(rbind, raw), m = m)
}

# The spread reported beside every median: the quartiles over the rounds
# (the extremes would show little but the one round another job hit).
spread <- function(x) unname(stats::quantile(x, c(0.25, 0.75), type = 7))
spread_names <- c("q1", "q3")

# Median and spread of a per-round ratio, formatted, as three columns.
ratio_cols <- function(x, name, digits = 2) {
  s <- spread(x)
  out <- data.frame(sprintf("%.*f", digits, stats::median(x)),
                    sprintf("%.*f", digits, s[1]), sprintf("%.*f", digits, s[2]))
  names(out) <- c(name, paste0(name, "_", spread_names))
  out
}

# Whether a per-round ratio meets a target ("<=" or ">=" the bound), judged
# on the median, and whether its spread crosses the bound.
verdict <- function(x, op, bound) {
  ok <- function(v) if (op == "<=") v <= bound else v >= bound
  s <- spread(x)
  crosses <- ok(s[1]) != ok(s[2])
  paste0(if (ok(stats::median(x))) "met" else "not met",
         if (crosses) " (spread crosses)" else "")
}

progress <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

fmt_n <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

table_md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(as.matrix(df), 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
}

# Simulated logistic data, the same in every benchmark script.
simulate <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  beta <- rnorm(p, sd = 1 / sqrt(p))
  y <- as.numeric(runif(n) < plogis(drop(X %*% beta)))
  list(X = X, y = y, w = rep(1, n), beta = beta, n = n, p = p)
}

# The sampler's inputs for the identity map on simulated data `d`: a weak
# prior, a start at the maximum and a 2.38 / sqrt(p) proposal from glm's
# covariance.
sampler_problem <- function(d) {
  p <- d$p
  fit <- glm.fit(d$X, d$y, family = binomial())
  cov <- chol2inv(qr.R(fit$qr))
  list(I = diag(1, p), zero = numeric(p), prior_prec = diag(0.01, p),
       cov = cov, L = t(chol(cov)) * (2.38 / sqrt(p)), init = unname(fit$coefficients))
}
