# broom's tidiers: the coefficients, the fit and its rows as data frames,
# on the generics package's generics (so that broom, gtsummary and
# modelsummary find them).

#' Tidy summaries of a Kavro fit, as broom gives them
#'
#' Methods on the generics package's `tidy()`, `glance()` and `augment()`
#' (which broom re-exports), registered when generics is loaded.
#'
#' `tidy()` gives one row a coefficient: `term`, `estimate` (the posterior
#' mean, or median), `std.error` (the posterior sd) and, with `conf.int`,
#' `conf.low` and `conf.high`, the posterior quantiles of a central
#' interval of probability `conf.level`. On request, `se_design` (the
#' design-based standard error of `theta_hat`, as [survey::svyglm()] has it
#' for its estimate), `ess_bulk` and `ess_tail` (the bulk and tail
#' effective sample sizes) and `rhat` (the rank-normalised R-hat). There is
#' no `statistic` or `p.value`: [kavro_term_test()] gives the design-based
#' Wald tests.
#'
#' `glance()` gives one row: `nobs` (rows used), `design_df` (the design's
#' degrees of freedom), `df.residual` (as [survey::svyglm()] has it),
#' `adjust`, `sampler`, `chains`, `draws` (kept draws of all chains),
#' `min_ess_bulk`, `min_ess_tail` (rounded to whole draws), `max_rhat`, and
#' `small_sample` (the
#' fit's small-sample setting, `"none"` when it has none).
#'
#' `augment()` gives the rows used (their model frame, or `data`), or
#' `newdata`, with `.fitted` (the posterior mean of the linear predictor or
#' of the probability, as [predict.kavro_logit()]), `.se.fit` (its
#' posterior sd) with `se_fit = TRUE`, and `.resid` (as
#' [residuals.kavro_logit()] forms them on the rows used; on `newdata` that
#' has the response, the response residual: observed proportion minus the
#' posterior mean probability). When the fit records rows dropped for
#' missing values (an element `na.action`, as [stats::glm()] keeps it) and
#' `data` has all the rows, `.fitted` and `.resid` are padded with `NA`
#' under `na.action = na.exclude` by [stats::naresid()], and the dropped
#' rows are left out of `data` otherwise.
#'
#' @param x A fit from [kavro_logit()].
#' @param conf.int Add the posterior interval (`conf.low`, `conf.high`).
#' @param conf.level Probability inside each interval.
#' @param estimate.method `"mean"` or `"median"` of the posterior.
#' @param se_design Add the column `se_design`.
#' @param ess,rhat Add the effective sample sizes, or R-hat.
#' @param data For `augment()`, the rows of the fit with any other columns
#'   to keep (by default its model frame).
#' @param newdata For `augment()`, a data frame to predict for instead.
#' @param type.predict `"link"` or `"response"`.
#' @param type.residuals The type of residuals, as in
#'   [residuals.kavro_logit()].
#' @param se_fit Add `.se.fit`.
#' @param ... Unused; for other methods of the generics.
#' @return A data frame.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + stype, design = des, seed = 1,
#'                    chains = 2)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit, conf.int = TRUE, se_design = TRUE)
#'   generics::glance(fit)
#'   head(generics::augment(fit, type.predict = "response"))
#' }
#' @name kavro_tidiers
NULL

#' @rdname kavro_tidiers
#' @exportS3Method generics::tidy
tidy.kavro_logit <- function(x, conf.int = FALSE, conf.level = 0.95,
                             estimate.method = c("mean", "median"),
                             se_design = FALSE, ess = FALSE, rhat = FALSE,
                             ...) {
  estimate.method <- tryCatch(match.arg(estimate.method), error = function(e) {
    kavro_stop('estimate.method must be "mean" or "median"', fun = "tidy")
  })
  for (flag in c("conf.int", "se_design", "ess", "rhat")) {
    if (!isTRUE(get(flag)) && !isFALSE(get(flag))) {
      kavro_stop(sprintf("%s must be TRUE or FALSE", flag), fun = "tidy")
    }
  }
  d <- pooled_draws(x)
  est <- if (estimate.method == "mean") colMeans(d) else
    apply(d, 2L, stats::median)
  out <- data.frame(term = colnames(d), estimate = unname(est),
                    std.error = unname(apply(d, 2L, stats::sd)),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    check_level(conf.level, "tidy")
    q <- draw_quantiles(d, interval_probs(conf.level))
    out$conf.low <- q[, 1L]
    out$conf.high <- q[, 2L]
  }
  if (se_design) out$se_design <- unname(x$se_design)
  if (ess) {
    out$ess_bulk <- x$diagnostics$ess_bulk
    out$ess_tail <- x$diagnostics$ess_tail
  }
  if (rhat) out$rhat <- x$diagnostics$rhat
  out
}

