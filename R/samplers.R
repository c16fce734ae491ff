# The samplers, one object each. A sampler object is a list of class
# c("kavro_sampler_<name>", "kavro_sampler") holding its name, its label,
# its settings and, once bound to a fit's chain metric (sampler_bind()),
# what its compiled routine takes besides the target. Everything that
# differs between samplers is a method here:
#   sampler_bind(s, metric)      the settings from the chain metric (the
#                                adjusted posterior's mode and factor)
#   sampler_check(s, routine)    argument checks of kavro_target()
#   sampler_values(s)            what defines its draws, for checkpoint keys
#   sampler_inits(s, metric, z)  the chains' initial states from deviates z
#   sampler_runner(s, target, thin)  a function(state, b, n) running one
#                                call of b burn-in and n sampling iterations
#   sampler_chain(s, at, plan, draws, stats)  a chain's result from its
#                                counts and the calls' draws and statistics
#   sampler_fields(s, runs)      the fit's elements of this sampler
#   sampler_key_state(s, init)   the part of a state a checkpoint key digests
#   sampler_state_names(s, coefnames), sampler_line(s, fit),
#   sampler_warn(s, fit)         the state's names, print()'s line and the
#                                warnings after the chains
# A new sampler is a new entry of `samplers` with these methods.

# The samplers kavro_logit() knows: their run lengths by default and how
# each is made from the `control` list.
samplers <- list(
  # With the fit's own metric the No-U-Turn sampler learns only its step
  # size, so a short warm-up does. Its kept iterations are set by the
  # mixing check rather than by the ESS (which 500 already passes): with 30
  # to 60 coefficients, rank-normalised R-hat on 4 x 500 draws crossed 1.01
  # by chance in 11 and 12 of 20 fits, on 4 x 750 in 0 and 1 of 20
  # (bench/nuts_defaults.md).
  nuts = list(defaults = c(burn_in = 300L, n_iter = 750L, ess_target = NA),
              make = function(control) {
                nuts_sampler_of(make_nuts_control(control))
              }),
  rwm = list(defaults = c(burn_in = 1000L, n_iter = 5000L, ess_target = NA),
             make = function(control) {
               if (length(control)) {
                 kavro_stop(paste('control applies to sampler = "nuts",',
                                  '"imh" or "auto" only'))
               }
               rwm_sampler(NULL)
             }),
  # The independence sampler needs no warm-up: it runs until each chain's
  # smallest bulk and tail ESS reach its share of 1,000, n_iter at most
  # (about 300 to 600 kept draws a chain with acceptance 0.8 to 0.9).
  imh = list(defaults = c(burn_in = 0L, n_iter = 4000L, ess_target = 1000),
             make = function(control) {
               imh_sampler_of(make_imh_control(control))
             }),
  # A pilot of the independence sampler's proposals chooses between it
  # and NUTS (sampler_choose()); the run lengths are those of the sampler
  # chosen.
  auto = list(defaults = NULL,
              make = function(control) auto_sampler_of(control)))

# The run lengths from the arguments as given and the defaults of sampler
# `name` ("auto": those of "imh" until it has chosen). n_iter given without
# ess_target is a fixed length; with ess_target, or by default for the
# samplers whose default has one, n_iter is the cap of the chains that stop
# at their share of the target. ess_target is NA for a fixed length.
run_lengths <- function(given, name, fun) {
  defaults <- samplers[[name]]$defaults %||% samplers$imh$defaults
  burn_in <- whole_number(given$burn_in %||% defaults[["burn_in"]],
                          "burn_in", 0, fun)
  n_iter <- whole_number(given$n_iter %||% defaults[["n_iter"]], "n_iter", 1,
                         fun)
  ess <- given$ess_target
  if (!is.null(ess) && !(is.numeric(ess) && length(ess) == 1L &&
                         is.finite(ess) && ess > 0)) {
    kavro_stop("ess_target must be NULL or a positive number", fun = fun)
  }
  if (is.null(ess)) {
    ess <- if (is.null(given$n_iter)) defaults[["ess_target"]] else NA
  }
  list(burn_in = burn_in, n_iter = n_iter, ess_target = as.numeric(ess))
}

check_thin <- function(n_iter, thin, fun) {
  if (n_iter < thin) {
    kavro_stop(sprintf("n_iter (%d) must be >= thin (%d) to keep any draw",
                       n_iter, thin), fun = fun)
  }
}

# The settings with the run lengths of the sampler that runs the chains
# (for "auto", the one it chose).
chosen_lengths <- function(settings, sampler, fun) {
  lengths <- run_lengths(settings$given, sampler$name, fun)
  check_thin(lengths$n_iter, settings$thin, fun)
  settings[names(lengths)] <- lengths
  settings
}

