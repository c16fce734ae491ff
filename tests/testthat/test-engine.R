# The matrix-level engine under kavro_logit(), the runner of any sampler
# over a target, and how a chain's failure reaches the caller.
skip_if_not_installed("survey")

test_that("the engine fits a model matrix and its rows as the formula call does", {
  skip_under_memcheck()
  des <- api_designs()
  env <- des$data
  d <- small_data()
  grouped <- data.frame(x = c(-1, 0, 1, 2, -0.5, 0.5), s = c(1, 2, 4, 5, 1, 3),
                        f = c(4, 3, 2, 1, 3, 2), wt = c(1, 2, 1, 1.5, 1, 2))
  cases <- list(
    design = list(
      call = list(formula = sch.wide ~ ell + meals, design = des$cluster),
      X = model.matrix(~ ell + meals, env$apiclus1),
      y = as.numeric(env$apiclus1$sch.wide == "Yes"),
      rows = kavro_rows(design = des$cluster)),
    weights = list(
      call = list(formula = y ~ x + g, data = d, weights = d$wt),
      X = model.matrix(~ x + g, d), y = d$y, rows = kavro_rows(weights = d$wt)),
    grouped = list(
      call = list(formula = cbind(s, f) ~ x, data = grouped,
                  weights = grouped$wt),
      X = model.matrix(~ x, grouped), y = grouped$s / (grouped$s + grouped$f),
      rows = kavro_rows(weights = grouped$wt,
                        trials = grouped$s + grouped$f)))
  common <- list(chains = 2L, burn_in = 30L, n_iter = 40L, seed = 5,
                 progress = FALSE)
  for (name in names(cases)) {
    k <- cases[[name]]
    by_formula <- short_chains(do.call(kavro_logit, c(k$call, common)))
    by_matrix <- short_chains(do.call(kavro_logit_fit,
                                      c(list(k$X, k$y, k$rows), common)))
    for (el in c("draws", "accept", "theta_hat", "H", "J", "W", "mode",
                 "cov_design", "prior_prec", "w", "w_sampling", "trials",
                 "df", "design_kind", "n_used")) {
      # The formula's grouped rows carry the frame's row names.
      expect_identical(unname(by_matrix[[el]]), unname(by_formula[[el]]),
                       label = paste(name, el))
    }
    expect_null(by_matrix$formula)
  }
})

test_that("the engine refuses rows that do not fit its matrix", {
  X <- cbind(`(Intercept)` = 1, x = c(-1, 0, 1, 2))
  rows <- kavro_rows(weights = c(1, 1, 2, 1))
  cases <- list(
    list(quote(kavro_logit_fit(X[1:3, ], c(0, 1, 0), rows)), "X has 3 rows"),
    list(quote(kavro_logit_fit(X, c(0, 1, 2, 1), rows)), "y must be 4 values"),
    list(quote(kavro_logit_fit(unname(X), c(0, 1, 0, 1), rows)),
         "X must be a numeric matrix with column names"),
    list(quote(kavro_logit_fit(X, c(0, 1, 0, 1), list(w = 1))),
         "make it with kavro_rows"),
    list(quote(kavro_rows(weights = "a")), "weights must be a numeric vector"),
    list(quote(kavro_rows(weights = c(1, 1), trials = 1)), "trials has 1"))
  for (k in cases) {
    expect_error(eval(k[[1]]), k[[2]], class = "kavro_error_input")
  }
})

