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
                         prior_prec, rwm_settings(prop_chol),
                         routine = routine)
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

# Validates the run lengths and fixes the chunk length. Burn-in calls take
# up to `chunk` iterations each; sampling calls a multiple of `thin`, so that
# every call keeps the states a single call would keep.
run_plan <- function(burn_in, n_iter, thin, chunk, routine) {
  check_args(routine, schedule_kinds)
  # As the sampler routines take it, a thin below 1 counts as 1.
  if (!is.na(thin) && thin != round(thin)) {
    kavro_stop("thin must be a whole number", fun = routine)
  }
  thin <- max(1L, suppressWarnings(as.integer(thin)), na.rm = TRUE)
  counts <- list(burn_in = burn_in, n_iter = n_iter)
  for (name in names(counts)) {
    v <- suppressWarnings(as.integer(counts[[name]]))
    if (is.na(v) || v < 0L || v != counts[[name]]) {
      kavro_stop(sprintf("%s must be a count >= 0", name), fun = routine)
    }
    counts[[name]] <- v
  }
  if (is.null(chunk)) {
    chunk <- max(1, (counts$burn_in + counts$n_iter) %/% 100)
  }
  check_scalar(chunk, "chunk", routine)
  chunk <- suppressWarnings(as.integer(chunk))
  if (is.na(chunk)) {
    kavro_stop("chunk must be a count", fun = routine)
  }
  list(burn_in = counts$burn_in, n_iter = counts$n_iter, thin = thin,
       chunk = max(1L, chunk),
       sample_chunk = max(thin, (chunk %/% thin) * thin))
}

check_path <- function(path, routine) {
  if (!is.null(path) &&
      !(is.character(path) && length(path) == 1L && !is.na(path) &&
        nzchar(path))) {
    kavro_stop("checkpoint must be NULL or a directory path", fun = routine)
  }
}


# A text progress bar over `total` iterations, closed when the caller
# returns. Returns tick(n), which moves it on by n iterations.
progress_ticker <- function(total) {
  bar <- utils::txtProgressBar(min = 0, max = max(1, total), style = 3)
  do.call(on.exit, list(substitute(close(b), list(b = bar)), add = TRUE),
          envir = parent.frame())
  done <- 0
  function(n) {
    done <<- done + n
    utils::setTxtProgressBar(bar, done)
  }
}

# One call of the target's sampler from `state`: b burn-in and n sampling
# iterations. Returns the call's draws, its final state and its `count`:
# of accepted proposals (random walk), or for NUTS 0 (the accept sum is
# the state's last value) and the numbers of divergent iterations, of
# iterations at the largest depth and of leapfrog steps, over all its
# sampling iterations; for NUTS also its kept iterations' statistics and
# its step size.
sampler_step <- function(target, thin) {
  s <- target$sampler
  routine <- switch(s$kind, rwm = "cpp_rwm_adjpl", nuts = "cpp_nuts_adjpl")
  call <- switch(s$kind,
    rwm = function(state, b, n) {
      out <- .cpp_rwm_adjpl(target$X, target$y, target$w, target$W,
                            target$center, target$offset, target$scale,
                            target$prior_mean, target$prior_prec, state,
                            s$prop_chol, b, n, thin)
      # accept is the count over n, so this recovers the count exactly.
      out$count <- if (n > 0L) round(out$accept * n) else 0
      out
    },
    nuts = function(state, b, n) {
      out <- .cpp_nuts_adjpl(target$X, target$y, target$w, target$W,
                             target$center, target$offset, target$scale,
                             target$prior_mean, target$prior_prec, s$mode,
                             s$metric_chol, state, s$control, b, n, thin)
      # The accept statistics are summed in the state (its last value,
      # continued by each call), so the first count is left at 0; then the
      # counts of the routine's totals.
      out$count <- c(0, out$totals)
      out
    })
  function(state, b, n) {
    tryCatch(call(state, b, n), error = function(e) {
      msg <- conditionMessage(e)
      if (!grepl(routine, msg, fixed = TRUE)) {
        msg <- sprintf("%s (%s)", msg, routine)
      }
      stop(errorCondition(msg, class = c("kavro_error_sampler",
                                         "kavro_error"), call = NULL))
    })
  }
}

# Runs one chain as a sequence of sampler calls, saving after each call
# when `checkpoint` is a path and starting from what it holds. `tick(n)` is
# told of every n iterations run (or found done).
chain_run <- function(target, init, plan, checkpoint = NULL, key = NULL,
                      tick = NULL) {
  step <- sampler_step(target, plan$thin)
  saved <- if (!is.null(checkpoint)) checkpoint_load(checkpoint, key)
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
  # For the tests only: a function(checkpoint, call number) run after each
  # save, so that a test can kill the process at a known point.
  hook <- getOption("kavro.checkpoint_hook")
  repeat {
    burn_left <- plan$burn_in - at$burn_done
    iter_left <- plan$n_iter - at$iter_done
    if (n_calls > 0L && burn_left == 0L && iter_left == 0L) break
    if (burn_left > 0L) {
      b <- min(plan$chunk, burn_left)
      n <- 0L
    } else {
      b <- 0L
      n <- min(plan$sample_chunk, iter_left)
    }
    piece <- step(at$last, b, n)
    at$burn_done <- at$burn_done + b
    at$iter_done <- at$iter_done + n
    at$n_acc <- at$n_acc + piece$count
    at$last <- piece$last
    if (!is.null(piece$step_size)) at$step_size <- piece$step_size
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
  draws <- bind_calls(draws)
  if (target$sampler$kind == "rwm") {
    accept <- if (plan$n_iter >= 1L) at$n_acc / plan$n_iter else NA_real_
    return(structure(list(draws = draws, accept = accept, last = at$last,
                          burn_in = plan$burn_in, thin = plan$thin),
                     class = "kavro_chain"))
  }
  # The NUTS chain: the statistics of its kept iterations, its totals and
  # mean accept statistic over all sampling iterations, and the step size
  # it sampled with.
  stats <- bind_calls(stats)
  totals <- if (length(at$n_acc) == 4L) at$n_acc else c(0, 0, 0, 0)
  # The chain's accept sum, carried exactly from call to call in its state.
  totals[1L] <- at$last[length(at$last)]
  totals <- stats::setNames(c(plan$n_iter, totals),
                            c("iterations", "accept_sum", "divergent",
                              "max_depth_hits", "leapfrog"))
  accept <- if (plan$n_iter >= 1L) totals[["accept_sum"]] / plan$n_iter else
    NA_real_
  structure(list(draws = draws, accept = accept, last = at$last,
                 burn_in = plan$burn_in, thin = plan$thin, stats = stats,
                 step_size = at$step_size, totals = totals),
            class = "kavro_chain")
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
