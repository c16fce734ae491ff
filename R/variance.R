# The design variance J of the weighted score total: from independent rows,
# from the survey package's variance of totals for linearisation designs,
# or from replicate refits for replicate designs.

# The design variance J of the weighted score total sum_i w_i (y_i - mu_i) x_i,
# by the kind of design of the rows `md` (see model_data()). The replicate
# refits run over `cores` or `cl`, with a progress bar when `progress`.
score_variance <- function(X, y, w, theta_hat, H, md, cores = 1L, cl = NULL,
                           progress = FALSE) {
  p <- ncol(X)
  J <- switch(md$kind,
    independent = {
      # With the with-replacement factor n / (n - 1); rows of weight zero
      # count in n with a zero score, as in svyglm() on
      # svydesign(ids = ~1, weights = ).
      n <- md$n_rows
      if (n < 2L) return(matrix(NA_real_, p, p))
      S <- lpl_scores(X, y, w, theta_hat)
      m <- colSums(S) / n
      # Centred in place, a column at a time, rather than through sweep()'s
      # two copies of S.
      for (j in seq_len(p)) S[, j] <- S[, j] - m[j]
      (crossprod(S) + tcrossprod(m) * (n - nrow(S))) * (n / (n - 1))
    },
    replicate = {
      rv <- replicate_variance(X, y, theta_hat, H, md, cores, cl, progress)
      if (length(rv$failed)) {
        return(structure(matrix(NA_real_, p, p,
                                dimnames = list(colnames(X), colnames(X))),
                         failed = rv$failed))
      }
      rv$J
    },
    linearisation = {
      r <- w * (y - stats::plogis(drop(X %*% theta_hat)))
      J <- linearisation_variance(X, r, md)
      J <- unclass(J)
      attributes(J) <- list(dim = dim(J))
      J
    })
  J <- (J + t(J)) / 2
  dimnames(J) <- list(colnames(X), colnames(X))
  J
}

# svyrecvar() of the scores X * r of the rows used, in the design md$design
# (whose other rows score 0). In a design of one stage (or with
# options(survey.ultimate.cluster = TRUE)) without post-strata or
# calibration, and with the fpc the same within each PSU, svyrecvar() uses
# the scores only through their totals by PSU within strata, and the fpc
# through the first row of each PSU: it then gets those totals, with that
# row of the design for each PSU, and no n x p matrix of scores is made
# (the totals are summed a block of rows at a time). Otherwise it gets
# every row's scores.
linearisation_variance <- function(X, r, md, block = 65536L) {
  design <- md$design
  psu <- psu_of_rows(design)
  if (is.null(psu)) {
    S <- X * r
    # The rows the fit leaves out (weight 0) score 0. When the fit uses
    # every row, in order, the scores go as they are.
    if (!is_every_row(md$design_pos, nrow(design))) {
      full <- matrix(0, nrow(design), ncol(X))
      full[md$design_pos, ] <- S
      S <- full
    }
    return(survey::svyrecvar(S, design$cluster, design$strata, design$fpc,
                             postStrata = design$postStrata))
  }
  first <- which(!duplicated(psu))
  totals <- matrix(0, length(first), ncol(X))
  at <- psu[md$design_pos]
  for (start in seq(1L, nrow(X), by = block)) {
    i <- start:min(nrow(X), start + block - 1L)
    k <- sort(unique(at[i]))
    totals[k, ] <- totals[k, ] +
      rowsum(X[i, , drop = FALSE] * r[i], at[i], reorder = TRUE)
    collect_young()
  }
  fpc <- design$fpc
  for (el in c("popsize", "sampsize")) {
    if (!is.null(fpc[[el]])) fpc[[el]] <- fpc[[el]][first, , drop = FALSE]
  }
  survey::svyrecvar(totals, design$cluster[first, , drop = FALSE],
                    design$strata[first, , drop = FALSE], fpc,
                    postStrata = NULL)
}

# The PSU of every row of a design, numbered in order of first appearance,
# when svyrecvar() of its scores depends on them only through their totals
# by PSU; otherwise (or when every row is a PSU of its own) NULL.
psu_of_rows <- function(design) {
  one_stage <- NCOL(design$cluster) == 1L ||
    isTRUE(getOption("survey.ultimate.cluster"))
  if (!one_stage || !is.null(design$postStrata)) return(NULL)
  code <- function(v) {
    v <- v[[1L]]
    match(v, unique(v))
  }
  clusters <- code(design$cluster)
  key <- (code(design$strata) - 1) * max(clusters) + clusters
  psu <- match(key, unique(key))
  first <- which(!duplicated(psu))
  if (length(first) == length(psu)) return(NULL)
  same <- function(m) is.null(m) || isTRUE(all(m[, 1L] == m[first[psu], 1L]))
  if (!same(design$fpc$popsize) || !same(design$fpc$sampsize)) return(NULL)
  psu
}

# Whether the positions pos are 1, 2, ..., n.
is_every_row <- function(pos, n) {
  length(pos) == n && (n == 0L || (pos[1L] == 1L && pos[n] == n &&
                                     !is.unsorted(pos, strictly = TRUE)))
}

