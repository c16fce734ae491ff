# The No-U-Turn sampler as kavro_logit() runs it: through the same runner
# as the random walk (chunks, checkpoints, parallel chains), exact, and
# sampling the same posterior.
skip_if_not_installed("survey")

nuts_target <- function() {
  fit <- quick_fit(y ~ x + z, data = small_data(), sampler = "nuts")
  list(fit = fit, target = Kavro:::kavro_target(
    fit$X, fit$y, fit$w, fit$W, fit$center, fit$offset, fit$scale,
    fit$prior_mean, fit$prior_prec, fit$sampler))
}

test_that("a chunked NUTS chain is one call, warm-up included", {
  skip_under_memcheck()
  nt <- nuts_target()
  s <- nt$target$sampler
  init <- c(0.5, -0.2, 0.1, 0, 0, 0, 0, log(10), 0)
  one_call <- function(b, n) {
    with_seed(4, {
      out <- cpp_nuts_adjpl(nt$fit$X, nt$fit$y, nt$fit$w, nt$fit$W,
                            nt$fit$center, nt$fit$offset, nt$fit$scale,
                            nt$fit$prior_mean, nt$fit$prior_prec, s$mode,
                            s$metric_chol, init, s$control, b, n, 2L)
      c(out, list(seed = get_seed()))
    })
  }
  for (chunk in c(7L, 30L)) {
    one <- one_call(25L, 40L)
    plan <- Kavro:::run_plan(25L, 40L, 2L, chunk, "test")
    chunked <- with_seed(4, {
      r <- Kavro:::chain_run(nt$target, init, plan)
      c(r, list(seed = get_seed()))
    })
    for (el in c("draws", "stats", "last", "step_size", "seed")) {
      expect_identical(chunked[[el]], one[[el]], label = paste(el, chunk))
    }
    # The totals count every sampling iteration, kept or not; the accept
    # statistics are summed in the state, one accumulator across the calls,
    # so the mean is the one call's exactly.
    expect_identical(unname(chunked$totals[c("divergent", "max_depth_hits",
                                             "leapfrog")]), one$totals)
    expect_identical(chunked$accept, one$accept)
    expect_identical(chunked$totals[["accept_sum"]], one$last[9])
  }
})

test_that("NUTS fits are reproducible across cores and checkpoints", {
  skip_under_memcheck()
  d <- small_data()
  base <- quick_fit(y ~ x + g, data = d, sampler = "nuts")
  expect_identical(base$draws, quick_fit(y ~ x + g, data = d,
                                         sampler = "nuts")$draws)
  dir <- file.path(tempfile("kavro-nuts"), "chk")
  on.exit(unlink(dirname(dir), recursive = TRUE))
  saved <- quick_fit(y ~ x + g, data = d, sampler = "nuts", checkpoint = dir)
  expect_identical(saved$draws, base$draws)
  expect_identical(saved$nuts, base$nuts)
  again <- quick_fit(y ~ x + g, data = d, sampler = "nuts", checkpoint = dir)
  expect_identical(again$draws, base$draws)
  # The random walk's checkpoint of the same model is another run.
  expect_error(quick_fit(y ~ x + g, data = d, sampler = "rwm",
                         checkpoint = dir), "made for other inputs",
               class = "kavro_error_checkpoint")
  skip_on_os("windows")
  two <- forking(short_chains(kavro_logit(y ~ x + g, data = d,
                                          sampler = "nuts", chains = 2L,
                                          burn_in = 50L, n_iter = 200L,
                                          seed = 1L, cores = 2L,
                                          progress = FALSE)))
  expect_identical(two$draws, base$draws)
})

test_that("a checkpoint of an older format is refused, saying so", {
  m <- make_model(20, 2, seed = 3)
  dir <- tempfile("kavro-ckpt-")
  on.exit(unlink(dir, recursive = TRUE))
  args <- c(chain_args(m), list(init = m$init, burn_in = 2L, n_iter = 4L,
                                progress = FALSE, checkpoint = dir))
  do.call(rwm_chain, args)
  key <- readLines(file.path(dir, "KEY"))
  writeLines(sub("^kavro-checkpoint [0-9]+", "kavro-checkpoint 1", key),
             file.path(dir, "KEY"))
  expect_error(do.call(rwm_chain, args),
               "written in another format \\(kavro-checkpoint 1\\) by another version of Kavro",
               class = "kavro_error_checkpoint")
})

