# Several chains at once: in this process, in forked processes or on a
# cluster, each on its own stream of one seed, every failure named by chain.

#' Several chains in parallel, reproducible from one seed
#'
#' Runs one [rwm_chain()] per row of `inits`, each on its own
#' `"L'Ecuyer-CMRG"` stream ([parallel::nextRNGStream()]) derived from
#' `seed`, one chain per task, in this process, in forked processes (one a
#' core, each taking the next chain not yet taken), or on a cluster made with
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
#' @param cores Number of forked processes (1 on Windows).
#' @param cl A cluster from [parallel::makeCluster()]; when given, `cores`
#'   is ignored.
#' @param future Run the chains as futures under the current
#'   [future::plan()] (multisession, cluster, or a scheduler through
#'   future.batchtools), one future a chain; the draws are those of
#'   `cores = 1`. `cores` and `cl` are then ignored. Needs the future
#'   package, and Kavro wherever the plan runs futures.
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
                       chunk = NULL, future = FALSE) {
  routine <- "rwm_chains"
  make_target <- function() {
    kavro_target(X, y, w, W, center, offset, scale, prior_mean, prior_prec,
                 rwm_sampler(prop_chol), routine = routine)
  }
  chains_of(make_target, if (is.matrix(X)) ncol(X), inits, burn_in, n_iter,
            thin, seed, cores, cl, progress, checkpoint, chunk, future,
            routine)
}

check_cluster <- function(cl, routine) {
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    kavro_stop("cl must be a cluster from parallel::makeCluster",
               fun = routine)
  }
}

# The chains of `target` from the rows of `inits`, on the streams of
# `seed`, with checkpoints under `checkpoint`; every chain or one error. A
# run to an ESS target (plan$ess) goes in rounds: every chain runs to the
# schedule's next point, and the run stops at the first point where the
# pooled chains reach the number (or at n_iter). Each round starts the
# chains again from the states the last one ended with (on forked
# processes, fresh ones), so that where a chain runs never changes its
# draws. The result has the attribute "reached" for such a run.
run_chains <- function(target, inits, plan, seed, cores = 1L, cl = NULL,
                       progress = FALSE, checkpoint = NULL, future = FALSE) {
  n_chains <- nrow(inits)
  job <- list(target = target, inits = inits, plan = plan,
              streams = chain_streams(n_chains, seed), dirs = NULL,
              keys = NULL)
  if (!is.null(checkpoint) && n_chains > 0L) {
    common <- inputs_digest(target, plan)
    job$dirs <- file.path(checkpoint, sprintf("chain-%d", seq_len(n_chains)))
    job$keys <- vapply(seq_len(n_chains), function(k) {
      chain_key(common, sampler_key_state(target$sampler, inits[k, ]),
                job$streams[[k]])
    }, "")
    formats <- checkpoint_formats_for(plan)
    for (k in seq_len(n_chains)) {
      checkpoint_check(job$dirs[k], job$keys[k], formats)
    }
  }
  if (!is.null(cl)) check_workers(cl)
  if (future) check_future()
  show <- isTRUE(progress)
  local <- !future && is.null(cl) &&
    !(isTRUE(cores >= 2) && .Platform$OS.type != "windows")
  tick <- if (show && local && n_chains > 0L) {
    progress_ticker(n_chains * (plan$burn_in + plan$n_iter))
  }
  dispatch <- function(job, idx) {
    # A chain that ends a round has not finished: only whole runs say so.
    announce <- show && is.null(job$until)
    with_saved_rng({
      if (future) {
        future_run(idx, job,
                   if (announce) function(k) message(chain_done(k, n_chains)))
      } else if (!is.null(cl)) {
        done <- if (announce) function(k) message(chain_done(k, n_chains))
        cluster_run(cl, idx, chain_task, job, done)
      } else if (!local) {
        if (announce) job$announce <- n_chains
        forked_run(idx, job, cores)
      } else {
        lapply(idx, chain_task, job = job, tick = tick)
      }
    })
  }
  idx <- seq_len(n_chains)
  if (is.null(plan$ess) || n_chains == 0L) {
    return(chains_or_error(dispatch(job, idx), n_chains))
  }
  states <- vector("list", n_chains)
  for (point in plan$ess$at) {
    job$until <- point
    job$saved <- states
    # Chains a resumed checkpoint holds at or past this point need no run.
    todo <- idx[vapply(states, function(st) {
      is.null(st) || st$at$iter_done < point
    }, NA)]
    if (length(todo)) {
      got <- chains_or_error(dispatch(job, todo), length(todo), todo)
      states[todo] <- got
    }
    kept <- point %/% plan$thin
    reached <- ess_reached(pooled_kept(states, kept), plan$ess$need)
    if (show && !local) {
      message(sprintf("%d chains at %d of at most %d iterations: ESS %s",
                      n_chains, point, plan$n_iter,
                      if (reached) "reached" else "not yet reached"))
    }
    if (reached || point >= plan$n_iter) break
  }
  out <- lapply(idx, function(k) {
    st <- states[[k]]
    if (st$at$iter_done != point) {
      checkpoint_error(sprintf(paste(
        "chain %d's checkpoint ran to %d iterations, past the point %d",
        "where the chains stopped"), k, st$at$iter_done, point))
    }
    chain_result_of(target, st$at, plan, st$draws, st$stats, inits[k, ])
  })
  structure(out, reached = reached)
}

