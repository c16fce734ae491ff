# The fit among the reporting tools: broom's tidiers, emmeans, anova() and
# drop1(), bayesplot's pp_check(), posterior_interval(), insight,
# parameters and bayestestR, and loo's refusal.
skip_if_not_installed("survey")

report_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      des <- api_designs()$cluster
      fit <- function(f) {
        short_chains(kavro_logit(f, design = des, chains = 2L, burn_in = 200L,
                                 n_iter = 300L, seed = 1L, progress = FALSE))
      }
      fits <<- list(des = des, fit = fit(sch.wide ~ ell + meals + stype),
                    factor_only = fit(sch.wide ~ stype))
    }
    fits
  }
})

test_that("tidy, glance and augment give broom's columns from the posterior", {
  skip_under_memcheck()
  skip_if_not_installed("generics")
  fit <- report_fits()$fit
  d <- as.matrix(fit)
  td <- generics::tidy(fit)
  # The columns gtsummary and modelsummary read, and nothing that would
  # pass for a frequentist test.
  expect_identical(names(td), c("term", "estimate", "std.error"))
  expect_identical(td$term, colnames(d))
  expect_identical(td$estimate, unname(coef(fit)))
  # The posterior sd: the root of vcov()'s diagonal, the draws' covariance.
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))), tolerance = 1e-12)
  full <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9,
                         estimate.method = "median", se_design = TRUE,
                         ess = TRUE, rhat = TRUE)
  expect_identical(names(full), c("term", "estimate", "std.error", "conf.low",
                                  "conf.high", "se_design", "ess_bulk",
                                  "ess_tail", "rhat"))
  expect_identical(full$estimate, unname(apply(d, 2L, stats::median)))
  expect_identical(unname(cbind(full$conf.low, full$conf.high)),
                   unname(confint(fit, level = 0.9)))
  expect_identical(full$se_design, unname(fit$se_design))
  expect_identical(full[c("ess_bulk", "ess_tail", "rhat")],
                   fit$diagnostics[c("ess_bulk", "ess_tail", "rhat")],
                   ignore_attr = TRUE)
  expect_error(generics::tidy(fit, estimate.method = "mode"),
               "estimate.method.*in tidy", class = "kavro_error_input")
  expect_error(generics::tidy(fit, conf.int = TRUE, conf.level = 95),
               "level", class = "kavro_error_input")

  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$nobs, 183L)
  # apiclus1: 15 sampled districts, so 14 design df and 14 - 5 + 1 left.
  expect_equal(gl$design_df, 14)
  expect_equal(gl$df.residual, 10)
  expect_identical(gl[c("adjust", "sampler", "chains", "draws",
                        "small_sample")],
                   # The sampler "auto" chose, as print() names it.
                   data.frame(adjust = "curvature", sampler = "imh",
                              chains = 2L, draws = 600L,
                              small_sample = "t"))
  expect_identical(gl$max_rhat, max(fit$diagnostics$rhat))
  # Whole draws, as a table shows them.
  expect_identical(gl$min_ess_tail, round(min(fit$diagnostics$ess_tail)))

  au <- generics::augment(fit, type.predict = "response",
                          type.residuals = "pearson", se_fit = TRUE)
  expect_identical(au$.fitted, unname(fitted(fit)))
  expect_identical(au$.resid, unname(residuals(fit, "pearson")))
  expect_identical(au$sch.wide, model.frame(fit)$sch.wide)
  expect_identical(au$.se.fit,
                   unname(predict(fit, type = "response", se.fit = TRUE)$se.fit))
  # newdata with the response: its residual on the probability scale, the
  # factor's second level counting 1; a row with a missing predictor NA.
  nd <- fit$variables[1:4, ]
  nd$ell[2] <- NA
  an <- generics::augment(fit, newdata = nd, type.predict = "response")
  expect_identical(an$.fitted, unname(predict(fit, nd, type = "response")))
  expect_identical(an$.resid, (nd$sch.wide == "Yes") - an$.fitted)
  expect_true(is.na(an$.fitted[2]) && is.na(an$.resid[2]))
  expect_false(".resid" %in% names(generics::augment(fit,
                                                     newdata = nd[c("ell", "meals", "stype")])))
})

