# The set-up of a fit at scale: replicate refits on several processes, the
# design variance from PSU totals, and fits that keep no data.
skip_if_not_installed("survey")

test_that("replicate weights are taken a replicate at a time, as survey has them", {
  des <- api_designs()
  env <- des$data
  jk <- des$replicate
  boot <- with_seed(1, survey::as.svrepdesign(des$cluster, type = "bootstrap",
                                              replicates = 20))
  plain <- survey::as.svrepdesign(des$stratified, type = "JKn", compress = FALSE)
  given <- survey::svrepdesign(
    data = env$apiclus1, repweights = as.data.frame(as.matrix(jk$repweights)),
    weights = ~pw, type = "JK1", scale = jk$scale, combined.weights = FALSE)
  for (d in list(jk, boot, plain, given)) {
    all_reps <- stats::weights(d, type = "analysis")
    described <- kavro_rows(design = d)
    expect_identical(described$n_rep, ncol(all_reps))
    rows <- c(seq(2L, nrow(all_reps), by = 3L), 1L)
    column <- function(r, pick = NULL) {
      as.numeric(Kavro:::replicate_column(described$repweights,
                                          described$pweights, r, pick))
    }
    for (r in c(1L, ncol(all_reps))) {
      expect_identical(column(r), as.numeric(all_reps[, r]))
      expect_identical(column(r, rows), as.numeric(all_reps[rows, r]))
    }
  }
})

test_that("a replicate design holding its sampling weights as a data frame fits as one holding a vector", {
  skip_under_memcheck()
  des <- api_designs()
  env <- des$data
  jk <- des$replicate
  reps <- as.data.frame(as.matrix(jk$repweights))
  make <- function(weights) {
    suppressWarnings(survey::svrepdesign(
      data = env$apiclus1, repweights = reps, weights = weights,
      type = "JK1", scale = jk$scale, combined.weights = FALSE))
  }
  as_frame <- make(env$apiclus1[, "pw", drop = FALSE])
  expect_true(is.data.frame(as_frame$pweights))
  fits <- lapply(list(as_frame, make(~pw)), function(d) {
    short_chains(kavro_logit(sch.wide ~ ell + meals, design = d,
                             adjust = "magnitude", chains = 1L, burn_in = 20L,
                             n_iter = 20L, seed = 3, progress = FALSE))
  })
  for (el in c("draws", "theta_hat", "J", "W", "w_sampling")) {
    expect_identical(fits[[1]][[el]], fits[[2]][[el]], label = el)
  }
})

test_that("the replicate variance does not depend on the number of cores", {
  skip_under_memcheck()
  skip_on_os("windows")
  boot <- with_seed(2, survey::as.svrepdesign(api_designs()$cluster,
                                              type = "bootstrap",
                                              replicates = 12))
  f <- sch.wide ~ ell + meals
  one <- quick_fit(f, design = boot, sampler = "rwm")
  two <- quick_fit(f, design = boot, sampler = "rwm", cores = 2L)
  expect_identical(two$J, one$J)
  expect_identical(two$draws, one$draws)
  # Refits run to convergence, as svyglm()'s (which stops at a relative
  # change in deviance of 1e-8): their covariances agree to about that.
  ref <- survey::svyglm(f, design = boot, family = stats::quasibinomial())
  expect_equal(one$se_design, sqrt(diag(vcov(ref))), tolerance = 1e-6)
  # A replicate without a maximum is named whatever runs the refits.
  d <- with_seed(4, data.frame(cl = rep(1:12, each = 10),
                               x = stats::rnorm(120)))
  d$y <- as.numeric(d$x > 0)
  d$y[1:4] <- 1 - d$y[1:4]
  jk <- suppressWarnings(survey::as.svrepdesign(
    survey::svydesign(ids = ~cl, data = d), type = "JK1"))
  msg <- function(cores) {
    conditionMessage(tryCatch(quick_fit(y ~ x, design = jk, cores = cores),
                              error = identity))
  }
  expect_identical(msg(2L), msg(1L))
  expect_match(msg(2L), "replicate 1 (separation", fixed = TRUE)
})

