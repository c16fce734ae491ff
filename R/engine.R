# The matrix-level engine under kavro_logit(), as glm.fit() is under glm():
# from a model matrix, a response and a rows object (rows.R), the
# estimation steps (estimate.R), the adjustment map (adjust.R), the target
# (target.R), the chains (chain.R, parallel.R) and the fit (fit.R).

#' Design-consistent Bayesian logistic regression from a model matrix
#'
#' The engine of [kavro_logit()] without the formula: fits the rows of a
#' model matrix `X` and a response `y`, with the weights and design variance
#' that `rows` describes, and returns the same fit as [kavro_logit()] would
#' for the same rows, without the parts that come from a formula (`formula`,
#' `terms`, `xlevels`, `model`), so that [predict()] needs a model matrix:
#' use [posterior_epred()][rstantools::posterior_epred()] on the draws, or
#' `plogis(X %*% t(as.matrix(fit)))`.
#'
#' @param X The model matrix, one row for each row that `rows` describes
#'   (for a design, every row of the design, in order), with column names.
#'   No missing values.
#' @param y The response of those rows: 0/1, or successes / trials for
#'   grouped binomial rows (with `trials` in [kavro_rows()]).
#' @param rows The rows, from [kavro_rows()].
#' @inheritParams kavro_logit
#' @return An object of class `"kavro_logit"`; see [kavro_logit()].
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' X <- model.matrix(~ ell + meals, apiclus1)
#' y <- as.numeric(apiclus1$sch.wide == "Yes")
#' fit <- kavro_logit_fit(X, y, kavro_rows(design = des), chains = 2,
#'                        seed = 1)
#' fit
#' @export
kavro_logit_fit <- function(X, y, rows,
                            adjust = c("curvature", "magnitude", "none"),
                            prior_mean = NULL, prior_sd = NULL,
                            prior_prec = NULL,
                            sampler = names(samplers),
                            chains = 4L, burn_in = NULL, n_iter = NULL,
                            thin = 1L, seed = NULL, cores = 1L, cl = NULL,
                            progress = interactive(), checkpoint = NULL,
                            control = list(), future = FALSE,
                            keep_data = TRUE,
                            small_sample = c("t", "none", "corrected"),
                            ess_target = NULL) {
  started <- proc.time()[["elapsed"]]
  fun <- "kavro_logit_fit"
  call <- match.call()
  settings <- fit_settings(adjust, sampler, chains, burn_in, n_iter, thin,
                           seed, cores, cl, progress, checkpoint, control,
                           future, keep_data, fun,
                           small_sample = small_sample, ess_target = ess_target)
  check_fit_matrix(X, fun)
  check_colnames(X, NULL, NULL, fun)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  validate_kavro_rows(rows, fun)
  if (nrow(X) != rows$n_given) {
    kavro_stop(sprintf("X has %d rows but rows describes %d", nrow(X),
                       rows$n_given), fun = fun)
  }
  check_fit_response(y, rows, nrow(X), fun)
  fit_rows(X, as.numeric(y), rows, list(mean = prior_mean, sd = prior_sd,
                                        prec = prior_prec),
           settings, call, NULL, started)
}

# The fit of the rows X, y described by `rows`, with the prior arguments
# `prior_args` and the checked `settings` of fit_settings(); `model` holds
# the formula call's parts (NULL from kavro_logit_fit()); `started` is when
# the call began, for the fit's times.
fit_rows <- function(X, y, rows, prior_args, settings, call, model,
                     started) {
  fun <- settings$fun
  data <- fit_data(X, y, rows, fun)
  rm(X, y)
  p <- ncol(data$X)
  check_rank(data$X, fun)
  check_draws_size(settings$chains, settings$n_iter %/% settings$thin, p,
                   fun)
  prior <- make_prior(prior_args$mean, prior_args$sd, prior_args$prec, data,
                      fun = fun)
  drawn <- draw_seed(settings$seed)
  seed <- drawn$seed
  done <- FALSE
  on.exit(if (!done) drawn$undo())

  # The compiled routines open R's random-number scope, which would create
  # a .Random.seed where the caller has none; the set-up draws nothing.
  est <- with_saved_rng({
    mle <- pseudo_mle(data, prior, settings$adjust, fun = fun)
    dc <- design_covariance(mle, rows, data, settings$adjust,
                            work_cores(data$X, settings$cores),
                            settings$cl, settings$progress, fun = fun,
                            small_sample = settings$small_sample,
                            defaulted = settings$small_sample_default)
    adj <- adjustment_map(settings$adjust, mle$theta_hat, mle$H, dc$J,
                          rows$df, fun = fun)
    metric <- chain_metric(data, mle, dc$J, adj, prior, settings$adjust,
                           fun = fun)
    new_estimate(mle, dc, metric, adj, nrow(data$X))
  })
  chosen <- resolve_sampler(settings, est, data, prior, seed)
  target <- chosen$target
  # The settings as the fit ran them: its seed and the run lengths of the
  # sampler chosen.
  used <- used_settings(settings, seed, chosen$lengths)
  plan <- chosen$plan
  inits <- sampler_inits(target$sampler, est,
                         start_deviates(used$chains, p, seed))
  set_up <- proc.time()[["elapsed"]] - started

  sampled <- sample_chains(target, inits, plan, est, seed, used)
  time <- c(set_up = set_up,
            chains = proc.time()[["elapsed"]] - started - set_up)
  fit <- new_kavro_logit(call, model, rows, data, est, target, sampled$runs,
                         used, sampled$plan, time, sampled$reached,
                         chosen$pilot)
  small_sample_warn(est$small_sample, fun)
  warn_ess_short(fit$ess_run, fit$diagnostics, fun)
  warn_mixing(fit$diagnostics, used$chains,
              floor = mixing_floor(used$chains),
              ess = is.null(plan$ess) || !isFALSE(sampled$reached), fun = fun)
  sampler_warn(fit$sampler, fit, fun)
  # Only a fit that comes back keeps the seed drawn for it: a warning made
  # an error (options(warn = 2), tryCatch()) abandons the call as well.
  done <- TRUE
  fit
}

