# The simulated survey of bench/nuts.R and bench/nuts_defaults.R (sourced
# by both).
#
# n rows in n_strata x n_psu PSUs of (about) equal size; a PSU effect on the
# log odds (sd 0.5) and on every predictor (a quarter of its variance), so
# the design effects are not 1; weights vary between strata (log-sd 0.5)
# and within them (uniform 0.5 to 1.5). w_scaled: the weights over their
# mean, for rstanarm.
sim_design <- function(n, p, seed = 1, n_strata = 20L, n_psu = 10L) {
  set.seed(seed)
  G <- n_strata * n_psu
  g <- sort(rep(seq_len(G), length.out = n))
  stratum <- (g - 1L) %/% n_psu + 1L
  psu <- (g - 1L) %% n_psu + 1L
  u <- rnorm(G, 0, 0.5)[g]
  a <- matrix(rnorm(G * p), G, p)[g, , drop = FALSE]
  X <- 0.5 * a + sqrt(0.75) * matrix(rnorm(n * p), n, p)
  beta <- rnorm(p, sd = 1 / sqrt(p))
  y <- as.numeric(runif(n) < plogis(-0.5 + drop(X %*% beta) + u))
  w <- exp(rnorm(n_strata, 0, 0.5))[stratum] * runif(n, 0.5, 1.5)
  d <- data.frame(y = y, X, stratum = stratum, psu = psu, w = w)
  names(d)[1 + seq_len(p)] <- paste0("x", seq_len(p))
  d$w_scaled <- d$w / mean(d$w)
  d
}

# A case: the data, its design and formula; p counts the intercept.
sim_case <- function(name, n, p) {
  d <- sim_design(n, p)
  list(name = name, n = n, p = p + 1L, data = d,
       design = survey::svydesign(ids = ~psu, strata = ~stratum, weights = ~w,
                                  nest = TRUE, data = d),
       formula = stats::reformulate(paste0("x", seq_len(p)), "y"))
}

# The NHANES model of bench/rstanarm.R: rows with a missing value dropped
# (the first `rows` of them, if given), weights WTMEC2YR.
nhanes_case <- function(rows = NULL) {
  env <- new.env()
  utils::data(nhanes, package = "survey", envir = env)
  nh <- stats::na.omit(env$nhanes)
  if (!is.null(rows)) nh <- nh[seq_len(rows), ]
  nh$w_scaled <- nh$WTMEC2YR / mean(nh$WTMEC2YR)
  list(name = "nhanes", n = nrow(nh), p = 8L, data = nh,
       design = survey::svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA,
                                  weights = ~WTMEC2YR, nest = TRUE, data = nh),
       formula = HI_CHOL ~ factor(race) + agecat + RIAGENDR)
}
