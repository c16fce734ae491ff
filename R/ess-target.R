# Runs as long as the answer needs (ess_target): the schedule of each
# chain's checks, the check itself, and the chains kept as pieces of one
# length.

# Runs to an ESS target: the plan with `ess`, the sampling iterations after
# which each chain checks its own draws and the smallest bulk and tail ESS
# it must reach there, margin x target / chains. With u half that share in
# kept draws, the checks come after 2u (where a chain of draws as good as
# independent would reach its share), 3u, 4u, 5u, 6u, 8u, 10u, 12u, 16u,
# ... kept draws (three checks a doubling from 4u on), up to n_iter. Each
# chain's length is then a multiple of u, and the fit keeps the chains as
# pieces of one length (even_chains()), so that few draws are lost. The
# smallest ESS over the coefficients of one chain is well below its share
# of the smallest ESS of the pooled chains, so the margin is small
# (bench/imh.md: the reported ESS and its bias). ess_target NA leaves the
# plan as it is (a run of fixed length).
ess_margin <- 1.1
ess_schedule <- function(plan, ess_target, chains) {
  if (is.null(ess_target) || is.na(ess_target)) return(plan)
  need <- ess_margin * ess_target / chains
  m <- ceiling(need / 2)
  # 2, 3, then 4, 5 and 6 times each power of 2.
  mult <- c(2, 3)
  while (m * mult[length(mult)] * plan$thin < plan$n_iter) {
    k <- mult[length(mult)]
    top <- 2^floor(log2(k))
    mult <- c(mult, if (k < 1.5 * top) k + top / 4 else 2 * top)
  }
  at <- as.integer(pmin(m * mult * plan$thin, plan$n_iter))
  plan$ess <- list(target = ess_target, per_chain = need, unit = m,
                   at = unique(at[at >= plan$thin]))
  plan
}

# The first point of the schedule past `done` iterations.
next_check <- function(ess, done) {
  later <- ess$at[ess$at > done]
  if (length(later)) later[1L] else .Machine$integer.max
}

# Whether every coefficient's bulk and tail ESS over one chain's kept draws
# reach `need` (posterior's ess_bulk() and ess_tail() of the chain alone;
# a coefficient whose ESS cannot be computed has not). The compiled check
# gives posterior's verdict wherever its own sums leave no doubt, without
# the allocations of posterior's calls (in a forked chain these set off
# collections, which copy the session's pages); the coefficients it leaves
# undecided (within rounding of `need`, a draw not finite) are posterior's.
ess_reached <- function(draws, need) {
  # A share beyond the doubles (a huge ess_target) is posterior's to judge.
  quick <- if (is.finite(need)) .cpp_ess_check(draws, need) else
    rep(NA_integer_, ncol(draws))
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
    x <- draws[, j]
    if (!ok(posterior::ess_tail, x) || !ok(posterior::ess_bulk, x)) return(FALSE)
  }
  TRUE
}

# A run to an ESS target as the fit keeps it: the target, each chain's
# share with the margin, the schedule and the sampling iterations each
# chain ran; NULL for a run of fixed length.
ess_run <- function(plan, runs, pieces) {
  if (is.null(plan$ess)) return(NULL)
  c(plan$ess, list(iterations = vapply(runs, function(r) {
    as.numeric(r$iterations)
  }, 0), pieces = length(pieces)))
}

# The chains are kept as pieces of one length, at least half the
# shortest chain's (even_chains()).
ess_line <- function(e) {
  sprintf(paste("Run to an ESS of %g: chains stopped after %s sampling",
                "iterations (checked at %s), kept as %d chains of one length"),
          e$target, paste(e$iterations, collapse = ", "),
          paste(e$at, collapse = ", "), as.integer(e$pieces))
}

# The kept draws of a run to an ESS target as chains of one length: a
# multiple of the schedule's unit u from half the shortest chain's length
# to all of it, the one that keeps the most draws (the longest of equals).
# A chain that ran k times as long gives k consecutive pieces, named
# "chain<i>.<j>", and loses what is left over (less than a piece). Pieces
# of at least half the shortest chain keep R-hat as steady as the chains':
# pieces of a single unit (no draw lost) put the largest R-hat of NHANES
# fits above 1.01 in 2 of 30. NULL for a run of fixed length. The plan's
# n_iter becomes the pieces' sampling iterations.
even_chains <- function(runs, plan) {
  if (is.null(plan$ess)) return(list(runs = runs, plan = plan, pieces = NULL))
  lengths <- vapply(runs, function(r) nrow(r$draws), 0)
  u <- plan$ess$unit
  k_min <- min(lengths) %/% u
  kept <- if (k_min >= 1) {
    ks <- seq(k_min, ceiling(k_min / 2))
    total <- vapply(ks, function(k) sum(lengths %/% (k * u)) * k * u, 0)
    ks[which.max(total)] * u
  } else {
    min(lengths)
  }
  pieces <- list()
  for (i in seq_along(runs)) {
    d <- runs[[i]]$draws
    k <- if (kept > 0) nrow(d) %/% kept else 1
    for (j in seq_len(k)) {
      name <- if (k == 1) sprintf("chain%d", i) else sprintf("chain%d.%d", i, j)
      pieces[[name]] <- d[(j - 1) * kept + seq_len(kept), , drop = FALSE]
    }
  }
  plan$n_iter <- as.integer(kept * plan$thin)
  list(runs = runs, plan = plan, pieces = pieces)
}
