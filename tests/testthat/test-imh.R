# The independence Metropolis-Hastings sampler, sampler = "auto" and runs
# to an ESS target.

# A small target of p coefficients over n rows (n = 0: the prior alone),
# with a map that is not the identity and a full prior precision.
imh_case <- function(p, n, df = 8, batch = NULL, seed = 5) {
  with_seed(seed, {
    X <- matrix(stats::rnorm(n * p), n, p)
    y <- as.numeric(stats::runif(n) < 0.4)
    w <- stats::runif(n, 0.5, 2)
    A <- matrix(stats::rnorm(p * p, sd = 0.1), p, p)
    W <- diag(p) + A
    prec <- crossprod(matrix(stats::rnorm(p * p), p, p)) / p + diag(0.5, p)
    mode <- stats::rnorm(p, sd = 0.2)
    L <- t(chol(solve(prec + crossprod(X * sqrt(w / 4)))))
    list(target = kavro_target(X, y, w, W, center = numeric(p),
                               offset = rep(0.1, p), scale = 0.9,
                               prior_mean = rep(0.05, p), prior_prec = prec,
                               sampler = kavro_imh(mode, L, df, batch)),
         mode = mode, L = L, df = df)
  })
}

# The sampler's rule with scalar loops, one proposal at a time through the
# same routine: per iteration p normals, a chi-square (t proposal), a
# uniform; accept when log(u) < log r(proposal) - log r(current).
imh_reference <- function(case, init, burn_in, n_iter, seed) {
  tg <- case$target
  p <- length(case$mode)
  df <- case$df
  log_target <- function(theta) {
    lpl <- Kavro:::.cpp_adjpl_batch(tg$X, tg$y, tg$w, matrix(theta, 1L), tg$W,
                                    tg$center, tg$offset, FALSE)$logpl
    q <- 0
    for (k in seq_len(p)) for (j in seq_len(p)) {
      q <- q + (theta[j] - tg$prior_mean[j]) * tg$prior_prec[j, k] *
        (theta[k] - tg$prior_mean[k])
    }
    tg$scale * lpl - 0.5 * q
  }
  old <- RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  on.exit(RNGkind(old[1L], old[2L], old[3L]))
  assign(".Random.seed", Kavro:::chain_streams(1L, seed)[[1L]],
         envir = globalenv())
  theta <- init[seq_len(p)]
  cur <- log_target(theta) - init[[p + 2L]]
  draws <- matrix(0, n_iter, p)
  acc <- 0
  for (it in seq_len(burn_in + n_iter)) {
    z <- numeric(p)
    for (j in seq_len(p)) z[j] <- stats::rnorm(1L)
    r <- sqrt(df / stats::rchisq(1L, df))
    u <- stats::runif(1L)
    r2 <- 0
    for (j in seq_len(p)) r2 <- r2 + (z[j] * r) * (z[j] * r)
    prop <- case$mode
    for (i in seq_len(p)) for (j in seq_len(i)) {
      prop[i] <- prop[i] + (z[j] * r) * case$L[i, j]
    }
    lr <- log_target(prop) - (-0.5 * (df + p) * log1p(r2 / df))
    if (log(u) < lr - cur) {
      theta <- prop
      cur <- lr
      if (it > burn_in) acc <- acc + 1
    }
    if (it > burn_in) draws[it - burn_in, ] <- theta
  }
  list(draws = draws, accept = acc / n_iter)
}

test_that("imh draws exactly the reference rule's chain, in any split", {
  for (pn in list(c(1, 30), c(2, 0), c(2, 25), c(5, 40))) {
    case <- imh_case(pn[1], pn[2], batch = 4L)
    init <- Kavro:::sampler_inits(case$target$sampler, NULL,
                                  matrix(0.3, 1L, pn[1]))
    label <- sprintf("p = %d, n = %d", pn[1], pn[2])
    ref <- imh_reference(case, init, 3L, 37L, seed = 9L)
    one <- kavro_chains(case$target, init, burn_in = 3L, n_iter = 37L,
                        seed = 9L, progress = FALSE, chunk = 100L)[[1L]]
    expect_identical(one$draws, ref$draws, label = label)
    expect_identical(one$accept, ref$accept, label = label)
    # Calls of 5 iterations cut the batches of 4 anywhere.
    split <- kavro_chains(case$target, init, burn_in = 3L, n_iter = 37L,
                          seed = 9L, progress = FALSE, chunk = 5L)[[1L]]
    expect_identical(split$draws, one$draws, label = label)
    expect_identical(split$last, one$last, label = label)
  }
})

