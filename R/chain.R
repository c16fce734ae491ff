#' Run a long chain in chunks, with a progress bar and a checkpoint
#'
#' Calls [cpp_rwm_adjpl()] repeatedly, each call started from the previous
#' call's final state: first the burn-in in calls of at most `chunk`
#' iterations, then the sampling iterations in calls of `chunk`. Sampling
#' chunks are multiples of the thinning interval, so the draws, the
#' acceptance rate, the final state and the generator's state afterwards are
#' exactly those of a single call with the same arguments.
#'
#' With `checkpoint`, the run can be stopped (killed, out of memory, machine
#' shut down) and taken up again. `checkpoint` names a directory, created
#' when missing. After every call the runner adds one file to it, holding
#' that call's draws and what the next call needs (the counts so far, the
#' chain's state and the generator's state); files are written under a
#' temporary name and then renamed, so a file is either complete or absent,
#' and the cost of a save is that of the new draws only. A file `KEY`
#' records a digest of the inputs: the data, the prior, the proposal, `init`,
#' `burn_in`, `n_iter`, `thin` and the generator's state at the start of the
#' call (`chunk` is not among them: any chunk length continues exactly).
#'
#' Calling again with the same inputs, after the same [set.seed()], resumes
#' from the last saved call, and the result and the generator's state
#' afterwards are those of a run that was never stopped; once the run has
#' finished, the call returns the finished result without running anything.
#' A checkpoint made for other inputs, and one that is truncated or
#' corrupt, is refused with an error naming it; so is a directory that holds
#' other files. The files are needed only until the result is safe: delete
#' the directory then, or before starting a different run on the same path.
#' One run at a time may use a checkpoint.
#'
#' @inheritParams cpp_rwm_adjpl
#' @param chunk Iterations per call; for the sampling iterations rounded
#'   down to a multiple of `thin` (at least `thin`). By default about a
#'   hundredth of `burn_in + n_iter`. Each call is also a save of
#'   `checkpoint` and a step of the progress bar.
#' @param progress Show a [utils::txtProgressBar()]; on by default in
#'   interactive sessions.
#' @param checkpoint `NULL` (no checkpoint), or the path of a directory in
#'   which to save the run after every call and from which to resume it.
#' @return An object of class `"kavro_chain"`: the list of [cpp_rwm_adjpl()]
#'   (`draws`, `accept`, `last`) with the run's `burn_in` and `thin`.
#' @seealso [rwm_chains()] for several chains in parallel, [as_mcmc()].
#' @export
rwm_chain <- function(X, y, w, W, center, offset, scale, prior_mean,
                      prior_prec, init, prop_chol, burn_in, n_iter, thin = 1L,
                      chunk = NULL, progress = interactive(),
                      checkpoint = NULL) {
  routine <- "rwm_chain"
  plan <- run_plan(burn_in, n_iter, thin, chunk, routine)
  check_path(checkpoint, routine)
  target <- kavro_target(X, y, w, W, center, offset, scale, prior_mean,
                         prior_prec, rwm_sampler(prop_chol), routine = routine)
  key <- NULL
  if (!is.null(checkpoint)) {
    start <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      get(".Random.seed", envir = globalenv())
    }
    key <- chain_key(inputs_digest(target, plan), init, start)
    checkpoint_check(checkpoint, key)
  }
  tick <- if (isTRUE(progress)) progress_ticker(plan$burn_in + plan$n_iter)
  chain_run(target, init, plan, checkpoint, key, tick)
}

