# The Pareto k-hat of importance ratios: how heavy the tail of the
# target over a proposal is (the pilot of sampler = "auto" and the
# independence sampler's warning read it).

# Pareto k-hat of importance ratios given on the log scale, as loo::psis()
# estimates it (Vehtari, Simpson, Gelman, Yao and Gabry, "Pareto smoothed
# importance sampling", 2015-2024): the generalized Pareto fit of Zhang
# and Stephens (2009), with loo's grid and its weakly informative
# adjustment towards 0.5, to the excesses of the largest
# ceiling(min(S / 5, 3 sqrt(S))) of the S ratios over the next largest. NA
# with fewer than 5 such ratios or any ratio not finite. The estimate here
# agrees with loo's to rounding at a fraction of its cost; where it lies
# within 1e-6 of one of the thresholds `near` that a caller compares it
# with, loo's own is taken (when loo is installed), so that no decision
# depends on which computed it. use_loo = TRUE takes loo's always.
pareto_khat <- function(log_ratios, near = NULL, use_loo = FALSE) {
  lr <- log_ratios
  S <- length(lr)
  m <- ceiling(min(0.2 * S, 3 * sqrt(S)))
  if (S < 2L || !all(is.finite(lr)) || m < 5) return(NA_real_)
  if (!use_loo) {
    k <- own_khat(lr, S, m)
    if (is.na(k) || !any(abs(k - near) <= 1e-6)) return(k)
  }
  if (requireNamespace("loo", quietly = TRUE)) {
    k <- tryCatch(suppressWarnings(
      loo::psis(lr, r_eff = 1)$diagnostics$pareto_k), error = function(e) NA)
    return(as.numeric(k))
  }
  own_khat(lr, S, m)
}

own_khat <- function(lr, S, m) {
  lw <- sort.int(lr - max(lr))
  tail <- lw[seq(S - m + 1, S)]
  if (abs(max(tail) - min(tail)) < .Machine$double.eps / 100) return(NA_real_)
  gpd_khat(exp(tail) - exp(lw[S - m]))
}
