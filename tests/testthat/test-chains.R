test_that("a chunked run equals one call, draw for draw", {
  m <- make_model(30, 3, seed = 12)
  schedules <- list(c(burn = 7, iter = 60, thin = 3, chunk = 9),
                    c(burn = 7, iter = 61, thin = 3, chunk = 10),
                    c(burn = 0, iter = 50, thin = 1, chunk = 7),
                    c(burn = 5, iter = 20, thin = 4, chunk = 100),
                    c(burn = 12, iter = 0, thin = 1, chunk = 5),
                    c(burn = 23, iter = 31, thin = 2, chunk = 7),
                    c(burn = 0, iter = 0, thin = 1, chunk = 3))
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
  # Several chains in this process: one bar over all of them.
  many <- c(args[names(args) != "init"], list(inits = matrix(0, 2, 2),
                                              seed = 4))
  quiet <- do.call(rwm_chains, c(many, progress = FALSE))
  out <- capture.output(loud <- do.call(rwm_chains, c(many, progress = TRUE)))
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
  second <- Kavro:::with_saved_rng({
    RNGkind("L'Ecuyer-CMRG")
    set.seed(10)
    assign(".Random.seed", parallel::nextRNGStream(get_seed()),
           envir = globalenv())
    run_rwm(m, init = inits[2, ], burn_in = 5L, n_iter = 40L, thin = 2L)
  })
  expect_identical(RNGkind()[1], "Mersenne-Twister")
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

test_that("a failing chain is named, alone, whatever runs the chains", {
  m <- make_model(25, 3, seed = 6)
  inits <- matrix(0, 4, 3)
  inits[2, 1] <- Inf
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  backends <- list(`cores = 1` = list(cores = 1L),
                   `cores = 2` = list(cores = 2L),
                   `cluster of 2` = list(cl = cl))
  set.seed(5)
  before <- get_seed()
  for (name in names(backends)) {
    err <- tryCatch(
      do.call(rwm_chains, c(chain_args(m), backends[[name]], list(
        inits = inits, burn_in = 5L, n_iter = 20L, seed = 3,
        progress = FALSE))),
      error = function(e) e)
    expect_s3_class(err, "kavro_chains_error")
    # With a prescheduled mclapply, chain 4 shared chain 2's job and was
    # named too; so was every chain of a parLapply chunk.
    expect_identical(err$chains, 2L, label = name)
    expect_match(conditionMessage(err), paste0(
      "^chain 2 failed: initial value has non-finite log density",
      "( \\(cpp_rwm_adjpl\\)| in cpp_rwm_adjpl)$"), label = name)
    expect_identical(get_seed(), before, label = name)
    expect_identical(RNGkind()[1], "Mersenne-Twister", label = name)
  }
})

test_that("a chain whose worker is killed is named, in bounded time", {
  skip_if_no_child()
  m <- make_model(25, 3, seed = 7)
  args <- c(chain_args(m), list(inits = matrix(0, 4, 3), burn_in = 10L,
                                n_iter = 40L, chunk = 10L, seed = 1,
                                progress = FALSE))
  child <- run_child(c(
    kill_hook_code(2L, "chain-3"),
    "cl <- parallel::makeCluster(2L)",
    "invisible(parallel::clusterCall(cl, function(h) {",
    "  options(kavro.checkpoint_hook = h); NULL }, hook))",
    "fails <- function(...) tryCatch({ do.call(rwm_chains, c(args, list(...)));",
    "  'no error' }, error = function(e) list(e$chains, conditionMessage(e)))",
    # No warning besides the error: the dead process's silence is the
    # error's to report.
    "op <- options(warn = 2)",
    "forked <- fails(cores = 2L, checkpoint = file.path(tempdir(), 'a'))",
    "options(op)",
    "out <- list(forked, fails(cl = cl, checkpoint = file.path(tempdir(), 'b')))",
    "try(parallel::stopCluster(cl), silent = TRUE)"),
    env = list(args = args), timeout = 60)
  expect_identical(child$status, 0L, info = paste(child$log, collapse = "\n"))
  want <- list(3L, "chain 3 failed: its worker process died (killed, or out of memory)")
  expect_identical(child$out, list(want, want))
})

test_that("forked chains come back when their files cannot be written", {
  skip_on_os("windows")
  skip_under_memcheck()
  m <- make_model(25, 3, seed = 8)
  args <- c(chain_args(m), list(inits = matrix(0, 3, 3), burn_in = 5L,
                                n_iter = 20L, seed = 2, progress = FALSE))
  one <- do.call(rwm_chains, c(args, list(cores = 1L)))
  # Every write of a forked process's result file fails, as on a full disk.
  suppressMessages(trace("saveRDS", quote(stop("no space left on device")),
                         print = FALSE, where = baseenv()))
  on.exit(suppressMessages(untrace("saveRDS", where = baseenv())), add = TRUE)
  expect_identical(do.call(rwm_chains, c(args, list(cores = 2L))), one)
})

test_that("a cluster whose workers cannot load Kavro is refused up front", {
  skip_if_no_child()
  # A worker that sees only R's own library.
  empty <- tempfile("kavro-nolib-")
  dir.create(empty)
  on.exit(unlink(empty, recursive = TRUE), add = TRUE)
  vars <- c("R_LIBS", "R_LIBS_SITE", "R_LIBS_USER")
  old <- Sys.getenv(vars, unset = NA)
  Sys.setenv(R_LIBS = empty, R_LIBS_SITE = empty, R_LIBS_USER = empty)
  cl <- tryCatch(parallel::makeCluster(1L), finally = {
    for (v in vars) {
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    }
  })
  on.exit(parallel::stopCluster(cl), add = TRUE)
  m <- make_model(20, 2, seed = 2)
  expect_error(
    do.call(rwm_chains, c(chain_args(m), list(inits = matrix(0, 2, 2),
                                              burn_in = 1L, n_iter = 2L,
                                              seed = 1, cl = cl))),
    paste0("^Kavro cannot be loaded on worker 1 \\(localhost\\) of cl: ",
           "install it there, or give the workers the library that has it: ",
           "parallel::clusterCall\\(cl, .libPaths, "),
    class = "kavro_error_input")
})

test_that("run lengths and seeds are whole numbers, and chain k starts alike", {
  m <- make_model(20, 2, seed = 2)
  bad <- list(list(burn_in = 2.7), list(n_iter = 10.5), list(thin = 1.5),
              list(seed = "a"), list(seed = 1.5),
              list(inits = matrix(0, 2, 3)))
  for (b in bad) {
    args <- utils::modifyList(c(chain_args(m), list(
      inits = matrix(0, 2, 2), burn_in = 2L, n_iter = 4L, seed = 1)), b)
    expect_error(do.call(rwm_chains, args), class = "kavro_error_input",
                 label = names(b))
  }
  skip_under_memcheck()
  d <- small_data()
  fit_k <- function(k) {
    short_chains(kavro_logit(y ~ x, data = d, chains = k, burn_in = 20L,
                             n_iter = 40L, seed = 5L, progress = FALSE))
  }
  expect_identical(fit_k(2L)$draws[, 1L, ], fit_k(3L)$draws[, 1L, ])
})
