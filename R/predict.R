# Predictions from the posterior: summaries (predict, fitted) and draws
# (posterior_linpred, posterior_epred, posterior_predict).

#' Predictions from a Kavro fit
#'
#' The posterior mean of the linear predictor or of the probability, for
#' the rows used in the fit or for `newdata`, optionally with its posterior
#' sd (`se.fit`) or posterior quantile intervals.
#'
#' @param object A fit from [kavro_logit()].
#' @param newdata Optional data frame; by default the rows used in the fit
#'   (with `na.action = na.exclude` in the fit, padded with `NA` for the rows
#'   left out, as [stats::predict.glm()] pads them). Rows with a missing
#'   predictor predict `NA`.
#' @param type `"link"` (linear predictor) or `"response"` (probability).
#' @param se.fit Also return the posterior sd of each prediction, as
#'   [stats::predict.glm()] returns its standard error.
#' @param interval `"none"`, or `"credible"` for posterior intervals.
#' @param level Probability inside each interval.
#' @param ... Unused; for other methods of the generic.
#' @return A vector of predictions; with intervals a matrix with columns
#'   `fit`, `lwr` and `upr`; with `se.fit = TRUE` a list with `fit` (the
#'   vector or matrix), `se.fit` and `residual.scale` (1), as from
#'   [stats::predict.glm()].
#' @export
predict.kavro_logit <- function(object, newdata = NULL,
                                type = c("link", "response"),
                                interval = c("none", "credible"),
                                level = 0.95, se.fit = FALSE, ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  check_level(level, "predict")
  X <- fit_matrix(object, newdata, "predict")
  probs <- if (interval == "credible") interval_probs(level)
  s <- draw_summaries(pooled_draws(object), X,
                      if (type == "response") likelihood_of(object)$linkinv,
                      probs)
  fit <- stats::setNames(s$mean, rownames(X))
  if (!is.null(probs)) {
    fit <- cbind(fit = fit, lwr = s$q[, 1L], upr = s$q[, 2L])
  }
  se <- stats::setNames(s$sd, rownames(X))
  if (is.null(newdata) && inherits(object$na.action, "exclude")) {
    # The fit's own rows, padded as predict.glm() pads them.
    fit <- stats::napredict(object$na.action, fit)
    se <- stats::napredict(object$na.action, se)
  }
  if (!isTRUE(se.fit)) return(fit)
  list(fit = fit, se.fit = se, residual.scale = 1)
}

check_level <- function(level, fun) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    kavro_stop("level must be a number between 0 and 1", fun = fun)
  }
}

# The model matrix of `newdata` (or of the rows used, when NULL), with NA
# rows where a predictor is missing.
fit_matrix <- function(object, newdata, fun) {
  if (is.null(newdata)) return(fit_X(object, fun))
  tt <- stats::delete.response(fit_terms(object, fun))
  mf <- with_kavro_errors({
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                             xlev = object$xlevels)
    # As predict.glm(): a variable of another type than in the fit (a
    # number given as a string) is named with both types.
    classes <- attr(tt, "dataClasses")
    if (!is.null(classes)) stats::.checkMFClasses(classes, mf)
    mf
  }, "cannot make the model frame of newdata", fun = fun)
  with_kavro_errors(
    stats::model.matrix(tt, mf, contrasts.arg = object$contrasts),
    "cannot make the model matrix of newdata", fun = fun)
}

# The fit's own model matrix, or a clear error when it was not kept. The
# functions that take newdata are told to give it; the others cannot take
# it, and are pointed to predict(newdata = ) for new rows.
fit_X <- function(object, fun) {
  if (is.null(object$X)) {
    own_rows_only <- fun %in% c("fitted", "residuals", "weights",
                                "model.frame", "model.matrix")
    kavro_stop("the fit was made with keep_data = FALSE and has no model matrix",
               fun = fun, hint = if (!own_rows_only) {
                 "give newdata, or refit with keep_data = TRUE"
               } else {
                 paste("predict(fit, newdata = , type = \"response\") gives",
                       "the fitted probabilities of given rows; refit with",
                       "keep_data = TRUE for those of the fit's own rows")
               })
  }
  object$X
}

# Per row of X, the posterior mean, sd and quantiles `probs` of the linear
# predictor (or of the probability, linkinv() of it), over the draws d (draws
# x coefficients). Rows in blocks, so that draws x rows stays within a few
# million values.
draw_summaries <- function(d, X, linkinv = NULL, probs = NULL) {
  n <- nrow(X)
  out <- list(mean = rep(NA_real_, n), sd = rep(NA_real_, n),
              q = if (length(probs)) matrix(NA_real_, n, length(probs)))
  row_blocks(d, X, which(stats::complete.cases(X)), function(idx, eta) {
    if (!is.null(linkinv)) eta <- linkinv(eta)
    out$mean[idx] <<- colMeans(eta)
    out$sd[idx] <<- apply(eta, 2L, stats::sd)
    if (length(probs)) {
      out$q[idx, ] <<- draw_quantiles(eta, probs)
    }
  })
  out
}