test_that("the refits show their progress when asked", {
  skip_under_memcheck()
  jk <- api_designs()$replicate
  out <- utils::capture.output(fit <- short_chains(kavro_logit(
    sch.wide ~ ell, design = jk, chains = 1L, burn_in = 10L, n_iter = 20L,
    seed = 1L, sampler = "rwm", progress = TRUE)))
  # One bar for the refits and one for the chain, each run to its end.
  expect_identical(sum(grepl("100%", out, fixed = TRUE)), 2L)
})

test_that("PSU totals of the scores give svyrecvar()'s variance", {
  des <- api_designs()
  env <- des$data
  a <- env$apistrat
  a$pw0 <- a$pw
  # Every row of one PSU and a few others weigh 0, so the fit leaves them
  # out while the design keeps them.
  a$pw0[a$dnum == a$dnum[1] | seq_len(nrow(a)) %% 17 == 0] <- 0
  strat_clus <- survey::svydesign(ids = ~dnum, strata = ~stype,
                                  weights = ~pw0, data = a, nest = TRUE)
  post <- survey::postStratify(des$cluster, ~stype, data.frame(
    stype = c("E", "H", "M"), Freq = c(4421, 755, 1018)))
  cases <- list(cluster = list(des$cluster, FALSE),
                strat_clus = list(strat_clus, FALSE),
                two_stage = list(des$two_stage, FALSE),
                ultimate = list(des$two_stage, TRUE),
                post = list(post, FALSE))
  for (name in names(cases)) {
    old <- options(survey.ultimate.cluster = cases[[name]][[2]])
    md <- Kavro:::model_data(sch.wide ~ ell + meals, NULL, NULL,
                             cases[[name]][[1]], NULL, stats::na.omit, NULL,
                             environment(), TRUE, "test")
    rows <- md$rows
    r <- with_seed(1, stats::rnorm(nrow(md$X)))
    full <- matrix(0, rows$n_design, ncol(md$X))
    full[rows$pos, ] <- md$X * r
    want <- survey::svyrecvar(full, rows$cluster, rows$strata, rows$fpc,
                              postStrata = rows$postStrata)
    # Blocks of 7 rows: the totals are sums of partial sums, which round
    # differently from svyrecvar()'s own sums by PSU.
    got <- Kavro:::linearisation_variance(md$X, r, rows, block = 7L)
    expect_equal(unclass(got), unclass(want), tolerance = 1e-12,
                 ignore_attr = TRUE, label = name)
    options(old)
  }
})

test_that("a fit made with keep_data = FALSE refuses what needs its rows", {
  skip_under_memcheck()
  d <- small_data()
  full <- quick_fit(y ~ x + g, data = d)
  slim <- quick_fit(y ~ x + g, data = d, keep_data = FALSE)
  for (el in c("X", "y", "w", "w_sampling", "model")) {
    expect_null(slim[[el]], label = el)
  }
  expect_identical(slim$draws, full$draws)
  expect_identical(predict(slim, newdata = d[1:5, ]),
                   predict(full, newdata = d[1:5, ]))
  expect_identical(slim$n_used, full$n_used)
  calls <- list(predict = function(f) predict(f),
                fitted = function(f) fitted(f),
                residuals = function(f) residuals(f),
                model.frame = function(f) model.frame(f),
                model.matrix = function(f) model.matrix(f),
                weights = function(f) weights(f))
  # Only predict() takes newdata; the others are pointed to it.
  for (fun in names(calls)) {
    hint <- if (fun == "predict") {
      "give newdata, or refit with keep_data = TRUE"
    } else {
      paste("predict(fit, newdata = , type = \"response\") gives the fitted",
            "probabilities of given rows; refit with keep_data = TRUE for",
            "those of the fit's own rows")
    }
    expect_error(calls[[fun]](slim),
                 paste0("the fit was made with keep_data = FALSE and has no ",
                        "model matrix in ", fun, ": ", hint),
                 fixed = TRUE, class = "kavro_error_input")
  }
  expect_error(quick_fit(y ~ x, data = d, keep_data = NA),
               "keep_data must be TRUE or FALSE", class = "kavro_error_input")
})

