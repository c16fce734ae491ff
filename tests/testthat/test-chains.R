chain_args <- function(m) {
  list(X = m$X, y = m$y, w = m$w, W = m$W, center = m$center,
       offset = m$offset, scale = m$scale, prior_mean = m$prior_mean,
       prior_prec = m$prior_prec, prop_chol = m$prop_chol)
}

test_that("a chunked run equals one call, draw for draw", {
  m <- make_model(30, 3, seed = 12)
  schedules <- list(c(burn = 7, iter = 60, thin = 3, chunk = 9),
                    c(burn = 7, iter = 61, thin = 3, chunk = 10),
                    c(burn = 0, iter = 50, thin = 1, chunk = 7),
                    c(burn = 5, iter = 20, thin = 4, chunk = 100),
                    c(burn = 12, iter = 0, thin = 1, chunk = 5))
  for (s in schedules) {
    label <- paste(names(s), s, collapse = " ")
    set.seed(77)
    one <- run_rwm(m, burn_in = s[["burn"]], n_iter = s[["iter"]], thin = s[["thin"]])
    seed_one <- get_seed()
    set.seed(77)
    chunked <- do.call(rwm_chain, c(chain_args(m), list(
      init = m$init, burn_in = s[["burn"]], n_iter = s[["iter"]],
      thin = s[["thin"]], chunk = s[["chunk"]], progress = FALSE)))
    expect_identical(chunked[c("draws", "accept", "last")], one, label = label)
    expect_identical(get_seed(), seed_one, label = label)
  }
})

test_that("the progress bar goes to the console, not into the numbers", {
  m <- make_model(20, 2, seed = 1)
  args <- c(chain_args(m), list(init = m$init, burn_in = 2L, n_iter = 10L,
                                chunk = 5L))
  set.seed(1)
  quiet <- do.call(rwm_chain, c(args, progress = FALSE))
  set.seed(1)
  out <- capture.output(loud <- do.call(rwm_chain, c(args, progress = TRUE)))
  expect_match(paste(out, collapse = ""), "100%")
  expect_identical(loud, quiet)
})

test_that("parallel chains are reproducible from one seed", {
  m <- make_model(30, 3, seed = 4)
  inits <- matrix(c(0, 0.1, -0.1), 3, 3)
  run <- function(seed, cores) {
    do.call(rwm_chains, c(chain_args(m), list(inits = inits, burn_in = 5L,
                                              n_iter = 40L, thin = 2L, seed = seed,
                                              cores = cores)))
  }
  set.seed(3)
  before <- get_seed()
  a <- run(10, 1L)
  expect_identical(get_seed(), before)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  expect_identical(run(10, 2L), a)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  on_cluster <- do.call(rwm_chains, c(chain_args(m), list(
    inits = inits, burn_in = 5L, n_iter = 40L, thin = 2L, seed = 10, cl = cl)))
  expect_identical(on_cluster, a)
  expect_false(identical(run(11, 1L), a))
  expect_false(identical(a[[1]]$draws, a[[2]]$draws))
  # Each chain is the single chain run on its stream.
  RNGkind("L'Ecuyer-CMRG")
  set.seed(10)
  s2 <- parallel::nextRNGStream(get_seed())
  assign(".Random.seed", s2, envir = globalenv())
  second <- run_rwm(m, init = inits[2, ], burn_in = 5L, n_iter = 40L, thin = 2L)
  RNGkind("Mersenne-Twister")
  expect_identical(a[[2]][c("draws", "accept", "last")], second)
})

test_that("chains convert to coda objects with their iteration numbers", {
  skip_if_not_installed("coda")
  m <- make_model(20, 2, seed = 2)
  ch <- do.call(rwm_chains, c(chain_args(m), list(inits = matrix(0, 2, 2),
                                                  burn_in = 10L, n_iter = 30L,
                                                  thin = 3L, seed = 1)))
  one <- as_mcmc(ch[[1]])
  expect_identical(coda::mcpar(one), c(13, 40, 3))
  expect_identical(unclass(one)[, 1], ch[[1]]$draws[, 1])
  both <- as_mcmc(ch, names = c("a", "b"))
  expect_s3_class(both, "mcmc.list")
  expect_identical(coda::varnames(both), c("a", "b"))
})

test_that("a full fit agrees with glm", {
  set.seed(31)
  n <- 400
  X <- cbind(1, matrix(rnorm(n * 2), n))
  y <- rbinom(n, 1, plogis(drop(X %*% c(-0.3, 0.8, -0.5))))
  fit <- rwm_fit(X, y, n_chains = 2L, burn_in = 500L, n_iter = 3000L, seed = 2)
  ref <- stats::glm.fit(X, y, family = stats::binomial())
  expect_equal(fit$mode, unname(ref$coefficients), tolerance = 0.05)
  draws <- do.call(rbind, lapply(fit$chains, `[[`, "draws"))
  sds <- apply(draws, 2, sd)
  # The prior is weak, so the posterior mean sits near the MLE: within
  # three posterior sds, far more than its Monte Carlo error.
  expect_true(all(abs(colMeans(draws) - ref$coefficients) < 3 * sds))
  expect_true(all(fit$accept > 0.1 & fit$accept < 0.7))
})
