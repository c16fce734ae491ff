#' Run a long chain in chunks, with a progress bar
#'
#' Calls [cpp_rwm_adjpl()] repeatedly, each call started from the previous
#' call's final state, the burn-in carried by the first call. Chunk lengths
#' are multiples of the thinning interval, so the draws, the acceptance rate,
#' the final state and the generator's state afterwards are exactly those of
#' a single call with the same arguments.
#'
#' @inheritParams cpp_rwm_adjpl
#' @param chunk Sampling iterations per call, rounded down to a multiple of
#'   `thin` (at least `thin`). By default about a hundredth of `n_iter`.
#' @param progress Show a [utils::txtProgressBar()]; on by default in
#'   interactive sessions.
#' @return An object of class `"kavro_chain"`: the list of [cpp_rwm_adjpl()]
#'   (`draws`, `accept`, `last`) with the run's `burn_in` and `thin`.
#' @seealso [rwm_chains()] for several chains in parallel, [as_mcmc()].
#' @export
rwm_chain <- function(X, y, w, W, center, offset, scale, prior_mean,
                      prior_prec, init, prop_chol, burn_in, n_iter, thin = 1L,
                      chunk = NULL, progress = interactive()) {
  check_scalar(burn_in, "burn_in", "rwm_chain")
  check_scalar(n_iter, "n_iter", "rwm_chain")
  check_scalar(thin, "thin", "rwm_chain")
  thin <- max(1L, as.integer(thin), na.rm = TRUE)
  burn_in <- as.integer(burn_in)
  n_iter <- as.integer(n_iter)
  if (is.na(n_iter) || n_iter < 0L) {
    stop("n_iter must be a count >= 0 in rwm_chain", call. = FALSE)
  }
  if (is.null(chunk)) chunk <- max(1L, n_iter %/% 100L)
  check_scalar(chunk, "chunk", "rwm_chain")
  chunk <- max(thin, (as.integer(chunk) %/% thin) * thin)

  run <- function(init, burn_in, n_iter) {
    cpp_rwm_adjpl(X, y, w, W, center, offset, scale, prior_mean, prior_prec,
                  init, prop_chol, burn_in, n_iter, thin)
  }
  starts <- seq_len(max(1L, ceiling(n_iter / chunk))) - 1L
  lengths <- pmin(chunk, n_iter - starts * chunk)

  bar <- NULL
  if (isTRUE(progress)) {
    bar <- utils::txtProgressBar(min = 0, max = max(1, burn_in + n_iter),
                                 style = 3)
    on.exit(close(bar), add = TRUE)
  }
  pieces <- vector("list", length(lengths))
  n_acc <- 0
  state <- init
  done <- 0
  for (k in seq_along(lengths)) {
    b <- if (k == 1L) burn_in else 0L
    piece <- run(state, b, lengths[k])
    if (lengths[k] > 0L) n_acc <- n_acc + round(piece$accept * lengths[k])
    pieces[[k]] <- piece$draws
    state <- piece$last
    done <- done + b + lengths[k]
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
  }
  draws <- if (length(pieces) == 1L) pieces[[1L]] else do.call(rbind, pieces)
  accept <- if (n_iter >= 1L) n_acc / n_iter else NA_real_
  structure(list(draws = draws, accept = accept, last = state,
                 burn_in = burn_in, thin = thin),
            class = "kavro_chain")
}

#' Several chains in parallel, reproducible from one seed
#'
#' Runs one [rwm_chain()] per row of `inits`, each on its own
#' `"L'Ecuyer-CMRG"` stream ([parallel::nextRNGStream()]) derived from
#' `seed`, through [parallel::mclapply()] on this machine or
#' [parallel::parLapply()] on a cluster made with [parallel::makeCluster()]
#' (whose workers must have Kavro installed). The chains depend only on
#' `seed`, not on the number of cores or workers. The caller's random-number
#' kind and state are restored afterwards.
#'
#' @inheritParams rwm_chain
#' @param inits Matrix of initial states, one chain per row.
#' @param seed Integer seed of the streams. By default one is drawn from the
#'   caller's generator, so [set.seed()] before the call reproduces it.
#' @param cores Number of processes for [parallel::mclapply()] (1 on Windows).
#' @param cl A cluster from [parallel::makeCluster()]; when given, `cores`
#'   is ignored.
#' @param ... Further arguments of [rwm_chain()], such as `chunk`.
#' @return A list of `"kavro_chain"` objects, one per row of `inits`.
#' @export
rwm_chains <- function(X, y, w, W, center, offset, scale, prior_mean,
                       prior_prec, inits, prop_chol, burn_in, n_iter,
                       thin = 1L, seed = NULL, cores = 1L, cl = NULL, ...) {
  check_matrix(inits, "inits", "rwm_chains")
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  streams <- chain_streams(nrow(inits), seed)
  one <- function(k) {
    assign(".Random.seed", streams[[k]], envir = globalenv())
    Kavro::rwm_chain(X, y, w, W, center, offset, scale, prior_mean,
                     prior_prec, inits[k, ], prop_chol, burn_in, n_iter,
                     thin, progress = FALSE, ...)
  }
  run_kind <- function(k) {
    old <- RNGkind("L'Ecuyer-CMRG")
    on.exit(RNGkind(old[1L], old[2L], old[3L]))
    one(k)
  }
  with_saved_rng({
    idx <- seq_len(nrow(inits))
    if (!is.null(cl)) {
      parallel::parLapply(cl, idx, run_kind)
    } else if (cores > 1L && .Platform$OS.type != "windows") {
      parallel::mclapply(idx, run_kind, mc.cores = cores,
                         mc.set.seed = FALSE)
    } else {
      lapply(idx, run_kind)
    }
  })
}

# One "L'Ecuyer-CMRG" stream per chain: the first from set.seed(seed), each
# further one the next stream of the one before.
chain_streams <- function(n_chains, seed) {
  with_saved_rng({
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    s <- get(".Random.seed", envir = globalenv())
    out <- vector("list", n_chains)
    for (k in seq_len(n_chains)) {
      out[[k]] <- s
      s <- parallel::nextRNGStream(s)
    }
    out
  })
}

# Evaluates expr and puts the caller's generator kind and state back.
with_saved_rng <- function(expr) {
  kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (had_seed) {
      assign(".Random.seed", seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  expr
}

#' Chains as coda objects
#'
#' @param x A `"kavro_chain"` from [rwm_chain()], or a list of them from
#'   [rwm_chains()].
#' @param names Parameter names; by default the column names of the draws, or
#'   `theta1`, `theta2`, ...
#' @return A [coda::mcmc()] object whose iteration numbers count from the
#'   start of the run (burn-in included), or a [coda::mcmc.list()].
#' @export
as_mcmc <- function(x, names = NULL) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop("as_mcmc needs the coda package", call. = FALSE)
  }
  if (!inherits(x, "kavro_chain")) {
    return(coda::mcmc.list(lapply(x, as_mcmc, names = names)))
  }
  draws <- x$draws
  if (is.null(names)) names <- colnames(draws)
  if (is.null(names)) names <- paste0("theta", seq_len(ncol(draws)))
  colnames(draws) <- names
  coda::mcmc(draws, start = x$burn_in + x$thin, thin = x$thin)
}