test_that("kavro_chains runs either sampler over a target, as the fit's chains ran", {
  skip_under_memcheck()
  fit <- quick_fit(y ~ x + z, data = small_data(), sampler = "nuts")
  target <- kavro_target(fit$X, fit$y, fit$w, fit$W, fit$center, fit$offset,
                         fit$scale, fit$prior_mean, fit$prior_prec,
                         fit$sampler)
  inits <- fit$last
  runs <- kavro_chains(target, inits, burn_in = 0L, n_iter = 30L, seed = 2,
                       progress = FALSE)
  split <- kavro_chains(target, inits, burn_in = 0L, n_iter = 30L, seed = 2,
                        progress = FALSE, chunk = 7L)
  expect_length(runs, nrow(inits))
  expect_identical(runs[[2]]$draws, split[[2]]$draws)
  expect_identical(runs[[2]]$stats, split[[2]]$stats)
  rwm <- kavro_target(fit$X, fit$y, fit$w, fit$W, fit$center, fit$offset,
                      fit$scale, fit$prior_mean, fit$prior_prec,
                      kavro_rwm(diag(0.1, 3)))
  walk <- kavro_chains(rwm, rbind(fit$mode), burn_in = 5L, n_iter = 20L,
                       seed = 2, progress = FALSE)
  one <- rwm_chains(fit$X, fit$y, fit$w, fit$W, fit$center, fit$offset,
                    fit$scale, fit$prior_mean, fit$prior_prec,
                    rbind(fit$mode), diag(0.1, 3), 5L, 20L, seed = 2,
                    progress = FALSE)
  expect_identical(walk, one)
  expect_error(kavro_chains(target, rbind(fit$mode), 0L, 5L),
               "a state of the NUTS sampler has 9", class = "kavro_error_input")
  expect_error(kavro_chains(list(), inits, 0L, 5L),
               "target must be made by kavro_target", class = "kavro_error_input")
})

test_that("a chain's failure keeps its condition through the runners", {
  skip_under_memcheck()
  m <- list(X = cbind(1, c(-1, 0, 1, 2)), y = c(0, 1, 0, 1), w = rep(1, 4),
            W = diag(2), center = c(0, 0), offset = c(0, 0), scale = 1,
            prior_mean = c(0, 0), prior_prec = diag(2), prop_chol = diag(2))
  inits <- rbind(c(0, 0), c(Inf, 0))
  for (cores in c(1L, if (.Platform$OS.type != "windows") 2L)) {
    e <- tryCatch(do.call(rwm_chains, c(chain_args(m), list(
      inits = inits, burn_in = 1L, n_iter = 2L, seed = 1, cores = cores,
      progress = FALSE))), error = identity)
    expect_s3_class(e, "kavro_chains_error")
    expect_s3_class(e, "kavro_error_sampler")
    expect_identical(e$chains, 2L)
    expect_s3_class(e$parent, "kavro_error_sampler")
    expect_match(conditionMessage(e$parent),
                 "initial value has non-finite log density (cpp_rwm_adjpl)",
                 fixed = TRUE)
  }
})

test_that("the socket protocol is checked before it is used", {
  skip_under_memcheck()
  cl <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cl))
  expect_true(Kavro:::socket_protocol_ok(cl))
  # A cluster whose nodes are not sockets goes through clusterApplyLB().
  fake <- structure(list(list(con = NULL)), class = c("SOCKcluster", "cluster"))
  expect_false(Kavro:::socket_protocol_ok(fake))
  # After the probe the worker still runs tasks as parallel sends them.
  expect_identical(parallel::clusterEvalQ(cl, 1 + 1)[[1]], 2)
})

test_that("the engine names the argument at fault, not a later symptom", {
  X <- cbind(`(Intercept)` = 1, x = c(-1, 0, 1, 2))
  rows <- kavro_rows(weights = c(1, 1, 2, 1))
  no_name <- X
  colnames(no_name)[2] <- NA
  # Each case: the call, then what its message must say, all in
  # kavro_logit_fit and of class kavro_error_input.
  cases <- list(
    proportion = list(quote(kavro_logit_fit(X, c(0, 0.5, 1, 1), rows)),
                      "y has 1 values other than 0 and 1 \\(such as 0.5\\) but rows has no trials"),
    na_name = list(quote(kavro_logit_fit(no_name, c(0, 1, 0, 1), rows)),
                   "X has no name for column 2"),
    no_rows = list(quote(kavro_logit_fit(X[0, , drop = FALSE], numeric(0),
                                         kavro_rows(weights = 1))),
                   "X has no rows"))
  for (name in names(cases)) {
    expect_error(expect_no_warning(eval(cases[[name]][[1]])),
                 paste(cases[[name]][[2]], "in kavro_logit_fit"),
                 class = "kavro_error_input", label = name)
  }
})

