batch_of <- function(m, thetas, compute_grad) {
  cpp_adjpl_batch(m$X, m$y, m$w, thetas, m$W, m$center, m$offset, compute_grad)
}

# Which of NA and NaN a result is, R's arithmetic does not promise and
# neither does the kernel: results are compared with both made NA, so that
# NA or NaN must stand where the other side has NA or NaN, and every other
# element must be identical.
na_as_one <- function(x) {
  if (is.list(x)) return(lapply(x, na_as_one))
  replace(x, is.na(x), NA)
}

test_that("cpp_adjpl_batch is bitwise the fixed-order reference", {
  # Rows of thetas go four at a time through one pass over X and the rest
  # one at a time: K >= 5 runs both, also on the empty shapes, and an even p
  # has no column left over from the four-vector gradient's pairs of
  # columns. n = 1100 spans two of that pass's blocks.
  sizes <- list(c(n = 17, p = 3, K = 4), c(n = 40, p = 17, K = 5),
                c(n = 300, p = 5, K = 3), c(n = 1100, p = 5, K = 9),
                c(n = 1100, p = 4, K = 8), c(n = 33, p = 2, K = 6),
                c(n = 0, p = 3, K = 6), c(n = 0, p = 4, K = 5),
                c(n = 5, p = 0, K = 7), c(n = 20, p = 4, K = 0))
  for (s in sizes) {
    m <- make_model(s[["n"]], s[["p"]], seed = sum(s))
    thetas <- with_seed(s[["K"]], matrix(rnorm(s[["K"]] * s[["p"]]), s[["K"]], s[["p"]]))
    for (g in c(FALSE, TRUE)) {
      got <- batch_of(m, thetas, g)
      expect_identical(got, ref_batch(m$X, m$y, m$w, thetas, m$W, m$center,
                                      m$offset, g),
                       label = paste(c(names(s), "grad"), c(s, g), collapse = " "))
    }
  }
})

test_that("the result shapes follow K, p and compute_grad", {
  m <- make_model(20, 3, seed = 2)
  none <- batch_of(m, matrix(0, 0, 3), TRUE)
  expect_identical(none$logpl, numeric())
  expect_identical(dim(none$grad), c(0L, 3L))
  expect_identical(dim(batch_of(m, matrix(0, 0, 3), FALSE)$grad), c(0L, 0L))
  expect_identical(dim(batch_of(m, matrix(0, 5, 3), FALSE)$grad), c(0L, 0L))
  expect_identical(names(batch_of(m, matrix(0, 1, 3), FALSE)), c("logpl", "grad"))
  m0 <- make_model(20, 0, seed = 2)
  expect_identical(dim(batch_of(m0, matrix(0, 4, 0), TRUE)$grad), c(4L, 0L))
})

test_that("awkward values pass through the map and the kernel", {
  m <- make_model(24, 3, seed = 5)
  m$offset <- c(-0, 0, -0)
  thetas <- rbind(m$center, c(Inf, 0, 0), c(NaN, 1, 1), c(-Inf, 2, -2),
                  c(1e3, -1e3, 0))
  for (g in c(FALSE, TRUE)) {
    expect_identical(na_as_one(batch_of(m, thetas, g)),
                     na_as_one(ref_batch(m$X, m$y, m$w, thetas, m$W, m$center,
                                         m$offset, g)))
  }
  # A row at the centre maps onto the offset, here zeros of either sign.
  at_center <- batch_of(m, matrix(m$center, 1), FALSE)$logpl
  expect_identical(at_center, cpp_logpl(m$X, m$y, m$w, c(0, 0, 0)))
  # No rows: the gradient is W^T applied to zeros, NaN where W is not finite.
  m0 <- make_model(0, 2, seed = 1)
  m0$W[2, 2] <- Inf
  out <- batch_of(m0, matrix(1, 5, 2), TRUE)
  expect_identical(out$logpl, rep(0, 5))
  expect_identical(na_as_one(out$grad), matrix(rep(c(0, NA), each = 5), 5))
})

test_that("an NA meeting a NaN in the four-vector pass reaches every result", {
  # An NA coefficient times a NaN in X, and y = NA times that NaN
  # predictor: which of the two comes out depends on the operand order of
  # the compiled code, but every value and gradient is one of them.
  X <- matrix(c(NaN, 1, 2, 1), 2)
  thetas <- matrix(c(NA, 1, NaN, 1, 0.5, 0.5, 0.5, 0.5), 4)
  for (g in c(FALSE, TRUE)) {
    out <- cpp_adjpl_batch(X, c(NA, 1), c(1, 1), thetas, diag(2), c(0, 0),
                           c(0, 0), g)
    expect_identical(is.na(out$logpl), rep(TRUE, 4))
    if (g) expect_identical(is.na(out$grad), matrix(TRUE, 4, 2))
  }
})

test_that("the three evaluations of the kernel agree bit for bit", {
  m <- make_model(700, 6, seed = 8, adjust = FALSE)
  # Five rows: four through the four-vector pass, one on its own.
  thetas <- with_seed(3, matrix(rnorm(30), 5))
  with_grad <- batch_of(m, thetas, TRUE)
  expect_identical(with_grad$logpl, batch_of(m, thetas, FALSE)$logpl)
  for (k in 1:5) {
    expect_identical(with_grad$logpl[k], cpp_logpl(m$X, m$y, m$w, thetas[k, ]))
    expect_identical(with_grad$grad[k, ], ref_grad(m$X, m$y, m$w, thetas[k, ]))
  }
})

test_that("the gradient matches central differences of logpl", {
  m <- make_model(200, 4, seed = 11)
  theta <- c(0.2, -0.4, 0.1, 0.3)
  g <- batch_of(m, matrix(theta, 1), TRUE)$grad[1, ]
  h <- 1e-5
  base <- matrix(theta, 4, 4, byrow = TRUE)
  steps <- rbind(base + diag(h, 4), base - diag(h, 4))
  f <- batch_of(m, steps, FALSE)$logpl
  fd <- (f[1:4] - f[5:8]) / (2 * h)
  # Central differences err by O(h^2) * |f'''| plus rounding of about
  # |f| * eps / h (about 1e-9 here); 1e-6 relative leaves room for both.
  expect_equal(g, fd, tolerance = 1e-6)
})

test_that("mismatched shapes are rejected before anything is computed", {
  m <- make_model(20, 3, seed = 2)
  bad <- list(thetas = list(matrix(0, 2, 2), m$W),
              thetas_wide = list(matrix(0, 2, 4), m$W),
              W_wide = list(matrix(0, 2, 3), matrix(0, 3, 4)),
              W_tall = list(matrix(0, 2, 3), matrix(0, 4, 3)))
  for (name in names(bad)) {
    err <- tryCatch(cpp_adjpl_batch(m$X, m$y, m$w, bad[[name]][[1]],
                                    bad[[name]][[2]], m$center, m$offset, TRUE),
                    error = identity)
    expect_identical(conditionMessage(err), "dimension mismatch in cpp_adjpl_batch",
                     label = name)
    expect_s3_class(err, "Rcpp::exception")
  }
})