test_that("the prior's quadratic forms are the R loop's over the nonzero precision, bit for bit", {
  # The loop the compiled pass replaces: column by column over which(P != 0).
  loop <- function(D, P) {
    q <- numeric(nrow(D))
    nz <- which(P != 0, arr.ind = TRUE)
    for (e in seq_len(nrow(nz))) {
      j <- nz[e, 1L]
      k <- nz[e, 2L]
      q <- q + D[, j] * P[j, k] * D[, k]
    }
    q
  }
  dense <- with_seed(3, crossprod(matrix(stats::rnorm(36), 6)) / 7)
  sparse <- dense
  sparse[abs(sparse) < 0.3] <- 0
  holes <- dense
  holes[2, 5] <- NA
  cases <- list(dense = dense, sparse = sparse, holes = holes,
                zero = matrix(0, 6, 6), diagonal = diag(c(1e-8, 1, 2, 3, 4, 1e8)))
  D <- with_seed(4, matrix(stats::rnorm(40 * 6, sd = 3), 40))
  for (nm in names(cases)) {
    expect_identical(Kavro:::.cpp_prior_quad(D, cases[[nm]]),
                     loop(D, cases[[nm]]), label = nm)
  }
  one <- matrix(-0.7)
  expect_identical(Kavro:::.cpp_prior_quad(one, matrix(2.5)), loop(one, matrix(2.5)))
  expect_identical(Kavro:::.cpp_prior_quad(D[0, , drop = FALSE], dense), numeric(0))
  expect_error(Kavro:::.cpp_prior_quad(D, dense[1:5, ]),
               "P is 5 x 6 but D has 6 columns in cpp_prior_quad")
})

test_that("the proposals are the R loop's over the columns of the factor, bit for bit", {
  # The loop the compiled pass replaces: mode + Z[, j] * L[i, j], column j
  # outer, coordinate i >= j inner.
  loop <- function(mode, L, Z) {
    p <- length(mode)
    Th <- matrix(mode, nrow(Z), p, byrow = TRUE)
    for (j in seq_len(p)) for (i in j:p) Th[, i] <- Th[, i] + Z[, j] * L[i, j]
    Th
  }
  L <- with_seed(6, t(chol(crossprod(matrix(stats::rnorm(49), 7)) / 3)))
  L[5, 2] <- 0
  # The upper triangle is not read.
  L[1, 7] <- NaN
  Z <- with_seed(7, matrix(stats::rnorm(30 * 7, sd = 2), 30))
  mode <- c(-0, 1e8, -3, 0.25, 0, 1e-300, 7)
  expect_identical(Kavro:::.cpp_imh_points(mode, L, Z), loop(mode, L, Z))
  expect_identical(Kavro:::.cpp_imh_points(-0.5, matrix(0.3), Z[, 1, drop = FALSE]),
                   loop(-0.5, matrix(0.3), Z[, 1, drop = FALSE]))
  expect_identical(dim(Kavro:::.cpp_imh_points(mode, L, Z[0, , drop = FALSE])),
                   c(0L, 7L))
  expect_error(Kavro:::.cpp_imh_points(mode[-1], L, Z),
               "mode has 6 values but Z has 7 columns in cpp_imh_points")
  expect_error(Kavro:::.cpp_imh_points(mode, L[-1, ], Z),
               "L is 6 x 7 but Z has 7 columns in cpp_imh_points")
})

