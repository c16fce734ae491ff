# The fit of kavro_logit(): its constructor, and what it says about its
# chains once they have run.

# The fit: what the methods need, the draws stored once as an array of
# iterations by chains by coefficients, with each chain's acceptance rate
# and last state; the rows used only with keep_data.
new_kavro_logit <- function(call, formula, md, target, runs, adjust, seed,
                            plan, time, keep_data = TRUE) {
  est <- target$estimate
  coefnames <- colnames(md$X)
  rows <- if (keep_data) md[c("X", "y", "w", "w_sampling", "frame")]
  n_chains <- length(runs)
  draws <- array(NA_real_, c(nrow(runs[[1L]]$draws), n_chains,
                             length(coefnames)),
                 dimnames = list(iteration = NULL,
                                 chain = paste0("chain", seq_len(n_chains)),
                                 variable = coefnames))
  for (k in seq_len(n_chains)) draws[, k, ] <- runs[[k]]$draws
  last <- do.call(rbind, lapply(runs, `[[`, "last"))
  nuts <- target$sampler$kind == "nuts"
  dimnames(last) <- list(dimnames(draws)[[2L]], if (nuts) {
    c(paste0("x:", coefnames), "m", "log_eps", "log_eps_bar", "H_bar", "mu",
      "accept_sum")
  } else coefnames)
  structure(list(
    draws = draws,
    accept = vapply(runs, function(r) r$accept, numeric(1)),
    last = last,
    diagnostics = mixing_diagnostics(draws),
    nuts = if (nuts) nuts_summary(runs, target$sampler$control[1L]),
    theta_hat = est$theta_hat, mode = est$mode, H = est$H, J = est$J,
    cov_design = est$cov_design, se_design = sqrt(diag(est$cov_design)),
    W = target$W, center = target$center, offset = target$offset,
    scale = target$scale, prior_mean = target$prior_mean,
    prior_prec = target$prior_prec, prior_given = target$prior_given,
    sampler = target$sampler, prop_chol = target$sampler$prop_chol,
    adjust = adjust, separated = est$separated, seed = seed,
    burn_in = plan$burn_in, n_iter = plan$n_iter, thin = plan$thin,
    call = call, formula = formula, terms = md$terms, xlevels = md$xlevels,
    contrasts = md$contrasts, assign = md$assign, model = rows$frame,
    X = rows$X, y = rows$y, w = rows$w, w_sampling = rows$w_sampling,
    trials = md$trials,
    n_used = nrow(md$X), n_dropped = md$n_dropped, n_zero_weight = md$n_zero,
    design_kind = md$kind, design_class = md$design_class, df = md$df,
    time = time),
    class = "kavro_logit")
}

# Per chain, the NUTS totals over all sampling iterations: step size, mean
# accept statistic, leapfrog steps, divergences and iterations at the
# largest depth; and the mean tree depth of the kept iterations.
nuts_summary <- function(runs, max_depth) {
  one <- function(r) {
    tot <- r$totals
    c(step_size = r$step_size, accept_stat = r$accept,
      mean_depth = mean(r$stats[, "depth"]), leapfrog = tot[["leapfrog"]],
      divergent = tot[["divergent"]],
      max_depth_hits = tot[["max_depth_hits"]])
  }
  out <- as.data.frame(do.call(rbind, lapply(runs, one)))
  rownames(out) <- paste0("chain", seq_along(runs))
  out
}

# One warning, naming the coefficients, when the chains have not mixed:
# rank-normalised R-hat above 1.01, or a bulk or tail ESS below 100 a chain.
warn_mixing <- function(diag, chains) {
  bad <- not_mixed(diag, chains)
  if (!any(bad)) return(invisible())
  kavro_warn(sprintf(paste(
    "the chains have not mixed well enough for %s (largest R-hat %s,",
    "smallest bulk ESS %.0f and tail ESS %.0f, for %d chains)"),
    paste(rownames(diag)[bad], collapse = ", "),
    format_rhat(extreme(diag$rhat, max)),
    extreme(diag$ess_bulk, min), extreme(diag$ess_tail, min), chains),
    "convergence",
    hint = paste("the summaries are not yet reliable; run more iterations",
                 "(a larger n_iter, and burn_in)"))
}

# Which coefficients fail the mixing check of warn_mixing(). A diagnostic
# that cannot be computed (draws that do not vary) is NA, and says nothing
# either way; draws that never move leave every diagnostic NA: they are
# stuck.
not_mixed <- function(diag, chains) {
  bad <- diag$rhat > 1.01 | diag$ess_bulk < 100 * chains |
    diag$ess_tail < 100 * chains
  bad[is.na(bad)] <- FALSE
  bad | (is.na(diag$rhat) & is.na(diag$ess_bulk) & is.na(diag$ess_tail))
}

# One warning when NUTS iterations diverged or hit the largest tree depth.
warn_nuts <- function(nuts, max_depth) {
  div <- sum(nuts$divergent)
  deep <- sum(nuts$max_depth_hits)
  if (div == 0 && deep == 0) return(invisible())
  what <- c(if (div > 0) sprintf("%d divergent transitions", div),
            if (deep > 0) sprintf("%d iterations at the largest tree depth (%d)",
                                  deep, max_depth))
  hint <- c(if (div > 0) paste(
              "divergences mean the step size is too large for parts of the",
              "posterior: raise control$delta (for example to 0.95)"),
            if (deep > 0) paste(
              "trees at the largest depth cut trajectories short: raise",
              "control$max_depth"))
  kavro_warn(sprintf("the chains had %s after the warm-up",
                     paste(what, collapse = " and ")), "convergence",
             hint = paste0(paste(hint, collapse = "; "),
                           "; and check the fit's mixing diagnostics"))
}

# R-hat to three decimals, or three digits when it is far from 1.
format_rhat <- function(r) {
  ifelse(is.finite(r) & r >= 10, format(signif(r, 3), scientific = TRUE),
         sprintf("%.3f", r))
}

# The largest or smallest of the values that are not NA; NA if none is.
extreme <- function(x, f) if (all(is.na(x))) NA_real_ else f(x, na.rm = TRUE)
