# Plots of "kavro_logit" fits: traces and densities, and intervals against
# the design's.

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
