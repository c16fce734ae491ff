# Scalar-loop references. R's scalar +, -, *, /, exp and log1p are single
# IEEE operations, so these loops give the bits that the compiled routines
# must reproduce when they keep the same order of operations.

ref_log1pexp <- function(eta) {
  if (!is.na(eta) && eta > 0) eta + log1p(exp(-eta)) else log1p(exp(eta))
}

ref_logistic <- function(eta) {
  if (!is.na(eta) && eta >= 0) 1 / (1 + exp(-eta)) else exp(eta) / (1 + exp(eta))
}

ref_eta <- function(X, i, v) {
  eta <- 0
  for (j in seq_len(ncol(X))) eta <- eta + X[i, j] * v[j]
  eta
}

ref_logpl <- function(X, y, w, v) {
  s <- 0
  for (i in seq_len(nrow(X))) {
    eta <- ref_eta(X, i, v)
    s <- s + (y[i] * eta - ref_log1pexp(eta)) * w[i]
  }
  s
}

# Gradient with respect to v: g_j accumulates X[i, j] * r_i, i ascending.
ref_grad <- function(X, y, w, v) {
  g <- numeric(ncol(X))
  for (i in seq_len(nrow(X))) {
    eta <- ref_eta(X, i, v)
    r <- (y[i] - ref_logistic(eta)) * w[i]
    for (j in seq_len(ncol(X))) g[j] <- g[j] + X[i, j] * r
  }
  g
}

# t = offset + W (theta - center), each t_j accumulated from offset_j. W is
# read with leading dimension p, whatever its dim says.
ref_adjust <- function(theta, W, center, offset) {
  p <- length(theta)
  t <- numeric(p)
  for (j in seq_len(p)) {
    a <- offset[j]
    for (l in seq_len(p)) a <- a + (theta[l] - center[l]) * W[j + (l - 1) * p]
    t[j] <- a
  }
  t
}

ref_batch <- function(X, y, w, thetas, W, center, offset, compute_grad) {
  K <- nrow(thetas)
  p <- ncol(X)
  logpl <- numeric(K)
  grad <- if (compute_grad) matrix(0, K, p) else matrix(0, 0, 0)
  for (k in seq_len(K)) {
    t <- ref_adjust(thetas[k, ], W, center, offset)
    logpl[k] <- ref_logpl(X, y, w, t)
    if (compute_grad) {
      g <- ref_grad(X, y, w, t)
      for (j in seq_len(p)) {
        a <- 0
        for (l in seq_len(p)) a <- a + W[l, j] * g[l]
        grad[k, j] <- a
      }
    }
  }
  list(logpl = logpl, grad = grad)
}

ref_logpost <- function(theta, m) {
  p <- length(theta)
  t <- ref_adjust(theta, m$W, m$center, m$offset)
  lp <- ref_logpl(m$X, m$y, m$w, t) * m$scale
  if (p > 0) {
    d <- theta - m$prior_mean
    q <- 0
    for (j in seq_len(p)) {
      s <- 0
      for (k in seq_len(p)) s <- s + m$prior_prec[j + (k - 1) * p] * d[k]
      q <- q + s * d[j]
    }
    lp <- lp + q * -0.5
  }
  lp
}

# The sampler, deviate by deviate: rnorm(1) and runif(1) return exactly
# what norm_rand() and unif_rand() would.
ref_rwm <- function(m, init, burn_in, n_iter, thin) {
  p <- ncol(m$X)
  thin1 <- if (thin >= 1) thin else 1
  n_keep <- n_iter %/% thin1
  draws <- matrix(0, n_keep, p)
  cur <- init
  lp_cur <- ref_logpost(cur, m)
  if (!is.finite(lp_cur)) stop("initial value has non-finite log density")
  acc <- 0L
  keep <- 0L
  L <- m$prop_chol
  for (it in seq_len(burn_in + n_iter) - 1L) {
    z <- numeric(p)
    for (k in seq_len(p)) z[k] <- rnorm(1)
    prop <- numeric(p)
    for (j in seq_len(p)) {
      a <- cur[j]
      for (k in seq_len(j)) a <- a + L[j + (k - 1) * p] * z[k]
      prop[j] <- a
    }
    lp_prop <- ref_logpost(prop, m)
    u <- runif(1)
    diff <- lp_prop - lp_cur
    if (!is.na(diff) && diff > log(u)) {
      cur <- prop
      lp_cur <- lp_prop
      if (it >= burn_in) acc <- acc + 1L
    }
    if (it >= burn_in && (it - burn_in + 1) %% thin1 == 0 && keep < n_keep) {
      keep <- keep + 1L
      draws[keep, ] <- cur
    }
  }
  list(draws = draws, accept = if (n_iter >= 1) acc / n_iter else NA_real_,
       last = cur)
}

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
