test_that("cpp_logpl is bitwise the fixed-order sum on random data", {
  # p = 17 and 22: a theta of more than 16 doubles gets a heap block of its
  # own, so memory checkers see a read past its end; 22 also leaves two
  # columns over from the passes of four.
  sizes <- list(c(1, 1), c(17, 3), c(300, 7), c(600, 9), c(40, 17), c(90, 22))
  for (size in sizes) {
    m <- make_model(size[1], size[2], seed = sum(size))
    theta <- with_seed(size[1], rnorm(size[2]))
    expect_identical(cpp_logpl(m$X, m$y, m$w, theta),
                     ref_logpl(m$X, m$y, m$w, theta))
  }
})

test_that("cpp_logpl handles awkward linear predictors and values", {
  # One column, so each row's linear predictor is X[i] * theta. Where the
  # reference is NA or NaN the result must be one of the two, which one not
  # being promised (as in R's own arithmetic); elsewhere it is identical.
  cases <- list(
    zero        = list(x = c(0, 0, -0), y = c(0, 1, 1), w = c(1, 2, 3)),
    large       = list(x = c(40, -40, 800), y = c(1, 0, 1), w = c(1, 1, 1)),
    huge        = list(x = c(1000, -1000, 710), y = c(1, 1, 0), w = c(1, 1, 1)),
    plus_inf    = list(x = c(Inf, 1), y = c(1, 1), w = c(1, 1)),
    plus_inf_y0 = list(x = c(Inf, 1), y = c(0, 1), w = c(1, 1)),
    minus_inf   = list(x = c(-Inf, 1), y = c(1, 1), w = c(1, 1)),
    minus_inf_y0 = list(x = c(-Inf, 1), y = c(0, 1), w = c(1, 1)),
    nan_x       = list(x = c(NaN, 1), y = c(1, 0), w = c(1, 1)),
    na_x        = list(x = c(NA, 1), y = c(1, 0), w = c(1, 1)),
    nan_y       = list(x = c(1, 2), y = c(NaN, 0), w = c(1, 1)),
    nan_w       = list(x = c(1, 2), y = c(1, 0), w = c(1, NaN)),
    zero_weight_inf = list(x = c(Inf, 2), y = c(0, 1), w = c(0, 1)),
    negative_y  = list(x = c(0, 3), y = c(-2, 0.5), w = c(-1, 2))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    X <- matrix(k$x)
    got <- cpp_logpl(X, k$y, k$w, 1)
    want <- ref_logpl(X, k$y, k$w, 1)
    if (is.na(want)) {
      expect_true(is.na(got), label = name)
    } else {
      expect_identical(got, want, label = name)
    }
  }
  expect_true(is.na(cpp_logpl(matrix(1), 1, 1, NaN)))
  # A row far past the overflow point contributes exactly 0 for y = 1.
  expect_identical(cpp_logpl(matrix(c(40, 1000)), c(1, 1), c(3, 3), 1), 0)
  expect_identical(cpp_logpl(matrix(-1000), 0, 1, 1), 0)
  expect_true(is.na(cpp_logpl(matrix(c(Inf, 1)), c(0, 1), c(0, 1), 1)))
})

test_that("an NA meeting a NaN in one row reaches the result", {
  # y * eta with y = NA and eta = NaN, in a row of weight 0: which of the
  # two comes out depends on the operand order of the compiled code, but
  # it is one of them.
  X <- matrix(c(-1, NaN), 1)
  expect_true(is.na(cpp_logpl(X, NA_real_, 0, c(2, 0.5))))
  expect_true(is.na(cpp_logpl(X, NaN, 0, c(2, 0.5))))
  # The same row among finite ones, past the first chunk of rows.
  m <- make_model(300, 2, seed = 3)
  m$X[280, ] <- c(-1, NaN)
  m$y[280] <- NA
  expect_true(is.na(cpp_logpl(m$X, m$y, m$w, c(2, 0.5))))
})

test_that("cpp_logpl on empty designs", {
  expect_identical(cpp_logpl(matrix(0, 0, 3), numeric(), numeric(), 1:3), 0)
  expect_identical(cpp_logpl(matrix(0, 0, 0), numeric(), numeric(), numeric()), 0)
  three <- cpp_logpl(matrix(0, 3, 0), c(0, 1, 1), c(1, 1, 1), numeric())
  expect_identical(three, ((0 - log1p(1)) - log1p(1)) - log1p(1))
  # Compared with a tolerance only because R's parser reads decimal literals
  # through long double, which memory checkers emulate as double.
  expect_equal(three, -2.0794415416798357, tolerance = 1e-15)
  # With no columns the product y * 0 is still formed: NaN for y = Inf.
  expect_true(is.na(cpp_logpl(matrix(0, 2, 0), c(Inf, 1), c(1, 1), numeric())))
})

test_that("cpp_logpl ignores surplus elements of y, w and theta", {
  m <- make_model(20, 3, seed = 4)
  theta <- c(0.3, -0.2, 0.1)
  expect_identical(cpp_logpl(m$X, c(m$y, 1, 1), c(m$w, NaN), c(theta, NaN, 7)),
                   cpp_logpl(m$X, m$y, m$w, theta))
})

test_that("rows are blocked without changing any row's contribution", {
  # Sizes around the chunk and block lengths, with awkward rows spread over
  # the blocks.
  for (n in c(255, 257, 4095, 4097)) {
    m <- make_model(n, 6, seed = n)
    awkward <- seq(1, n, by = 97)
    m$X[awkward, 1] <- rep(c(1e3, -1e3, 0, 40, -40, 710), length.out = length(awkward))
    theta <- with_seed(n, rnorm(6))
    expect_identical(cpp_logpl(m$X, m$y, m$w, theta),
                     ref_logpl(m$X, m$y, m$w, theta), label = paste("n =", n))
  }
})
