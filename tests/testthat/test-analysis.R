# What a survey analyst meets: priors of any strength and scale, variables
# and replicates the design does not support, separation, short chains.
skip_if_not_installed("survey")

test_that("a strong prior gives its posterior, not the maximum's", {
  skip_under_memcheck()
  ds <- api_designs()$stratified
  f <- sch.wide ~ ell + meals + mobility
  fit <- kavro_logit(f, design = ds, prior_mean = 0.3,
                     prior_prec = diag(1e8, 4), chains = 2L, burn_in = 500L,
                     n_iter = 4000L, seed = 1L, progress = FALSE)
  d <- matrix(fit$draws, ncol = 4L)
  # The posterior is normal to many digits here: precision 1e8 from the
  # prior plus the adjusted curvature at its mode (about 1e4 at most).
  curv <- with(fit, scale * crossprod(W, cpp_logpl_hessian(
    X, y, w, offset + drop(W %*% (mode - center)))$hessian %*% W) + prior_prec)
  sd <- sqrt(diag(solve(curv)))
  expect_equal(unname(fit$mode), rep(0.3, 4), tolerance = 1e-3)
  # About 1,000 effective draws a coefficient or more: means to 5 Monte
  # Carlo errors of sd / 30, sds to 10%.
  expect_true(all(abs(colMeans(d) - fit$mode) < 5 * sd / 30))
  expect_equal(apply(d, 2L, stats::sd), unname(sd), tolerance = 0.1)
  expect_true(all(sd > 0.95e-4 & sd < 1e-4))
})

test_that("the default prior means the same in every unit and origin", {
  skip_under_memcheck()
  env <- api_designs()$data
  a <- env$apistrat
  a$api_shift <- a$api99 + 1000
  a$api_cent <- a$api99 / 100
  des <- survey::svydesign(ids = ~1, strata = ~stype, weights = ~pw,
                           data = a, fpc = ~fpc)
  fits <- lapply(c("api99", "api_shift", "api_cent"), function(v) {
    kavro_logit(stats::as.formula(paste("sch.wide ~ ell +", v)), design = des,
                chains = 2L, burn_in = 500L, n_iter = 3000L, seed = 3L,
                progress = FALSE)
  })
  # The same model in other coordinates: the slope of api99 per unit, and
  # the intercept at api99 = 0.
  for (k in 2:3) {
    by <- c(1, 1, 100)[k]
    shift <- c(0, 1000, 0)[k]
    to_raw <- function(th) {
      unname(c(th[1L] + th[3L] * shift, th[2L], th[3L] / by))
    }
    # The posterior modes are the same point, to the Newton tolerance.
    expect_equal(to_raw(fits[[k]]$mode), unname(fits[[1L]]$mode),
                 tolerance = 1e-7, label = k)
    # Posterior means to Monte Carlo error (about 1,000 effective draws
    # each: 5 errors of the difference of two means).
    raw <- matrix(fits[[1L]]$draws, ncol = 3L)
    other <- t(apply(matrix(fits[[k]]$draws, ncol = 3L), 1L, to_raw))
    sds <- apply(raw, 2L, stats::sd)
    expect_true(all(abs(colMeans(other) - colMeans(raw)) <
                      5 * sqrt(2) * sds / sqrt(1000)), label = k)
  }
})

test_that("what the design does not support is refused, saying why", {
  skip_under_memcheck()
  des <- api_designs()
  zglob <- seq_len(200)
  cl <- des$cluster
  cases <- list(
    list(list(sch.wide ~ ell + zglob, design = des$stratified), "input",
         "all variables must be in design= argument \\(zglob is not\\)"),
    # p = 14 = the design's degrees of freedom.
    list(list(sch.wide ~ stype * (ell + meals + mobility) + api99 + full,
              design = cl), "design",
         paste0("needs a design with more degrees of freedom than ",
                "coefficients, but it has 14 for 14 coefficients in ",
                "kavro_logit: use adjust = \"magnitude\" .*design effects.*",
                "here [0-9.e-]+ to [0-9.e-]+\\), or fewer coefficients$")),
    list(list(sch.wide ~ ell, design = cl, prior_sd = 1e-200), "input",
         "prior_sd is too small to sample for \\(Intercept\\), ell"),
    list(list(sch.wide ~ ell, design = cl, prior_prec = diag(1e305, 2)),
         "input", "prior_prec is too strong to sample"),
    list(list(sch.wide ~ ell, design = cl, seed = 1.5), "input",
         "seed must be NULL or a single whole number"),
    list(list(sch.wide ~ ell, design = cl, subset = "stype == 'E'"), "input",
         "subset must be an expression or a logical vector"),
    list(list(sch.wide ~ ell, design = cl, n_iter = 2e9), "input",
         "the draws would need [0-9.]+ GB \\(4 chains x 2000000000 kept draws"))
  for (case in cases) {
    err <- tryCatch(do.call(kavro_logit, c(case[[1]], progress = FALSE)),
                    error = identity)
    expect_s3_class(err, paste0("kavro_error_", case[[2]]))
    expect_match(conditionMessage(err), case[[3]])
  }
  # With data, glm()'s lookup: a variable of the workspace is found.
  d <- small_data()
  zglob <- stats::rnorm(nrow(d))
  expect_s3_class(quick_fit(y ~ x + zglob, data = d), "kavro_logit")
})

