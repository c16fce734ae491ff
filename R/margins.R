#' Population-averaged predictions: domain means and predictive margins
#'
#' The posterior of design-weighted averages of predicted probabilities.
#' For every draw of the coefficients, the probability of every row is
#' predicted and averaged with the rows' sampling weights:
#' \describe{
#'   \item{`by`}{over the rows of each group of `by` (the domain means of
#'     the predictions, as the design-weighted mean of
#'     `predict(svyglm, type = "response")` within groups);}
#'   \item{`at`}{over all rows (or each group of `by`), with a variable set
#'     to each of the values given, in every row in turn (predictive
#'     margins, standardised to the sample's covariates), and the
#'     differences between the values and the first (for example the
#'     average effect of `female = 1` against 0).}
#' }
#' The intervals carry the posterior uncertainty of the coefficients with
#' the sample's covariates held fixed. [survey::svypredmeans()] also counts
#' the design variance of the covariates, so its standard errors are
#' larger.
#'
#' @param fit A fit from [kavro_logit()].
#' @param by Optional one-sided formula of the variables whose groups the
#'   averages are taken within, found in `newdata` or the fit's model frame
#'   (`model.frame(fit)`, whose columns are the model's variables: a domain
#'   variable outside the model needs `newdata`).
#' @param at Optional named list of one variable and its values, for
#'   predictive margins: a column of `newdata`, or of the fit's model
#'   frame.
#' @param newdata Optional data frame of the rows to average over (with the
#'   `by` variables); by default the rows used in the fit, with their
#'   sampling weights (times their trials, for grouped binomial data).
#' @param weights With `newdata`, the rows' weights (a vector, or the name of
#'   a column); equal by default.
#' @param level Probability inside each interval.
#' @return An object of class `"kavro_margins"`: a list with `summary` (one
#'   row a margin: its group and value, posterior mean, sd and interval),
#'   `draws` (draws by margins), and for `at` with more than one value
#'   `contrasts` and `contrast_draws`, the same for the differences.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + stype, design = des, seed = 1)
#' kavro_margins(fit, by = ~stype)
#' kavro_margins(fit, at = list(stype = c("E", "M", "H")))
#' @export
kavro_margins <- function(fit, by = NULL, at = NULL, newdata = NULL,
                          weights = NULL, level = 0.95) {
  fun <- "kavro_margins"
  if (!inherits(fit, "kavro_logit")) {
    kavro_stop("fit must be a fit from kavro_logit()", fun = fun)
  }
  check_level(level, fun)
  rows <- margin_rows(fit, newdata, weights, fun)
  groups <- margin_groups(by, rows$frame, fun)
  values <- margin_values(at, rows$frame, fun)
  d <- pooled_draws(fit)
  # Each column of G weighs the rows of a group by their normalised weights.
  G <- sapply(levels(groups), function(g) {
    wg <- rows$w * (groups == g)
    wg / sum(wg)
  })
  G <- matrix(G, nrow(rows$frame), nlevels(groups))
  settings <- if (is.null(values)) list(NULL) else as.list(values$values)
  draws <- NULL
  labels <- NULL
  for (v in settings) {
    frame <- rows$frame
    if (!is.null(v)) frame[[values$name]] <- set_value(frame[[values$name]], v)
    X <- margin_matrix(fit, frame, rows$own, changed = !is.null(v), fun)
    if (anyNA(X)) {
      kavro_stop("some rows have missing predictors", fun = fun,
                 hint = "give newdata without them")
    }
    draws <- cbind(draws, weighted_means(d, X, G))
    labels <- rbind(labels, data.frame(
      group = levels(groups),
      value = if (is.null(v)) NA else rep(as.character(v), nlevels(groups)),
      stringsAsFactors = FALSE))
  }
  names_of <- function(lab) {
    paste0(if (!is.null(by)) paste0(lab$group, if (!is.null(values)) ", "),
           if (!is.null(values)) paste0(values$name, " = ", lab$value))
  }
  nm <- names_of(labels)
  if (!length(nm) || all(!nzchar(nm))) nm <- "all rows"
  colnames(draws) <- nm
  out <- list(summary = margin_summary(draws, labels, level), draws = draws,
              level = level)
  if (!is.null(values) && length(values$values) > 1L) {
    k <- nlevels(groups)
    base <- draws[, seq_len(k), drop = FALSE]
    diffs <- draws[, -seq_len(k), drop = FALSE] -
      base[, rep(seq_len(k), length(values$values) - 1L), drop = FALSE]
    lab <- labels[-seq_len(k), , drop = FALSE]
    colnames(diffs) <- paste0(names_of(lab), " vs ", values$values[1L])
    out$contrasts <- margin_summary(diffs, lab, level)
    out$contrast_draws <- diffs
  }
  structure(out, class = "kavro_margins")
}

