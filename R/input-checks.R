# Checks of what the user gives, each refusing with a message that names
# the argument and the function called.

# The model matrix of kavro_logit_fit(): numeric, with rows, with a name
# for every column, and finite.
check_fit_matrix <- function(X, fun) {
  if (!is.matrix(X) || !is.numeric(X) || is.null(colnames(X))) {
    kavro_stop("X must be a numeric matrix with column names", fun = fun)
  }
  if (nrow(X) == 0L) kavro_stop("X has no rows", fun = fun)
  bad <- which(is.na(colnames(X)) | !nzchar(colnames(X)))
  if (length(bad)) {
    kavro_stop(sprintf("X has no name for column%s %s",
                       if (length(bad) > 1L) "s" else "",
                       paste(bad, collapse = ", ")), fun = fun,
               hint = "every column of X needs a name (its coefficient's)")
  }
  if (anyNA(X) || !is.finite(min(X)) || !is.finite(max(X))) {
    kavro_stop("X must have finite values only", fun = fun)
  }
  invisible()
}

# The response of kavro_logit_fit() for `rows`: n values in [0, 1], and
# 0 or 1 only unless the rows have trials (successes / trials), as
# kavro_logit() refuses a response of proportions.
check_fit_response <- function(y, rows, n, fun) {
  if (!is.numeric(y) && !is.logical(y) || length(y) != n ||
      anyNA(y) || any(y < 0 | y > 1)) {
    kavro_stop(sprintf(paste("y must be %d values in [0, 1] (0/1, or",
                             "successes / trials)"), n), fun = fun)
  }
  if (is.null(rows$trials) && !all(y == 0 | y == 1)) {
    other <- y[y != 0 & y != 1]
    kavro_stop(sprintf(paste("y has %d values other than 0 and 1 (such as",
                             "%s) but rows has no trials"), length(other),
                       format(other[1L])), fun = fun,
               hint = paste("a response of proportions needs the trials:",
                            "kavro_rows(trials = )"))
  }
  invisible()
}

# The rows of a database table, which must be those the design was made
# with: survey matches the table's rows to the design's by position.
check_table_rows <- function(df, design, table, fun) {
  made <- NROW(if (inherits(design, "svyrep.design")) design$pweights else
    design$prob)
  if (nrow(df) != made) {
    kavro_stop(sprintf(paste("the table '%s' has %d rows but the design",
                             "was made with %d"), table, nrow(df), made),
               hint = paste("its rows changed since; make the design again",
                            "from the table as it is now"), fun = fun)
  }
  invisible()
}
