# The fit of kavro_logit(): its constructor, and what it says about its
# chains once they have run.

# The fit: what the methods need, the draws stored once as an array of
# iterations by chains by coefficients, with each chain's acceptance rate
# and last state; the rows used only with keep_data. `model` holds what the
# fit keeps of the formula call (see model_data(); NULL from the
# matrix-level engine), `data` the rows used (fit_data()), `est` the
# estimation steps' results, `settings`
# the run's arguments as used. `reached` (a run to an ESS target): whether
# the chains reached the target before n_iter.
new_kavro_logit <- function(call, model, rows, data, est, target, runs,
                            settings, plan, time, reached = NULL,
                            pilot = NULL) {
  coefnames <- colnames(data$X)
  keep_data <- settings$keep_data
  n_chains <- length(runs)
  pieces <- lapply(runs, `[[`, "draws")
  names(pieces) <- paste0("chain", seq_len(n_chains))
  draws <- array(NA_real_, c(nrow(pieces[[1L]]), length(pieces),
                             length(coefnames)),
                 dimnames = list(iteration = NULL, chain = names(pieces),
                                 variable = coefnames))
  for (k in seq_along(pieces)) draws[, k, ] <- pieces[[k]]
  last <- do.call(rbind, lapply(runs, `[[`, "last"))
  s <- target$sampler
  dimnames(last) <- list(paste0("chain", seq_len(n_chains)),
                         sampler_state_names(s, coefnames))
  structure(c(list(
    draws = draws,
    accept = vapply(runs, function(r) r$accept, numeric(1)),
    last = last,
    diagnostics = mixing_diagnostics(draws),
    sampler_stats = sampler_fields(s, runs),
    theta_hat = est$theta_hat, mode = est$mode, H = est$H, J = est$J,
    cov_design = est$cov_design, se_design = sqrt(diag(est$cov_design)),
    W = target$W, center = target$center, offset = target$offset,
    scale = target$scale, prior_mean = target$prior_mean,
    prior_prec = target$prior_prec, prior_given = target$prior_given,
    sampler = s, prop_chol = s$prop_chol, likelihood = logit_likelihood,
    pilot = pilot,
    adjust = settings$adjust, separated = est$separated,
    seed = settings$seed, burn_in = plan$burn_in, n_iter = plan$n_iter,
    thin = plan$thin, call = call, formula = model$formula,
    terms = model$terms, xlevels = model$xlevels,
    contrasts = model$contrasts, assign = model$assign,
    model = if (keep_data) model$frame,
    X = if (keep_data) data$X, y = if (keep_data) data$y,
    w = if (keep_data) data$w, w_sampling = if (keep_data) rows$w_sampling,
    trials = data$trials,
    n_used = nrow(data$X), n_dropped = model$n_dropped %||% 0L,
    n_zero_weight = rows$n_zero,
    design_kind = rows$type, design_class = rows$design_class,
    df = rows$df, small_sample = est$small_sample, time = time,
    negative_replicates = isTRUE(rows$negative),
    ess_run = ess_run(plan, runs, reached),
    na.action = model$na.action,
    variables = if (keep_data) model$variables)),
    class = "kavro_logit")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The sampler's own statistics (NUTS's per chain and per iteration, the
# independence sampler's k-hat) are kept in one field, sampler_stats; they
# read as fields of the fit by their own names (fit$nuts, fit$imh), as
# they are in fits saved before that field, which keep them as such.
#' @export
`$.kavro_logit` <- function(x, name) {
  value <- .subset2(x, name, exact = FALSE)
  if (is.null(value)) {
    stats <- .subset2(x, "sampler_stats")
    if (!is.null(stats)) value <- stats[[name]]
  }
  value
}

# The likelihood weights of the rows a fit used, as it keeps them (NULL
# with keep_data = FALSE).
used_weights <- function(fit) fit$w

# One warning, naming the coefficients, when the chains have not mixed:
# rank-normalised R-hat above 1.01, or a bulk or tail ESS below `floor`
# (100 a chain; a run to an ESS target, the number it ran to). With
# `ess = FALSE` (a target not reached, which has its own warning) the ESS
# is not checked here.
warn_mixing <- function(diag, chains, floor, ess, fun) {
  bad <- not_mixed(diag, chains, floor, ess)
  if (!any(bad)) return(invisible())
  kavro_warn(sprintf(paste(
    "the chains have not mixed well enough for %s (largest R-hat %s,",
    "smallest bulk ESS %.0f and tail ESS %.0f, for %d chains)"),
    paste(rownames(diag)[bad], collapse = ", "),
    format_rhat(extreme(diag$rhat, max)),
    extreme(diag$ess_bulk, min), extreme(diag$ess_tail, min), chains),
    "convergence", fun = fun,
    hint = paste("the summaries are not yet reliable; run more iterations",
                 "(a larger n_iter, and burn_in)"))
}

# Which coefficients fail the mixing check of warn_mixing(). A diagnostic
# that cannot be computed (draws that do not vary) is NA, and says nothing
# either way; draws that never move leave every diagnostic NA: they are
# stuck.
not_mixed <- function(diag, chains, floor = NULL, ess = TRUE) {
  floor <- floor %||% (100 * chains)
  bad <- diag$rhat > 1.01
  if (ess) bad <- bad | diag$ess_bulk < floor | diag$ess_tail < floor
  bad[is.na(bad)] <- FALSE
  bad | (is.na(diag$rhat) & is.na(diag$ess_bulk) & is.na(diag$ess_tail))
}

# R-hat to three decimals, or three digits when it is far from 1.
format_rhat <- function(r) {
  ifelse(is.finite(r) & r >= 10, format(signif(r, 3), scientific = TRUE),
         sprintf("%.3f", r))
}

# The largest or smallest of the values that are not NA; NA if none is.
extreme <- function(x, f) if (all(is.na(x))) NA_real_ else f(x, na.rm = TRUE)