test_that("the rank check in blocks of rows finds qr()'s rank and pivot", {
  X <- with_seed(3, cbind(1, matrix(stats::rnorm(60 * 4), 60)))
  colnames(X) <- c("(Intercept)", paste0("x", 1:4))
  sums <- cbind(X, s = X[, 2] + 2 * X[, 3])
  zero <- cbind(X[, 1:2], z = 0, X[, 3:5])
  dummies <- cbind(X, a = rep(0:1, 30), b = rep(1:0, 30))
  # A column close to another, by 1e-9 (below qr()'s tolerance: aliased),
  # 1e-5 (qr() itself decides: full rank) and 1e-2 (full rank by far).
  near <- lapply(c(1e-9, 1e-5, 1e-2), function(e) {
    cbind(X, n = X[, 2] + e * with_seed(4, stats::rnorm(60)))
  })
  # A chain of nearly collinear columns, each keeping about 3e-3 of its
  # length, whose last lies in the span of the others: qr() finds it
  # aliased, while the factor of X'X shows it a share of about 1e-3.
  Q <- with_seed(1, qr.Q(qr(matrix(stats::rnorm(60 * 4), 60))))
  Rc <- matrix(0, 4, 4)
  Rc[1, 1:2] <- 300
  Rc[2, 2:3] <- c(1, 300)
  Rc[3, 3:4] <- 1
  near <- c(near, list(Q %*% Rc))
  rows <- c(5:60, 1:3)
  for (m in c(list(X, sums, zero, dummies), near)) {
    qx <- qr(m)
    expect_identical(Kavro:::column_rank(m),
                     list(rank = qx$rank, pivot = qx$pivot))
    expect_identical(Kavro:::column_rank(m, block = 7L),
                     list(rank = qx$rank, pivot = qx$pivot))
    qs <- qr(m[rows, ])
    expect_identical(Kavro:::column_rank(m, rows, block = 7L),
                     list(rank = qs$rank, pivot = qs$pivot))
  }
})

