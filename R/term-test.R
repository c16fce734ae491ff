#' Design-based Wald tests of model terms
#'
#' Tests that the coefficients of some terms are all zero, with the
#' design-based estimate `theta_hat` and its covariance `cov_design` and the
#' F reference distribution on [df.residual()] denominator degrees of
#' freedom, as [survey::regTermTest()] computes it for a
#' [survey::svyglm()] fit: "does race matter?" with the design-based answer.
#' A fit with `small_sample = "corrected"` tests with its corrected
#' `cov_design` on its Satterthwaite degrees of freedom (`small_sample$df`).
#'
#' `regTermTest(fit, ...)` itself also runs on a Kavro fit, but on the
#' posterior mean and covariance (its `coef` and `vcov`) and with
#' denominator degrees of freedom from the number of rows: use this
#' function for the design-based test.
#'
#' @param fit A fit from [kavro_logit()].
#' @param test.terms A one-sided formula of the terms to test (`~race`, or
#'   `~race + agecat` for several at once), or their labels.
#' @param null Optional values of the coefficients under the null
#'   hypothesis; 0 by default.
#' @return An object of class `"kavro_term_test"`: a list with `test.terms`,
#'   `Ftest` (the Wald statistic over its degrees of freedom), `df` (the
#'   number of coefficients tested), `ddf` and `p`.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + stype, design = des, seed = 1)
#' kavro_term_test(fit, ~stype)
#' @export
kavro_term_test <- function(fit, test.terms, null = NULL) {
  fun <- "kavro_term_test"
  if (!inherits(fit, "kavro_logit")) {
    kavro_stop("fit must be a fit from kavro_logit()", fun = fun)
  }
  labels <- if (inherits(test.terms, "formula")) {
    attr(stats::terms(test.terms), "term.labels")
  } else test.terms
  canonical <- function(term) {
    vapply(strsplit(term, ":", fixed = TRUE),
           function(t) paste(sort(t), collapse = ":"), "")
  }
  known <- attr(fit_terms(fit, fun), "term.labels")
  which_terms <- match(canonical(labels), canonical(known))
  if (!length(labels) || anyNA(which_terms)) {
    kavro_stop(sprintf("test.terms names terms the model does not have: %s",
                       paste(labels[is.na(which_terms)], collapse = ", ")),
               fun = fun, hint = sprintf("its terms are %s",
                                         paste(known, collapse = ", ")))
  }
  index <- which(fit$assign %in% which_terms)
  if (anyNA(fit$cov_design)) {
    kavro_stop("the fit has no design-based covariance (see its warnings)",
               "unsupported", fun = fun)
  }
  beta <- fit$theta_hat[index]
  if (!is.null(null)) {
    if (!is.numeric(null) || !(length(null) %in% c(1L, length(index))) ||
        anyNA(null)) {
      kavro_stop(sprintf("null must be 1 or %d numbers, one a coefficient tested",
                         length(index)), fun = fun)
    }
    beta <- beta - null
  }
  V <- fit$cov_design[index, index, drop = FALSE]
  chisq <- with_kavro_errors(drop(crossprod(beta, solve(V, beta))),
                             "the design-based covariance of these terms is singular",
                             "design", fun = fun)
  df <- length(index)
  ddf <- inference_df(fit, "test")
  Ftest <- chisq / df
  structure(list(test.terms = labels, Ftest = Ftest, df = df, ddf = ddf,
                 p = stats::pf(Ftest, df, ddf, lower.tail = FALSE),
                 call = fit$call),
            class = "kavro_term_test")
}

#' @export
print.kavro_term_test <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  cat("Design-based Wald test for", paste(x$test.terms, collapse = " "), "\n")
  cat(" in ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("F = %s on %d and %s df: p = %s\n",
              format(x$Ftest, digits = digits), x$df,
              format(x$ddf, digits = digits),
              format.pval(x$p, digits = digits)))
  invisible(x)
}
