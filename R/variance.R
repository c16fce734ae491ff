# The design variance J of the weighted score total
# sum_i w_i (y_i - mu_i) x_i at theta_hat, by the kind of the rows object
# (rows.R): from independent rows, from the survey package's variance of
# totals for linearisation designs, or from replicate refits for replicate
# designs. Each method returns J, not yet symmetrised; the replicate method
# returns NA with the attribute "failed" when some refit has no maximum.
# The replicate refits run over `cores` or `cl`, with a progress bar when
# `progress`.
score_variance <- function(rows, data, theta_hat, H, cores, cl, progress,
                           fun) {
  UseMethod("score_variance")
}

score_variance.kavro_rows_independent <- function(rows, data, theta_hat, H,
                                                  cores, cl, progress,
                                                  fun) {
  # With the with-replacement factor n / (n - 1); rows of weight zero count
  # in n with a zero score, as in svyglm() on svydesign(ids = ~1,
  # weights = ).
  p <- ncol(data$X)
  n <- rows$n_given
  if (n < 2L) return(matrix(NA_real_, p, p))
  S <- lpl_scores(data, theta_hat)
  m <- colSums(S) / n
  # Centred in place, a column at a time, rather than through sweep()'s two
  # copies of S.
  for (j in seq_len(p)) S[, j] <- S[, j] - m[j]
  (crossprod(S) + tcrossprod(m) * (n - nrow(S))) * (n / (n - 1))
}

score_variance.kavro_rows_linearisation <- function(rows, data, theta_hat, H,
                                                    cores, cl, progress,
                                                    fun) {
  r <- logit_likelihood$score_parts(data, theta_hat)
  J <- unclass(linearisation_variance(data$X, r, rows))
  attributes(J) <- list(dim = dim(J))
  J
}

score_variance.kavro_rows_replicate <- function(rows, data, theta_hat, H,
                                                cores, cl, progress,
                                                fun) {
  rv <- replicate_variance(data, theta_hat, H, rows, cores, cl, progress,
                           fun)
  if (length(rv$failed)) {
    p <- ncol(data$X)
    coefnames <- colnames(data$X)
    return(structure(matrix(NA_real_, p, p,
                            dimnames = list(coefnames, coefnames)),
                     failed = rv$failed))
  }
  rv$J
}

# svyrecvar() of the scores X * r of the rows used, among the design's rows
# in `rows` (whose other rows score 0). In a design of one stage (or with
# options(survey.ultimate.cluster = TRUE)) without post-strata or
# calibration, and with the fpc the same within each PSU, svyrecvar() uses
# the scores only through their totals by PSU within strata, and the fpc
# through the first row of each PSU: it then gets those totals, with that
# row of the design for each PSU, and no n x p matrix of scores is made
# (the totals are summed a block of rows at a time). Otherwise it gets
# every row's scores.
linearisation_variance <- function(X, r, rows, block = 65536L) {
  psu <- if (is.null(rows$variance_of)) psu_of_rows(rows)
  if (is.null(psu)) {
    S <- X * r
    # The rows the fit leaves out (weight 0) score 0. When the fit uses
    # every row, in order, the scores go as they are.
    if (!is_every_row(rows$pos, rows$n_design)) {
      full <- matrix(0, rows$n_design, ncol(X))
      full[rows$pos, ] <- S
      S <- full
    }
    if (!is.null(rows$variance_of)) return(rows$variance_of(S))
    return(survey::svyrecvar(S, rows$cluster, rows$strata, rows$fpc,
                             postStrata = rows$postStrata))
  }
  first <- which(!duplicated(psu))
  totals <- matrix(0, length(first), ncol(X))
  at <- psu[rows$pos]
  for (start in seq(1L, nrow(X), by = block)) {
    i <- start:min(nrow(X), start + block - 1L)
    k <- sort(unique(at[i]))
    totals[k, ] <- totals[k, ] +
      rowsum(X[i, , drop = FALSE] * r[i], at[i], reorder = TRUE)
    # Between blocks only: after the last one the copies go with the call,
    # and a collection would cost the more the larger the session's heap.
    if (start + block <= nrow(X)) collect_young()
  }
  fpc <- rows$fpc
  for (el in c("popsize", "sampsize")) {
    if (!is.null(fpc[[el]])) fpc[[el]] <- fpc[[el]][first, , drop = FALSE]
  }
  survey::svyrecvar(totals, rows$cluster[first, , drop = FALSE],
                    rows$strata[first, , drop = FALSE], fpc,
                    postStrata = NULL)
}