# The first `kept` draws of each chain's state, as an array of iterations x
# chains x coefficients.
pooled_kept <- function(states, kept) {
  first <- bind_calls(states[[1L]]$draws)
  out <- array(NA_real_, c(kept, length(states), ncol(first)))
  for (k in seq_along(states)) {
    d <- if (k == 1L) first else bind_calls(states[[k]]$draws)
    out[, k, ] <- d[seq_len(kept), , drop = FALSE]
  }
  out
}

# The chains run Kavro's code on the workers: every worker must have it.
check_workers <- function(cl) {
  probe <- function() requireNamespace("Kavro", quietly = TRUE)
  # Sent without this namespace, which a worker lacking Kavro cannot load.
  environment(probe) <- globalenv()
  has <- tryCatch(vapply(parallel::clusterCall(cl, probe), isTRUE, NA),
                  error = function(e) e)
  if (inherits(has, "error")) {
    kavro_stop("a worker of cl did not answer (it may have died)", fun = NULL,
               parent = has,
               hint = "stop the cluster and make a new one")
  }
  if (all(has %in% TRUE)) return(invisible())
  where <- vapply(seq_along(cl), function(i) {
    host <- cl[[i]]$host
    if (is.null(host)) as.character(i) else sprintf("%d (%s)", i, host)
  }, "")
  lib <- dirname(find.package("Kavro"))
  kavro_stop(sprintf("Kavro cannot be loaded on worker%s %s of cl",
                     if (sum(!has %in% TRUE) > 1L) "s" else "",
                     paste(where[!has %in% TRUE], collapse = ", ")),
             fun = NULL, hint = sprintf(paste(
               "install it there, or give the workers the library that has",
               "it: parallel::clusterCall(cl, .libPaths, \"%s\")"), lib))
}

# Chain k of rwm_chains() on its stream. Errors become a value, so that the
# caller learns which chain failed and why, whatever ran it.
chain_task <- function(k, job, tick = NULL) {
  run <- function() {
    old <- RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    on.exit(suppressWarnings(RNGkind(old[1L], old[2L], old[3L])))
    assign(".Random.seed", job$streams[[k]], envir = globalenv())
    chain_run(job$target, job$inits[k, ], job$plan, job$dirs[k],
              job$keys[k], tick, saved = job$saved[[k]], until = job$until)
  }
  out <- tryCatch(run(), error = function(e) {
    chain_failure(conditionMessage(e), e)
  })
  if (!is.null(job$announce) && inherits(out, "kavro_chain")) {
    message(chain_done(k, job$announce))
  }
  out
}

