# The rows of a fit: the weights with which the rows used enter the
# likelihood, and everything the design variance of the score needs to know
# of them. The design object is read here and nowhere after.
#
# A rows object is a list of class c("kavro_rows_<kind>", "kavro_rows"):
#   type          "independent", "linearisation" or "replicate"
#   n_given       rows described (those of the model frame, or given)
#   used          which of them are used (weight > 0), NULL when all are
#   w             likelihood weights of the rows used: w_sampling, times
#                 trials for grouped binomial rows
#   w_sampling    sampling weights of the rows used, scaled to mean 1
#   trials        trials of the rows used (NULL for 0/1 rows)
#   n_zero        rows left out for weight zero
#   df            degrees of freedom of the design variance
#   design_class  the design's class, NULL without one
# With a design, also
#   pos           where the rows used sit among the design's rows
#   n_design      the design's rows (its rows of weight zero and the rows
#                 a subset left in it score 0)
# "linearisation": cluster, strata, fpc and postStrata, as svyrecvar()
#   takes them (postStrata also holds calibration);
# "replicate": repweights (a matrix, or survey's compressed form),
#   pweights (the sampling weights of the design's rows, by which the
#   replicate weights are multiplied; NULL when they are combined), n_rep,
#   scale, rscales and mse, as svrVar() takes them.

#' Rows for the matrix-level fit
#'
#' Describes the rows of a model matrix for [kavro_logit_fit()]: their
#' sampling weights and the kind of design variance their score gets, from
#' a survey design or from weights alone (independent rows).
#'
#' @param design A survey design, as for [kavro_logit()]; its rows are the
#'   rows of the model matrix, in order.
#' @param weights Without `design`, the rows' sampling weights (all 1 for
#'   unweighted data).
#' @param trials Optional trials of grouped binomial rows, whose response is
#'   then successes / trials.
#' @return An object of class `"kavro_rows"`. Rows of weight zero are
#'   described but left out of the fit.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' rows <- kavro_rows(design = des)
#' @export
kavro_rows <- function(design = NULL, weights = NULL, trials = NULL) {
  fun <- "kavro_rows"
  if (!is.null(trials) &&
      (!is.numeric(trials) || !all(is.finite(trials)) || any(trials < 0))) {
    kavro_stop("trials must be finite numbers >= 0", fun = fun)
  }
  if (is.null(design)) {
    if (!is.numeric(weights) || !is.null(dim(weights)) || !length(weights)) {
      kavro_stop("weights must be a numeric vector (or give design)",
                 fun = fun)
    }
    check_lengths(trials, length(weights), fun)
    return(independent_rows(as.numeric(weights), trials, fun))
  }
  if (!is.null(weights)) {
    kavro_stop("give either design or weights, not both", fun = fun)
  }
  check_design(design, fun)
  check_replicate_weights(design, fun)
  n <- nrow(design)
  check_lengths(trials, n, fun)
  design_variance_rows(design, sampling_weights(design, fun), trials,
                       seq_len(n), fun)
}

check_lengths <- function(trials, n, fun) {
  if (!is.null(trials) && length(trials) != n) {
    kavro_stop(sprintf("trials has %d elements for %d rows", length(trials),
                       n), fun = fun)
  }
}

# The designs whose score variance survey's routines give: those of
# svydesign() (with exact pps variances, class "pps"), of twophase() and of
# the replicate designs.
design_classes <- c("survey.design2", "pps", "twophase", "twophase2",
                    "svyrep.design")
check_design <- function(design, fun) {
  if (inherits(design, "ODBCsvydesign")) {
    kavro_stop(paste("design is an ODBC design (class ODBCsvydesign), for",
                     "which survey gives no variance of the score"),
               fun = fun,
               hint = "make it with svydesign(dbtype = , dbname = ) instead")
  }
  if (!inherits(design, design_classes)) {
    kavro_stop(sprintf(paste(
      "design is of class %s, for which survey gives no variance of the",
      "score: it must come from survey::svydesign(), survey::twophase(),",
      "survey::svrepdesign() or survey::as.svrepdesign()"),
      paste(class(design), collapse = "/")), fun = fun)
  }
}

# survey's own variance of the totals of the score columns S (one row per
# row of the design) for the designs whose variance svyrecvar() does not
# give, as svyglm() takes it for each class; NULL for the others.
exact_variance <- function(design) {
  if (inherits(design, "twophase2")) {
    function(S) survey::twophase2var(S, design)
  } else if (inherits(design, "twophase")) {
    function(S) survey::twophasevar(S, design)
  } else if (inherits(design, "pps")) {
    # svyglm()'s ppsvar() of S is not exported: the same quadratic form
    # is svytotal()'s variance of S / weight, whose weighted total is S's.
    w <- stats::weights(design)
    function(S) {
      Z <- S / w
      Z[w == 0, ] <- 0
      unclass(stats::vcov(survey::svytotal(Z, design)))
    }
  }
}

