#' No-U-Turn sampler over the adjusted log pseudo-posterior
#'
#' Runs one chain of the No-U-Turn sampler with multinomial sampling
#' (Betancourt 2017, appendix A) over the target of [cpp_rwm_adjpl()],
#' \eqn{scale \cdot LPL(offset + W(\theta - center)) -
#' \frac12 (\theta - prior\_mean)^T prior\_prec (\theta - prior\_mean)}{scale
#' * LPL(offset + W (theta - center)) - 0.5 (theta - prior_mean)'
#' prior_prec (theta - prior_mean)},
#' with the step size adapted by dual averaging during the warm-up
#' (Hoffman and Gelman 2014, section 3.2).
#'
#' The sampler moves \eqn{x} with \eqn{\theta = mode + L x},
#' `L = metric_chol`, so `metric_chol` should be a Cholesky factor of a
#' covariance close to the posterior's (for example the inverse Hessian at
#' the mode). In \eqn{x} the metric is the identity and the momenta are
#' standard normal. The map in \eqn{x}, \eqn{t = offset_x + W_x x} with
#' \eqn{W_x = W L} and \eqn{offset_x = offset + W(mode - center)}, is formed
#' once per call; the log pseudo-likelihood at \eqn{x} is therefore equal,
#' up to rounding only, to its value at \eqn{\theta}. `prior_prec` is
#' expected to be symmetric: the gradient of the prior term in \eqn{x} is
#' taken as \eqn{-L^T P d}{-L' P d}, with \eqn{P} = `prior_prec` and
#' \eqn{d = \theta - prior\_mean}{d = theta - prior_mean}.
#'
#' A state diverges when \eqn{H - H_0 \le 1000}{H - H0 <= 1000} fails
#' (\eqn{H} the Hamiltonian, \eqn{H_0}{H0} its value at the start of the
#' iteration) or its density or gradient is not finite; it is never selected
#' and ends the trajectory. The accept statistic of an iteration is the mean
#' over its new states of \eqn{\min(1, e^{H_0 - H})}{min(1, exp(H0 - H))}, 0
#' for a divergent one.
#'
#' Warm-up iterations run at step size `exp(log_eps)`. After each, with its
#' accept statistic `alpha` and the constants of `control`, the state is
#' updated as
#' ```
#' m <- m + 1
#' eta <- 1 / (m + t0)
#' H_bar <- (1 - eta) * H_bar + eta * (delta - alpha)
#' log_eps <- mu - H_bar * sqrt(m) / gamma
#' log_eps_bar <- (1 - m^-kappa) * log_eps_bar + m^-kappa * log_eps
#' ```
#' with `m^-kappa` formed as `exp(-kappa * log(m))`, and the new `log_eps`,
#' then `log_eps_bar`, each clamped to `[log(1e-8), log(1e3)]` (a run that
#' stays inside that range is unchanged by it). Sampling iterations run at
#' `exp(log_eps_bar)`, fixed.
#'
#' The step size is kept from 1e-8 to 1e3: in the coordinates \eqn{x},
#' whitened by `metric_chol`, a step near 1 is right, and one far outside
#' that range means the metric or the state is wrong. `log_eps` and
#' `log_eps_bar` outside `[log(1e-8), log(1e3)]`, and `mu` outside
#' `[log(1e-8), log(1e4)]`, are refused. Trees are at most 20 doublings
#' deep: a tree of depth 20 is already about a million leapfrog steps (each
#' a gradient over all rows) in one iteration.
#'
#' The accept statistic of every sampling iteration is added, in iteration
#' order, both to this call's own sum (from 0, whose mean is `accept`) and
#' to the chain's running sum, the last value of `state`, which `last`
#' carries on: a run split into calls ends with the same `last`, bit for
#' bit, as the run in one call.
#'
#' Random numbers come from R's generator only, in this order: per
#' iteration p normal deviates (the momenta); per doubling of the
#' trajectory one uniform for its direction (forward when above 0.5), then,
#' inside the new subtree, one uniform at every merge of two valid halves
#' (drawn once the second half is built), then, when the subtree is valid,
#' one uniform for the selection between it and the old trajectory. With
#' \eqn{w} the summed weights \eqn{e^{H_0 - H}}{exp(H0 - H)} of the states
#' of a part, a merge takes its second half's candidate when
#' \eqn{u < w_2 / (w_1 + w_2)}{u < w2 / (w1 + w2)}, and a new subtree's
#' candidate replaces the chain's when \eqn{u < w_{new} / w_{old}}{u <
#' w_new / w_old}, both formed in logs. A uniform is drawn for every
#' selection, even when its probability is 1.
#' So a run continued from `last` reproduces the same run made in one call,
#' warm-up included, draw for draw and to the final `.Random.seed`. A user
#' interrupt is checked for every 1024 leapfrog steps.
#'
#' @inheritParams cpp_rwm_adjpl
#' @param mode Centre of the sampler's coordinates, p values (usually the
#'   posterior mode).
#' @param metric_chol Lower-triangular factor \eqn{L}, p by p, with a
#'   positive finite diagonal and finite entries below it (entries above the
#'   diagonal are never read).
#' @param state The chain's state, p + 6 values: `x` (p values), then the
#'   dual-averaging state `m` (warm-up iterations done so far, a whole
#'   number), `log_eps` and `log_eps_bar` (each from `log(1e-8)` to
#'   `log(1e3)`), `H_bar` (finite) and `mu` (from `log(1e-8)` to
#'   `log(1e4)`), then `accept_sum`, the sum of the accept statistics of
#'   all sampling iterations run so far (finite, >= 0). A fresh chain at
#'   `x0` with initial step size `eps0` (from 1e-8 to 1e3) starts from
#'   `c(x0, 0, log(eps0), log(eps0), 0, log(10 * eps0), 0)`; a continued one
#'   from the `last` of the previous call.
#' @param control Five numbers: `max_depth`, the most doublings of a
#'   trajectory (a whole number from 1 to 20; usually 10), `delta`, the
#'   target accept statistic, in (0, 1) (0.8), and the dual-averaging
#'   constants `gamma` > 0 (0.05), `t0` >= 0 (10) and `kappa` in (0.5, 1]
#'   (0.75).
#' @param burn_in Number of warm-up iterations, which adapt the step size
#'   and are not kept: a whole number from 0 to 2147483647 (fractions are
#'   refused, not dropped).
#' @param n_iter Number of sampling iterations after the warm-up, a whole
#'   number likewise; `burn_in + n_iter` must not exceed 2147483647.
#' @param thin Keep every `thin`-th iteration: a whole number >= 1.
#' @return A list with
#'   * `draws`: a matrix of `n_iter %/% thin` rows of \eqn{\theta}, p
#'     columns;
#'   * `stats`: a matrix with one row for each kept iteration and columns
#'     `accept_stat`, `depth` (doublings made), `n_leapfrog`, `divergent`
#'     (0 or 1) and `energy` (the Hamiltonian of the selected state);
#'   * `accept`: the mean accept statistic over this call's `n_iter`
#'     sampling iterations (`NA` when `n_iter` is 0);
#'   * `step_size`: the sampling step size, `exp(log_eps_bar)`;
#'   * `totals`: over all `n_iter` sampling iterations, kept or not, the
#'     numbers of divergent iterations, of iterations whose tree reached
#'     `max_depth`, and of leapfrog steps;
#'   * `last`: the state after the call, p + 6 values as `state`.
#'
#'   When the log density or its gradient at the initial state is not
#'   finite, nothing is drawn and the error names the first non-finite
#'   input it is made of (`x` in `state`, `mode`, `X`, `y`, `w`, `center`,
#'   `offset`, `prior_mean`, `W`, `prior_prec`, `scale`), else the value.
#' @references Betancourt, M. (2017). A conceptual introduction to
#'   Hamiltonian Monte Carlo. arXiv:1701.02434.
#'
#'   Hoffman, M. D. and Gelman, A. (2014). The No-U-Turn sampler: adaptively
#'   setting path lengths in Hamiltonian Monte Carlo. Journal of Machine
#'   Learning Research, 15, 1593-1623.
#' @examples
#' set.seed(1)
#' X <- cbind(1, rnorm(50))
#' y <- rbinom(50, 1, 0.5)
#' fit <- glm(y ~ X - 1, family = binomial)
#' L <- t(chol(vcov(fit)))
#' eps0 <- 0.5
#' state <- c(0, 0, 0, log(eps0), log(eps0), 0, log(10 * eps0), 0)
#' out <- cpp_nuts_adjpl(X, y, rep(1, 50), W = diag(2), center = c(0, 0),
#'                       offset = c(0, 0), scale = 1, prior_mean = c(0, 0),
#'                       prior_prec = diag(0.01, 2), mode = coef(fit),
#'                       metric_chol = L, state = state,
#'                       control = c(10, 0.8, 0.05, 10, 0.75),
#'                       burn_in = 200L, n_iter = 500L)
#' colMeans(out$draws)
#' out$step_size
#' @export
cpp_nuts_adjpl <- function(X, y, w, W, center, offset, scale, prior_mean,
                           prior_prec, mode, metric_chol, state, control,
                           burn_in, n_iter, thin = 1L) {
  check_args("cpp_nuts_adjpl", target_kinds, mode = "vector",
             metric_chol = "matrix", state = "vector", control = "vector",
             schedule_kinds)
  .cpp_nuts_adjpl(X, y, w, W, center, offset, scale, prior_mean, prior_prec,
                  mode, metric_chol, state, control, burn_in, n_iter, thin)
}