#' Chains of any sampler over a target, reproducible from one seed
#'
#' Runs one chain per row of `inits` over `target` (from [kavro_target()],
#' with the sampler it names: [kavro_nuts()], [kavro_rwm()] or [kavro_imh()]), each on its
#' own stream of `seed`, in chunks, in parallel and with checkpoints exactly
#' as [rwm_chains()] runs the random walk: the chains depend on `seed`
#' alone, a chunked, parallel or resumed run gives the draws of one call.
#'
#' @param target The target, from [kavro_target()].
#' @param inits Matrix of initial states, one chain per row: for the random
#'   walk theta, for NUTS the state of [cpp_nuts_adjpl()], for the
#'   independence sampler theta, its log target density and its log
#'   proposal density (up to its constant; either may be `NA`, to be
#'   computed by the first call).
#' @inheritParams rwm_chains
#' @return A list of `"kavro_chain"` objects, one per row of `inits`, as
#'   [rwm_chains()] returns them; a NUTS chain has also its per-iteration
#'   statistics (`stats`), `step_size` and `totals`.
#' @examples
#' set.seed(1)
#' X <- cbind(1, rnorm(50))
#' y <- rbinom(50, 1, 0.5)
#' target <- kavro_target(X, y, rep(1, 50), W = diag(2), center = c(0, 0),
#'                        offset = c(0, 0), scale = 1, prior_mean = c(0, 0),
#'                        prior_prec = diag(0.01, 2),
#'                        sampler = kavro_rwm(diag(0.3, 2)))
#' runs <- kavro_chains(target, inits = rbind(c(0, 0), c(0.1, -0.1)),
#'                      burn_in = 100, n_iter = 500, seed = 1)
#' colMeans(runs[[1]]$draws)
#' @export
kavro_chains <- function(target, inits, burn_in, n_iter, thin = 1L,
                         seed = NULL, cores = 1L, cl = NULL,
                         progress = interactive(), checkpoint = NULL,
                         chunk = NULL, future = FALSE) {
  routine <- "kavro_chains"
  if (!inherits(target, "kavro_target")) {
    kavro_stop("target must be made by kavro_target()", fun = routine)
  }
  check_matrix(inits, "inits", routine)
  width <- length(sampler_state_names(target$sampler,
                                      character(NCOL(target$X))))
  if (ncol(inits) != width) {
    kavro_stop(sprintf("inits has %d columns but a state of the %s sampler has %d",
                       ncol(inits), target$sampler$label, width),
               fun = routine)
  }
  chains_of(function() target, NULL, inits, burn_in, n_iter, thin, seed,
            cores, cl, progress, checkpoint, chunk, future, routine)
}

# The chains of the target that make_target() makes, after every argument
# is checked, for rwm_chains() and kavro_chains(); `width` is the length of
# a state (NULL when unknown).
chains_of <- function(make_target, width, inits, burn_in, n_iter, thin, seed,
                      cores, cl, progress, checkpoint, chunk, future,
                      routine) {
  check_matrix(inits, "inits", routine)
  cores <- whole_number(cores, "cores", 1, routine)
  if (!is.null(width) && ncol(inits) != width) {
    kavro_stop(sprintf("inits has %d columns but X has %d", ncol(inits),
                       width), fun = routine)
  }
  check_seed(seed, routine)
  plan <- run_plan(burn_in, n_iter, thin, chunk, routine)
  check_path(checkpoint, routine)
  check_cluster(cl, routine)
  target <- make_target()
  drawn <- draw_seed(seed)
  done <- FALSE
  on.exit(if (!done) drawn$undo())
  out <- run_chains(target, inits, plan, drawn$seed, cores, cl, progress,
                    checkpoint, isTRUE(future))
  done <- TRUE
  out
}

# Validates the run lengths and fixes the chunk length. Burn-in calls take
# up to `chunk` iterations each; sampling calls a multiple of `thin`, so that
# every call keeps the states a single call would keep. A run to an ESS
# target has its checks in `ess` (ess_schedule()).
run_plan <- function(burn_in, n_iter, thin, chunk, routine, ess = NULL) {
  check_args(routine, schedule_kinds)
  burn_in <- whole_number(burn_in, "burn_in", 0, routine)
  n_iter <- whole_number(n_iter, "n_iter", 0, routine)
  thin <- whole_number(thin, "thin", 1, routine)
  chunk <- if (is.null(chunk)) {
    as.integer(max(1, (as.numeric(burn_in) + n_iter) %/% 100))
  } else {
    whole_number(chunk, "chunk", 1, routine)
  }
  c(list(burn_in = burn_in, n_iter = n_iter, thin = thin, chunk = chunk,
         sample_chunk = max(thin, (chunk %/% thin) * thin)),
    if (!is.null(ess)) list(ess = ess))
}

# A checkpoint path, checked before any work: a directory, or one that can
# be made (not a file, nor under one).
check_path <- function(path, routine) {
  if (is.null(path)) return(invisible())
  if (!(is.character(path) && length(path) == 1L && !is.na(path) &&
        nzchar(path))) {
    kavro_stop("checkpoint must be NULL or a directory path", fun = routine)
  }
  if (file.exists(path) && !dir.exists(path)) {
    checkpoint_error(sprintf("checkpoint '%s' is a file, not a directory",
                             path))
  }
  if (!file.exists(path)) checkpoint_creatable(path)
  invisible()
}


