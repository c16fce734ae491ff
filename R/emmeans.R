# emmeans' methods: the reference grid's data and its linear basis, with
# the posterior draws, so that emmeans() summarises the posterior as it
# does for rstanarm's fits.

#' Estimated marginal means of a Kavro fit, with emmeans
#'
#' Methods on emmeans' `recover_data()` and `emm_basis()`, registered when
#' emmeans is loaded, so that `emmeans::emmeans(fit, ~stype,
#' type = "response")`, `emmeans::ref_grid()`, `pairs()` and `contrast()`
#' work on a [kavro_logit()] fit. The basis carries the posterior draws
#' (emmeans' `post.beta`), so that the summaries are of the posterior, as
#' for a Bayesian fit of rstanarm: the posterior median and a highest
#' posterior density interval by default, and `emmeans::as.mcmc()` of the
#' grid gives the draws.
#'
#' The reference grid's data are the variables of the rows used in the fit
#' (`data` of `emmeans()` gives them when the fit has none, from
#' `keep_data = FALSE`). emmeans averages over its reference grid (by
#' default, with equal weights over the levels of the other factors, at the
#' mean of each covariate), not over the sample: for design-weighted
#' averages over the sample's rows, see [kavro_margins()]. The two agree
#' where every row of a group has the same prediction, as in a model with
#' the factor alone.
#'
#' @param object A fit from [kavro_logit()].
#' @param data Optional data frame of the model's variables for the rows of
#'   the fit.
#' @param trms,xlev,grid As emmeans passes them: the model's terms without
#'   the response, the levels of its factors and the reference grid.
#' @param ... Further arguments, passed on by emmeans.
#' @return As emmeans' generics: the data of the rows, and a list with the
#'   basis of the grid.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + stype, design = des, seed = 1,
#'                    chains = 2)
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emmeans::emmeans(fit, ~stype, type = "response")
#' }
#' @name kavro_emmeans
NULL

#' @rdname kavro_emmeans
#' @exportS3Method emmeans::recover_data
recover_data.kavro_logit <- function(object, data = NULL, ...) {
  fit_terms(object, "recover_data")
  if (is.null(data)) data <- object$variables
  if (is.null(data)) {
    kavro_stop("the fit did not keep the variables of its rows",
               fun = "recover_data",
               hint = "give them as data = in emmeans() or ref_grid()")
  }
  fcall <- object$call
  fcall$subset <- NULL
  emmeans::recover_data(fcall, stats::delete.response(object$terms),
                        na.action = NULL, data = as.data.frame(data), ...)
}

#' @rdname kavro_emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.kavro_logit <- function(object, trms, xlev, grid, ...) {
  m <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
  samp <- pooled_draws(object)
  samp <- samp[, colnames(X), drop = FALSE]
  attr(samp, "n.chains") <- dim(object$draws)[2L]
  misc <- likelihood_of(object)$emmeans_misc()
  list(X = X, bhat = colMeans(samp), nbasis = matrix(NA), V = stats::cov(samp),
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc,
       post.beta = samp)
}
