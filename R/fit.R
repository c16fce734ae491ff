#' Fit a Bayesian logistic regression by random-walk Metropolis
#'
#' A complete run on the compiled routines: the posterior mode by
#' [stats::optim()] (BFGS) with value and gradient from [cpp_adjpl_batch()],
#' the Hessian at the mode from differences of that gradient (one batch of
#' 2p rows), a proposal factor scaled by \eqn{2.38 / \sqrt{p}} from it, and
#' `n_chains` chains by [rwm_chains()] started around the mode. The map is
#' the identity, so the target is the ordinary weighted logistic posterior
#' with a Gaussian prior.
#'
#' @inheritParams cpp_rwm_adjpl
#' @param w Row weights; all 1 by default.
#' @param prior_mean Prior mean; 0 by default.
#' @param prior_prec Prior precision; `diag(0.01, p)` by default.
#' @param n_chains Number of chains.
#' @param burn_in,n_iter,thin Run length of every chain.
#' @param seed,cores,cl Passed to [rwm_chains()]; the starting points are
#'   drawn from a stream of `seed` as well.
#' @return A list with `mode`, `hessian` (of the negative log posterior at
#'   the mode), `prop_chol`, `chains` (from [rwm_chains()]) and `accept`.
#' @examples
#' set.seed(1)
#' X <- cbind(1, matrix(rnorm(400), 200))
#' y <- rbinom(200, 1, plogis(X %*% c(-0.5, 1, 0.5)))
#' fit <- rwm_fit(X, y, n_chains = 2, burn_in = 200L, n_iter = 1000L, seed = 1)
#' rbind(mode = fit$mode, mean = colMeans(fit$chains[[1]]$draws))
#' @export
rwm_fit <- function(X, y, w = NULL, prior_mean = NULL, prior_prec = NULL,
                    n_chains = 4L, burn_in = 1000L, n_iter = 5000L, thin = 1L,
                    seed = NULL, cores = 1L, cl = NULL) {
  check_matrix(X, "X", "rwm_fit")
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  p <- ncol(X)
  if (is.null(w)) w <- rep(1, nrow(X))
  if (is.null(prior_mean)) prior_mean <- numeric(p)
  if (is.null(prior_prec)) prior_prec <- diag(0.01, p)
  I <- diag(1, p)
  zero <- numeric(p)
  batch <- function(thetas, grad) {
    cpp_adjpl_batch(X, y, w, thetas, I, zero, zero, compute_grad = grad)
  }
  neg_post <- function(theta) {
    d <- theta - prior_mean
    -batch(matrix(theta, 1), FALSE)$logpl + 0.5 * sum(d * (prior_prec %*% d))
  }
  neg_grad <- function(theta) {
    -batch(matrix(theta, 1), TRUE)$grad[1, ] + drop(prior_prec %*% (theta - prior_mean))
  }
  opt <- stats::optim(prior_mean, neg_post, neg_grad, method = "BFGS",
                      control = list(maxit = 500L, reltol = 1e-12))
  if (opt$convergence != 0L) {
    stop("the posterior mode was not found (optim code ", opt$convergence,
         ") in rwm_fit", call. = FALSE)
  }
  mode <- opt$par
  h <- 1e-4 * pmax(1, abs(mode))
  steps <- rbind(sweep(diag(h, p), 2, mode, `+`), sweep(-diag(h, p), 2, mode, `+`))
  g <- batch(steps, TRUE)$grad
  hess <- -(g[seq_len(p), , drop = FALSE] - g[p + seq_len(p), , drop = FALSE]) / (2 * h)
  hess <- (hess + t(hess)) / 2 + prior_prec
  cov <- solve(hess)
  prop_chol <- t(chol(cov)) * (2.38 / sqrt(p))
  # Over-dispersed starting points: the mode plus two posterior sds.
  inits <- start_points(n_chains, mode, t(chol(cov)) * 2, seed)
  chains <- rwm_chains(X, y, w, I, zero, zero, 1, prior_mean, prior_prec,
                       inits, prop_chol, burn_in, n_iter, thin, seed = seed,
                       cores = cores, cl = cl)
  list(mode = mode, hessian = hess, prop_chol = prop_chol, chains = chains,
       accept = vapply(chains, function(ch) ch$accept, numeric(1)))
}

# Starting points mode + L z for standard normal z, drawn from their own
# stream so that they do not move the caller's generator.
start_points <- function(n_chains, mode, L, seed) {
  s <- chain_streams(1L, seed)[[1L]]
  with_saved_rng({
    assign(".Random.seed", parallel::nextRNGSubStream(s), envir = globalenv())
    z <- matrix(stats::rnorm(n_chains * length(mode)), n_chains)
    sweep(z %*% t(L), 2, mode, `+`)
  })
}