# `warmup` names the iterations before the kept ones in print().
new_sampler <- function(name, label, settings, warmup = "burn-in") {
  structure(c(list(name = name, label = label, warmup = warmup), settings),
            class = c(paste0("kavro_sampler_", name), "kavro_sampler"))
}

#' Sampler settings for a target of the chains
#'
#' `kavro_nuts()` describes the No-U-Turn sampler of [cpp_nuts_adjpl()],
#' moving \eqn{x} with \eqn{\theta = mode + L x}, `L = metric_chol`;
#' `kavro_rwm()` the random walk of [cpp_rwm_adjpl()], proposing
#' \eqn{\theta + L z}, `L = prop_chol`. Either goes into [kavro_target()].
#'
#' @param mode,metric_chol Centre and lower-triangular factor of the NUTS
#'   coordinates (usually the posterior mode and the Cholesky factor of the
#'   posterior covariance).
#' @param max_depth,delta,step_size The largest tree depth, the target
#'   accept statistic of the step size's adaptation and the step size it
#'   starts from.
#' @param prop_chol Lower-triangular factor of the random walk's proposal
#'   covariance.
#' @return An object of class `"kavro_sampler"`.
#' @export
kavro_nuts <- function(mode, metric_chol, max_depth = 10, delta = 0.8,
                       step_size = 1) {
  s <- nuts_sampler_of(make_nuts_control(list(max_depth = max_depth,
                                              delta = delta,
                                              step_size = step_size),
                                         fun = "kavro_nuts"))
  s$mode <- mode
  s$metric_chol <- metric_chol
  sampler_check(s, "kavro_nuts")
  s
}

#' @rdname kavro_nuts
#' @export
kavro_rwm <- function(prop_chol) {
  s <- rwm_sampler(prop_chol)
  sampler_check(s, "kavro_rwm")
  s
}

rwm_sampler <- function(prop_chol) {
  new_sampler("rwm", "random-walk Metropolis", list(prop_chol = prop_chol))
}

nuts_sampler_of <- function(control) {
  new_sampler("nuts", "NUTS", list(
    control = control$vector, step_size = control$step_size,
    max_depth = control$max_depth, delta = control$delta), "warm-up")
}

# The settings of the No-U-Turn sampler: the largest tree depth, the
# target accept statistic of the step size's dual averaging and its
# constants (Hoffman and Gelman's gamma, t0 and kappa), and the step size
# it starts from (in coordinates whitened by the posterior's curvature, 1
# is close to right; cpp_nuts_adjpl() takes steps from 1e-8 to 1e3).
nuts_control <- function(max_depth = 10, delta = 0.8, gamma = 0.05, t0 = 10,
                         kappa = 0.75, step_size = 1, fun = "kavro_logit") {
  if (!is.numeric(step_size) || length(step_size) != 1L ||
      !is.finite(step_size) || step_size < 1e-8 || step_size > 1e3) {
    kavro_stop("control$step_size must be a number from 1e-8 to 1e3",
               fun = fun)
  }
  list(vector = c(max_depth, delta, gamma, t0, kappa), step_size = step_size,
       max_depth = max_depth, delta = delta)
}

# The No-U-Turn sampler's settings from the `control` list of kavro_logit().
make_nuts_control <- function(control, fun = "kavro_logit") {
  known <- c("max_depth", "delta", "step_size")
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      !all(names(control) %in% known)) {
    kavro_stop(sprintf("control must be a list with elements among %s",
                       paste(known, collapse = ", ")), fun = fun)
  }
  out <- do.call(nuts_control, c(control, list(fun = fun)))
  if (!is.numeric(out$max_depth) || length(out$max_depth) != 1L ||
      !isTRUE(out$max_depth %in% 1:20)) {
    kavro_stop("control$max_depth must be a whole number from 1 to 20",
               fun = fun)
  }
  if (!is.numeric(out$delta) || length(out$delta) != 1L ||
      !is.finite(out$delta) || !(out$delta > 0 && out$delta < 1)) {
    kavro_stop("control$delta must be a number between 0 and 1", fun = fun)
  }
  out
}

sampler_bind <- function(s, metric) UseMethod("sampler_bind")
sampler_check <- function(s, routine) UseMethod("sampler_check")
sampler_values <- function(s) UseMethod("sampler_values")
sampler_inits <- function(s, metric, z) UseMethod("sampler_inits")
sampler_runner <- function(s, target, thin) UseMethod("sampler_runner")
sampler_chain <- function(s, at, plan, draws, stats) UseMethod("sampler_chain")
sampler_fields <- function(s, runs) UseMethod("sampler_fields")
sampler_state_names <- function(s, coefnames) UseMethod("sampler_state_names")
sampler_key_state <- function(s, init) UseMethod("sampler_key_state")
sampler_line <- function(s, fit) UseMethod("sampler_line")
sampler_warn <- function(s, fit) UseMethod("sampler_warn")

