# small_sample: the per-PSU pass, the leverage-corrected J against the
# formulas written out in plain R, the scale mixture of "t", and the
# setting's checks.
skip_if_not_installed("survey")

# A small stratified design: 4 strata of 2 to 4 PSUs of 3 to 6 rows, its
# rows shuffled so that no PSU's rows sit together; with fpc when asked.
psu_fixture <- function(fpc = FALSE, seed = 11) {
  with_seed(seed, {
    n_h <- c(2L, 3L, 4L, 3L)
    st <- rep(seq_along(n_h), n_h)
    psu <- seq_along(st)
    size <- sample(3:6, length(psu), replace = TRUE)
    d <- data.frame(str = rep(st, size), psu = rep(psu, size))
    d$x <- stats::rnorm(nrow(d)) + rep(stats::rnorm(length(psu)), size)
    d$z <- stats::rbinom(nrow(d), 1, 0.5)
    d$y <- stats::rbinom(nrow(d), 1, stats::plogis(-0.2 + 0.9 * d$x))
    d$wt <- stats::runif(nrow(d), 1, 3)
    d$N_h <- c(5, 9, 6, 30)[d$str]
    d <- d[sample.int(nrow(d)), ]
    des <- if (fpc) {
      survey::svydesign(ids = ~psu, strata = ~str, weights = ~wt, fpc = ~N_h,
                        data = d)
    } else {
      survey::svydesign(ids = ~psu, strata = ~str, weights = ~wt, data = d)
    }
    list(d = d, des = des, X = stats::model.matrix(~ x + z, d))
  })
}

# The corrected J written out as the formulas read, PSU by PSU, with
# R's crossprod() for the curvatures and solve() for the inverses.
plain_corrected_J <- function(X, y, w, theta, psu, strata, keep, n_h,
                              lonely = "remove", type = "md") {
  mu <- stats::plogis(drop(X %*% theta))
  ids <- sort(unique(psu))
  p <- ncol(X)
  U <- t(sapply(ids, function(i) colSums((X * (w * (y - mu)))[psu == i, , drop = FALSE])))
  Hs <- lapply(ids, function(i) {
    r <- psu == i
    crossprod(X[r, , drop = FALSE], X[r, , drop = FALSE] * (w * mu * (1 - mu))[r])
  })
  st <- strata[match(ids, psu)]
  f <- keep[match(ids, psu)]
  nh <- n_h[match(ids, psu)]
  H <- Reduce(`+`, Hs)
  e <- eigen(H, symmetric = TRUE)
  Hr <- e$vectors %*% diag(sqrt(e$values)) %*% t(e$vectors)
  Hri <- solve(Hr)
  A <- lapply(Hs, function(Hi) Hri %*% Hi %*% Hri)
  J <- matrix(0, p, p)
  for (k in seq_along(ids)) {
    same <- st == st[k]
    lone <- sum(same) == 1L
    if (lone && lonely != "adjust") next
    d <- if (lone) U[k, ] else U[k, ] - colMeans(U[same, , drop = FALSE])
    B <- if (lone) A[[k]] else A[[k]] + (diag(p) - Reduce(`+`, A[same])) / nh[k]
    eb <- eigen(B, symmetric = TRUE)
    lam <- pmin(eb$values, 0.75)
    M <- eb$vectors %*% diag((1 - lam)^(if (type == "kc") -0.5 else -1), p) %*%
      t(eb$vectors)
    g <- Hr %*% M %*% Hri %*% d
    J <- J + f[k] * g %*% t(g)
  }
  if (lonely == "average") {
    lone_strata <- sum(table(st) == 1L)
    J <- J * length(unique(st)) / (length(unique(st)) - lone_strata)
  }
  J
}

