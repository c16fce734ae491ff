# What the fit does with awkward but legal input: rows left out and padded
# back, rows of weight zero counted, the caller's generator after a refusal,
# clashing coefficient names and checkpoints that cannot be used.

# 600 independent rows with sampling weights.
robust_data <- function(n = 600, seed = 11) {
  with_seed(seed, {
    d <- data.frame(x = stats::rnorm(n), w = stats::runif(n, 0.5, 2))
    d$y <- stats::rbinom(n, 1, stats::plogis(0.2 + 0.7 * d$x))
    d
  })
}

# A short random-walk fit: enough for the rows and counts checked here.
rwm_fit <- function(...) {
  short_chains(kavro_logit(..., sampler = "rwm", chains = 2L, burn_in = 100L,
                           n_iter = 200L, progress = FALSE))
}

test_that("with na.exclude, fitted, residuals and weights are padded as glm pads them", {
  skip_under_memcheck()
  env <- new.env()
  utils::data(nhanes, package = "survey", envir = env)
  nhanes <- env$nhanes
  des <- survey::svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA,
                           weights = ~WTMEC2YR, nest = TRUE, data = nhanes)
  f <- HI_CHOL ~ race + agecat + RIAGENDR
  fit <- rwm_fit(f, design = des, na.action = stats::na.exclude, seed = 1L)
  omit <- rwm_fit(f, design = des, seed = 1L)
  ref <- stats::glm(f, data = nhanes, family = stats::binomial(),
                    na.action = stats::na.exclude)
  left_out <- is.na(stats::fitted(ref))
  expect_identical(sum(!left_out), omit$n_used)
  padded <- list(fitted = stats::fitted(fit), response = stats::residuals(fit, "response"),
                 deviance = stats::residuals(fit), weights = stats::weights(fit),
                 predict = stats::predict(fit))
  for (what in names(padded)) {
    v <- padded[[what]]
    expect_length(v, nrow(nhanes))
    expect_identical(names(v), names(stats::fitted(ref)), label = what)
    expect_identical(is.na(v), left_out, label = what)
  }
  # The rows used keep the values of the fit without padding.
  expect_identical(unname(padded$fitted[!left_out]), unname(stats::fitted(omit)))
  expect_identical(unname(padded$deviance[!left_out]),
                   unname(stats::residuals(omit)))
  nhanes$r <- stats::residuals(fit)
  expect_identical(sum(!is.na(nhanes$r)), omit$n_used)
  # na.omit, the default, keeps the rows used only.
  expect_length(stats::fitted(omit), omit$n_used)

  # Through data=, a row of weight zero is not in the fit either: it is
  # padded too, so that the values still line up with the data.
  d <- robust_data(200)
  d$x[4] <- NA
  d$w[9] <- 0
  dfit <- rwm_fit(y ~ x, data = d, weights = w, na.action = stats::na.exclude,
                  seed = 1L)
  r <- stats::residuals(dfit, "pearson")
  expect_length(r, nrow(d))
  expect_identical(unname(which(is.na(r))), c(4L, 9L))
})

test_that("rows of weight zero are counted alike through data= and design=", {
  skip_under_memcheck()
  d <- robust_data()
  d$w[c(2, 50, 51, 300, 599)] <- 0
  by_data <- rwm_fit(y ~ x, data = d, weights = w, seed = 1L)
  by_design <- rwm_fit(y ~ x, design = survey::svydesign(ids = ~1, weights = ~w,
                                                          data = d), seed = 1L)
  expect_identical(by_data$n_zero_weight, 5L)
  expect_identical(by_design$n_zero_weight, by_data$n_zero_weight)
  expect_identical(by_design$n_used, by_data$n_used)
  expect_match(paste(utils::capture.output(print(by_design)), collapse = "\n"),
               "5 of zero weight left out", fixed = TRUE)
})