# A call of a compiled sampler whose errors become Kavro's, of class
# "kavro_error_sampler", naming the routine.
sampler_call <- function(routine, expr) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (!grepl(routine, msg, fixed = TRUE)) {
      msg <- sprintf("%s (%s)", msg, routine)
    }
    kavro_stop(msg, "sampler", fun = NULL, cause = e)
  })
}

# The chain's kept rows, in order: the draws of every call (rwm_chain()'s
# `draws`) with the run's lengths.
chain_result <- function(draws, accept, at, plan, ...) {
  structure(list(draws = draws, accept = accept, last = at$last,
                 burn_in = plan$burn_in, thin = plan$thin, ...),
            class = "kavro_chain")
}

two_decimals <- function(v) paste(format(round(v, 2), nsmall = 2),
                                  collapse = " ")

# The random walk: proposals theta + prop_chol z, with
# prop_chol = 2.38 / sqrt(p) times the factor of the posterior covariance.

sampler_bind.kavro_sampler_rwm <- function(s, metric) {
  L <- metric$post_chol
  prop_chol <- L * (2.38 / sqrt(ncol(L)))
  dimnames(prop_chol) <- NULL
  s$prop_chol <- prop_chol
  s
}

sampler_check.kavro_sampler_rwm <- function(s, routine) {
  check_matrix(s$prop_chol, "prop_chol", routine)
}

sampler_values.kavro_sampler_rwm <- function(s) list(s$prop_chol)

# Initial theta: the mode plus two posterior sds in each deviate's
# direction.
sampler_inits.kavro_sampler_rwm <- function(s, metric, z) {
  sweep(z %*% t(2 * metric$post_chol), 2L, metric$mode, `+`)
}

sampler_runner.kavro_sampler_rwm <- function(s, target, thin) {
  function(state, b, n) {
    out <- sampler_call("cpp_rwm_adjpl", .cpp_rwm_adjpl(
      target$X, target$y, target$w, target$W, target$center, target$offset,
      target$scale, target$prior_mean, target$prior_prec, state, s$prop_chol,
      b, n, thin))
    # accept is the count over n, so this recovers the count exactly.
    out$count <- if (n > 0L) round(out$accept * n) else 0
    out
  }
}

sampler_chain.kavro_sampler_rwm <- function(s, at, plan, draws, stats) {
  accept <- if (plan$n_iter >= 1L) at$n_acc / plan$n_iter else NA_real_
  chain_result(draws, accept, at, plan)
}

sampler_fields.kavro_sampler_rwm <- function(s, runs) list(nuts = NULL)

sampler_state_names.kavro_sampler_rwm <- function(s, coefnames) coefnames

sampler_key_state.kavro_sampler_rwm <- function(s, init) init

sampler_line.kavro_sampler_rwm <- function(s, fit) {
  sprintf("Sampler: random-walk Metropolis; acceptance %s",
          two_decimals(fit$accept))
}

sampler_warn.kavro_sampler_rwm <- function(s, fit) invisible()

# The No-U-Turn sampler in x, theta = mode + metric_chol x, with the
# control vector of cpp_nuts_adjpl() and the initial step size.

sampler_bind.kavro_sampler_nuts <- function(s, metric) {
  metric_chol <- metric$post_chol
  dimnames(metric_chol) <- NULL
  s$mode <- unname(metric$mode)
  s$metric_chol <- metric_chol
  s
}

sampler_check.kavro_sampler_nuts <- function(s, routine) {
  check_vector(s$mode, "mode", routine)
  check_matrix(s$metric_chol, "metric_chol", routine)
  check_vector(s$control, "control", routine)
}

sampler_values.kavro_sampler_nuts <- function(s) {
  list("nuts", s$mode, s$metric_chol, s$control)
}

# Initial x two posterior sds out along the deviates, with a fresh
# dual-averaging state and an accept sum of 0.
sampler_inits.kavro_sampler_nuts <- function(s, metric, z) {
  e0 <- s$step_size
  cbind(2 * z, 0, log(e0), log(e0), 0, log(10 * e0), 0)
}

sampler_runner.kavro_sampler_nuts <- function(s, target, thin) {
  function(state, b, n) {
    out <- sampler_call("cpp_nuts_adjpl", .cpp_nuts_adjpl(
      target$X, target$y, target$w, target$W, target$center, target$offset,
      target$scale, target$prior_mean, target$prior_prec, s$mode,
      s$metric_chol, state, s$control, b, n, thin))
    # The accept statistics are summed in the state (its last value,
    # continued by each call), so the first count stays 0; then the counts
    # of the routine's totals. The step size goes with the chain.
    out$count <- c(0, out$totals)
    out$keep <- list(step_size = out$step_size)
    out
  }
}

