# The adjustment map t = offset + W (theta - center) and the scale of the
# log pseudo-likelihood that the sampler applies, from the pseudo-maximum,
# its curvature H and the design variance J of the score (estimate.R).

# The adjusted log pseudo-likelihood scale * LPL(t), t = offset +
# W (theta - center), with its gradient in theta and its negative Hessian
# scale * W' H(t) W.
adj_curvature <- function(data, theta, map) {
  t <- map$offset + drop(map$W %*% (theta - map$center))
  out <- lpl_curvature(data, t)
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

# The adjustment map t = offset + W (theta - center) and the scale of the
# log pseudo-likelihood, for each choice of `adjust`.
adjustment_map <- function(adjust, theta_hat, H, J, df, fun) {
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
      curvature_refused(fun = fun, why, E)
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
      kavro_stop(fun = fun, sprintf(paste("trace(H^-1 J) is %g but must be > 0 for",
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
curvature_refused <- function(why, E, fun) {
  de <- if (all(is.finite(E))) {
    pmax(0, range(eigen((E + t(E)) / 2, symmetric = TRUE,
                        only.values = TRUE)$values))
  } else c(NA, NA)
  kavro_stop(fun = fun, paste("adjust = \"curvature\"", why), "design", hint = sprintf(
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
