# Plots of "kavro_logit" fits: traces and densities, and intervals against
# the design's.

#' Plots of a Kavro fit: traces, or the intervals against the design's
#'
#' `type = "trace"` draws two panels a coefficient: its trace (one line a
#' chain) and its density (one line a chain, in the chain's colour, so that
#' chains that disagree show), with a legend of the chains' colours below.
#' The panels of all coefficients share one page, in as many columns as
#' fit the device's shape; on an interactive device, more than
#' eight coefficients go over several pages and R asks before each new
#' page, as [plot.lm()] does.
#'
#' `type = "intervals"` answers "do my intervals match the design?": per
#' coefficient, the posterior interval beside the design-based one as
#' `confint()` of a [survey::svyglm()] fit gives it (`theta_hat` plus and
#' minus the t quantile on [df.residual()] times `se_design`; normal
#' quantiles for a fit without a design; for `small_sample = "corrected"`
#' the corrected `se_design` with the t quantile on its degrees of
#' freedom), and with `compare` the posterior
#' interval of another fit of the same model (for example the unadjusted
#' one). So that coefficients of any size share one axis, every interval is
#' drawn in units of its design-based standard error, centred at
#' `theta_hat`; the posterior mean of each coefficient is printed at the
#' right, and the legend sits below the axis.
#'
#' @param x A fit from [kavro_logit()].
#' @param pars Coefficients to show, by name or number; all by default.
#' @param type `"trace"` or `"intervals"`.
#' @param compare For `"intervals"`, another fit of the same coefficients
#'   to show beside.
#' @param level For `"intervals"`, the probability inside each interval.
#' @param ask Ask before each new page; by default when there is more than
#'   one page and the device is interactive.
#' @param ... Further graphical parameters for the trace lines (`col`
#'   gives the chains' colours).
#' @return `x`, invisibly.
#' @export
plot.kavro_logit <- function(x, pars = NULL, type = c("trace", "intervals"),
                             compare = NULL, level = 0.95,
                             ask = type == "trace" &&
                               grDevices::dev.interactive() &&
                               length(pars_of(x, pars)) > trace_page,
                             ...) {
  type <- match.arg(type)
  if (type == "intervals") {
    plot_intervals(x, pars_of(x, pars), compare, level)
    return(invisible(x))
  }
  nm <- pars_of(x, pars)
  per_page <- if (grDevices::dev.interactive()) trace_page else length(nm)
  pages <- split(nm, ceiling(seq_along(nm) / per_page))
  dots <- list(...)
  cols <- if (is.null(dots$col)) chain_colours(dim(x$draws)[2L]) else
    rep_len(dots$col, dim(x$draws)[2L])
  dots$col <- NULL
  grid <- trace_grid(max(lengths(pages)), graphics::par("din"))
  old <- graphics::par(mfrow = grid, mar = c(3, 3, 2, 1),
                       mgp = c(1.8, 0.6, 0), oma = c(2, 0, 0, 0))
  on.exit(graphics::par(old))
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (page in pages) {
    for (v in page) trace_panels(x, v, cols, dots)
    # The panels left empty on the page, then the legend in the outer
    # margin below them.
    for (i in seq_len(prod(grid) - 2L * length(page))) graphics::plot.new()
    chain_legend(cols)
  }
  invisible(x)
}

# Coefficients a page of traces holds on an interactive device.
trace_page <- 8L

# One colour a chain: the Okabe-Ito palette without its black; more than
# its 8 chains (a run to an ESS target kept as pieces gives 9 or more),
# as many distinct colours of an HCL palette, so that no two chains share
# one.
chain_colours <- function(k) {
  pal <- grDevices::palette.colors(9L, "Okabe-Ito")[c(6L, 7L, 4L, 8L, 2L, 3L,
                                                      5L, 9L)]
  if (k > length(pal)) return(grDevices::hcl.colors(k, "Dark 3"))
  unname(pal[seq_len(k)])
}

# Rows and columns of panels for n coefficients (two panels each, side by
# side) on a device of size din (inches): the number of pairs a row whose
# panels come closest to 1.6 times as wide as they are high.
trace_grid <- function(n, din) {
  pairs <- seq_len(max(1L, min(n, 4L)))
  aspect <- (din[1L] / (2 * pairs)) / (din[2L] / ceiling(n / pairs))
  best <- pairs[which.min(abs(log(aspect / 1.6)))]
  c(ceiling(n / best), 2L * best)
}

# The trace and the per-chain densities of coefficient v.
trace_panels <- function(x, v, cols, dots) {
  vals <- x$draws[, , v, drop = TRUE]
  if (is.null(dim(vals))) vals <- matrix(vals, ncol = 1L)
  iter <- x$burn_in + x$thin * seq_len(nrow(vals))
  do.call(graphics::matplot,
          c(list(iter, vals, type = "l", lty = 1, col = cols,
                 xlab = "iteration", ylab = v, main = v), dots))
  dens <- lapply(seq_len(ncol(vals)), function(j) stats::density(vals[, j]))
  graphics::plot(NA, xlim = range(vapply(dens, function(d) range(d$x),
                                         numeric(2))),
                 ylim = c(0, max(vapply(dens, function(d) max(d$y),
                                        numeric(1)))),
                 xlab = v, ylab = "density", main = paste("Density of", v))
  for (j in seq_along(dens)) {
    graphics::lines(dens[[j]], col = cols[j], lwd = 1.5)
  }
}

