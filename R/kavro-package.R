#' Kavro: design-consistent Bayesian logistic regression for survey data
#'
#' [kavro_logit()] fits a Bayesian logistic regression to weighted data or
#' to a survey design, with the posterior spread adjusted to the
#' design-based variance. Under it, the compiled core evaluates the weighted
#' logistic log pseudo-likelihood ([cpp_logpl()]), its value and gradient at
#' adjusted parameters for a batch ([cpp_adjpl_batch()]), and runs a
#' random-walk Metropolis sampler over the adjusted pseudo-posterior
#' ([cpp_rwm_adjpl()], or [rwm_chain()] and [rwm_chains()] for long and
#' parallel runs). Every sum is formed in a fixed order without fused
#' multiply-adds, so results are identical bit for bit wherever the same C
#' math library is used, and the sampler draws only from R's generator, so a
#' chain is reproduced from [set.seed()].
#'
#' @keywords internal
#' @useDynLib Kavro, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats AIC coef confint deviance df.residual family fitted
#'   formula logLik model.frame model.matrix nobs predict residuals vcov
#'   weights
"_PACKAGE"
