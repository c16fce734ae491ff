# Conversions of draws to coda's and posterior's objects.

#' Chains as coda objects
#'
#' @param x A `"kavro_chain"` from [rwm_chain()], a list of them from
#'   [rwm_chains()] or [kavro_chains()], or a fit from [kavro_logit()]
#'   (as `coda::as.mcmc()` gives it).
#' @param names Parameter names; by default the column names of the draws, or
#'   `theta1`, `theta2`, ...
#' @return A [coda::mcmc()] object whose iteration numbers count from the
#'   start of the run (burn-in included), or a [coda::mcmc.list()].
#' @export
as_mcmc <- function(x, names = NULL) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    kavro_stop("the coda package is needed", fun = "as_mcmc")
  }
  # A fit of kavro_logit() is a list too, but not of chains.
  if (inherits(x, "kavro_logit")) {
    out <- fit_mcmc(x)
    if (!is.null(names)) for (k in seq_along(out)) colnames(out[[k]]) <- names
    return(out)
  }
  if (!inherits(x, "kavro_chain")) {
    if (!is.list(x) || !length(x) ||
        !all(vapply(x, inherits, NA, "kavro_chain"))) {
      kavro_stop(paste("x must be a chain of rwm_chain(), a list of them,",
                       "or a fit of kavro_logit()"), fun = "as_mcmc")
    }
    return(coda::mcmc.list(lapply(x, as_mcmc, names = names)))
  }
  names <- if (is.null(names)) colnames(x$draws) else names
  if (is.null(names)) names <- paste0("theta", seq_len(ncol(x$draws)))
  mcmc_chain(x$draws, names, x$burn_in, x$thin)
}

# One chain's draws as a coda mcmc object, its iterations numbered from the
# start of the run.
mcmc_chain <- function(draws, names, burn_in, thin) {
  colnames(draws) <- names
  coda::mcmc(draws, start = burn_in + thin, thin = thin)
}

#' @rdname kavro_draws
#' @method as.array kavro_logit
#' @export
as.array.kavro_logit <- function(x, ...) x$draws

#' Draws of a Kavro fit for coda and posterior
#'
#' Methods on coda's `as.mcmc()` (an [coda::mcmc.list()], one element per
#' chain) and on every format of the posterior package: `as_draws()`,
#' `as_draws_array()`, `as_draws_df()`, `as_draws_matrix()`,
#' `as_draws_list()` and `as_draws_rvars()`, each with one variable a
#' coefficient and the fit's chains. `as.array()` gives the array of
#' iterations by chains by coefficients that bayesplot's `mcmc_*`
#' functions take.
#'
#' @param x A fit from [kavro_logit()].
#' @param ... Unused.
#' @name kavro_draws
#' @rawNamespace S3method(coda::as.mcmc, kavro_logit)
#' @rawNamespace S3method(posterior::as_draws, kavro_logit)
#' @rawNamespace S3method(posterior::as_draws_array, kavro_logit)
#' @rawNamespace S3method(posterior::as_draws_df, kavro_logit)
#' @rawNamespace S3method(posterior::as_draws_matrix, kavro_logit)
#' @rawNamespace S3method(posterior::as_draws_list, kavro_logit)
#' @rawNamespace S3method(posterior::as_draws_rvars, kavro_logit)
NULL

#' @rdname kavro_draws
as.mcmc.kavro_logit <- function(x, ...) fit_mcmc(x)

# The draws of a fit as a coda mcmc.list, one element a chain, with the
# iteration numbers of the run.
fit_mcmc <- function(x) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    kavro_stop("the coda package is needed", fun = "as.mcmc")
  }
  d <- x$draws
  coda::mcmc.list(lapply(seq_len(dim(d)[2L]), function(k) {
    mcmc_chain(matrix(d[, k, ], dim(d)[1L], dim(d)[3L]), dimnames(d)[[3L]],
               x$burn_in, x$thin)
  }))
}

#' @rdname kavro_draws
as_draws_array.kavro_logit <- function(x, ...) {
  posterior::as_draws_array(x$draws)
}

#' @rdname kavro_draws
as_draws.kavro_logit <- as_draws_array.kavro_logit

#' @rdname kavro_draws
as_draws_df.kavro_logit <- function(x, ...) {
  posterior::as_draws_df(as_draws_array.kavro_logit(x))
}

#' @rdname kavro_draws
as_draws_matrix.kavro_logit <- function(x, ...) {
  posterior::as_draws_matrix(as_draws_array.kavro_logit(x))
}

#' @rdname kavro_draws
as_draws_list.kavro_logit <- function(x, ...) {
  posterior::as_draws_list(as_draws_array.kavro_logit(x))
}

#' @rdname kavro_draws
as_draws_rvars.kavro_logit <- function(x, ...) {
  posterior::as_draws_rvars(as_draws_array.kavro_logit(x))
}
