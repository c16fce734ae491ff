# The chains' mixing diagnostics: their values per coefficient, the
# fit's warning when the chains have not mixed, and print()'s line.

# Rank-normalised R-hat and bulk and tail effective sample sizes of each
# coefficient, as the posterior package's rhat(), ess_bulk() and
# ess_tail() give them: from one compiled pass over the draws
# (.cpp_mixing_diagnostics()), which agrees with posterior to rounding and
# allocates nothing a coefficient, and from posterior itself for the
# coefficients whose values that pass does not trust (a branch of an
# estimate within its rounding, NA, a capped ESS, draws not finite) or
# whose values lie so near a threshold of the mixing check (R-hat 1.01, an
# ESS of `floor`) that rounding could move them across it: no verdict
# depends on which computed them. posterior caps an ESS at S log10(S)
# draws and says so in a warning; NUTS's draws are often anticorrelated,
# so its ESS passes the number of draws on well-mixed chains and the cap
# is no news: that warning is muffled, any other passes.
mixing_diagnostics <- function(draws, floor = NULL) {
  nm <- dimnames(draws)[[3L]]
  fast <- .cpp_mixing_diagnostics(draws)
  near <- function(v, at) !is.na(v) & abs(v - at) <= 1e-6 * abs(at)
  redo <- is.na(fast[, 1L]) | near(fast[, 1L], 1.01)
  if (!is.null(floor)) {
    redo <- redo | near(fast[, 2L], floor) | near(fast[, 3L], floor)
  }
  capped <- function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  }
  by_posterior <- function(f, j) {
    v <- matrix(draws[, , j], dim(draws)[1L], dim(draws)[2L])
    tryCatch(withCallingHandlers(f(v), warning = capped),
             error = function(e) NA_real_)
  }
  for (j in which(redo)) {
    fast[j, ] <- c(by_posterior(posterior::rhat, j),
                   by_posterior(posterior::ess_bulk, j),
                   by_posterior(posterior::ess_tail, j))
  }
  data.frame(rhat = fast[, 1L], ess_bulk = fast[, 2L], ess_tail = fast[, 3L],
             row.names = nm)
}

# One warning, naming the coefficients, when the chains have not mixed:
# rank-normalised R-hat above 1.01, or a bulk or tail ESS below `floor`
# (100 a chain, mixing_floor()). With `ess = FALSE` (a target not reached,
# which has its own warning) the ESS is not checked here.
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

# The ESS the mixing check asks for of the draws the fit keeps: 100 a
# chain, whether the run had a fixed length or an ESS target. A run to a
# target has checked the target itself, on the chains' draws before the
# small-sample mixture (its draws are the chains' own under "none"); the
# mixture moves an ESS by a few percent either way, so asking the target
# of the mixed draws again would call chains that reached it "not mixed"
# for an ESS of 999.6 against 1,000. A target not reached has its own
# warning (warn_ess_short()).
mixing_floor <- function(chains) 100 * chains

# Which coefficients fail the mixing check of warn_mixing(). A diagnostic
# that cannot be computed (draws that do not vary) is NA, and says nothing
# either way; draws that never move leave every diagnostic NA: they are
# stuck.
not_mixed <- function(diag, chains, floor = 100 * chains, ess = TRUE) {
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

# print()'s line of the diagnostics.
mixing_line <- function(diag) {
  sprintf("Chains: smallest bulk ESS %.0f, smallest tail ESS %.0f, largest R-hat %s",
          extreme(diag$ess_bulk, min), extreme(diag$ess_tail, min),
          format_rhat(extreme(diag$rhat, max)))
}
