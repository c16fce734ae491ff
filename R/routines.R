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

# Checks arguments of the calling function by kind, in the order given:
# check_args(routine, X = "matrix", y = "vector", scale = "scalar").
check_args <- function(routine, ..., env = parent.frame()) {
  kinds <- c(...)
  for (name in names(kinds)) {
    check <- switch(kinds[[name]], matrix = check_matrix,
                    vector = check_vector, scalar = check_scalar)
    check(get(name, envir = env), name, routine)
  }
}

# The kinds of the arguments that every sampler's target shares.
target_kinds <- c(X = "matrix", y = "vector", w = "vector", W = "matrix",
                  center = "vector", offset = "vector", scale = "scalar",
                  prior_mean = "vector", prior_prec = "matrix")
schedule_kinds <- c(burn_in = "scalar", n_iter = "scalar", thin = "scalar")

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
  check_lpl_args("cpp_logpl", X, y, w, theta)
  .cpp_logpl(X, y, w, theta)
}

# The arguments of cpp_logpl() and cpp_logpl_hessian(), which are called in
# loops (optimisers, Newton steps, samplers written in R): the common
# all-double case is recognised with primitives alone.
check_lpl_args <- function(routine, X, y, w, theta) {
  if (!(is.double(X) && is.matrix(X) && is.double(y) && is.double(w) &&
        is.double(theta))) {
    check_args(routine, X = "matrix", y = "vector", w = "vector",
               theta = "vector")
  }
}

#' Log pseudo-likelihood with its gradient and curvature, in one pass
#'
#' One pass over the rows of `X` that returns the log pseudo-likelihood of
#' [cpp_logpl()] at `theta`, its gradient \eqn{X^T (w (y - \mu))} and its
#' negative Hessian \eqn{X^T diag(w \mu (1 - \mu)) X}, with
#' \eqn{\mu = logistic(X\theta)}: what a Newton step needs.
#'
#' Every sum is formed in a fixed order, so the results are the same bit
#' for bit on every run and machine with the same C math library: the value
#' and the gradient are those of [cpp_logpl()] and of [cpp_adjpl_batch()]
#' with the identity map, and element \eqn{(j, k)}, \eqn{k \le j}, of the
#' Hessian adds \eqn{(X_{ij} c_i) X_{ik}}, \eqn{c_i = (w_i \mu_i)(1 - \mu_i)},
#' over the rows in ascending order, element \eqn{(k, j)} being a copy (the
#' matrix is exactly symmetric).
#'
#' @inheritParams cpp_logpl
#' @return A list with `logpl`, a single number, `grad`, a vector of p
#'   values, and `hessian`, the p by p negative Hessian. Non-finite inputs
#'   pass through to the results.
#' @examples
#' X <- cbind(1, c(-1, 0, 2))
#' cpp_logpl_hessian(X, y = c(0, 1, 1), w = c(1, 1, 2), theta = c(0.1, 0.5))
#' @export
cpp_logpl_hessian <- function(X, y, w, theta) {
  check_lpl_args("cpp_logpl_hessian", X, y, w, theta)
  .cpp_logpl_hessian(X, y, w, theta)
}

#' Score totals and curvatures by group, in one pass
#'
#' One pass over the rows of `X` that returns, for each group of rows (a
#' survey design's primary sampling units, say), the group's score total
#' \eqn{U_g = \sum_{i \in g} w_i (y_i - \mu_i) x_i} and its curvature
#' \eqn{H_g = \sum_{i \in g} w_i \mu_i (1 - \mu_i) x_i x_i^T}, with
#' \eqn{\mu = logistic(X\theta)}: the pieces of the leverage-corrected
#' design variance of `kavro_logit(small_sample = "corrected")`.
#'
#' The rows of a group need not be next to each other. Each element is
#' summed over the group's rows in ascending order, from the same row
#' terms as [cpp_logpl_hessian()]: with every row in one group, `scores` is
#' its `grad` and `hessian[, , 1]` its `hessian`, bit for bit.
#'
#' @inheritParams cpp_logpl
#' @param group The group of each row, n whole numbers from 1 to G; a
#'   number with no rows gets zero totals.
#' @return A list with `scores`, a G by p matrix (one row a group), and
#'   `hessian`, a p by p by G array.
#' @examples
#' X <- cbind(1, c(-1, 0, 2, 1))
#' cpp_logpl_hessian_groups(X, y = c(0, 1, 1, 0), w = c(1, 1, 2, 1),
#'                          theta = c(0.1, 0.5), group = c(1, 2, 1, 2))
#' @export
cpp_logpl_hessian_groups <- function(X, y, w, theta, group) {
  routine <- "cpp_logpl_hessian_groups"
  check_lpl_args(routine, X, y, w, theta)
  if (!is.numeric(group) || !is.null(dim(group)) ||
      length(group) != nrow(X) || anyNA(group) ||
      any(group < 1 | group != round(group)) ||
      any(group > .Machine$integer.max)) {
    kavro_stop(sprintf("group must be %d whole numbers >= 1, one a row of X",
                       nrow(X)), fun = routine)
  }
  .cpp_logpl_hessian_groups(X, y, w, theta, as.integer(group))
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
  check_args("cpp_adjpl_batch", X = "matrix", y = "vector", w = "vector",
             thetas = "matrix", W = "matrix", center = "vector",
             offset = "vector", compute_grad = "scalar")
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
#' @details The run lengths `burn_in`, `n_iter` and `thin` are taken as R
#'   takes a number to an integer: a fraction is dropped towards zero (2.7
#'   runs 2 iterations, -0.5 none), and `NA` or a number beyond the integer
#'   range becomes `NA` (with R's warning). A negative or `NA` `burn_in` or `n_iter` is refused ("burn_in is
#'   -2 but must be >= 0", "n_iter is NA but must be a count >= 0"), as is
#'   a `burn_in + n_iter` beyond 2147483647; `thin` below 1, `NA` included,
#'   counts as 1. [cpp_nuts_adjpl()] is stricter and refuses fractions.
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
  check_args("cpp_rwm_adjpl", target_kinds, init = "vector",
             prop_chol = "matrix", schedule_kinds)
  .cpp_rwm_adjpl(X, y, w, W, center, offset, scale, prior_mean, prior_prec,
                 init, prop_chol, burn_in, n_iter, thin)
}

# In a forked worker (parallel::mcparallel(), mclapply()): on Linux, asks
# the kernel to kill this process (SIGKILL) when its parent dies, and
# returns whether the parent is still `parent_pid` (the parent's
# Sys.getpid(), taken before the fork). FALSE means the parent died before
# the call, so no signal will come: the worker should quit at once. On
# other systems it does nothing and returns NA. It draws no random number.
parent_watch <- function(parent_pid) .cpp_parent_watch(parent_pid)