test_that("NUTS samples the posterior the random walk does", {
  skip_under_memcheck()
  des <- api_designs()
  f <- sch.wide ~ ell + meals
  for (nm in c("stratified", "cluster")) {
    # The default run mixes: no warning of Kavro's or of posterior's.
    expect_no_warning(
      nuts <- kavro_logit(f, design = des[[nm]], sampler = "nuts", seed = 3L,
                          progress = FALSE))
    rwm <- kavro_logit(f, design = des[[nm]], sampler = "rwm",
                       n_iter = 20000L, seed = 3L, progress = FALSE)
    a <- matrix(nuts$draws, ncol = 3L)
    b <- matrix(rwm$draws, ncol = 3L)
    sds <- apply(b, 2L, stats::sd)
    # Monte Carlo error of each mean is sd / sqrt(ESS) with ESS above
    # 2,000 for both: 5 errors of the difference.
    expect_true(all(abs(colMeans(a) - colMeans(b)) < 5 * sqrt(2) * sds /
                      sqrt(2000)), label = nm)
    expect_equal(apply(a, 2L, stats::sd), sds, tolerance = 0.08, label = nm)
    # Its diagnostics say it mixed, with no divergence.
    expect_true(min(nuts$diagnostics$ess_bulk) > 1000, label = nm)
    expect_identical(sum(nuts$nuts$divergent), 0)
  }
  expect_output(print(nuts), "Sampler: NUTS; step size")
})

test_that("NUTS trouble gets one warning saying what to do", {
  skip_under_memcheck()
  ds <- api_designs()$stratified
  caught <- list()
  withCallingHandlers(
    kavro_logit(sch.wide ~ ell + meals, design = ds, sampler = "nuts",
                seed = 1L, chains = 2L, burn_in = 100L, n_iter = 200L,
                control = list(delta = 0.05), progress = FALSE),
    kavro_warning = function(w) {
      caught[[length(caught) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  msgs <- vapply(caught, conditionMessage, "")
  expect_identical(sum(grepl("divergent transitions", msgs)), 1L)
  expect_match(msgs[grepl("divergent", msgs)], "raise control\\$delta")
  # The step size's range and the depth's bound, named as the user gave them.
  expect_error(quick_fit(y ~ x, data = small_data(), sampler = "nuts",
                         control = list(step_size = 1e308)),
               "control$step_size must be a number from 1e-8 to 1e3",
               fixed = TRUE, class = "kavro_error_input")
  expect_error(quick_fit(y ~ x, data = small_data(), sampler = "nuts",
                         control = list(step_size = 1e-9)),
               "control$step_size must be a number from 1e-8 to 1e3",
               fixed = TRUE, class = "kavro_error_input")
  expect_error(quick_fit(y ~ x, data = small_data(), sampler = "nuts",
                         control = list(max_depth = 21)),
               "control$max_depth must be a whole number from 1 to 20",
               fixed = TRUE, class = "kavro_error_input")
  expect_error(quick_fit(y ~ x, data = small_data(), control = list(depth = 3)),
               "control must be a list with elements among max_depth, delta",
               class = "kavro_error_input")
  expect_error(quick_fit(y ~ x, data = small_data(), sampler = "hmc"),
               "sampler must be \"auto\" or \"nuts\" or \"rwm\" or \"imh\"",
               class = "kavro_error_input")
})

test_that("NUTS totals count every sampling iteration, whatever thin", {
  skip_under_memcheck()
  ds <- api_designs()$stratified
  run <- function(thin) {
    suppressWarnings(kavro_logit(sch.wide ~ ell + meals, design = ds,
                                 seed = 1L, chains = 1L, burn_in = 50L,
                                 n_iter = 200L, thin = thin,
                                 control = list(delta = 0.3),
                                 progress = FALSE))$nuts
  }
  one <- run(1L)
  ten <- run(10L)
  expect_identical(ten[c("divergent", "max_depth_hits", "leapfrog")],
                   one[c("divergent", "max_depth_hits", "leapfrog")])
  expect_equal(ten$accept_stat, one$accept_stat)
})
