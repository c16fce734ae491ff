# The rows of a fit, from data (with optional weights) or from a survey
# design: the response, the model matrix, the weights scaled to mean 1 and
# the kind of design variance the score gets. Both paths return one object,
# `md`, with
#   X, y, w       the rows used (weight > 0) and the likelihood's weights:
#                 the sampling weights scaled to mean 1 (w_sampling), times
#                 the trials of grouped binomial rows (trials; else NULL)
#   frame, assign the model frame of the rows used, the model matrix's
#                 assign attribute
#   terms, xlevels, contrasts   for predictions on new data
#   n_rows, n_dropped, n_zero   rows in the frame, dropped for NA, of weight 0
#   kind          "independent", "linearisation" or "replicate"
#   df            degrees of freedom of the design variance
#   design, design_pos, design_class   for a design: the design with the
#                 rows of missing values left out, and where the rows used
#                 sit in it

model_data <- function(formula, data, weights_expr, design, subset_expr,
                       na.action, contrasts, caller) {
  env <- environment(formula)
  if (is.null(env)) env <- caller
  weights_value <- eval_arg(weights_expr, data, env, caller, "weights")
  if (is.null(design)) {
    data_rows(formula, data, weights_value, subset_expr, na.action,
              contrasts, env, caller)
  } else {
    if (!is.null(data) || !is.null(weights_value)) {
      kavro_stop("give either data (and weights) or design, not both")
    }
    design_rows(formula, design, subset_expr, na.action, contrasts, env,
                caller)
  }
}

# Data with optional weights: independent rows.
data_rows <- function(formula, data, weights_value, subset_expr, na.action,
                      contrasts, env, caller) {
  if (!is.null(data) && !is.list(data) && !is.environment(data)) {
    kavro_stop("data must be a data frame, a list or an environment")
  }
  n_rows <- NROW(eval_arg(formula[[2L]], data, env, caller, "response"))
  subset_value <- check_subset(eval_arg(subset_expr, data, env, caller,
                                        "subset"))
  if (is.character(weights_value) && length(weights_value) == 1L &&
      is.data.frame(data) && weights_value %in% names(data)) {
    weights_value <- data[[weights_value]]
  }
  if (!is.null(weights_value)) {
    if (!is.numeric(weights_value) || !is.null(dim(weights_value))) {
      kavro_stop("weights must be a numeric vector")
    }
    if (length(weights_value) != n_rows) {
      kavro_stop(sprintf("weights has %d elements but the data have %d rows",
                         length(weights_value), n_rows))
    }
  }
  md <- model_rows(formula, data, weights_value, subset_value, n_rows,
                   na.action, contrasts)
  md$kind <- "independent"
  md$df <- nrow(md$X) - 1
  md
}

# A survey design: its variables, sampling weights and rows.
design_rows <- function(formula, design, subset_expr, na.action, contrasts,
                        env, caller) {
  if (!inherits(design, c("survey.design2", "svyrep.design")) ||
      inherits(design, c("twophase", "twophase2", "pps", "DBIsvydesign",
                         "ODBCsvydesign"))) {
    kavro_stop(paste("design must be a survey.design2 from",
                     "survey::svydesign() or a svyrep.design from",
                     "survey::svrepdesign() or survey::as.svrepdesign()"))
  }
  replicate <- inherits(design, "svyrep.design")
  frame <- stats::model.frame(design)
  # As in svyglm(): a variable found elsewhere (the workspace) would belong
  # to no row of the design.
  outside <- setdiff(all.vars(formula), c(".", names(frame)))
  if (length(outside)) {
    kavro_stop(sprintf("all variables must be in design= argument (%s %s not)",
                       paste(outside, collapse = ", "),
                       if (length(outside) == 1L) "is" else "are"))
  }
  keep <- check_subset(eval_arg(subset_expr, frame, env, caller, "subset"))
  if (!is.null(keep)) {
    if (anyNA(keep)) kavro_stop("subset must not contain missing values")
    design <- design[keep, ]
    frame <- stats::model.frame(design)
  }
  design_weights <- if (replicate) {
    stats::weights(design, type = "sampling")
  } else {
    stats::weights(design)
  }
  n_rows <- nrow(frame)
  # Subsetting copies the whole frame: only when some weight is zero.
  positive <- design_weights > 0
  md <- model_rows(formula, frame, design_weights,
                   if (!all(positive)) positive, n_rows, na.action, contrasts)
  # Rows that leave for missing values leave the design too, by the
  # design's own subsetting.
  na_rows <- setdiff(which(design_weights > 0), md$rows)
  if (length(na_rows)) design <- design[-na_rows, ]
  used <- md$rows[md$pos]
  md$design_pos <- if (nrow(design) == n_rows) used else
    match(used, setdiff(seq_len(n_rows), na_rows))
  md$design <- design
  md$design_class <- class(design)[1L]
  md$kind <- if (replicate) "replicate" else "linearisation"
  md$df <- survey::degf(design)
  md
}