test_that("weights orders of magnitude apart fit, as in svyglm", {
  skip_under_memcheck()
  # w / mean(w) underflows to 0 for the smallest: they weigh nothing, as
  # in svyglm, and the others keep their ratios.
  rows <- kavro_rows(weights = c(1e300, 1e-300, 1))
  expect_identical(rows$w_sampling, c(3, 0, 3e-300))
  d <- small_data(80)
  d$st <- rep(1:2, 40)
  d$pw <- ifelse(d$st == 1, 1e300, 1e-300)
  des <- survey::svydesign(ids = ~1, strata = ~st, weights = ~pw, data = d)
  fit <- short_chains(kavro_logit(y ~ x, design = des, sampler = "nuts",
                                  chains = 2L, burn_in = 50L, n_iter = 100L,
                                  seed = 1L, progress = FALSE))
  sv <- suppressWarnings(survey::svyglm(y ~ x, design = des,
                                        family = stats::quasibinomial()))
  # svyglm's IRLS stops at its own tolerance.
  expect_equal(fit$theta_hat, stats::coef(sv), tolerance = 1e-6)
  expect_true(all(is.finite(fit$draws)))
})

test_that("every message names the entry point the user called", {
  skip_under_memcheck()
  des <- api_designs()$cluster
  a <- api_designs()$data$apiclus1
  X <- model.matrix(~ ell + meals, a)
  y <- as.numeric(a$sch.wide == "Yes")
  rows <- kavro_rows(design = des)
  # Separation: a predictor that splits the response.
  Xs <- cbind(X, split = y + stats::rnorm(nrow(X), sd = 0.01))
  wide <- model.matrix(~ stype * (ell + meals + mobility) + api99 + full, a)
  cases <- list(
    list(list(prior_sd = -1), "prior_sd must be", "input"),
    list(list(control = list(nope = 1)), "control must be a list", "input"),
    list(list(sampler = "imh", control = list(df = 0.01)), "df", "input"),
    list(list(X = Xs), "no finite maximum", "separation"),
    list(list(X = wide), "needs a design with more degrees of freedom", "design"))
  for (case in cases) {
    args <- utils::modifyList(list(X = X, y = y, rows = rows, chains = 2L,
                                   n_iter = 50L, progress = FALSE),
                              case[[1]])
    err <- tryCatch(do.call(kavro_logit_fit, args), error = identity)
    expect_s3_class(err, paste0("kavro_error_", case[[3]]))
    expect_match(conditionMessage(err), case[[2]], info = case[[2]])
    expect_match(conditionMessage(err), "in kavro_logit_fit", fixed = TRUE,
                 info = case[[2]])
    # The formula call names itself.
    if (is.null(case[[1]]$X)) {
      err <- tryCatch(do.call(kavro_logit, c(list(sch.wide ~ ell + meals,
                                                  design = des, chains = 2L,
                                                  n_iter = 50L,
                                                  progress = FALSE),
                                             case[[1]])), error = identity)
      expect_match(conditionMessage(err), "in kavro_logit(:|$)",
                   info = case[[2]])
    }
  }
})

test_that("a small fit runs its chains in the session whatever cores, with the same draws", {
  skip_under_memcheck()
  skip_on_os("windows")
  des <- api_designs()$cluster
  pids <- function(fork_size) {
    mark <- tempfile("pids")
    dir.create(mark)
    dir <- tempfile("fork")
    on.exit(unlink(c(mark, dir), recursive = TRUE))
    # Every process that saves a chunk of a chain leaves its pid.
    old <- options(kavro.fork_size = fork_size,
                   kavro.checkpoint_hook = function(path, i) {
                     file.create(file.path(mark, Sys.getpid()))
                   })
    on.exit(options(old), add = TRUE)
    fit <- short_chains(kavro_logit(sch.wide ~ ell + meals, design = des,
                                    chains = 2L, cores = 2L, seed = 4L,
                                    progress = FALSE, checkpoint = dir))
    list(fit = fit, forked = !identical(list.files(mark),
                                        as.character(Sys.getpid())))
  }
  here <- pids(NULL)
  there <- pids(0)
  expect_false(here$forked)
  expect_true(there$forked)
  expect_identical(here$fit$draws, there$fit$draws)
  expect_error(pids("a"), "kavro.fork_size must be a number")
})
