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
  plan <- run_plan(burn_in, n_iter, thin, chunk, "rwm_chain")
  check_path(checkpoint, "rwm_chain")
  data <- list(X = X, y = y, w = w, W = W, center = center, offset = offset,
               scale = scale, prior_mean = prior_mean,
               prior_prec = prior_prec, prop_chol = prop_chol)
  key <- NULL
  if (!is.null(checkpoint)) {
    start <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      get(".Random.seed", envir = globalenv())
    }
    key <- chain_key(inputs_digest(data, plan), init, start)
    checkpoint_check(checkpoint, key)
  }
  tick <- NULL
  if (isTRUE(progress)) {
    bar <- utils::txtProgressBar(min = 0,
                                 max = max(1, plan$burn_in + plan$n_iter),
                                 style = 3)
    on.exit(close(bar), add = TRUE)
    done <- 0
    tick <- function(n) {
      done <<- done + n
      utils::setTxtProgressBar(bar, done)
    }
  }
  chain_run(data, init, plan, checkpoint, key, tick)
}

#' Several chains in parallel, reproducible from one seed
#'
#' Runs one [rwm_chain()] per row of `inits`, each on its own
#' `"L'Ecuyer-CMRG"` stream ([parallel::nextRNGStream()]) derived from
#' `seed`, one chain per task, in this process, in forked processes through
#' [parallel::mclapply()], or on a cluster made with
#' [parallel::makeCluster()] (whose workers must have Kavro installed). The
#' chains depend only on `seed`, not on the number of cores or workers. The
#' caller's random-number kind and state are restored afterwards, whether
#' the call returns or fails.
#'
#' The call returns every chain or fails. When chains fail, the error comes
#' once every chain has ended, one line a failed chain, such as
#' `chain 2 failed: initial value has non-finite log density (cpp_rwm_adjpl)`
#' or, when the process running it ended without an answer,
#' `chain 1 failed: its worker process died (killed, or out of memory)`. The
#' error has class `"kavro_chains_error"` and the numbers of the failed
#' chains in its element `chains`. Chains not yet started when every worker
#' of a cluster has died fail with `not started: every worker of the cluster
#' died`. A worker that died is not used again, but it stays in `cl`: stop
#' the cluster and make a new one. On clusters other than the socket
#' clusters of [parallel::makeCluster()], a lost worker fails every chain
#' whose result had not been collected.
#'
#' With `checkpoint`, every chain saves its run as [rwm_chain()] does, into
#' the directory `chain-k` under `checkpoint` for the chain in row `k`; the
#' digest of its inputs covers the data, the prior, the proposal, its row of
#' `inits`, the run lengths and its stream (so `seed`). Calling again with
#' the same inputs resumes the unfinished chains and returns the finished
#' ones as they are; with a default `seed`, call [set.seed()] as before the
#' first call. On a cluster of several machines `checkpoint` must be a path
#' on a file system that every worker shares, and that they see under the
#' same name. Delete the directory once the result is safe.
#'
#' @inheritParams rwm_chain
#' @param inits Matrix of initial states, one chain per row.
#' @param seed Integer seed of the streams. By default one is drawn from the
#'   caller's generator, so [set.seed()] before the call reproduces it.
#' @param cores Number of processes for [parallel::mclapply()] (1 on Windows).
#' @param cl A cluster from [parallel::makeCluster()]; when given, `cores`
#'   is ignored.
#' @param progress Report progress: one bar over all chains when they run in
#'   this process, a message as each chain ends otherwise (from the forked
#'   processes with `cores > 1`). On by default in interactive sessions.
#' @param checkpoint `NULL`, or the path of a directory holding one
#'   checkpoint directory a chain.
#' @return A list of `"kavro_chain"` objects, one per row of `inits`.
#' @export
rwm_chains <- function(X, y, w, W, center, offset, scale, prior_mean,
                       prior_prec, inits, prop_chol, burn_in, n_iter,
                       thin = 1L, seed = NULL, cores = 1L, cl = NULL,
                       progress = interactive(), checkpoint = NULL,
                       chunk = NULL) {
  routine <- "rwm_chains"
  check_matrix(inits, "inits", routine)
  check_scalar(cores, "cores", routine)
  plan <- run_plan(burn_in, n_iter, thin, chunk, routine)
  check_path(checkpoint, routine)
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    stop("cl must be a cluster from parallel::makeCluster in rwm_chains",
         call. = FALSE)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  n_chains <- nrow(inits)
  data <- list(X = X, y = y, w = w, W = W, center = center, offset = offset,
               scale = scale, prior_mean = prior_mean,
               prior_prec = prior_prec, prop_chol = prop_chol)
  job <- list(data = data, inits = inits, plan = plan,
              streams = chain_streams(n_chains, seed), dirs = NULL,
              keys = NULL)
  if (!is.null(checkpoint) && n_chains > 0L) {
    common <- inputs_digest(data, plan)
    job$dirs <- file.path(checkpoint, sprintf("chain-%d", seq_len(n_chains)))
    job$keys <- vapply(seq_len(n_chains), function(k) {
      chain_key(common, inits[k, ], job$streams[[k]])
    }, "")
    for (k in seq_len(n_chains)) checkpoint_check(job$dirs[k], job$keys[k])
  }
  show <- isTRUE(progress)
  idx <- seq_len(n_chains)
  local <- is.null(cl) &&
    !(isTRUE(cores >= 2) && .Platform$OS.type != "windows")
  tick <- NULL
  if (show && local && n_chains > 0L) {
    total <- n_chains * (plan$burn_in + plan$n_iter)
    bar <- utils::txtProgressBar(min = 0, max = max(1, total), style = 3)
    on.exit(close(bar), add = TRUE)
    done <- 0
    tick <- function(n) {
      done <<- done + n
      utils::setTxtProgressBar(bar, done)
    }
  }
  results <- with_saved_rng({
    if (!is.null(cl)) {
      done <- if (show) function(k) message(chain_done(k, n_chains))
      cluster_run(cl, idx, chain_task, job, done)
    } else if (!local) {
      # One chain per forked process, so that a process that dies takes
      # only its own chain with it.
      if (show) job$announce <- n_chains
      task <- function(k) chain_task(k, job)
      withCallingHandlers(
        parallel::mclapply(idx, task, mc.cores = cores, mc.set.seed = FALSE,
                           mc.preschedule = FALSE),
        warning = function(w) {
          if (grepl("did not deliver|resulted in an error",
                    conditionMessage(w))) {
            invokeRestart("muffleWarning")
          }
        })
    } else {
      lapply(idx, chain_task, job = job, tick = tick)
    }
  })
  chains_or_error(results, n_chains)
}

