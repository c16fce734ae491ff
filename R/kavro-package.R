#' Kavro: design-consistent Bayesian logistic regression for survey data
#'
#' [kavro_logit()] fits a Bayesian logistic regression to weighted data or
#' to a survey design, with the posterior spread adjusted to the
#' design-based variance; [kavro_logit_fit()] does the same from a model
#' matrix and the rows of [kavro_rows()]. The chains run in the compiled
#' No-U-Turn sampler ([cpp_nuts_adjpl()], the default) or random-walk
#' Metropolis sampler ([cpp_rwm_adjpl()]); [kavro_chains()] runs either over
#' a [kavro_target()] in chunks, in parallel and with checkpoints, and
#' [rwm_chain()] and [rwm_chains()] run the random walk from its arguments.
#' Under them, the compiled core evaluates the weighted logistic log
#' pseudo-likelihood ([cpp_logpl()], with gradient and Hessian in one pass
#' in [cpp_logpl_hessian()]) and its value and gradient at adjusted
#' parameters for a batch ([cpp_adjpl_batch()]). Every sum is formed in a
#' fixed order without fused multiply-adds, so results are identical bit
#' for bit wherever the same C math library is used, and the samplers draw
#' only from R's generator, so a chain is reproduced from [set.seed()].
#'
#' @section Internal options:
#' `kavro.auto_fork_size`, for the tests only: the number of products of
#' rows and coefficients a proposal (5e6 when unset) from which the pilot
#' of `sampler = "auto"` is evaluated on several forked processes, when
#' `cores` is 2 or more. Its forked processes, like the chains', die with
#' the session that forked them. The pilot's values, and so the sampler
#' chosen, do not depend on it.
#'
#' `kavro.fork_size`, for the tests only: the number of products of rows
#' and coefficients (1e6 when unset) from which a fit's chains run on
#' `cores` forked processes; smaller fits run their chains in the session,
#' whatever `cores` (the draws are the same either way).
#'
#' @keywords internal
#' @useDynLib Kavro, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats AIC coef confint deviance df.residual family fitted
#'   formula logLik model.frame model.matrix nobs predict residuals vcov
#'   weights
"_PACKAGE"