test_that("the deviates and the walk are the R loop's, bit for bit", {
  # The loop the compiled deviates replace: for each proposal p normals, a
  # chi-squared deviate (finite df) and a uniform, in that order.
  loop <- function(k, p, df) {
    z <- matrix(0, k, p)
    g <- numeric(if (is.finite(df)) k else 0)
    u <- numeric(k)
    for (i in seq_len(k)) {
      z[i, ] <- stats::rnorm(p)
      if (is.finite(df)) g[i] <- stats::rchisq(1L, df)
      u[i] <- stats::runif(1L)
    }
    list(z = z, g = g, u = u)
  }
  for (case in list(c(7, 3, 12), c(5, 1, Inf), c(0, 4, 10), c(3, 2, 0.1))) {
    got <- with_seed(11, Kavro:::.cpp_imh_deviates(case[1], case[2], case[3]))
    expect_identical(got, with_seed(11, loop(case[1], case[2], case[3])),
                     label = paste(case, collapse = ", "))
  }
  expect_error(Kavro:::.cpp_imh_deviates(2L, 0L, 10),
               "k must be >= 0 and p >= 1 in cpp_imh_deviates")
  expect_error(Kavro:::.cpp_imh_deviates(2L, 2L, -1),
               "df must be a positive number in cpp_imh_deviates")
  # The walk: a ratio that is not finite is never taken; the chain sits at
  # the last proposal it took (0: where it started).
  lr <- c(-1, NaN, 0.5, Inf, -Inf, 0.8, NA)
  log_u <- log(c(0.5, 0.1, 0.9, 0.1, 0.1, 0.99, 0.1))
  walk <- Kavro:::.cpp_imh_walk(lr, log_u, 0)
  expect_identical(walk$at, c(0L, 0L, 3L, 3L, 3L, 6L, 6L))
  expect_identical(walk$current, 0.8)
  expect_error(Kavro:::.cpp_imh_walk(lr, log_u[-1], 0),
               "log_u has 6 values but lr has 7 in cpp_imh_walk")
})

test_that("a compiled call of the chain is the R loop over its batches, bit for bit", {
  # The loop the compiled call replaces, batch by batch through the
  # package's R steps.
  loop <- function(case, s, state, b, n, thin, batch) {
    tg <- case$target
    p <- length(s$mode)
    theta <- state[seq_len(p)]
    cur_lp <- state[[p + 1L]]
    cur_lq <- state[[p + 2L]]
    cur <- cur_lp - cur_lq
    draws <- matrix(0, n %/% thin, p)
    ratios <- numeric(n)
    count <- 0
    done <- 0L
    while (done < b + n) {
      k <- min(batch, b + n - done)
      dev <- Kavro:::imh_deviates(k, p, s$df)
      sc <- Kavro:::imh_scaled(dev$z, dev$r)
      Th <- Kavro:::imh_points(s$mode, s$prop_chol, sc$Z)
      lp <- Kavro:::imh_log_target(tg, Th)
      lq <- Kavro:::imh_log_proposal(sc$r2, s$df, p)
      lr <- lp - lq
      walk <- Kavro:::.cpp_imh_walk(lr, log(dev$u), cur)
      at <- walk$at
      it <- done + seq_len(k)
      kept <- it > b
      count <- count + sum(kept & at == seq_len(k))
      j <- it[kept] - b
      ratios[j] <- lr[kept]
      sel <- which(kept)[j %% thin == 0L]
      rows <- Th[pmax(at[sel], 1L), , drop = FALSE]
      rows[at[sel] == 0L, ] <- rep(theta, each = sum(at[sel] == 0L))
      draws[(it[sel] - b) %/% thin, ] <- rows
      if (at[k] > 0L) {
        theta <- Th[at[k], ]
        cur_lp <- lp[at[k]]
        cur_lq <- lq[at[k]]
      }
      cur <- walk$current
      done <- done + k
    }
    list(draws = draws, log_ratio = ratios, count = count,
         last = c(theta, cur_lp, cur_lq))
  }
  for (cs in list(list(p = 3, n = 40, df = 8, b = 5, m = 37, thin = 1, batch = 4),
                  list(p = 2, n = 25, df = Inf, b = 0, m = 30, thin = 3, batch = 7),
                  list(p = 5, n = 60, df = 12, b = 9, m = 21, thin = 2, batch = 256),
                  list(p = 1, n = 0, df = 10, b = 3, m = 0, thin = 1, batch = 1),
                  list(p = 4, n = 30, df = 0.1, b = 2, m = 16, thin = 4, batch = 5))) {
    case <- imh_case(cs$p, cs$n, df = cs$df)
    s <- case$target$sampler
    init <- Kavro:::sampler_inits(s, NULL, matrix(0.2, 1L, cs$p))
    state <- init[1L, ]
    state[[cs$p + 1L]] <- Kavro:::imh_log_target(
      case$target, init[, seq_len(cs$p), drop = FALSE])
    label <- paste(names(cs), unlist(cs), sep = " = ", collapse = ", ")
    got <- with_seed(21, Kavro:::target_imh_run(case$target, s, state, cs$b,
                                                cs$m, cs$thin, cs$batch))
    want <- with_seed(21, loop(case, s, state, cs$b, cs$m, cs$thin, cs$batch))
    expect_identical(got, want, label = label)
  }
  case <- imh_case(2, 10)
  s <- case$target$sampler
  run <- function(...) {
    args <- utils::modifyList(list(state = c(0, 0, -1, -1), b = 0L, n = 5L,
                                   thin = 1L, batch = 4L), list(...))
    Kavro:::target_imh_run(case$target, s, args$state, args$b, args$n,
                           args$thin, args$batch)
  }
  for (bad in list(list(list(state = c(0, 0, NA, -1)), "state must be theta with its finite"),
                   list(list(state = c(0, -1, -1)), "state must be theta"),
                   list(list(thin = 0L), "thin and batch >= 1"),
                   list(list(n = -1L), "b and n must be >= 0"))) {
    expect_error(do.call(run, bad[[1]]), paste0(bad[[2]], ".* in cpp_imh_run"))
  }
})

