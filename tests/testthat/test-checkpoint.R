# 25 burn-in iterations in calls of 10, 10 and 5, then 60 sampling
# iterations in calls of 9 (thin 3): ten calls, so ten saves.
ckpt_model <- function() make_model(30, 3, seed = 21)

one_chain_args <- function(m, checkpoint = NULL) {
  c(chain_args(m), list(init = m$init, burn_in = 25L, n_iter = 60L,
                        thin = 3L, chunk = 10L, progress = FALSE,
                        checkpoint = checkpoint))
}

parts_in <- function(dir) list.files(dir, pattern = "^part-")

test_that("a chain killed after a save resumes to the run never stopped", {
  skip_if_no_child()
  m <- ckpt_model()
  set.seed(8)
  want <- do.call(rwm_chain, one_chain_args(m))
  seed_want <- get_seed()
  # Killed during the burn-in and during the sampling.
  for (k in c(2L, 6L)) {
    dir <- tempfile("kavro-ckpt-")
    child <- run_child(c(kill_hook_code(k), "set.seed(8)",
                         "out <- do.call(rwm_chain, args)"),
                       env = list(args = one_chain_args(m, dir)))
    expect_identical(child$status, 137L, label = paste("kill after", k))
    expect_length(parts_in(dir), k)
    set.seed(8)
    got <- do.call(rwm_chain, one_chain_args(m, dir))
    expect_identical(got, want, label = paste("kill after", k))
    expect_identical(get_seed(), seed_want, label = paste("kill after", k))
    expect_length(parts_in(dir), 10L)
    # Finished: the result again, nothing run.
    set.seed(8)
    expect_identical(do.call(rwm_chain, one_chain_args(m, dir)), want)
    expect_identical(get_seed(), seed_want)
    unlink(dir, recursive = TRUE)
  }
})

test_that("chains killed after a save resume to the run never stopped", {
  skip_if_no_child()
  m <- ckpt_model()
  args <- c(chain_args(m), list(inits = matrix(c(0, 0.1, -0.1), 3, 3), burn_in = 25L,
                                n_iter = 60L, thin = 3L, chunk = 10L,
                                progress = FALSE))
  set.seed(9)
  want <- do.call(rwm_chains, args)
  seed_want <- get_seed()
  dir <- tempfile("kavro-ckpt-")
  # One process for all chains: chain 1 finished, chain 2 half done, chain 3
  # not begun when it is killed. The seed is drawn from set.seed(9).
  child <- run_child(c(kill_hook_code(4L, "chain-2"), "set.seed(9)",
                       "out <- do.call(rwm_chains, args)"),
                     env = list(args = c(args, list(checkpoint = dir))))
  expect_identical(child$status, 137L)
  expect_identical(lengths(lapply(file.path(dir, paste0("chain-", 1:2)),
                                  parts_in)), c(10L, 4L))
  set.seed(9)
  got <- do.call(rwm_chains, c(args, list(checkpoint = dir, cores = 2L)))
  expect_identical(got, want)
  expect_identical(get_seed(), seed_want)
  unlink(dir, recursive = TRUE)
})

