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

# The target of a fit's chains: its rows `data` (fit_data()), the
# adjustment map `map` and the prior, with the sampler bound to the fit.
data_target <- function(data, map, prior, sampler, fun) {
  kavro_target(data$X, data$y, data$w, map$W, map$center, map$offset,
               map$scale, prior$mean, prior$prec, sampler,
               prior_given = prior$given, routine = fun)
}

# The compiled routines that evaluate the target, with its data, map and
# prior: the log pseudo-likelihood at the adjusted parameter of every row
# of Th, and the NUTS and random-walk chains (their own arguments in
# `...`, after the target's).
target_logpl_batch <- function(target, Th) {
  .cpp_adjpl_batch(target$X, target$y, target$w, Th, target$W,
                   target$center, target$offset, FALSE)$logpl
}

# b burn-in and n sampling proposals of the independence sampler `s`
# (bound: mode, prop_chol, df) from `state`, `batch` at a time.
target_imh_run <- function(target, s, state, b, n, thin, batch) {
  .cpp_imh_run(target$X, target$y, target$w, target$W, target$center,
               target$offset, target$scale, target$prior_mean,
               target$prior_prec, s$mode, s$prop_chol, s$df, state,
               as.integer(b), as.integer(n), as.integer(thin),
               as.integer(batch))
}

target_nuts <- function(target, ...) {
  .cpp_nuts_adjpl(target$X, target$y, target$w, target$W, target$center,
                  target$offset, target$scale, target$prior_mean,
                  target$prior_prec, ...)
}

target_rwm <- function(target, ...) {
  .cpp_rwm_adjpl(target$X, target$y, target$w, target$W, target$center,
                 target$offset, target$scale, target$prior_mean,
                 target$prior_prec, ...)
}

# The values that define the target's draws, in a fixed order, for the
# checkpoint digest.
target_values <- function(target) {
  c(unname(target[c("X", "y", "w", "W", "center", "offset", "scale",
                    "prior_mean", "prior_prec")]),
    sampler_values(target$sampler))
}

# The shapes of a target's pieces, checked once in kavro_target() against
# the design matrix: the compiled routines read the first n or p values of
# a longer vector and the first p^2 of a larger matrix, so a piece of the
# wrong size would give another posterior in silence.

# X has n rows and p columns: y and w need n values; center, offset and
# prior_mean p; W and prior_prec are p x p; the sampler's own pieces as
# sampler_check_shape() says. Errors name the argument and `routine`.
check_target_shapes <- function(X, y, w, W, center, offset, prior_mean,
                                prior_prec, sampler, routine) {
  n <- nrow(X)
  p <- ncol(X)
  for (name in c("y", "w")) {
    v <- get(name)
    if (length(v) != n) {
      kavro_stop(sprintf("%s has %d elements but X has %d rows", name,
                         length(v), n), fun = routine)
    }
  }
  vectors <- list(center = center, offset = offset, prior_mean = prior_mean)
  for (name in names(vectors)) {
    check_length_p(vectors[[name]], name, p, routine)
  }
  check_square_p(W, "W", p, routine)
  check_square_p(prior_prec, "prior_prec", p, routine)
  sampler_check_shape(sampler, p, routine)
  invisible()
}

check_length_p <- function(v, name, p, routine) {
  if (length(v) != p) {
    kavro_stop(sprintf("%s has %d elements but X has %d columns", name,
                       length(v), p), fun = routine)
  }
}

check_square_p <- function(M, name, p, routine) {
  if (!identical(as.integer(dim(M)), c(p, p))) {
    kavro_stop(sprintf("%s is %s but must be %d x %d, as X has %d columns",
                       name, paste(dim(M), collapse = " x "), p, p, p),
               fun = routine)
  }
}

# The sampler's pieces against the p columns of X.
sampler_check_shape <- function(s, p, routine) {
  UseMethod("sampler_check_shape")
}

sampler_check_shape.kavro_sampler_rwm <- function(s, p, routine) {
  check_square_p(s$prop_chol, "prop_chol", p, routine)
}

sampler_check_shape.kavro_sampler_imh <- function(s, p, routine) {
  check_length_p(s$mode, "mode", p, routine)
  check_square_p(s$prop_chol, "prop_chol", p, routine)
}

sampler_check_shape.kavro_sampler_nuts <- function(s, p, routine) {
  check_length_p(s$mode, "mode", p, routine)
  check_square_p(s$metric_chol, "metric_chol", p, routine)
}

sampler_check_shape.kavro_sampler_auto <- function(s, p, routine) {
  sampler_check_shape(s$imh, p, routine)
  sampler_check_shape(s$nuts, p, routine)
}
