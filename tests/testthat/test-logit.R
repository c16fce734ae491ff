skip_if_not_installed("survey")

test_that("the design-based covariance is svyglm's, design by design", {
  skip_under_memcheck()
  des <- api_designs()
  f <- sch.wide ~ ell + meals
  apiclus1 <- des$data$apiclus1
  na_rows <- apiclus1
  na_rows$ell[c(3, 40, 41)] <- NA
  cases <- list(
    stratified = des$stratified,
    cluster = des$cluster,
    replicate = des$replicate,
    two_stage = des$two_stage,
    post_stratified = survey::postStratify(
      des$stratified, ~stype,
      data.frame(stype = c("E", "H", "M"), Freq = c(4421, 755, 1018))),
    missing_rows = survey::svydesign(ids = ~dnum, weights = ~pw,
                                     data = na_rows, fpc = ~fpc),
    subset = subset(des$cluster, stype != "H"),
    weights_only = survey::svydesign(ids = ~1, weights = ~pw,
                                     data = apiclus1))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    ref <- survey::svyglm(f, design = d, family = stats::quasibinomial())
    fit <- quick_fit(f, design = d)
    # glm() stops once the deviance changes by less than 1e-8 relative,
    # kavro_logit() iterates to the last digits, so the estimates agree to
    # about 1e-7 and their covariances to about 1e-5.
    expect_equal(fit$theta_hat, coef(ref), tolerance = 1e-6, label = nm)
    expect_equal(fit$cov_design, unclass(vcov(ref))[, ], tolerance = 1e-5,
                 ignore_attr = TRUE, label = nm)
    expect_identical(fit$n_used, length(ref$y), label = nm)
  }
})

test_that("weights without a design are independent rows, as in svyglm", {
  skip_under_memcheck()
  d <- small_data()
  # Rows of zero weight still count among the independent rows.
  d$wt[c(4, 17, 30)] <- 0
  fit <- quick_fit(y ~ x + z, data = d, weights = wt)
  # (glm() notes that zero weights do not enter its dispersion, which
  # svyglm() does not use.)
  ref <- suppressWarnings(survey::svyglm(
    y ~ x + z, family = stats::quasibinomial(),
    design = survey::svydesign(ids = ~1, weights = ~wt, data = d)))
  expect_equal(fit$cov_design, unclass(vcov(ref))[, ], tolerance = 1e-5,
               ignore_attr = TRUE)
  # The same weights given by value or by column name.
  by_value <- quick_fit(y ~ x + z, data = d, weights = d$wt)
  expect_identical(by_value$draws, fit$draws)
  # Scaling the weights changes nothing: they are scaled to mean 1 (by a
  # power of two, so that the scaled weights agree to the last bit).
  d$wt8 <- d$wt * 8
  expect_identical(quick_fit(y ~ x + z, data = d, weights = wt8)$draws,
                   fit$draws)
})

test_that("the adjusted posterior has the design-based spread", {
  skip_under_memcheck()
  des <- api_designs()
  f <- sch.wide ~ ell + meals
  none_ratio <- list()
  for (nm in c("stratified", "cluster", "replicate")) {
    d <- des[[nm]]
    ref <- survey::svyglm(f, design = d, family = stats::quasibinomial())
    fit <- kavro_logit(f, design = d, prior_sd = 100, burn_in = 1000L,
                       n_iter = 5000L, seed = 11L, progress = FALSE,
                       small_sample = "none")
    s <- summary(fit)$coefficients
    se <- sqrt(diag(vcov(ref)))
    # With about 1,500 effective draws the sd is estimated to about 2%;
    # the rest of the 10% band is the posterior's departure from normal.
    expect_true(all(abs(s[, "sd"] / se - 1) < 0.10), label = nm)
    expect_true(all(abs(s[, "mean"] - coef(ref)) < 0.25 * se), label = nm)
    expect_true(all(s[, "rhat"] < 1.05), label = nm)
    if (nm == "cluster") {
      plain <- kavro_logit(f, design = d, adjust = "none", prior_sd = 100,
                           burn_in = 1000L, n_iter = 5000L, seed = 11L,
                           progress = FALSE)
      none_ratio <- summary(plain)$coefficients[, "sd"] / se
    }
  }
  # Without the adjustment the clustered design's spread is off by more
  # than the band for some coefficient.
  expect_true(any(abs(none_ratio - 1) > 0.10))
})

