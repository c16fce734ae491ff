# The fit among the generics of glm, survey, rstantools and posterior;
# grouped binomial data; margins and term tests against survey's.
skip_if_not_installed("survey")

toolbox_fit <- function() {
  des <- api_designs()$cluster
  list(des = des,
       fit = short_chains(kavro_logit(sch.wide ~ ell + stype, design = des,
                                      chains = 2L, burn_in = 100L,
                                      n_iter = 500L, seed = 1L,
                                      progress = FALSE)),
       ref = survey::svyglm(sch.wide ~ ell + stype, design = des,
                            family = stats::quasibinomial()))
}

test_that("the glm generics answer as glm's do, from the posterior", {
  skip_under_memcheck()
  tb <- toolbox_fit()
  fit <- tb$fit
  ref <- tb$ref
  n <- nobs(fit)
  mu <- fitted(fit)
  expect_length(mu, n)
  expect_equal(mu, colMeans(stats::plogis(tcrossprod(as.matrix(fit), fit$X))))
  # Pearson residuals as glm forms them, at the posterior mean probability
  # (close to svyglm's at its estimate).
  expect_equal(unname(residuals(fit, "pearson")),
               unname((fit$y - mu) * sqrt(fit$w) / sqrt(mu * (1 - mu))))
  expect_equal(unname(residuals(fit, "pearson")),
               unname(residuals(ref, "pearson")), tolerance = 0.05)
  expect_equal(unname(residuals(fit, "response")), unname(fit$y - mu))
  mm <- model.matrix(fit)
  expect_identical(attr(mm, "assign"), attr(model.matrix(ref), "assign"))
  expect_identical(dimnames(mm), dimnames(model.matrix(ref)))
  expect_identical(nrow(model.frame(fit)), n)
  expect_equal(unname(weights(fit)), unname(ref$prior.weights))
  expect_identical(df.residual(fit), ref$df.residual)
  expect_identical(family(fit)$link, "logit")
  expect_identical(dim(as.matrix(fit)), c(1000L, 4L))
  expect_identical(names(as.data.frame(fit)), names(coef(fit)))
  for (f in list(deviance, logLik, AIC)) {
    expect_error(f(fit), "has no meaning for a Kavro fit.*kavro_term_test",
                 class = "kavro_error_unsupported")
  }
  s <- summary(fit, probs = c(0.05, 0.95))$coefficients
  expect_identical(colnames(s)[5:6], c("5%", "95%"))
  p <- predict(fit, type = "response", se.fit = TRUE)
  expect_named(p, c("fit", "se.fit", "residual.scale"))
  expect_equal(p$se.fit, apply(stats::plogis(
    tcrossprod(as.matrix(fit), fit$X)), 2L, stats::sd))
  # Arguments a method does not know pass through, as other generics send.
  expect_length(fitted(fit, extra = 1), n)
})

test_that("the draws come in every format of posterior and rstantools", {
  skip_under_memcheck()
  skip_if_not_installed("posterior")
  fit <- toolbox_fit()$fit
  formats <- list(posterior::as_draws_matrix, posterior::as_draws_list,
                  posterior::as_draws_rvars, posterior::as_draws_df,
                  posterior::as_draws_array, posterior::as_draws)
  for (f in formats) {
    d <- f(fit)
    expect_identical(posterior::nchains(d), 2L)
    expect_identical(posterior::variables(d), names(coef(fit)))
  }
  skip_if_not_installed("rstantools")
  new <- api_designs()$data$apiclus1[1:7, ]
  lp <- rstantools::posterior_linpred(fit, newdata = new)
  expect_identical(dim(lp), c(1000L, 7L))
  expect_equal(rstantools::posterior_epred(fit, newdata = new), stats::plogis(lp))
  yrep <- with_seed(2, rstantools::posterior_predict(fit))
  expect_identical(dim(yrep), c(1000L, nobs(fit)))
  expect_true(all(yrep %in% 0:1))
  pr <- rstantools::prior_summary(fit)
  expect_s3_class(pr, "kavro_prior")
  expect_identical(rownames(pr$table), names(coef(fit)))
})