test_that("every design class svyglm() fits gives its estimate, SE and df", {
  skip_under_memcheck()
  env <- new.env()
  utils::data(election, package = "survey", envir = env)
  utils::data(nwtco, package = "survival", envir = env)
  el <- env$election_pps
  el$bush_won <- as.numeric(el$Bush > el$Kerry)
  # Nader's share: svyglm() converges on it (on log(votes) it stops short).
  el$nader <- el$Nader / el$votes * 100
  pps <- function(...) survey::svydesign(id = ~1, fpc = ~p, data = el, ...)
  two <- function(...) {
    survey::twophase(id = list(~seqno, ~seqno), strata = list(NULL, ~rel),
                     subset = ~I(in.subcohort | rel), data = env$nwtco, ...)
  }
  cases <- list(
    brewer = list(pps(pps = "brewer"), bush_won ~ nader, "survey.design2"),
    hr = list(pps(pps = survey::HR()), bush_won ~ nader, "pps"),
    overton = list(pps(pps = "overton"), bush_won ~ nader, "pps"),
    ppsmat_ht = list(pps(pps = survey::ppsmat(env$election_jointprob)),
                     bush_won ~ nader, "pps"),
    ppsmat_yg = list(pps(pps = survey::ppsmat(env$election_jointprob),
                         variance = "YG"), bush_won ~ nader, "pps"),
    twophase2 = list(two(), rel ~ factor(stage) + instit, "twophase2"),
    twophase_full = list(two(method = "full"), rel ~ factor(stage) + instit,
                         "twophase2"),
    twophase_approx = list(two(method = "approx"),
                           rel ~ factor(stage) + instit, "twophase"))
  for (nm in names(cases)) {
    d <- cases[[nm]][[1]]
    f <- cases[[nm]][[2]]
    # Converged past svyglm()'s usual 1e-8: at 1e-12 its last curvature,
    # from the iterate before the last, still moves its SE by 1e-6.
    ref <- survey::svyglm(f, design = d, family = stats::quasibinomial(),
                          control = stats::glm.control(epsilon = 1e-15,
                                                       maxit = 100))
    fit <- quick_fit(f, design = d)
    expect_identical(fit$design_class, cases[[nm]][[3]], label = nm)
    expect_equal(fit$theta_hat, coef(ref), tolerance = 1e-6, label = nm)
    expect_equal(fit$se_design, sqrt(diag(vcov(ref))), tolerance = 1e-6,
                 label = nm)
    expect_identical(fit$small_sample[c("setting", "df")],
                     list(setting = "t", df = df.residual(ref)), label = nm)
    # The report path reads only the fit.
    term <- attr(stats::terms(f), "term.labels")[1L]
    tt <- kavro_term_test(fit, stats::reformulate(term))
    rt <- survey::regTermTest(ref, stats::reformulate(term))
    expect_equal(tt$p, drop(rt$p), tolerance = 1e-4, label = nm)
    expect_length(stats::predict(fit, type = "response"), nrow(fit$X))
    expect_s3_class(kavro_margins(fit), "data.frame")
    if (requireNamespace("emmeans", quietly = TRUE)) {
      expect_s4_class(emmeans::emmeans(fit, stats::reformulate(term)), "emmGrid")
    }
    if (cases[[nm]][[3]] != "survey.design2") {
      expect_message(cf <- quick_fit(f, design = d, small_sample = "corrected"),
                     "pps and two-phase designs have no PSU leverage",
                     class = "kavro_message")
      expect_identical(cf$small_sample$setting, "t")
    }
  }
  # What survey gives no variance for is refused by its class.
  odd <- structure(list(), class = "survey.design")
  expect_error(kavro_rows(design = odd), "design is of class survey.design",
               class = "kavro_error_input")
})

test_that("the default prior's spreads are R's loop over the columns, bit for bit", {
  loop <- function(X, w, center, total) {
    vapply(seq_len(ncol(X)), function(j) {
      sqrt(sum((X[, j] - center[j])^2 * w) / total)
    }, numeric(1))
  }
  cases <- with_seed(1, list(
    plain = list(X = cbind(1, matrix(stats::rnorm(3000 * 7), 3000)),
                 w = stats::runif(3000)),
    scales = list(X = cbind(1, matrix(stats::rnorm(500 * 3) * 1e8, 500),
                            1e-9 * stats::rnorm(500)), w = stats::rexp(500)),
    one_row = list(X = matrix(3, 1, 1), w = 2),
    overflow = list(X = matrix(c(1e200, -1e200, 3e200), 3, 1), w = c(1, 1, 1)),
    counts = list(X = cbind(stats::rbinom(1000, 1, 0.3), stats::rpois(1000, 4)),
                  w = rep(1, 1000))))
  for (nm in names(cases)) {
    X <- cases[[nm]]$X
    w <- cases[[nm]]$w
    total <- sum(w)
    center <- drop(crossprod(X, w)) / total
    expect_identical(Kavro:::.cpp_weighted_spread(X, w, center, total),
                     loop(X, w, center, total), label = nm)
  }
  expect_error(Kavro:::.cpp_weighted_spread(matrix(1, 2, 2), 1, c(0, 0), 1),
               "w has 1 values but X has 2 rows in cpp_weighted_spread")
})
