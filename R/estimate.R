# The estimation steps of a fit, each a function with its contract:
#   pseudo_mle()        the maximum theta_hat of the weighted log
#                       pseudo-likelihood and its curvature H (Newton's
#                       method), or under separation the posterior mode;
#   design_covariance() the design variance J of the score and the
#                       design-based covariance H^-1 J H^-1 of theta_hat;
#   chain_metric()      the mode of the adjusted posterior and the lower
#                       Cholesky factor of its covariance there, which the
#                       samplers' settings come from;
# with the map between them (adjustment_map(), adjust.R). Together they
# make the fit's estimate: theta_hat, H, J, cov_design, mode, post_chol,
# separated.

# The pseudo-maximum of the rows of `data` (fit_data()): a list with theta_hat (named), H
# (its negative Hessian there, named) and separated (the coefficients that
# run away when there is no finite maximum, else NULL). Under separation a
# plain fit (adjust = "none") with a proper prior samples around the
# posterior mode, which theta_hat is then, with a warning; anything else
# stops.
pseudo_mle <- function(data, prior, adjust, fun) {
  X <- data$X
  p <- ncol(X)
  coefnames <- colnames(X)
  fit <- newton_mode(data, numeric(p))
  separated <- NULL
  if (!fit$converged) {
    separated <- runaway_names(fit, X, numeric(p))
    what <- sprintf(paste("the weighted pseudo-likelihood has no finite",
                          "maximum (separation: %s run away)"),
                    paste(separated, collapse = ", "))
    if (adjust != "none") {
      kavro_stop(fun = fun, what, "separation", hint = sprintf(
        "adjust = \"%s\" centres on that maximum", adjust))
    }
    if (min(eigen(prior$prec, symmetric = TRUE,
                  only.values = TRUE)$values) <= 0) {
      kavro_stop(fun = fun, what, "separation",
                 hint = "adjust = \"none\" needs a proper prior then")
    }
    kavro_warn(fun = fun, what, "separation", hint = paste(
      "sampling around the posterior mode; the design-based estimates are",
      "unavailable"))
    fit <- newton_mode(data, numeric(p), prior$prec, prior$mean,
                       max_iter = 200L)
    if (!fit$converged) {
      kavro_stop(fun = fun, "the posterior mode was not found", "convergence")
    }
  }
  theta_hat <- stats::setNames(fit$theta, coefnames)
  # Newton's last pass was at the maximum. Under separation theta_hat is
  # the posterior mode, and the curvature of that pass includes the
  # prior's.
  H <- if (is.null(separated)) fit$H else lpl_hessian(data, theta_hat)
  dimnames(H) <- list(coefnames, coefnames)
  list(theta_hat = theta_hat, H = H, separated = separated)
}

# The fit's estimate, made once from the estimation steps' results: the
# pseudo-maximum (pseudo_mle()), the design covariance with the
# small-sample setting (design_covariance()), the chain metric
# (chain_metric()) and the adjustment map (adjustment_map()), with the
# number of rows used, which the samplers' defaults may read.
new_estimate <- function(mle, dc, metric, map, n_rows) {
  structure(c(mle, dc, metric, list(map = map, n_rows = n_rows)),
            class = "kavro_estimate")
}

# J and cov_design = H^-1 J H^-1 at the pseudo-maximum `mle` of
# pseudo_mle(), for the rows object `rows`: both NA under separation (the
# score's design variance means nothing at a posterior mode) and when a
# replicate's refit fails (which stops an adjusted fit). The replicate
# refits run over `cores` or `cl`, with a progress bar when `progress`.
design_covariance <- function(mle, rows, data, adjust, cores, cl, progress,
                              fun, small_sample = "none",
                              defaulted = FALSE) {
  p <- ncol(data$X)
  coefnames <- colnames(data$X)
  H <- mle$H
  J <- if (is.null(mle$separated)) {
    # survey's own errors (a stratum of one PSU, say) say what to change.
    with_kavro_errors(fun = fun, 
      score_variance(rows, data, mle$theta_hat, H, cores, cl, progress, fun),
      "cannot compute the design variance of the score", "design")
  } else {
    matrix(NA_real_, p, p, dimnames = dimnames(H))
  }
  failed <- attr(J, "failed")
  if (length(failed)) {
    attr(J, "failed") <- NULL
    replicates_failed(fun = fun, failed, adjust)
  } else if (is.null(mle$separated)) {
    J <- (J + t(J)) / 2
    dimnames(J) <- list(coefnames, coefnames)
  }
  # small_sample: nu, and for "corrected" its J (small-sample.R).
  small_sample_step(small_sample, list(J = J, cov_design = sandwich(H, J, coefnames)),
                    mle, rows, data, fun, defaulted = defaulted, adjust = adjust)
}

