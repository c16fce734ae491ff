test_that("the chain is the reference chain, deviate for deviate", {
  # n, p, seed, burn_in, n_iter, thin, max_depth. The last case caps the
  # trees at two doublings, which the default depth never reaches here.
  cases <- list(p1 = c(15, 1, 1, 8, 12, 1, 10), p2 = c(20, 2, 2, 6, 10, 3, 10),
                p5 = c(25, 5, 3, 5, 8, 2, 10), no_rows = c(0, 2, 4, 5, 10, 1, 10),
                no_params = c(10, 0, 5, 3, 4, 1, 10),
                capped = c(20, 2, 6, 4, 8, 1, 2))
  for (name in names(cases)) {
    k <- cases[[name]]
    m <- make_nuts_model(k[1], k[2], seed = k[3])
    control <- replace(nuts_control, 1, k[7])
    out <- expect_same_nuts(m, nuts_state(numeric(k[2]), 0.5), k[4], k[5],
                            k[6], control, label = name)
    expect_identical(dim(out$stats), as.integer(c(k[5] %/% k[6], 5)),
                     label = name)
  }
  expect_identical(max(out$stats[, "depth"]), 2)
  # A standard normal in x at small step sizes: long trajectories, some of
  # which only the checks across the two halves of a subtree stop (p = 4)
  # or only those across the two parts of a top-level merge (p = 3).
  for (k in list(c(4, 0.25), c(3, 0.2))) {
    m <- make_nuts_model(0, k[1], seed = 1)
    m$prior_prec <- m$metric_chol <- diag(1, k[1])
    m$prior_mean <- m$mode <- numeric(k[1])
    expect_same_nuts(m, nuts_state(numeric(k[1]), k[2]), 0L, 10L,
                     label = paste("standard normal, p =", k[1]))
  }
})

test_that("the record adds up and an idle call returns the state", {
  m <- make_nuts_model(20, 2, seed = 2)
  state <- nuts_state(c(0.3, -0.2), 0.5)
  set.seed(7)
  out <- run_nuts(m, state, 5L, 12L)
  expect_identical(names(out), c("draws", "stats", "accept", "step_size",
                                 "totals", "last"))
  expect_identical(colnames(out$stats),
                   c("accept_stat", "depth", "n_leapfrog", "divergent", "energy"))
  acc <- 0
  for (a in out$stats[, "accept_stat"]) acc <- acc + a
  expect_identical(out$accept, acc / 12)
  # From a fresh state the chain's accept sum is this call's.
  expect_identical(out$last[8], acc)
  expect_identical(out$step_size, exp(out$last[5]))
  expect_identical(out$last[3], 5)
  # A tree of depth d has at most 2^d - 1 steps, and more than 2^(d-1) - 1
  # unless the trajectory stopped in its first doubling.
  st <- out$stats
  expect_true(all(st[, "n_leapfrog"] <= 2^(st[, "depth"] + 1) - 1))
  expect_true(all(st[, "n_leapfrog"] >= 2^st[, "depth"] - 1))
  # No iteration: no deviate, the state comes back as it went in.
  set.seed(7)
  before <- get_seed()
  idle <- run_nuts(m, state, 0L, 0L)
  expect_identical(get_seed(), before)
  expect_identical(idle$last, state)
  expect_identical(idle$accept, NA_real_)
  expect_identical(idle$step_size, exp(log(0.5)))
  expect_identical(dim(idle$draws), c(0L, 2L))
  expect_identical(dim(idle$stats), c(0L, 5L))
})