test_that("augment pads under na.exclude when the fit records its na.action", {
  skip_under_memcheck()
  skip_if_not_installed("generics")
  fit <- report_fits()$fit
  n <- nobs(fit)
  # The rows as the data held them, with two rows dropped for missing
  # values put back at rows 3 and 7.
  full <- fit$variables[c(1:2, 1, 3:6, 1, 7:n), ]
  full$ell[c(3, 8)] <- NA
  fit$na.action <- structure(c(`3` = 3L, `8` = 8L), class = "exclude")
  au <- generics::augment(fit, data = full)
  expect_identical(nrow(au), n + 2L)
  unpadded <- fit
  unpadded$na.action <- NULL
  expect_identical(au$.fitted, unname(stats::naresid(fit$na.action,
                                                     predict(unpadded))))
  expect_identical(which(is.na(au$.resid)), c(3L, 8L))
  class(fit$na.action) <- "omit"
  au <- generics::augment(fit, data = full)
  expect_identical(au$ell, fit$variables$ell)
  expect_identical(au$.fitted, unname(predict(fit)))
  expect_error(generics::augment(fit, data = full[1:10, ]),
               "data must have the 183 rows", class = "kavro_error_input")
})

test_that("emmeans summarises the posterior draws, as kavro_margins does", {
  skip_under_memcheck()
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  fits <- report_fits()
  fit <- fits$factor_only
  em <- emmeans::emmeans(fit, ~stype, type = "response")
  # The factor alone: every row of a school type has the same prediction,
  # so the grid's means are the design-weighted domain means draw by draw.
  # The grid forms X beta in another order of sums than kavro_margins()'s
  # blocks: equal to rounding.
  m <- attr(kavro_margins(fit, by = ~stype), "draws")
  draws <- as.matrix(coda::as.mcmc(emmeans::regrid(em)))
  expect_identical(dim(draws), dim(m))
  expect_equal(unname(draws), unname(m[, c("E", "H", "M")]),
               tolerance = 1e-12)
  s <- summary(em)
  expect_identical(as.character(s$stype), c("E", "H", "M"))
  expect_equal(s$prob, unname(apply(m[, c("E", "H", "M")], 2L,
                                    stats::median)), tolerance = 1e-12)
  # With covariates, the grid's basis holds the fit's draws unchanged.
  rg <- emmeans::ref_grid(fits$fit)
  expect_identical(unname(rg@post.beta[, , drop = FALSE]),
                   unname(as.matrix(fits$fit)))
  expect_identical(attr(rg@post.beta, "n.chains"), 2L)
  expect_identical(rg@misc$tran, "logit")
  expect_identical(nrow(summary(emmeans::emmeans(fits$fit, pairwise ~ stype)$contrasts)),
                   3L)
  vars <- fit$variables
  fit$variables <- NULL
  expect_error(emmeans::recover_data(fit), "did not keep the variables",
               class = "kavro_error_input")
  expect_identical(summary(emmeans::emmeans(fit, ~stype, data = vars))$emmean,
                   summary(emmeans::emmeans(fits$factor_only, ~stype))$emmean)
})

test_that("anova and drop1 test each term given the rest, as regTermTest", {
  skip_under_memcheck()
  fits <- report_fits()
  fit <- fits$fit
  ref <- survey::svyglm(sch.wide ~ ell + meals + stype, design = fits$des,
                        family = stats::quasibinomial())
  tab <- anova(fit)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("ell", "meals", "stype"))
  expect_identical(names(tab), c("Df", "ddf", "F", "Pr(>F)"))
  for (term in rownames(tab)) {
    mine <- kavro_term_test(fit, term)
    expect_identical(unlist(tab[term, ], use.names = FALSE),
                     c(mine$df, mine$ddf, mine$Ftest, mine$p))
    # svyglm's own test: the same estimate and covariance from IRLS, which
    # stops at a relative change of 1e-8 in the deviance, so its estimate
    # (and the statistic) agrees to about 1e-5.
    theirs <- survey::regTermTest(ref, term)
    expect_equal(tab[term, "F"], drop(theirs$Ftest), tolerance = 1e-4)
    expect_identical(tab[term, "ddf"], as.numeric(theirs$ddf))
  }
  expect_identical(drop1(fit), tab)
  expect_identical(drop1(fit, ~stype), tab["stype", ])
  expect_error(anova(fit, fits$factor_only), "comparing fits",
               class = "kavro_error_unsupported")
  expect_error(drop1(fit, ~api00), "terms the model does not have",
               class = "kavro_error_input")
  # regTermTest() on the Kavro fit itself reads the number of residuals
  # for its denominator df and the posterior mean and covariance (the
  # reason ?kavro_term_test sends users here): if survey changes that, the
  # help must change too.
  rt <- survey::regTermTest(fit, ~stype)
  expect_identical(rt$ddf, nobs(fit) - 5L)
  b <- coef(fit)[4:5]
  expect_equal(drop(rt$Ftest), drop(b %*% solve(vcov(fit)[4:5, 4:5], b)) / 2)
})

