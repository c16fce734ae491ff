# From a formula to the fit's rows: the model frame, the model matrix, the
# response, and the rows object (rows.R) of the data with their weights or
# of the survey design. model_data() returns
#   X, y     the model matrix and response of the model frame's rows
#   rows     the rows object: which of those rows are used, their weights
#            and what the design variance needs (see new_kavro_rows())
#   model    what the fit keeps of the model: terms, xlevels, contrasts,
#            assign, the model frame of the rows used (frame), the rows
#            dropped for missing values (n_dropped) and, with keep_data,
#            the formula's variables for those rows (variables)

model_data <- function(formula, data, weights_expr, design, subset_expr,
                       na.action, contrasts, caller, keep_data, fun) {
  env <- environment(formula)
  if (is.null(env)) env <- caller
  weights_value <- eval_arg(weights_expr, data, env, caller, "weights", fun)
  if (is.null(design)) {
    data_rows(formula, data, weights_value, subset_expr, na.action,
              contrasts, env, caller, keep_data, fun)
  } else {
    if (!is.null(data) || !is.null(weights_value)) {
      kavro_stop("give either data (and weights) or design, not both",
                 fun = fun)
    }
    design_rows(formula, design, subset_expr, na.action, contrasts, env,
                caller, keep_data, fun)
  }
}

# Data with optional weights: independent rows.
data_rows <- function(formula, data, weights_value, subset_expr, na.action,
                      contrasts, env, caller, keep_data, fun) {
  if (!is.null(data) && !is.list(data) && !is.environment(data)) {
    kavro_stop("data must be a data frame, a list or an environment", fun = fun)
  }
  n_rows <- NROW(eval_arg(formula[[2L]], data, env, caller, "response",
                          fun))
  subset_value <- check_subset(eval_arg(subset_expr, data, env, caller,
                                        "subset", fun), fun)
  if (is.character(weights_value) && length(weights_value) == 1L &&
      is.data.frame(data) && weights_value %in% names(data)) {
    weights_value <- data[[weights_value]]
  }
  if (!is.null(weights_value)) {
    if (!is.numeric(weights_value) || !is.null(dim(weights_value))) {
      kavro_stop("weights must be a numeric vector", fun = fun)
    }
    if (length(weights_value) != n_rows) {
      kavro_stop(sprintf("weights has %d elements but the data have %d rows",
                         length(weights_value), n_rows), fun = fun)
    }
  }
  mr <- model_rows(formula, data, weights_value, subset_value, n_rows,
                   na.action, contrasts, fun)
  # The rows that na.exclude pads the rows used back to: those subset keeps.
  mr$all_rows <- if (is.null(subset_value)) {
    seq_len(n_rows)
  } else if (is.logical(subset_value)) {
    which(rep_len(subset_value, n_rows))
  } else {
    seq_len(n_rows)[subset_value]
  }
  mr$row_names <- if (is.data.frame(data)) row.names(data) else
    as.character(seq_len(n_rows))
  rows <- independent_rows(mr$w_sampling, mr$trials, fun)
  used <- used_positions(rows, mr$rows)
  variables <- if (keep_data) {
    tryCatch(frame_rows(stats::get_all_vars(formula, data), used),
             error = function(e) NULL)
  }
  model_result(mr, rows, variables)
}

