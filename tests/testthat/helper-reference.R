# Scalar-loop references. R's scalar +, -, *, /, exp and log1p are single
# IEEE operations, so these loops give the bits that the compiled routines
# must reproduce when they keep the same order of operations.
# ref_logpost() and ref_rwm() take a model as make_model() in
# helper-fixtures.R builds it.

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