# The model frame and matrix of the rows in `data` selected by
# `subset_value`, with weights `weights_value` (NULL: all 1); the rows of
# positive weight are the ones used, their weights scaled to mean 1.
model_rows <- function(formula, data, weights_value, subset_value, n_rows,
                       na.action, contrasts) {
  mt <- with_kavro_errors(stats::terms(formula, data = data),
                          "cannot read the formula")
  if (!is.null(attr(mt, "offset"))) {
    kavro_stop(paste("offset() terms are not supported (the model has no",
                     "place for one)"))
  }
  if (attr(mt, "response") == 0L) kavro_stop("formula must have a response")
  args <- list(formula = mt, data = data, na.action = na.action,
               drop.unused.levels = TRUE, .kavro_row = seq_len(n_rows))
  if (!is.null(weights_value)) args$weights <- weights_value
  if (!is.null(subset_value)) args$subset <- subset_value
  mf <- model_frame(args, na.action)
  mt <- attr(mf, "terms")
  if (nrow(mf) == 0L) kavro_stop("no rows are left after subset and na.action")
  rows <- mf[["(.kavro_row)"]]
  n_dropped <- length(attr(mf, "na.action"))

  resp <- model_response(stats::model.response(mf, "any"))
  y <- resp$y
  X <- with_kavro_errors(stats::model.matrix(mt, mf, contrasts),
                         "cannot make the model matrix")
  if (ncol(X) == 0L) kavro_stop("the model has no coefficients")
  # Without the frame's row names, which X already carries: one pointer a
  # row in every vector made from w.
  w <- as.vector(stats::model.weights(mf))
  if (is.null(w)) w <- rep(1, nrow(X))
  if (anyNA(y) || anyNA(X) || anyNA(w)) {
    kavro_stop("missing values remain after na.action")
  }
  # No NA is left, so the extremes are finite exactly when every value is
  # (min() and max() make no copy of X; range() and is.finite() do).
  if (!is.finite(min(X)) || !is.finite(max(X))) {
    kavro_stop("the model matrix has infinite values")
  }
  if (!all(is.finite(w))) kavro_stop("weights must be finite")
  if (any(w < 0)) kavro_stop("weights must be >= 0, but some are negative")
  pos <- w > 0
  if (!any(pos)) kavro_stop("weights are all zero")
  contr <- attr(X, "contrasts")
  assign <- attr(X, "assign")
  if (!all(pos)) {
    X <- X[pos, , drop = FALSE]
    y <- y[pos]
  }
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  w_sampling <- w[pos] / mean(w[pos])
  trials <- if (!is.null(resp$trials)) resp$trials[pos]
  # Grouped rows weigh their trials as well; the likelihood's weight of a
  # row with no trials is 0.
  w <- if (is.null(trials)) w_sampling else w_sampling * trials
  if (!(any(w * y > 0) && any(w * (1 - y) > 0))) {
    kavro_stop("the response has only one class among the rows used")
  }
  check_rank(X)
  # The model frame of the rows used: the frame itself when that is all of
  # them (its columns are then those of the data, not copies).
  used <- if (all(pos)) mf else mf[pos, , drop = FALSE]
  used[["(.kavro_row)"]] <- NULL
  attr(used, "terms") <- mt
  list(X = X, y = y, w = w, w_sampling = w_sampling, trials = trials,
       terms = mt, xlevels = stats::.getXlevels(mt, mf), contrasts = contr,
       assign = assign, frame = used,
       n_dropped = n_dropped, n_zero = sum(!pos), n_rows = nrow(mf),
       rows = rows, pos = pos, design = NULL, design_class = NULL)
}

# The model frame from the arguments `args` of model.frame(). na.omit()
# and na.exclude() copy the whole frame even when no value is missing, so
# with either the frame is made with na.pass first, and made again with
# the action only when some value is missing.
model_frame <- function(args, na.action) {
  make <- function(args) {
    with_kavro_errors(do.call(stats::model.frame, args),
                      "cannot make the model frame")
  }
  copies <- is.function(na.action) &&
    (identical(na.action, stats::na.omit) ||
       identical(na.action, stats::na.exclude))
  if (!copies) return(make(args))
  passed <- args
  passed$na.action <- stats::na.pass
  mf <- make(passed)
  if (anyNA(mf)) make(args) else mf
}