# The design-based covariance H^-1 J H^-1 of theta_hat, symmetrised, its
# rows and columns named `coefnames`.
sandwich <- function(H, J, coefnames) {
  Hinv <- solve(H)
  V <- Hinv %*% J %*% Hinv
  V <- (V + t(V)) / 2
  dimnames(V) <- list(coefnames, coefnames)
  V
}

# The mode of the adjusted posterior (the prior included) and the lower
# Cholesky factor post_chol of the inverse of its negative Hessian there:
# where the chains start from and the metric they move in. The map `adj`
# stays centred at theta_hat. Without a prior the mode is theta_hat, which
# the map sends to itself, so the curvature there comes from H; otherwise
# from Newton's last pass. A curvature singular to rounding stops the fit.
chain_metric <- function(data, mle, J, adj, prior, adjust, fun) {
  p <- ncol(data$X)
  coefnames <- colnames(data$X)
  theta_hat <- mle$theta_hat
  mode <- theta_hat
  curv <- if (any(prior$prec != 0)) {
    post <- newton_mode(data, theta_hat, prior$prec, prior$mean,
                        max_iter = 200L, map = adj)
    if (!post$converged) {
      kavro_stop(fun = fun, "the mode of the adjusted posterior was not found",
                 "convergence")
    }
    mode <- stats::setNames(post$theta, coefnames)
    post$H
  } else {
    map_curvature(mle$H, adj) + prior$prec
  }
  curv <- (curv + t(curv)) / 2
  ev <- eigen(curv, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(ev)) || ev[p] <= 1e-12 * ev[1L]) {
    if (adjust == "curvature") {
      curvature_refused(fun = fun, sprintf(paste(
        "gives an adjusted curvature singular to rounding (eigenvalues %.3g",
        "to %.3g)"), ev[p], ev[1L]), design_effects(mle$H, J))
    }
    kavro_stop(fun = fun, sprintf(paste("the posterior's curvature is singular to",
                             "rounding (eigenvalues %.3g to %.3g)"),
                       ev[p], ev[1L]), "design",
               hint = "use a proper prior or fewer coefficients")
  }
  post_cov <- solve(curv)
  list(mode = mode, post_chol = t(chol((post_cov + t(post_cov)) / 2)))
}

# Replicates whose refit has no finite maximum: the replicate variance is
# unbounded. An adjusted fit cannot go on; the plain one samples without
# the design-based estimates.
replicates_failed <- function(failed, adjust, fun) {
  lines <- sprintf("replicate %s (%s)", names(failed), failed)
  what <- sprintf(paste("%s no unique finite maximum, so the replicate",
                        "variance is unbounded: %s"),
                  if (length(failed) == 1L) "the refit of 1 replicate has" else
                    sprintf("the refits of %d replicates have", length(failed)),
                  paste(lines, collapse = "; "))
  if (adjust != "none") {
    kavro_stop(fun = fun, what, "separation", hint = paste(
      "use fewer coefficients, or a linearisation design"))
  }
  kavro_warn(fun = fun, what, "separation", hint = paste(
    "J, cov_design and se_design are unavailable (NA)"))
}

