test_that("the chain is the reference chain, deviate for deviate", {
  schedules <- list(c(5, 10, 3), c(0, 30, 1), c(10, 20, 0), c(3, 12, -2),
                    c(2, 3, 7), c(100, 0, 1), c(0, 0, 1))
  m <- make_model(20, 3, seed = 1)
  for (s in schedules) {
    expect_same_chain(m, s[1], s[2], s[3], label = paste(s, collapse = "/"))
  }
  m17 <- make_model(30, 17, seed = 2)
  expect_same_chain(m17, 4L, 12L, 2L, label = "p = 17")
})

test_that("the precision is read by rows and the proposal factor by its lower triangle", {
  # A transposed read of the precision changes the quadratic form only by
  # rounding, which a chain shows only where an accept decision flips. A
  # large antisymmetric part, which cancels in exact arithmetic, makes that
  # rounding large enough to flip many. The factor has NaN above its
  # diagonal (make_model), so reading there spoils every proposal.
  m <- make_model(20, 3, seed = 9)
  B <- with_seed(10, matrix(rnorm(9), 3))
  m$prior_prec <- m$prior_prec + 1e16 * (B - t(B))
  chain <- expect_same_chain(m, 0L, 60L, 1L)
  expect_gt(chain$accept, 0)
  transposed <- m
  transposed$prior_prec <- t(m$prior_prec)
  set.seed(42)
  expect_false(identical(run_rwm(transposed, burn_in = 0L, n_iter = 60L), chain))
})

test_that("schedules give the documented shapes and rates", {
  m <- make_model(20, 3, seed = 1)
  out <- run_rwm(m, burn_in = 5L, n_iter = 10L, thin = 3L)
  expect_identical(dim(out$draws), c(3L, 3L))
  expect_true(out$accept * 10 == round(out$accept * 10))
  expect_identical(dim(run_rwm(m, burn_in = 0L, n_iter = 2L, thin = 5L)$draws),
                   c(0L, 3L))
  idle <- run_rwm(m, burn_in = 0L, n_iter = 0L)
  expect_identical(idle$last, m$init)
  expect_identical(idle$accept, NA_real_)
  expect_identical(names(idle), c("draws", "accept", "last"))
  # thin <= 0 is thin = 1.
  set.seed(3)
  a <- run_rwm(m, burn_in = 2L, n_iter = 9L, thin = 0L)
  set.seed(3)
  expect_identical(a, run_rwm(m, burn_in = 2L, n_iter = 9L, thin = 1L))
})

test_that("with no parameters every proposal is accepted", {
  m <- make_model(20, 0, seed = 1)
  set.seed(5)
  out <- run_rwm(m, burn_in = 3L, n_iter = 10L)
  after <- get_seed()
  expect_identical(out$accept, 1)
  expect_identical(dim(out$draws), c(10L, 0L))
  # Thirteen iterations, one uniform deviate each and nothing else.
  set.seed(5)
  runif(13)
  expect_identical(after, get_seed())
  expect_same_chain(m, 3L, 10L, 1L)
})

test_that("a run split in two equals one run", {
  m <- make_model(25, 4, seed = 6)
  set.seed(11)
  whole <- run_rwm(m, burn_in = 7L, n_iter = 40L, thin = 4L)
  seed_whole <- get_seed()
  set.seed(11)
  first <- run_rwm(m, burn_in = 7L, n_iter = 16L, thin = 4L)
  second <- run_rwm(m, init = first$last, burn_in = 0L, n_iter = 24L, thin = 4L)
  expect_identical(rbind(first$draws, second$draws), whole$draws)
  expect_identical(second$last, whole$last)
  expect_identical((first$accept * 16 + second$accept * 24) / 40, whole$accept)
  expect_identical(get_seed(), seed_whole)
})

test_that("a non-finite initial density fails before any deviate", {
  m <- make_model(20, 3, seed = 1)
  n0 <- make_model(0, 2, seed = 1)
  n0$scale <- Inf
  cases <- list(nan_init = list(m, c(NaN, 0, 0), 10L),
                inf_init = list(m, c(Inf, 0, 0), 0L),
                no_rows_inf_scale = list(n0, c(0, 0), 5L))
  for (name in names(cases)) {
    k <- cases[[name]]
    set.seed(1)
    before <- get_seed()
    expect_error(run_rwm(k[[1]], init = k[[2]], burn_in = 0L, n_iter = k[[3]]),
                 "^initial value has non-finite log density$", label = name)
    expect_identical(get_seed(), before, label = name)
  }
})

test_that("proposals with NaN or infinite density are handled by the rule", {
  # A huge proposal step sends some proposals to -Inf (rejected); a huge
  # response makes some overflow to +Inf (accepted once, then stuck).
  m <- make_model(20, 2, seed = 4)
  m$prop_chol <- diag(1e3, 2)
  expect_same_chain(m, 0L, 20L, 1L, label = "wild steps")
  m$y[1] <- 1e308
  m$X[1, ] <- c(1, 0)
  out <- expect_same_chain(m, 0L, 40L, 1L, init = c(0.1, 0), label = "overflow")
  expect_lt(out$accept, 1)
})

