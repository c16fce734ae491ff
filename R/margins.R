#' Population-averaged predictions: domain means, predictive margins and
#' average slopes
#'
#' The posterior of design-weighted averages of predicted probabilities and
#' of their slopes. For every draw of the coefficients, the probability of
#' every row is predicted and averaged with the rows' sampling weights:
#' \describe{
#'   \item{`by`}{over the rows of each group of `by` (the domain means of
#'     the predictions, as the design-weighted mean of
#'     `predict(svyglm, type = "response")` within groups);}
#'   \item{`at`}{over all rows (or each group of `by`), with a variable set
#'     to each of the values given, in every row in turn (predictive
#'     margins, standardised to the sample's covariates), and the
#'     differences between each value and the first (for example the
#'     average effect of `female = 1` against 0), as rows of type
#'     `"contrast"`;}
#'   \item{`slope`}{instead of the probabilities, their derivatives in a
#'     numeric variable, averaged the same way (average slopes, or average
#'     marginal effects): per draw, the design-weighted mean over the rows
#'     (of each group, at each `at` value) of \eqn{dP/dx}. Where the
#'     variable enters the model only as a term of its own, that is
#'     \eqn{\mu(1 - \mu) \beta_x}{mu (1 - mu) beta_x} exactly; where it also
#'     enters transformed or in interactions (`I(x^2)`, `log(x)`, `x:z`,
#'     splines), it is the central difference
#'     \eqn{(P(x + h) - P(x - h)) / 2h}{(P(x + h) - P(x - h)) / (2 h)} of
#'     every row's predicted probability, with the model matrix made again
#'     at \eqn{x \pm h}{x +- h} and \eqn{h} 10^-4 times the sd of the
#'     variable over the rows (10^-4 when that is 0). With `at`, the
#'     differences of the slopes from those at the first value follow as
#'     contrasts.}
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
#' @param slope Optional name of a numeric variable of the model: the
#'   average slopes of the probability in it are given in place of the
#'   average probabilities.
#' @return A data frame of class `c("kavro_margins", "data.frame")`, one row
#'   an average, named after its group and value, with columns `type`
#'   (`"mean"` for an average probability, `"slope"` for an average slope,
#'   `"contrast"` for a difference from the first `at` value), `group` (the
#'   group of `by`, or `"all rows"`), `value` (the `at` value, `"M - E"`
#'   for a contrast, `NA` without `at`), and the posterior `mean`, `sd`,
#'   `lower` and `upper` (the interval's ends). Its attributes: `draws`, the
#'   posterior draws (one row a draw, all chains pooled, one column a row of
#'   the table), `level`, and `slope` (the variable, or `NULL`), with `how`
#'   (`"exact"` or `"central difference"`) for slopes.
#'   `as.data.frame()` drops the class and attributes.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + stype, design = des, seed = 1)
#' kavro_margins(fit, by = ~stype)
#' kavro_margins(fit, at = list(stype = c("E", "M", "H")))
#' kavro_margins(fit, slope = "ell", by = ~stype)
#' m <- kavro_margins(fit, at = list(stype = c("E", "M")))
#' as.data.frame(m)
#' dim(attr(m, "draws"))
#' @export
kavro_margins <- function(fit, by = NULL, at = NULL, newdata = NULL,
                          weights = NULL, level = 0.95, slope = NULL) {
  fun <- "kavro_margins"
  if (!inherits(fit, "kavro_logit")) {
    kavro_stop("fit must be a fit from kavro_logit()", fun = fun)
  }
  check_level(level, fun)
  m <- margin_draws(fit, pooled_draws(fit), by, at, newdata, weights, slope,
                    fun)
  tab <- margin_summary(m$draws, m$labels, level)
  structure(tab, draws = m$draws, level = level, slope = slope, how = m$how,
            class = c("kavro_margins", "data.frame"))
}

