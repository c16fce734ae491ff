# The habits of Bayesian tooling: bayesplot's pp_check(), rstantools'
# posterior_interval(), insight's (and so parameters' and bayestestR's)
# view of the fit, and loo's refusal.

#' Posterior predictive checks of a Kavro fit
#'
#' A method on bayesplot's `pp_check()`, registered when bayesplot is
#' loaded: the observed outcomes of the rows used against `ndraws`
#' replicated data sets drawn by `posterior_predict()`
#' ([kavro_posterior_draws]). For 0/1 outcomes, [bayesplot::ppc_bars()]
#' (the counts of 0 and 1, observed and replicated), or with `group`
#' [bayesplot::ppc_bars_grouped()]; for grouped binomial outcomes
#' `cbind(successes, failures)`, the proportion of successes of every row
#' with trials against its posterior predictive intervals
#' ([bayesplot::ppc_intervals()], or [bayesplot::ppc_intervals_grouped()]).
#'
#' The check is of the rows as sampled, unweighted: it shows whether the
#' model reproduces the sample, not the population. The replicates come
#' from R's generator: call [set.seed()] first to reproduce the plot.
#'
#' @param object A fit from [kavro_logit()].
#' @param group Optional grouping of the rows used: the name of one of the
#'   model's variables (or a column of the model frame), or a vector with
#'   one value a row used.
#' @param ndraws Number of replicated data sets, the first draws of the
#'   pooled chains.
#' @param type Optional: one of bayesplot's checks that fit 0/1 and
#'   grouped binomial outcomes, `"bars"` ([bayesplot::ppc_bars()]),
#'   `"bars_grouped"`, `"stat"` ([bayesplot::ppc_stat()], by default of
#'   the mean: the proportion of successes), `"stat_grouped"` or
#'   `"error_binned"` ([bayesplot::ppc_error_binned()]); the `_grouped`
#'   ones need `group`. For grouped binomial outcomes `"bars"` counts the
#'   rows' successes, the others take proportions of their trials. Any
#'   other type is refused. By default the checks described above.
#' @param ... Further arguments for the bayesplot function.
#' @return A ggplot object, from bayesplot.
#' @name kavro_pp_check
#' @exportS3Method bayesplot::pp_check
pp_check.kavro_logit <- function(object, group = NULL, ndraws = 50,
                                 type = NULL, ...) {
  fun <- "pp_check"
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    kavro_stop("the bayesplot package is needed", fun = fun)
  }
  fit_X(object, fun)
  n_draws <- nrow(pooled_draws(object))
  if (!is.numeric(ndraws) || length(ndraws) != 1L || !is.finite(ndraws) ||
      ndraws != round(ndraws) || ndraws < 1 || ndraws > n_draws) {
    kavro_stop(sprintf("ndraws must be a whole number from 1 to %d", n_draws),
               fun = fun)
  }
  check_pp_type(type, fun)
  g <- check_group(object, group, fun)
  if (!is.null(type)) {
    grouped <- endsWith(type, "_grouped")
    if (grouped && is.null(g)) {
      kavro_stop(sprintf('type = "%s" needs group', type), fun = fun)
    }
    if (!grouped && !is.null(g)) {
      kavro_stop(sprintf('type = "%s" takes no group', type), fun = fun,
                 hint = if (type != "error_binned") {
                   sprintf('give type = "%s_grouped"', type)
                 })
    }
  }
  yrep <- posterior_predict.kavro_logit(object, draws = ndraws)
  if (is.null(object$trials)) {
    y <- as.integer(object$y)
    storage.mode(yrep) <- "integer"
    if (is.null(type)) {
      if (is.null(g)) return(bayesplot::ppc_bars(y, yrep, ...))
      return(bayesplot::ppc_bars_grouped(y, yrep, group = g, ...))
    }
    return(pp_plot(type, y, yrep, g, ...))
  }
  keep <- object$trials > 0
  if (!is.null(type) && type %in% c("bars", "bars_grouped")) {
    # Counts of successes, observed and replicated.
    y <- as.integer(round(object$y[keep] * object$trials[keep]))
    counts <- yrep[, keep, drop = FALSE]
    storage.mode(counts) <- "integer"
    return(pp_plot(type, y, counts, g[keep], ...))
  }
  y <- object$y[keep]
  prop <- sweep(yrep[, keep, drop = FALSE], 2L, object$trials[keep], "/")
  if (!is.null(type)) return(pp_plot(type, y, prop, g[keep], ...))
  if (is.null(g)) return(bayesplot::ppc_intervals(y, prop, ...))
  bayesplot::ppc_intervals_grouped(y, prop, group = g[keep], ...)
}