test_that("the default proposal's df grows with the rows used", {
  skip_under_memcheck()
  d <- with_seed(12, data.frame(x = stats::rnorm(30000)))
  d$y <- with_seed(13, stats::rbinom(30000, 1, stats::plogis(0.3 * d$x)))
  fit <- kavro_logit(y ~ x, data = d, sampler = "imh", seed = 1,
                     progress = FALSE)
  # max(10, 2p, n / 1000): 30 for 30,000 rows and 2 coefficients.
  expect_identical(fit$sampler$df, 30)
  expect_identical(quick_fit(sch.wide ~ ell, design = api_designs()$cluster,
                             sampler = "imh")$sampler$df, 10)
})

test_that("with no rows imh samples the prior", {
  skip_under_memcheck()
  p <- 2L
  prec <- matrix(c(2, 0.6, 0.6, 1), 2L)
  pm <- c(1, -1)
  L <- t(chol(solve(prec)))
  target <- kavro_target(matrix(0, 0L, p), numeric(0), numeric(0), diag(p),
                         numeric(p), numeric(p), 1, pm, prec,
                         kavro_imh(pm, L, df = 5))
  init <- Kavro:::sampler_inits(target$sampler, NULL, matrix(0, 2L, p))
  runs <- kavro_chains(target, init, 0L, 4000L, seed = 3L, progress = FALSE)
  d <- rbind(runs[[1L]]$draws, runs[[2L]]$draws)
  # 8,000 draws, accepted about 85% of the time: within 4 Monte Carlo
  # standard errors of the prior's mean (sd 0.79 and 1.1), and its
  # covariance within 10%.
  se <- sqrt(diag(solve(prec)) / 4000)
  expect_true(all(abs(colMeans(d) - pm) < 4 * se))
  expect_equal(stats::cov(d), solve(prec), tolerance = 0.1)
})

test_that("imh agrees with nuts on a real design, and auto picks imh there", {
  skip_under_memcheck()
  des <- api_designs()$cluster
  f <- sch.wide ~ ell + meals
  imh <- kavro_logit(f, design = des, sampler = "imh", seed = 4L,
                     progress = FALSE)
  nuts <- kavro_logit(f, design = des, sampler = "nuts", seed = 4L,
                      n_iter = 2000L, progress = FALSE)
  a <- Kavro:::pooled_draws(imh)
  b <- Kavro:::pooled_draws(nuts)
  # Both have ESS above 1,000: means within 4 combined Monte Carlo errors,
  # sds within 10%.
  se <- apply(b, 2L, stats::sd) * sqrt(1 / 1000 + 1 / 1000)
  expect_true(all(abs(colMeans(a) - colMeans(b)) < 4 * se))
  expect_equal(apply(a, 2L, stats::sd), apply(b, 2L, stats::sd),
               tolerance = 0.1)
  expect_gt(min(imh$accept), 0.5)
  expect_lte(imh$imh$khat, 0.7)
  auto <- kavro_logit(f, design = des, sampler = "auto", seed = 4L,
                      progress = FALSE)
  expect_s3_class(auto$sampler, "kavro_sampler_imh")
  # The pilot has a stream of its own: the chains are imh's.
  expect_identical(auto$draws, imh$draws)
  expect_true(any(grepl('chosen by sampler = "auto"',
                        capture.output(print(auto)), fixed = TRUE)))
})