test_that("a refused fit without a seed leaves the caller's generator as it was", {
  skip_under_memcheck()
  d <- robust_data(300)
  d$s <- rep(1:3, each = 100)
  d$psu <- 10 * d$s + ifelse(d$s == 3, 1, rep(1:4, length.out = 300))
  lonely <- survey::svydesign(ids = ~psu, strata = ~s, weights = ~w, data = d)
  separated <- d
  separated$y <- as.numeric(separated$x > 0)
  file <- tempfile("kavro-file-")
  writeLines("not a directory", file)
  dir <- tempfile("kavro-chk-")
  on.exit(unlink(c(file, dir), recursive = TRUE))
  cases <- list(
    lonely_psu = list(args = list(y ~ x, design = lonely),
                      options = list(survey.lonely.psu = "fail")),
    separation = list(args = list(y ~ x, data = separated,
                                  adjust = "curvature")),
    checkpoint_file = list(args = list(y ~ x, data = d, checkpoint = file)),
    failing_chain = list(args = list(y ~ x, data = d, checkpoint = dir),
                         options = list(kavro.checkpoint_hook = function(...) {
                           stop("this chain fails")
                         })))
  for (name in names(cases)) {
    case <- cases[[name]]
    old <- options(case$options)
    set.seed(1)
    s <- get(".Random.seed", envir = globalenv())
    expect_error(do.call(rwm_fit, c(case$args, seed = list(NULL))),
                 class = "kavro_error", label = name)
    expect_identical(get(".Random.seed", envir = globalenv()), s, label = name)
    options(old)
  }
})

test_that("coefficient names made twice over are refused before any chain runs", {
  skip_under_memcheck()
  d <- robust_data(300)
  d$g <- factor(rep(c("0", "1"), length.out = 300))
  d$g1 <- with_seed(4, stats::rnorm(300))
  dir <- tempfile("kavro-chk-")
  on.exit(unlink(dir, recursive = TRUE))
  ran <- 0L
  old <- options(kavro.checkpoint_hook = function(...) ran <<- ran + 1L)
  on.exit(options(old), add = TRUE)
  # The factor's column g1 and the numeric g1 share a name. A clear early
  # refusal naming it, or a fit whose coefficients have names of their own,
  # is acceptable; a failure after the chains is not.
  res <- tryCatch(rwm_fit(y ~ g + g1, data = d, seed = 1L, checkpoint = dir),
                  error = identity)
  if (inherits(res, "error")) {
    expect_s3_class(res, "kavro_error_input")
    expect_match(conditionMessage(res), "g1", fixed = TRUE)
    expect_identical(ran, 0L)
  } else {
    expect_false(anyDuplicated(names(coef(res))) > 0L)
    expect_length(coef(res), 3L)
  }
})

test_that("a checkpoint that cannot be used is refused before any work, and named", {
  m <- make_model(30, 2, seed = 5)
  args <- c(chain_args(m), list(init = m$init, burn_in = 4L, n_iter = 6L,
                                chunk = 2L, progress = FALSE))
  file <- tempfile("kavro-file-")
  writeLines("not a directory", file)
  dir <- tempfile("kavro-chk-")
  on.exit(unlink(c(file, dir), recursive = TRUE))
  ran <- 0L
  old <- options(kavro.checkpoint_hook = function(...) ran <<- ran + 1L)
  on.exit(options(old), add = TRUE)
  inits <- matrix(0, 2, 2)
  chains_args <- c(args[setdiff(names(args), "init")],
                   list(inits = inits, seed = 1))
  err <- tryCatch(do.call(rwm_chains, c(chains_args, checkpoint = file)),
                  error = identity)
  expect_s3_class(err, "kavro_error")
  expect_match(conditionMessage(err), paste0("'", file, "' is a file"),
               fixed = TRUE)
  expect_identical(ran, 0L)

  # A checkpoint whose KEY was lost still holds its saved calls: it is a
  # damaged checkpoint of Kavro's, not a directory of other files.
  set.seed(3)
  done <- do.call(rwm_chain, c(args, checkpoint = dir))
  expect_true(ran > 0L)
  unlink(file.path(dir, "KEY"))
  set.seed(3)
  err <- tryCatch(do.call(rwm_chain, c(args, checkpoint = dir)),
                  error = identity)
  expect_s3_class(err, "kavro_error_checkpoint")
  expect_match(conditionMessage(err), "truncated or corrupt.*KEY file is missing")
  expect_no_match(conditionMessage(err), "other files")

  skip_under_memcheck()
  ran <- 0L
  err <- tryCatch(rwm_fit(y ~ x, data = robust_data(200), seed = 1L,
                          checkpoint = file), error = identity)
  expect_s3_class(err, "kavro_error")
  expect_match(conditionMessage(err), paste0("'", file, "' is a file"),
               fixed = TRUE)
  expect_identical(ran, 0L)
})

