# Checks that R can make clearly before a routine is called. Lengths and
# shapes that depend on the design matrix are checked by the routines.
check_matrix <- function(x, name, routine) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    kavro_stop(paste(name, "must be a numeric matrix"), fun = routine)
  }
}

check_vector <- function(x, name, routine) {
  if (!(is.numeric(x) || is.logical(x))) {
    kavro_stop(paste(name, "must be a numeric vector"), fun = routine)
  }
}

check_scalar <- function(x, name, routine) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != 1L) {
    kavro_stop(paste(name, "must be a single number"), fun = routine)
  }
}

# The data, the adjustment map and the prior, as the routines take them.
check_data <- function(X, y, w, routine) {
  check_matrix(X, "X", routine)
  check_vector(y, "y", routine)
  check_vector(w, "w", routine)
}

check_map <- function(W, center, offset, routine) {
  check_matrix(W, "W", routine)
  check_vector(center, "center", routine)
  check_vector(offset, "offset", routine)
}

check_prior <- function(prior_mean, prior_prec, routine) {
  check_vector(prior_mean, "prior_mean", routine)
  check_matrix(prior_prec, "prior_prec", routine)
}

check_schedule <- function(burn_in, n_iter, thin, routine) {
  check_scalar(burn_in, "burn_in", routine)
  check_scalar(n_iter, "n_iter", routine)
  check_scalar(thin, "thin", routine)
}

#' Weighted logistic log pseudo-likelihood
#'
#' Computes \eqn{\sum_i (y_i \eta_i - \log(1 + e^{\eta_i})) w_i} with
#' \eqn{\eta = X\theta}, rows and columns summed in ascending order.
#'
#' @param X Design matrix, n rows and p columns.
#' @param y Response, at least n values (usually 0 or 1; not checked).
#' @param w Row weights, at least n values (not checked for sign).
#' @param theta Parameter vector, at least p values.
#' @return A single number. Non-finite inputs pass through to the result.
#' @examples
#' X <- cbind(1, c(-1, 0, 2))
#' cpp_logpl(X, y = c(0, 1, 1), w = c(1, 1, 2), theta = c(0.1, 0.5))
#' @export
cpp_logpl <- function(X, y, w, theta) {
  # This one is called in loops (optimisers, samplers written in R), so the
  # common all-double case is recognised with primitives alone.
  if (!(is.double(X) && is.matrix(X) && is.double(y) && is.double(w) &&
        is.double(theta))) {
    routine <- "cpp_logpl"
    check_matrix(X, "X", routine)
    check_vector(y, "y", routine)
    check_vector(w, "w", routine)
    check_vector(theta, "theta", routine)
  }
  .cpp_logpl(X, y, w, theta)
}

#' Adjusted log pseudo-likelihood and gradient for a batch of parameters
#'
#' For every row \eqn{\theta_k} of `thetas`, evaluates the log
#' pseudo-likelihood of [cpp_logpl()] at the adjusted parameter
#' \eqn{t_k = offset + W (\theta_k - center)}, and optionally its gradient
#' with respect to \eqn{\theta_k}, \eqn{W^T X^T (w (y - logistic(X t_k)))}.
#'
#' @inheritParams cpp_logpl
#' @param thetas Matrix of K rows and p columns, one parameter vector a row.
#' @param W Adjustment matrix, p by p.
#' @param center,offset Centring and offset vectors of the map, p values each.
#' @param compute_grad Also return the gradient.
#' @return A list with `logpl`, a vector of K values, and `grad`, a K by p
#'   matrix of gradients (a 0 by 0 matrix when `compute_grad` is `FALSE`).
#' @examples
#' X <- cbind(1, c(-1, 0, 2))
#' cpp_adjpl_batch(X, c(0, 1, 1), c(1, 1, 1), thetas = rbind(c(0, 0), c(1, 1)),
#'                 W = diag(2), center = c(0, 0), offset = c(0, 0),
#'                 compute_grad = TRUE)
#' @export
cpp_adjpl_batch <- function(X, y, w, thetas, W, center, offset,
                            compute_grad = FALSE) {
  routine <- "cpp_adjpl_batch"
  check_data(X, y, w, routine)
  check_matrix(thetas, "thetas", routine)
  check_map(W, center, offset, routine)
  check_scalar(compute_grad, "compute_grad", routine)
  .cpp_adjpl_batch(X, y, w, thetas, W, center, offset, compute_grad)
}

#' Random-walk Metropolis over the adjusted log pseudo-posterior
#'
#' Runs one chain whose target is
#' \eqn{scale \cdot LPL(offset + W(\theta - center)) -
#' \frac12 (\theta - prior\_mean)^T prior\_prec (\theta - prior\_mean)}.
#' Each iteration draws p normal deviates and one uniform deviate from R's
#' generator, proposes \eqn{\theta + L z} with `L = prop_chol`, and accepts
#' when the log density rises by more than \eqn{\log u}.
#'
#' @inheritParams cpp_adjpl_batch
#' @param scale Multiplier of the log pseudo-likelihood.
#' @param prior_mean Prior mean, p values.
#' @param prior_prec Prior precision matrix, p by p.
#' @param init Initial state, exactly p values; its log density must be finite.
#' @param prop_chol Lower-triangular factor of the proposal covariance, p by
#'   p (entries above the diagonal are never read).
#' @param burn_in Number of leading iterations neither counted nor kept.
#' @param n_iter Number of sampling iterations after the burn-in.
#' @param thin Keep every `thin`-th state; values below 1 count as 1.
#' @return A list with `draws` (a matrix of `n_iter %/% thin` rows and p
#'   columns), `accept` (acceptances over `n_iter`, `NA` when `n_iter` is 0)
#'   and `last` (the final state).
#' @examples
#' set.seed(1)
#' X <- cbind(1, rnorm(50))
#' y <- rbinom(50, 1, 0.5)
#' fit <- cpp_rwm_adjpl(X, y, rep(1, 50), W = diag(2), center = c(0, 0),
#'                      offset = c(0, 0), scale = 1, prior_mean = c(0, 0),
#'                      prior_prec = diag(0.01, 2), init = c(0, 0),
#'                      prop_chol = diag(0.3, 2), burn_in = 100L,
#'                      n_iter = 500L, thin = 5L)
#' colMeans(fit$draws)
#' @export
cpp_rwm_adjpl <- function(X, y, w, W, center, offset, scale, prior_mean,
                          prior_prec, init, prop_chol, burn_in, n_iter,
                          thin = 1L) {
  routine <- "cpp_rwm_adjpl"
  check_data(X, y, w, routine)
  check_map(W, center, offset, routine)
  check_scalar(scale, "scale", routine)
  check_prior(prior_mean, prior_prec, routine)
  check_vector(init, "init", routine)
  check_matrix(prop_chol, "prop_chol", routine)
  check_schedule(burn_in, n_iter, thin, routine)
  .cpp_rwm_adjpl(X, y, w, W, center, offset, scale, prior_mean, prior_prec,
                 init, prop_chol, burn_in, n_iter, thin)
}