# The NUTS chain: the statistics of its kept iterations, its totals and
# mean accept statistic over all sampling iterations, and the step size it
# sampled with.
sampler_chain.kavro_sampler_nuts <- function(s, at, plan, draws, stats) {
  stats <- bind_calls(stats)
  totals <- if (length(at$n_acc) == 4L) at$n_acc else c(0, 0, 0, 0)
  # The chain's accept sum, carried exactly from call to call in its state.
  totals[1L] <- at$last[length(at$last)]
  totals <- stats::setNames(c(plan$n_iter, totals),
                            c("iterations", "accept_sum", "divergent",
                              "max_depth_hits", "leapfrog"))
  accept <- if (plan$n_iter >= 1L) totals[["accept_sum"]] / plan$n_iter else
    NA_real_
  chain_result(draws, accept, at, plan, stats = stats,
               step_size = at$step_size, totals = totals)
}

# Per chain, the NUTS totals over all sampling iterations: step size, mean
# accept statistic, leapfrog steps, divergences and iterations at the
# largest depth; and the mean tree depth of the kept iterations.
sampler_fields.kavro_sampler_nuts <- function(s, runs) {
  one <- function(r) {
    tot <- r$totals
    c(step_size = r$step_size, accept_stat = r$accept,
      mean_depth = mean(r$stats[, "depth"]), leapfrog = tot[["leapfrog"]],
      divergent = tot[["divergent"]],
      max_depth_hits = tot[["max_depth_hits"]])
  }
  out <- as.data.frame(do.call(rbind, lapply(runs, one)))
  rownames(out) <- paste0("chain", seq_along(runs))
  list(nuts = out)
}

sampler_state_names.kavro_sampler_nuts <- function(s, coefnames) {
  c(paste0("x:", coefnames), "m", "log_eps", "log_eps_bar", "H_bar", "mu",
    "accept_sum")
}

# A fresh NUTS chain's key digests its state without the accept sum (0
# for every fresh chain), so that a chain keeps the key that checkpoints
# of format 2, whose states had no accept sum, gave it.
sampler_key_state.kavro_sampler_nuts <- function(s, init) {
  init[-length(init)]
}

sampler_line.kavro_sampler_nuts <- function(s, fit) {
  n <- fit$nuts
  sprintf(paste("Sampler: NUTS; step size %s; accept statistic %s; mean tree",
                "depth %.1f; %d divergent, %d at the largest depth%s"),
          two_decimals(n$step_size), two_decimals(n$accept_stat),
          mean(n$mean_depth), as.integer(sum(n$divergent)),
          as.integer(sum(n$max_depth_hits)), pilot_note(s))
}

# One warning when NUTS iterations diverged or hit the largest tree depth.
sampler_warn.kavro_sampler_nuts <- function(s, fit) {
  nuts <- fit$nuts
  div <- sum(nuts$divergent)
  deep <- sum(nuts$max_depth_hits)
  if (div == 0 && deep == 0) return(invisible())
  what <- c(if (div > 0) sprintf("%d divergent transitions", div),
            if (deep > 0) sprintf("%d iterations at the largest tree depth (%d)",
                                  deep, s$max_depth))
  hint <- c(if (div > 0) paste(
              "divergences mean the step size is too large for parts of the",
              "posterior: raise control$delta (for example to 0.95)"),
            if (deep > 0) paste(
              "trees at the largest depth cut trajectories short: raise",
              "control$max_depth"))
  kavro_warn(sprintf("the chains had %s after the warm-up",
                     paste(what, collapse = " and ")), "convergence",
             hint = paste0(paste(hint, collapse = "; "),
                           "; and check the fit's mixing diagnostics"))
}

# The independence Metropolis-Hastings sampler: proposals
# theta = mode + prop_chol z sqrt(df / g), z standard normal, g chi-square
# with df degrees of freedom (a multivariate t; df = Inf: the normal
# mode + prop_chol z), with prop_chol = post_chol, accepted with
# probability min(1, r(theta') / r(theta)), r = target / proposal density.
# Its state is theta, the log target density there and the log proposal
# density there (up to its constant), so any call continues exactly.

#' @rdname kavro_nuts
#' @param df The degrees of freedom of the independence sampler's t
#'   proposal, a positive number (`Inf`: a normal proposal).
#' @param batch Proposals evaluated together by [cpp_adjpl_batch()], from 1
#'   to 256; `NULL` chooses from the size of `X` (see [kavro_logit()]).
#' @details `kavro_imh()` describes the independence Metropolis-Hastings
#'   sampler, which proposes \eqn{\theta = mode + L z \sqrt{df / g}}{theta
#'   = mode + L z sqrt(df / g)}, `L = prop_chol`, independently of the
#'   current state (see [kavro_logit()]).
#' @export
kavro_imh <- function(mode, prop_chol, df = 10, batch = NULL) {
  s <- imh_sampler_of(make_imh_control(list(df = df, batch = batch),
                                       fun = "kavro_imh", p = length(mode)))
  s$mode <- mode
  s$prop_chol <- prop_chol
  sampler_check(s, "kavro_imh")
  s
}

