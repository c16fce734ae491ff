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
# prior with mean `mean` and precision `prec`); with `map` (a list with W,
# center, offset and scale) the likelihood is the adjusted one,
# scale * LPL(offset + W (theta - center)). Stops when the largest step is
# below `tol` relative to the parameters; under separation the steps never
# shrink (the likelihood keeps rising along a fixed direction), so
# `converged` is FALSE.
newton_mode <- function(X, y, w, start, prec = NULL, mean = NULL,
                        max_iter = 60L, tol = 1e-10, map = NULL) {
  objective <- function(theta) {
    out <- if (is.null(map)) {
      lpl_value_grad(X, y, w, theta)
    } else {
      adj_value_grad(X, y, w, theta, map)
    }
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
    H <- if (is.null(map)) {
      lpl_hessian(X, w, theta)
    } else {
      adj_hessian(X, w, theta, map)
    }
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

# The adjusted log pseudo-likelihood scale * LPL(t), t = offset +
# W (theta - center), with its gradient in theta and its negative Hessian
# scale * W' H(t) W.
adj_value_grad <- function(X, y, w, theta, map) {
  out <- cpp_adjpl_batch(X, y, w, matrix(theta, 1L), map$W, map$center,
                         map$offset, compute_grad = TRUE)
  list(value = map$scale * out$logpl, grad = map$scale * out$grad[1L, ])
}

adj_hessian <- function(X, w, theta, map) {
  t <- map$offset + drop(map$W %*% (theta - map$center))
  H <- map$scale * crossprod(map$W, lpl_hessian(X, w, t) %*% map$W)
  (H + t(H)) / 2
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
    replicate = {
      rv <- replicate_variance(X, y, theta_hat, H, md)
      if (length(rv$failed)) {
        return(structure(matrix(NA_real_, ncol(S), ncol(S),
                                dimnames = list(colnames(X), colnames(X))),
                         failed = rv$failed))
      }
      rv$J
    },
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
# A replicate whose refit has no finite maximum makes the replicate
# variance unbounded: such replicates are returned in `failed` (with why)
# and J is then NA.
replicate_variance <- function(X, y, theta_hat, H, md) {
  design <- md$design
  reps <- stats::weights(design, type = "analysis")
  reps <- reps[md$design_pos, , drop = FALSE]
  n_rep <- ncol(reps)
  p <- length(theta_hat)
  thetas <- matrix(NA_real_, n_rep, p)
  failed <- character(0)
  for (r in seq_len(n_rep)) {
    # Rows a replicate leaves out keep weight 0 and add nothing.
    wr <- reps[, r]
    if (any(wr > 0)) {
      wr <- wr / mean(wr[wr > 0])
      if (!is.null(md$trials)) wr <- wr * md$trials
    }
    fit <- if (any(wr > 0)) newton_mode(X, y, wr, theta_hat)
    if (!is.null(fit) && fit$converged) {
      thetas[r, ] <- fit$theta
    } else {
      failed[as.character(r)] <- replicate_failure(X, wr)
    }
  }
  if (length(failed)) {
    return(list(J = matrix(NA_real_, p, p), V = NULL, failed = failed))
  }
  # survey recycles one rscale over all replicates, as here.
  rscales <- rep_len(design$rscales, n_rep)
  V <- survey::svrVar(thetas, design$scale, rscales, mse = design$mse,
                      coef = theta_hat)
  V <- matrix(as.numeric(V), p)
  list(J = H %*% V %*% H, V = V, failed = failed)
}

# Why a replicate's refit found no maximum: aliasing (among the rows the
# replicate keeps, some columns are linear combinations of others, such
# as the dummy of a level none of them has) or separation.
replicate_failure <- function(X, wr) {
  keep <- wr > 0
  if (!any(keep)) return("it keeps no rows")
  qx <- qr(X[keep, , drop = FALSE])
  if (qx$rank < ncol(X)) {
    return(sprintf("aliasing: %s not estimable from its rows",
                   paste(colnames(X)[qx$pivot[(qx$rank + 1L):ncol(X)]],
                         collapse = ", ")))
  }
  "separation: its pseudo-likelihood keeps rising"
}

# The adjustment map t = offset + W (theta - center) and the scale of the
# log pseudo-likelihood, for each choice of `adjust`.
adjustment_map <- function(adjust, theta_hat, H, J, df = NA) {
  p <- length(theta_hat)
  nm <- names(theta_hat)
  if (adjust == "curvature") {
    M <- chol(H)
    E <- design_effects(H, J)
    Einv <- if (is.na(df) || df >= p + 1) pd_inverse(E)
    if (is.null(Einv)) {
      why <- if (!is.na(df) && df < p + 1) {
        sprintf(paste("needs a design with more degrees of freedom than",
                      "coefficients, but it has %g for %d coefficients"),
                df, p)
      } else {
        "needs J, the design variance of the score, positive definite"
      }
      curvature_refused(why, E)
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

# J in the units that H sets: E = M^-T J M^-1 with M'M = H is the identity
# when the design changes nothing, and its eigenvalues (those of H^-1 J,
# the design effects) do not depend on the scales of the predictors.
design_effects <- function(H, J) {
  Mi <- backsolve(chol(H), diag(nrow(H)))
  crossprod(Mi, J %*% Mi)
}

# Stops a "curvature" fit that the design cannot support, saying what
# "magnitude" would give instead: one scale for all coefficients, right on
# average, so each coefficient's interval is off by its design effect
# relative to the mean one.
curvature_refused <- function(why, E) {
  de <- if (all(is.finite(E))) {
    pmax(0, range(eigen((E + t(E)) / 2, symmetric = TRUE,
                        only.values = TRUE)$values))
  } else c(NA, NA)
  kavro_stop(paste("adjust = \"curvature\"", why), "design", hint = sprintf(
    paste("use adjust = \"magnitude\" (one scale for all coefficients:",
          "their intervals can then be off by the spread of the design",
          "effects, the eigenvalues of H^-1 J, here %.3g to %.3g), or fewer",
          "coefficients"), de[1L], de[2L]))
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