# A survey design: its variables, sampling weights and rows.
design_rows <- function(formula, design, subset_expr, na.action, contrasts,
                        env, caller, keep_data, fun) {
  check_design(design, fun)
  if (inherits(design, "DBIsvydesign")) {
    # svydesign() makes a database-backed design without its pps argument,
    # and without a word: its variance is then svyrecvar()'s.
    if (!is.null(design$call$pps)) {
      kavro_warn(paste("the database-backed design was made with pps =, which",
                       "svydesign() drops for database-backed designs: its",
                       "variance is that of the design without it"), "design",
                 hint = "read the table into R and call svydesign() on the data frame",
                 fun = fun)
    }
    design <- database_variables(design, formula, subset_expr, fun)
  }
  frame <- stats::model.frame(design)
  # As in svyglm(): a variable found elsewhere (the workspace) would belong
  # to no row of the design.
  outside <- setdiff(all.vars(formula), c(".", names(frame)))
  if (length(outside)) {
    kavro_stop(sprintf("all variables must be in design= argument (%s %s not)",
                       paste(outside, collapse = ", "),
                       if (length(outside) == 1L) "is" else "are"), fun = fun)
  }
  in_subset <- check_subset(eval_arg(subset_expr, frame, env, caller,
                                     "subset", fun), fun)
  # The rows a subset leaves out, where the design keeps them (with weight
  # 0, as survey's subsetting does for calibrated designs): not counted as
  # rows of weight zero.
  not_kept <- logical(nrow(frame))
  if (!is.null(in_subset)) {
    if (anyNA(in_subset)) kavro_stop("subset must not contain missing values",
                                     fun = fun)
    not_kept <- rep(TRUE, nrow(frame))
    not_kept[in_subset] <- FALSE
    design <- design[in_subset, ]
    frame <- stats::model.frame(design)
    if (nrow(frame) != length(not_kept)) not_kept <- logical(nrow(frame))
  }
  design_weights <- sampling_weights(design, fun)
  n_rows <- nrow(frame)
  check_replicate_weights(design, fun)
  # Subsetting copies the whole frame: only when some weight is zero.
  positive <- design_weights > 0
  mr <- model_rows(formula, frame, design_weights,
                   if (!all(positive)) positive, n_rows, na.action, contrasts,
                   fun)
  # Rows that leave for missing values leave the design too, by the
  # design's own subsetting.
  na_rows <- setdiff(which(positive), mr$rows)
  if (length(na_rows)) design <- design[-na_rows, ]
  positions <- if (nrow(design) == n_rows) mr$rows else
    match(mr$rows, setdiff(seq_len(n_rows), na_rows))
  mr$all_rows <- seq_len(n_rows)
  mr$row_names <- row.names(frame)
  rows <- design_variance_rows(design, mr$w_sampling, mr$trials, positions,
                               fun,
                               left_out = sum(!positive & !not_kept))
  pos <- used_positions(rows, positions)
  variables <- if (keep_data) {
    tryCatch({
      # A two-phase design keeps its variables by phase.
      v <- design$variables %||% stats::model.frame(design)
      frame_rows(v, pos, intersect(all.vars(formula), names(v)))
    }, error = function(e) NULL)
  }
  model_result(mr, rows, variables)
}

# A database-backed design (survey's DBIsvydesign and DBIrepdesign) keeps
# its variables in a table: only those of the formula and of `subset` are
# read from it, as svyglm() reads them, and the design then goes on as one
# held in memory. Names are quoted as identifiers in the query, so that no
# variable or table name can change what it does.
database_variables <- function(design, formula, subset_expr, fun) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    kavro_stop("a database-backed design needs the DBI package", fun = fun)
  }
  if (length(design$updates)) {
    kavro_stop("a database-backed design changed by update() is not supported",
               hint = "add the variables to the table instead", fun = fun)
  }
  con <- design$db$connection
  table <- design$db$tablename
  if (!isTRUE(tryCatch(DBI::dbIsValid(con), error = function(e) FALSE))) {
    kavro_stop(sprintf("the database connection of the design (table '%s') is closed",
                       table), hint = "open it again with open(design)",
               fun = fun)
  }
  columns <- with_kavro_errors(DBI::dbListFields(con, table),
                               sprintf("cannot read the table '%s'", table),
                               fun = fun)
  wanted <- unique(c(all.vars(formula), all.vars(subset_expr)))
  pick <- if ("." %in% wanted) columns else intersect(columns, wanted)
  query <- paste("SELECT",
                 paste(DBI::dbQuoteIdentifier(con, pick), collapse = ", "),
                 "FROM", DBI::dbQuoteIdentifier(con, table))
  df <- with_kavro_errors(DBI::dbGetQuery(con, query),
                          sprintf("cannot read the table '%s'", table),
                          fun = fun)
  check_table_rows(df, design, table, fun)
  if (!is.null(design$subset)) df <- df[design$subset, , drop = FALSE]
  # As survey reads them: strings as factors.
  for (j in which(vapply(df, is.character, NA))) df[[j]] <- factor(df[[j]])
  design$variables <- df
  class(design) <- setdiff(class(design), c("DBIrepdesign", "DBIsvydesign"))
  design
}

