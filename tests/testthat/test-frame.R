test_that("arguments of other numeric types are coerced to double", {
  X <- matrix(c(1L, 0L, -2L, 3L), 2)
  y <- c(1, 0)
  w <- c(1, 2)
  theta <- c(0.5, -1)
  want <- raw_call("cpp_logpl", matrix(as.double(X), 2), y, w, theta)
  expect_identical(raw_call("cpp_logpl", X, c(TRUE, FALSE), w, theta), want)
  expect_identical(raw_call("cpp_logpl", X, y, as.raw(c(1, 2)), theta), want)
  expect_identical(raw_call("cpp_logpl", X, y, w, complex(real = theta)), want)
  # A matrix where a vector is expected is read in column-major order.
  expect_identical(raw_call("cpp_logpl", X, matrix(y, 1), w, theta), want)
})

test_that("conversion failures raise the frame's messages and classes", {
  X <- matrix(1, 2, 1)
  cases <- list(
    list(call = quote(raw_call("cpp_logpl", X, c("a", "b"), c(1, 1), 1)),
         msg = "Not compatible with requested type: [type=character; target=double].",
         class = "Rcpp::not_compatible"),
    list(call = quote(raw_call("cpp_logpl", X, list(1, 2), c(1, 1), 1)),
         msg = "Not compatible with requested type: [type=list; target=double].",
         class = "Rcpp::not_compatible"),
    list(call = quote(raw_call("cpp_logpl", c(1, 2), c(1, 1), c(1, 1), 1)),
         msg = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(call = quote(raw_call("cpp_adjpl_batch", X, c(1, 1), c(1, 1),
                               matrix(0, 1, 1), diag(1), 0, 0, c(TRUE, TRUE))),
         msg = "Expecting a single value: [extent=2].", class = "Rcpp::not_compatible"),
    list(call = quote(raw_call("cpp_adjpl_batch", X, c(1, 1), c(1, 1),
                               matrix(0, 1, 1), diag(1), 0, 0, logical())),
         msg = "Expecting a single value: [extent=0].", class = "Rcpp::not_compatible"),
    list(call = quote(raw_call("cpp_adjpl_batch", X, c(1, 2), c(1, 1),
                               matrix(0, 1, 2), diag(1), 0, 0, TRUE)),
         msg = "dimension mismatch in cpp_adjpl_batch", class = "Rcpp::exception")
  )
  for (k in cases) {
    err <- tryCatch(eval(k$call), error = identity)
    expect_identical(conditionMessage(err), k$msg)
    expect_identical(class(err), c(k$class, "C++Error", "error", "condition"))
    expect_null(err$cppstack)
  }
})

test_that("scalar arguments are coerced as R coerces them", {
  m <- make_model(20, 2, seed = 3)
  args <- function(n_iter) list(m$X, m$y, m$w, m$W, m$center, m$offset,
                                m$scale, m$prior_mean, m$prior_prec, m$init,
                                m$prop_chol, 0L, n_iter, 1L)
  a <- with_seed(9, do.call(raw_call, c("cpp_rwm_adjpl", args(2.7))))
  b <- with_seed(9, do.call(raw_call, c("cpp_rwm_adjpl", args(2L))))
  expect_identical(a, b)
  # Flags: NA and 0.5 are true.
  grads <- lapply(list(NA, 0.5, TRUE), function(flag)
    raw_call("cpp_adjpl_batch", m$X, m$y, m$w, matrix(0.1, 1, 2), m$W,
             m$center, m$offset, flag)$grad)
  expect_identical(dim(grads[[1]]), c(1L, 2L))
  expect_identical(grads[[1]], grads[[3]])
  expect_identical(grads[[2]], grads[[3]])
})

test_that("the three original routines lead the table, the extensions follow", {
  # getDLLRegisteredRoutines() lists a table's entries in the order they
  # were registered (R reads the DLL's table from its first entry on), so
  # the names below are the table's order, not a sorted one.
  routines <- getDLLRegisteredRoutines("Kavro")
  calls <- routines$.Call
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  expect_identical(names(calls)[1:3],
                   c("_Kavro_cpp_logpl", "_Kavro_cpp_adjpl_batch", "_Kavro_cpp_rwm_adjpl"))
  expect_identical(unname(counts[1:3]), c(4L, 8L, 14L))
  # Every other entry is a known extension, with its count.
  extensions <- c(`_Kavro_cpp_logpl_hessian` = 4L, `_Kavro_cpp_nuts_adjpl` = 16L,
                  `_Kavro_cpp_parent_watch` = 1L,
                  `_Kavro_cpp_logpl_hessian_groups` = 5L,
                  `_Kavro_cpp_prior_quad` = 2L, `_Kavro_cpp_imh_points` = 3L,
                  `_Kavro_cpp_ess_check` = 2L,
                  `_Kavro_cpp_ess_check_chains` = 2L, `_Kavro_cpp_md5` = 1L,
                  `_Kavro_cpp_mixing_diagnostics` = 1L,
                  `_Kavro_cpp_imh_deviates` = 3L, `_Kavro_cpp_imh_walk` = 3L,
                  `_Kavro_cpp_imh_run` = 17L, `_Kavro_cpp_weighted_spread` = 4L)
  rest <- counts[-(1:3)]
  expect_setequal(names(rest), names(extensions))
  expect_identical(rest[names(extensions)], extensions)
  # The newest goes last.
  expect_identical(names(calls)[length(calls)], "_Kavro_cpp_weighted_spread")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("the host rejects unregistered names and wrong argument counts", {
  X <- matrix(1, 2, 1)
  expect_error(.Call("cpp_logpl", X, c(1, 1), c(1, 1), 1, PACKAGE = "Kavro"),
               "not available")
  expect_error(raw_call("cpp_logpl", X, c(1, 1), c(1, 1)), "Incorrect number of arguments \\(3\\), expecting 4")
  expect_error(raw_call("cpp_logpl", X, c(1, 1), c(1, 1), 1, 1), "Incorrect number of arguments \\(5\\), expecting 4")
})

test_that("the build does not fuse multiply and add", {
  # x * x rounds to 1 + 2^-29; a fused -1 + x * x keeps the 2^-60 as well,
  # and the design matrix scales the difference up to where it shows.
  x <- 1 + 2^-30
  t <- -1 + x * x
  eta <- 0 + 2^29 * t
  want <- (1 * eta - (eta + log1p(exp(-eta)))) * 1
  got <- cpp_adjpl_batch(matrix(2^29), 1, 1, matrix(x), matrix(x), 0, -1)$logpl
  expect_identical(got, want)
  # Unfused, the linear predictor is exactly 1; fused it is 1 + 2^-31.
  expect_identical(eta, 1)
})