test_that("auto falls back to nuts when the proposal misses the posterior", {
  case <- imh_case(3L, 200L)
  s <- case$target$sampler
  s$prop_chol <- s$prop_chol / 8
  auto <- structure(list(imh = s, nuts = kavro_nuts(s$mode, s$prop_chol)),
                    class = c("kavro_sampler_auto", "kavro_sampler"))
  # The pilot's target: the fixture's, whichever sampler it is made for.
  target_of <- function(sampler) case$target
  got <- Kavro:::sampler_choose(auto, target_of, 1L)
  expect_s3_class(got$sampler, "kavro_sampler_nuts")
  skip_on_os("windows")
  # The pilot forks only when it is large; forked, its values are the same.
  expect_identical(Kavro:::sampler_choose(auto, target_of, 1L, 2L)$pilot,
                   got$pilot)
  old <- options(kavro.auto_fork_size = 0)
  on.exit(options(old), add = TRUE)
  expect_identical(Kavro:::sampler_choose(auto, target_of, 1L, 2L)$pilot,
                   got$pilot)
  expect_gt(got$pilot[["khat"]], 0.7)
  expect_warning(Kavro:::sampler_warn(s, list(accept = c(0.9, 0.8),
                                              imh = list(khat = 0.9)),
                                      "kavro_logit_fit"),
                 'in kavro_logit_fit.*use sampler = "nuts"',
                 class = "kavro_warning_convergence")
  expect_warning(Kavro:::sampler_warn(s, list(accept = c(0.1, 0.2),
                                              imh = list(khat = 0.2)),
                                      "kavro_logit"),
                 "acceptance rate of 0.15", class = "kavro_warning_convergence")
})

test_that("k-hat is loo's, and loo's own at a threshold", {
  skip_if_not_installed("loo")
  for (sd in 1:3) {
    lr <- with_seed(sd, stats::rt(300 * sd, df = 3 + sd))
    k <- Kavro:::pareto_khat(lr)
    expect_equal(k, Kavro:::pareto_khat(lr, use_loo = TRUE), tolerance = 1e-10)
    # Within 1e-6 of a threshold the caller names, loo's own.
    expect_identical(Kavro:::pareto_khat(lr, near = k + 5e-7),
                     Kavro:::pareto_khat(lr, use_loo = TRUE))
  }
})