test_that("the per-PSU pass sums each group's rows as R does, and one group is cpp_logpl_hessian's", {
  fx <- psu_fixture()
  X <- fx$X
  y <- fx$d$y
  w <- fx$d$wt
  theta <- c(-0.1, 0.7, 0.2)
  out <- cpp_logpl_hessian_groups(X, y, w, theta, fx$d$psu)
  mu <- stats::plogis(drop(X %*% theta))
  for (g in unique(fx$d$psu)) {
    r <- fx$d$psu == g
    # An independent answer (R's BLAS in its own order): to rounding.
    expect_equal(out$hessian[, , g],
                 unname(crossprod(X[r, ], X[r, ] * (w * mu * (1 - mu))[r])),
                 tolerance = 1e-13)
    expect_equal(out$scores[g, ], unname(colSums((X * (w * (y - mu)))[r, ])),
                 tolerance = 1e-13)
  }
  expect_identical(dim(out$hessian), c(3L, 3L, max(fx$d$psu)))
  expect_identical(out$hessian, aperm(out$hessian, c(2L, 1L, 3L)))
  # One group: the very sums of cpp_logpl_hessian (rows in the same order,
  # the same products, one accumulator each).
  one <- cpp_logpl_hessian_groups(X, y, w, theta, rep(1L, nrow(X)))
  whole <- cpp_logpl_hessian(X, y, w, theta)
  expect_identical(one$hessian[, , 1L], whole$hessian)
  expect_identical(one$scores[1L, ], whole$grad)
  # A group number with no rows gets zeros.
  gap <- cpp_logpl_hessian_groups(X, y, w, theta, ifelse(fx$d$psu == 1L, 99, fx$d$psu))
  expect_identical(gap$scores[1L, ], c(0, 0, 0))
  for (bad in list(fx$d$psu[-1], c(0, fx$d$psu[-1]), c(NA, fx$d$psu[-1]),
                   c(1.5, fx$d$psu[-1]), "a")) {
    expect_error(cpp_logpl_hessian_groups(X, y, w, theta, bad),
                 "group must be .* in cpp_logpl_hessian_groups",
                 class = "kavro_error_input")
  }
})

test_that("the corrected J follows its formulas, with and without fpc and for every lonely-PSU rule", {
  run <- function(fx, lonely = "remove", type = "md") {
    rows <- kavro_rows(design = fx$des)
    y <- fx$d$y
    theta <- c(-0.1, 0.7, 0.2)
    got <- Kavro:::corrected_score_variance(rows, Kavro:::fit_data(fx$X, y, rows, "test"), theta,
                                            NULL, "test", type)
    fpc <- fx$des$fpc
    keep <- if (is.null(fpc$popsize)) rep(1, nrow(fx$d)) else
      (fpc$popsize[, 1] - fpc$sampsize[, 1]) / fpc$popsize[, 1]
    ref <- plain_corrected_J(fx$X, y, rows$w, theta, fx$d$psu, fx$d$str, keep,
                             fpc$sampsize[, 1], lonely, type)
    list(got = got, ref = ref)
  }
  for (fpc in c(FALSE, TRUE)) for (type in c("md", "kc")) {
    r <- run(psu_fixture(fpc), type = type)
    expect_equal(r$got$J, r$ref, tolerance = 1e-10)
    expect_identical(r$got$n_psu, 12L)
  }
  # A stratum of one PSU, under each rule of survey.lonely.psu.
  lone <- psu_fixture(TRUE)
  lone$d <- lone$d[!(lone$d$str == 1L & lone$d$psu == 2L), ]
  for (rule in c("remove", "certainty", "adjust", "average")) {
    old <- options(survey.lonely.psu = rule)
    fx <- lone
    fx$des <- survey::svydesign(ids = ~psu, strata = ~str, weights = ~wt,
                                fpc = ~N_h, data = fx$d)
    fx$X <- stats::model.matrix(~ x + z, fx$d)
    r <- run(fx, rule)
    expect_equal(r$got$J, r$ref, tolerance = 1e-10, label = rule)
    options(old)
  }
})