# bayesplot's checks that take 0/1 outcomes or proportions of trials.
pp_types <- c("bars", "bars_grouped", "stat", "stat_grouped", "error_binned")

check_pp_type <- function(type, fun) {
  if (is.null(type)) return(invisible())
  if (!is.character(type) || length(type) != 1L || !type %in% pp_types) {
    kavro_stop(sprintf("type must be one of %s, not %s",
                       paste0('"', pp_types, '"', collapse = ", "),
                       if (is.character(type) && length(type) == 1L) {
                         sprintf('"%s"', type)
                       } else "that"), fun = fun,
               hint = paste("the other checks of bayesplot are for",
                            "continuous or count outcomes"))
  }
  invisible()
}

# The check ppc_<type>() of y against yrep, by group for the _grouped ones.
pp_plot <- function(type, y, yrep, group, ...) {
  f <- getExportedValue("bayesplot", paste0("ppc_", type))
  if (endsWith(type, "_grouped")) f(y, yrep, group = group, ...) else
    f(y, yrep, ...)
}

# The grouping of the rows used for pp_check(): a variable of the rows, or
# a vector of one value a row.
check_group <- function(object, group, fun) {
  if (is.null(group)) return(NULL)
  n <- object$n_used
  if (is.character(group) && length(group) == 1L && n != 1L) {
    frames <- list(object$variables, object$model)
    for (f in frames) {
      if (!is.null(f) && group %in% names(f)) return(f[[group]])
    }
    kavro_stop(sprintf("group names %s, which is not a variable of the fit",
                       group), fun = fun,
               hint = "give a vector with one value a row used instead")
  }
  if (length(group) != n || anyNA(group)) {
    kavro_stop(sprintf(paste("group must name a variable of the fit or have",
                             "one value (not NA) for each of the %d rows",
                             "used"), n), fun = fun)
  }
  group
}

#' Posterior intervals of the coefficients, as rstanarm gives them
#'
#' A method on rstantools' `posterior_interval()`, registered when
#' rstantools is loaded: central posterior intervals of probability `prob`
#' (0.9 by default, as for rstanarm's fits), one row a coefficient. The
#' same intervals as [confint.kavro_logit()] at `level = prob`.
#'
#' @param object A fit from [kavro_logit()].
#' @param prob Probability inside each interval.
#' @param pars Optional coefficients, by name; all by default.
#' @param ... Unused.
#' @return A matrix, one row a coefficient, with the lower and upper
#'   quantiles as columns (named as `"5%"` and `"95%"`).
#' @name kavro_posterior_interval
#' @export
posterior_interval.kavro_logit <- function(object, prob = 0.9, pars = NULL,
                                           ...) {
  check_level(prob, "posterior_interval")
  d <- pooled_draws(object)
  if (!is.null(pars)) d <- d[, pars_of(object, pars), drop = FALSE]
  probs <- interval_probs(prob)
  out <- draw_quantiles(d, probs)
  dimnames(out) <- list(colnames(d), paste0(100 * probs, "%"))
  out
}