test_that("pp_check draws bars, grouped bars, or proportions of trials", {
  skip_under_memcheck()
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("rstantools")
  fit <- report_fits()$fit
  set.seed(1)
  p <- bayesplot::pp_check(fit, ndraws = 20)
  expect_s3_class(p, "ggplot")
  # The observed counts of the plot are the fit's 0/1 outcomes.
  expect_identical(p$data$y_obs, as.integer(table(fit$y)))
  set.seed(1)
  g <- bayesplot::pp_check(fit, group = "stype", ndraws = 20)
  expect_s3_class(g$facet, "FacetWrap")
  expect_s3_class(bayesplot::pp_check(fit, group = fit$variables$stype), "ggplot")
  expect_error(bayesplot::pp_check(fit, group = "nope"), "group names nope",
               class = "kavro_error_input")
  expect_error(bayesplot::pp_check(fit, ndraws = 0), "ndraws",
               class = "kavro_error_input")
  # Grouped binomial counts: proportions of the rows' trials.
  d <- small_data(40)
  d$n <- rep(c(3, 5), 20)
  d$s <- stats::rbinom(40, d$n, 0.4)
  gfit <- quick_fit(cbind(s, n - s) ~ x, data = d)
  set.seed(2)
  q <- bayesplot::pp_check(gfit, ndraws = 10)
  expect_equal(q$data$y_obs, d$s / d$n)
  expect_true(all(q$data$m >= 0 & q$data$m <= 1))
})

test_that("posterior_interval, insight, parameters and bayestestR read the draws", {
  skip_under_memcheck()
  skip_if_not_installed("rstantools")
  skip_if_not_installed("insight")
  fit <- report_fits()$fit
  iv <- rstantools::posterior_interval(fit)
  expect_identical(colnames(iv), c("5%", "95%"))
  expect_identical(unname(iv), unname(confint(fit, level = 0.9)))
  expect_identical(rstantools::posterior_interval(fit, prob = 0.5,
                                                  pars = "ell"),
                   confint(fit, "ell", level = 0.5), ignore_attr = TRUE)
  expect_identical(insight::get_parameters(fit), as.data.frame(fit))
  info <- insight::model_info(fit)
  expect_true(info$is_bayesian)
  expect_true(info$is_logit && info$is_binomial)
  expect_identical(insight::find_parameters(fit)$conditional, names(coef(fit)))
  med <- unname(apply(as.matrix(fit), 2L, stats::median))
  skip_if_not_installed("parameters")
  mp <- parameters::model_parameters(fit)
  expect_identical(mp$Parameter, names(coef(fit)))
  expect_equal(mp$Median, med)
  skip_if_not_installed("bayestestR")
  dp <- bayestestR::describe_posterior(fit)
  expect_identical(dp$Parameter, names(coef(fit)))
  expect_equal(dp$Median, med)
  # The region of practical equivalence of a logistic model (0.1 of the
  # logistic sd, pi / sqrt(3)), not bayestestR's default for bare draws.
  expect_equal(dp$ROPE_high, rep(0.1 * pi / sqrt(3), 5))
})

test_that("the report path answers as for rstanarm's fits, unqualified", {
  skip_under_memcheck()
  skip_if_not_installed("coda")
  fit <- report_fits()$fit
  # as_mcmc() took the fit for a list of chains and recursed.
  expect_identical(as_mcmc(fit), coda::as.mcmc(fit))
  expect_error(as_mcmc(list(1, 2)), "x must be a chain .* in as_mcmc",
               class = "kavro_error_input")
  # rstantools' generics, re-exported: found after library(Kavro) alone.
  for (g in c("posterior_epred", "posterior_predict", "posterior_linpred",
              "posterior_interval", "prior_summary")) {
    expect_identical(getExportedValue("Kavro", g),
                     getExportedValue("rstantools", g), label = g)
  }
  skip_if_not_installed("generics")
  gl <- generics::glance(fit)
  expect_identical(c(gl$min_ess_bulk, gl$min_ess_tail) %% 1, c(0, 0))
})