# Validates the run lengths and fixes the chunk length. Burn-in calls take
# up to `chunk` iterations each; sampling calls a multiple of `thin`, so that
# every call keeps the states a single call would keep.
run_plan <- function(burn_in, n_iter, thin, chunk, routine) {
  check_scalar(burn_in, "burn_in", routine)
  check_scalar(n_iter, "n_iter", routine)
  check_scalar(thin, "thin", routine)
  thin <- max(1L, suppressWarnings(as.integer(thin)), na.rm = TRUE)
  counts <- list(burn_in = burn_in, n_iter = n_iter)
  for (name in names(counts)) {
    v <- suppressWarnings(as.integer(counts[[name]]))
    if (is.na(v) || v < 0L) {
      stop(sprintf("%s must be a count >= 0 in %s", name, routine),
           call. = FALSE)
    }
    counts[[name]] <- v
  }
  if (is.null(chunk)) {
    chunk <- max(1, (counts$burn_in + counts$n_iter) %/% 100)
  }
  check_scalar(chunk, "chunk", routine)
  chunk <- suppressWarnings(as.integer(chunk))
  if (is.na(chunk)) {
    stop(sprintf("chunk must be a count in %s", routine), call. = FALSE)
  }
  list(burn_in = counts$burn_in, n_iter = counts$n_iter, thin = thin,
       chunk = max(1L, chunk),
       sample_chunk = max(thin, (chunk %/% thin) * thin))
}