test_that("negative replicate weights stay in the replicate refits", {
  skip_under_memcheck()
  des <- api_designs()
  env <- des$data
  rd <- survey::as.svrepdesign(des$cluster, type = "JK1")
  # Linear calibration of each replicate to a total of api99 just above the
  # sample's: every full-sample weight stays positive, some replicate
  # weights go below zero, and each replicate still meets the totals.
  pop <- c(`(Intercept)` = 6194, stypeH = 755, stypeM = 1018,
           api99 = 3914069 * 1.0325)
  cal <- survey::calibrate(rd, ~stype + api99, pop, calfun = "linear")
  rw <- stats::weights(cal, "analysis")
  expect_true(min(stats::weights(cal, "sampling")) > 0)
  expect_true(any(rw < 0))
  fit <- rwm_fit(sch.wide ~ ell + meals, design = cal, seed = 1L)
  # Each replicate's estimate solves its own weighted score equation, the
  # negative weights included (Newton's method, here in R).
  X <- fit$X
  y <- fit$y
  thetas <- t(apply(rw, 2L, function(wr) {
    b <- fit$theta_hat
    for (i in 1:50) {
      mu <- stats::plogis(drop(X %*% b))
      step <- solve(crossprod(X * (wr * mu * (1 - mu)), X),
                    colSums(X * (wr * (y - mu))))
      b <- b + step
      if (max(abs(step)) < 1e-12) break
    }
    b
  }))
  V <- survey::svrVar(thetas, cal$scale, cal$rscales, mse = cal$mse,
                      coef = fit$theta_hat)
  # Two Newton iterations of the same root, to their stopping rules.
  expect_equal(unname(fit$cov_design), unname(matrix(V, 3L)),
               tolerance = 1e-8)
})

test_that("na.exclude pads to the rows a numeric subset picks, in its order", {
  skip_under_memcheck()
  d <- robust_data(200)
  d$x[c(2, 7)] <- NA
  fit <- rwm_fit(y ~ x, data = d, subset = 40:1, na.action = stats::na.exclude,
                 seed = 1L)
  ref <- stats::glm(y ~ x, data = d, subset = 40:1, family = stats::binomial(),
                    na.action = stats::na.exclude)
  expect_identical(names(stats::fitted(fit)), names(stats::fitted(ref)))
  expect_identical(is.na(stats::fitted(fit)), is.na(stats::fitted(ref)))
  # With na.omit the fit keeps which rows it left out, as glm() does.
  omit <- rwm_fit(y ~ x, data = d, seed = 1L)
  expect_s3_class(omit$na.action, "omit")
  expect_identical(unname(c(omit$na.action)), c(2L, 7L))
  skip_if_not_installed("generics")
  expect_identical(nrow(generics::augment(omit, data = d)), 198L)
})

test_that("rows a subset leaves in a calibrated design are not counted as of weight zero", {
  skip_under_memcheck()
  des <- api_designs()
  ps <- survey::postStratify(des$cluster, ~stype,
                             data.frame(stype = c("E", "H", "M"),
                                        Freq = c(4421, 755, 1018)))
  fit <- rwm_fit(sch.wide ~ ell + meals, design = ps, subset = meals > 30,
                 seed = 1L)
  expect_identical(fit$n_zero_weight, 0L)
  expect_identical(fit$n_used, sum(des$data$apiclus1$meals > 30))
})