# A chain that failed: why, and the condition that said so.
chain_failure <- function(why, condition = NULL) {
  structure(list(message = why, condition = condition),
            class = "kavro_failure")
}

chain_done <- function(k, n) sprintf("chain %d of %d finished", k, n)

worker_died <- "its worker process died (killed, or out of memory)"

# The chains, or one error naming every chain that did not return one. The
# error keeps the failed chains' conditions (`conditions`, the first as its
# parent) and the classes of their kinds, so that a caller can catch
# "kavro_error_sampler" as well as "kavro_chains_error".
chains_or_error <- function(results, n_chains, ids = seq_len(n_chains)) {
  lines <- character(0)
  failed <- integer(0)
  conds <- list()
  for (k in seq_len(n_chains)) {
    r <- if (k <= length(results)) results[[k]]
    if (inherits(r, "kavro_chain")) next
    cond <- NULL
    why <- if (inherits(r, "kavro_failure")) {
      cond <- r$condition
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
    failed <- c(failed, ids[k])
    lines <- c(lines, sprintf("chain %d failed: %s", ids[k], why))
    if (inherits(cond, "condition")) conds[[as.character(ids[k])]] <- cond
  }
  if (length(failed)) {
    kinds <- grep("^kavro_error_", unlist(lapply(conds, class)), value = TRUE)
    kavro_stop(paste(lines, collapse = "\n"), kind = NULL, fun = NULL,
               classes = c("kavro_chains_error", kinds), chains = failed,
               conditions = conds,
               cause = if (length(conds)) conds[[1L]])
  }
  results
}

# One task a chain on cluster `cl`, each sent to the next free worker. On
# the socket clusters of parallel::makeCluster() whose workers answer as
# socket_run() expects (socket.R), a worker whose connection breaks fails
# only the chain it was running; elsewhere parallel::clusterApplyLB() runs
# them, where a lost worker fails every chain whose result had not been
# collected. done(k) is called as chain k comes back.
cluster_run <- function(cl, idx, fun, job, done = NULL) {
  n <- length(idx)
  if (n == 0L) return(vector("list", n))
  if (socket_protocol_ok(cl)) return(socket_run(cl, idx, fun, job, done))
  out <- tryCatch(parallel::clusterApplyLB(cl, idx, fun, job = job),
                  error = function(e) {
                    chain_failure(paste("the cluster failed:",
                                        conditionMessage(e)), e)
                  })
  if (inherits(out, "kavro_failure")) return(rep(list(out), n))
  if (!is.null(done)) {
    lapply(idx[vapply(out, inherits, NA, "kavro_chain")], done)
  }
  out
}

# The chains as futures under the user's future::plan(), one a chain, each
# given its chain's stream as its seed (the chain sets that stream itself,
# so the draws are those of any other runner; the seed keeps future's own
# check of random-number use quiet). A future that fails, or whose worker
# dies, fails its chain alone.
future_run <- function(idx, job, done = NULL) {
  task <- chain_task
  futures <- lapply(idx, function(k) {
    tryCatch(future::future(task(k, job), seed = job$streams[[k]],
                            globals = list(task = task, job = job, k = k),
                            packages = "Kavro"),
             error = function(e) chain_failure(paste(
               "its future could not be started:", conditionMessage(e))))
  })
  lapply(seq_along(idx), function(i) {
    f <- futures[[i]]
    if (inherits(f, "kavro_failure")) return(f)
    out <- tryCatch(future::value(f), error = function(e) {
      if (inherits(e, "FutureError")) chain_failure(worker_died) else
        chain_failure(conditionMessage(e))
    })
    if (!is.null(done) && inherits(out, "kavro_chain")) done(idx[i])
    out
  })
}

# Futures run Kavro's code where the plan puts them: check, with one probe
# future, that Kavro loads there.
check_future <- function() {
  if (!requireNamespace("future", quietly = TRUE)) {
    kavro_stop("future = TRUE needs the future package", fun = NULL)
  }
  probe <- function() requireNamespace("Kavro", quietly = TRUE)
  environment(probe) <- globalenv()
  ok <- tryCatch(future::value(future::future(probe(), seed = NULL,
                                              globals = list(probe = probe))),
                 error = function(e) FALSE)
  if (!isTRUE(ok)) {
    kavro_stop("Kavro cannot be loaded where future::plan() runs futures",
               fun = NULL, hint = sprintf(paste(
                 "install it on those workers, or give them the library that",
                 "has it (\"%s\")"), dirname(find.package("Kavro"))))
  }
}

# The chains `idx` of `job` on `cores` forked processes, a list with the
# result of each chain, NULL for a chain whose process died. One process a
# core, not a chain: a forked process copies each page of the session's
# memory that it writes to, and over a chain it writes to most of them
# (bench/imh.md measures it), so a process that runs several chains pays
# that once.
# Each process takes the next chain no process has taken (its claim is a
# directory, made atomically) and writes each chain it ends to a file at
# once, so that a process that dies takes only the chain it was running
# with it, and the chains still to run go to the others; a process that
# ends sends its chains back through its pipe as well. Which process runs
# a chain does not change its draws.
forked_run <- function(idx, job, cores) {
  if (!length(idx)) return(list())
  dir <- tempfile("kavro-chains-")
  if (!dir.create(dir, showWarnings = FALSE)) {
    kavro_stop(sprintf(paste("cannot make the directory %s in which the",
                             "forked processes take their chains; is",
                             "tempdir() writable?"), dir),
               kind = "worker", fun = NULL)
  }
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- function(k, ext) file.path(dir, sprintf("chain-%d.%s", k, ext))
  parent <- Sys.getpid()
  # Each chain ended goes back through the pipe when the process ends, and
  # to a file at once for the case that it does not; a file that cannot be
  # written loses nothing while the process lives.
  worker <- function() {
    watch_parent(parent)
    out <- list()
    for (k in idx) {
      if (!dir.create(path(k, "claim"), showWarnings = FALSE)) next
      out[[as.character(k)]] <- chain_task(k, job)
      try({
        saveRDS(out[[as.character(k)]], path(k, "tmp"), compress = FALSE)
        file.rename(path(k, "tmp"), path(k, "rds"))
      }, silent = TRUE)
    }
    out
  }
  # A process that died answers nothing, which the chains' error reports.
  collect <- function() {
    withCallingHandlers(parallel::mccollect(jobs, wait = TRUE),
                        warning = function(w) {
      if (grepl("did not deliver", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
  }
  jobs <- list()
  done <- FALSE
  # Interrupted or failed: no process outlives the call.
  on.exit(if (!done && length(jobs)) {
    tools::pskill(vapply(jobs, `[[`, 0L, "pid"), tools::SIGKILL)
    collect()
  }, add = TRUE, after = FALSE)
  for (i in seq_len(min(cores, length(idx)))) {
    jobs[[i]] <- parallel::mcparallel(worker(), mc.set.seed = FALSE)
  }
  answers <- collect()
  done <- TRUE
  got <- list()
  for (a in answers) if (is.list(a)) got[names(a)] <- a
  lapply(idx, function(k) {
    key <- as.character(k)
    if (!is.null(got[[key]])) got[[key]] else if (file.exists(path(k, "rds"))) {
      readRDS(path(k, "rds"))
    }
  })
}

# Called first in a forked process: on Linux the process is then killed
# with its parent, even a parent killed by SIGKILL, which has no chance to
# stop it (parallel::mclapply()'s own processes would live on, holding
# their copies of the data); if the parent is already gone, it ends at
# once. On other systems it does nothing. It draws no random number and
# changes nothing the samplers do.
watch_parent <- function(parent) {
  if (identical(parent_watch(parent), FALSE)) {
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  }
  invisible()
}