# The sampler that runs the chains, resolved in one step: bound to the
# fit's chain metric, chosen ("auto": by its pilot on the target), with
# its target (made once), its run lengths and the plan of the run.
resolve_sampler <- function(settings, est, data, prior, seed) {
  fun <- settings$fun
  target_of <- function(sampler) {
    data_target(data, est$map, prior, sampler, fun)
  }
  choice <- sampler_choose(sampler_bind(settings$sampler, est), target_of,
                           seed, settings$cores)
  lengths <- run_lengths(settings$given, choice$sampler$name, fun)
  check_thin(lengths$n_iter, settings$thin, fun)
  plan <- run_plan(lengths$burn_in, lengths$n_iter, settings$thin, NULL, fun,
                   ess = ess_schedule(lengths$n_iter, settings$thin,
                                      lengths$ess_target, settings$chains))
  c(choice, list(lengths = lengths, plan = plan))
}

# The chains of the fit, with their draws as the fit keeps them (under
# small_sample "t" and "corrected", moved by the scale mixture,
# small-sample.R), whether a run to an ESS target reached it, and the plan
# as run (its n_iter the chains' common length).
sample_chains <- function(target, inits, plan, est, seed, settings) {
  runs <- run_chains(target, inits, plan, seed,
                     work_cores(target$X, settings$cores), settings$cl,
                     settings$progress, settings$checkpoint, settings$future)
  ran <- if (is.null(plan$ess)) plan else
    c(plan[setdiff(names(plan), "n_iter")],
      list(n_iter = as.integer(runs[[1L]]$iterations)))
  list(runs = small_sample_draws(runs, est, target, seed), plan = ran,
       reached = attr(runs, "reached"))
}

# The processes a fit's replicate refits and chains run on: `cores`, or 1
# for a fit of fewer than fit_fork_size() products of rows and
# coefficients, whose forks would cost more than they gain (the results
# are the same).
work_cores <- function(X, cores) {
  if (as.numeric(nrow(X)) * ncol(X) < fit_fork_size()) 1L else cores
}

# The settings a fit ran with: those checked, with the seed drawn for it
# and the run lengths of the sampler chosen.
used_settings <- function(settings, seed, lengths) {
  keep <- setdiff(names(settings), c("seed", names(lengths)))
  c(settings[keep], list(seed = seed), lengths)
}

# The run's arguments of kavro_logit() and kavro_logit_fit(), checked in
# this order, with the sampler object and its default run lengths.
fit_settings <- function(adjust, sampler, chains, burn_in, n_iter, thin,
                         seed, cores, cl, progress, checkpoint, control,
                         future, keep_data, fun, small_sample = "t",
                         ess_target = NULL) {
  adjust <- tryCatch(match.arg(adjust, c("curvature", "magnitude", "none")),
                     error = function(e) {
    kavro_stop('adjust must be "curvature", "magnitude" or "none"', fun = fun)
  })
  chains <- whole_number(chains, "chains", 1, fun)
  name <- tryCatch(match.arg(sampler, names(samplers)), error = function(e) {
    kavro_stop(sprintf("sampler must be %s",
                       paste0('"', names(samplers), '"', collapse = " or ")),
               fun = fun)
  })
  given <- list(burn_in = burn_in, n_iter = n_iter, ess_target = ess_target)
  lengths <- run_lengths(given, name, fun)
  made <- samplers[[name]]$make(control, fun)
  thin <- whole_number(thin, "thin", 1, fun)
  cores <- whole_number(cores, "cores", 1, fun)
  check_thin(lengths$n_iter, thin, fun)
  check_seed(seed, fun)
  if (!isTRUE(keep_data) && !isFALSE(keep_data)) {
    kavro_stop("keep_data must be TRUE or FALSE", fun = fun)
  }
  check_path(checkpoint, fun)
  check_cluster(cl, fun)
  small_default <- is_small_sample_default(small_sample)
  small_sample <- small_sample_setting(small_sample, fun)
  list(adjust = adjust, sampler = made, chains = chains,
       burn_in = lengths$burn_in, n_iter = lengths$n_iter, thin = thin,
       seed = seed, cores = cores, cl = cl, progress = progress,
       checkpoint = checkpoint, future = isTRUE(future),
       keep_data = keep_data, fun = fun, small_sample = small_sample,
       small_sample_default = small_default,
       ess_target = lengths$ess_target, given = given)
}


check_seed <- function(seed, fun) {
  if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1L &&
                          is.finite(seed) && seed == round(seed) &&
                          abs(seed) <= .Machine$integer.max)) {
    kavro_stop("seed must be NULL or a single whole number", fun = fun)
  }
}

# Every count of the R-level runners and fits: a whole number from `min`
# to the largest integer, else an error naming it and the routine.
whole_number <- function(x, name, min, fun) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x) &&
      x > .Machine$integer.max) {
    kavro_stop(sprintf("%s is %s, too large: at most %d", name, format(x),
                       .Machine$integer.max), fun = fun)
  }
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < min) {
    kavro_stop(sprintf("%s must be a whole number >= %d", name, min),
               fun = fun)
  }
  as.integer(x)
}
