# The target of the chains: the data, the adjustment map, the prior and the
# sampler's fixed settings, in one object made and checked once. What
# changes during a run (a chain's state) is kept by each chain, never here,
# so the target can be digested for checkpoints and shared by every chain.

#' The target of the chains
#'
#' The adjusted log pseudo-posterior that the chains of [kavro_chains()]
#' sample,
#' \eqn{scale \cdot LPL(offset + W(\theta - center))} plus the Gaussian log
#' prior, with the sampler that moves over it.
#'
#' @inheritParams cpp_rwm_adjpl
#' @param sampler The sampler and its settings: [kavro_nuts()],
#'   [kavro_rwm()] or [kavro_imh()] (for a fit of [kavro_logit()], its
#'   `sampler`).
#' @param prior_given The prior as the user gave it, for reports.
#' @param routine The function named in argument errors.
#' @return An object of class `"kavro_target"`.
#' @examples
#' set.seed(1)
#' X <- cbind(1, rnorm(50))
#' y <- rbinom(50, 1, 0.5)
#' target <- kavro_target(X, y, rep(1, 50), W = diag(2), center = c(0, 0),
#'                        offset = c(0, 0), scale = 1, prior_mean = c(0, 0),
#'                        prior_prec = diag(0.01, 2),
#'                        sampler = kavro_rwm(diag(0.3, 2)))
#' @export
kavro_target <- function(X, y, w, W, center, offset, scale, prior_mean,
                         prior_prec, sampler, prior_given = NULL,
                         routine = "kavro_target") {
  check_args(routine, target_kinds)
  if (!inherits(sampler, "kavro_sampler")) {
    kavro_stop(paste("sampler must be made by kavro_nuts(), kavro_rwm() or",
                     "kavro_imh()"),
               fun = routine)
  }
  sampler_check(sampler, routine)
  check_target_shapes(X, y, w, W, center, offset, prior_mean, prior_prec,
                      sampler, routine)
  structure(list(X = X, y = y, w = w, W = W, center = center, offset = offset,
                 scale = scale, prior_mean = prior_mean,
                 prior_prec = prior_prec, sampler = sampler,
                 prior_given = prior_given),
            class = "kavro_target")
}

# The values that define the target's draws, in a fixed order, for the
# checkpoint digest.
target_values <- function(target) {
  c(unname(target[c("X", "y", "w", "W", "center", "offset", "scale",
                    "prior_mean", "prior_prec")]),
    sampler_values(target$sampler))
}
