# The Gaussian prior on the coefficients.

# Gaussian prior: mean and precision matrix over the coefficients.
make_prior <- function(prior_mean, prior_sd, prior_prec, coefnames,
                       sd_given) {
  p <- length(coefnames)
  if (!is.numeric(prior_mean) || !(length(prior_mean) %in% c(1L, p)) ||
      !all(is.finite(prior_mean))) {
    kavro_stop(sprintf("prior_mean must be 1 or %d finite numbers", p))
  }
  mean <- stats::setNames(rep_len(as.numeric(prior_mean), p), coefnames)
  if (!is.null(prior_prec)) {
    if (sd_given) kavro_stop("give prior_sd or prior_prec, not both")
    if (!is.numeric(prior_prec) || !is.matrix(prior_prec) ||
        any(dim(prior_prec) != p) || !all(is.finite(prior_prec))) {
      kavro_stop(sprintf("prior_prec must be a finite %d x %d matrix", p, p))
    }
    prec <- prior_prec
    storage.mode(prec) <- "double"
    if (max(abs(prec - t(prec))) > 1e-12 * max(1, abs(prec))) {
      kavro_stop("prior_prec must be symmetric")
    }
    ev <- eigen(prec, symmetric = TRUE, only.values = TRUE)$values
    if (min(ev) < -1e-12 * max(1, abs(ev))) {
      kavro_stop("prior_prec must be positive semi-definite")
    }
  } else {
    if (!is.numeric(prior_sd) || !(length(prior_sd) %in% c(1L, p)) ||
        anyNA(prior_sd) || any(prior_sd <= 0)) {
      kavro_stop(sprintf("prior_sd must be 1 or %d numbers > 0 (Inf for flat)", p))
    }
    prec <- diag(1 / rep_len(as.numeric(prior_sd), p)^2, p)
  }
  dimnames(prec) <- list(coefnames, coefnames)
  list(mean = mean, prec = prec,
       given = list(mean = prior_mean,
                    sd = if (is.null(prior_prec)) prior_sd,
                    prec = prior_prec))
}

