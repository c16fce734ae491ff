# Fixtures and test utilities: a direct call of a registered routine, a
# model builder, seeding, and a check of the compiled sampler against
# ref_rwm() from helper-reference.R.

# Calls a registered routine directly, as R's .Call sees it.
raw_call <- function(routine, ...) {
  .Call(paste0("_Kavro_", routine), ..., PACKAGE = "Kavro")
}

# A random logistic data set and a full set of sampler arguments. The
# sampler reads prior_prec whole and only the lower triangle of prop_chol,
# so the precision is not symmetric (an antisymmetric part leaves the
# density as it is, up to rounding) and the proposal factor has entries
# below its diagonal and NaN above it: a transposed index or a read of the
# upper triangle changes the chain.
make_model <- function(n, p, seed = 1, adjust = TRUE) {
  with_seed(seed, {
    X <- matrix(rnorm(n * p), n, p)
    beta <- rnorm(p, sd = 0.5)
    y <- as.numeric(runif(n) < plogis(drop(X %*% beta)))
    w <- runif(n, 0.5, 1.5)
    if (adjust) {
      W <- diag(1, p) + matrix(rnorm(p * p, sd = 0.1), p, p)
      center <- rnorm(p, sd = 0.1)
      offset <- rnorm(p, sd = 0.1)
    } else {
      W <- diag(1, p)
      center <- offset <- numeric(p)
    }
    A <- matrix(rnorm(p * p, sd = 0.2), p, p)
    B <- matrix(rnorm(p * p, sd = 0.2), p, p)
    L <- diag(0.15, p)
    L[lower.tri(L)] <- rnorm(p * (p - 1) / 2, sd = 0.03)
    L[upper.tri(L)] <- NaN
    list(X = X, y = y, w = w, W = W, center = center, offset = offset,
         scale = 0.8, prior_mean = rnorm(p, sd = 0.1),
         prior_prec = crossprod(A) + diag(0.5, p) + (B - t(B)),
         prop_chol = L, init = numeric(p))
  })
}

# Evaluates expr with the generator seeded, then puts the caller's kind and
# state back.
with_seed <- function(seed, expr) {
  Kavro:::with_saved_rng({
    set.seed(seed)
    expr
  })
}

run_rwm <- function(m, init = m$init, burn_in, n_iter, thin = 1L) {
  cpp_rwm_adjpl(m$X, m$y, m$w, m$W, m$center, m$offset, m$scale,
                m$prior_mean, m$prior_prec, init, m$prop_chol,
                burn_in, n_iter, thin)
}

get_seed <- function() get(".Random.seed", envir = globalenv())

# Runs the compiled sampler and the reference from the same seed and
# checks draws, acceptance, final state and the generator's state after.
expect_same_chain <- function(m, burn_in, n_iter, thin, init = m$init,
                              label = NULL) {
  set.seed(42)
  got <- run_rwm(m, init, burn_in, n_iter, thin)
  seed_got <- get_seed()
  set.seed(42)
  want <- ref_rwm(m, init, burn_in, n_iter, thin)
  expect_identical(got, want, label = label)
  expect_identical(seed_got, get_seed(), label = label)
  invisible(got)
}
