# The Gaussian prior on the coefficients: mean and precision matrix, on the
# coefficients as they appear in the model matrix.

# The prior from the user's arguments (NULL where not given), or the
# default when none is given: normal(0, 10) on every coefficient of the
# model matrix with its columns centred at their weighted means and scaled
# by their weighted sds (see default_prior()). A given prior has mean 0 and
# sd 10 on the raw coefficients where its mean or sd is not given. `data`
# are the rows used (fit_data()).
make_prior <- function(prior_mean, prior_sd, prior_prec, data, fun) {
  coefnames <- colnames(data$X)
  p <- length(coefnames)
  if (is.null(prior_mean) && is.null(prior_sd) && is.null(prior_prec)) {
    prior <- default_prior(data$X, data$w, sd = 10)
    prior$given <- list(default = TRUE, sd = 10)
    return(prior)
  }
  sd_given <- !is.null(prior_sd)
  if (is.null(prior_mean)) prior_mean <- 0
  if (is.null(prior_sd)) prior_sd <- 10
  if (!is.numeric(prior_mean) || !(length(prior_mean) %in% c(1L, p)) ||
      !all(is.finite(prior_mean))) {
    kavro_stop(fun = fun, sprintf("prior_mean must be 1 or %d finite numbers", p))
  }
  mean <- stats::setNames(rep_len(as.numeric(prior_mean), p), coefnames)
  # The smallest prior sd a double can still move in: below it, every
  # proposal rounds back to the prior mean.
  too_tight <- function(sd) sd < 1e-12 * abs(mean) + 1e-150
  if (!is.null(prior_prec)) {
    if (sd_given) kavro_stop(fun = fun, "give prior_sd or prior_prec, not both")
    if (!is.numeric(prior_prec) || !is.matrix(prior_prec) ||
        any(dim(prior_prec) != p) || !all(is.finite(prior_prec))) {
      kavro_stop(fun = fun, sprintf("prior_prec must be a finite %d x %d matrix", p, p))
    }
    prec <- prior_prec
    storage.mode(prec) <- "double"
    if (max(abs(prec - t(prec))) > 1e-12 * max(1, abs(prec))) {
      kavro_stop(fun = fun, "prior_prec must be symmetric")
    }
    ev <- eigen(prec, symmetric = TRUE, only.values = TRUE)$values
    if (!all(is.finite(ev)) || min(ev) < -1e-12 * max(1, abs(ev))) {
      kavro_stop(fun = fun, "prior_prec must be positive semi-definite")
    }
    if (any(too_tight(1 / sqrt(max(ev))))) {
      kavro_stop(fun = fun, sprintf(paste(
        "prior_prec is too strong to sample: its largest eigenvalue %g",
        "gives a prior sd of %g, below 1e-12 |prior_mean| + 1e-150"),
        max(ev), 1 / sqrt(max(ev))))
    }
  } else {
    if (!is.numeric(prior_sd) || !(length(prior_sd) %in% c(1L, p)) ||
        anyNA(prior_sd) || any(prior_sd <= 0)) {
      kavro_stop(fun = fun, sprintf("prior_sd must be 1 or %d numbers > 0 (Inf for flat)",
                         p))
    }
    sd <- rep_len(as.numeric(prior_sd), p)
    if (any(too_tight(sd))) {
      kavro_stop(fun = fun, sprintf(paste(
        "prior_sd is too small to sample for %s: it must be at least",
        "1e-12 |prior_mean| + 1e-150"),
        paste(coefnames[too_tight(sd)], collapse = ", ")))
    }
    prec <- diag(1 / sd^2, p)
  }
  dimnames(prec) <- list(coefnames, coefnames)
  list(mean = mean, prec = prec,
       given = list(default = FALSE, mean = prior_mean,
                    sd = if (is.null(prior_prec)) prior_sd,
                    prec = prior_prec))
}

# The default prior, normal(0, sd) on the coefficients of the model matrix
# with every non-constant column centred at its weighted mean and divided
# by its weighted sd, the intercept then sitting at the weighted mean of
# the predictors. On the raw coefficients theta = A phi (phi on the
# centred, scaled columns) it is normal(0, A D A') with precision
# A^-T D^-1 A^-1, where A^-1 is the identity but for the intercept's row,
# which holds the columns' means. A model without intercept is not
# centred; a constant column is neither centred nor scaled.
default_prior <- function(X, w, sd) {
  coefnames <- colnames(X)
  p <- ncol(X)
  total <- sum(w)
  center <- drop(crossprod(X, w)) / total
  # sqrt(sum((X[, j] - center[j])^2 * w) / total) for every column j, with
  # R's arithmetic and sum(), without a copy of any column.
  spread <- .cpp_weighted_spread(X, w, center, total)
  constant <- spread <= 1e-12 * pmax(1, abs(center))
  spread[constant] <- 1
  intercept <- which(constant & abs(center - 1) < 1e-12 &
                       coefnames == "(Intercept)")
  A_inv <- diag(1, p)
  if (length(intercept) == 1L) {
    A_inv[intercept, !constant] <- center[!constant]
  }
  prec <- crossprod(A_inv, A_inv * (spread^2 / sd^2))
  prec <- (prec + t(prec)) / 2
  dimnames(prec) <- list(coefnames, coefnames)
  list(mean = stats::setNames(numeric(p), coefnames), prec = prec)
}

# The prior on the raw coefficients, one row a coefficient: its mean and
# marginal sd (Inf where it is flat).
prior_table <- function(mean, prec) {
  p <- length(mean)
  off <- prec
  diag(off) <- 0
  sd <- if (all(off == 0)) {
    1 / sqrt(diag(prec))
  } else {
    # Through the eigenvectors: a coefficient that moves along a flat
    # direction (eigenvalue 0) has an infinite marginal sd.
    e <- eigen((prec + t(prec)) / 2, symmetric = TRUE)
    flat <- e$values <= 1e-12 * max(abs(e$values))
    v <- rowSums(e$vectors[, !flat, drop = FALSE]^2 /
                   rep(e$values[!flat], each = p))
    moves <- rowSums(abs(e$vectors[, flat, drop = FALSE])) > 1e-8
    ifelse(moves, Inf, sqrt(v))
  }
  cbind(mean = unname(mean), sd = unname(sd))
}

#' The prior of a Kavro fit
#'
#' A method on rstantools' `prior_summary()`, registered when rstantools is
#' loaded, and callable as `kavro_prior(fit)` without it: the prior the fit
#' used, per coefficient its mean and marginal sd on the raw coefficients
#' (the scale of the draws), and whether it is the default (normal(0, 10) on
#' the centred, scaled predictors) or the one given.
#'
#' @param object A fit from [kavro_logit()].
#' @param ... Unused.
#' @return An object of class `"kavro_prior"`: a list with `table` (the
#'   means and sds), `default` and `description`; it prints as a table.
#' @rawNamespace S3method(rstantools::prior_summary, kavro_logit)
#' @export
kavro_prior <- function(object, ...) {
  tab <- prior_table(object$prior_mean, object$prior_prec)
  rownames(tab) <- names(object$prior_mean)
  structure(list(table = tab, default = isTRUE(object$prior_given$default),
                 description = prior_line(object)), class = "kavro_prior")
}

#' @rdname kavro_prior
prior_summary.kavro_logit <- kavro_prior

#' @export
print.kavro_prior <- function(x, digits = 4L, ...) {
  cat(x$description, "; on the raw coefficients:\n", sep = "")
  print(signif(x$table, digits))
  invisible(x)
}