# v[pos, cols, drop = FALSE] for the data frame v. When pos takes every row
# in order, a column that `[` would return unchanged (one without
# attributes, or a factor's levels, class and contrasts) is v's own, not a
# copy, so that the fit keeps no second copy of the data (at 20,000 rows
# and 60 variables the copy cost more than the rest of the model frame);
# the others go through `[` as `[.data.frame` takes them.
frame_rows <- function(v, pos, cols = names(v)) {
  n <- nrow(v)
  every <- is.data.frame(v) && is.numeric(pos) && length(pos) == n &&
    isTRUE(all(pos == seq_len(n)))
  if (!every) return(v[pos, cols, drop = FALSE])
  plain <- function(x) {
    a <- names(attributes(x))
    is.null(a) || (is.factor(x) && all(a %in% c("levels", "class", "contrasts")))
  }
  out <- lapply(.subset(v, cols), function(x) {
    if (plain(x)) x else if (length(dim(x)) == 2L) x[pos, , drop = FALSE] else x[pos]
  })
  attr(out, "row.names") <- attr(v, "row.names")[pos]
  oldClass(out) <- oldClass(v)
  out
}

# The elements of `at` that belong to the rows used.
used_positions <- function(rows, at) if (is.null(rows$used)) at else at[rows$used]

model_result <- function(mr, rows, variables) {
  frame <- mr$frame
  if (!is.null(rows$used)) frame <- frame[rows$used, , drop = FALSE]
  # The rows of the data that the fit leaves out (missing values, or weight
  # zero), numbered among the rows that na.exclude pads back to and named
  # by their row names, as glm() keeps them for naresid(): of class
  # "exclude" with na.exclude, "omit" otherwise; NULL when none is.
  used <- used_positions(rows, mr$rows)
  omit <- which(!mr$all_rows %in% used)
  na_action <- if (length(omit)) {
    names(omit) <- mr$row_names[mr$all_rows[omit]]
    structure(omit, class = if (inherits(mr$na_action, "exclude")) {
      "exclude"
    } else "omit")
  }
  frame[["(.kavro_row)"]] <- NULL
  attr(frame, "terms") <- mr$terms
  list(X = mr$X, y = mr$y, rows = rows,
       model = list(terms = mr$terms, xlevels = mr$xlevels,
                    contrasts = mr$contrasts, assign = mr$assign,
                    frame = frame, n_dropped = mr$n_dropped,
                    na.action = na_action, variables = variables))
}

# The model frame and matrix of the rows in `data` selected by
# `subset_value`, with weights `weights_value` (NULL: all 1), and the rows'
# numbers in `data` (rows), before any row of weight zero is left out.
model_rows <- function(formula, data, weights_value, subset_value, n_rows,
                       na.action, contrasts, fun) {
  mt <- with_kavro_errors(stats::terms(formula, data = data),
                          "cannot read the formula", fun = fun)
  if (!is.null(attr(mt, "offset"))) {
    kavro_stop(paste("offset() terms are not supported (the model has no",
                     "place for one)"), fun = fun)
  }
  if (attr(mt, "response") == 0L) kavro_stop("formula must have a response",
                                             fun = fun)
  args <- list(formula = mt, data = data, na.action = na.action,
               drop.unused.levels = TRUE, .kavro_row = seq_len(n_rows))
  if (!is.null(weights_value)) args$weights <- weights_value
  if (!is.null(subset_value)) args$subset <- subset_value
  mf <- model_frame(args, na.action, fun)
  mt <- attr(mf, "terms")
  if (nrow(mf) == 0L) kavro_stop("no rows are left after subset and na.action",
                                 fun = fun)
  resp <- logit_likelihood$response(stats::model.response(mf, "any"), fun)
  X <- with_kavro_errors(stats::model.matrix(mt, mf, contrasts),
                         "cannot make the model matrix", fun = fun)
  if (ncol(X) == 0L) kavro_stop("the model has no coefficients", fun = fun)
  # Without the frame's row names, which X already carries: one pointer a
  # row in every vector made from the weights.
  w_sampling <- as.vector(stats::model.weights(mf))
  if (is.null(w_sampling)) w_sampling <- rep(1, nrow(X))
  if (anyNA(resp$y) || anyNA(X) || anyNA(w_sampling)) {
    kavro_stop("missing values remain after na.action", fun = fun)
  }
  # No NA is left, so the extremes are finite exactly when every value is
  # (min() and max() make no copy of X; range() and is.finite() do).
  if (!is.finite(min(X)) || !is.finite(max(X))) {
    kavro_stop("the model matrix has infinite values", fun = fun)
  }
  contr <- attr(X, "contrasts")
  assign <- attr(X, "assign")
  check_colnames(X, assign, attr(mt, "term.labels"), fun)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  list(X = X, y = resp$y, trials = resp$trials, w_sampling = w_sampling,
       terms = mt,
       xlevels = stats::.getXlevels(mt, mf), contrasts = contr,
       assign = assign, frame = mf, rows = mf[["(.kavro_row)"]],
       n_dropped = length(attr(mf, "na.action")),
       na_action = attr(mf, "na.action"))
}

