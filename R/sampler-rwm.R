# The random-walk Metropolis sampler (cpp_rwm_adjpl()) as a sampler object:
# its methods of the generics in samplers.R.

# The random walk: proposals theta + prop_chol z, with
# prop_chol = 2.38 / sqrt(p) times the factor of the posterior covariance.

sampler_bind.kavro_sampler_rwm <- function(s, metric) {
  L <- metric$post_chol
  prop_chol <- L * (2.38 / sqrt(ncol(L)))
  dimnames(prop_chol) <- NULL
  sampler_with(s, list(prop_chol = prop_chol))
}

sampler_check.kavro_sampler_rwm <- function(s, routine) {
  check_matrix(s$prop_chol, "prop_chol", routine)
  # Only the lower triangle is read: a value there that is not finite
  # makes every proposal one, and the chain would stay at its start.
  L <- s$prop_chol
  if (!all(is.finite(L[lower.tri(L, diag = TRUE)]))) {
    kavro_stop(paste("prop_chol must be finite on and below its diagonal",
                     "(NA, NaN or Inf there leaves the chain at its start)"),
               fun = routine)
  }
}

sampler_values.kavro_sampler_rwm <- function(s) list(s$prop_chol)

# Initial theta: the mode plus two posterior sds in each deviate's
# direction.
sampler_inits.kavro_sampler_rwm <- function(s, metric, z) {
  sweep(z %*% t(2 * metric$post_chol), 2L, metric$mode, `+`)
}

sampler_runner.kavro_sampler_rwm <- function(s, target, thin) {
  function(state, b, n) {
    out <- sampler_call("cpp_rwm_adjpl", target_rwm(
      target, state, s$prop_chol, b, n, thin))
    # accept is the count over n, so this recovers the count exactly.
    runner_piece(out$draws, out$last,
                 count = if (n > 0L) round(out$accept * n) else 0)
  }
}

sampler_chain.kavro_sampler_rwm <- function(s, at, plan, draws, stats,
                                            init) {
  accept <- if (at$iter_done >= 1L) at$n_acc / at$iter_done else NA_real_
  chain_result(draws, accept, at, plan)
}

sampler_fields.kavro_sampler_rwm <- function(s, runs) list()

sampler_state_names.kavro_sampler_rwm <- function(s, coefnames) coefnames

sampler_key_state.kavro_sampler_rwm <- function(s, init) init

sampler_line.kavro_sampler_rwm <- function(s, fit) {
  sprintf("Sampler: random-walk Metropolis; acceptance %s",
          two_decimals(fit$accept))
}

sampler_warn.kavro_sampler_rwm <- function(s, fit, fun) invisible()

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
