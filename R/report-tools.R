# The fit in more of the analyst's tools: bayesplot's rhat(), neff_ratio()
# and nuts_params(), and bayestestR's p_direction() and hdi(), each a
# method registered when its package is loaded.

#' Mixing diagnostics and NUTS statistics for bayesplot
#'
#' Methods on bayesplot's generics, registered when bayesplot is loaded,
#' as rstanarm's fits have them: `rhat()`, the rank-normalised R-hat of
#' each coefficient (the fit's `diagnostics$rhat`); `neff_ratio()`, each
#' coefficient's bulk ESS over the number of draws of the pooled chains;
#' and, for a fit whose chains ran NUTS, `nuts_params()`, the statistics of
#' every kept iteration of every chain in the long form that
#' [bayesplot::mcmc_nuts_energy()] and the other `mcmc_nuts_*()`
#' functions, and the `np` argument of [bayesplot::mcmc_trace()] and
#' [bayesplot::mcmc_pairs()] (the divergences), take: `accept_stat__`,
#' `stepsize__`, `treedepth__` (the doublings made), `n_leapfrog__`,
#' `divergent__` and `energy__`.
#'
#' @param object A fit from [kavro_logit()].
#' @param pars Optional coefficients, by name; all by default.
#' @param ... Unused.
#' @return `rhat()` and `neff_ratio()`: a named vector, one value a
#'   coefficient. `nuts_params()`: a data frame with columns `Chain`,
#'   `Iteration`, `Parameter` (a factor) and `Value`.
#' @name kavro_bayesplot
#' @exportS3Method bayesplot::rhat
rhat.kavro_logit <- function(object, pars = NULL, ...) {
  diag <- object$diagnostics
  stats::setNames(diag$rhat, rownames(diag))[pars_of(object, pars)]
}

#' @rdname kavro_bayesplot
#' @exportS3Method bayesplot::neff_ratio
neff_ratio.kavro_logit <- function(object, pars = NULL, ...) {
  diag <- object$diagnostics
  n <- dim(object$draws)[1L] * dim(object$draws)[2L]
  stats::setNames(diag$ess_bulk / n, rownames(diag))[pars_of(object, pars)]
}

# The names of the NUTS statistics as Stan gives them, and the columns of
# a chain's statistics they come from (the step size is the chain's).
nuts_param_names <- c(accept_stat__ = "accept_stat", stepsize__ = NA,
                      treedepth__ = "depth", n_leapfrog__ = "n_leapfrog",
                      divergent__ = "divergent", energy__ = "energy")

#' @rdname kavro_bayesplot
#' @exportS3Method bayesplot::nuts_params
nuts_params.kavro_logit <- function(object, ...) {
  fun <- "nuts_params"
  if (!inherits(object$sampler, "kavro_sampler_nuts")) {
    kavro_stop(sprintf("the fit's chains were run by the %s sampler, not NUTS",
                       object$sampler$label), "unsupported", fun = fun)
  }
  if (is.null(object$nuts_iterations)) {
    kavro_stop("the fit keeps no statistics of NUTS's iterations", "unsupported",
               fun = fun, hint = "fits made before Kavro 0.6.0 do not: refit it")
  }
  chains <- nuts_chain_stats(object)
  n <- dim(object$draws)[1L]
  values <- unlist(lapply(names(nuts_param_names), function(p) {
    unlist(lapply(chains, function(ch) {
      col <- nuts_param_names[[p]]
      if (is.na(col)) rep(ch$step_size, n) else ch$stats[, col]
    }), use.names = FALSE)
  }), use.names = FALSE)
  k <- length(chains)
  data.frame(Chain = rep(rep(seq_len(k), each = n), length(nuts_param_names)),
             Iteration = rep(seq_len(n), k * length(nuts_param_names)),
             Parameter = factor(rep(names(nuts_param_names), each = k * n),
                                levels = names(nuts_param_names)),
             Value = as.numeric(values))
}

# The kept iterations' statistics of each chain of the fit's draws, with
# its step size: a run's own, or for a run to an ESS target kept as pieces
# of one length ("chain<i>.<j>", even_chains()), the rows of piece j of
# run i.
nuts_chain_stats <- function(object) {
  n <- dim(object$draws)[1L]
  runs <- object$nuts_iterations
  lapply(dimnames(object$draws)[[2L]], function(name) {
    parts <- as.integer(strsplit(sub("^chain", "", name), ".",
                                 fixed = TRUE)[[1L]])
    j <- if (length(parts) == 2L) parts[2L] else 1L
    list(stats = runs[[parts[1L]]][(j - 1L) * n + seq_len(n), , drop = FALSE],
         step_size = object$nuts$step_size[parts[1L]])
  })
}

#' @rdname kavro_insight
#' @exportS3Method bayestestR::p_direction
p_direction.kavro_logit <- function(x, ...) {
  out <- bayestestR::p_direction(get_parameters.kavro_logit(x), ...)
  attr(out, "object_name") <- paste(deparse(substitute(x)), collapse = " ")
  out
}

#' @rdname kavro_insight
#' @exportS3Method bayestestR::hdi
hdi.kavro_logit <- function(x, ...) {
  out <- bayestestR::hdi(get_parameters.kavro_logit(x), ...)
  attr(out, "object_name") <- paste(deparse(substitute(x)), collapse = " ")
  out
}