# The draws of every average (draws x averages, one column a row of the
# table) for the coefficient draws d (draws x coefficients), with their
# labels (type, group, value) and how slopes were taken. kavro_margins()
# calls it with the posterior draws; a single draw at theta_hat gives the
# averages at the design-based estimate.
margin_draws <- function(fit, d, by = NULL, at = NULL, newdata = NULL,
                         weights = NULL, slope = NULL,
                         fun = "kavro_margins") {
  rows <- margin_rows(fit, newdata, weights, fun)
  lik <- likelihood_of(fit)
  groups <- margin_groups(by, rows$frame, fun)
  values <- margin_values(at, rows$frame, fun)
  how <- margin_slope(fit, slope, values, rows$frame, fun)
  # Each column of G weighs the rows of a group by their normalised weights.
  G <- sapply(levels(groups), function(g) {
    wg <- rows$weights * (groups == g)
    wg / sum(wg)
  })
  G <- matrix(G, nrow(rows$frame), nlevels(groups))
  settings <- if (is.null(values)) list(NULL) else as.list(values$values)
  matrix_at <- function(frame, changed) {
    X <- margin_matrix(fit, frame, rows$own, changed, fun)
    if (anyNA(X)) {
      kavro_stop("some rows have missing predictors", fun = fun,
                 hint = "give newdata without them")
    }
    X
  }
  draws <- NULL
  labels <- NULL
  for (v in settings) {
    frame <- rows$frame
    if (!is.null(v)) frame[[values$name]] <- set_value(frame[[values$name]], v)
    draws <- cbind(draws, if (is.null(slope)) {
      weighted_means(d, matrix_at(frame, !is.null(v)), G, lik)
    } else if (how == "exact") {
      weighted_slopes(d, matrix_at(frame, !is.null(v)), G, slope, lik)
    } else {
      h <- slope_step(frame[[slope]])
      up <- frame
      up[[slope]] <- frame[[slope]] + h
      down <- frame
      down[[slope]] <- frame[[slope]] - h
      (weighted_means(d, matrix_at(up, TRUE), G, lik) -
         weighted_means(d, matrix_at(down, TRUE), G, lik)) / (2 * h)
    })
    labels <- rbind(labels, data.frame(
      type = if (is.null(slope)) "mean" else "slope",
      group = levels(groups),
      value = if (is.null(v)) NA else rep(as.character(v), nlevels(groups)),
      stringsAsFactors = FALSE))
  }
  if (!is.null(values) && length(values$values) > 1L) {
    # Every value against the first, group by group.
    k <- nlevels(groups)
    base <- draws[, seq_len(k), drop = FALSE]
    diffs <- draws[, -seq_len(k), drop = FALSE] -
      base[, rep(seq_len(k), length(values$values) - 1L), drop = FALSE]
    lab <- labels[-seq_len(k), , drop = FALSE]
    lab$type <- "contrast"
    lab$value <- paste(lab$value, "-", as.character(values$values[1L]))
    draws <- cbind(draws, diffs)
    labels <- rbind(labels, lab)
  }
  rownames(labels) <- NULL
  colnames(draws) <- margin_names(labels, by, values, slope)
  list(draws = draws, labels = labels, how = how)
}

# Row names of the table: the group, the value, and for slopes the
# variable.
margin_names <- function(labels, by, values, slope) {
  nm <- paste0(if (!is.null(by)) labels$group,
               if (!is.null(by) && !is.null(values)) ", ",
               if (!is.null(values)) paste0(values$name, " = ", labels$value))
  if (!length(nm) || all(!nzchar(nm))) nm <- rep("all rows", nrow(labels))
  if (!is.null(slope)) nm <- paste0("d/d", slope, ": ", nm)
  nm
}