test_that("with equal PSU curvatures the Kauermann-Carroll J is svyrecvar's", {
  # Equal H_i: B_i = I / n_h, so each corrected score is d_i times
  # sqrt(n_h / (n_h - 1)), the factor svyrecvar() applies.
  with_seed(5, {
    p <- 3L
    st <- c(1L, 1L, 2L, 2L, 2L, 3L, 3L, 3L, 3L)
    U <- matrix(stats::rnorm(length(st) * p), ncol = p)
    Hk <- array(diag(c(2, 1, 3)) + 0.5, c(p, p, length(st)))
    keep <- c(0.8, 0.8, 1, 1, 1, 0.5, 0.5, 0.5, 0.5)
    n_h <- tabulate(st)[st]
    got <- Kavro:::leverage_variance(U, Hk, st, n_h, keep, type = "kc")
    J0 <- survey::svyrecvar(U, data.frame(seq_along(st)), data.frame(st),
                            list(popsize = matrix(n_h / (1 - keep)),
                                 sampsize = matrix(n_h)))
    expect_equal(got$J, unclass(J0)[seq_len(p), seq_len(p)],
                 tolerance = 1e-12, ignore_attr = TRUE)
    expect_identical(got$capped, 0L)
  })
})

test_that("the Satterthwaite df are those of the corrected variance written out as a quadratic form", {
  # z_i = sum_k u_ik' U_k with u_ik = M_ik' F_i' H^-1 e_j: K = Z Z' with
  # Z = [u_ik' H_k^1/2], built row by row.
  for (fpc in c(FALSE, TRUE)) {
    fx <- psu_fixture(fpc)
    rows <- kavro_rows(design = fx$des)
    theta <- c(-0.1, 0.7, 0.2)
    got <- Kavro:::corrected_score_variance(
      rows, Kavro:::fit_data(fx$X, fx$d$y, rows, "test"), theta, NULL, "test")
    pcs <- cpp_logpl_hessian_groups(fx$X, fx$d$y, rows$w, theta, fx$d$psu)
    Hk <- pcs$hessian
    G <- dim(Hk)[3L]
    p <- 3L
    st <- as.vector(tapply(fx$d$str, fx$d$psu, `[`, 1L))
    keep <- if (fpc) as.vector(tapply((fx$d$N_h - table(st)[fx$d$str]) / fx$d$N_h, fx$d$psu, `[`, 1L)) else rep(1, G)
    n_h <- as.vector(table(st)[st])
    lv <- Kavro:::leverage_variance(pcs$scores, Hk, st, n_h, keep)
    H <- apply(Hk, 1:2, sum)
    Hinv <- solve(H)
    root <- function(A) {
      e <- eigen(A, symmetric = TRUE)
      e$vectors %*% diag(sqrt(pmax(e$values, 0))) %*% t(e$vectors)
    }
    df <- sapply(seq_len(p), function(j) {
      Z <- matrix(0, G, G * p)
      for (i in seq_len(G)) {
        same <- st == st[i]
        C <- (Hk[, , i] - apply(Hk[, , same, drop = FALSE], 1:2, sum) / n_h[i]) %*% Hinv
        r <- t(lv$F[, , i]) %*% Hinv[, j]
        for (k in seq_len(G)) {
          M <- ((i == k) - same[k] / n_h[i]) * diag(p) - C
          Z[i, (k - 1) * p + seq_len(p)] <- t(t(M) %*% r) %*% root(Hk[, , k])
        }
      }
      K <- tcrossprod(Z)
      DK <- keep * K
      sum(diag(DK))^2 / sum(DK * t(DK))
    })
    expect_equal(got$df, df, tolerance = 1e-10)
  }
  # One stratum of equal curvatures: n - 1 for every coefficient.
  Hk <- array(diag(c(2, 1, 3)) + 0.5, c(3L, 3L, 7L))
  lv <- Kavro:::leverage_variance(matrix(0, 7, 3), Hk, rep(1L, 7), rep(7, 7), rep(1, 7))
  expect_equal(Kavro:::satterthwaite_df(Hk, lv$F, rep(1L, 7), rep(7, 7), rep(1, 7)),
               rep(6, 3), tolerance = 1e-12)
})