test_that("a run split in two equals one run, also inside the warm-up", {
  m <- make_nuts_model(20, 3, seed = 8)
  state <- nuts_state(numeric(3), 0.4)
  set.seed(13)
  whole <- run_nuts(m, state, 10L, 12L, 2L)
  seed_whole <- get_seed()
  set.seed(13)
  a <- run_nuts(m, state, 4L, 0L, 2L)
  b <- run_nuts(m, a$last, 6L, 6L, 2L)
  c <- run_nuts(m, b$last, 0L, 6L, 2L)
  expect_identical(a$last[4], 4)
  expect_identical(rbind(b$draws, c$draws), whole$draws)
  expect_identical(rbind(b$stats, c$stats), whole$stats)
  expect_identical(c$last, whole$last)
  expect_identical(c$step_size, whole$step_size)
  expect_identical(get_seed(), seed_whole)
})

test_that("the accept sum runs on across calls in one accumulator", {
  m <- make_nuts_model(20, 3, seed = 8)
  state <- nuts_state(numeric(3), 0.4)
  set.seed(21)
  whole <- run_nuts(m, state, 5L, 23L)
  seed_whole <- get_seed()
  # Calls of 1, 7, 4 and 11 sampling iterations: their means times their
  # lengths, summed, need not give the sum of one call; the state's sum does.
  set.seed(21)
  s <- run_nuts(m, state, 5L, 0L)$last
  expect_identical(s[9], 0)
  for (n in c(1L, 7L, 4L, 11L)) {
    out <- run_nuts(m, s, 0L, n)
    acc <- 0
    for (a in out$stats[, "accept_stat"]) acc <- acc + a
    # Each call's accept is its own mean, whatever the chain's sum.
    expect_identical(out$accept, acc / n)
    s <- out$last
  }
  expect_identical(s, whole$last)
  expect_identical(get_seed(), seed_whole)
  # A chain with a sum already: the reference continues it as well.
  expect_same_nuts(m, replace(state, 9, 1 / 3), 2L, 5L)
})

test_that("the adapted step size stays in its range, clamped", {
  m <- make_nuts_model(20, 2, seed = 4)
  control <- replace(nuts_control, 1, 3)
  # H_bar far below 0 sends log_eps far above log(1e3), far above 0 far
  # below log(1e-8): clamped at each update, as the reference does, and the
  # last state is one the next call takes.
  for (k in list(c(-1e6, log(1e3)), c(1e6, log(1e-8)))) {
    state <- replace(nuts_state(c(0.1, -0.1), 1), 6, k[1])
    out <- expect_same_nuts(m, state, 3L, 2L, control = control)
    expect_identical(out$last[4:5], c(k[2], k[2]))
    expect_identical(out$step_size, exp(k[2]))
    expect_no_error(run_nuts(m, out$last, 1L, 1L, control = control))
  }
})

test_that("a step size far too large diverges at the first step, every time", {
  m <- make_nuts_model(20, 2, seed = 4)
  x0 <- c(0.1, -0.1)
  state <- replace(nuts_state(x0, 0.5), 5, log(1e3))
  out <- expect_same_nuts(m, state, 0L, 6L)
  st <- out$stats
  expect_identical(unname(st[, "divergent"]), rep(1, 6))
  expect_identical(unname(st[, "depth"]), rep(0, 6))
  expect_identical(unname(st[, "n_leapfrog"]), rep(1, 6))
  expect_identical(unname(st[, "accept_stat"]), rep(0, 6))
  expect_identical(out$accept, 0)
  # The chain never moves from x0.
  tg <- ref_nuts_target(m)
  expect_identical(out$draws, matrix(ref_theta(x0, tg), 6, 2, byrow = TRUE))
  # In the warm-up the same divergences shrink the step size.
  warm <- run_nuts(m, nuts_state(x0, 1e3), 20L, 0L)
  expect_lt(warm$last[4], log(1e3))
})