# The rows to average over: their frame (with the variables of the model
# and of `by`) and weights.
margin_rows <- function(fit, newdata, weights, fun) {
  if (is.null(newdata)) {
    if (is.null(fit$model)) fit_X(fit, fun)
    if (!is.null(weights)) {
      kavro_stop("weights go with newdata; the fit's rows have their own",
                 fun = fun)
    }
    frame <- if (is.null(fit$variables)) fit$model else fit$variables
    return(list(frame = frame, w = fit$w, own = TRUE))
  }
  if (!is.data.frame(newdata)) {
    kavro_stop("newdata must be a data frame", fun = fun)
  }
  w <- if (is.null(weights)) {
    rep(1, nrow(newdata))
  } else if (is.character(weights) && length(weights) == 1L) {
    newdata[[weights]]
  } else weights
  if (!is.numeric(w) || length(w) != nrow(newdata) || anyNA(w) ||
      any(w < 0) || !any(w > 0)) {
    kavro_stop(sprintf(paste("weights must be %d numbers >= 0, not all 0",
                             "(or a column of newdata)"), nrow(newdata)),
               fun = fun)
  }
  list(frame = newdata, w = w, own = FALSE)
}

# The model matrix of the rows: the fit's own as it stands, or made again
# from the rows' variables (with one of them changed), or that of newdata.
margin_matrix <- function(fit, frame, own, changed, fun) {
  if (own && !changed) return(fit_X(fit, fun))
  if (own && is.null(fit$variables)) {
    kavro_stop("the fit did not keep the variables of its rows", fun = fun,
               hint = "give newdata (and weights) for at")
  }
  fit_matrix(fit, frame, fun)
}

margin_groups <- function(by, frame, fun) {
  if (is.null(by)) return(factor(rep("all rows", nrow(frame))))
  if (!inherits(by, "formula")) {
    kavro_stop("by must be a one-sided formula, such as ~race", fun = fun)
  }
  vars <- all.vars(by)
  missing <- setdiff(vars, names(frame))
  if (length(missing)) {
    kavro_stop(sprintf("%s not found among the rows' variables",
                       paste(missing, collapse = ", ")), fun = fun,
               hint = "give newdata with them (and weights)")
  }
  g <- interaction(lapply(vars, function(v) frame[[v]]), drop = TRUE,
                   sep = ":")
  if (anyNA(g)) kavro_stop("by has missing values", fun = fun)
  g
}

margin_values <- function(at, frame, fun) {
  if (is.null(at)) return(NULL)
  if (!is.list(at) || length(at) != 1L || is.null(names(at)) ||
      !length(at[[1L]])) {
    kavro_stop(paste("at must be a named list of one variable and its",
                     "values, such as list(female = c(0, 1))"), fun = fun)
  }
  name <- names(at)
  if (!name %in% names(frame)) {
    kavro_stop(sprintf("at names %s, which the rows do not have", name),
               fun = fun)
  }
  column <- frame[[name]]
  if (is.factor(column) && !all(as.character(at[[1L]]) %in% levels(column))) {
    kavro_stop(sprintf("at gives %s values that are not levels of it: %s",
                       name, paste(setdiff(as.character(at[[1L]]),
                                           levels(column)), collapse = ", ")),
               fun = fun)
  }
  list(name = name, values = at[[1L]])
}

# A column set to one value in every row, keeping a factor's levels.
set_value <- function(column, v) {
  if (is.factor(column)) {
    factor(rep(as.character(v), length(column)), levels = levels(column))
  } else {
    rep(v, length(column))
  }
}

# Draws x groups: for every draw, the G-weighted sums of the predicted
# probabilities of the rows of X, in blocks of rows.
weighted_means <- function(d, X, G) {
  out <- matrix(0, nrow(d), ncol(G))
  row_blocks(d, X, seq_len(nrow(X)), function(idx, eta) {
    out <<- out + stats::plogis(eta) %*% G[idx, , drop = FALSE]
  })
  out
}

margin_summary <- function(draws, labels, level) {
  q <- t(apply(draws, 2L, stats::quantile, probs = interval_probs(level),
               names = FALSE))
  data.frame(labels, mean = colMeans(draws), sd = apply(draws, 2L, stats::sd),
             lower = q[, 1L], upper = q[, 2L], row.names = colnames(draws),
             stringsAsFactors = FALSE)
}

#' @export
print.kavro_margins <- function(x, digits = 4L, ...) {
  show <- function(tab) {
    tab <- tab[, c("mean", "sd", "lower", "upper")]
    print(signif(as.matrix(tab), digits))
  }
  cat(sprintf(paste("Design-weighted averages of predicted probabilities",
                    "(posterior mean, sd and %g%% interval):\n"),
              100 * x$level))
  show(x$summary)
  if (!is.null(x$contrasts)) {
    cat("\nDifferences:\n")
    show(x$contrasts)
  }
  invisible(x)
}