# The labels of the chains' legend.
chain_labels <- function(k) paste("chain", seq_len(k))

# The chains' legend, centred in the outer margin below the panels.
chain_legend <- function(cols) {
  old <- graphics::par(xpd = NA)
  on.exit(graphics::par(old))
  graphics::legend(graphics::grconvertX(0.5, "ndc", "user"),
                   graphics::grconvertY(0, "ndc", "user"),
                   legend = chain_labels(length(cols)), col = cols, lwd = 2,
                   horiz = TRUE, bty = "n", xjust = 0.5, yjust = 0,
                   cex = 0.9)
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

# The design-based interval's quantile and legend label: svyglm's t on
# the design's residual df where there is a design with some, normal
# quantiles otherwise.
design_quantile <- function(x, level) {
  p <- interval_probs(level)[2L]
  df <- inference_df(x, "test")
  if (identical(x$small_sample$setting, "corrected")) {
    # se_design is the corrected one, with its Satterthwaite df.
    return(list(q = stats::qt(p, df),
                label = sprintf("design-based (corrected), t on %.3g df", df)))
  }
  if (!identical(x$design_kind, "independent") && is.finite(df) && df > 0) {
    list(q = stats::qt(p, df), label = sprintf("svyglm, t on %g df", df))
  } else {
    list(q = stats::qnorm(p), label = "design-based (normal)")
  }
}

# The legend labels of the intervals plot: the design's, x's posterior,
# and compare's (the unadjusted posterior, or another adjustment's).
interval_labels <- function(x, compare, level) {
  post <- function(fit, main) {
    if (identical(fit$adjust, "none")) return("unadjusted")
    if (main) "posterior" else sprintf("posterior (%s)", fit$adjust)
  }
  c(design_quantile(x, level)$label, post(x, TRUE),
    if (!is.null(compare)) post(compare, FALSE))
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
    draw_quantiles(pooled_draws(fit)[, nm, drop = FALSE], probs)
  }
  t_q <- design_quantile(x, level)$q
  rows <- list(design = cbind(-t_q, t_q)[rep(1L, length(nm)), , drop = FALSE],
               posterior = apply(post(x), 2L, unit))
  if (!is.null(compare)) rows$compare <- apply(post(compare), 2L, unit)
  rows <- lapply(rows, function(r) matrix(r, length(nm), 2L))
  k <- length(rows)
  cols <- c("grey40", "firebrick", "steelblue")[seq_len(k)]
  offs <- (seq_len(k) - (k + 1) / 2) * 0.22
  lim <- range(unlist(rows), finite = TRUE)
  labs <- interval_labels(x, compare, level)
  means <- format(signif(colMeans(pooled_draws(x)[, nm, drop = FALSE]), 3),
                  drop0trailing = TRUE)
  # Margins in inches from the text they hold: the names at the left, the
  # posterior means at the right, the axis, its label and the legend
  # (on one line when it fits the device's width, else one line a label)
  # below.
  old <- graphics::par(no.readonly = TRUE)[c("mai", "xpd")]
  on.exit(graphics::par(old))
  line <- graphics::par("csi")
  cex <- 0.85
  left <- max(graphics::strwidth(nm, "inches")) +
    (graphics::par("mgp")[2L] + 0.8) * line
  right <- max(graphics::strwidth(c(means, "posterior"), "inches")) +
    0.8 * line
  leg_w <- sum(graphics::strwidth(labs, "inches", cex = cex)) +
    k * 3.5 * line * cex
  one_line <- leg_w < graphics::par("din")[1L] - 0.2
  leg_lines <- if (one_line) 1.5 else k * cex + 0.8
  graphics::par(mai = c((4.3 + leg_lines) * line, left, 2.4 * line, right))
  y <- rev(seq_along(nm))
  graphics::plot(NA, xlim = lim, ylim = c(0.5, length(nm) + 0.5),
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
  graphics::mtext(means, side = 4, at = y, las = 1, line = 0.4, adj = 0)
  graphics::mtext("posterior\nmean", side = 4, at = graphics::par("usr")[4L],
                  las = 1, line = 0.4, adj = 0, padj = 0, cex = 0.8)
  graphics::par(xpd = NA)
  graphics::legend(graphics::grconvertX(0.5, "ndc", "user"),
                   graphics::grconvertY(0, "ndc", "user"),
                   legend = labs, col = cols, lwd = 3, bty = "n",
                   cex = cex, horiz = one_line, xjust = 0.5, yjust = 0,
                   text.width = if (one_line) NA)
  invisible(labs)
}