test_that("the curvature adjustment does not depend on the predictors' units", {
  skip_under_memcheck()
  d <- small_data(200)
  d$cl <- rep(1:25, length.out = nrow(d))
  d$income <- d$x * 5e4
  des <- survey::svydesign(ids = ~cl, weights = ~wt, data = d)
  dollars <- quick_fit(y ~ income + z, design = des)
  ref <- survey::svyglm(y ~ income + z, design = des,
                        family = stats::quasibinomial())
  expect_equal(dollars$se_design, sqrt(diag(vcov(ref))), tolerance = 1e-5)
})

test_that("arguments passed on from a wrapper behave as given directly", {
  skip_under_memcheck()
  des <- api_designs()$cluster
  wrap <- function(design, weights = NULL, subset = NULL) {
    short_chains(kavro_logit(sch.wide ~ ell + meals, design = design,
                             weights = weights, subset = subset, chains = 2L,
                             burn_in = 50L, n_iter = 200L, seed = 1L,
                             progress = FALSE))
  }
  expect_identical(wrap(des)$draws,
                   quick_fit(sch.wide ~ ell + meals, design = des)$draws)
  d <- small_data()
  wrap_data <- function(data, w) {
    short_chains(kavro_logit(y ~ x, data = data, weights = w, chains = 2L,
                             burn_in = 50L, n_iter = 200L, seed = 1L,
                             progress = FALSE))
  }
  expect_identical(wrap_data(d, d$wt)$draws,
                   quick_fit(y ~ x, data = d, weights = wt)$draws)
})

