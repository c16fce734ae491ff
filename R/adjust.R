# The pieces of a design-consistent fit, from a model matrix, a response,
# scaled weights and (optionally) a survey design: the maximum of the
# weighted log pseudo-likelihood, its curvature H, the design variance J of
# the score total, and the adjustment map that the sampler applies.

# Value and gradient of the weighted log pseudo-likelihood at theta, through
# the compiled batch routine with the identity map.
lpl_value_grad <- function(X, y, w, theta) {
  p <- ncol(X)
  out <- cpp_adjpl_batch(X, y, w, matrix(theta, 1L), diag(1, p), numeric(p),
                         numeric(p), compute_grad = TRUE)
  list(value = out$logpl, grad = out$grad[1L, ])
}

# X' diag(w mu (1 - mu)) X, the negative Hessian of the weighted log
# pseudo-likelihood.
lpl_hessian <- function(X, w, theta) {
  mu <- stats::plogis(drop(X %*% theta))
  H <- crossprod(X, X * (w * mu * (1 - mu)))
  (H + t(H)) / 2
}

# Per-row score contributions w_i (y_i - mu_i) x_i, one row each.
lpl_scores <- function(X, y, w, theta) {
  mu <- stats::plogis(drop(X %*% theta))
  X * (w * (y - mu))
}

# Newton's method with step halving for the maximum of the weighted log
# pseudo-likelihood, or of the log posterior when `prec` is given (Gaussian
# prior with mean `mean` and precision `prec`). Stops when the largest step
# is below `tol` relative to the parameters; under separation the steps
# never shrink (the likelihood keeps rising along a fixed direction), so
# `converged` is FALSE and `step` points along the coefficients that run
# away.
newton_mode <- function(X, y, w, start, prec = NULL, mean = NULL,
                        max_iter = 60L, tol = 1e-10) {
  objective <- function(theta) {
    out <- lpl_value_grad(X, y, w, theta)
    if (!is.null(prec)) {
      d <- theta - mean
      pd <- drop(prec %*% d)
      out$value <- out$value - 0.5 * sum(d * pd)
      out$grad <- out$grad - pd
    }
    out
  }
  theta <- start
  cur <- objective(theta)
  step <- rep(NA_real_, length(theta))
  for (iter in seq_len(max_iter)) {
    H <- lpl_hessian(X, w, theta)
    if (!is.null(prec)) H <- H + prec
    R <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(R)) break
    step <- backsolve(R, forwardsolve(t(R), cur$grad))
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
    if (max(abs(step)) <= tol * (1 + max(abs(theta)))) {
      return(list(theta = theta, value = cur$value, converged = TRUE,
                  iter = iter, step = step))
    }
  }
  list(theta = theta, value = cur$value, converged = FALSE, iter = iter,
       step = step)
}

# Names of the coefficients whose last Newton step was not negligible: the
# direction in which the pseudo-likelihood keeps rising.
runaway_names <- function(fit, names) {
  step <- abs(fit$step)
  if (!all(is.finite(step)) || max(step) == 0) return(names)
  names[step >= 1e-3 * max(step)]
}

# The design variance J of the weighted score total sum_i w_i (y_i - mu_i) x_i,
# by the kind of design of the rows `md` (see model_data()).
score_variance <- function(X, y, w, theta_hat, H, md) {
  S <- lpl_scores(X, y, w, theta_hat)
  J <- switch(md$kind,
    independent = {
      # With the with-replacement factor n / (n - 1); rows of weight zero
      # count in n with a zero score, as in svyglm() on
      # svydesign(ids = ~1, weights = ).
      n <- md$n_rows
      if (n < 2L) return(matrix(NA_real_, ncol(S), ncol(S)))
      Sc <- sweep(S, 2L, colSums(S) / n)
      (crossprod(Sc) + tcrossprod(colSums(S) / n) * (n - nrow(S))) *
        (n / (n - 1))
    },
    replicate = replicate_variance(X, y, theta_hat, H, md)$J,
    linearisation = {
      design <- md$design
      full <- matrix(0, nrow(design), ncol(S))
      full[md$design_pos, ] <- S
      J <- survey::svyrecvar(full, design$cluster, design$strata, design$fpc,
                             postStrata = design$postStrata)
      J <- unclass(J)
      attributes(J) <- list(dim = dim(J))
      J
    })
  J <- (J + t(J)) / 2
  dimnames(J) <- list(colnames(X), colnames(X))
  J
}

