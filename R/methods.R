# Methods for "kavro_logit" fits, with the shapes and names that glm()
# users know.

# All draws of all chains, one row a draw, one column a coefficient.
pooled_draws <- function(object) {
  d <- object$draws
  matrix(d, prod(dim(d)[1:2]), dim(d)[3L],
         dimnames = list(NULL, dimnames(d)[[3L]]))
}

# The posterior quantiles `probs` of each column of the draws d (one row a
# draw): a matrix of one row a column of d, one column a probability.
draw_quantiles <- function(d, probs) {
  matrix(t(apply(d, 2L, stats::quantile, probs = probs, names = FALSE)),
         ncol(d), length(probs))
}

#' @exportS3Method print kavro_logit
print.kavro_logit <- function(x, digits = max(3L, getOption("digits") - 3L),
                              ...) {
  cat("Bayesian logistic regression (Kavro)\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  say(rows_line(x))
  say(sprintf("Adjustment: %s; %d chains of %d kept draws (%s %d, thin %d)",
              x$adjust, dim(x$draws)[2L], dim(x$draws)[1L],
              x$sampler$warmup, x$burn_in, x$thin))
  say(sampler_line(x$sampler, x))
  if (!is.null(x$ess_run)) say(ess_line(x$ess_run, x$diagnostics))
  say(small_sample_line(x))
  say(prior_line(x))
  say(mixing_line(x$diagnostics))
  d <- pooled_draws(x)
  tab <- cbind(mean = colMeans(d), sd = apply(d, 2L, stats::sd),
               theta_hat = design_estimate(x), se_design = x$se_design)
  print(tab, digits = digits)
  say(paste("mean, sd: the posterior's; theta_hat, se_design: the",
            "design-based estimate and", se_design_note(x)))
  invisible(x)
}

# What se_design is: svyglm()'s SE, except where the fit's design variance
# is not the one svyglm() computes.
se_design_note <- function(x) {
  if (identical(x$small_sample$setting, "corrected")) {
    return(paste("its leverage-corrected SE (small_sample = \"corrected\"),",
                 "not svyglm()'s"))
  }
  if (identical(x$design_kind, "replicate")) {
    if (isTRUE(x$negative_replicates)) {
      return(paste("SE from replicate refits that keep their negative",
                   "weights (svyglm()'s refits leave those rows out)"))
    }
    if (!is.null(x$trials)) {
      return(paste("SE from replicate refits of the grouped rows with their",
                   "trials (svyglm()'s refits leave the trials out)"))
    }
  }
  "SE, as svyglm() gives them"
}

# One line of a report, wrapped at the console's width.
say <- function(line) {
  cat(strwrap(line, width = getOption("width"), exdent = 4L), sep = "\n")
}

# theta_hat as the design-based estimate; under separation it is only the
# posterior mode (the pseudo-likelihood has no maximum), so none is shown.
design_estimate <- function(x) {
  if (is.null(x$separated)) x$theta_hat else x$theta_hat * NA
}

rows_line <- function(x) {
  out <- sprintf("Rows: %d used, %d dropped for missing values", x$n_used,
                 x$n_dropped)
  if (x$n_zero_weight > 0L) {
    out <- sprintf("%s, %d of zero weight left out", out, x$n_zero_weight)
  }
  if (!is.null(x$design_class)) out <- sprintf("%s (design: %s)", out,
                                               x$design_class)
  out
}

prior_line <- function(x) {
  g <- x$prior_given
  if (isTRUE(g$default)) {
    return(sprintf(paste("Prior: normal(0, %g) on the coefficients of the",
                         "centred, scaled predictors (the default)"), g$sd))
  }
  "Prior: as given (normal, on the coefficients of the model matrix)"
}

#' Summaries of a Kavro fit
#'
#' Per coefficient: posterior mean and sd, the design-based estimate
#' `theta_hat` (the maximum of the weighted pseudo-likelihood) and its
#' standard error from \eqn{H^{-1} J H^{-1}} beside them, posterior
#' quantiles (by default 2.5, 50 and 97.5%), the bulk and tail effective sample sizes over
#' all chains and the rank-normalised R-hat (the posterior package's
#' [posterior::ess_bulk()], [posterior::ess_tail()] and
#' [posterior::rhat()]); and the prior on the raw coefficients, its mean
#' and marginal sd.
#'
#' @param object A fit from [kavro_logit()].
#' @param probs Probabilities of the posterior quantiles.
#' @param ... Unused; for other methods of the generic.
#' @return An object of class `"summary.kavro_logit"` whose `coefficients`
#'   is the table described above and `prior` the prior's table.
#' @method summary kavro_logit
#' @export
summary.kavro_logit <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    kavro_stop("probs must be probabilities between 0 and 1",
               fun = "summary")
  }
  d <- pooled_draws(object)
  q <- draw_quantiles(d, probs)
  colnames(q) <- paste0(format(100 * probs, trim = TRUE, drop0trailing = TRUE),
                        "%")
  diag <- object$diagnostics
  tab <- cbind(mean = colMeans(d), sd = apply(d, 2L, stats::sd),
               theta_hat = design_estimate(object), se_design = object$se_design,
               q,
               ess_bulk = diag$ess_bulk, ess_tail = diag$ess_tail,
               rhat = diag$rhat)
  prior <- prior_table(object$prior_mean, object$prior_prec)
  rownames(prior) <- colnames(d)
  structure(list(coefficients = tab, prior = prior, call = object$call,
                 rows = rows_line(object), adjust = object$adjust,
                 prior_line = prior_line(object),
                 sampler = sampler_line(object$sampler, object), nuts = object$nuts,
                 mixing = mixing_line(diag),
                 small_sample = small_sample_line(object),
                 accept = object$accept, dims = dim(object$draws)),
            class = "summary.kavro_logit")
}

#' @exportS3Method print summary.kavro_logit
print.summary.kavro_logit <- function(x, digits = max(3L,
                                                      getOption("digits") - 3L),
                                      ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  say(x$rows)
  say(sprintf("Adjustment: %s; %d chains x %d draws", x$adjust, x$dims[2L],
              x$dims[1L]))
  say(x$sampler)
  if (!is.null(x$small_sample)) say(x$small_sample)
  say(x$mixing)
  cat("\n")
  tab <- x$coefficients
  nq <- ncol(tab) - 3L
  # Each column with `digits` significant digits for its smallest values,
  # as print() of a matrix gives them, so that a small coefficient (income
  # in dollars) does not print as 0.
  est <- tab[, seq_len(nq), drop = FALSE]
  out <- vapply(seq_len(nq), function(j) format(est[, j], digits = digits),
                character(nrow(est)))
  out <- matrix(out, nrow(est), dimnames = dimnames(est))
  out <- cbind(out, ess_bulk = format(round(tab[, "ess_bulk"])),
               ess_tail = format(round(tab[, "ess_tail"])),
               rhat = format_rhat(tab[, "rhat"]))
  print(out, quote = FALSE, right = TRUE)
  cat("\n")
  say(paste0(x$prior_line, "; on the raw coefficients:"))
  print(format(signif(x$prior, digits)), quote = FALSE, right = TRUE)
  invisible(x)
}