test_that("a fit abandoned for a warning made an error leaves the generator as it was", {
  skip_under_memcheck()
  set.seed(42)
  s <- get(".Random.seed", envir = globalenv())
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(kavro_logit(y ~ x, data = robust_data(200), sampler = "rwm",
                           chains = 2L, burn_in = 5L, n_iter = 10L,
                           progress = FALSE))
  expect_identical(get(".Random.seed", envir = globalenv()), s)
})

test_that("a variable of the caller's frame is found though a function shares its name", {
  skip_under_memcheck()
  wrap <- function(formula, data, df) {
    short_chains(kavro_logit(formula, data = data, subset = x > df,
                             sampler = "rwm", chains = 2L, burn_in = 20L,
                             n_iter = 40L, seed = 1L, progress = FALSE))
  }
  fit <- wrap(y ~ x, robust_data(200), 0)
  expect_identical(fit$n_used, sum(robust_data(200)$x > 0))
})

test_that("a NUTS chain continued from an earlier run's state reports its own accept statistic", {
  skip_under_memcheck()
  fit <- quick_fit(y ~ x + z, data = small_data(), sampler = "nuts")
  target <- kavro_target(fit$X, fit$y, fit$w, fit$W, fit$center, fit$offset,
                         fit$scale, fit$prior_mean, fit$prior_prec,
                         fit$sampler)
  on <- kavro_chains(target, fit$last, burn_in = 0L, n_iter = 40L, seed = 3,
                     progress = FALSE)
  for (r in on) {
    expect_lte(r$accept, 1)
    # The sum runs in the state from the earlier run's; the mean is this
    # run's own, up to the rounding of that difference.
    expect_equal(r$accept, mean(r$stats[, "accept_stat"]), tolerance = 1e-12)
  }
})

test_that("what needs a formula says so on a fit from a model matrix", {
  skip_under_memcheck()
  d <- small_data()
  fit <- short_chains(kavro_logit_fit(model.matrix(~ x + g, d), d$y,
                                      kavro_rows(weights = d$wt), chains = 2L,
                                      burn_in = 30L, n_iter = 40L, seed = 1,
                                      progress = FALSE))
  calls <- list(quote(stats::terms(fit)), quote(stats::drop1(fit)),
                quote(stats::anova(fit)), quote(kavro_term_test(fit, ~g)),
                quote(kavro_margins(fit)),
                quote(stats::predict(fit, newdata = d)))
  if (requireNamespace("generics", quietly = TRUE)) {
    calls <- c(calls, quote(generics::augment(fit)))
  }
  for (call in calls) {
    expect_error(eval(call), "made from a model matrix",
                 class = "kavro_error_input", label = deparse(call))
  }
  expect_length(stats::fitted(fit), nrow(d))
})

test_that("a cluster is probed past an answer left unread, and a dead worker is named", {
  skip_under_memcheck()
  skip_on_os("windows")
  cl <- parallel::makeCluster(2L)
  # stopCluster() stops at the dead worker, whose connection it would
  # leave open (R closes it later, with a warning): each worker is stopped
  # alone, and its connection closed (an error where stopping closed it
  # already).
  stop_all <- function() {
    for (k in seq_along(cl)) {
      try(parallel::stopCluster(cl[k]), silent = TRUE)
      try(close(cl[[k]]$con), silent = TRUE)
    }
  }
  on.exit(stop_all())
  parallel::clusterCall(cl, function() NULL)
  # An answer of an earlier request, never read.
  serialize(list(type = "EXEC", data = list(fun = function() "stale",
                                            args = list(), return = TRUE,
                                            tag = "old"), tag = NULL),
            cl[[1]]$con)
  expect_true(Kavro:::socket_protocol_ok(cl))
  expect_identical(unlist(parallel::clusterCall(cl, function() 42)), c(42, 42))
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.5)
  expect_error(rwm_fit(y ~ x, data = robust_data(100), seed = 1L, cl = cl),
               "did not answer", class = "kavro_error")
  stop_all()
  still_open <- vapply(cl, function(node) {
    tryCatch(isOpen(node$con), error = function(e) FALSE)
  }, NA)
  expect_identical(still_open, c(FALSE, FALSE))
})