test_that("the scale mixture gives t quantiles on nu under a flat prior and keeps a strong prior's closed form", {
  skip_under_memcheck()
  # Gaussian draws of the adjusted posterior N(theta_hat, C^-1) (flat
  # prior): the mixture makes them t on nu around theta_hat with scale
  # sqrt(diag(C^-1)), exactly.
  p <- 2L
  C <- matrix(c(4, 1, 1, 2), 2)
  theta_hat <- c(0.5, -1)
  Sig <- solve(C)
  n <- 40000L
  z <- with_seed(2, matrix(stats::rnorm(n * p), n) %*% chol(Sig))
  draws <- sweep(z, 2L, theta_hat, "+")
  colnames(draws) <- c("a", "b")
  nu <- 5
  est <- list(small_sample = list(setting = "t", df = nu), H = C,
              theta_hat = theta_hat,
              map = list(W = diag(p), center = c(0, 0), offset = c(0, 0),
                         scale = 1))
  flat <- list(prior_prec = matrix(0, p, p), prior_mean = c(0, 0))
  out <- Kavro:::small_sample_draws(list(list(draws = draws)), est, flat,
                                    seed = 3L)[[1L]]$draws
  probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)
  for (j in seq_len(p)) {
    s <- sqrt(Sig[j, j])
    expected <- theta_hat[j] + stats::qt(probs, nu) * s
    # Monte Carlo SE of a sample quantile: sqrt(q (1 - q) / n) / density,
    # at most about 0.012 s here; 4 SEs.
    se <- sqrt(probs * (1 - probs) / n) / (stats::dt(stats::qt(probs, nu), nu) / s)
    expect_true(all(abs(stats::quantile(out[, j], probs, names = FALSE) -
                          expected) < 4 * se))
  }
  # A prior of precision 1e8 on both: the mixture moves the draws by about
  # 1e-8 of their spread, so the closed form N(mode, (C + P)^-1) stays.
  P <- diag(1e8, p)
  m <- c(0.3, 0.3)
  post <- solve(C + P)
  mode <- drop(post %*% (C %*% theta_hat + P %*% m))
  strong_draws <- sweep(z %*% solve(chol(Sig)) %*% chol(post), 2L, mode, "+")
  strong <- Kavro:::small_sample_draws(list(list(draws = strong_draws)), est,
                                       list(prior_prec = P, prior_mean = m),
                                       seed = 3L)[[1L]]$draws
  expect_equal(strong, strong_draws, tolerance = 1e-6)
})

test_that("\"t\" moves the draws of \"none\" alone, the same on any cores and from a checkpoint", {
  skip_under_memcheck()
  ds <- api_designs()$cluster
  f <- sch.wide ~ ell + meals
  none <- quick_fit(f, design = ds, small_sample = "none")
  t1 <- quick_fit(f, design = ds, small_sample = "t")
  dir <- tempfile("ss-ck")
  on.exit(unlink(dir, recursive = TRUE))
  t2 <- forking(short_chains(kavro_logit(f, design = ds, small_sample = "t",
                                         chains = 2L, burn_in = 50L,
                                         n_iter = 200L, seed = 1L,
                                         progress = FALSE, cores = 2L,
                                         checkpoint = dir)))
  # Called again, the finished checkpoint gives the chains back.
  t3 <- short_chains(kavro_logit(f, design = ds, small_sample = "t",
                                 chains = 2L, burn_in = 50L, n_iter = 200L,
                                 seed = 1L, progress = FALSE,
                                 checkpoint = dir))
  expect_identical(t2$draws, t1$draws)
  expect_identical(t3$draws, t1$draws)
  expect_identical(t1$last, none$last)
  expect_identical(t1$se_design, none$se_design)
  expect_false(identical(t1$draws, none$draws))
  expect_identical(t1$small_sample[c("setting", "df")],
                   list(setting = "t", df = 12))
  expect_output(print(t1), "Small sample: t on 12 residual design df")
  expect_identical(generics::glance(t1)$small_sample, "t")
  # The mixture alone, from the fit's own pieces and seed.
  est <- list(small_sample = t1$small_sample, H = none$H,
              theta_hat = none$theta_hat,
              map = none[c("W", "center", "offset", "scale")])
  runs <- lapply(1:2, function(k) list(draws = none$draws[, k, ]))
  again <- Kavro:::small_sample_draws(runs, est, none[c("prior_prec", "prior_mean")], 1L)
  expect_identical(again[[2L]]$draws, t1$draws[, 2L, ])
})

