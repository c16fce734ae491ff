# The Pareto k-hat of the independence sampler's importance ratios, and
# sampler = "auto", which chooses between it and NUTS on a pilot of its
# proposals.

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
auto_sampler_of <- function(control, fun) {
  nuts_names <- samplers$nuts$control
  imh_names <- samplers$imh$control
  check_control(control, c(nuts_names, imh_names), fun,
                unnamed = "control must be a named list")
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
# products of rows and coefficients a proposal. Below it a fork costs more
# than it saves: a forked process copies the pages of the session's
# memory it writes to (bench/imh.md measures it).
auto_fork_size <- 5e6

# A size from which work forks: `default`, or the option `name` when set
# (internal, documented in ?Kavro-package: the tests force small work to
# fork with it).
fork_size_option <- function(name, default, fun = NULL) {
  size <- getOption(name)
  if (is.null(size)) return(default)
  if (!(is.numeric(size) && length(size) == 1L && !is.na(size) &&
        size >= 0)) {
    kavro_stop(sprintf("the option %s must be a number >= 0", name),
               fun = fun)
  }
  size
}

# The size from which the pilot forks.
pilot_fork_size <- function() {
  fork_size_option("kavro.auto_fork_size", auto_fork_size,
                   "sampler = \"auto\"")
}

# The fit's chains run on forked processes only from this many products
# of rows and coefficients (with cores of 2 or more): below it a run's
# forks cost more than its chains gain, as the chains of a run to an ESS
# target fork again at every round (bench/defaults.md).
chains_fork_size <- 1e6
fit_fork_size <- function() fork_size_option("kavro.fork_size", chains_fork_size)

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
  sampler_with(s, list(imh = sampler_bind(s$imh, metric),
                       nuts = sampler_bind(s$nuts, metric)))
}

sampler_check.kavro_sampler_auto <- function(s, routine) {
  sampler_check(s$imh, routine)
  sampler_check(s$nuts, routine)
}

# The sampler that runs the chains, and its target, made by target_of(),
# a function of the sampler: for every sampler but "auto" its own, with
# no pilot.
sampler_choose <- function(s, target_of, seed, cores = 1L) {
  UseMethod("sampler_choose")
}
sampler_choose.default <- function(s, target_of, seed, cores = 1L) {
  list(sampler = s, target = target_of(s), pilot = NULL)
}

# "auto": auto_pilot proposals of the independence sampler, drawn from a
# stream of `seed` of their own (neither a chain's nor the starting
# points'), evaluated and discarded; the independence sampler when k-hat
# of their importance ratios is at most auto_khat_bound, else NUTS. As the
# chains' streams are not touched, the chains are exactly those of the
# sampler chosen, given the same seed. The proposals are drawn first and
# evaluated in batches, on `cores` forked processes where there are
# several and the pilot is large enough to gain from them (each proposal's
# value is the same wherever it is evaluated).
# The pilot runs on the independence sampler's own target, which is the
# chains' target when it is chosen.
sampler_choose.kavro_sampler_auto <- function(s, target_of, seed, cores = 1L) {
  imh <- s$imh
  target <- target_of(imh)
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
  k <- pareto_khat(lr, near = auto_khat_bound)
  pilot <- c(proposals = auto_pilot, khat = k)
  if (isTRUE(k <= auto_khat_bound)) {
    list(sampler = imh, target = target, pilot = pilot)
  } else {
    list(sampler = s$nuts, target = target_of(s$nuts), pilot = pilot)
  }
}

# What sampler = "auto" chose on, for print()'s line: the fit's pilot (a
# fit saved by 0.5.0 kept it in its sampler).
pilot_note <- function(s, fit = NULL) {
  pilot <- fit$pilot %||% s$pilot
  if (is.null(pilot)) return("")
  sprintf(' (chosen by sampler = "auto": k-hat %.2f over %d pilot proposals)',
          pilot[["khat"]], as.integer(pilot[["proposals"]]))
}