# How the slopes in `slope` are taken: "exact" where the variable enters
# the model only as a numeric term of its own (the slope of a row is then
# mu (1 - mu) beta), "central difference" where it also enters otherwise;
# NULL without slope.
margin_slope <- function(fit, slope, values, frame, fun) {
  if (is.null(slope)) return(NULL)
  if (!is.character(slope) || length(slope) != 1L || is.na(slope)) {
    kavro_stop("slope must be the name of one numeric variable", fun = fun)
  }
  if (!slope %in% names(frame) || !is.numeric(frame[[slope]])) {
    kavro_stop(sprintf("slope names %s, which is not a numeric variable of the rows",
                       slope), fun = fun)
  }
  if (!is.null(values) && identical(values$name, slope)) {
    kavro_stop(sprintf("slope and at both name %s", slope), fun = fun)
  }
  fac <- attr(fit$terms, "factors")
  uses <- vapply(rownames(fac), function(r) {
    slope %in% all.vars(str2lang(r))
  }, logical(1))
  if (!any(uses)) {
    kavro_stop(sprintf("slope names %s, which the model does not use", slope),
               fun = fun)
  }
  plain <- sum(uses) == 1L && rownames(fac)[uses] == slope &&
    sum(fac[slope, ] != 0) == 1L && colnames(fac)[fac[slope, ] != 0] == slope &&
    slope %in% dimnames(fit$draws)[[3L]]
  if (plain) "exact" else "central difference"
}

# The step of the central difference: 10^-4 times the variable's sd over
# the rows, or 10^-4 when that is 0.
slope_step <- function(x) {
  s <- if (length(x) > 1L) stats::sd(x) else 0
  1e-4 * if (is.finite(s) && s > 0) s else 1
}

# Draws x groups: for every draw, the G-weighted sums of mu (1 - mu) of the
# rows of X, times the draw's coefficient of `term`, in blocks of rows.
weighted_slopes <- function(d, X, G, term, lik) {
  out <- matrix(0, nrow(d), ncol(G))
  row_blocks(d, X, seq_len(nrow(X)), function(idx, eta) {
    mu <- lik$linkinv(eta)
    out <<- out + lik$variance(mu) %*% G[idx, , drop = FALSE]
  })
  out * d[, term]
}

# The rows to average over: their frame (with the variables of the model
# and of `by`) and weights.
margin_rows <- function(fit, newdata, weights, fun) {
  if (is.null(newdata)) {
    if (is.null(fit$model)) {
      fit_X(fit, fun)
      fit_terms(fit, fun)
    }
    if (!is.null(weights)) {
      kavro_stop("weights go with newdata; the fit's rows have their own",
                 fun = fun)
    }
    frame <- if (is.null(fit$variables)) fit$model else fit$variables
    return(list(frame = frame, weights = used_weights(fit), own = TRUE))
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
  list(frame = newdata, weights = w, own = FALSE)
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
weighted_means <- function(d, X, G, lik) {
  out <- matrix(0, nrow(d), ncol(G))
  row_blocks(d, X, seq_len(nrow(X)), function(idx, eta) {
    out <<- out + lik$linkinv(eta) %*% G[idx, , drop = FALSE]
  })
  out
}

margin_summary <- function(draws, labels, level) {
  q <- draw_quantiles(draws, interval_probs(level))
  data.frame(labels, mean = colMeans(draws), sd = apply(draws, 2L, stats::sd),
             lower = q[, 1L], upper = q[, 2L], row.names = colnames(draws),
             stringsAsFactors = FALSE)
}

#' @export
print.kavro_margins <- function(x, digits = 4L, ...) {
  level <- attr(x, "level")
  slope <- attr(x, "slope")
  show <- function(type) {
    tab <- as.data.frame(x)[x$type == type, c("mean", "sd", "lower", "upper"),
                            drop = FALSE]
    if (nrow(tab)) print(signif(as.matrix(tab), digits))
  }
  if (is.null(slope)) {
    cat(sprintf(paste("Design-weighted averages of predicted probabilities\n",
                      "(posterior mean, sd and %g%% interval):\n", sep = ""),
                100 * level))
    show("mean")
  } else {
    cat(sprintf(paste("Design-weighted average slopes of the predicted",
                      "probability in %s\n(%s; posterior mean, sd and %g%%",
                      "interval):\n"), slope,
                if (identical(attr(x, "how"), "exact")) "mu (1 - mu) beta"
                else "central differences", 100 * level))
    show("slope")
  }
  if (any(x$type == "contrast")) {
    cat("\nDifferences from the first value:\n")
    show("contrast")
  }
  invisible(x)
}