test_that("\"corrected\" takes the corrected J; designs it does not cover get \"t\" with a message", {
  skip_under_memcheck()
  d <- api_designs()
  f <- sch.wide ~ ell + meals
  fc <- quick_fit(f, design = d$cluster, small_sample = "corrected")
  # The fit's J is the Kauermann-Carroll J written out, at its theta_hat
  # (one stratum of 15 of 757 PSUs, the fit's scaled weights).
  a1 <- d$data$apiclus1
  ref <- plain_corrected_J(fc$X, fc$y, fc$w, unname(fc$theta_hat), a1$dnum,
                           rep(1, nrow(a1)), 1 - 15 / a1$fpc, rep(15, nrow(a1)),
                           type = "kc")
  expect_equal(fc$J, ref, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(fc$small_sample$n_psu, 15L)
  # One nu: the smallest coefficient's Satterthwaite df, at most the
  # design's 12 residual df.
  expect_identical(fc$small_sample$df,
                   min(12, unname(fc$small_sample$df_coef)))
  expect_identical(fc$small_sample$df_design, 12)
  # print() wraps its lines at the console's width: read them as one.
  printed <- gsub("\\s+", " ", paste(utils::capture.output(print(fc)),
                                     collapse = " "))
  expect_match(printed, paste("Small sample: corrected .*of 15 PSUs capped.*t on",
                                 if (fc$small_sample$df < 12) {
                                   "[0-9.]+ df .Satterthwaite; design residual df 12"
                                 } else "12 residual design df .the Satterthwaite df are more"))
  expect_output(print(summary(fc)), "Small sample: corrected")
  # The intervals plot's design-based bars: the corrected SE on its df.
  dq <- Kavro:::design_quantile(fc, 0.95)
  expect_identical(dq$q, stats::qt(0.975, fc$small_sample$df))
  expect_match(dq$label, "corrected")
  tt <- kavro_term_test(fc, ~ell)
  expect_identical(tt$ddf, fc$small_sample$df)
  expect_equal(tt$Ftest, unname(fc$theta_hat[["ell"]]^2 / fc$cov_design["ell", "ell"]))
  # Two stages with fpc: the corrected first stage and svyrecvar's second.
  # The correction moves the first stage alone: the two-stage J is the
  # corrected J of the first stage (the same weights) plus what the second
  # stage adds to svyrecvar()'s.
  fit2 <- function(des, ss) quick_fit(sch.wide ~ ell, design = des, small_sample = ss)
  first_stage <- survey::svydesign(ids = ~dnum, fpc = ~fpc1,
                                   weights = weights(d$two_stage),
                                   data = d$data$apiclus2)
  two <- fit2(d$two_stage, "corrected")
  first <- fit2(first_stage, "corrected")
  second <- fit2(d$two_stage, "none")$J - fit2(first_stage, "none")$J
  expect_equal(first$theta_hat, two$theta_hat, tolerance = 1e-12)
  expect_gt(max(abs(second)), 1e-3 * max(abs(two$J)))
  expect_equal(two$J, first$J + second, tolerance = 1e-10)
  for (des in list(d$replicate, survey::postStratify(d$cluster, ~stype,
    data.frame(stype = c("E", "H", "M"), Freq = c(4421, 755, 1018))))) {
    expect_message(fit <- quick_fit(f, design = des, small_sample = "corrected"),
                   "as \"t\"", class = "kavro_message")
    expect_identical(fit$small_sample$setting, "t")
    expect_identical(fit$small_sample$asked, "corrected")
  }
})

test_that("small_sample refuses an unknown setting and too few degrees of freedom", {
  skip_under_memcheck()
  ds <- api_designs()$cluster
  for (bad in list("T", c("t", "none"), NA_character_, 1)) {
    expect_error(quick_fit(sch.wide ~ ell, design = ds, small_sample = bad),
                 "small_sample must be \"t\", \"none\" or \"corrected\" in kavro_logit",
                 class = "kavro_error_input")
  }
  # Four PSUs: 3 design df; 4 coefficients leave 0, 3 leave 1 (no variance).
  a <- api_designs()$data$apiclus1
  a <- a[a$dnum %in% unique(a$dnum)[1:4], ]
  sub <- survey::svydesign(ids = ~dnum, weights = ~pw, data = a)
  expect_error(quick_fit(sch.wide ~ ell + meals + mobility, design = sub,
                         adjust = "magnitude", small_sample = "t"),
               "small_sample = \"t\" needs at least 1 residual degree of freedom.*has 0",
               class = "kavro_error_design")
  expect_warning(quick_fit(sch.wide ~ ell + meals, design = sub,
                           adjust = "magnitude", small_sample = "corrected"),
                 "with 1 residual degrees of freedom .* not a usable summary",
                 class = "kavro_warning_design")
})

test_that("the default is \"t\": t quantiles on the design df; too few df fall back to \"none\"", {
  skip_under_memcheck()
  # Ten clusters of 200 rows: the likelihood is close to Gaussian, so the
  # default's intervals are t intervals on 10 - 1 - 2 + 1 = 8 df with the
  # scale of "none"'s normal ones.
  d <- with_seed(12, {
    cl <- rep(1:10, each = 200)
    x <- stats::rnorm(2000) + rep(stats::rnorm(10, sd = 0.3), each = 200)
    data.frame(cl = cl, x = x, w = stats::runif(2000, 1, 3),
               y = stats::rbinom(2000, 1, stats::plogis(-0.2 + 0.5 * x)))
  })
  des <- survey::svydesign(ids = ~cl, weights = ~w, data = d)
  run <- function(...) {
    short_chains(kavro_logit(y ~ x, design = des, prior_sd = 100,
                             n_iter = 4000L, seed = 3L, progress = FALSE,
                             ...))
  }
  t_fit <- run()
  none <- run(small_sample = "none")
  expect_identical(t_fit$small_sample[c("setting", "df")],
                   list(setting = "t", df = 8))
  expect_identical(t_fit$last, none$last)
  width <- function(fit, q) {
    ci <- confint(fit)[, 2:1]
    (ci[, 1] - ci[, 2]) / (2 * q * fit$se_design)
  }
  # 16,000 draws of an independence sampler: the 2.5% and 97.5% quantiles
  # to about 2%; qt(0.975, 8) / qnorm(0.975) is 1.18.
  expect_true(all(abs(width(t_fit, stats::qt(0.975, 8)) - 1) < 0.06))
  expect_true(all(abs(width(none, stats::qnorm(0.975)) - 1) < 0.06))

  # apiclus1 has 14 design df: 15 coefficients leave none.
  env <- api_designs()$data
  a <- env$apiclus1
  noise <- with_seed(4, matrix(stats::rnorm(12 * nrow(a)), nrow(a)))
  colnames(noise) <- paste0("z", 1:12)
  a <- cbind(a, noise)
  clus <- survey::svydesign(ids = ~dnum, weights = ~pw, data = a, fpc = ~fpc)
  f <- stats::reformulate(c("ell", "meals", colnames(noise)), "sch.wide")
  expect_message(fit <- quick_fit(f, design = clus, adjust = "magnitude"),
                 "too few for t intervals", class = "kavro_message")
  expect_identical(fit$small_sample[c("setting", "asked")],
                   list(setting = "none", asked = "t"))
  # Asked for, it is refused, with a hint that leads to a fit.
  err <- expect_error(quick_fit(f, design = clus, small_sample = "t"),
                      "needs at least 1 residual degree", class = "kavro_error_design")
  expect_match(conditionMessage(err), 'small_sample = "none" with adjust = "magnitude"',
               fixed = TRUE)
  expect_no_error(quick_fit(f, design = clus, small_sample = "none",
                            adjust = "magnitude"))
})

test_that("\"none\" on a run of fixed length keeps the draws of 0.5.0", {
  skip_under_memcheck()
  ref <- readRDS(test_path("fixtures", "v3-reference.rds"))
  des <- api_designs()$cluster
  fit <- short_chains(kavro_logit(sch.wide ~ ell + meals, design = des,
                                  sampler = "rwm", chains = 2L, burn_in = 50L,
                                  n_iter = 100L, seed = 9L, progress = FALSE,
                                  small_sample = "none"))
  expect_identical(fit$draws, ref$none)
})

test_that("a domain gives the se_design of its rows kept with weight zero", {
  skip_under_memcheck()
  env <- api_designs()$data
  dom <- env$apistrat$comp.imp == "Yes"
  designs <- list(
    stratified = survey::svydesign(ids = ~1, strata = ~stype, weights = ~pw,
                                   data = env$apistrat, fpc = ~fpc),
    strat_cluster = survey::svydesign(ids = ~dnum, strata = ~stype,
                                      weights = ~pw, data = env$apistrat,
                                      nest = TRUE))
  for (nm in names(designs)) {
    d <- designs[[nm]]
    for (ss in c("none", "t", "corrected")) {
      fits <- lapply(list(subset(d, comp.imp == "Yes"), d[dom, , drop = FALSE]),
                     function(x) {
        suppressMessages(quick_fit(sch.wide ~ ell + meals, design = x,
                                   small_sample = ss))
      })
      expect_equal(fits[[1]]$se_design, fits[[2]]$se_design,
                   tolerance = 1e-10, label = paste(nm, ss))
    }
  }
})

test_that("each design kind and setting reports its df from the one rule", {
  skip_under_memcheck()
  d <- api_designs()
  f <- sch.wide ~ ell + meals
  ref_df <- function(des) {
    df.residual(survey::svyglm(f, design = des, family = stats::quasibinomial()))
  }
  kinds <- list(cluster = d$cluster, stratified = d$stratified,
                replicate = d$replicate, two_stage = d$two_stage)
  for (nm in names(kinds)) {
    des <- kinds[[nm]]
    nu <- ref_df(des)
    for (ss in c("t", "none", "corrected")) {
      fit <- suppressMessages(quick_fit(f, design = des, small_sample = ss))
      # df.residual() and glance() give svyglm's residual df whatever the
      # setting; the term test and the intervals plot the df of cov_design:
      # the Satterthwaite df where "corrected" corrected it.
      expect_identical(df.residual(fit), nu, label = paste(nm, ss))
      expect_identical(generics::glance(fit)$df.residual, nu)
      test_df <- if (fit$small_sample$setting == "corrected") {
        fit$small_sample$df
      } else nu
      expect_identical(kavro_term_test(fit, ~ell)$ddf, test_df,
                       label = paste(nm, ss))
      expect_identical(Kavro:::design_quantile(fit, 0.95)$q,
                       stats::qt(0.975, test_df), label = paste(nm, ss))
      # The posterior's own nu: that of the setting applied.
      expect_identical(fit$small_sample$df,
                       if (fit$small_sample$setting == "corrected") test_df else nu)
    }
  }
  # Without a design, n - p.
  fit <- quick_fit(sch.wide ~ ell, data = d$data$apisrs)
  expect_identical(df.residual(fit), nrow(d$data$apisrs) - 2)
})