# The largest batch: one call of cpp_adjpl_batch() does not poll for
# interrupts, and the default rule keeps a call to about 5e7 products of
# rows and coefficients (about 0.1 s).
imh_batch_max <- 256L

# The settings of the independence sampler from `control`: df NULL is the
# rule of imh_df(), fixed once the number of coefficients is known.
make_imh_control <- function(control, fun = "kavro_logit", p = NULL) {
  known <- c("df", "batch")
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      !all(names(control) %in% known)) {
    kavro_stop(sprintf("control must be a list with elements among %s",
                       paste(known, collapse = ", ")), fun = fun)
  }
  df <- control$df
  if (!is.null(df) && !(is.numeric(df) && length(df) == 1L && !is.na(df) &&
                        df > 0)) {
    kavro_stop(paste("control$df (the proposal's degrees of freedom) must",
                     "be a positive number or Inf"), fun = fun)
  }
  batch <- control$batch
  if (!is.null(batch)) {
    if (!(is.numeric(batch) && length(batch) == 1L && is.finite(batch) &&
          batch == round(batch) && batch >= 1 && batch <= imh_batch_max)) {
      kavro_stop(sprintf("control$batch must be a whole number from 1 to %d",
                         imh_batch_max), fun = fun)
    }
    batch <- as.integer(batch)
  }
  list(df = if (!is.null(df)) as.numeric(df), batch = batch)
}

# The proposal's degrees of freedom by default: a t whose tails are
# lighter the more coefficients there are. Against an exactly normal
# target with the proposal's covariance, a t with few df is accepted less
# and less as p grows (0.57 at p = 31 with df 10, 0.43 at p = 61), a
# normal proposal is accepted most but has the lightest tails; df = 2p
# (at least 10) gave acceptance 0.82 on the NHANES model (p = 8, Pareto
# k-hat 0.25 to 0.37, where the normal gave 0.31 to 0.48) and 0.85 and
# 0.81 on the simulated design at p = 31 and 61 (bench/imh.md).
imh_df <- function(p) max(10, 2 * p)

imh_sampler_of <- function(control) {
  new_sampler("imh", "independence Metropolis-Hastings",
              list(df = control$df, batch = control$batch), "burn-in")
}

# The batch by default: about 5e7 products of rows and coefficients a call,
# from 4 (the routine's proposals per pass over X) to imh_batch_max.
imh_batch_size <- function(n, p) {
  b <- floor(5e7 / max(1, as.numeric(n) * p))
  as.integer(min(imh_batch_max, max(4, b)))
}

sampler_bind.kavro_sampler_imh <- function(s, metric) {
  prop_chol <- metric$post_chol
  dimnames(prop_chol) <- NULL
  s$mode <- unname(metric$mode)
  s$prop_chol <- prop_chol
  if (is.null(s$df)) s$df <- imh_df(length(s$mode))
  s
}

sampler_check.kavro_sampler_imh <- function(s, routine) {
  check_vector(s$mode, "mode", routine)
  check_matrix(s$prop_chol, "prop_chol", routine)
  p <- length(s$mode)
  if (nrow(s$prop_chol) != p || ncol(s$prop_chol) != p) {
    kavro_stop(sprintf("prop_chol must be %d x %d, as mode has %d values",
                       p, p, p), fun = routine)
  }
  if (!all(is.finite(s$mode)) || !all(is.finite(s$prop_chol))) {
    kavro_stop("mode and prop_chol must be finite", fun = routine)
  }
}

# The batch size does not change the draws, so it is not among them.
sampler_values.kavro_sampler_imh <- function(s) {
  list("imh", s$mode, s$prop_chol, s$df)
}

# A chain starts from the proposal's normal core, mode + prop_chol z, with
# its log proposal density; its log target density is found by the first
# call (NA until then).
sampler_inits.kavro_sampler_imh <- function(s, metric, z) {
  z <- matrix(z, ncol = length(s$mode))
  Z <- imh_scaled(z, rep(1, nrow(z)))
  cbind(imh_points(s$mode, s$prop_chol, Z$Z), NA_real_,
        imh_log_proposal(Z$r2, s$df, ncol(z)))
}

# Deviates for k iterations, drawn iteration by iteration in a fixed
# order: p normals, then (for a t proposal) one chi-square, then the
# uniform of the acceptance. A run split anywhere draws the same numbers.
imh_deviates <- function(k, p, df) {
  z <- matrix(0, k, p)
  g <- rep(df, k)
  u <- numeric(k)
  t_prop <- is.finite(df)
  for (i in seq_len(k)) {
    z[i, ] <- stats::rnorm(p)
    if (t_prop) g[i] <- stats::rchisq(1L, df)
    u[i] <- stats::runif(1L)
  }
  list(z = z, r = if (t_prop) sqrt(df / g) else rep(1, k), u = u)
}