test_that("grouped binomial data give svyglm's and glm's answers", {
  skip_under_memcheck()
  d <- with_seed(8, {
    d <- data.frame(cl = rep(1:20, each = 4), x = stats::rnorm(80),
                    w = stats::runif(80, 0.5, 2), m = rpois(80, 6))
    d$s <- stats::rbinom(80, d$m, stats::plogis(-0.2 + 0.7 * d$x))
    d$f <- d$m - d$s
    d
  })
  des <- survey::svydesign(ids = ~cl, weights = ~w, data = d)
  ref <- survey::svyglm(cbind(s, f) ~ x, design = des,
                        family = stats::quasibinomial())
  fit <- quick_fit(cbind(s, f) ~ x, design = des)
  expect_equal(fit$theta_hat, coef(ref), tolerance = 1e-6)
  expect_equal(fit$se_design, sqrt(diag(vcov(ref))), tolerance = 1e-5)
  # Replicate refits weigh each replicate's weights by the trials too, so
  # that they solve the full sample's equation. svyglm()'s refits leave the
  # trials out (they fit the proportions with the replicate weights alone),
  # which agrees only when every row has the same trials: compared there.
  d$s6 <- with_seed(9, stats::rbinom(80, 6, stats::plogis(-0.2 + 0.7 * d$x)))
  d$f6 <- 6 - d$s6
  rep_des <- survey::as.svrepdesign(survey::svydesign(ids = ~cl,
                                                      weights = ~w, data = d))
  rep_ref <- survey::svyglm(cbind(s6, f6) ~ x, design = rep_des,
                            family = stats::quasibinomial())
  expect_equal(quick_fit(cbind(s6, f6) ~ x, design = rep_des)$se_design,
               sqrt(diag(vcov(rep_ref))), tolerance = 1e-5)
  # With unit weights the unadjusted posterior is the binomial one: its
  # mode at glm's estimate under a flat prior.
  glm_ref <- stats::glm(cbind(s, f) ~ x, family = stats::binomial(), data = d,
                        control = stats::glm.control(epsilon = 1e-14))
  plain <- quick_fit(cbind(s, f) ~ x, data = d, adjust = "none",
                     prior_sd = Inf)
  expect_equal(plain$mode, coef(glm_ref), tolerance = 1e-8)
  expect_equal(plain$H, solve(vcov(glm_ref)), tolerance = 1e-6,
               ignore_attr = TRUE)
  new <- d[1:3, ]
  yrep <- with_seed(1, rstantools::posterior_predict(fit, newdata = new))
  expect_true(all(yrep <= rep(new$m, each = nrow(yrep))))
  expect_error(quick_fit(I(s / m) ~ x, data = d, weights = m),
               "give cbind\\(successes, failures\\)",
               class = "kavro_error_input")
})

test_that("margins and term tests give the design-based answers", {
  skip_under_memcheck()
  tb <- toolbox_fit()
  fit <- tb$fit
  ref <- tb$ref
  apiclus1 <- api_designs()$data$apiclus1
  w <- stats::weights(tb$des)
  pr <- stats::predict(ref, type = "response")
  by_group <- tapply(pr * w, apiclus1$stype, sum) / tapply(w, apiclus1$stype, sum)
  m <- kavro_margins(fit, by = ~stype)
  # The posterior mean of an average probability sits near its value at
  # the estimate: within a fifth of its posterior sd.
  expect_true(all(abs(m$mean - by_group) < 0.2 * m$sd))
  expect_identical(dim(attr(m, "draws")), c(1000L, 3L))
  at <- kavro_margins(fit, at = list(stype = c("E", "M")))
  X <- model.matrix(ref)
  X_at <- function(level) {
    X[, "stypeH"] <- 0
    X[, "stypeM"] <- as.numeric(level == "M")
    sum(w * stats::plogis(drop(X %*% coef(ref)))) / sum(w)
  }
  want <- c(X_at("E"), X_at("M"))
  means <- at$type == "mean"
  expect_true(all(abs(at$mean[means] - want) < 0.2 * at$sd[means]))
  at_draws <- attr(at, "draws")
  expect_identical(at_draws[, 3L], at_draws[, 2L] - at_draws[, 1L])
  tt <- kavro_term_test(fit, ~stype)
  rt <- survey::regTermTest(ref, ~stype)
  expect_equal(tt$Ftest, drop(rt$Ftest), tolerance = 1e-5)
  expect_identical(c(tt$df, tt$ddf), c(rt$df, rt$ddf))
  expect_equal(tt$p, drop(rt$p), tolerance = 1e-5)
  expect_error(kavro_term_test(fit, ~meals), "terms the model does not have: meals",
               class = "kavro_error_input")
  expect_true(draws_picture(plot(fit, type = "intervals", compare = fit)))
})