test_that("with no rows the chain samples the Gaussian prior", {
  skip_under_memcheck()
  p <- 2
  m <- make_nuts_model(0, p, seed = 11)
  Sigma <- matrix(c(1, 0.6, 0.6, 2), 2)
  m$prior_mean <- c(0.3, -0.2)
  m$prior_prec <- solve(Sigma)
  # An imperfect metric and a mode off the mean, as from a rough fit.
  m$mode <- c(0.5, 0)
  m$metric_chol <- 1.3 * t(chol(Sigma))
  set.seed(2024)
  draws <- run_nuts(m, nuts_state(numeric(p), 1), 500L, 8000L)$draws
  # Each check allows 4 standard errors estimated by batch means (40 batches
  # of 200 draws, long next to the chain's autocorrelation): with errors
  # close to normal, a false alarm about once in 15,000 per quantity.
  batch_se <- function(v) sd(colMeans(matrix(v, ncol = 40))) / sqrt(40)
  for (j in 1:2) {
    expect_lt(abs(mean(draws[, j]) - m$prior_mean[j]), 4 * batch_se(draws[, j]))
  }
  dev <- sweep(draws, 2, m$prior_mean)
  for (jk in list(c(1, 1), c(2, 2), c(1, 2))) {
    v <- dev[, jk[1]] * dev[, jk[2]]
    expect_lt(abs(mean(v) - Sigma[jk[1], jk[2]]), 4 * batch_se(v))
  }
})