# Value, gradient and negative Hessian X' diag(w mu (1 - mu)) X of the
# weighted log pseudo-likelihood at theta, from one compiled pass.
lpl_curvature <- function(data, theta) {
  out <- logit_likelihood$routines$value_hessian(data, theta)
  list(value = out$logpl, grad = out$grad, H = out$hessian)
}

# The negative Hessian alone.
lpl_hessian <- function(data, theta) {
  logit_likelihood$routines$value_hessian(data, theta)$hessian
}

# Per-row score contributions w_i (y_i - mu_i) x_i, one row each.
lpl_scores <- function(data, theta) {
  data$X * logit_likelihood$score_parts(data, theta)
}

# Newton's method with step halving for the maximum of the weighted log
# pseudo-likelihood, or of the log posterior when `prec` is given (Gaussian
# prior with mean `mean` and precision `prec`); with `map` (a list with W,
# center, offset and scale) the likelihood is the adjusted one,
# scale * LPL(offset + W (theta - center)). Every evaluation is one pass
# over the rows giving value, gradient and curvature. Stops when the
# largest step is below `tol` relative to the parameters; under separation
# the steps never shrink (the likelihood keeps rising along a fixed
# direction), so `converged` is FALSE. The result's H is the objective's
# negative Hessian (prior included) at theta. With `last_pass = FALSE`
# a step already below `tol` is taken without evaluating the objective at
# its end (a refit wants theta alone): value and H are then those of the
# point one step before.
newton_mode <- function(data, start, prec = NULL, mean = NULL,
                        max_iter = 60L, tol = 1e-10, map = NULL,
                        last_pass = TRUE) {
  objective <- function(theta) {
    out <- if (is.null(map)) {
      lpl_curvature(data, theta)
    } else {
      adj_curvature(data, theta, map)
    }
    if (!is.null(prec)) {
      d <- theta - mean
      pd <- drop(prec %*% d)
      out$value <- out$value - 0.5 * sum(d * pd)
      out$grad <- out$grad - pd
      out$H <- out$H + prec
    }
    out
  }
  small <- function(step, at) max(abs(step)) <= tol * (1 + max(abs(at)))
  theta <- start
  cur <- objective(theta)
  step <- rep(NA_real_, length(theta))
  for (iter in seq_len(max_iter)) {
    R <- tryCatch(chol(cur$H), error = function(e) NULL)
    if (is.null(R)) break
    step <- backsolve(R, forwardsolve(t(R), cur$grad))
    if (!last_pass && all(is.finite(step)) && small(step, theta + step)) {
      return(list(theta = theta + step, value = cur$value, converged = TRUE,
                  iter = iter, step = step, H = cur$H))
    }
    size <- 1
    repeat {
      cand <- theta + size * step
      new <- objective(cand)
      # Near the maximum the value is flat to rounding; a loss of a few
      # units in its last places is not a worse point.
      if (is.finite(new$value) &&
          new$value >= cur$value - 1e-10 * (1 + abs(cur$value))) break
      size <- size / 2
      if (size < 1e-8) break
    }
    if (!is.finite(new$value)) break
    step <- size * step
    theta <- cand
    cur <- new
    if (small(step, theta)) {
      return(list(theta = theta, value = cur$value, converged = TRUE,
                  iter = iter, step = step, H = cur$H))
    }
  }
  list(theta = theta, value = cur$value, converged = FALSE, iter = iter,
       step = step, H = cur$H)
}

# The coefficients that run away under separation: those whose iterate has
# moved from its start, in units of its column's spread (the change in the
# linear predictor it makes), by at least a tenth of the most any has. The
# intercept moves along with them and is named only beside one of them.
runaway_names <- function(fit, X, start) {
  names <- colnames(X)
  spread <- apply(X, 2L, function(x) diff(range(x)))
  moved <- abs(fit$theta - start) * spread
  if (!all(is.finite(moved)) || max(moved) == 0) return(names)
  out <- names[spread > 0 & moved >= 0.1 * max(moved)]
  intercept <- names[spread == 0 &
                       abs(fit$theta - start) >= 0.1 * max(moved)]
  c(intercept, out)
}