test_that("margins are a table of means, slopes and contrasts that svyglm agrees with at its estimate", {
  skip_under_memcheck()
  tb <- toolbox_fit()
  fit <- tb$fit
  ref <- tb$ref
  apiclus1 <- api_designs()$data$apiclus1
  w <- stats::weights(tb$des)
  # The design-weighted mean slope in ell of svyglm's predictions, by
  # school type, from a central difference of predict(): with ell entering
  # as a plain term Kavro's slope is exact, so the two differ by the
  # difference's O(h^2) error and the gap between theta_hat and svyglm's
  # estimate (both about 1e-10 here).
  fd_slope <- function(model, data, h = 1e-3) {
    pr <- function(shift) {
      d <- data
      d$ell <- d$ell + shift
      as.vector(stats::predict(model, newdata = d, type = "response"))
    }
    s <- (pr(h) - pr(-h)) / (2 * h)
    c(tapply(s * w, data$stype, sum) / tapply(w, data$stype, sum))
  }
  at_hat <- function(f, ...) {
    Kavro:::margin_draws(f, t(f$theta_hat), by = ~stype, slope = "ell", ...)
  }
  one <- at_hat(fit)
  expect_identical(one$how, "exact")
  expect_equal(drop(one$draws), fd_slope(ref, apiclus1), tolerance = 1e-6,
               ignore_attr = TRUE)
  # ell also squared: both sides are central differences.
  des <- tb$des
  sq <- quick_fit(sch.wide ~ ell + I(ell^2) + stype, design = des)
  sq_ref <- survey::svyglm(sch.wide ~ ell + I(ell^2) + stype, design = des,
                           family = stats::quasibinomial())
  one_sq <- at_hat(sq)
  expect_identical(one_sq$how, "central difference")
  expect_equal(drop(one_sq$draws), fd_slope(sq_ref, apiclus1),
               tolerance = 1e-5, ignore_attr = TRUE)

  # The table: a data frame with its draws, one column a row; contrasts as
  # rows of their own, each value against the first, group by group.
  m <- kavro_margins(fit, by = ~stype, at = list(stype = c("E", "M")),
                     slope = "ell")
  expect_s3_class(m, "data.frame")
  expect_s3_class(as.data.frame(m), "data.frame", exact = TRUE)
  expect_identical(m$type, rep(c("slope", "contrast"), c(6L, 3L)))
  expect_identical(m$value, rep(c("E", "M", "M - E"), each = 3L))
  expect_identical(m$group, rep(c("E", "H", "M"), 3L))
  dr <- attr(m, "draws")
  expect_identical(colnames(dr), rownames(m))
  expect_identical(dr[, 7:9], dr[, 4:6] - dr[, 1:3], ignore_attr = TRUE)
  expect_identical(m$mean, unname(colMeans(dr)))
  expect_identical(m$sd, unname(apply(dr, 2L, stats::sd)))
  expect_true(all(m$lower < m$mean & m$mean < m$upper))
  # A slope per draw is mu (1 - mu) beta averaged: the middle schools, all
  # set to type E, by hand from the draws.
  X <- fit$X
  X[, c("stypeH", "stypeM")] <- 0
  d <- Kavro:::pooled_draws(fit)
  mu <- stats::plogis(tcrossprod(d, X))
  g <- apiclus1$stype == "M"
  expect_equal(dr[, 3L], drop((mu[, g] * (1 - mu[, g])) %*% (w[g] / sum(w[g]))) *
                 d[, "ell"], ignore_attr = TRUE)
  out <- capture.output(print(m))
  expect_match(out[1L], "average slopes of the predicted probability in ell",
               fixed = TRUE)
  expect_true(any(out == "Differences from the first value:"))

  # Bad slopes are named.
  bad <- list(list("stype", "not a numeric variable of the rows"),
              list(c("ell", "ell"), "the name of one numeric variable"),
              list("meals", "not a numeric variable of the rows"))
  for (b in bad) {
    expect_error(kavro_margins(fit, slope = b[[1L]]), b[[2L]],
                 class = "kavro_error_input")
  }
  expect_error(kavro_margins(quick_fit(sch.wide ~ ell + meals, design = tb$des),
                             slope = "ell", at = list(ell = 1)),
               "slope and at both name ell", class = "kavro_error_input")
  expect_error(kavro_margins(fit, slope = "meals", newdata = apiclus1),
               "which the model does not use", class = "kavro_error_input")
})