check_path <- function(path, routine) {
  if (!is.null(path) &&
      !(is.character(path) && length(path) == 1L && !is.na(path) &&
        nzchar(path))) {
    stop(sprintf("checkpoint must be NULL or a directory path in %s",
                 routine), call. = FALSE)
  }
}

# Runs one chain as a sequence of cpp_rwm_adjpl() calls, saving after each
# call when `checkpoint` is a path and starting from what it holds.
# `tick(n)` is told of every n iterations run (or found done).
chain_run <- function(data, init, plan, checkpoint = NULL, key = NULL,
                      tick = NULL) {
  thin <- plan$thin
  step <- function(state, b, n) {
    tryCatch(
      cpp_rwm_adjpl(data$X, data$y, data$w, data$W, data$center,
                    data$offset, data$scale, data$prior_mean,
                    data$prior_prec, state, data$prop_chol, b, n, thin),
      error = function(e) {
        msg <- conditionMessage(e)
        if (!grepl("cpp_rwm_adjpl", msg, fixed = TRUE)) {
          msg <- paste0(msg, " (cpp_rwm_adjpl)")
        }
        stop(msg, call. = FALSE)
      })
  }
  saved <- if (!is.null(checkpoint)) checkpoint_load(checkpoint, key)
  if (is.null(saved)) {
    at <- list(burn_done = 0L, iter_done = 0L, n_acc = 0, last = init)
    draws <- list()
    n_calls <- 0L
  } else {
    at <- saved$at
    draws <- saved$draws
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
    # accept is the count over n, so this recovers the count exactly.
    if (n > 0L) at$n_acc <- at$n_acc + round(piece$accept * n)
    at$last <- piece$last
    n_calls <- n_calls + 1L
    draws[[n_calls]] <- piece$draws
    if (!is.null(checkpoint)) {
      checkpoint_save(checkpoint, key, n_calls, at, piece$draws,
                      get(".Random.seed", envir = globalenv()))
      if (is.function(hook)) hook(checkpoint, n_calls)
    }
    if (!is.null(tick)) tick(b + n)
  }
  # Burn-in calls keep no draws; without sampling calls the draws are the
  # empty matrix of the last call.
  kept <- Filter(nrow, draws)
  draws <- if (length(kept) == 0L) {
    draws[[n_calls]]
  } else if (length(kept) == 1L) {
    kept[[1L]]
  } else {
    do.call(rbind, kept)
  }
  accept <- if (plan$n_iter >= 1L) at$n_acc / plan$n_iter else NA_real_
  structure(list(draws = draws, accept = accept, last = at$last,
                 burn_in = plan$burn_in, thin = thin),
            class = "kavro_chain")
}

# Chain k of rwm_chains() on its stream. Errors become a value, so that the
# caller learns which chain failed and why, whatever ran it.
chain_task <- function(k, job, tick = NULL) {
  run <- function() {
    old <- RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    on.exit(suppressWarnings(RNGkind(old[1L], old[2L], old[3L])))
    assign(".Random.seed", job$streams[[k]], envir = globalenv())
    chain_run(job$data, job$inits[k, ], job$plan, job$dirs[k],
              job$keys[k], tick)
  }
  out <- tryCatch(run(), error = function(e) chain_failure(conditionMessage(e)))
  if (!is.null(job$announce) && inherits(out, "kavro_chain")) {
    message(chain_done(k, job$announce))
  }
  out
}

chain_failure <- function(why) structure(list(message = why),
                                         class = "kavro_failure")