# The scaled deviates z r (row by row) and their squared norms, summed
# over the coefficients in order.
imh_scaled <- function(z, r) {
  Z <- z * r
  r2 <- numeric(nrow(Z))
  for (j in seq_len(ncol(Z))) r2 <- r2 + Z[, j] * Z[, j]
  list(Z = Z, r2 = r2)
}

# mode + L Z[i, ] for every row, each coordinate summed over the columns of
# the lower-triangular L in order.
imh_points <- function(mode, L, Z) {
  p <- length(mode)
  Th <- matrix(mode, nrow(Z), p, byrow = TRUE)
  for (j in seq_len(p)) {
    for (i in j:p) Th[, i] <- Th[, i] + Z[, j] * L[i, j]
  }
  Th
}

# The log proposal density less its constant, from the squared norm r2 of
# the scaled deviates.
imh_log_proposal <- function(r2, df, p) {
  if (is.finite(df)) -0.5 * (df + p) * log1p(r2 / df) else -0.5 * r2
}

# The log target density of every row of Th: scale times the adjusted log
# pseudo-likelihood from cpp_adjpl_batch(), less half the prior's quadratic
# form, summed over the prior precision's non-zero elements in
# column-major order.
imh_log_target <- function(target, Th) {
  lpl <- .cpp_adjpl_batch(target$X, target$y, target$w, Th, target$W,
                          target$center, target$offset, FALSE)$logpl
  P <- target$prior_prec
  D <- Th - matrix(target$prior_mean, nrow(Th), ncol(Th), byrow = TRUE)
  q <- numeric(nrow(Th))
  nz <- which(P != 0, arr.ind = TRUE)
  for (e in seq_len(nrow(nz))) {
    j <- nz[e, 1L]
    k <- nz[e, 2L]
    q <- q + D[, j] * P[j, k] * D[, k]
  }
  target$scale * lpl - 0.5 * q
}

sampler_runner.kavro_sampler_imh <- function(s, target, thin) {
  p <- length(s$mode)
  if (NCOL(target$X) != p) {
    kavro_stop(sprintf("mode has %d values but X has %d columns", p,
                       NCOL(target$X)), fun = "imh")
  }
  batch <- s$batch %||% imh_batch_size(NROW(target$X), p)
  df <- s$df
  function(state, b, n) {
    theta <- state[seq_len(p)]
    cur_lp <- state[[p + 1L]]
    cur_lq <- state[[p + 2L]]
    if (is.na(cur_lp)) {
      cur_lp <- sampler_call("imh", imh_log_target(target, matrix(theta, 1L)))
    }
    # A state given without its proposal density (kavro_chains() from
    # theta alone): z from the factor.
    if (is.na(cur_lq)) {
      z <- forwardsolve(s$prop_chol, theta - s$mode)
      cur_lq <- imh_log_proposal(sum(z * z), df, p)
    }
    cur <- cur_lp - cur_lq
    total <- b + n
    draws <- matrix(0, n %/% thin, p)
    ratios <- numeric(n)
    count <- 0
    done <- 0L
    while (done < total) {
      k <- min(batch, total - done)
      dev <- imh_deviates(k, p, df)
      sc <- imh_scaled(dev$z, dev$r)
      Th <- imh_points(s$mode, s$prop_chol, sc$Z)
      lp <- sampler_call("imh", imh_log_target(target, Th))
      lq <- imh_log_proposal(sc$r2, df, p)
      for (i in seq_len(k)) {
        it <- done + i
        lr <- lp[i] - lq[i]
        if (isTRUE(log(dev$u[i]) < lr - cur)) {
          theta <- Th[i, ]
          cur_lp <- lp[i]
          cur_lq <- lq[i]
          cur <- lr
          if (it > b) count <- count + 1
        }
        if (it > b) {
          j <- it - b
          ratios[j] <- lr
          if (j %% thin == 0L) draws[j %/% thin, ] <- theta
        }
      }
      done <- done + k
    }
    list(draws = draws, last = c(theta, cur_lp, cur_lq), count = count,
         stats = matrix(ratios, ncol = 1L,
                        dimnames = list(NULL, "log_ratio")))
  }
}

# The chain: its acceptance rate over the sampling iterations and the log
# importance ratios (target over proposal, up to a constant) of all its
# sampling proposals.
sampler_chain.kavro_sampler_imh <- function(s, at, plan, draws, stats) {
  accept <- if (plan$n_iter >= 1L) at$n_acc / plan$n_iter else NA_real_
  ratios <- unlist(lapply(stats, function(m) if (!is.null(m)) m[, 1L]),
                   use.names = FALSE)
  chain_result(draws, accept, at, plan, log_ratio = ratios)
}