test_that("chains as futures are the chains of cores = 1", {
  skip_under_memcheck()
  skip_if_not_installed("future")
  skip_on_os("windows")
  d <- small_data()
  base <- quick_fit(y ~ x + z, data = d)
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  got <- quick_fit(y ~ x + z, data = d, future = TRUE)
  expect_identical(got$draws, base$draws)
  rwm <- quick_fit(y ~ x + z, data = d, sampler = "rwm")
  expect_identical(quick_fit(y ~ x + z, data = d, sampler = "rwm",
                             future = TRUE)$draws, rwm$draws)
})

test_that("margins, priors and summaries hold where the model is less plain", {
  skip_under_memcheck()
  des <- api_designs()
  apiclus1 <- des$data$apiclus1
  # A variable that also enters transformed: the margin sets both.
  fit <- quick_fit(sch.wide ~ ell + I(ell^2), design = des$cluster)
  own <- kavro_margins(fit, at = list(ell = c(0, 50)))
  new <- kavro_margins(fit, at = list(ell = c(0, 50)), newdata = apiclus1,
                       weights = "pw")
  expect_equal(attr(own, "draws"), attr(new, "draws"), ignore_attr = TRUE)
  expect_error(kavro_margins(quick_fit(sch.wide ~ stype, design = des$cluster),
                             at = list(stype = "Z")),
               "not levels of it: Z", class = "kavro_error_input")
  # Grouped rows mean what their ungrouped units mean: the same default
  # prior, the same unadjusted posterior, the same margins. (The design
  # variance of independent rows differs: a row is a unit there.)
  d <- with_seed(3, data.frame(x = stats::rnorm(30), m = rpois(30, 4) + 1))
  d$s <- with_seed(4, stats::rbinom(30, d$m, stats::plogis(d$x)))
  units <- d[rep(seq_len(30), d$m), c("x", "m", "s")]
  units$y <- unlist(lapply(seq_len(30), function(i) {
    rep(c(1, 0), c(d$s[i], d$m[i] - d$s[i]))
  }))
  grouped <- quick_fit(cbind(s, m - s) ~ x, data = d, adjust = "none")
  ungrouped <- quick_fit(y ~ x, data = units, adjust = "none")
  expect_equal(kavro_prior(grouped)$table, kavro_prior(ungrouped)$table)
  expect_equal(grouped$mode, ungrouped$mode, tolerance = 1e-8)
  expect_equal(kavro_margins(grouped)$mean,
               kavro_margins(ungrouped)$mean, tolerance = 0.02)
  # A coefficient of income in dollars prints as itself, not as 0.
  a <- des$data$apistrat
  a$income <- a$api99 * 100
  rich <- quick_fit(sch.wide ~ income, data = a)
  out <- capture.output(print(summary(rich)))
  expect_false(any(grepl("^income +0(\\.0+)? ", out)))
  expect_error(kavro_term_test(rich, ~income, null = c(1, 2)),
               "null must be 1 or 1 numbers", class = "kavro_error_input")
})