test_that("one rscale for all replicates is recycled, as survey does", {
  skip_under_memcheck()
  env <- api_designs()$data
  jk <- survey::as.svrepdesign(api_designs()$cluster)
  given <- survey::svrepdesign(
    data = env$apiclus1, repweights = as.matrix(jk$repweights),
    weights = ~pw, type = "other", scale = jk$scale, rscales = 1,
    combined.weights = FALSE)
  f <- sch.wide ~ ell + meals
  for (d in list(given, jk)) {
    ref <- survey::svyglm(f, design = d, family = stats::quasibinomial())
    fit <- quick_fit(f, design = d)
    expect_equal(fit$se_design, sqrt(diag(vcov(ref))), tolerance = 1e-6)
    expect_equal(quick_fit(f, design = d, adjust = "magnitude")$scale,
                 3 / sum(diag(solve(fit$H, fit$J))))
  }
})

test_that("replicates whose refit has no maximum are named, not dropped", {
  skip_under_memcheck()
  d <- with_seed(4, data.frame(cl = rep(1:12, each = 10), x = stats::rnorm(120)))
  # y follows the sign of x except in cluster 1, which holds all the
  # overlap: without it (replicate 1) the outcome is separated.
  d$y <- as.numeric(d$x > 0)
  d$y[1:4] <- 1 - d$y[1:4]
  # A level that only cluster 2 has: replicate 2 cannot estimate it.
  d$g <- factor(ifelse(d$cl == 2 & seq_len(120) %% 2 == 0, "rare", "common"))
  d$y2 <- as.numeric(d$x + with_seed(5, stats::rnorm(120)) > 0)
  jk <- suppressWarnings(survey::as.svrepdesign(
    survey::svydesign(ids = ~cl, data = d), type = "JK1"))
  cases <- list(
    list(y ~ x, "replicate 1 \\(separation: its pseudo-likelihood keeps rising\\)"),
    list(y2 ~ x + g, "replicate 2 \\(aliasing: grare not estimable from its rows\\)"))
  for (case in cases) {
    for (adj in c("curvature", "magnitude")) {
      expect_error(quick_fit(case[[1]], design = jk, adjust = adj),
                   paste0("the refit of 1 replicate has no unique finite ",
                          "maximum.*", case[[2]], " in kavro_logit: use fewer ",
                          "coefficients, or a linearisation design"),
                   class = "kavro_error_separation")
    }
  }
  expect_warning(plain <- quick_fit(y ~ x, design = jk, adjust = "none"),
                 "se_design are unavailable", class = "kavro_warning_separation")
  expect_true(all(is.na(plain$se_design)) && all(is.na(plain$J)))
  expect_true(all(is.finite(plain$draws)))
})

test_that("separation names the predictor that runs away", {
  skip_under_memcheck()
  a <- api_designs()$data$apistrat
  a$sep <- a$ell > 30
  expect_error(quick_fit(sep ~ ell + meals, data = a),
               "separation: \\(Intercept\\), ell run away\\)",
               class = "kavro_error_separation")
  expect_warning(fit <- quick_fit(sep ~ ell + meals, data = a, adjust = "none"),
                 "separation: \\(Intercept\\), ell run away",
                 class = "kavro_warning_separation")
  # At the posterior mode the design-based estimates mean nothing.
  expect_true(all(is.na(fit$se_design)))
})

test_that("chains too short to trust are said to be, once", {
  skip_under_memcheck()
  d <- small_data()
  warnings <- list()
  fit <- withCallingHandlers(
    kavro_logit(y ~ x + z + g, data = d, chains = 2L, burn_in = 20L,
                n_iter = 60L, seed = 1L, progress = FALSE),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1L]], "kavro_warning_convergence")
  expect_match(conditionMessage(warnings[[1L]]),
               "not mixed well enough for .*run more iterations")
  expect_output(print(fit), "smallest bulk ESS [0-9]+.*largest R-hat")
  s <- summary(fit)$coefficients
  expect_identical(s[, "rhat"], fit$diagnostics$rhat, ignore_attr = TRUE)
  expect_true(all(s[, "ess_bulk"] > 0))
})

test_that("anticorrelated draws, as NUTS gives, pass without posterior's cap warning", {
  set.seed(1)
  n <- 200L
  a <- array(0, c(n, 4L, 2L), dimnames = list(NULL, NULL, c("a", "b")))
  for (k in 1:4) {
    z <- rnorm(n + 1L)
    a[, k, 1L] <- z[-1L] - 0.9 * z[-(n + 1L)] # ESS far above the draws
    a[, k, 2L] <- rnorm(n)
  }
  expect_no_warning(d <- Kavro:::mixing_diagnostics(a))
  expect_true(d["a", "ess_bulk"] > 4 * n)
  expect_true(all(is.finite(as.matrix(d))))
})

test_that("plot names unknown coefficients", {
  skip_under_memcheck()
  fit <- quick_fit(y ~ x, data = small_data())
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, pars = c("x", "nonsense")),
               "pars names no coefficient of the fit: nonsense in plot",
               class = "kavro_error_input")
  expect_true(draws_picture(plot(fit, pars = "x")))
})

test_that("survey's own refusal of a design comes through classed", {
  skip_under_memcheck()
  # Stratum H keeps one district: a stratum of one PSU.
  a <- api_designs()$data$apistrat
  h <- a$stype == "H"
  a <- a[!h | a$dnum == a$dnum[h][1], ]
  des <- survey::svydesign(ids = ~dnum, strata = ~stype, weights = ~pw,
                           data = a, nest = TRUE)
  old <- options(survey.lonely.psu = "fail")
  on.exit(options(old))
  expect_error(quick_fit(sch.wide ~ ell, design = des),
               "design variance of the score in kavro_logit: .*only one PSU",
               class = "kavro_error_design")
})