# Evaluates an argument given unevaluated, as glm() does: in `data`, then
# where the formula was made, then (for a call from inside a function) in
# the caller's frame.
eval_arg <- function(expr, data, env, caller, what) {
  if (is.null(expr)) return(NULL)
  tryCatch(eval(expr, data, env), error = function(e) {
    tryCatch(eval(expr, data, caller), error = function(e2) {
      kavro_stop(paste("cannot evaluate", what), parent = e)
    })
  })
}

# subset selects rows as in glm(): by a logical vector, or by row numbers.
check_subset <- function(keep) {
  if (!is.null(keep) && !is.logical(keep) && !is.numeric(keep)) {
    kavro_stop(paste("subset must be an expression or a logical vector",
                     "(such as subset = stype == \"E\"), not",
                     if (is.character(keep)) "a string" else class(keep)[1L]))
  }
  keep
}

# The response as the likelihood takes it: y in [0, 1], and for grouped
# binomial data (a two-column cbind(successes, failures)) the trials, so
# that y = successes / trials.
model_response <- function(y) {
  grouped <- "or cbind(successes, failures) for grouped binomial data"
  if (is.matrix(y)) {
    if (ncol(y) != 2L || !is.numeric(y)) {
      kavro_stop(paste("a matrix response must have two numeric columns,",
                       "cbind(successes, failures)"))
    }
    if (any(y < 0, na.rm = TRUE) || !all(is.finite(y[!is.na(y)]))) {
      kavro_stop("successes and failures must be finite and >= 0")
    }
    trials <- y[, 1L] + y[, 2L]
    return(list(y = ifelse(trials > 0, y[, 1L] / trials, 0),
                trials = trials))
  }
  msg <- paste("the response must have two classes: 0/1, logical, or a",
               "factor with two levels,", grouped)
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      kavro_stop(sprintf("%s (it is a factor with %d levels)", msg,
                         nlevels(y)))
    }
    return(list(y = as.numeric(as.integer(y) == 2L)))
  }
  if (is.logical(y)) return(list(y = as.numeric(y)))
  if (is.numeric(y) && is.null(dim(y)) && all(y %in% c(0, 1, NA))) {
    return(list(y = as.numeric(y)))
  }
  if (is.numeric(y) && all(y >= 0 & y <= 1, na.rm = TRUE)) {
    kavro_stop(paste("a response of proportions is not taken (its trials",
                     "would be the weights): give cbind(successes, failures)"))
  }
  kavro_stop(msg)
}

# A rank-deficient model matrix has no unique maximum: name the columns that
# are linear combinations of the ones before them.
check_rank <- function(X) {
  qx <- column_rank(X)
  if (qx$rank < ncol(X)) {
    aliased <- colnames(X)[qx$pivot[(qx$rank + 1L):ncol(X)]]
    kavro_stop(sprintf(paste("the model matrix is rank deficient: %s aliased",
                             "with other columns"),
                       paste(aliased, collapse = ", ")))
  }
}

# The rank of X, or of its rows `rows`, and the column pivot, as qr() gives
# them. More rows than `block` go through qr() a block at a time, each
# block stacked under the R factor of the rows before it (its columns put
# back in their own order), so that no copy of X is made. qr()'s rank and
# pivot depend on X only through X'X, which the stack keeps: R'R = X'X.
column_rank <- function(X, rows = NULL, block = 65536L) {
  n <- if (is.null(rows)) nrow(X) else length(rows)
  pick <- function(i) {
    X[if (is.null(rows)) i else rows[i], , drop = FALSE]
  }
  if (n <= block) {
    qx <- qr(if (is.null(rows)) X else pick(seq_len(n)))
    return(list(rank = qx$rank, pivot = qx$pivot))
  }
  R <- NULL
  for (start in seq(1L, n, by = block)) {
    qx <- qr(rbind(R, pick(start:min(n, start + block - 1L))))
    R <- qr.R(qx)[, order(qx$pivot), drop = FALSE]
    collect_young()
  }
  qx <- qr(R)
  list(rank = qx$rank, pivot = qx$pivot)
}

# A collection of the young generation, about a millisecond: a loop over
# blocks of rows calls it after each block, so that the block's copies are
# freed at once. R would otherwise let them pile up to a fraction of the
# whole heap (the data included) before it collects.
collect_young <- function() invisible(gc(full = FALSE))