#' The fit as insight, parameters and bayestestR see it
#'
#' Methods on insight's `get_parameters()` (the posterior draws, one row a
#' draw of the pooled chains, one column a coefficient, as for rstanarm's
#' fits), `find_parameters()` and `model_info()` (that of a logistic
#' regression, with `is_bayesian` TRUE), and on `model_parameters()` of
#' parameters and `describe_posterior()` of bayestestR, which summarise the
#' draws (by default: median, 95% equal-tailed interval, probability of
#' direction; bayestestR's region of practical equivalence on the logit
#' scale), and on bayestestR's `p_direction()` and `hdi()`, which take the
#' draws of `get_parameters()`. Each is registered when its package is
#' loaded.
#'
#' @param x,model,posteriors A fit from [kavro_logit()].
#' @param ... Further arguments, for `model_parameters()` and
#'   `describe_posterior()` those of their methods for draws, for
#'   `p_direction()` and `hdi()` those of their methods for data frames.
#' @param exponentiate For `model_parameters()`, `TRUE` (or
#'   `"nongaussian"`) to give the summaries of place and the intervals as
#'   odds ratios, as parameters gives them for rstanarm's logistic fits;
#'   the probability of direction stays that of the coefficient.
#' @param rope_range For `describe_posterior()`, the region of practical
#'   equivalence; by default `bayestestR::rope_range()` of the fit, the
#'   logistic model's.
#' @return As the generics.
#' @name kavro_insight
NULL

#' @rdname kavro_insight
#' @exportS3Method insight::get_parameters
get_parameters.kavro_logit <- function(x, ...) {
  as.data.frame(pooled_draws(x))
}

#' @rdname kavro_insight
#' @exportS3Method insight::find_parameters
find_parameters.kavro_logit <- function(x, ...) {
  list(conditional = dimnames(x$draws)[[3L]])
}

#' @rdname kavro_insight
#' @exportS3Method insight::model_info
model_info.kavro_logit <- function(x, ...) {
  info <- NextMethod()
  info$is_bayesian <- TRUE
  info
}

#' @rdname kavro_insight
#' @exportS3Method parameters::model_parameters
model_parameters.kavro_logit <- function(model, ..., exponentiate = FALSE) {
  out <- parameters::model_parameters(as_draws_array.kavro_logit(model), ...)
  if (!(isTRUE(exponentiate) || isFALSE(exponentiate) ||
        identical(exponentiate, "nongaussian"))) {
    kavro_stop('exponentiate must be TRUE, FALSE or "nongaussian"',
               fun = "model_parameters")
  }
  # Odds ratios, as parameters gives them for rstanarm's logistic fits:
  # the summaries of place (the quantiles and the median are those of the
  # odds ratio), not the probability of direction or the ROPE, which are
  # of the log odds.
  if (!isFALSE(exponentiate)) {
    cols <- grep("^(Mean|Median|MAP|CI_low|CI_high)$", names(out))
    out[cols] <- lapply(out[cols], exp)
    attr(out, "exponentiate") <- TRUE
  }
  out
}

#' @rdname kavro_insight
#' @exportS3Method bayestestR::describe_posterior
describe_posterior.kavro_logit <- function(posteriors, ...,
                                           rope_range = "default") {
  if (identical(rope_range, "default")) {
    rope_range <- bayestestR::rope_range(posteriors)
  }
  bayestestR::describe_posterior(get_parameters.kavro_logit(posteriors),
                                 rope_range = rope_range, ...)
}

#' Leave-one-out cross-validation is refused for a Kavro fit
#'
#' A method on loo's `loo()`, registered when loo is loaded, that stops
#' with an error of class `"kavro_error_unsupported"`: the fit's target is
#' a weighted pseudo-likelihood, adjusted to the design, not the likelihood
#' of the sample, and rows are not exchangeable within the design's
#' clusters (PSUs), so leaving one row out estimates nothing the design
#' supports. [kavro_term_test()] and [anova.kavro_logit()] give the
#' design-based tests of terms.
#'
#' @param x A fit from [kavro_logit()].
#' @param ... Unused.
#' @return None: an error.
#' @name kavro_loo
#' @exportS3Method loo::loo
loo.kavro_logit <- function(x, ...) {
  kavro_stop(paste("leave-one-out cross-validation has no meaning for a",
                   "Kavro fit: its target is a weighted pseudo-likelihood,",
                   "not the likelihood of the sample, and rows are not",
                   "exchangeable within the design's clusters (PSUs)"),
             "unsupported", fun = "loo",
             hint = "kavro_term_test() and anova() give design-based tests")
}
