# The replicate refits of a replicate design's variance (variance.R), in
# this process, in forked processes or on a cluster.

# The refits of replicates 1 .. n_rep, replicate r from the weights
# column(r): in this process, in forked processes (cores > 1, not on
# Windows) or on the cluster cl. A refit depends on its weights alone, so
# the results are the same whatever runs them. With `progress` they run in
# rounds of a few refits a process (about 20 rounds), after each of which
# the bar moves on; without, in one round (one fork a process), or on a
# cluster in rounds of two refits a worker, whose weights the round sends.
run_refits <- function(n_rep, column, data, theta_hat, cores, cl, progress,
                       fun) {
  results <- vector("list", n_rep)
  if (n_rep == 0L) return(results)
  forked <- is.null(cl) && isTRUE(cores >= 2) &&
    .Platform$OS.type != "windows"
  workers <- if (!is.null(cl)) length(cl) else if (forked) cores else 1L
  per_round <- if (isTRUE(progress)) {
    workers * max(1L, ceiling(n_rep / (20 * workers)))
  } else if (!is.null(cl)) 2L * workers else n_rep
  rounds <- split(seq_len(n_rep), ceiling(seq_len(n_rep) / per_round))
  tick <- if (isTRUE(progress)) progress_ticker(n_rep)
  # A refit leaves about four vectors as long as X has rows. With an X of
  # refit_collect_size products of rows and coefficients or more, they are
  # collected every ncol(X) / 4 refits, in this process or in each forked
  # one, so that they never add up to much more than X; a smaller X's are
  # left to R's own collections, which a collection a refit would cost
  # more than the refits themselves.
  every <- if (as.numeric(nrow(data$X)) * ncol(data$X) >= refit_collect_size) {
    max(1L, ncol(data$X) %/% 4L)
  } else .Machine$integer.max
  done <- 0L
  parent <- Sys.getpid()
  one <- function(r) {
    out <- refit_replicate(data, column(r), theta_hat)
    done <<- done + 1L
    if (done %% every == 0L) collect_young()
    out
  }
  if (!is.null(cl)) {
    check_workers(cl)
    # The data go to every worker once; each refit then takes its weights.
    with_kavro_errors(parallel::clusterCall(cl, refit_store, data,
                                            theta_hat),
                      "cannot send the data of the replicate refits to cl",
                      fun = fun)
    on.exit(try(parallel::clusterCall(cl, refit_store), silent = TRUE),
            add = TRUE)
  }
  for (idx in rounds) {
    got <- if (!is.null(cl)) {
      with_kavro_errors(
        parallel::clusterApplyLB(cl, lapply(idx, column), refit_stored),
        "the replicate refits failed on cl", kind = "worker", fun = fun)
    } else if (forked) {
      withCallingHandlers(
        parallel::mclapply(idx, function(r) {
          watch_parent(parent)
          one(r)
        }, mc.cores = cores, mc.set.seed = FALSE),
        warning = function(w) {
          if (grepl("did not deliver|encountered errors",
                    conditionMessage(w))) {
            invokeRestart("muffleWarning")
          }
        })
    } else {
      lapply(idx, one)
    }
    for (k in seq_along(idx)) {
      res <- if (k <= length(got)) got[[k]]
      if (inherits(res, "try-error") ||
          !(is.numeric(res) || (is.character(res) && length(res) == 1L))) {
        why <- if (inherits(res, "try-error")) {
          sub("\n$", "", as.character(res))
        } else worker_died
        kavro_stop(sprintf("the refit of replicate %d failed: %s", idx[k],
                           why), kind = "worker", fun = fun)
      }
    }
    results[idx] <- got
    if (!is.null(tick)) tick(length(idx))
  }
  results
}

refit_collect_size <- 1e6

# A cluster worker's copy of the data of the replicate refits: set by
# refit_store(data, theta_hat), cleared by refit_store().
refit_data <- new.env(parent = emptyenv())

refit_store <- function(data = NULL, theta_hat = NULL) {
  refit_data$data <- data
  refit_data$theta_hat <- theta_hat
  invisible(NULL)
}

refit_stored <- function(wr) {
  refit_replicate(refit_data$data, wr, refit_data$theta_hat)
}