test_that("the fit uses its own generator kinds and leaves none behind", {
  skip_under_memcheck()
  d <- small_data()
  ref <- quick_fit(y ~ x, data = d)
  old <- RNGkind()
  on.exit(RNGkind(old[1L], old[2L], old[3L]))
  RNGkind(normal.kind = "Box-Muller")
  expect_identical(quick_fit(y ~ x, data = d)$draws, ref$draws)
  expect_identical(RNGkind()[2L], "Box-Muller")
  RNGkind(old[1L], old[2L], old[3L])
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
  rm(".Random.seed", envir = globalenv())
  quick_fit(y ~ x, data = d)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("magnitude scales the likelihood by p / trace(H^-1 J)", {
  skip_under_memcheck()
  des <- api_designs()
  fit <- quick_fit(sch.wide ~ ell + meals, design = des$cluster,
                   adjust = "magnitude")
  expect_equal(fit$scale, 3 / sum(diag(solve(fit$H, fit$J))))
  expect_equal(unname(fit$W), diag(3))
  curv <- quick_fit(sch.wide ~ ell + meals, design = des$cluster)
  # W'HW = H J^-1 H, so the adjusted curvature is the design's.
  expect_equal(crossprod(curv$W, curv$H %*% curv$W),
               curv$H %*% solve(curv$J, curv$H), tolerance = 1e-10)
  expect_identical(curv$center, curv$theta_hat)
})

test_that("a fit is reproducible from its seed and leaves the caller's generator alone", {
  skip_under_memcheck()
  d <- small_data()
  set.seed(5)
  before <- get(".Random.seed", envir = globalenv())
  a <- quick_fit(y ~ x + g, data = d)
  expect_identical(get(".Random.seed", envir = globalenv()), before)
  expect_identical(RNGkind()[1L], "Mersenne-Twister")
  b <- quick_fit(y ~ x + g, data = d)
  expect_identical(a$draws, b$draws)
  skip_on_os("windows")
  two <- forking(short_chains(kavro_logit(y ~ x + g, data = d, chains = 2L,
                                          burn_in = 50L, n_iter = 200L,
                                          seed = 1L, cores = 2L,
                                          progress = FALSE)))
  expect_identical(two$draws, a$draws)
  # Without a seed, one is drawn from the caller's generator.
  set.seed(9)
  c1 <- short_chains(kavro_logit(y ~ x, data = d, chains = 2L,
                                 burn_in = 10L, n_iter = 50L,
                                 progress = FALSE))
  set.seed(9)
  c2 <- short_chains(kavro_logit(y ~ x, data = d, chains = 2L,
                                 burn_in = 10L, n_iter = 50L,
                                 progress = FALSE))
  expect_identical(c1$draws, c2$draws)
})

test_that("a fit with a checkpoint is the fit without one, and resumes", {
  skip_under_memcheck()
  d <- small_data()
  dir <- file.path(tempfile("kavro-fit"), "chk")
  on.exit(unlink(dirname(dir), recursive = TRUE))
  plain <- quick_fit(y ~ x + z, data = d)
  saved <- quick_fit(y ~ x + z, data = d, checkpoint = dir)
  expect_identical(saved$draws, plain$draws)
  expect_true(length(list.files(dir, recursive = TRUE)) > 0L)
  # Finished: the second call returns the saved chains.
  again <- quick_fit(y ~ x + z, data = d, checkpoint = dir)
  expect_identical(again$draws, plain$draws)
  expect_error(quick_fit(y ~ x, data = d, checkpoint = dir), "checkpoint")
})

test_that("formula, factors, subset and missing values behave as in glm", {
  skip_under_memcheck()
  d <- small_data()
  d$x[c(2, 9)] <- NA
  d$f <- factor(ifelse(d$y == 1, "yes", "no"))
  d$l <- d$y == 1
  ref <- stats::glm(y ~ x * g, family = stats::quasibinomial(), data = d,
                    weights = wt, subset = z > -1.5,
                    control = stats::glm.control(epsilon = 1e-14))
  for (resp in c("y", "f", "l")) {
    f <- stats::as.formula(paste(resp, "~ x * g"))
    fit <- quick_fit(f, data = d, weights = wt, subset = z > -1.5)
    # Both iterate to convergence here; the tolerance is rounding only.
    expect_equal(fit$theta_hat, coef(ref), tolerance = 1e-8, label = resp)
    expect_named(coef(fit), names(coef(ref)))
    expect_identical(nobs(fit), nobs(ref))
    expect_identical(fit$n_dropped, 2L)
  }
  expect_output(print(fit), "Rows: [0-9]+ used, 2 dropped for missing values")
  sum_contr <- quick_fit(y ~ g, data = d, contrasts = list(g = "contr.sum"))
  expect_named(coef(sum_contr), c("(Intercept)", "g1", "g2"))
  expect_error(quick_fit(y ~ x, data = d, na.action = stats::na.fail),
               "model frame in kavro_logit: missing values in object",
               class = "kavro_error_input")
})

test_that("the methods give glm-shaped results", {
  skip_under_memcheck()
  d <- small_data()
  fit <- quick_fit(y ~ x + g, data = d)
  p <- 4L
  draws <- matrix(fit$draws, ncol = p)
  expect_identical(dim(as.array(fit)), c(200L, 2L, p))
  expect_equal(unname(coef(fit)), colMeans(draws))
  expect_identical(dim(vcov(fit)), c(p, p))
  ci <- confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(names(coef(fit)), c("5 %", "95 %")))
  expect_true(all(ci[, 1] < coef(fit) & coef(fit) < ci[, 2]))
  expect_identical(formula(fit), y ~ x + g)
  # The posterior mean of a linear predictor is the linear predictor at
  # the posterior mean.
  new <- data.frame(x = c(0, 1), g = factor(c("a", "c")))
  link <- predict(fit, new)
  expect_equal(unname(link),
               unname(c(coef(fit)[1], sum(coef(fit)[c(1, 2, 4)]))))
  prob <- predict(fit, new, type = "response", interval = "credible")
  expect_identical(colnames(prob), c("fit", "lwr", "upr"))
  expect_true(all(prob[, "lwr"] < prob[, "fit"] & prob[, "fit"] < prob[, "upr"]))
  expect_length(predict(fit), nobs(fit))
  # A row with a missing predictor predicts NA, with or without intervals.
  gaps <- data.frame(x = c(0, NA), g = factor(c("a", NA)))
  expect_identical(unname(is.na(predict(fit, gaps))), c(FALSE, TRUE))
  with_ci <- predict(fit, gaps, interval = "credible")
  expect_identical(unname(is.na(with_ci[, "lwr"])), c(FALSE, TRUE))
  s <- summary(fit)
  expect_identical(colnames(s$coefficients),
                   c("mean", "sd", "theta_hat", "se_design", "2.5%", "50%",
                     "97.5%", "ess_bulk", "ess_tail", "rhat"))
  expect_output(print(s), "rhat")
  expect_true(draws_picture(plot(fit)))
  skip_if_not_installed("coda")
  mc <- coda::as.mcmc(fit)
  expect_s3_class(mc, "mcmc.list")
  expect_identical(coda::varnames(mc), names(coef(fit)))
  skip_if_not_installed("posterior")
  dr <- posterior::as_draws_df(fit)
  expect_identical(posterior::nchains(dr), 2L)
  expect_equal(mean(dr$x), unname(coef(fit)["x"]))
})

test_that("separation stops the adjusted fits and warns for the plain one", {
  skip_under_memcheck()
  d <- small_data(40)
  d$y[d$g == "c"] <- 0
  for (adj in c("curvature", "magnitude")) {
    expect_error(quick_fit(y ~ x + g, data = d, adjust = adj),
                 "no finite maximum \\(separation: gc run away\\).*kavro_logit")
  }
  expect_warning(fit <- quick_fit(y ~ x + g, data = d, adjust = "none"),
                 "separation: gc run away.*posterior mode")
  expect_true(all(is.finite(fit$draws)))
  # Replicate refits have no maximum either; the plain fit still runs.
  d$cl <- rep(1:10, length.out = nrow(d))
  rep_design <- survey::as.svrepdesign(
    survey::svydesign(ids = ~cl, weights = ~wt, data = d))
  expect_warning(on_rep <- quick_fit(y ~ x + g, design = rep_design,
                                     adjust = "none"), "separation")
  expect_true(all(is.finite(on_rep$draws)))
  expect_error(quick_fit(y ~ x + g, data = d, adjust = "none",
                         prior_sd = Inf), "needs a proper prior")
})

test_that("bad input gets a clear error before any sampling", {
  d <- small_data()
  d$three <- factor(rep(c("a", "b", "c"), length.out = nrow(d)))
  d$count <- rep(0:2, length.out = nrow(d))
  d$yes_no <- rep(1:2, length.out = nrow(d))
  d$neg <- d$wt
  d$neg[3] <- -1
  d$x2 <- 2 * d$x
  des <- api_designs()
  d$cl <- rep(1:3, length.out = nrow(d))
  few_clusters <- survey::svydesign(ids = ~cl, weights = ~wt, data = d)
  cases <- list(
    list(list(three ~ x), "two classes.*factor with 3 levels"),
    list(list(count ~ x), "two classes"),
    list(list(yes_no ~ x), "it has the values 1 and 2: recode them to 0/1"),
    list(list(y ~ x, weights = quote(neg)), "some are negative"),
    list(list(y ~ x, weights = 0 * d$wt), "weights are all zero"),
    list(list(y ~ x, weights = d$wt[-1]),
         "weights has 59 elements but the data have 60 rows"),
    list(list(y ~ x + x2 + z), "rank deficient: x2 aliased"),
    list(list(y ~ x + offset(z)), "offset\\(\\) terms are not supported"),
    list(list(y ~ x, chains = 0), "chains must be a whole number >= 1"),
    list(list(y ~ x, n_iter = 10.5), "n_iter must be a whole number >= 1"),
    list(list(y ~ x, burn_in = -1), "burn_in must be a whole number >= 0"),
    list(list(y ~ x, thin = NA), "thin must be a whole number >= 1"),
    list(list(y ~ x, n_iter = 5, thin = 10), "n_iter \\(5\\) must be >= thin"),
    list(list(y ~ x, seed = 1e10), "seed must be NULL or a single whole number"),
    list(list(y ~ x, adjust = "both"), "adjust must be"),
    list(list(y ~ nope), "model frame in kavro_logit: object 'nope' not found$"),
    list(list(y ~ x, data = 1:5), "data must be a data frame"),
    list(list(y ~ x, subset = quote(x > 100)), "no rows are left"),
    list(list(y ~ x, prior_sd = -1), "prior_sd must be"),
    list(list(y ~ x, prior_prec = diag(3)), "prior_prec must be a finite 2 x 2"),
    list(list(y ~ x, prior_mean = c(1, 2, 3)), "prior_mean must be 1 or 2"),
    list(list(y ~ x, design = des$cluster), "not both"),
    list(list(y ~ x, data = NULL, design = d), "design is of class data.frame, for which survey gives no variance"))
  for (case in cases) {
    args <- case[[1]]
    if (!"data" %in% names(args)) args$data <- d
    err <- tryCatch(do.call(kavro_logit, c(args, progress = FALSE)),
                    error = identity)
    expect_s3_class(err, "kavro_error_input")
    msg <- conditionMessage(err)
    expect_match(msg, case[[2]], label = case[[2]])
    # The function is named once, whatever the error passed through.
    expect_identical(lengths(gregexpr(" in kavro_logit", msg, fixed = TRUE)),
                     1L, label = msg)
  }
  # The default t has no df here: it falls back to "none", and the
  # curvature adjustment is refused after it.
  expect_error(expect_message(
    kavro_logit(y ~ x + z + g, design = few_clusters, progress = FALSE),
    "too few for t intervals", class = "kavro_message"),
    paste("adjust = \"curvature\" needs a design with more degrees of",
          "freedom than coefficients, but it has 2 for 5 coefficients in",
          "kavro_logit: use adjust = \"magnitude\""),
    class = "kavro_error_design")
  # "magnitude" needs only a positive trace.
  expect_message(fit <- quick_fit(y ~ x + z + g, design = few_clusters,
                                  adjust = "magnitude"),
                 "too few for t intervals", class = "kavro_message")
  expect_s3_class(fit, "kavro_logit")
})

test_that("sampling weights times a constant give the same fit", {
  skip_under_memcheck()
  des <- api_designs()
  a <- des$data$apiclus1
  fit_w <- function(k) {
    a$pwk <- a$pw * k
    d <- survey::svydesign(ids = ~dnum, weights = ~pwk, data = a, fpc = ~fpc)
    quick_fit(sch.wide ~ ell + meals, design = d)
  }
  base <- fit_w(1)
  # A power of two scales every weight exactly: the same bits.
  for (k in c(2^-10, 4, 2^20)) {
    expect_identical(fit_w(k)$draws, base$draws, label = paste("times", k))
  }
  # Another constant moves the scaled weights in the last bits only.
  for (k in c(3, 0.7, 1e6 / 7)) {
    other <- fit_w(k)
    expect_equal(other$draws, base$draws, tolerance = 1e-12,
                 label = paste("times", k))
    expect_equal(other$se_design, base$se_design, tolerance = 1e-12)
  }
})
