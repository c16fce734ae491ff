# The Pareto k-hat of importance ratios: how heavy the tail of the
# target over a proposal is (the pilot of sampler = "auto" and the
# independence sampler's warning read it).

# Pareto k-hat of importance ratios given on the log scale: loo::psis()'s
# when loo is installed; otherwise the same estimate here (Vehtari, Simpson,
# Gelman, Yao and Gabry, "Pareto smoothed importance sampling", 2015-2024):
# the generalized Pareto fit of Zhang and Stephens (2009), with loo's grid
# and its weakly informative adjustment towards 0.5, to the excesses of
# the largest ceiling(min(S / 5, 3 sqrt(S))) of the S ratios over the next
# largest. NA with fewer than 5 such ratios or any ratio not finite.
pareto_khat <- function(log_ratios, use_loo = TRUE) {
  lr <- log_ratios
  S <- length(lr)
  m <- ceiling(min(0.2 * S, 3 * sqrt(S)))
  if (S < 2L || !all(is.finite(lr)) || m < 5) return(NA_real_)
  if (use_loo && requireNamespace("loo", quietly = TRUE)) {
    k <- tryCatch(suppressWarnings(
      loo::psis(lr, r_eff = 1)$diagnostics$pareto_k), error = function(e) NA)
    return(as.numeric(k))
  }
  lw <- sort.int(lr - max(lr))
  tail <- lw[seq(S - m + 1, S)]
  if (abs(max(tail) - min(tail)) < .Machine$double.eps / 100) return(NA_real_)
  gpd_khat(exp(tail) - exp(lw[S - m]))
}