test_that("bayesplot's rhat, neff_ratio and nuts_params read the fit", {
  skip_under_memcheck()
  skip_if_not_installed("bayesplot")
  fit <- quick_fit(y ~ x + z, data = small_data(60), sampler = "nuts")
  diag <- fit$diagnostics
  expect_identical(bayesplot::rhat(fit), stats::setNames(diag$rhat, rownames(diag)))
  expect_identical(bayesplot::neff_ratio(fit, pars = "x"),
                   c(x = diag["x", "ess_bulk"] / 400))
  np <- bayesplot::nuts_params(fit)
  expect_identical(levels(np$Parameter),
                   c("accept_stat__", "stepsize__", "treedepth__",
                     "n_leapfrog__", "divergent__", "energy__"))
  expect_identical(nrow(np), 6L * 2L * 200L)
  at <- function(p, k) np$Value[np$Parameter == p & np$Chain == k]
  for (k in 1:2) {
    expect_identical(mean(at("treedepth__", k)), fit$nuts$mean_depth[k])
    expect_identical(unique(at("stepsize__", k)), fit$nuts$step_size[k])
    expect_equal(mean(at("accept_stat__", k)), fit$nuts$accept_stat[k])
  }
  expect_s3_class(bayesplot::mcmc_nuts_energy(np), "ggplot")
  expect_s3_class(bayesplot::mcmc_trace(as.array(fit), np = np), "ggplot")
  rwm <- quick_fit(y ~ x, data = small_data(60), sampler = "rwm")
  expect_error(bayesplot::nuts_params(rwm), "not NUTS in nuts_params",
               class = "kavro_error_unsupported")
})

test_that("pp_check takes the types of binary and grouped outcomes, and names others", {
  skip_under_memcheck()
  skip_if_not_installed("bayesplot")
  fit <- report_fits()$fit
  d <- small_data(40)
  d$n <- rep(c(3, 5), 20)
  d$s <- stats::rbinom(40, d$n, 0.4)
  gfit <- quick_fit(cbind(s, n - s) ~ x, data = d)
  for (f in list(fit, gfit)) {
    for (type in c("bars", "stat", "error_binned")) {
      expect_s3_class(bayesplot::pp_check(f, type = type, ndraws = 10), "ggplot")
    }
  }
  for (type in c("bars_grouped", "stat_grouped")) {
    expect_s3_class(bayesplot::pp_check(fit, type = type, group = "stype",
                                        ndraws = 10), "ggplot")
  }
  # Counts of successes, not the proportions, for bars of grouped rows.
  bars <- bayesplot::pp_check(gfit, type = "bars", ndraws = 10)
  seen <- table(factor(d$s, levels = bars$data$x))
  expect_identical(bars$data$y_obs[bars$data$x %in% d$s],
                   as.integer(seen[seen > 0]))
  cases <- list(
    list(list(type = "dens_overlay"), 'type must be one of "bars", .* not "dens_overlay" in pp_check'),
    list(list(type = "bars_grouped"), 'type = "bars_grouped" needs group in pp_check'),
    list(list(type = "stat", group = "stype"), 'type = "stat" takes no group in pp_check'))
  for (cs in cases) {
    expect_error(do.call(bayesplot::pp_check, c(list(fit), cs[[1]])), cs[[2]],
                 class = "kavro_error_input")
  }
})

test_that("bayestestR's p_direction and hdi, and odds ratios of parameters, are right", {
  skip_under_memcheck()
  skip_if_not_installed("bayestestR")
  skip_if_not_installed("parameters")
  fit <- report_fits()$fit
  draws <- as.data.frame(fit)
  expect_identical(as.data.frame(bayestestR::p_direction(fit)),
                   as.data.frame(bayestestR::p_direction(draws)),
                   ignore_attr = "object_name")
  expect_identical(as.data.frame(bayestestR::hdi(fit)),
                   as.data.frame(bayestestR::hdi(draws)),
                   ignore_attr = "object_name")
  plain <- parameters::model_parameters(fit)
  odds <- parameters::model_parameters(fit, exponentiate = TRUE)
  expect_equal(odds$Median, exp(plain$Median))
  expect_equal(c(odds$CI_low, odds$CI_high), exp(c(plain$CI_low, plain$CI_high)))
  # The probability of direction is of the coefficient, not of exp().
  expect_identical(odds$pd, plain$pd)
})

