# Methods for "kavro_logit" fits, with the shapes and names that glm()
# users know.

# All draws of all chains, one row a draw, one column a coefficient.
pooled_draws <- function(object) {
  d <- object$draws
  matrix(d, prod(dim(d)[1:2]), dim(d)[3L],
         dimnames = list(NULL, dimnames(d)[[3L]]))
}

#' @exportS3Method print kavro_logit
print.kavro_logit <- function(x, digits = max(3L, getOption("digits") - 3L),
                              ...) {
  cat("Bayesian logistic regression (Kavro)\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(rows_line(x), "\n", sep = "")
  cat(sprintf("Adjustment: %s; %d chains of %d kept draws (%s %d, thin %d)\n",
              x$adjust, dim(x$draws)[2L], dim(x$draws)[1L],
              x$sampler$warmup, x$burn_in,
              x$thin))
  cat(sampler_line(x$sampler, x), "\n", sep = "")
  cat(prior_line(x), "\n", sep = "")
  cat(mixing_line(x$diagnostics), "\n", sep = "")
  d <- pooled_draws(x)
  tab <- cbind(mean = colMeans(d), sd = apply(d, 2L, stats::sd),
               theta_hat = design_estimate(x), se_design = x$se_design)
  print(tab, digits = digits)
  invisible(x)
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

mixing_line <- function(diag) {
  sprintf("Chains: smallest bulk ESS %.0f, smallest tail ESS %.0f, largest R-hat %s",
          extreme(diag$ess_bulk, min), extreme(diag$ess_tail, min),
          format_rhat(extreme(diag$rhat, max)))
}

# Rank-normalised R-hat and bulk and tail effective sample sizes of each
# coefficient, from the posterior package. posterior caps an ESS at
# S log10(S) draws and says so in a warning; NUTS's draws are often
# anticorrelated, so its ESS passes the number of draws on well-mixed chains
# and the cap is no news: that warning is muffled, any other passes.
mixing_diagnostics <- function(draws) {
  nm <- dimnames(draws)[[3L]]
  capped <- function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  }
  one <- function(f) {
    vapply(seq_along(nm), function(j) {
      v <- matrix(draws[, , j], dim(draws)[1L], dim(draws)[2L])
      tryCatch(withCallingHandlers(f(v), warning = capped),
               error = function(e) NA_real_)
    }, numeric(1))
  }
  data.frame(rhat = one(posterior::rhat), ess_bulk = one(posterior::ess_bulk),
             ess_tail = one(posterior::ess_tail), row.names = nm)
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
  q <- matrix(t(apply(d, 2L, stats::quantile, probs = probs, names = FALSE)),
              ncol(d), length(probs))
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
                 accept = object$accept, dims = dim(object$draws)),
            class = "summary.kavro_logit")
}

#' @exportS3Method print summary.kavro_logit
print.summary.kavro_logit <- function(x, digits = max(3L,
                                                      getOption("digits") - 3L),
                                      ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(x$rows, "\n", sep = "")
  cat(sprintf("Adjustment: %s; %d chains x %d draws\n", x$adjust, x$dims[2L],
              x$dims[1L]))
  cat(x$sampler, "\n", sep = "")
  cat(x$mixing, "\n\n", sep = "")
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
  cat("\n", x$prior_line, "; on the raw coefficients:\n", sep = "")
  print(format(signif(x$prior, digits)), quote = FALSE, right = TRUE)
  invisible(x)
}