# Runs one chain as a sequence of sampler calls, saving after each call
# when `checkpoint` is a path and starting from what it holds, or from
# `saved` (the state a round of a run to an ESS target ended with). `tick(n)`
# is told of every n iterations run (or found done). A run to an ESS target
# goes in rounds to the schedule's common points: with `until`, the chain
# stops there and returns its state (a "kavro_chain_state": the counts,
# the calls' draws and statistics and the generator's state), from which
# the next round goes on; the chain's result is then made by
# chain_result_of().
chain_run <- function(target, init, plan, checkpoint = NULL, key = NULL,
                      tick = NULL, saved = NULL, until = NULL) {
  step <- sampler_runner(target$sampler, target, plan$thin)
  if (is.null(saved) && !is.null(checkpoint)) {
    saved <- checkpoint_load(checkpoint, key, checkpoint_formats_for(plan))
  }
  if (is.null(saved)) {
    at <- list(burn_done = 0L, iter_done = 0L, n_acc = 0, last = init)
    draws <- list()
    stats <- list()
    n_calls <- 0L
  } else {
    at <- saved$at
    draws <- saved$draws
    stats <- saved$stats
    n_calls <- length(draws)
    assign(".Random.seed", saved$seed, envir = globalenv())
    if (!is.null(tick)) tick(at$burn_done + at$iter_done)
  }
  stop_at <- if (is.null(until)) plan$n_iter else min(until, plan$n_iter)
  # For the tests only: a function(checkpoint, call number) run after each
  # save, so that a test can kill the process at a known point.
  hook <- getOption("kavro.checkpoint_hook")
  repeat {
    burn_left <- plan$burn_in - at$burn_done
    iter_left <- stop_at - at$iter_done
    if (n_calls > 0L && burn_left == 0L && iter_left <= 0L) break
    if (burn_left > 0L) {
      b <- min(plan$chunk, burn_left)
      n <- 0L
    } else {
      b <- 0L
      n <- min(plan$sample_chunk, iter_left)
      # Calls end at every point where the ESS is checked.
      if (!is.null(plan$ess)) {
        n <- min(n, next_check(plan$ess, at$iter_done) - at$iter_done)
      }
    }
    piece <- check_piece(step(at$last, b, n), length(at$last), n %/% plan$thin,
                         target$sampler$label)
    at$burn_done <- at$burn_done + b
    at$iter_done <- at$iter_done + n
    at$n_acc <- at$n_acc + piece$count
    at$last <- piece$last
    # What the sampler carries from call to call besides its state.
    at[names(piece$carry)] <- piece$carry
    n_calls <- n_calls + 1L
    draws[[n_calls]] <- piece$draws
    stats[n_calls] <- list(piece$stats)
    if (!is.null(checkpoint)) {
      checkpoint_save(checkpoint, key, n_calls, at, piece$draws, piece$stats,
                      get(".Random.seed", envir = globalenv()))
      if (is.function(hook)) hook(checkpoint, n_calls)
    }
    if (!is.null(tick)) tick(b + n)
  }
  if (!is.null(until)) {
    return(structure(list(at = at, draws = draws, stats = stats,
                          seed = get(".Random.seed", envir = globalenv())),
                     class = c("kavro_chain_state", "kavro_chain")))
  }
  chain_result_of(target, at, plan, draws, stats, init)
}

# A chain's result from its counts (whose iter_done are the sampling
# iterations it ran: n_iter, or where a run to an ESS target stopped), the
# calls' draws and statistics and its initial state; a run to an ESS
# target records its sampling iterations.
chain_result_of <- function(target, at, plan, draws, stats, init) {
  out <- sampler_chain(target$sampler, at, plan, bind_calls(draws), stats,
                       init)
  if (!is.null(plan$ess)) out$iterations <- at$iter_done
  out
}

# The rows of every call, in order. Burn-in calls keep none; without
# sampling calls the result is the empty matrix of the last call.
bind_calls <- function(pieces) {
  kept <- Filter(nrow, pieces)
  if (length(kept) == 0L) {
    pieces[[length(pieces)]]
  } else if (length(kept) == 1L) {
    kept[[1L]]
  } else {
    do.call(rbind, kept)
  }
}