test_that("the chain targets its posterior", {
  # One parameter, no adjustment: compare the chain's mean and variance with
  # the posterior moments by numerical integration.
  m <- make_model(40, 1, seed = 21, adjust = FALSE)
  m$prior_mean <- 0.2
  m$prior_prec <- matrix(2)
  dens <- function(b) vapply(b, function(v) exp(ref_logpost(v, m) + 25), 1)
  z <- integrate(dens, -6, 6)$value
  mu <- integrate(function(b) b * dens(b), -6, 6)$value / z
  v <- integrate(function(b) (b - mu)^2 * dens(b), -6, 6)$value / z
  m$prop_chol <- matrix(2.4 * sqrt(v))
  set.seed(2024)
  draws <- run_rwm(m, init = mu, burn_in = 1000L, n_iter = 40000L)$draws[, 1]
  # Monte Carlo error from batch means: 40 batches of 1000 draws each.
  batch_se <- function(x) sd(colMeans(matrix(x, ncol = 40))) / sqrt(40)
  expect_lt(abs(mean(draws) - mu), 4 * batch_se(draws))
  sq <- (draws - mu)^2
  expect_lt(abs(mean(sq) - v), 4 * batch_se(sq))
})

test_that("a long chain can be interrupted and the package still works", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")), "signals under memory tools")
  m <- make_model(2000, 5, seed = 1)
  # A run of about ten seconds at this machine's current speed: long enough
  # that the signal, sent after half a second, arrives inside it, and short
  # enough that a missed signal fails the test instead of hanging it. A
  # signal the sampler missed is still pending when the call returns; R
  # acts on it in the pause that follows, still inside tryCatch, so a
  # sampler that never polls is told apart by the time the interrupt took.
  per_iter <- system.time(run_rwm(m, burn_in = 2000L, n_iter = 0L))[["elapsed"]] / 2000
  burn_in <- as.integer(min(1e9, max(1e5, 10 / max(per_iter, 1e-9))))
  set.seed(8)
  before <- get_seed()
  system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
  start <- proc.time()[["elapsed"]]
  res <- tryCatch({
    out <- run_rwm(m, burn_in = burn_in, n_iter = 10L)
    Sys.sleep(0.2)
    out
  }, interrupt = function(e) "interrupted")
  took <- proc.time()[["elapsed"]] - start
  expect_identical(res, "interrupted")
  expect_lt(took, 4)
  # The generator's state after the deviates drawn so far was saved.
  expect_false(identical(get_seed(), before))
  expect_same_chain(m, 2L, 5L, 1L)
})

test_that("every registered sampler keeps the runner's contract", {
  skip_on_os("windows")
  m <- make_nuts_model(40, 3, seed = 7)
  L <- m$metric_chol
  L[upper.tri(L)] <- 0
  made <- list(
    rwm = kavro_rwm(L),
    nuts = kavro_nuts(m$mode, m$metric_chol, step_size = 0.5),
    imh = kavro_imh(m$mode, L * 1.5, df = 8))
  # Every sampler the fits can run has its case here ("auto" runs one of
  # these).
  expect_setequal(setdiff(names(Kavro:::samplers), "auto"), names(made))
  inits_of <- function(s) {
    z <- rbind(c(0.1, -0.2, 0.05), c(-0.1, 0.1, 0))
    switch(s$name, rwm = z, nuts = cbind(z, 0, log(0.5), log(0.5), 0, log(5), 0),
           imh = cbind(m$mode + z, NA, NA))
  }
  for (nm in names(made)) {
    s <- made[[nm]]
    target <- kavro_target(m$X, m$y, m$w, m$W, m$center, m$offset, m$scale,
                           m$prior_mean, m$prior_prec, s)
    inits <- inits_of(s)
    burn <- if (nm == "imh") 0L else 20L
    run <- function(...) {
      kavro_chains(target, inits, burn_in = burn, n_iter = 60L, thin = 2L,
                   seed = 11L, progress = FALSE, ...)
    }
    one <- run(chunk = 1000L)
    # The state's width is that of the inits, for every chain.
    expect_identical(ncol(inits), length(one[[1]]$last), label = nm)
    expect_identical(dim(one[[1]]$draws), c(30L, 3L), label = nm)
    # In chunks, on two cores, and resumed after a stop: the same chains.
    expect_identical(run(chunk = 7L), one, label = paste(nm, "chunks"))
    expect_identical(run(cores = 2L, chunk = 9L), one, label = paste(nm, "cores"))
    dir <- tempfile("contract")
    calls <- 0L
    old <- options(kavro.checkpoint_hook = function(path, k) {
      calls <<- calls + 1L
      if (calls == 3L) stop("stopped here")
    })
    expect_error(run(chunk = 10L, checkpoint = dir), "stopped here")
    options(old)
    expect_identical(run(chunk = 10L, checkpoint = dir), one,
                     label = paste(nm, "resumed"))
    unlink(dir, recursive = TRUE)
  }
})