# Replicate designs: refit at every replicate's weights (started from
# theta_hat), take the design's replicate variance of the refits, and
# return J = H V_rep H with H at theta_hat and the fit's scaled weights.
replicate_variance <- function(X, y, theta_hat, H, md) {
  design <- md$design
  reps <- stats::weights(design, type = "analysis")
  reps <- reps[md$design_pos, , drop = FALSE]
  n_rep <- ncol(reps)
  thetas <- matrix(NA_real_, n_rep, length(theta_hat))
  failed <- 0L
  for (r in seq_len(n_rep)) {
    # Rows a replicate leaves out keep weight 0 and add nothing.
    wr <- reps[, r]
    if (!any(wr > 0)) {
      failed <- failed + 1L
      next
    }
    fit <- newton_mode(X, y, wr / mean(wr[wr > 0]), theta_hat)
    if (fit$converged) thetas[r, ] <- fit$theta else failed <- failed + 1L
  }
  if (failed > 0L) {
    kavro_warn(sprintf(paste("%d of %d replicate refits found no finite",
                             "maximum and were left out"), failed, n_rep),
               "separation")
  }
  if (failed == n_rep) {
    kavro_stop("no replicate refit found a finite maximum", "separation")
  }
  ok <- stats::complete.cases(thetas)
  V <- survey::svrVar(thetas[ok, , drop = FALSE], design$scale,
                      design$rscales[ok], mse = design$mse, coef = theta_hat)
  V <- matrix(as.numeric(V), length(theta_hat))
  list(J = H %*% V %*% H, V = V)
}

# The adjustment map t = offset + W (theta - center) and the scale of the
# log pseudo-likelihood, for each choice of `adjust`.
adjustment_map <- function(adjust, theta_hat, H, J, df = NA) {
  p <- length(theta_hat)
  nm <- names(theta_hat)
  if (adjust == "curvature") {
    M <- chol(H)
    # J in the units that H sets: E = M^-T J M^-1 is the identity when the
    # design changes nothing, and its eigenvalues do not depend on the
    # scales of the predictors.
    Mi <- backsolve(M, diag(p))
    Einv <- pd_inverse(crossprod(Mi, J %*% Mi))
    if (is.null(Einv)) {
      why <- if (!is.na(df) && df < p) {
        sprintf(" (the design has %g degrees of freedom for %d coefficients)",
                df, p)
      } else ""
      kavro_stop(sprintf(paste0(
        "J, the design variance of the score, is not positive definite%s"),
        why), "design", hint = paste("use adjust = \"magnitude\" or",
                                     "\"none\", or fewer coefficients"))
    }
    # H J^-1 H = M' E^-1 M.
    target <- crossprod(M, Einv %*% M)
    M_A <- chol((target + t(target)) / 2)
    W <- backsolve(M, M_A)
    dimnames(W) <- list(nm, nm)
    return(list(W = W, center = theta_hat, offset = theta_hat, scale = 1))
  }
  I <- diag(1, p)
  dimnames(I) <- list(nm, nm)
  zero <- stats::setNames(numeric(p), nm)
  if (adjust == "magnitude") {
    tr <- sum(diag(solve(H, J)))
    if (!is.finite(tr) || tr <= 0) {
      kavro_stop(sprintf(paste("trace(H^-1 J) is %g but must be > 0 for",
                               "adjust = \"magnitude\""), tr), "design")
    }
    return(list(W = I, center = zero, offset = zero, scale = p / tr))
  }
  list(W = I, center = zero, offset = zero, scale = 1)
}

# The inverse of a symmetric matrix that is numerically positive definite,
# or NULL. Eigenvalues below a relative 1e-10 count as zero: a variance
# estimated from fewer degrees of freedom than coefficients has exactly
# such rounding-level eigenvalues (the caller scales the matrix first, so
# that the ratio reflects the design and not the units).
pd_inverse <- function(A) {
  if (!all(is.finite(A))) return(NULL)
  e <- eigen((A + t(A)) / 2, symmetric = TRUE)
  if (e$values[1L] <= 0 ||
      e$values[length(e$values)] <= 1e-10 * e$values[1L]) return(NULL)
  e$vectors %*% (t(e$vectors) / e$values)
}