# The PSU of every row of the design of `rows`, numbered in order of first
# appearance, when svyrecvar() of its scores depends on them only through
# their totals by PSU; otherwise (or when every row is a PSU of its own)
# NULL.
psu_of_rows <- function(rows) {
  one_stage <- NCOL(rows$cluster) == 1L ||
    isTRUE(getOption("survey.ultimate.cluster"))
  if (!one_stage || !is.null(rows$postStrata)) return(NULL)
  psu <- first_stage_psu(rows$cluster, rows$strata)
  first <- which(!duplicated(psu))
  if (length(first) == length(psu)) return(NULL)
  same <- function(m) is.null(m) || isTRUE(all(m[, 1L] == m[first[psu], 1L]))
  if (!same(rows$fpc$popsize) || !same(rows$fpc$sampsize)) return(NULL)
  psu
}

# The first-stage PSU of every row of a design (cluster and strata: the
# design's data frames or matrices, one column a stage): the pairs of
# stratum and cluster, numbered in order of first appearance.
first_stage_psu <- function(cluster, strata) {
  code <- function(v) {
    v <- v[, 1L]
    match(v, unique(v))
  }
  clusters <- code(cluster)
  key <- (code(strata) - 1) * max(clusters) + clusters
  match(key, unique(key))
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
replicate_variance <- function(data, theta_hat, H, rows, cores, cl,
                               progress, fun) {
  n_rep <- rows$n_rep
  p <- length(theta_hat)
  pick <- if (!is_every_row(rows$pos, rows$n_design)) rows$pos
  column <- function(r) {
    replicate_column(rows$repweights, rows$pweights, r, pick)
  }
  fits <- run_refits(n_rep, column, data, unname(theta_hat), cores, cl,
                     progress, fun)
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
  rscales <- rep_len(rows$rscales, n_rep)
  V <- survey::svrVar(thetas, rows$scale, rscales, mse = rows$mse,
                      coef = theta_hat)
  V <- matrix(as.numeric(V), p)
  list(J = H %*% V %*% H, V = V, failed = failed)
}

# Column r of a replicate design's analysis weights, or its elements
# `rows`, made without the whole matrix of every replicate's weights (rows
# x replicates): the replicate weights `repweights` times the sampling
# weights `pweights` (NULL when the replicate weights are combined).
replicate_column <- function(repweights, pweights, r, rows = NULL) {
  pick <- function(v) if (is.null(rows)) v else v[rows]
  col <- if (inherits(repweights, "repweights_compressed")) {
    repweights$weights[pick(repweights$index), r]
  } else {
    pick(repweights[, r])
  }
  if (is.null(pweights)) col else col * pick(pweights)
}

# The refit of one replicate of the fit's rows `data` from its analysis
# weights wr (of the rows used): its maximum, or why it has none. Rows a
# replicate leaves out keep weight 0 and add nothing.
refit_replicate <- function(data, wr, theta_hat) {
  if (!any(wr > 0)) return(replicate_failure(data$X, wr))
  rep_data <- reweighted_data(data, wr)
  rm(wr)
  fit <- newton_mode(rep_data, theta_hat, last_pass = FALSE)
  if (fit$converged) fit$theta else replicate_failure(data$X, rep_data$w)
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
  negative <- sum(wr < 0)
  if (negative > 0) {
    return(sprintf(paste("no maximum: %d of its weights are negative, so its",
                         "pseudo-likelihood need not be concave"), negative))
  }
  "separation: its pseudo-likelihood keeps rising"
}
