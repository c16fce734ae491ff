# The Pareto k-hat of the independence sampler's importance ratios, and
# sampler = "auto", which chooses between it and NUTS on a pilot of its
# proposals.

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

# k of the generalized Pareto distribution fitted to the sorted excesses
# x: the posterior mean of Zhang and Stephens's profile over a grid of
# min_grid + floor(sqrt(N)) values of theta = -k / sigma, then k shrunk
# towards 0.5 as by a prior worth 10 observations.
gpd_khat <- function(x, min_grid = 30) {
  N <- length(x)
  M <- min_grid + floor(sqrt(N))
  jj <- seq_len(M)
  xstar <- x[floor(N / 4 + 0.5)]
  theta <- 1 / x[N] + (1 - sqrt(M / (jj - 0.5))) / 3 / xstar
  kk <- vapply(-theta, function(a) mean(log1p(a * x)), 0)
  l_theta <- N * (log(-theta / kk) - kk - 1)
  top <- max(l_theta)
  w_theta <- exp(l_theta - (top + log(sum(exp(l_theta - top)))))
  theta_hat <- sum(theta * w_theta)
  k <- mean(log1p(-theta_hat * x))
  k <- k * N / (N + 10) + 10 * 0.5 / (N + 10)
  if (is.nan(k)) Inf else k
}

# sampler = "auto": the independence sampler or NUTS, chosen by a pilot of
# the independence sampler's proposals (sampler_choose()). Its control may
# hold the settings of either.
auto_sampler_of <- function(control, fun = "kavro_logit") {
  if (!is.list(control) || (length(control) && is.null(names(control)))) {
    kavro_stop(fun = fun, "control must be a named list")
  }
  nuts_names <- c("max_depth", "delta", "step_size")
  imh_names <- c("df", "batch")
  bad <- setdiff(names(control), c(nuts_names, imh_names))
  if (length(bad)) {
    kavro_stop(fun = fun, sprintf("control must be a list with elements among %s",
                       paste(c(nuts_names, imh_names), collapse = ", ")))
  }
  new_sampler("auto", "auto", list(
    imh = imh_sampler_of(make_imh_control(control[names(control) %in%
                                                    imh_names], fun)),
    nuts = nuts_sampler_of(make_nuts_control(control[names(control) %in%
                                                       nuts_names], fun))))
}

# Proposals of the pilot, and the largest k-hat of their importance ratios
# for which "auto" takes the independence sampler.
auto_pilot <- 200L
auto_khat_bound <- 0.5

# The pilot is evaluated on several forked processes only from this many
# products of rows and coefficients a proposal (a serial pilot of about a
# second). Below it a fork costs more than it saves: a forked process
# copies the pages of the session's memory it writes to, about 0.5 s in a
# session with survey loaded (bench/imh.md).
auto_fork_size <- 5e6

# The size from which the pilot forks: auto_fork_size, or the option
# kavro.auto_fork_size when set (internal, documented in ?Kavro-package:
# the tests force a small pilot to fork with it).
pilot_fork_size <- function() {
  size <- getOption("kavro.auto_fork_size")
  if (is.null(size)) return(auto_fork_size)
  if (!(is.numeric(size) && length(size) == 1L && !is.na(size) &&
        size >= 0)) {
    kavro_stop("the option kavro.auto_fork_size must be a number >= 0",
               fun = "sampler = \"auto\"")
  }
  size
}

# The fit's chains run on forked processes only from this many products
# of rows and coefficients (with cores of 2 or more): below it a run's
# forks cost more than its chains gain, as the chains of a run to an ESS
# target fork again at every round (bench/imh.md). The option
# kavro.fork_size (internal, documented in ?Kavro-package) sets it, for
# the tests that need the forks of small fits.
chains_fork_size <- 1e6
fit_fork_size <- function() {
  size <- getOption("kavro.fork_size")
  if (is.null(size)) return(chains_fork_size)
  if (!(is.numeric(size) && length(size) == 1L && !is.na(size) &&
        size >= 0)) {
    kavro_stop("the option kavro.fork_size must be a number >= 0",
               fun = NULL)
  }
  size
}

# lapply(X, FUN) on `cores` forked processes, each of which watches this
# process first (watch_parent()), so that none outlives it, even when it
# is killed with SIGKILL.
watched_mclapply <- function(X, FUN, cores) {
  parent <- Sys.getpid()
  parallel::mclapply(X, function(x) {
    watch_parent(parent)
    FUN(x)
  }, mc.cores = cores, mc.set.seed = FALSE)
}

sampler_bind.kavro_sampler_auto <- function(s, metric) {
  s$imh <- sampler_bind(s$imh, metric)
  s$nuts <- sampler_bind(s$nuts, metric)
  s
}

sampler_check.kavro_sampler_auto <- function(s, routine) {
  sampler_check(s$imh, routine)
  sampler_check(s$nuts, routine)
}

# The sampler that runs the chains of `target`: its own for every sampler
# but "auto".
sampler_choose <- function(s, target, seed, cores = 1L) {
  UseMethod("sampler_choose")
}
sampler_choose.default <- function(s, target, seed, cores = 1L) s

# "auto": auto_pilot proposals of the independence sampler, drawn from a
# stream of `seed` of their own (neither a chain's nor the starting
# points'), evaluated and discarded; the independence sampler when k-hat
# of their importance ratios is at most auto_khat_bound, else NUTS. As the
# chains' streams are not touched, the chains are exactly those of the
# sampler chosen, given the same seed. The proposals are drawn first and
# evaluated in batches, on `cores` forked processes where there are
# several and the pilot is large enough to gain from them (each proposal's
# value is the same wherever it is evaluated).
sampler_choose.kavro_sampler_auto <- function(s, target, seed, cores = 1L) {
  imh <- s$imh
  p <- length(imh$mode)
  # Substream 3 of chain 1's stream: its own (chain_substreams()).
  stream <- chain_substreams(1L, seed, 3L)[[1L]]
  lr <- with_saved_rng({
    assign(".Random.seed", stream, envir = globalenv())
    dev <- imh_deviates(auto_pilot, p, imh$df)
    sc <- imh_scaled(dev$z, dev$r)
    Th <- imh_points(imh$mode, imh$prop_chol, sc$Z)
    batch <- imh$batch %||% imh_batch_size(NROW(target$X), p)
    n_par <- if (.Platform$OS.type == "windows" ||
                 as.numeric(NROW(target$X)) * p < pilot_fork_size()) 1L else
      cores
    batch <- min(batch, ceiling(auto_pilot / n_par))
    parts <- split(seq_len(auto_pilot), (seq_len(auto_pilot) - 1L) %/% batch)
    eval_part <- function(i) imh_log_target(target, Th[i, , drop = FALSE])
    vals <- if (n_par >= 2L) {
      watched_mclapply(parts, eval_part, n_par)
    } else {
      lapply(parts, eval_part)
    }
    if (!all(vapply(vals, is.numeric, NA))) {
      kavro_stop("the pilot of sampler = \"auto\" failed", "sampler",
                 fun = NULL)
    }
    unlist(vals, use.names = FALSE) - imh_log_proposal(sc$r2, imh$df, p)
  })
  k <- pareto_khat(lr)
  chosen <- if (isTRUE(k <= auto_khat_bound)) imh else s$nuts
  chosen$pilot <- c(proposals = auto_pilot, khat = k)
  chosen
}