# The model frame from the arguments `args` of model.frame(). na.omit()
# and na.exclude() copy the whole frame even when no value is missing, so
# with either the frame is made with na.pass first, and made again with
# the action only when some value is missing.
model_frame <- function(args, na.action, fun) {
  make <- function(args) {
    with_kavro_errors(do.call(stats::model.frame, args),
                      "cannot make the model frame", fun = fun)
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
# where the formula was made; only when some variable of it is found in
# neither (a call from inside a function, say) in the caller's frame. Any
# other error is the argument's own, and is reported as it came.
eval_arg <- function(expr, data, env, caller, what, fun) {
  if (is.null(expr)) return(NULL)
  tryCatch(eval(expr, data, env), error = function(e) {
    in_data <- function(v) {
      (is.list(data) || is.environment(data)) && !is.null(data[[v]])
    }
    # Worth a second try in the caller's frame: a variable found nowhere
    # else, or one the caller has (which a function of the same name, such
    # as stats::df, would otherwise shadow).
    retry <- function(v) {
      !in_data(v) && (!exists(v, envir = env) ||
                        exists(v, envir = caller, inherits = FALSE))
    }
    vars <- all.vars(expr)
    if (!length(vars) || !any(vapply(vars, retry, NA))) {
      kavro_stop(paste("cannot evaluate", what), parent = e, fun = fun)
    }
    tryCatch(eval(expr, data, caller), error = function(e2) {
      kavro_stop(paste("cannot evaluate", what), parent = e, fun = fun)
    })
  })
}

# subset selects rows as in glm(): by a logical vector, or by row numbers.
check_subset <- function(value, fun) {
  if (!is.null(value) && !is.logical(value) && !is.numeric(value)) {
    kavro_stop(paste("subset must be an expression or a logical vector",
                     "(such as subset = stype == \"E\"), not",
                     if (is.character(value)) "a string" else class(value)[1L]),
               fun = fun)
  }
  value
}


# Columns of the model matrix that share a name (a factor g with level "1"
# beside a variable g1) would give coefficients no one could tell apart:
# refused before any work, naming them and, where known, their terms.
check_colnames <- function(X, assign, labels, fun) {
  nm <- colnames(X)
  dup <- unique(nm[duplicated(nm)])
  if (!length(dup)) return(invisible())
  terms <- if (!is.null(assign) && !is.null(labels)) {
    from <- unique(assign[nm %in% dup])
    sprintf(" (from the terms %s)",
            paste(c("(Intercept)", labels)[from + 1L], collapse = ", "))
  } else ""
  kavro_stop(sprintf("the model matrix has several columns named %s%s",
                     paste(dup, collapse = ", "), terms), fun = fun,
             hint = paste("rename the variable whose name a factor's level",
                          "makes again"))
}
