# The target of the chains: the data, the adjustment map, the prior and the
# sampler's fixed settings, in one object made and checked once. What
# changes during a run (a chain's state) is kept by each chain, never here,
# so the target can be digested for checkpoints and shared by every chain.

#' @noRd
#' @param X,y,w The model matrix, response and weights.
#' @param W,center,offset,scale The map t = offset + W (theta - center) and
#'   the multiplier of the log pseudo-likelihood.
#' @param prior_mean,prior_prec The Gaussian prior on theta.
#' @param sampler Settings of the sampler, from rwm_settings().
#' @param prior_given The prior as the user gave it (for reports).
#' @param routine The function named in argument errors.
kavro_target <- function(X, y, w, W, center, offset, scale, prior_mean,
                         prior_prec, sampler, prior_given = NULL,
                         routine = "kavro_target") {
  check_args(routine, target_kinds)
  switch(sampler$kind,
         rwm = check_matrix(sampler$prop_chol, "prop_chol", routine),
         nuts = {
           check_vector(sampler$mode, "mode", routine)
           check_matrix(sampler$metric_chol, "metric_chol", routine)
           check_vector(sampler$control, "control", routine)
         })
  structure(list(X = X, y = y, w = w, W = W, center = center, offset = offset,
                 scale = scale, prior_mean = prior_mean,
                 prior_prec = prior_prec, sampler = sampler,
                 prior_given = prior_given),
            class = "kavro_target")
}

# Random-walk Metropolis with proposal theta + prop_chol z.
rwm_settings <- function(prop_chol) list(kind = "rwm", prop_chol = prop_chol)

# The No-U-Turn sampler in x, theta = mode + metric_chol x, with the
# control vector of cpp_nuts_adjpl() and the initial step size.
nuts_settings <- function(mode, metric_chol, control, step_size) {
  list(kind = "nuts", mode = mode, metric_chol = metric_chol,
       control = control, step_size = step_size)
}

# A chain's initial state for the target's sampler, from the starting
# deviates z of start_deviates(): for "rwm" theta, for "nuts" x, a fresh
# dual-averaging state and an accept sum of 0.
initial_states <- function(target, z) {
  est <- target$estimate
  switch(target$sampler$kind,
    rwm = sweep(z %*% t(2 * est$post_chol), 2L, est$mode, `+`),
    nuts = {
      e0 <- target$sampler$step_size
      cbind(2 * z, 0, log(e0), log(e0), 0, log(10 * e0), 0)
    })
}

# The values that define the target's draws, in a fixed order, for the
# checkpoint digest.
target_values <- function(target) {
  common <- unname(target[c("X", "y", "w", "W", "center", "offset", "scale",
                            "prior_mean", "prior_prec")])
  s <- target$sampler
  switch(s$kind,
         rwm = c(common, list(s$prop_chol)),
         nuts = c(common, list("nuts", s$mode, s$metric_chol, s$control)))
}

