# anova() and drop1(): design-based Wald tests of the model's terms, each
# through kavro_term_test().

#' Design-based Wald tests of each term of a Kavro fit
#'
#' `anova()` tests every term of the model, and `drop1()` every term of
#' `scope` (by default those that can be dropped, as [stats::drop1()]
#' chooses them: no main effect of an interaction in the model), each
#' given all the other terms of the fit (not sequentially, as
#' [stats::anova.glm()] adds them): the Wald test of
#' [kavro_term_test()], with the design-based estimate `theta_hat`, its
#' covariance `cov_design` and an F reference distribution on the design's
#' denominator degrees of freedom ([df.residual()]), as
#' [survey::regTermTest()] gives it for one term of a [survey::svyglm()]
#' fit. A main effect tested beside its interaction is then the test of its
#' coefficients under the model's contrasts.
#'
#' Comparing fits (`anova(fit1, fit2)`) is refused: the weighted
#' pseudo-likelihood of survey data is not a likelihood of the sample, so
#' it does not compare models.
#'
#' @param object A fit from [kavro_logit()].
#' @param scope For `drop1()`, the terms to test, as a one-sided formula or
#'   labels.
#' @param ... For `anova()`, no other fit; otherwise unused.
#' @return A data frame of class `"anova"`, one row a term, with the
#'   numerator degrees of freedom `Df`, the denominator `ddf`, the statistic
#'   `F` and its p-value `Pr(>F)`.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + stype, design = des, seed = 1,
#'                    chains = 2)
#' anova(fit)
#' drop1(fit)
#' @name kavro_anova
#' @importFrom stats anova drop1
NULL

#' @rdname kavro_anova
#' @export
anova.kavro_logit <- function(object, ...) {
  others <- list(...)
  if (any(vapply(others, inherits, logical(1), "kavro_logit"))) {
    kavro_stop(paste("comparing fits has no meaning for a Kavro fit: the",
                     "pseudo-likelihood of survey data is not a likelihood"),
               "unsupported", fun = "anova",
               hint = "anova(fit) tests each term of one fit")
  }
  term_table(object, attr(fit_terms(object, "anova"), "term.labels"),
             "anova")
}

#' @rdname kavro_anova
#' @export
drop1.kavro_logit <- function(object, scope, ...) {
  labels <- if (missing(scope)) {
    stats::drop.scope(fit_terms(object, "drop1"))
  } else if (inherits(scope, "formula")) {
    attr(stats::terms(scope), "term.labels")
  } else scope
  if (!is.character(labels)) {
    kavro_stop("scope must be a one-sided formula or term labels",
               fun = "drop1")
  }
  term_table(object, labels, "drop1")
}

# One row a term: its design-based Wald test given all the other terms.
term_table <- function(object, labels, fun) {
  if (!inherits(object, "kavro_logit")) {
    kavro_stop("object must be a fit from kavro_logit()", fun = fun)
  }
  if (!length(labels)) {
    kavro_stop("the model has no terms to test", fun = fun)
  }
  tests <- lapply(labels, function(l) kavro_term_test(object, l))
  one <- function(el) vapply(tests, function(t) as.numeric(t[[el]]), 1)
  tab <- data.frame(Df = as.integer(one("df")), ddf = one("ddf"),
                    F = one("Ftest"), P = one("p"),
                    row.names = labels, check.names = FALSE)
  names(tab)[4L] <- "Pr(>F)"
  structure(tab, heading = c(
    "Design-based Wald tests, each term given all the others\n",
    paste0("Model: ", paste(deparse(object$formula), collapse = " "), "\n")),
    class = c("anova", "data.frame"))
}
