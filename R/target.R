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
  check_data(X, y, w, routine)
  check_map(W, center, offset, routine)
  check_scalar(scale, "scale", routine)
  check_prior(prior_mean, prior_prec, routine)
  switch(sampler$kind,
         rwm = check_matrix(sampler$prop_chol, "prop_chol", routine))
  structure(list(X = X, y = y, w = w, W = W, center = center, offset = offset,
                 scale = scale, prior_mean = prior_mean,
                 prior_prec = prior_prec, sampler = sampler,
                 prior_given = prior_given),
            class = "kavro_target")
}

# Random-walk Metropolis with proposal theta + prop_chol z.
rwm_settings <- function(prop_chol) list(kind = "rwm", prop_chol = prop_chol)

# The values that define the target's draws, in a fixed order, for the
# checkpoint digest.
target_values <- function(target) {
  common <- unname(target[c("X", "y", "w", "W", "center", "offset", "scale",
                            "prior_mean", "prior_prec")])
  switch(target$sampler$kind,
         rwm = c(common, list(target$sampler$prop_chol)))
}

# The maximum, H, J, the adjustment map and the proposal: the target of
# the chains, from the rows `md` and the prior. The design-based estimates
# it rests on go with it as `estimate`.
target_setup <- function(md, prior, adjust) {
  X <- md$X
  y <- md$y
  w <- md$w
  p <- ncol(X)
  coefnames <- colnames(X)
  fit <- newton_mode(X, y, w, numeric(p))
  separated <- NULL
  if (!fit$converged) {
    separated <- runaway_names(fit, coefnames)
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
    kavro_warn(what, "separation", hint = "sampling around the posterior mode")
    fit <- newton_mode(X, y, w, numeric(p), prior$prec, prior$mean,
                       max_iter = 200L)
    if (!fit$converged) {
      kavro_stop("the posterior mode was not found", "convergence")
    }
  }
  theta_hat <- stats::setNames(fit$theta, coefnames)

  H <- lpl_hessian(X, w, theta_hat)
  dimnames(H) <- list(coefnames, coefnames)
  J <- if (is.null(separated)) {
    score_variance(X, y, w, theta_hat, H, md)
  } else {
    # At a posterior mode the score's design variance serves only the
    # report; replicate refits have no maximum to find there.
    tryCatch(suppressWarnings(score_variance(X, y, w, theta_hat, H, md)),
             error = function(e) matrix(NA_real_, p, p,
                                        dimnames = dimnames(H)))
  }
  Hinv <- solve(H)
  cov_design <- Hinv %*% J %*% Hinv
  cov_design <- (cov_design + t(cov_design)) / 2
  dimnames(cov_design) <- list(coefnames, coefnames)
  adj <- adjustment_map(adjust, theta_hat, H, J, md$df)

  # The adjusted target's curvature at theta_hat: the map sends theta_hat
  # to theta_hat, where the likelihood's curvature is H.
  curv <- adj$scale * crossprod(adj$W, H %*% adj$W) + prior$prec
  post_cov <- solve((curv + t(curv)) / 2)
  L <- t(chol((post_cov + t(post_cov)) / 2))
  prop_chol <- L * (2.38 / sqrt(p))
  dimnames(prop_chol) <- NULL
  target <- kavro_target(X, y, w, adj$W, adj$center, adj$offset, adj$scale,
                         prior$mean, prior$prec, rwm_settings(prop_chol),
                         prior_given = prior$given, routine = "kavro_logit")
  target$estimate <- list(theta_hat = theta_hat, H = H, J = J,
                          cov_design = cov_design, post_chol = L,
                          separated = separated)
  target
}