test_that("a run to ess_target gives the chains asked for, stopped together, on any cores and resumed", {
  skip_under_memcheck()
  des <- api_designs()$cluster
  f <- sch.wide ~ ell + meals
  # Short runs on 183 rows: a mixing warning may come, and is not the point.
  fit <- function(...) {
    short_chains(kavro_logit(f, design = des, sampler = "imh", seed = 6L,
                             chains = 4L, ess_target = 400, progress = FALSE,
                             ...))
  }
  one <- fit()
  two <- forking(fit(cores = 2L))
  expect_identical(two$draws, one$draws)
  expect_identical(two$ess_run, one$ess_run)
  expect_identical(two$accept, one$accept)
  # Four chains of one length, stopped at a point of the schedule where the
  # pooled chains' ESS reached the target.
  expect_identical(dimnames(one$draws)$chain, paste0("chain", 1:4))
  it <- one$ess_run$iterations
  expect_identical(it, rep(it[1L], 4L))
  expect_true(it[1L] %in% one$ess_run$at)
  expect_identical(dim(one$draws)[1L], as.integer(it[1L]))
  expect_true(one$ess_run$reached)
  dir <- tempfile("imh")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  calls <- 0L
  old <- options(kavro.checkpoint_hook = function(path, k) {
    calls <<- calls + 1L
    if (calls == 6L) stop("stopped here")
  })
  expect_error(fit(checkpoint = dir), "stopped here")
  options(old)
  resumed <- fit(checkpoint = dir)
  expect_identical(resumed$draws, one$draws)
  expect_identical(resumed$ess_run, one$ess_run)
  # Out of reach at n_iter: a warning naming the target and the cap, and
  # print() says so.
  said <- character(0)
  short <- withCallingHandlers(
    kavro_logit(f, design = des, sampler = "imh", seed = 6L, chains = 2L,
                n_iter = 300L, ess_target = 5000, progress = FALSE),
    kavro_warning_convergence = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(said, "ESS target 5000 was not reached: after 300 iterations",
               all = FALSE)
  expect_false(short$ess_run$reached)
  expect_output(print(short), "ESS target 5000 not reached \\(smallest ESS [0-9]+\\) in 300 iterations")
  # n_iter without ess_target: the fixed length.
  fixed <- short_chains(kavro_logit(f, design = des, sampler = "imh",
                                    seed = 6L, chains = 2L, n_iter = 300L,
                                    progress = FALSE))
  expect_null(fixed$ess_run)
  expect_identical(dim(fixed$draws)[1L], 300L)
})

test_that("the compiled ESS check of several chains gives posterior's verdicts, or none", {
  set.seed(8)
  ar <- function(n, a) as.numeric(stats::filter(rnorm(n), a, "recursive"))
  sets <- list(
    iid = matrix(rnorm(4 * 151), 151),
    ar = sapply(1:4, function(k) ar(120, 0.7)),
    shifted = sapply(1:3, function(k) rnorm(100, mean = k / 4)),
    tied = matrix(round(rnorm(4 * 80), 1), 80),
    heavy = matrix(rt(4 * 99, df = 1.5), 99),
    short = matrix(rnorm(2 * 7), 7),
    one = matrix(rnorm(90), 90))
  both <- function(x) {
    min(suppressWarnings(posterior::ess_tail(x)),
        suppressWarnings(posterior::ess_bulk(x)))
  }
  for (nm in names(sets)) {
    x <- sets[[nm]]
    e <- both(x)
    a <- array(x, c(nrow(x), ncol(x), 1L))
    expect_identical(Kavro:::.cpp_ess_check_chains(a, e * (1 - 1e-5)), 1L, info = nm)
    expect_identical(Kavro:::.cpp_ess_check_chains(a, e * (1 + 1e-5)), 0L, info = nm)
    expect_identical(Kavro:::.cpp_ess_check_chains(a, e), NA_integer_, info = nm)
    expect_true(Kavro:::ess_reached(a, e), info = nm)
    expect_false(Kavro:::ess_reached(a, e * (1 + 1e-5)), info = nm)
  }
  # One chain: the verdicts of the one-chain check.
  x <- sets$one
  for (need in c(10, 50, 90, 200)) {
    expect_identical(Kavro:::.cpp_ess_check_chains(array(x, c(90, 1, 1)), need),
                     Kavro:::.cpp_ess_check(x, need))
  }
  # Constant draws fall short (posterior's NA); a draw not finite goes to
  # posterior; fewer than 6 draws a chain, too.
  flat <- array(1, c(20, 3, 1))
  expect_identical(Kavro:::.cpp_ess_check_chains(flat, 1), 0L)
  expect_false(Kavro:::ess_reached(flat, 1))
  inf <- array(replace(rnorm(60), 7, Inf), c(20, 3, 1))
  expect_identical(Kavro:::.cpp_ess_check_chains(inf, 1), NA_integer_)
  expect_false(Kavro:::ess_reached(inf, 1))
  expect_identical(Kavro:::.cpp_ess_check_chains(array(rnorm(15), c(5, 3, 1)), 1),
                   NA_integer_)
  expect_error(Kavro:::.cpp_ess_check_chains(matrix(1:4 / 3, 2), 1),
               "draws must be an array of iterations x chains x coefficients in cpp_ess_check_chains")
  expect_error(Kavro:::.cpp_ess_check_chains(array(1, c(8, 2, 1)), NaN),
               "need must be a finite number in cpp_ess_check_chains")
})

test_that("the compiled ESS check gives posterior's verdicts, or none", {
  # Chains of the kinds the check meets: independent, autocorrelated,
  # antithetic, an independence sampler's repeats (ties), values on a grid,
  # odd and even lengths, the shortest it decides (6) and one it does not.
  set.seed(5)
  ar <- function(n, a) as.numeric(stats::filter(rnorm(n), a, "recursive"))
  repeats <- function(n) {
    z <- rnorm(n)
    for (i in which(runif(n) < 0.4)[-1]) z[i] <- z[i - 1]
    z
  }
  chains <- list(iid = rnorm(301), ar = ar(200, 0.8), anti = ar(120, -0.5),
                 repeats = repeats(257), grid = round(rnorm(64), 1),
                 six = rnorm(6), seven = rnorm(7))
  both <- function(x) {
    min(suppressWarnings(posterior::ess_tail(x)),
        suppressWarnings(posterior::ess_bulk(x)))
  }
  for (nm in names(chains)) {
    x <- matrix(chains[[nm]])
    e <- both(x)
    # posterior's values are plain sums here and FFTs there: a share 1e-5
    # away from them is told apart, one at them is left undecided.
    expect_identical(Kavro:::.cpp_ess_check(x, e * (1 - 1e-5)), 1L, info = nm)
    expect_identical(Kavro:::.cpp_ess_check(x, e * (1 + 1e-5)), 0L, info = nm)
    expect_identical(Kavro:::.cpp_ess_check(x, e), NA_integer_, info = nm)
    # Undecided goes to posterior.
    expect_true(Kavro:::ess_reached(x, e), info = nm)
  }
  # posterior's NA (a range below eps) falls short; what is not finite, or
  # too short to tell, is left to posterior; the check stops at the first
  # coefficient that falls short.
  flat <- 1 + c(0, rep(1e-17, 29))
  odd <- cbind(rnorm(30), replace(rnorm(30), 3, Inf), flat, rnorm(30))
  expect_identical(Kavro:::.cpp_ess_check(odd, 5), c(1L, NA, 0L, NA))
  expect_identical(Kavro:::.cpp_ess_check(matrix(rnorm(5)), 1), NA_integer_)
  # posterior's tail ESS of a chain that reaches Inf is NA.
  expect_false(Kavro:::ess_reached(odd[, 1:2], 5))
  expect_error(Kavro:::.cpp_ess_check(odd, NA_real_),
               "need must be a finite number in cpp_ess_check")
  # A finite ess_target beyond the doubles' range gives an infinite share:
  # posterior's verdict, not an error.
  ess <- Kavro:::ess_schedule(200L, 1L, 1.7e308, 2)
  for (need in c(Inf, ess$need)) {
    expect_false(Kavro:::ess_reached(odd[, c(1, 4)], need))
  }
  expect_true(Kavro:::ess_reached(odd[, c(1, 4)], -Inf))
})

test_that("a run that reached its ESS target is not called unmixed for the mixture's shift", {
  skip_under_memcheck()
  # Seed 5 on apisrs: the chains' own draws reach a tail ESS of 1,000 for
  # ell (1071), the draws after the t mixture have 999.6.
  data(api, package = "survey", envir = environment())
  des <- survey::svydesign(ids = ~1, weights = ~pw, data = apisrs, fpc = ~fpc)
  fit <- expect_no_warning(
    kavro_logit(sch.wide ~ ell + meals + mobility, design = des, seed = 5L,
                progress = FALSE))
  expect_true(fit$ess_run$reached)
  expect_lt(min(fit$diagnostics$ess_tail), fit$ess_run$need)
  expect_gt(min(fit$diagnostics$ess_tail), 0.99 * fit$ess_run$need)
  # Below 100 a chain, the kept draws still warn.
  expect_true(any(Kavro:::not_mixed(
    transform(fit$diagnostics, ess_tail = 399), 4L,
    Kavro:::mixing_floor(4L))))
})

test_that("bad imh and ess_target arguments are refused, naming them", {
  des <- api_designs()$cluster
  f <- sch.wide ~ ell + meals
  cases <- list(
    list(list(sampler = "imh", control = list(batch = 0)), "control\\$batch"),
    list(list(sampler = "imh", control = list(batch = 257)), "control\\$batch"),
    list(list(sampler = "auto", control = list(batch = 1.5)), "control\\$batch"),
    list(list(sampler = "imh", control = list(df = 0)), "control\\$df"),
    list(list(sampler = "imh", control = list(df = -2)), "control\\$df"),
    list(list(sampler = "imh", control = list(df = "a")), "control\\$df"),
    list(list(sampler = "imh", control = list(step = 1)), "control must be"),
    list(list(ess_target = -1), "ess_target"),
    list(list(ess_target = 0), "ess_target"),
    list(list(ess_target = "a"), "ess_target"),
    list(list(ess_target = c(1, 2)), "ess_target"))
  for (cs in cases) {
    expect_error(do.call(kavro_logit, c(list(f, design = des), cs[[1]])),
                 cs[[2]], class = "kavro_error_input")
  }
  expect_error(kavro_imh(c(0, 0), diag(3)), "prop_chol must be 2 x 2",
               class = "kavro_error_input")
})

test_that("an independence chain that cannot start where it is given is refused", {
  set.seed(2)
  X <- cbind(1, rnorm(100))
  y <- rbinom(100, 1, 0.5) * 1
  w <- rep(1, 100)
  L <- diag(0.3, 2)
  run <- function(scale = 1, X. = X, y. = y, w. = w, init = c(0.3, 1, NA, NA)) {
    target <- kavro_target(X., y., w., diag(2), c(0, 0), c(0, 0), scale,
                           c(0, 0), diag(0.01, 2), kavro_imh(c(0.3, 1), L))
    kavro_chains(target, matrix(init, 1), 0, 1000, seed = 1, progress = FALSE)
  }
  na_at <- function(v, i) replace(v, i, NA)
  cases <- list(
    scale_na = quote(run(scale = NA)),
    scale_inf = quote(run(scale = Inf)),
    X_na = quote(run(X. = na_at(X, 5))),
    y_na = quote(run(y. = na_at(y, 5))),
    w_na = quote(run(w. = na_at(w, 5))),
    init_na = quote(run(init = c(NA, 1, NA, NA))),
    init_inf = quote(run(init = c(Inf, 1, NA, NA))),
    log_density_inf = quote(run(init = c(0.3, 1, Inf, NA))),
    log_proposal_minus_inf = quote(run(init = c(0.3, 1, NA, -Inf))))
  for (name in names(cases)) {
    expect_error(eval(cases[[name]]),
                 "chain 1 failed: initial value has non-finite log (proposal )?density \\(imh\\)",
                 class = "kavro_error_sampler", label = name)
  }
})

test_that("a proposal whose density overflowed is rejected, and df has a floor", {
  set.seed(2)
  X <- cbind(1, rnorm(100))
  y <- rbinom(100, 1, 0.5) * 1
  # Made below the floor by hand: with df = 0.01 the chi-square draw can
  # be 0, and the log proposal density -Inf at such a point.
  s <- kavro_imh(c(0.3, 1), diag(0.3, 2))
  s$df <- 0.01
  target <- kavro_target(X, y, rep(1, 100), diag(2), c(0, 0), c(0, 0), 1,
                         c(0, 0), diag(0.01, 2), s)
  run <- kavro_chains(target, matrix(c(0.3, 1, NA, NA), 1), 0, 2000, seed = 1,
                      progress = FALSE)[[1]]
  # Accepting them put the chain at |theta| of about 1e152.
  expect_lt(max(abs(run$draws)), 10)
  expect_true(all(is.finite(run$last)))
  des <- api_designs()$cluster
  f <- sch.wide ~ ell + meals
  cases <- list(
    list(quote(kavro_imh(c(0, 0), diag(2), df = 0.05)),
         "df is 0.05, below 0.1, .* in kavro_imh"),
    list(quote(kavro_logit(f, design = des, sampler = "imh",
                           control = list(df = 0.01))),
         "control\\$df is 0.01, below 0.1, .* in kavro_logit"),
    list(quote(kavro_logit(f, design = des, control = list(df = 0.03))),
         "control\\$df is 0.03, below 0.1, .* in kavro_logit"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], class = "kavro_error_input")
  }
})

test_that("a run to ess_target is the same on a cluster and as futures", {
  skip_under_memcheck()
  skip_on_os("windows")
  des <- api_designs()$cluster
  fit <- function(...) {
    short_chains(kavro_logit(sch.wide ~ ell + meals, design = des,
                             sampler = "imh", seed = 9L, chains = 3L,
                             ess_target = 300, progress = FALSE, ...))
  }
  here <- fit()
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  expect_identical(fit(cl = cl)$draws, here$draws)
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(fit(future = TRUE)$draws, here$draws)
})