# The maximum, H, J, the adjustment map and the proposal: the target of
# the chains, from the rows `md` and the prior. The design-based estimates
# it rests on, and the mode and curvature of the adjusted posterior that
# the chains start from, go with it as `estimate`. The replicate refits of
# a replicate design run over `cores` or `cl`, with a progress bar when
# `progress`.
target_setup <- function(md, prior, adjust, sampler = "rwm",
                         control = nuts_control(), cores = 1L, cl = NULL,
                         progress = FALSE) {
  X <- md$X
  y <- md$y
  w <- md$w
  p <- ncol(X)
  coefnames <- colnames(X)
  fit <- newton_mode(X, y, w, numeric(p))
  separated <- NULL
  if (!fit$converged) {
    separated <- runaway_names(fit, X, numeric(p))
    what <- sprintf(paste("the weighted pseudo-likelihood has no finite",
                          "maximum (separation: %s run away)"),
                    paste(separated, collapse = ", "))
    if (adjust != "none") {
      kavro_stop(what, "separation", hint = sprintf(
        "adjust = \"%s\" centres on that maximum", adjust))
    }
    if (min(eigen(prior$prec, symmetric = TRUE,
                  only.values = TRUE)$values) <= 0) {
      kavro_stop(what, "separation",
                 hint = "adjust = \"none\" needs a proper prior then")
    }
    kavro_warn(what, "separation", hint = paste(
      "sampling around the posterior mode; the design-based estimates are",
      "unavailable"))
    fit <- newton_mode(X, y, w, numeric(p), prior$prec, prior$mean,
                       max_iter = 200L)
    if (!fit$converged) {
      kavro_stop("the posterior mode was not found", "convergence")
    }
  }
  theta_hat <- stats::setNames(fit$theta, coefnames)

  # Newton's last pass was at the maximum. Under separation theta_hat is
  # the posterior mode, and the curvature of that pass includes the
  # prior's.
  H <- if (is.null(separated)) fit$H else lpl_hessian(X, w, theta_hat)
  dimnames(H) <- list(coefnames, coefnames)
  # Under separation theta_hat is the posterior mode, where the score's
  # design variance means nothing.
  J <- if (is.null(separated)) {
    # survey's own errors (a stratum of one PSU, say) say what to change.
    with_kavro_errors(
      score_variance(X, y, w, theta_hat, H, md, cores, cl, progress),
      "cannot compute the design variance of the score", "design")
  } else {
    matrix(NA_real_, p, p, dimnames = dimnames(H))
  }
  failed <- attr(J, "failed")
  attr(J, "failed") <- NULL
  if (length(failed)) replicates_failed(failed, adjust)
  Hinv <- solve(H)
  cov_design <- Hinv %*% J %*% Hinv
  cov_design <- (cov_design + t(cov_design)) / 2
  dimnames(cov_design) <- list(coefnames, coefnames)
  adj <- adjustment_map(adjust, theta_hat, H, J, md$df)

  # The chains start around the mode of the adjusted posterior (the prior
  # included), with the spread of its curvature there; the map itself
  # stays centred at theta_hat.
  # Without a prior the mode is theta_hat, which the map sends to itself,
  # so the curvature there comes from H; otherwise from Newton's last pass.
  mode <- theta_hat
  curv <- if (any(prior$prec != 0)) {
    post <- newton_mode(X, y, w, theta_hat, prior$prec, prior$mean,
                        max_iter = 200L, map = adj)
    if (!post$converged) {
      kavro_stop("the mode of the adjusted posterior was not found",
                 "convergence")
    }
    mode <- stats::setNames(post$theta, coefnames)
    post$H
  } else {
    map_curvature(H, adj) + prior$prec
  }
  curv <- (curv + t(curv)) / 2
  ev <- eigen(curv, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(ev)) || ev[p] <= 1e-12 * ev[1L]) {
    if (adjust == "curvature") {
      curvature_refused(sprintf(paste(
        "gives an adjusted curvature singular to rounding (eigenvalues %.3g",
        "to %.3g)"), ev[p], ev[1L]), design_effects(H, J))
    }
    kavro_stop(sprintf(paste("the posterior's curvature is singular to",
                             "rounding (eigenvalues %.3g to %.3g)"),
                       ev[p], ev[1L]), "design",
               hint = "use a proper prior or fewer coefficients")
  }
  post_cov <- solve(curv)
  L <- t(chol((post_cov + t(post_cov)) / 2))
  settings <- if (sampler == "rwm") {
    prop_chol <- L * (2.38 / sqrt(p))
    dimnames(prop_chol) <- NULL
    rwm_settings(prop_chol)
  } else {
    metric_chol <- L
    dimnames(metric_chol) <- NULL
    nuts_settings(unname(mode), metric_chol, control$vector,
                  control$step_size)
  }
  target <- kavro_target(X, y, w, adj$W, adj$center, adj$offset, adj$scale,
                         prior$mean, prior$prec, settings,
                         prior_given = prior$given, routine = "kavro_logit")
  target$estimate <- list(theta_hat = theta_hat, H = H, J = J,
                          cov_design = cov_design, mode = mode,
                          post_chol = L, separated = separated)
  target
}

# Replicates whose refit has no finite maximum: the replicate variance is
# unbounded. An adjusted fit cannot go on; the plain one samples without
# the design-based estimates.
replicates_failed <- function(failed, adjust) {
  lines <- sprintf("replicate %s (%s)", names(failed), failed)
  what <- sprintf(paste("%s no unique finite maximum, so the replicate",
                        "variance is unbounded: %s"),
                  if (length(failed) == 1L) "the refit of 1 replicate has" else
                    sprintf("the refits of %d replicates have", length(failed)),
                  paste(lines, collapse = "; "))
  if (adjust != "none") {
    kavro_stop(what, "separation", hint = paste(
      "use fewer coefficients, or a linearisation design"))
  }
  kavro_warn(what, "separation", hint = paste(
    "J, cov_design and se_design are unavailable (NA)"))
}

# The settings of the No-U-Turn sampler: the largest tree depth, the
# target accept statistic of the step size's dual averaging and its
# constants (Hoffman and Gelman's gamma, t0 and kappa), and the step size
# it starts from (in coordinates whitened by the posterior's curvature, 1
# is close to right; cpp_nuts_adjpl() takes steps from 1e-8 to 1e3).
nuts_control <- function(max_depth = 10, delta = 0.8, gamma = 0.05, t0 = 10,
                         kappa = 0.75, step_size = 1) {
  if (!is.numeric(step_size) || length(step_size) != 1L ||
      !is.finite(step_size) || step_size < 1e-8 || step_size > 1e3) {
    kavro_stop("control$step_size must be a number from 1e-8 to 1e3")
  }
  list(vector = c(max_depth, delta, gamma, t0, kappa), step_size = step_size,
       max_depth = max_depth, delta = delta)
}
