# The pieces of a design-consistent fit, from a model matrix, a response
# and scaled weights: the maximum of the weighted log pseudo-likelihood, its
# curvature H, and the adjustment map that the sampler applies (the design
# variance J of the score is in variance.R).

# Value, gradient and negative Hessian X' diag(w mu (1 - mu)) X of the
# weighted log pseudo-likelihood at theta, from one compiled pass.
lpl_curvature <- function(X, y, w, theta) {
  out <- cpp_logpl_hessian(X, y, w, theta)
  list(value = out$logpl, grad = out$grad, H = out$hessian)
}

# The negative Hessian alone. It does not depend on y, so w stands in for
# it.
lpl_hessian <- function(X, w, theta) {
  cpp_logpl_hessian(X, w, w, theta)$hessian
}

# Per-row score contributions w_i (y_i - mu_i) x_i, one row each.
lpl_scores <- function(X, y, w, theta) {
  r <- w * (y - stats::plogis(drop(X %*% theta)))
  X * r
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
newton_mode <- function(X, y, w, start, prec = NULL, mean = NULL,
                        max_iter = 60L, tol = 1e-10, map = NULL,
                        last_pass = TRUE) {
  objective <- function(theta) {
    out <- if (is.null(map)) {
      lpl_curvature(X, y, w, theta)
    } else {
      adj_curvature(X, y, w, theta, map)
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

# The adjusted log pseudo-likelihood scale * LPL(t), t = offset +
# W (theta - center), with its gradient in theta and its negative Hessian
# scale * W' H(t) W.
adj_curvature <- function(X, y, w, theta, map) {
  t <- map$offset + drop(map$W %*% (theta - map$center))
  out <- lpl_curvature(X, y, w, t)
  list(value = map$scale * out$value,
       grad = map$scale * drop(crossprod(map$W, out$grad)),
       H = map_curvature(out$H, map))
}

# scale * W' H W, the curvature in theta of the adjusted likelihood whose
# curvature in t is H.
map_curvature <- function(H, map) {
  A <- map$scale * crossprod(map$W, H %*% map$W)
  (A + t(A)) / 2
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
