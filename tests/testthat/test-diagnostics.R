# The fit's mixing diagnostics against posterior's rhat(), ess_bulk() and
# ess_tail(), which they must give to rounding, and exactly where the
# compiled pass leaves a coefficient to posterior.

posterior_diagnostics <- function(a) {
  capped <- function(w) {
    if (grepl("capped", conditionMessage(w))) invokeRestart("muffleWarning")
  }
  t(vapply(seq_len(dim(a)[3L]), function(j) {
    v <- matrix(a[, , j], dim(a)[1L])
    vapply(list(posterior::rhat, posterior::ess_bulk, posterior::ess_tail),
           function(f) tryCatch(withCallingHandlers(f(v), warning = capped),
                                error = function(e) NA_real_), 0)
  }, numeric(3)))
}

chains_of <- function(n, chains, gen) {
  a <- array(unlist(lapply(seq_len(chains), function(k) gen(n))),
             c(n, chains, 1L))
  dimnames(a) <- list(NULL, NULL, "b")
  a
}

test_that("the diagnostics are posterior's, to rounding or exactly", {
  ar <- function(phi) {
    function(n) as.numeric(stats::filter(stats::rnorm(n), phi, method = "recursive"))
  }
  # name = list(draws, whether the compiled pass gives the values itself)
  cases <- with_seed(1, list(
    independent = list(chains_of(500, 4, stats::rnorm), TRUE),
    ar_0.95 = list(chains_of(1000, 4, ar(0.95)), TRUE),
    odd_length = list(chains_of(501, 3, stats::rnorm), TRUE),
    one_chain = list(chains_of(400, 1, stats::rnorm), TRUE),
    # repeated draws, as the independence sampler's rejections make
    ties = list(chains_of(500, 4, function(n) rep(stats::rnorm(n / 5), each = 5)), TRUE),
    discrete = list(chains_of(300, 4, function(n) stats::rpois(n, 2)), TRUE),
    apart = list(array(c(stats::rnorm(500), stats::rnorm(500, 1)), c(500, 2, 1),
                       list(NULL, NULL, "b")), TRUE),
    # capped (antithetic), NA or undefined for posterior: posterior's own
    antithetic = list(chains_of(500, 4, ar(-0.7)), FALSE),
    short = list(chains_of(7, 2, stats::rnorm), FALSE),
    constant = list(chains_of(100, 2, function(n) rep(1, n)), FALSE),
    infinite = list({a <- chains_of(100, 2, stats::rnorm); a[3] <- Inf; a}, FALSE),
    two_values = list(chains_of(200, 2, function(n) sample(c(-1, 1), n, TRUE)), FALSE),
    # more lags than the pass sums
    slow = list(chains_of(4000, 2, ar(0.9995)), FALSE)))
  for (name in names(cases)) {
    a <- cases[[name]][[1]]
    want <- posterior_diagnostics(a)
    got <- as.matrix(Kavro:::mixing_diagnostics(a))
    compiled <- Kavro:::.cpp_mixing_diagnostics(a)
    expect_identical(!anyNA(compiled), cases[[name]][[2]], label = name)
    if (cases[[name]][[2]]) {
      expect_equal(unname(got), want, tolerance = 1e-12, label = name)
    } else {
      expect_identical(unname(got), want, label = name)
    }
  }
})

test_that("values near a threshold of the mixing check come from posterior", {
  a <- with_seed(2, array(stats::rnorm(300 * 4 * 2), c(300, 4, 2),
                          list(NULL, NULL, c("b1", "b2"))))
  compiled <- Kavro:::.cpp_mixing_diagnostics(a)
  want <- posterior_diagnostics(a)
  # The ESS floor at a coefficient's compiled bulk ESS: that coefficient's
  # values are posterior's own bits, the other's the compiled pass's.
  got <- as.matrix(Kavro:::mixing_diagnostics(a, floor = compiled[1L, 2L]))
  expect_identical(unname(got[1L, ]), want[1L, ])
  expect_identical(unname(got[2L, ]), compiled[2L, ])
  expect_error(Kavro:::.cpp_mixing_diagnostics(matrix(1, 10, 2)),
               "draws must be an array of iterations x chains x coefficients in cpp_mixing_diagnostics")
})
