# The negative Hessian in the kernel's order: element (k, j), k <= j, adds
# (X[i, j] * c_i) * X[i, k] over the rows i ascending, from 0, with
# c_i = (w_i * mu_i) * (1 - mu_i); the lower triangle is a copy.
ref_hessian <- function(X, w, v) {
  p <- ncol(X)
  H <- matrix(0, p, p)
  for (i in seq_len(nrow(X))) {
    mu <- ref_logistic(ref_eta(X, i, v))
    c <- (w[i] * mu) * (1 - mu)
    for (j in seq_len(p)) {
      a <- X[i, j] * c
      for (k in seq_len(j)) H[k, j] <- H[k, j] + a * X[i, k]
    }
  }
  H[lower.tri(H)] <- t(H)[lower.tri(H)]
  H
}

ref_logpl_hessian <- function(X, y, w, v) {
  list(logpl = ref_logpl(X, y, w, v), grad = ref_grad(X, y, w, v),
       hessian = ref_hessian(X, w, v))
}

# Shapes around the kernel's blocking: columns padded to a multiple of
# four (p = 3, 5, 17), rows in passes of 64 (n = 70, 130) and blocks of
# 4096 (n = 4100), and the empty shapes. p = 17 gives vectors of more than
# 16 doubles, whose overruns memory checkers see.
hessian_sizes <- list(c(n = 17, p = 3), c(n = 70, p = 5), c(n = 130, p = 17),
                      c(n = 4100, p = 4), c(n = 40, p = 1), c(n = 0, p = 3),
                      c(n = 6, p = 0))

test_that("cpp_logpl_hessian is bitwise the fixed-order reference", {
  for (s in hessian_sizes) {
    m <- make_model(s[["n"]], s[["p"]], seed = sum(s))
    theta <- with_seed(s[["n"]], rnorm(s[["p"]]))
    expect_identical(cpp_logpl_hessian(m$X, m$y, m$w, theta),
                     ref_logpl_hessian(m$X, m$y, m$w, theta),
                     label = paste(names(s), s, collapse = " "))
  }
})

test_that("value and gradient are those of cpp_logpl and cpp_adjpl_batch", {
  m <- make_model(300, 6, seed = 4, adjust = FALSE)
  thetas <- with_seed(2, matrix(rnorm(30), 5))
  batch <- cpp_adjpl_batch(m$X, m$y, m$w, thetas, diag(6), numeric(6),
                           numeric(6), compute_grad = TRUE)
  for (k in 1:5) {
    out <- cpp_logpl_hessian(m$X, m$y, m$w, thetas[k, ])
    expect_identical(out$logpl, batch$logpl[k])
    expect_identical(out$logpl, cpp_logpl(m$X, m$y, m$w, thetas[k, ]))
    expect_identical(out$grad, batch$grad[k, ])
  }
})

test_that("the Hessian is crossprod(X, X * (w mu (1 - mu))) and symmetric", {
  m <- make_model(500, 7, seed = 9)
  theta <- with_seed(1, rnorm(7))
  H <- cpp_logpl_hessian(m$X, m$y, m$w, theta)$hessian
  mu <- stats::plogis(drop(m$X %*% theta))
  # The same products summed in another order (and plogis() may differ
  # from the kernel's logistic in the last bit): about n * eps relative to
  # the largest sum of |terms|, 1e-13 here; 1e-12 leaves room.
  expect_equal(H, crossprod(m$X, m$X * (m$w * mu * (1 - mu))),
               tolerance = 1e-12)
  expect_identical(H, t(H))
})

test_that("awkward values pass through the curvature as the kernel has them", {
  # Predictors past the overflow points give mu (1 - mu) = 0 exactly; a
  # missing response leaves the Hessian, which does not depend on y,
  # alone.
  m <- make_model(24, 2, seed = 6)
  m$X[1:4, 1] <- c(800, -800, 40, -40)
  m$y[7] <- NA
  out <- cpp_logpl_hessian(m$X, m$y, m$w, c(1, 0.5))
  expect_true(is.na(out$logpl))
  expect_true(all(is.na(out$grad)))
  expect_identical(out$hessian, ref_hessian(m$X, m$w, c(1, 0.5)))
  m$X[5, 2] <- NaN
  expect_true(all(is.na(cpp_logpl_hessian(m$X, m$y, m$w, c(1, 0.5))$hessian)))
})

test_that("the result has the documented names and shapes", {
  out <- cpp_logpl_hessian(matrix(0, 0, 3), numeric(), numeric(), 1:3)
  expect_identical(out, list(logpl = 0, grad = numeric(3),
                             hessian = matrix(0, 3, 3)))
  out <- cpp_logpl_hessian(matrix(0, 4, 0), c(0, 1, 1, 0), rep(1, 4),
                           numeric())
  expect_identical(out$grad, numeric())
  expect_identical(dim(out$hessian), c(0L, 0L))
  # Integer and logical arguments are taken as doubles.
  m <- make_model(30, 2, seed = 3)
  expect_identical(cpp_logpl_hessian(m$X, m$y == 1, m$w, 1:2),
                   cpp_logpl_hessian(m$X, m$y, m$w, c(1, 2)))
})

test_that("bad arguments give errors that name cpp_logpl_hessian", {
  X <- matrix(1, 3, 2)
  cases <- list(
    list(X = 1:3, y = c(0, 1, 1), w = rep(1, 3), theta = c(0, 0),
         msg = "X must be a numeric matrix in cpp_logpl_hessian"),
    list(X = X, y = c("a", "b", "c"), w = rep(1, 3), theta = c(0, 0),
         msg = "y must be a numeric vector in cpp_logpl_hessian"),
    list(X = X, y = c(0, 1, 1), w = list(1, 1, 1), theta = c(0, 0),
         msg = "w must be a numeric vector in cpp_logpl_hessian"),
    list(X = X, y = c(0, 1), w = rep(1, 3), theta = c(0, 0),
         msg = "y has 2 elements but X has 3 rows in cpp_logpl_hessian"),
    list(X = X, y = c(0, 1, 1), w = 1, theta = c(0, 0),
         msg = "w has 1 elements but X has 3 rows in cpp_logpl_hessian"),
    list(X = X, y = c(0, 1, 1), w = rep(1, 3), theta = 0,
         msg = "theta has 1 elements but X has 2 columns in cpp_logpl_hessian"))
  for (k in cases) {
    err <- tryCatch(cpp_logpl_hessian(k$X, k$y, k$w, k$theta),
                    error = identity)
    expect_identical(conditionMessage(err), k$msg)
  }
})
