# Runs as long as the answer needs (ess_target): the schedule of the
# chains' common checks, the check itself on the pooled chains, and what
# the fit says of the run.

# Runs to an ESS target: the plan's `ess`, the sampling iterations after
# which the chains, all at the same point, are checked together, and the
# smallest bulk and tail ESS the pooled chains must reach there: the
# target, and at least 100 a chain (the mixing check's own floor, so that
# many chains do not stop short of it). With u half a chain's share of
# that number in kept draws, the checks come after 2u (where chains of
# draws as good as independent would reach it), 3u, 4u, 5u, 6u, 8u, 10u,
# 12u, 16u, ... kept draws (three checks a doubling from 4u on), up to
# n_iter. ess_target NA gives NULL (a run of fixed length).
ess_schedule <- function(n_iter, thin, ess_target, chains) {
  if (is.null(ess_target) || is.na(ess_target)) return(NULL)
  need <- max(ess_target, 100 * chains)
  m <- ceiling(need / chains / 2)
  # 2, 3, then 4, 5 and 6 times each power of 2.
  mult <- c(2, 3)
  while (m * mult[length(mult)] * thin < n_iter) {
    k <- mult[length(mult)]
    top <- 2^floor(log2(k))
    mult <- c(mult, if (k < 1.5 * top) k + top / 4 else 2 * top)
  }
  at <- as.integer(pmin(m * mult * thin, n_iter))
  list(target = ess_target, need = need, unit = m,
       at = unique(at[at >= thin]))
}

# The first point of the schedule past `done` iterations.
next_check <- function(ess, done) {
  later <- ess$at[ess$at > done]
  if (length(later)) later[1L] else .Machine$integer.max
}

# Whether every coefficient's bulk and tail ESS over the chains' kept
# draws (an array of iterations x chains x coefficients) reach `need`:
# posterior's ess_bulk() and ess_tail() of the iterations x chains matrix;
# a coefficient whose ESS cannot be computed has not. The compiled check
# gives posterior's verdict wherever its own sums leave no doubt, without
# the allocations of posterior's calls; the coefficients it leaves
# undecided (within rounding of `need`, a draw not finite) are posterior's.
ess_reached <- function(draws, need) {
  if (is.matrix(draws)) draws <- array(draws, c(nrow(draws), 1L, ncol(draws)))
  # A number beyond the doubles (a huge ess_target) is posterior's to judge.
  quick <- if (is.finite(need)) .cpp_ess_check_chains(draws, need) else
    rep(NA_integer_, dim(draws)[3L])
  if (any(quick == 0L, na.rm = TRUE)) return(FALSE)
  capped <- function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  }
  ok <- function(f, x) {
    e <- tryCatch(withCallingHandlers(f(x), warning = capped),
                  error = function(e) NA_real_)
    isTRUE(e >= need)
  }
  for (j in which(is.na(quick))) {
    x <- matrix(draws[, , j], dim(draws)[1L])
    if (!ok(posterior::ess_tail, x) || !ok(posterior::ess_bulk, x)) return(FALSE)
  }
  TRUE
}

# A run to an ESS target as the fit keeps it: the target, the number the
# pooled chains had to reach (`need`), the schedule, the sampling
# iterations each chain ran (all the same) and whether the number was
# reached before n_iter; NULL for a run of fixed length.
ess_run <- function(plan, runs, reached) {
  if (is.null(plan$ess)) return(NULL)
  c(plan$ess, list(iterations = vapply(runs, function(r) {
    as.numeric(r$iterations)
  }, 0), reached = reached))
}

ess_line <- function(e, diag = NULL) {
  iters <- e$iterations[1L]
  need <- e$need %||% e$target
  if (isFALSE(e$reached)) {
    smallest <- if (is.null(diag)) NA else
      min(extreme(diag$ess_bulk, min), extreme(diag$ess_tail, min))
    return(sprintf(paste("ESS target %g not reached (smallest ESS %.0f) in",
                         "%g iterations"), need, smallest, iters))
  }
  sprintf(paste("Run to an ESS of %g: every chain stopped after %g",
                "sampling iterations (checked at %s)"), need, iters,
          paste(e$at[e$at <= iters], collapse = ", "))
}

# The warning of a run whose chains reached n_iter before the target.
warn_ess_short <- function(e, diag, fun) {
  if (is.null(e) || !isFALSE(e$reached)) return(invisible())
  kavro_warn(sprintf(paste(
    "the ESS target %g was not reached: after %g iterations a chain (the",
    "cap, n_iter) the smallest bulk ESS is %.0f and the smallest tail ESS",
    "%.0f"), e$need, e$iterations[1L], extreme(diag$ess_bulk, min),
    extreme(diag$ess_tail, min)), "convergence", fun = fun,
    hint = "give a larger n_iter, or a smaller ess_target")
}
