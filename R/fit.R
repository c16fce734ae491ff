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
    diagnostics = mixing_diagnostics(draws, mixing_floor(n_chains)),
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

