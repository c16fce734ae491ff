# The No-U-Turn sampler (cpp_nuts_adjpl()) as a sampler object: its
# settings and its methods of the generics in samplers.R.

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
                         kappa = 0.75, step_size = 1, fun) {
  if (!is.numeric(step_size) || length(step_size) != 1L ||
      !is.finite(step_size) || step_size < 1e-8 || step_size > 1e3) {
    kavro_stop("control$step_size must be a number from 1e-8 to 1e3",
               fun = fun)
  }
  list(vector = c(max_depth, delta, gamma, t0, kappa), step_size = step_size,
       max_depth = max_depth, delta = delta)
}

# The No-U-Turn sampler's settings from the `control` list of kavro_logit().
make_nuts_control <- function(control, fun) {
  check_control(control, samplers$nuts$control, fun)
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

# The No-U-Turn sampler in x, theta = mode + metric_chol x, with the
# control vector of cpp_nuts_adjpl() and the initial step size.

sampler_bind.kavro_sampler_nuts <- function(s, metric) {
  metric_chol <- metric$post_chol
  dimnames(metric_chol) <- NULL
  sampler_with(s, list(mode = unname(metric$mode), metric_chol = metric_chol))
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
    out <- sampler_call("cpp_nuts_adjpl", target_nuts(
      target, s$mode, s$metric_chol, state, s$control, b, n, thin))
    # The accept statistics are summed in the state (its last value,
    # continued by each call), so the first count stays 0; then the counts
    # of the routine's totals. The step size goes with the chain.
    runner_piece(out$draws, out$last, count = c(0, out$totals),
                 stats = out$stats, carry = list(step_size = out$step_size))
  }
}

# The NUTS chain: the statistics of its kept iterations, its totals and
# mean accept statistic over all sampling iterations, and the step size it
# sampled with.
sampler_chain.kavro_sampler_nuts <- function(s, at, plan, draws, stats,
                                             init) {
  stats <- bind_calls(stats)
  totals <- if (length(at$n_acc) == 4L) at$n_acc else c(0, 0, 0, 0)
  # The chain's accept sum, carried exactly from call to call in its state,
  # less what a chain continued from an earlier run's state started with
  # (0 for a fresh chain, which leaves the sum as it is).
  k <- length(at$last)
  totals[1L] <- at$last[k] - init[k]
  n_iter <- at$iter_done
  totals <- stats::setNames(c(n_iter, totals),
                            c("iterations", "accept_sum", "divergent",
                              "max_depth_hits", "leapfrog"))
  accept <- if (n_iter >= 1L) totals[["accept_sum"]] / n_iter else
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
  # The statistics of every kept iteration, a matrix a chain, for
  # nuts_params().
  list(nuts = out, nuts_iterations = lapply(runs, `[[`, "stats"))
}

sampler_state_names.kavro_sampler_nuts <- function(s, coefnames) {
  c(paste0("x:", coefnames), "m", "log_eps", "log_eps_bar", "H_bar", "mu",
    "accept_sum")
}

# A fresh NUTS chain's key digests its state without the accept sum (0
# for every fresh chain), so that a chain keeps the key that checkpoints
# of format 2, whose states had no accept sum, gave it; a chain continued
# from an earlier run's state keeps its sum in the key.
sampler_key_state.kavro_sampler_nuts <- function(s, init) {
  if (init[length(init)] == 0) init[-length(init)] else init
}

sampler_line.kavro_sampler_nuts <- function(s, fit) {
  n <- fit$nuts
  sprintf(paste("Sampler: NUTS; step size %s; accept statistic %s; mean tree",
                "depth %.1f; %d divergent, %d at the largest depth%s"),
          two_decimals(n$step_size), two_decimals(n$accept_stat),
          mean(n$mean_depth), as.integer(sum(n$divergent)),
          as.integer(sum(n$max_depth_hits)), pilot_note(s, fit))
}

# One warning when NUTS iterations diverged or hit the largest tree depth.
sampler_warn.kavro_sampler_nuts <- function(s, fit, fun) {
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
                           "; and check the fit's mixing diagnostics"),
             fun = fun)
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
  s <- sampler_with(
    nuts_sampler_of(make_nuts_control(list(max_depth = max_depth,
                                           delta = delta,
                                           step_size = step_size),
                                      fun = "kavro_nuts")),
    list(mode = mode, metric_chol = metric_chol))
  sampler_check(s, "kavro_nuts")
  s
}
