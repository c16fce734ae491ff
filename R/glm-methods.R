# The methods of stats' generics that glm() fits have, from the posterior:
# estimates, intervals, the model's rows and their residuals.

#' @export
coef.kavro_logit <- function(object, ...) colMeans(pooled_draws(object))

#' @export
vcov.kavro_logit <- function(object, ...) stats::cov(pooled_draws(object))

#' @export
nobs.kavro_logit <- function(object, ...) object$n_used

#' @export
formula.kavro_logit <- function(x, ...) x$formula

#' @export
terms.kavro_logit <- function(x, ...) fit_terms(x, "terms")

# The model's terms, which a fit of kavro_logit_fit() (a model matrix, no
# formula) does not have: what needs them stops with a clear error there.
fit_terms <- function(object, fun) {
  if (is.null(object$terms)) {
    kavro_stop(paste("the fit was made from a model matrix (kavro_logit_fit())",
                     "and has no formula"), fun = fun,
               hint = paste("work from the draws with a model matrix of your",
                            "own, such as plogis(X %*% t(as.matrix(fit)))"))
  }
  object$terms
}

#' Posterior intervals of the coefficients
#'
#' @param object A fit from [kavro_logit()].
#' @param parm Coefficients, by name or number; all by default.
#' @param level Probability inside each interval.
#' @param ... Unused.
#' @return A matrix with one row per coefficient and the lower and upper
#'   posterior quantiles as columns, named as by [stats::confint()].
#' @export
confint.kavro_logit <- function(object, parm, level = 0.95, ...) {
  check_level(level, "confint")
  d <- pooled_draws(object)
  if (!missing(parm)) {
    known <- if (is.character(parm)) parm %in% colnames(d) else
      parm >= 1 & parm <= ncol(d)
    if (!all(known)) {
      kavro_stop(sprintf("parm names no coefficient of the fit: %s",
                         paste(parm[!known], collapse = ", ")),
                 fun = "confint")
    }
    d <- d[, parm, drop = FALSE]
  }
  probs <- interval_probs(level)
  out <- draw_quantiles(d, probs)
  dimnames(out) <- list(colnames(d), paste(format(100 * probs, trim = TRUE,
                                                  scientific = FALSE,
                                                  digits = 3), "%"))
  out
}


#' Other glm methods of a Kavro fit
#'
#' The generics a [stats::glm()] or [survey::svyglm()] fit answers, from the
#' posterior of a [kavro_logit()] fit:
#' \describe{
#'   \item{`fitted`}{the posterior mean probability of every row used;}
#'   \item{`residuals`}{`"response"` (y minus fitted), `"pearson"`,
#'     `"deviance"` or `"working"` residuals at the fitted probabilities, as
#'     [stats::residuals.glm()] forms them with the fit's weights;}
#'   \item{`model.frame`, `model.matrix`}{the model frame of the rows used
#'     (with its `terms`) and their model matrix, with its `assign` and
#'     `contrasts` attributes;}
#'   \item{`weights`}{the weights of the rows used in the likelihood: the
#'     sampling weights scaled to mean 1, times the trials of grouped
#'     binomial rows;}
#'   \item{`df.residual`}{as [survey::svyglm()] has it: the design's degrees
#'     of freedom minus the number of coefficients plus 1; without a design,
#'     the rows used minus the coefficients;}
#'   \item{`family`}{[stats::binomial()] with the logit link;}
#'   \item{`as.matrix`, `as.data.frame`}{the draws, one row a draw of the
#'     pooled chains, one column a coefficient, as rstanarm gives them.}
#' }
#' With `na.action = na.exclude` in the fit, `fitted`, `residuals` and
#' `weights` have one value a row of the data, `NA` for the rows left out
#' (missing values, and rows of weight zero, which the fit does not keep),
#' as [stats::naresid()] pads those of [stats::glm()], so that they can be
#' put back into the data.
#' `deviance`, `logLik` and `AIC` stop with an error: the weighted
#' pseudo-likelihood of survey data is not a likelihood of the sample, so
#' its value does not compare models; [kavro_term_test()] gives the
#' design-based Wald test of terms.
#'
#' @param object,x,formula A fit from [kavro_logit()].
#' @param type The type of residuals.
#' @param ... Unused; for other methods of the generics.
#' @return As the generics' methods for [stats::glm()] fits.
#' @name kavro_glm_methods
NULL

#' @rdname kavro_glm_methods
#' @export
fitted.kavro_logit <- function(object, ...) {
  fit_X(object, "fitted")
  pad_excluded(object, used_fitted(object))
}

#' @rdname kavro_glm_methods
#' @export
residuals.kavro_logit <- function(object,
                                  type = c("deviance", "pearson", "working",
                                           "response"), ...) {
  type <- match.arg(type)
  fit_X(object, "residuals")
  mu <- used_fitted(object)
  r <- likelihood_of(object)$residuals(object, mu, type)
  pad_excluded(object, stats::setNames(r, names(mu)))
}

# The posterior mean probability of each row used, named by its row.
used_fitted <- function(object) {
  stats::setNames(draw_summaries(pooled_draws(object), fit_X(object, "fitted"),
                                 likelihood_of(object)$linkinv)$mean,
                  rownames(object$X))
}

# Values of the rows used, padded with NA where rows were left out, as
# stats::naresid() pads them for glm(): only when the fit's rows were chosen
# with na.action = na.exclude (its `na.action` of class "exclude"), which
# then numbers the rows left out among the rows of the data.
pad_excluded <- function(object, x) {
  if (inherits(object$na.action, "exclude")) {
    stats::naresid(object$na.action, x)
  } else {
    x
  }
}

#' @rdname kavro_glm_methods
#' @export
model.frame.kavro_logit <- function(formula, ...) {
  if (is.null(formula$model)) fit_X(formula, "model.frame")
  formula$model
}

#' @rdname kavro_glm_methods
#' @export
model.matrix.kavro_logit <- function(object, ...) {
  X <- fit_X(object, "model.matrix")
  attr(X, "assign") <- object$assign
  attr(X, "contrasts") <- object$contrasts
  X
}

#' @rdname kavro_glm_methods
#' @export
weights.kavro_logit <- function(object, ...) {
  pad_excluded(object, stats::setNames(used_weights(object),
                                       rownames(fit_X(object, "weights"))))
}

#' @rdname kavro_glm_methods
#' @export
df.residual.kavro_logit <- function(object, ...) {
  inference_df(object, "residual")
}

#' @rdname kavro_glm_methods
#' @export
family.kavro_logit <- function(object, ...) likelihood_of(object)$family()

#' @rdname kavro_glm_methods
#' @export
as.matrix.kavro_logit <- function(x, ...) pooled_draws(x)

#' @rdname kavro_glm_methods
#' @export
as.data.frame.kavro_logit <- function(x, ...) {
  as.data.frame(pooled_draws(x), optional = TRUE)
}

no_likelihood <- function(what) {
  kavro_stop(sprintf("%s() has no meaning for a Kavro fit", what),
             "unsupported", fun = NULL,
             hint = paste(
               "the weighted pseudo-likelihood of survey data is not the",
               "likelihood of the sample, so its value does not compare",
               "models; kavro_term_test() gives the design-based Wald test",
               "of terms"))
}

#' @rdname kavro_glm_methods
#' @export
deviance.kavro_logit <- function(object, ...) no_likelihood("deviance")

#' @rdname kavro_glm_methods
#' @export
logLik.kavro_logit <- function(object, ...) no_likelihood("logLik")

#' @rdname kavro_glm_methods
#' @export
AIC.kavro_logit <- function(object, ...) no_likelihood("AIC")