#' @rdname kavro_tidiers
#' @exportS3Method generics::glance
glance.kavro_logit <- function(x, ...) {
  diag <- x$diagnostics
  small <- x$small_sample
  data.frame(nobs = x$n_used, design_df = x$df,
             df.residual = inference_df(x, "residual"), adjust = x$adjust,
             sampler = x$sampler$name,
             chains = dim(x$draws)[2L],
             draws = dim(x$draws)[1L] * dim(x$draws)[2L],
             # Whole draws, as a table shows them.
             min_ess_bulk = round(extreme(diag$ess_bulk, min)),
             min_ess_tail = round(extreme(diag$ess_tail, min)),
             max_rhat = extreme(diag$rhat, max),
             small_sample = if (is.null(small)) "none" else small$setting,
             stringsAsFactors = FALSE)
}

#' @rdname kavro_tidiers
#' @exportS3Method generics::augment
augment.kavro_logit <- function(x, data = NULL, newdata = NULL,
                                type.predict = c("link", "response"),
                                type.residuals = c("deviance", "pearson",
                                                   "working", "response"),
                                se_fit = FALSE, ...) {
  fun <- "augment"
  type.predict <- tryCatch(match.arg(type.predict), error = function(e) {
    kavro_stop('type.predict must be "link" or "response"', fun = fun)
  })
  type.residuals <- tryCatch(match.arg(type.residuals), error = function(e) {
    kavro_stop(paste('type.residuals must be "deviance", "pearson",',
                     '"working" or "response"'), fun = fun)
  })
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) {
      kavro_stop("newdata must be a data frame", fun = fun)
    }
    p <- predict.kavro_logit(x, newdata, type = type.predict, se.fit = TRUE)
    out <- newdata
    out$.fitted <- unname(p$fit)
    if (isTRUE(se_fit)) out$.se.fit <- unname(p$se.fit)
    y <- new_response(x, newdata)
    if (!is.null(y)) {
      mu <- if (type.predict == "response") p$fit else
        predict.kavro_logit(x, newdata, type = "response")
      out$.resid <- unname(y - mu)
    }
    return(out)
  }
  fit_X(x, fun)
  # The values of the rows used; padded below only where data asks for it.
  used <- x
  used$na.action <- NULL
  p <- predict.kavro_logit(used, type = type.predict, se.fit = TRUE)
  cols <- list(.fitted = unname(p$fit),
               .se.fit = if (isTRUE(se_fit)) unname(p$se.fit),
               .resid = unname(residuals.kavro_logit(used, type.residuals)))
  cols <- cols[!vapply(cols, is.null, logical(1))]
  n <- x$n_used
  na <- x$na.action
  if (is.null(data)) {
    fit_terms(x, fun)
    data <- as.data.frame(x$model)
  } else {
    if (!is.data.frame(data)) kavro_stop("data must be a data frame", fun = fun)
    if (nrow(data) != n) {
      if (is.null(na) || nrow(data) != n + length(na)) {
        kavro_stop(sprintf(paste("data must have the %d rows used in the fit",
                                 "(or those and the %d dropped for missing",
                                 "values), not %d"), n, length(na),
                           nrow(data)), fun = fun)
      }
      if (inherits(na, "exclude")) {
        cols <- lapply(cols, function(v) stats::naresid(na, v))
      } else {
        data <- data[-as.integer(na), , drop = FALSE]
      }
    }
  }
  for (nm in names(cols)) data[[nm]] <- cols[[nm]]
  data
}

# The response of newdata as the likelihood takes it (successes over trials
# for grouped data), or NULL when newdata lacks its variables.
new_response <- function(x, newdata) {
  y <- tryCatch(eval(x$formula[[2L]], newdata, environment(x$formula)),
                error = function(e) NULL)
  if (is.null(y) || NROW(y) != nrow(newdata)) return(NULL)
  tryCatch({
    ok <- stats::complete.cases(y)
    r <- model_response(if (is.matrix(y)) y[ok, , drop = FALSE] else y[ok],
                        fun = NULL)
    out <- rep(NA_real_, nrow(newdata))
    out[ok] <- r$y
    out
  }, error = function(e) NULL)
}