test_that("a checkpoint of other inputs, or a damaged one, is refused", {
  m <- ckpt_model()
  dir <- tempfile("kavro-ckpt-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set.seed(8)
  do.call(rwm_chain, one_chain_args(m, dir))
  other <- function(...) utils::modifyList(one_chain_args(m, dir), list(...))
  y <- m$y
  y[3] <- 1 - y[3]
  changed <- list(data = other(y = y), prior = other(prior_mean = m$prior_mean + 1),
                  proposal = other(prop_chol = m$prop_chol * 2),
                  init = other(init = m$init + 0.1),
                  `run length` = other(n_iter = 63L), thin = other(thin = 1L))
  refused <- paste0("checkpoint '", dir, "' was made for other inputs")
  for (name in names(changed)) {
    set.seed(8)
    expect_error(do.call(rwm_chain, changed[[name]]), refused, fixed = TRUE,
                 label = name)
  }
  set.seed(80)
  expect_error(do.call(rwm_chain, one_chain_args(m, dir)), refused,
               fixed = TRUE, label = "starting generator state")
  # Another seed of rwm_chains: refused before any chain runs.
  args <- c(chain_args(m), list(inits = matrix(c(0, 0.1), 2, 3), burn_in = 5L,
                                n_iter = 10L, progress = FALSE))
  many <- tempfile("kavro-ckpt-")
  on.exit(unlink(many, recursive = TRUE), add = TRUE)
  do.call(rwm_chains, c(args, list(seed = 1, checkpoint = many)))
  expect_error(do.call(rwm_chains, c(args, list(seed = 2, checkpoint = many))),
               paste0("checkpoint '", file.path(many, "chain-1"),
                      "' was made for other inputs"), fixed = TRUE)

  # Damage done to a copy of the finished checkpoint each time.
  part <- function(d, i) file.path(d, parts_in(d)[i])
  truncate <- function(f) {
    bytes <- readBin(f, "raw", file.size(f))
    writeBin(bytes[seq_len(length(bytes) %/% 2)], f)
  }
  damages <- list(
    `truncated part` = function(d) truncate(part(d, 3)),
    `missing part` = function(d) unlink(part(d, 2)),
    `truncated key` = function(d) truncate(file.path(d, "KEY")))
  for (name in names(damages)) {
    copy <- tempfile("kavro-ckpt-")
    dir.create(copy)
    file.copy(list.files(dir, full.names = TRUE), copy)
    damages[[name]](copy)
    set.seed(8)
    expect_error(do.call(rwm_chain, one_chain_args(m, copy)),
                 paste0("checkpoint '", copy, "' is truncated or corrupt"),
                 fixed = TRUE, label = name)
    unlink(copy, recursive = TRUE)
  }
  # A run that failed before its first save leaves nothing to refuse.
  fresh <- tempfile("kavro-ckpt-")
  on.exit(unlink(fresh, recursive = TRUE), add = TRUE)
  expect_error(do.call(rwm_chain, other(init = c(Inf, 0, 0), checkpoint = fresh)),
               "non-finite log density")
  set.seed(8)
  from_fresh <- do.call(rwm_chain, one_chain_args(m, fresh))
  set.seed(8)
  expect_identical(from_fresh, do.call(rwm_chain, one_chain_args(m, dir)))
  # A directory of other files is not taken for a fresh start.
  busy <- tempfile("kavro-ckpt-")
  dir.create(busy)
  on.exit(unlink(busy, recursive = TRUE), add = TRUE)
  writeLines("mine", file.path(busy, "notes.txt"))
  expect_error(do.call(rwm_chain, one_chain_args(m, busy)),
               paste0("checkpoint '", busy, "' holds other files"), fixed = TRUE)
})

# The run of fixtures/checkpoint-v2, two NUTS chains that a version writing
# format 2 stopped part way (fixtures/checkpoint-v2.R made it).
ckpt_v2 <- function() {
  m <- make_nuts_model(30, 3, seed = 21)
  target <- Kavro:::kavro_target(
    m$X, m$y, m$w, m$W, m$center, m$offset, m$scale, m$prior_mean,
    m$prior_prec, kavro_nuts(m$mode, m$metric_chol, step_size = 0.5))
  list(target = target,
       inits = rbind(nuts_state(c(0.1, -0.1, 0.2), 0.5),
                     nuts_state(c(-0.2, 0, 0.1), 0.5)),
       plan = Kavro:::run_plan(25L, 60L, 3L, 10L, "test"), seed = 5L)
}

test_that("a NUTS checkpoint of format 2 resumes to the run never stopped", {
  v2 <- ckpt_v2()
  run <- function(checkpoint = NULL) {
    Kavro:::run_chains(v2$target, v2$inits, v2$plan, v2$seed,
                       checkpoint = checkpoint)
  }
  want <- run()
  top <- tempfile("kavro-ckpt-")
  dir.create(top)
  on.exit(unlink(top, recursive = TRUE))
  file.copy(test_path("fixtures", "checkpoint-v2"), top, recursive = TRUE)
  dir <- file.path(top, "checkpoint-v2")
  expect_identical(readLines(file.path(dir, "chain-1", "KEY"), n = 1L),
                   "kavro-checkpoint 2 da51e93079a7efcfc2fc2c998b92a75a")
  got <- run(dir)
  # Chain 1 had 6 of its 10 calls saved, chain 2 had 2.
  expect_identical(lengths(lapply(file.path(dir, c("chain-1", "chain-2")),
                                  parts_in)), c(10L, 10L))
  for (k in 1:2) {
    for (el in c("draws", "stats", "last", "step_size")) {
      expect_identical(got[[k]][[el]], want[[k]][[el]],
                       label = paste("chain", k, el))
    }
    expect_identical(got[[k]]$totals[-2], want[[k]]$totals[-2])
    # Format 2 kept the accept sum as each call's mean times its length,
    # added call by call: the same sum up to the rounding of those products.
    expect_equal(got[[k]]$accept, want[[k]]$accept, tolerance = 1e-14)
  }
  # The parts added are of the current format; all of them read back to
  # the same run.
  added <- readRDS(file.path(dir, "chain-2", sort(parts_in(file.path(dir, "chain-2")))[10]))
  expect_identical(added$format, "kavro-checkpoint 4")
  expect_identical(run(dir), got)
})

test_that("a fixed-length checkpoint of format 3 resumes; a format-3 run to an ESS target is refused", {
  # fixtures/checkpoint-v3.R made both with 0.5.0.
  set.seed(31)
  X <- cbind(1, matrix(rnorm(60), 30, 2))
  y <- rbinom(30, 1, 0.5) * 1
  target <- kavro_target(X, y, rep(1, 30), diag(3), rep(0, 3), rep(0, 3), 1,
                         rep(0, 3), diag(0.01, 3), kavro_rwm(diag(0.4, 3)))
  inits <- rbind(c(0.1, -0.1, 0.2), c(-0.2, 0, 0.1))
  ref <- readRDS(test_path("fixtures", "v3-reference.rds"))
  top <- tempfile("kavro-ckpt-")
  dir.create(top)
  on.exit(unlink(top, recursive = TRUE))
  file.copy(test_path("fixtures", c("ckpt-v3", "ckpt-v3-ess")),
            top, recursive = TRUE)
  dir <- file.path(top, "ckpt-v3")
  expect_match(readLines(file.path(dir, "chain-1", "KEY")), "^kavro-checkpoint 3 ")
  got <- kavro_chains(target, inits, burn_in = 20L, n_iter = 60L, thin = 2L,
                      seed = 5L, chunk = 10L, progress = FALSE,
                      checkpoint = dir)
  expect_identical(got, ref$want)
  # Chain 1 had 3 of its 8 calls saved, chain 2 had 2: each resumed.
  expect_identical(lengths(lapply(file.path(dir, c("chain-1", "chain-2")),
                                  function(d) list.files(d, "^part-"))),
                   c(8L, 8L))
  des <- api_designs()$cluster
  expect_error(kavro_logit(sch.wide ~ ell + meals, design = des, seed = 2L,
                           chains = 2L, progress = FALSE,
                           checkpoint = file.path(top, "ckpt-v3-ess")),
               "written in another format (kavro-checkpoint 3) by another version",
               fixed = TRUE, class = "kavro_error_checkpoint")
})

test_that("checkpoint keys are the digests they were, made without a temporary file", {
  # The digests below were made by writing each value to a file and
  # hashing the file; a key made another way must hash the same bytes, or
  # no checkpoint written before would resume.
  # (.Machine$double.xmin rather than a literal such as 1e-300, whose
  # parse under valgrind, without long doubles, differs in the last bit.)
  vals <- list(NULL, matrix(c(1.5, -2, 0, .Machine$double.xmin), 2), 1:3,
               c(TRUE, NA),
               "abc", list(a = 1, b = "x"), numeric(0),
               structure(c(2.5, 3), class = "foo"))
  big <- with_seed(3, rnorm(2^20 + 5))
  cases <- list(
    list(vals, "54d8a13a4febdc1d755357b289468cb1"),
    list(list(), "d41d8cd98f00b204e9800998ecf8427e"),
    # More than one slice of 2^20 elements, integer and logical vectors.
    list(list(big, as.integer(big[1:20] * 100), big[1:3] > 0),
         "f8b18ef78694442d3aed843d398e0faa"))
  for (case in cases) {
    expect_identical(Kavro:::digest_values(case[[1]]), case[[2]])
  }
  X <- cbind(1, c(-1, 0.5, 2))
  target <- kavro_target(X, c(0, 1, 1), c(1, 1, 2), diag(2), c(0, 0),
                         c(0, 0), 1, c(0, 0), diag(0.01, 2),
                         kavro_rwm(diag(0.3, 2)))
  common <- Kavro:::inputs_digest(target, list(burn_in = 10L, n_iter = 20L,
                                               thin = 1L))
  expect_identical(common, "86906484fe7d8e7acc9bb88622addfa0")
  expect_identical(Kavro:::chain_key(common, c(0.1, 0.2), 1:7),
                   "297bb47239320f1a4e026bbe93beed2d")

  # With the session's temporary directory gone the keys are still the
  # inputs' own, and a checkpointed run is the run without one.
  skip_if_no_child()
  m <- ckpt_model()
  set.seed(8)
  want <- do.call(rwm_chain, one_chain_args(m))
  dir <- tempfile("kavro-ckpt-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  child <- run_child(c("unlink(tempdir(), recursive = TRUE)",
                       "set.seed(8)",
                       "out <- list(key = Kavro:::digest_values(vals),",
                       "            run = do.call(rwm_chain, args))"),
                     env = list(vals = vals, args = one_chain_args(m, dir)))
  expect_identical(child$out$key, cases[[1]][[2]])
  expect_identical(child$out$run, want)
})