# The sampling weights of every row of a design, as a plain vector (a
# replicate design given its weights as a data frame holds them as one).
sampling_weights <- function(design, fun) {
  w <- if (inherits(design, "svyrep.design")) design$pweights else
    stats::weights(design)
  if (is.data.frame(w)) w <- w[[1L]]
  w <- as.vector(w)
  # As svyglm(), which refuses them too: a row of missing or negative
  # weight is not left out in silence.
  n <- length(w)
  if (anyNA(w)) {
    kavro_stop(sprintf(paste("the design's sampling weights are missing",
                             "(NA) for %d of %d rows"), sum(is.na(w)), n),
               fun = fun)
  }
  if (any(w < 0)) {
    kavro_stop(sprintf("the design's sampling weights are negative for %d of %d rows",
                       sum(w < 0), n), fun = fun,
               hint = "sampling weights must be >= 0, as in svyglm()")
  }
  w
}

# A replicate design's replicate weights, which survey takes without a
# check once the design is made: none may be missing.
check_replicate_weights <- function(design, fun) {
  if (!inherits(design, "svyrep.design")) return(invisible())
  rw <- design$repweights
  na <- if (inherits(rw, "repweights_compressed")) {
    (rowSums(is.na(rw$weights)) > 0)[rw$index]
  } else {
    rowSums(is.na(rw)) > 0
  }
  if (any(na)) {
    reps <- if (inherits(rw, "repweights_compressed")) rw$weights else rw
    kavro_stop(sprintf(paste("the design's replicate weights are missing (NA)",
                             "for %d of %d rows (in %d of %d replicates)"),
                       sum(na), length(na), sum(colSums(is.na(reps)) > 0),
                       NCOL(reps)), fun = fun)
  }
  invisible()
}

# The one rule by which weights enter the likelihood: weights w (finite)
# scaled to mean 1 over the rows `over` (those of positive weight),
# w / mean(w[over]), as always, whenever that keeps every positive weight
# positive and every weight finite. Weights so far apart that it does not
# (1e300 beside 1e-300: the small ones underflow to 0, or the mean
# overflows) are scaled by their largest first, so that the large ones
# keep their ratios and the smallest become 0, as in svyglm(), whose
# weights / mean(weights) gives them no weight either. The fit's sampling
# weights and every replicate's weights are scaled by it.
scale_to_mean_one <- function(w, over = TRUE) {
  out <- w / mean(w[over])
  if (all(out[w > 0] > 0) && all(is.finite(out))) return(out)
  v <- w / max(abs(w))
  v / mean(v[over])
}

# The likelihood's weight of each row: its scaled sampling weight, times
# its trials for grouped binomial rows (0 for a row of no trials).
likelihood_weights <- function(w_scaled, trials) {
  if (is.null(trials)) w_scaled else w_scaled * trials
}

# The used rows of the sampling weights w_sampling (of the rows
# described), scaled to mean 1, and the likelihood's weights with the
# trials of grouped rows.
weighted_rows <- function(w_sampling, trials, fun) {
  if (!all(is.finite(w_sampling))) {
    kavro_stop("weights must be finite", fun = fun)
  }
  if (any(w_sampling < 0)) {
    kavro_stop("weights must be >= 0, but some are negative", fun = fun)
  }
  pos <- w_sampling > 0
  if (!any(pos)) kavro_stop("weights are all zero", fun = fun)
  n_given <- length(w_sampling)
  w_sampling <- scale_to_mean_one(w_sampling[pos])
  if (!is.null(trials)) trials <- trials[pos]
  # Grouped rows weigh their trials as well; the likelihood's weight of a
  # row with no trials is 0.
  list(n_given = n_given, used = if (!all(pos)) pos,
       w = likelihood_weights(w_sampling, trials),
       w_sampling = w_sampling, trials = trials, n_zero = sum(!pos))
}

independent_rows <- function(w_sampling, trials, fun) {
  base <- weighted_rows(w_sampling, trials, fun)
  new_kavro_rows(base, "independent", df = length(base$w) - 1, fun)
}