# Per chain the acceptance rate, proposals and Pareto k-hat of its
# importance ratios; and k-hat of all chains' proposals together (they
# are independent draws of one proposal), the one the warning reads.
sampler_fields.kavro_sampler_imh <- function(s, runs) {
  per <- data.frame(
    accept = vapply(runs, function(r) r$accept, 0),
    proposals = vapply(runs, function(r) length(r$log_ratio), 0),
    khat = vapply(runs, function(r) pareto_khat(r$log_ratio), 0),
    row.names = paste0("chain", seq_along(runs)))
  all <- unlist(lapply(runs, `[[`, "log_ratio"), use.names = FALSE)
  list(nuts = NULL, imh = list(df = s$df, chains = per,
                               khat = pareto_khat(all)))
}

sampler_state_names.kavro_sampler_imh <- function(s, coefnames) {
  c(coefnames, "log_density", "log_proposal")
}

# A fresh chain's key digests its starting theta and proposal density.
sampler_key_state.kavro_sampler_imh <- function(s, init) {
  init[-(length(init) - 1L)]
}

sampler_line.kavro_sampler_imh <- function(s, fit) {
  sprintf(paste("Sampler: independence Metropolis-Hastings (%s);",
                "acceptance %s; Pareto k-hat %.2f%s"),
          if (is.finite(s$df)) sprintf("t proposal, df %g", s$df) else
            "normal proposal",
          two_decimals(fit$accept), fit$imh$khat, pilot_note(s))
}

# What sampler = "auto" chose on, for print()'s line.
pilot_note <- function(s) {
  if (is.null(s$pilot)) return("")
  sprintf(' (chosen by sampler = "auto": k-hat %.2f over %d pilot proposals)',
          s$pilot[["khat"]], as.integer(s$pilot[["proposals"]]))
}

# Acceptance below this, or k-hat above imh_khat_warn, warns.
imh_accept_low <- 0.3
imh_khat_warn <- 0.7

# One warning when the proposal is a poor match for the posterior: Pareto
# k-hat of its importance ratios above 0.7 (the ratios' variance is then
# too heavy-tailed for the chain to be trusted), or acceptance below 0.3.
sampler_warn.kavro_sampler_imh <- function(s, fit) {
  k <- fit$imh$khat
  acc <- mean(fit$accept)
  bad_k <- isTRUE(k > imh_khat_warn)
  bad_a <- isTRUE(acc < imh_accept_low)
  if (!bad_k && !bad_a) return(invisible())
  what <- c(if (bad_k) sprintf("a Pareto k-hat of %.2f (above %.1f)", k,
                               imh_khat_warn),
            if (bad_a) sprintf("an acceptance rate of %.2f (below %.1f)",
                               acc, imh_accept_low))
  kavro_warn(sprintf(paste("the independence sampler's proposal matches the",
                           "posterior poorly: %s"),
                     paste(what, collapse = " and ")), "convergence",
             hint = 'use sampler = "nuts"')
}

# Pareto k-hat of importance ratios given on the log scale: loo::psis()'s
# when loo is installed; otherwise the same estimate here (Vehtari, Simpson,
# Gelman, Yao and Gabry, "Pareto smoothed importance sampling", 2015-2024):
# the generalized Pareto fit of Zhang and Stephens (2009), with loo's grid
# and its weakly informative adjustment towards 0.5, to the excesses of
# the largest ceiling(min(S / 5, 3 sqrt(S))) of the S ratios over the next
# largest. NA with fewer than 5 such ratios or any ratio not finite.
pareto_khat <- function(log_ratios, use_loo = TRUE) {
  lr <- log_ratios
  S <- length(lr)
  m <- ceiling(min(0.2 * S, 3 * sqrt(S)))
  if (S < 2L || !all(is.finite(lr)) || m < 5) return(NA_real_)
  if (use_loo && requireNamespace("loo", quietly = TRUE)) {
    k <- tryCatch(suppressWarnings(
      loo::psis(lr, r_eff = 1)$diagnostics$pareto_k), error = function(e) NA)
    return(as.numeric(k))
  }
  lw <- sort.int(lr - max(lr))
  tail <- lw[seq(S - m + 1, S)]
  if (abs(max(tail) - min(tail)) < .Machine$double.eps / 100) return(NA_real_)
  gpd_khat(exp(tail) - exp(lw[S - m]))
}