# Calls f(idx, eta) for the given rows of X in blocks, eta being the
# draws x block matrix of their linear predictors; blocks are sized so that
# it holds a few million values.
row_blocks <- function(d, X, rows, f) {
  block <- max(1L, 4e6 %/% nrow(d))
  for (start in seq_len(ceiling(length(rows) / block))) {
    idx <- rows[((start - 1L) * block + 1L):min(length(rows), start * block)]
    f(idx, tcrossprod(d, X[idx, , drop = FALSE]))
  }
  invisible()
}

# The lower and upper probabilities of a central interval.
interval_probs <- function(level) c((1 - level) / 2, 1 - (1 - level) / 2)

#' Posterior draws of predictions
#'
#' Methods on rstantools' generics, registered when rstantools is loaded:
#' draws (one row a posterior draw, all chains pooled, one column a row of
#' `newdata` or of the fit's rows) of the linear predictor
#' (`posterior_linpred`), of the probability (`posterior_epred`, or
#' `posterior_linpred(transform = TRUE)`) and of new outcomes
#' (`posterior_predict`: 0/1, or successes out of the trials for grouped
#' binomial fits). bayesplot's `ppc_*` functions take the last.
#'
#' `posterior_predict` draws from R's generator: call [set.seed()] first
#' to reproduce it.
#'
#' @param object A fit from [kavro_logit()].
#' @param transform For `posterior_linpred`, return probabilities.
#' @param newdata Optional data frame; by default the rows used in the fit.
#' @param draws Optional number of draws, the first ones of the pooled
#'   chains; all by default.
#' @param trials For a grouped binomial fit and `newdata` without the
#'   response's columns, the number of trials of each row (one value or one
#'   a row).
#' @param ... Unused.
#' @return A matrix of draws by rows.
#' @name kavro_posterior_draws
NULL

#' @rdname kavro_posterior_draws
#' @rawNamespace S3method(rstantools::posterior_linpred, kavro_logit)
posterior_linpred.kavro_logit <- function(object, transform = FALSE,
                                          newdata = NULL, draws = NULL,
                                          ...) {
  linpred_draws(object, transform, newdata, draws, "posterior_linpred")
}

# The draws of the linear predictor (of the probability, with transform)
# for posterior_linpred(), posterior_epred() and posterior_predict(),
# whose errors name `fun`, the one called.
linpred_draws <- function(object, transform, newdata, draws, fun) {
  X <- fit_matrix(object, newdata, fun)
  d <- pooled_draws(object)
  if (!is.null(draws)) {
    if (!is.numeric(draws) || length(draws) != 1L || draws < 1 ||
        draws > nrow(d)) {
      kavro_stop(sprintf("draws must be a number from 1 to %d", nrow(d)),
                 fun = fun)
    }
    d <- d[seq_len(draws), , drop = FALSE]
  }
  eta <- tcrossprod(d, X)
  if (isTRUE(transform)) eta <- likelihood_of(object)$linkinv(eta)
  # No rows of newdata: no columns, as predict() gives no values (plogis()
  # drops the dimensions of an empty matrix).
  dim(eta) <- c(nrow(d), nrow(X))
  dimnames(eta) <- list(NULL, if (nrow(X)) rownames(X))
  eta
}

#' @rdname kavro_posterior_draws
#' @rawNamespace S3method(rstantools::posterior_epred, kavro_logit)
posterior_epred.kavro_logit <- function(object, newdata = NULL, draws = NULL,
                                        ...) {
  linpred_draws(object, TRUE, newdata, draws, "posterior_epred")
}

#' @rdname kavro_posterior_draws
#' @rawNamespace S3method(rstantools::posterior_predict, kavro_logit)
posterior_predict.kavro_logit <- function(object, newdata = NULL,
                                          draws = NULL, trials = NULL, ...) {
  mu <- linpred_draws(object, TRUE, newdata, draws, "posterior_predict")
  size <- if (!is.null(object$trials)) {
    new_trials(object, newdata, trials, ncol(mu))
  } else 1
  likelihood_of(object)$outcomes(mu, size)
}

# The trials of the rows of newdata for a grouped binomial fit: `trials`,
# or the response's cbind(successes, failures) columns in newdata.
new_trials <- function(object, newdata, trials, n) {
  if (!is.null(trials)) {
    if (!is.numeric(trials) || !(length(trials) %in% c(1L, n)) ||
        anyNA(trials) || any(trials < 0)) {
      kavro_stop(sprintf("trials must be 1 or %d counts >= 0", n),
                 fun = "posterior_predict")
    }
    return(rep_len(trials, n))
  }
  if (is.null(newdata)) return(object$trials)
  resp <- tryCatch(eval(object$formula[[2L]], newdata,
                        environment(object$formula)),
                   error = function(e) NULL)
  if (!is.matrix(resp) || ncol(resp) != 2L || nrow(resp) != n) {
    kavro_stop("newdata lacks the columns of cbind(successes, failures)",
               fun = "posterior_predict",
               hint = "give them, or the number of trials as trials =")
  }
  resp[, 1L] + resp[, 2L]
}