test_that("loo refuses a pseudo-likelihood and says why", {
  skip_under_memcheck()
  skip_if_not_installed("loo")
  expect_error(loo::loo(report_fits()$factor_only),
               "weighted pseudo-likelihood.*not exchangeable.*PSUs.*in loo",
               class = "kavro_error_unsupported")
})

test_that("a fit saved by 0.5.0 still prints, summarises and predicts", {
  skip_under_memcheck()
  old <- readRDS(test_path("fixtures", "fit-v0.5.0.rds"))
  expect_null(old$likelihood)
  expect_output(print(old), "Bayesian logistic regression")
  expect_s3_class(summary(old), "summary.kavro_logit")
  p <- predict(old, type = "response")
  expect_length(p, old$n_used)
  expect_true(all(p > 0 & p < 1))
  expect_identical(stats::family(old)$family, "binomial")
  expect_length(stats::residuals(old), old$n_used)
  expect_identical(df.residual(old), 12)
  nd <- old$model[1:3, ]
  expect_identical(dim(posterior_epred(old, newdata = nd)), c(120L, 3L))
  expect_identical(old$imh$df, 10)
  # A NUTS fit of 0.5.0 kept its statistics as fields of their own; a fit
  # now keeps them in sampler_stats, and both read the same way.
  old_nuts <- readRDS(test_path("fixtures", "fit-v0.5.0-nuts.rds"))
  expect_output(print(old_nuts), "Sampler: NUTS; step size 0.94 0.95")
  expect_s3_class(summary(old_nuts), "summary.kavro_logit")
  # 0.5.0 kept no statistics of the iterations: said as such.
  expect_error(bayesplot::nuts_params(old_nuts),
               "no statistics of NUTS's iterations in nuts_params.*0.6.0",
               class = "kavro_error_unsupported")
  expect_identical(rownames(old_nuts$nuts), c("chain1", "chain2"))
  new_nuts <- suppressWarnings(kavro_logit(
    sch.wide ~ ell + meals, design = api_designs()$cluster, sampler = "nuts",
    chains = 2L, burn_in = 100L, n_iter = 60L, seed = 3L, progress = FALSE))
  expect_null(unclass(new_nuts)[["nuts"]])
  expect_identical(new_nuts$nuts, new_nuts$sampler_stats$nuts)
  expect_identical(names(new_nuts$nuts), names(old_nuts$nuts))
  expect_identical(nrow(bayesplot::nuts_params(new_nuts)), 2L * 60L * 6L)
  expect_null(quick_fit(sch.wide ~ ell, design = api_designs()$cluster,
                        sampler = "rwm")$nuts)
})

test_that("print says what se_design is where it is not svyglm's SE", {
  skip_under_memcheck()
  d <- api_designs()
  said <- function(fit) {
    gsub("\\s+", " ", paste(utils::capture.output(print(fit)), collapse = " "))
  }
  f <- sch.wide ~ ell + meals
  expect_match(said(quick_fit(f, design = d$cluster)),
               "design-based estimate and SE, as svyglm() gives them", fixed = TRUE)
  expect_match(said(quick_fit(f, design = d$cluster, small_sample = "corrected")),
               "leverage-corrected SE", fixed = TRUE)
  # Replicate weights with some negative: refits that keep them.
  a <- d$data$apiclus1
  rep <- d$replicate
  rw <- as.matrix(rep$repweights)
  rw[1:3, 2] <- -0.2
  neg <- suppressWarnings(survey::svrepdesign(
    data = a, repweights = rw, weights = ~pw, type = "JK1",
    scale = rep$scale, combined.weights = FALSE))
  expect_match(said(suppressWarnings(quick_fit(f, design = neg))),
               "replicate refits that keep their negative weights", fixed = TRUE)
  # Grouped rows on a replicate design: refits with their trials.
  a$yes <- round(a$api00 / 100)
  a$no <- 10L - a$yes
  grp <- survey::as.svrepdesign(survey::svydesign(ids = ~dnum, weights = ~pw,
                                                  data = a, fpc = ~fpc))
  expect_match(said(quick_fit(cbind(yes, no) ~ ell, design = grp)),
               "grouped rows with their trials", fixed = TRUE)
})