chain_done <- function(k, n) sprintf("chain %d of %d finished", k, n)

worker_died <- "its worker process died (killed, or out of memory)"

# The chains, or one error naming every chain that did not return one.
chains_or_error <- function(results, n_chains) {
  lines <- character(0)
  failed <- integer(0)
  for (k in seq_len(n_chains)) {
    r <- if (k <= length(results)) results[[k]]
    if (inherits(r, "kavro_chain")) next
    why <- if (inherits(r, "kavro_failure")) {
      r$message
    } else if (is.null(r)) {
      worker_died
    } else if (inherits(r, "try-error")) {
      cond <- attr(r, "condition")
      if (inherits(cond, "condition")) conditionMessage(cond) else
        sub("\n$", "", as.character(r))
    } else {
      "it returned no chain"
    }
    failed <- c(failed, k)
    lines <- c(lines, sprintf("chain %d failed: %s", k, why))
  }
  if (length(failed)) {
    stop(structure(class = c("kavro_chains_error", "error", "condition"),
                   list(message = paste(lines, collapse = "\n"), call = NULL,
                        chains = failed)))
  }
  results
}

# One task a chain on cluster `cl`, each sent to the next free worker. On
# the socket clusters of parallel::makeCluster() the results are read
# worker by worker, so a worker whose connection breaks fails only the
# chain it was running; the others are collected and the worker is not
# given another chain. done(k) is called as chain k comes back.
cluster_run <- function(cl, idx, fun, job, done = NULL) {
  n <- length(idx)
  results <- vector("list", n)
  if (n == 0L) return(results)
  socket <- inherits(cl, "SOCKcluster") &&
    all(vapply(cl, function(node) inherits(node$con, "connection"), NA))
  if (!socket) {
    out <- tryCatch(parallel::clusterApplyLB(cl, idx, fun, job = job),
                    error = function(e) {
                      chain_failure(paste("the cluster failed:",
                                          conditionMessage(e)))
                    })
    if (inherits(out, "kavro_failure")) return(rep(list(out), n))
    if (!is.null(done)) lapply(idx, done)
    return(out)
  }
  # The request and the answer of parallel's socket workers: an "EXEC"
  # message with the function, its arguments and a tag, answered by a
  # "VALUE" message that carries the tag back.
  send <- function(node, k) {
    msg <- list(type = "EXEC",
                data = list(fun = fun, args = list(k, job), return = TRUE,
                            tag = k),
                tag = NULL)
    xdr <- !inherits(cl[[node]], "SOCK0node")
    tryCatch({
      serialize(msg, cl[[node]]$con, xdr = xdr)
      TRUE
    }, error = function(e) FALSE)
  }
  live <- rep(TRUE, length(cl))
  running <- rep(NA_integer_, length(cl))
  queue <- idx
  repeat {
    for (node in which(live & is.na(running))) {
      if (!length(queue)) break
      if (send(node, queue[1L])) {
        running[node] <- queue[1L]
        queue <- queue[-1L]
      } else {
        live[node] <- FALSE
      }
    }
    busy <- which(!is.na(running))
    if (!length(busy)) break
    ready <- socketSelect(lapply(cl[busy], `[[`, "con"), timeout = 1)
    for (node in busy[ready]) {
      k <- running[node]
      running[node] <- NA_integer_
      msg <- tryCatch(unserialize(cl[[node]]$con), error = function(e) NULL)
      if (is.null(msg)) {
        # The connection broke: the worker is gone, with chain k.
        live[node] <- FALSE
        results[k] <- list(NULL)
        next
      }
      value <- msg$value
      if (!isTRUE(msg$success)) {
        value <- chain_failure(sub("\n$", "", as.character(value)))
      }
      results[[k]] <- value
      if (!is.null(done) && inherits(value, "kavro_chain")) done(k)
    }
  }
  for (k in queue) {
    results[[k]] <- chain_failure(
      "not started: every worker of the cluster died")
  }
  results
}