# The rows at `positions` of a design (sampling weights w_sampling and
# trials of those rows), with the pieces of the design that its variance of
# the score takes. `left_out` counts rows of weight zero taken out of
# `w_sampling` before.
design_variance_rows <- function(design, w_sampling, trials, positions, fun,
                                 left_out = 0L) {
  base <- weighted_rows(w_sampling, trials, fun)
  base$n_zero <- base$n_zero + left_out
  base$pos <- if (is.null(base$used)) positions else positions[base$used]
  base$n_design <- nrow(design)
  base$design_class <- class(design)[1L]
  if (inherits(design, "svyrep.design") && is.data.frame(design$pweights)) {
    # svrepdesign() counts the replicates' rank from weights(), which a
    # data frame of sampling weights turns into one column (degf 0): it is
    # counted again from the vector, as for weights = ~pw.
    design$pweights <- design$pweights[[1L]]
    design$degf <- NULL
  }
  df <- survey::degf(design)
  if (inherits(design, "svyrep.design")) {
    rw <- design$repweights
    pieces <- list(
      repweights = rw,
      pweights = if (!design$combined.weights) sampling_weights(design, fun),
      n_rep = if (inherits(rw, "repweights_compressed")) ncol(rw$weights) else
        ncol(rw),
      scale = design$scale, rscales = design$rscales, mse = design$mse,
      negative = any((if (inherits(rw, "repweights_compressed")) rw$weights
                      else rw) < 0))
    return(new_kavro_rows(c(base, pieces), "replicate", df, fun))
  }
  exact <- exact_variance(design)
  pieces <- if (is.null(exact)) {
    list(cluster = design$cluster, strata = design$strata,
         fpc = design$fpc, postStrata = design$postStrata)
  } else {
    list(variance_of = exact)
  }
  new_kavro_rows(c(base, pieces), "linearisation", df, fun)
}

new_kavro_rows <- function(fields, kind, df, fun) {
  fields$type <- kind
  fields$df <- df
  validate_kavro_rows(structure(fields, class = c(paste0("kavro_rows_", kind),
                                                  "kavro_rows")),
                      fun)
}

# The data a fit's estimation and chains see, made once: the model matrix
# X and response y of the rows used (the rows object's `used` applied
# here and nowhere else), their likelihood weights w and the trials of
# grouped rows. From here to the compiled routines the weights travel in
# this object (and in the chains' target, kavro_target()) alone.
fit_data <- function(X, y, rows, fun) {
  if (!is.null(rows$used)) {
    X <- X[rows$used, , drop = FALSE]
    y <- y[rows$used]
  }
  w <- rows$w
  if (!(any(w * y > 0) && any(w * (1 - y) > 0))) {
    kavro_stop("the response has only one class among the rows used",
               fun = fun)
  }
  new_kavro_data(X, y, w, rows$trials)
}

new_kavro_data <- function(X, y, w, trials) {
  structure(list(X = X, y = y, w = w, trials = trials), class = "kavro_data")
}

# The same rows under other sampling weights w_sampling (a replicate's,
# with 0 for the rows it leaves out), scaled and weighted by the trials as
# weighted_rows() does it.
reweighted_data <- function(data, w_sampling) {
  new_kavro_data(data$X, data$y,
                 likelihood_weights(scale_to_mean_one(w_sampling,
                                                      w_sampling > 0),
                                    data$trials),
                 data$trials)
}

# Checks that the parts of a rows object fit together.
validate_kavro_rows <- function(x, fun) {
  bad <- function(what) {
    kavro_stop(paste("rows is not a valid rows object:", what), fun = fun)
  }
  if (!inherits(x, "kavro_rows") ||
      !x$type %in% c("independent", "linearisation", "replicate")) {
    bad("make it with kavro_rows()")
  }
  n <- length(x$w)
  # A weight may be 0 after scaling (scale_to_mean_one()), not all.
  if (!n || length(x$w_sampling) != n || !all(x$w_sampling >= 0) ||
      !any(x$w_sampling > 0)) {
    bad("its weights do not match")
  }
  if (!is.null(x$trials) && length(x$trials) != n) bad("its trials")
  if (!is.null(x$used) && (length(x$used) != x$n_given || sum(x$used) != n)) {
    bad("its rows used")
  }
  if (x$type != "independent") {
    if (length(x$pos) != n || anyNA(x$pos) || min(x$pos) < 1L ||
        max(x$pos) > x$n_design) {
      bad("its positions in the design")
    }
  }
  if (x$type == "linearisation" && is.null(x$variance_of) &&
      (NROW(x$cluster) != x$n_design || NROW(x$strata) != x$n_design)) {
    bad("its clusters or strata")
  }
  if (x$type == "replicate") {
    rw <- x$repweights
    if ((if (inherits(rw, "repweights_compressed")) length(rw$index) else
      NROW(rw)) != x$n_design) {
      bad("its replicate weights")
    }
  }
  x
}