#' Plots of a Kavro fit: traces, or the intervals against the design's
#'
#' `type = "trace"` draws one row of two panels a coefficient (its trace,
#' one line a chain, and the density of all draws), four rows a page. On an
#' interactive device with more than one page, R asks before each new page,
#' as [plot.lm()] does.
#'
#' `type = "intervals"` answers "do my intervals match the design?": per
#' coefficient, the posterior interval beside the design-based one as
#' `confint()` of a [survey::svyglm()] fit gives it (`theta_hat` plus and
#' minus the t quantile on [df.residual()] times `se_design`), and with
#' `compare` the posterior interval of another fit of the same model (for
#' example the unadjusted one). So that coefficients of any size share one
#' axis, every interval is drawn in units of its design-based standard
#' error, centred at `theta_hat`.
#'
#' @param x A fit from [kavro_logit()].
#' @param pars Coefficients to show, by name or number; all by default.
#' @param type `"trace"` or `"intervals"`.
#' @param compare For `"intervals"`, another fit of the same coefficients
#'   to show beside.
#' @param level For `"intervals"`, the probability inside each interval.
#' @param ask Ask before each new page; by default when there is more than
#'   one page and the device is interactive.
#' @param ... Further graphical parameters for the trace lines.
#' @return `x`, invisibly.
#' @export
plot.kavro_logit <- function(x, pars = NULL, type = c("trace", "intervals"),
                             compare = NULL, level = 0.95,
                             ask = type == "trace" &&
                               length(pars_of(x, pars)) > 4L &&
                               grDevices::dev.interactive(),
                             ...) {
  type <- match.arg(type)
  if (type == "intervals") {
    plot_intervals(x, pars_of(x, pars), compare, level)
    return(invisible(x))
  }
  d <- x$draws
  nm <- pars_of(x, pars)
  old <- graphics::par(mfrow = c(min(4L, length(nm)), 2L),
                       mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
  on.exit(graphics::par(old))
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (v in nm) {
    vals <- d[, , v, drop = TRUE]
    if (is.null(dim(vals))) vals <- matrix(vals, ncol = 1L)
    iter <- x$burn_in + x$thin * seq_len(nrow(vals))
    graphics::matplot(iter, vals, type = "l", lty = 1, xlab = "iteration",
                      ylab = v, main = paste("Trace of", v), ...)
    dens <- stats::density(as.vector(vals))
    plot(dens, main = paste("Density of", v), xlab = v)
  }
  invisible(x)
}

# The coefficients that `pars` names (by name or number), or all of them.
pars_of <- function(x, pars) {
  nm <- dimnames(x$draws)[[3L]]
  if (is.null(pars)) return(nm)
  idx <- if (is.numeric(pars)) {
    ifelse(pars >= 1 & pars <= length(nm) & pars == round(pars), pars, NA)
  } else {
    match(pars, nm)
  }
  if (!length(pars) || anyNA(idx)) {
    kavro_stop(sprintf("pars names no coefficient of the fit: %s",
                       paste(pars[is.na(idx)], collapse = ", ")),
               fun = "plot", hint = sprintf("the coefficients are %s",
                                            paste(nm, collapse = ", ")))
  }
  nm[idx]
}

# Posterior intervals (of x, and of compare) against the design-based
# ones, in units of the design-based standard error around theta_hat.
plot_intervals <- function(x, nm, compare, level) {
  check_level(level, "plot")
  if (anyNA(x$se_design[nm])) {
    kavro_stop("the fit has no design-based standard errors", "unsupported",
               fun = "plot")
  }
  if (!is.null(compare) && (!inherits(compare, "kavro_logit") ||
                            !all(nm %in% dimnames(compare$draws)[[3L]]))) {
    kavro_stop("compare must be a fit with the same coefficients",
               fun = "plot")
  }
  probs <- interval_probs(level)
  unit <- function(v) (v - x$theta_hat[nm]) / x$se_design[nm]
  post <- function(fit) {
    t(apply(pooled_draws(fit)[, nm, drop = FALSE], 2L, stats::quantile,
            probs = probs, names = FALSE))
  }
  t_q <- stats::qt(probs[2L], df.residual.kavro_logit(x))
  rows <- list(design = cbind(-t_q, t_q)[rep(1L, length(nm)), , drop = FALSE],
               posterior = apply(post(x), 2L, unit))
  if (!is.null(compare)) rows$compare <- apply(post(compare), 2L, unit)
  rows <- lapply(rows, function(r) matrix(r, length(nm), 2L))
  k <- length(rows)
  cols <- c("grey40", "firebrick", "steelblue")[seq_len(k)]
  offs <- (seq_len(k) - (k + 1) / 2) * 0.22
  lim <- range(unlist(rows), finite = TRUE)
  old <- graphics::par(mar = c(4, max(6, max(nchar(nm)) * 0.55), 3, 1))
  on.exit(graphics::par(old))
  y <- rev(seq_along(nm))
  graphics::plot(NA, xlim = lim, ylim = c(0.5, length(nm) + 0.5 + 0.2 * k),
                 yaxt = "n", ylab = "",
                 xlab = "(coefficient - theta_hat) / design-based SE",
                 main = sprintf("%g%% intervals: posterior against design",
                                100 * level))
  graphics::axis(2, at = y, labels = nm, las = 1)
  graphics::abline(v = 0, col = "grey80")
  for (i in seq_len(k)) {
    graphics::segments(rows[[i]][, 1L], y + offs[i], rows[[i]][, 2L],
                       y + offs[i], col = cols[i], lwd = 3)
  }
  labs <- c(sprintf("design (svyglm, t on %g df)",
                    df.residual.kavro_logit(x)),
            sprintf("posterior (%s)", x$adjust),
            if (!is.null(compare)) sprintf("compare (%s)", compare$adjust))
  graphics::legend("top", legend = labs, col = cols, lwd = 3, bty = "n",
                   cex = 0.8, horiz = TRUE)
}