test_that("bad arguments are errors naming the argument and the routine", {
  m <- make_nuts_model(20, 3, seed = 7)
  base <- list(X = m$X, y = m$y, w = m$w, W = m$W, center = m$center,
               offset = m$offset, scale = m$scale, prior_mean = m$prior_mean,
               prior_prec = m$prior_prec, mode = m$mode,
               metric_chol = m$metric_chol, state = nuts_state(numeric(3), 0.5),
               control = nuts_control, burn_in = 3L, n_iter = 4L, thin = 1L)
  at <- function(i, v) function(x) replace(x, i, v)
  short <- function(x) x[-1]
  n0 <- make_nuts_model(0, 3, seed = 7)
  cases <- list(
    list("y", short, "y has 19 elements but X has 20 rows in cpp_nuts_adjpl"),
    list("W", function(x) matrix(0, 2, 4),
         "W has 8 elements but needs 9, as X has 3 columns, in cpp_nuts_adjpl"),
    list("prior_mean", short,
         "prior_mean has 2 elements but X has 3 columns in cpp_nuts_adjpl"),
    list("mode", short, "mode has 2 elements but X has 3 columns in cpp_nuts_adjpl"),
    list("metric_chol", function(x) x[1:2, ],
         "metric_chol has 6 elements but needs 9, as X has 3 columns, in cpp_nuts_adjpl"),
    list("state", short,
         "state has 8 elements but needs 9, as X has 3 columns, in cpp_nuts_adjpl"),
    list("state", function(x) c(x, 0),
         "state has 10 elements but needs 9, as X has 3 columns, in cpp_nuts_adjpl"),
    # A state of format 2, without the accept sum.
    list("state", function(x) x[-9],
         "state has 8 elements but needs 9, as X has 3 columns, in cpp_nuts_adjpl"),
    list("state", at(4, -1),
         "m (state[4], warm-up iterations done) is -1 but must be a whole number >= 0 in cpp_nuts_adjpl"),
    list("state", at(4, 2.5),
         "m (state[4], warm-up iterations done) is 2.5 but must be a whole number >= 0 in cpp_nuts_adjpl"),
    list("state", at(5, NaN),
         "log_eps (state[5]) is NaN but must be between log(1e-8) and log(1e3) in cpp_nuts_adjpl"),
    list("state", at(7, -Inf), "H_bar (state[7]) is -Inf but must be finite in cpp_nuts_adjpl"),
    list("state", at(8, Inf),
         "mu (state[8]) is Inf but must be between log(1e-8) and log(1e4) in cpp_nuts_adjpl"),
    list("control", short, "control has 4 elements but needs 5 in cpp_nuts_adjpl"),
    list("control", at(1, 0),
         "max_depth (control[1]) is 0 but must be a whole number from 1 to 20 in cpp_nuts_adjpl"),
    list("control", at(1, 21),
         "max_depth (control[1]) is 21 but must be a whole number from 1 to 20 in cpp_nuts_adjpl"),
    list("control", at(1, 2.5),
         "max_depth (control[1]) is 2.5 but must be a whole number from 1 to 20 in cpp_nuts_adjpl"),
    list("control", at(2, 1), "delta (control[2]) is 1 but must be in (0, 1) in cpp_nuts_adjpl"),
    list("control", at(2, NA), "delta (control[2]) is NA but must be in (0, 1) in cpp_nuts_adjpl"),
    list("control", at(2, NaN), "delta (control[2]) is NaN but must be in (0, 1) in cpp_nuts_adjpl"),
    list("control", at(3, 0),
         "gamma (control[3]) is 0 but must be positive and finite in cpp_nuts_adjpl"),
    list("control", at(4, -1),
         "t0 (control[4]) is -1 but must be >= 0 and finite in cpp_nuts_adjpl"),
    list("control", at(5, 0.5), "kappa (control[5]) is 0.5 but must be in (0.5, 1] in cpp_nuts_adjpl"),
    list("control", at(5, 1.1), "kappa (control[5]) is 1.1 but must be in (0.5, 1] in cpp_nuts_adjpl"),
    list("burn_in", function(x) -1L, "burn_in is -1 but must be >= 0 in cpp_nuts_adjpl"),
    list("n_iter", function(x) NA_integer_,
         "n_iter is NA but must be a whole number >= 0 in cpp_nuts_adjpl"),
    list("n_iter", function(x) .Machine$integer.max,
         "burn_in + n_iter is 2147483650, more than 2147483647 iterations, in cpp_nuts_adjpl"),
    list("state", at(1, NaN),
         "the log density at the initial state is not finite, as x (state[1]) is NaN, in cpp_nuts_adjpl"),
    list("scale", function(x) Inf,
         "the log density at the initial state is not finite, as scale is Inf, in cpp_nuts_adjpl",
         list(X = n0$X, y = n0$y, w = n0$w)),
    list("control", function(x) "a", "control must be a numeric vector in cpp_nuts_adjpl"),
    list("metric_chol", function(x) 1:9,
         "metric_chol must be a numeric matrix in cpp_nuts_adjpl"))
  set.seed(99)
  before <- get_seed()
  for (k in cases) {
    args <- base
    if (length(k) > 3) args[names(k[[4]])] <- k[[4]]
    args[k[[1]]] <- list(k[[2]](args[[k[[1]]]]))
    err <- tryCatch(do.call(cpp_nuts_adjpl, args), error = identity)
    expect_identical(conditionMessage(err), k[[3]], label = k[[3]])
    # Every check comes before the first deviate.
    expect_identical(get_seed(), before, label = k[[3]])
  }
})

test_that("a long chain can be interrupted and the package still works", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")), "signals under memory tools")
  m <- make_nuts_model(2000, 5, seed = 1)
  state <- nuts_state(numeric(5), 0.05)
  # As for cpp_rwm_adjpl (test-sampler.R): a run of about ten seconds,
  # interrupted after half a second; a sampler that never polls is told
  # apart by the time the interrupt took.
  per_iter <- system.time(run_nuts(m, state, 0L, 200L))[["elapsed"]] / 200
  n_iter <- as.integer(min(1e8, max(1e4, 10 / max(per_iter, 1e-9))))
  set.seed(8)
  before <- get_seed()
  system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
  start <- proc.time()[["elapsed"]]
  res <- tryCatch({
    out <- run_nuts(m, state, 0L, n_iter)
    Sys.sleep(0.2)
    out
  }, interrupt = function(e) "interrupted")
  took <- proc.time()[["elapsed"]] - start
  expect_identical(res, "interrupted")
  expect_lt(took, 4)
  expect_false(identical(get_seed(), before))
  expect_same_nuts(make_nuts_model(20, 2, seed = 2), nuts_state(numeric(2), 0.5),
                   2L, 3L)
})