# Replicate designs: refit at every replicate's weights (started from
# theta_hat, to convergence), take the design's replicate variance of the
# refits, and return J = H V_rep H with H at theta_hat and the fit's scaled
# weights. A replicate whose refit has no finite maximum makes the
# replicate variance unbounded: such replicates are returned in `failed`
# (with why) and J is then NA.
replicate_variance <- function(X, y, theta_hat, H, md, cores = 1L,
                               cl = NULL, progress = FALSE) {
  design <- md$design
  n_rep <- replicate_count(design)
  p <- length(theta_hat)
  rows <- if (!is_every_row(md$design_pos, nrow(design))) md$design_pos
  column <- function(r) replicate_weights(design, r, rows)
  fits <- run_refits(n_rep, column, X, y, md$trials, unname(theta_hat), cores,
                     cl, progress)
  thetas <- matrix(NA_real_, n_rep, p)
  failed <- character(0)
  for (r in seq_len(n_rep)) {
    if (is.numeric(fits[[r]])) {
      thetas[r, ] <- fits[[r]]
    } else {
      failed[as.character(r)] <- fits[[r]]
    }
  }
  if (length(failed)) {
    return(list(J = matrix(NA_real_, p, p), V = NULL, failed = failed))
  }
  # survey recycles one rscale over all replicates, as here.
  rscales <- rep_len(design$rscales, n_rep)
  V <- survey::svrVar(thetas, design$scale, rscales, mse = design$mse,
                      coef = theta_hat)
  V <- matrix(as.numeric(V), p)
  list(J = H %*% V %*% H, V = V, failed = failed)
}

replicate_count <- function(design) {
  rw <- design$repweights
  if (inherits(rw, "repweights_compressed")) ncol(rw$weights) else ncol(rw)
}

# Column r of weights(design, type = "analysis"), or its elements `rows`,
# made without the whole matrix of every replicate's weights (rows x
# replicates).
replicate_weights <- function(design, r, rows = NULL) {
  rw <- design$repweights
  pick <- function(v) if (is.null(rows)) v else v[rows]
  col <- if (inherits(rw, "repweights_compressed")) {
    rw$weights[pick(rw$index), r]
  } else {
    pick(rw[, r])
  }
  if (design$combined.weights) return(col)
  pw <- design$pweights
  if (is.data.frame(pw)) pw <- pw[[1L]]
  col * pick(pw)
}

# The refit of one replicate from its analysis weights wr (of the rows
# used): its maximum, or why it has none. Rows a replicate leaves out keep
# weight 0 and add nothing.
refit_replicate <- function(X, y, wr, trials, theta_hat) {
  keep <- wr > 0
  if (!any(keep)) return(replicate_failure(X, wr))
  wr <- wr / mean(wr[keep])
  rm(keep)
  if (!is.null(trials)) wr <- wr * trials
  fit <- newton_mode(X, y, wr, theta_hat, last_pass = FALSE)
  if (fit$converged) fit$theta else replicate_failure(X, wr)
}

# The refits of replicates 1 .. n_rep, replicate r from the weights
# column(r): in this process, in forked processes (cores > 1, not on
# Windows) or on the cluster cl. A refit depends on its weights alone, so
# the results are the same whatever runs them. With `progress` they run in
# rounds of a few refits a process (about 20 rounds), after each of which
# the bar moves on; without, in one round (one fork a process), or on a
# cluster in rounds of two refits a worker, whose weights the round sends.
run_refits <- function(n_rep, column, X, y, trials, theta_hat, cores = 1L,
                       cl = NULL, progress = FALSE) {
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
  # A refit leaves about four vectors as long as X has rows. They are
  # collected every ncol(X) / 4 refits, in this process or in each forked
  # one, so that they never add up to much more than X.
  every <- max(1L, ncol(X) %/% 4L)
  done <- 0L
  one <- function(r) {
    out <- refit_replicate(X, y, column(r), trials, theta_hat)
    done <<- done + 1L
    if (done %% every == 0L) collect_young()
    out
  }
  if (!is.null(cl)) {
    check_workers(cl)
    # The data go to every worker once; each refit then takes its weights.
    with_kavro_errors(parallel::clusterCall(cl, refit_store, X, y, trials,
                                            theta_hat),
                      "cannot send the data of the replicate refits to cl")
    on.exit(try(parallel::clusterCall(cl, refit_store), silent = TRUE),
            add = TRUE)
  }
  for (idx in rounds) {
    got <- if (!is.null(cl)) {
      with_kavro_errors(
        parallel::clusterApplyLB(cl, lapply(idx, column), refit_stored),
        "the replicate refits failed on cl", kind = "worker")
    } else if (forked) {
      withCallingHandlers(
        parallel::mclapply(idx, one, mc.cores = cores, mc.set.seed = FALSE),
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
                           why), kind = "worker")
      }
    }
    results[idx] <- got
    if (!is.null(tick)) tick(length(idx))
  }
  results
}

# A cluster worker's copy of the data of the replicate refits: set by
# refit_store(X, y, trials, theta_hat), cleared by refit_store().
refit_data <- new.env(parent = emptyenv())

refit_store <- function(X = NULL, y = NULL, trials = NULL, theta_hat = NULL) {
  refit_data$X <- X
  refit_data$y <- y
  refit_data$trials <- trials
  refit_data$theta_hat <- theta_hat
  invisible(NULL)
}

refit_stored <- function(wr) {
  refit_replicate(refit_data$X, refit_data$y, wr, refit_data$trials,
                  refit_data$theta_hat)
}

# Why a replicate's refit found no maximum: aliasing (among the rows the
# replicate keeps, some columns are linear combinations of others, such
# as the dummy of a level none of them has) or separation.
replicate_failure <- function(X, wr) {
  keep <- wr > 0
  if (!any(keep)) return("it keeps no rows")
  qx <- column_rank(X, which(keep))
  if (qx$rank < ncol(X)) {
    return(sprintf("aliasing: %s not estimable from its rows",
                   paste(colnames(X)[qx$pivot[(qx$rank + 1L):ncol(X)]],
                         collapse = ", ")))
  }
  "separation: its pseudo-likelihood keeps rising"
}