# One "L'Ecuyer-CMRG" stream per chain: the first from set.seed(seed), each
# further one the next stream of the one before. Normal deviates by
# inversion whatever the caller's kind: it keeps no state outside
# .Random.seed (Box-Muller does), so chunks and checkpoints stay exact.
chain_streams <- function(n_chains, seed) {
  with_saved_rng({
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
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
    # Putting back sample.kind = "Rounding" warns each time; the caller
    # chose it, so it is put back quietly.
    suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
    if (had_seed) {
      assign(".Random.seed", seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  expr
}

# ---- Checkpoints ----------------------------------------------------------
#
# A checkpoint directory holds KEY, one line "kavro-checkpoint 1 <digest of
# the inputs>", and one file a call, part-<call number>-<md5 of the file>.rds,
# each a list with the format tag, the key, the call number, the counts and
# state after the call (`at`), the generator's state after it (`seed`) and
# the call's draws. Files are written under a temporary name in the same
# directory and renamed into place.

checkpoint_format <- "kavro-checkpoint 1"
part_pattern <- "^part-([0-9]{6,})-([0-9a-f]{32})\\.rds$"

# MD5 of a sequence of values: each written with its type and dimensions,
# atomic vectors as their bytes, anything else serialized.
digest_values <- function(values) {
  f <- tempfile("kavro-digest-")
  con <- file(f, "wb")
  on.exit(unlink(f))
  tryCatch({
    for (v in values) {
      if (is.null(v)) {
        writeBin("NULL", con)
      } else if (is.atomic(v) && !is.character(v) && !is.complex(v)) {
        writeBin(c(typeof(v), class(v)), con)
        writeBin(as.double(c(length(dim(v)), dim(v), length(v))), con)
        # writeBin takes no attributes (so no dim) and at most 2^31 - 1
        # bytes a call: slices of 2^20 elements, copied one at a time.
        step <- 2^20
        start <- 1
        while (start <= length(v)) {
          end <- min(length(v), start + step - 1)
          writeBin(v[start:end], con)
          start <- end + 1
        }
      } else {
        writeBin(serialize(v, NULL, version = 2L), con)
      }
    }
  }, finally = close(con))
  unname(tools::md5sum(f))
}

inputs_digest <- function(data, plan) {
  digest_values(c(unname(data),
                  list(plan$burn_in, plan$n_iter, plan$thin)))
}

chain_key <- function(inputs, init, seed) {
  digest_values(list(inputs, init, seed))
}

# Refuses a checkpoint directory made for other inputs, or one that is not
# a checkpoint at all; reads the key only.
checkpoint_check <- function(dir, key) {
  if (!file.exists(dir)) return(invisible(FALSE))
  if (!dir.exists(dir)) {
    stop(sprintf("checkpoint '%s' is a file, not a directory", dir),
         call. = FALSE)
  }
  key_file <- file.path(dir, "KEY")
  if (!file.exists(key_file)) {
    left <- grep("^\\.tmp-", list.files(dir, all.files = TRUE,
                                        no.. = TRUE), value = TRUE,
                 invert = TRUE)
    if (length(left)) {
      stop(sprintf(paste("checkpoint '%s' holds other files and no Kavro",
                         "checkpoint; give an empty or new directory"), dir),
           call. = FALSE)
    }
    return(invisible(FALSE))
  }
  # A key without any saved call holds nothing to resume: a run whose first
  # call failed (bad input), or was stopped, leaves such a directory.
  if (!length(grep(part_pattern, list.files(dir)))) return(invisible(FALSE))
  line <- tryCatch(readLines(key_file, warn = FALSE),
                   error = function(e) character(0))
  if (length(line) != 1L ||
      !grepl(paste0("^", checkpoint_format, " [0-9a-f]{32}$"), line)) {
    checkpoint_corrupt(dir, "its KEY file is damaged")
  }
  if (!identical(sub(".* ", "", line), key)) {
    stop(sprintf(paste("checkpoint '%s' was made for other inputs (data,",
                       "prior, proposal, initial state, run lengths, or",
                       "starting generator state or seed); delete it or",
                       "give another path"), dir), call. = FALSE)
  }
  invisible(TRUE)
}

checkpoint_corrupt <- function(dir, why) {
  stop(sprintf(paste("checkpoint '%s' is truncated or corrupt (%s); delete",
                     "it to start again"), dir, why), call. = FALSE)
}

# Atomic write: a temporary file in the same directory, then a rename.
write_atomic <- function(dir, name, write) {
  tmp <- file.path(dir, sprintf(".tmp-%d-%s", Sys.getpid(), name))
  on.exit(if (file.exists(tmp)) unlink(tmp))
  write(tmp)
  if (!file.rename(tmp, file.path(dir, name))) {
    stop(sprintf("cannot write to checkpoint '%s'", dir), call. = FALSE)
  }
  invisible(file.path(dir, name))
}

checkpoint_start <- function(dir, key) {
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE) &&
      !dir.exists(dir)) {
    stop(sprintf("cannot create checkpoint '%s'", dir), call. = FALSE)
  }
  write_atomic(dir, "KEY", function(f) {
    writeLines(paste(checkpoint_format, key), f)
  })
}

checkpoint_save <- function(dir, key, i, at, draws, seed) {
  if (i == 1L) checkpoint_start(dir, key)
  part <- list(format = checkpoint_format, key = key, call = i, at = at,
               seed = seed, draws = draws)
  tmp <- file.path(dir, sprintf(".tmp-%d-part", Sys.getpid()))
  on.exit(if (file.exists(tmp)) unlink(tmp))
  saveRDS(part, tmp, compress = FALSE)
  final <- file.path(dir, sprintf("part-%06d-%s.rds", i,
                                  unname(tools::md5sum(tmp))))
  if (!file.rename(tmp, final)) {
    stop(sprintf("cannot write to checkpoint '%s'", dir), call. = FALSE)
  }
  invisible(final)
}

# The saved run: NULL for a new one, else the counts and state after the
# last saved call, the generator's state then and the draws of every call.
checkpoint_load <- function(dir, key) {
  if (!checkpoint_check(dir, key)) return(NULL)
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  unlink(file.path(dir, grep("^\\.tmp-", files, value = TRUE)))
  parts <- grep(part_pattern, files, value = TRUE)
  if (!length(parts)) return(NULL)
  number <- as.integer(sub(part_pattern, "\\1", parts))
  parts <- parts[order(number)]
  number <- sort(number)
  if (!identical(number, seq_along(parts))) {
    checkpoint_corrupt(dir, "a part is missing")
  }
  draws <- vector("list", length(parts))
  at <- NULL
  seed <- NULL
  for (i in seq_along(parts)) {
    f <- file.path(dir, parts[i])
    if (!identical(unname(tools::md5sum(f)), sub(part_pattern, "\\2",
                                                 parts[i]))) {
      checkpoint_corrupt(dir, paste(parts[i], "does not match its checksum"))
    }
    part <- tryCatch(readRDS(f), error = function(e) NULL)
    ok <- is.list(part) && identical(part$format, checkpoint_format) &&
      identical(part$key, key) && identical(part$call, i) &&
      is.list(part$at) && is.matrix(part$draws) && is.integer(part$seed)
    if (!ok) checkpoint_corrupt(dir, paste(parts[i], "cannot be read"))
    if (!is.null(at) && (part$at$burn_done < at$burn_done ||
                         part$at$iter_done < at$iter_done)) {
      checkpoint_corrupt(dir, paste(parts[i], "goes backwards"))
    }
    at <- part$at
    seed <- part$seed
    draws[[i]] <- part$draws
  }
  list(at = at, seed = seed, draws = draws)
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