# k of the generalized Pareto distribution fitted to the sorted excesses
# x: the posterior mean of Zhang and Stephens's profile over a grid of
# min_grid + floor(sqrt(N)) values of theta = -k / sigma, then k shrunk
# towards 0.5 as by a prior worth 10 observations.
gpd_khat <- function(x, min_grid = 30) {
  N <- length(x)
  M <- min_grid + floor(sqrt(N))
  jj <- seq_len(M)
  xstar <- x[floor(N / 4 + 0.5)]
  theta <- 1 / x[N] + (1 - sqrt(M / (jj - 0.5))) / 3 / xstar
  kk <- vapply(-theta, function(a) mean(log1p(a * x)), 0)
  l_theta <- N * (log(-theta / kk) - kk - 1)
  top <- max(l_theta)
  w_theta <- exp(l_theta - (top + log(sum(exp(l_theta - top)))))
  theta_hat <- sum(theta * w_theta)
  k <- mean(log1p(-theta_hat * x))
  k <- k * N / (N + 10) + 10 * 0.5 / (N + 10)
  if (is.nan(k)) Inf else k
}

# sampler = "auto": the independence sampler or NUTS, chosen by a pilot of
# the independence sampler's proposals (sampler_choose()). Its control may
# hold the settings of either.
auto_sampler_of <- function(control) {
  if (!is.list(control) || (length(control) && is.null(names(control)))) {
    kavro_stop("control must be a named list")
  }
  nuts_names <- c("max_depth", "delta", "step_size")
  imh_names <- c("df", "batch")
  bad <- setdiff(names(control), c(nuts_names, imh_names))
  if (length(bad)) {
    kavro_stop(sprintf("control must be a list with elements among %s",
                       paste(c(nuts_names, imh_names), collapse = ", ")))
  }
  new_sampler("auto", "auto", list(
    imh = imh_sampler_of(make_imh_control(control[names(control) %in%
                                                    imh_names])),
    nuts = nuts_sampler_of(make_nuts_control(control[names(control) %in%
                                                       nuts_names]))))
}

# Proposals of the pilot, and the largest k-hat of their importance ratios
# for which "auto" takes the independence sampler.
auto_pilot <- 200L
auto_khat_bound <- 0.5

sampler_bind.kavro_sampler_auto <- function(s, metric) {
  s$imh <- sampler_bind(s$imh, metric)
  s$nuts <- sampler_bind(s$nuts, metric)
  s
}

sampler_check.kavro_sampler_auto <- function(s, routine) {
  sampler_check(s$imh, routine)
  sampler_check(s$nuts, routine)
}

# The sampler that runs the chains of `target`: its own for every sampler
# but "auto".
sampler_choose <- function(s, target, seed, cores = 1L) {
  UseMethod("sampler_choose")
}
sampler_choose.default <- function(s, target, seed, cores = 1L) s

# "auto": auto_pilot proposals of the independence sampler, drawn from a
# stream of `seed` of their own (neither a chain's nor the starting
# points'), evaluated and discarded; the independence sampler when k-hat
# of their importance ratios is at most auto_khat_bound, else NUTS. As the
# chains' streams are not touched, the chains are exactly those of the
# sampler chosen, given the same seed. The proposals are drawn first and
# evaluated in batches, on `cores` forked processes where there are
# several (each proposal's value is the same wherever it is evaluated).
sampler_choose.kavro_sampler_auto <- function(s, target, seed, cores = 1L) {
  imh <- s$imh
  p <- length(imh$mode)
  stream <- parallel::nextRNGSubStream(parallel::nextRNGSubStream(
    chain_streams(1L, seed)[[1L]]))
  lr <- with_saved_rng({
    assign(".Random.seed", stream, envir = globalenv())
    dev <- imh_deviates(auto_pilot, p, imh$df)
    sc <- imh_scaled(dev$z, dev$r)
    Th <- imh_points(imh$mode, imh$prop_chol, sc$Z)
    batch <- imh$batch %||% imh_batch_size(NROW(target$X), p)
    n_par <- if (.Platform$OS.type == "windows") 1L else cores
    batch <- min(batch, ceiling(auto_pilot / n_par))
    parts <- split(seq_len(auto_pilot), (seq_len(auto_pilot) - 1L) %/% batch)
    eval_part <- function(i) imh_log_target(target, Th[i, , drop = FALSE])
    vals <- if (n_par >= 2L) {
      parallel::mclapply(parts, eval_part, mc.cores = n_par,
                         mc.set.seed = FALSE)
    } else {
      lapply(parts, eval_part)
    }
    if (!all(vapply(vals, is.numeric, NA))) {
      kavro_stop("the pilot of sampler = \"auto\" failed", "sampler",
                 fun = NULL)
    }
    unlist(vals, use.names = FALSE) - imh_log_proposal(sc$r2, imh$df, p)
  })
  k <- pareto_khat(lr)
  chosen <- if (isTRUE(k <= auto_khat_bound)) imh else s$nuts
  chosen$pilot <- c(proposals = auto_pilot, khat = k)
  chosen
}