test_that("plots draw every coefficient, with the chains and intervals named", {
  skip_under_memcheck()
  fit <- quick_fit(y ~ x + z + g, data = small_data())
  plain <- quick_fit(y ~ x + z + g, data = small_data(), adjust = "none")
  des <- api_designs()$cluster
  design_fit <- quick_fit(sch.wide ~ ell + stype, design = des)
  design_plain <- quick_fit(sch.wide ~ ell + stype, design = des,
                            adjust = "none")
  # A file device: one page (one file of the numbered series), whatever the
  # number of coefficients.
  dir <- tempfile("kavro-plots-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  grDevices::png(file.path(dir, "page-%02d.png"), width = 600, height = 800)
  plot(fit)
  grDevices::dev.off()
  expect_identical(list.files(dir), "page-01.png")
  expect_true(all(vapply(1:30, function(n) {
    g <- Kavro:::trace_grid(n, c(7, 10))
    prod(g) >= 2 * n && prod(g) < 2 * n + g[2L]
  }, logical(1))))
  expect_identical(Kavro:::chain_labels(2L), c("chain 1", "chain 2"))
  # No two chains share a colour, however many pieces a run was kept as.
  for (k in c(1L, 8L, 9L, 24L)) {
    expect_length(unique(Kavro:::chain_colours(k)), k)
  }
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(Kavro:::plot_intervals(design_fit, "ell", design_plain, 0.9),
                   c(sprintf("svyglm, t on %g df", df.residual(design_fit)),
                     "posterior", "unadjusted"))
  labs <- list(list(fit, NULL, c("design-based (normal)", "posterior")),
               list(plain, fit, c("design-based (normal)", "unadjusted",
                                  "posterior (curvature)")))
  for (l in labs) {
    expect_identical(Kavro:::interval_labels(l[[1L]], l[[2L]], 0.95), l[[3L]])
  }
})

test_that("plot leaves the graphics settings as it found them", {
  skip_under_memcheck()
  fit <- quick_fit(y ~ x + z + g, data = small_data())
  pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "mar", "mgp"))
  ask <- grDevices::devAskNewPage()
  plot(fit, ask = TRUE)
  plot(fit, type = "intervals")
  expect_identical(graphics::par(c("mfrow", "mar", "mgp")), before)
  expect_identical(grDevices::devAskNewPage(), ask)
})

test_that("newdata with no rows, or a variable of another type, is answered clearly", {
  skip_under_memcheck()
  skip_if_not_installed("rstantools")
  fit <- toolbox_fit()$fit
  new <- api_designs()$data$apiclus1
  # No rows: no columns, as predict() gives no values.
  for (f in list(rstantools::posterior_epred, rstantools::posterior_predict,
                 rstantools::posterior_linpred)) {
    expect_identical(dim(f(fit, newdata = new[0, ])), c(1000L, 0L))
  }
  expect_identical(unname(predict(fit, newdata = new[0, ])), numeric(0))
  bad <- new[1:3, ]
  bad$ell <- as.character(bad$ell)
  for (fun in c("predict", "posterior_epred")) {
    call <- if (fun == "predict") quote(predict(fit, newdata = bad)) else
      quote(rstantools::posterior_epred(fit, newdata = bad))
    expect_error(eval(call),
                 sprintf("newdata in %s: variable 'ell' was fitted with type \"numeric\" but type \"character\" was supplied", fun),
                 fixed = TRUE, class = "kavro_error_input")
  }
})
