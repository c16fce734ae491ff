#' Design-consistent Bayesian logistic regression
#'
#' Fits a Bayesian logistic regression to weighted data or to a complex
#' survey design, with a Gaussian prior and random-walk Metropolis chains
#' from the compiled sampler. The weighted pseudo-posterior centres in the
#' right place but its spread ignores the design (strata, clusters,
#' replicate weights); the adjustment corrects that spread so that, under a
#' weak prior, posterior intervals have the design-based width.
#'
#' @details
#' The model matrix comes from [stats::model.frame()] and
#' [stats::model.matrix()], so factors, interactions, `contrasts`, `subset`
#' and `na.action` behave as in [stats::glm()]. The response may be 0/1,
#' logical or a factor with two levels (the second level counts as 1).
#'
#' Weights are scaled to mean 1 over the rows used; rows of weight zero
#' drop out of the likelihood. Without weights every row counts 1. The
#' scaling matters only to the unadjusted posterior (`adjust = "none"`),
#' whose spread depends on the total weight.
#'
#' With `design`, the rows and sampling weights are the design's. Rows with
#' missing values leave by subsetting the design, as in
#' [survey::svyglm()], so the design-based variances agree with
#' `svyglm()`'s.
#'
#' From the maximum `theta_hat` of the weighted log pseudo-likelihood, its
#' negative Hessian \eqn{H = X^T diag(w \mu (1 - \mu)) X} and the design
#' variance \eqn{J} of the weighted score total (the survey package's
#' [survey::svyrecvar()] for linearisation designs; \eqn{H V_{rep} H} from
#' replicate refits for replicate designs; independent rows with the factor
#' \eqn{n/(n - 1)} otherwise), the sampler's target is
#' \eqn{scale \cdot LPL(offset + W(\theta - center))} plus the log prior:
#' \describe{
#'   \item{`"curvature"`}{\eqn{W = M^{-1} M_A} with the upper Cholesky
#'     factors \eqn{M^T M = H} and \eqn{M_A^T M_A = H J^{-1} H},
#'     `center = offset = theta_hat`, `scale = 1`. Under a weak prior the
#'     posterior covariance is close to the design-based
#'     \eqn{H^{-1} J H^{-1}} in every direction. Needs \eqn{J} positive
#'     definite: a design with fewer degrees of freedom (clusters minus
#'     strata) than coefficients does not give one.}
#'   \item{`"magnitude"`}{`W = I` and `scale = p / trace(H^{-1} J)`: one
#'     factor for the whole likelihood, right on average over the
#'     coefficients.}
#'   \item{`"none"`}{the plain weighted pseudo-posterior.}
#' }
#' The proposal covariance is the inverse of the adjusted target's Hessian
#' at `theta_hat` (prior precision included), scaled by \eqn{2.38^2/p}.
#' Chains start over-dispersed around `theta_hat` (two posterior standard
#' deviations) and run through [rwm_chains()], so the fit depends on `seed`
#' alone, not on `cores` or `cl`.
#'
#' @param formula A model formula with a binary response. No `offset()`
#'   terms.
#' @param data A data frame (or list or environment) with the variables of
#'   `formula`, as in [stats::glm()].
#' @param weights Optional sampling weights, a numeric vector or a column of
#'   `data` named as in [stats::glm()]. Not with `design`.
#' @param design A survey design instead of `data` and `weights`: a
#'   `survey.design2` from [survey::svydesign()] or a `svyrep.design` from
#'   [survey::svrepdesign()] or [survey::as.svrepdesign()].
#' @param subset Optional expression selecting rows, evaluated in `data` or
#'   in the design's variables (a design is subset as in
#'   [survey::svyglm()]).
#' @param adjust `"curvature"`, `"magnitude"` or `"none"`; see Details.
#' @param prior_mean Prior mean, one value or one per coefficient.
#' @param prior_sd Prior standard deviation of independent normal priors on
#'   the coefficients (on the scale of the model matrix), one value or one
#'   per coefficient; `Inf` gives a flat prior.
#' @param prior_prec Instead of `prior_sd`, a prior precision matrix.
#' @param chains Number of chains.
#' @param burn_in,n_iter,thin Iterations discarded at the start of each
#'   chain, iterations kept after it, and the thinning interval.
#' @param seed Integer seed of the chains and their starting points. With a
#'   seed the caller's generator is left untouched; without one, a seed is
#'   drawn from it, so [set.seed()] before the call reproduces the fit.
#' @param cores,cl Run the chains on `cores` local processes or on a
#'   cluster from [parallel::makeCluster()]; see [rwm_chains()].
#' @param progress Show progress while the chains run.
#' @param na.action What to do with rows that have missing values, as in
#'   [stats::glm()].
#' @param contrasts Optional list of contrasts for factors, as in
#'   [stats::model.matrix()].
#' @param checkpoint Optional directory where the chains save their
#'   progress after every chunk, so that a run that was stopped resumes
#'   exactly when called again with the same arguments (with `seed = NULL`,
#'   after the same [set.seed()]); see [rwm_chains()]. On a cluster of
#'   several machines it must be on a file system that every worker shares.
#'   Delete it once the fit is safe.
#' @return An object of class `"kavro_logit"`: a list with `draws` (an
#'   array of iterations by chains by coefficients), `chains` (the
#'   [rwm_chains()] result), `theta_hat`, `H`, `J`, `W`, `center`, `offset`,
#'   `scale`, `cov_design` (\eqn{H^{-1} J H^{-1}}), `se_design`, `accept`
#'   (per chain), `prior_mean`, `prior_prec`, `prop_chol`, `call`, `terms`,
#'   `formula`, `n_used`, `n_dropped` and `n_zero_weight`. It has methods
#'   for `print`, `summary`, `coef`, `vcov`, `confint`, `nobs`, `formula`,
#'   `predict`, `plot`, `as.array`, coda's `as.mcmc` and posterior's
#'   `as_draws_array` and `as_draws_df`.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + meals, design = des, chains = 2,
#'                    burn_in = 500, n_iter = 2000, seed = 1)
#' summary(fit)
#' @export
kavro_logit <- function(formula, data = NULL, weights = NULL, design = NULL,
                        subset = NULL,
                        adjust = c("curvature", "magnitude", "none"),
                        prior_mean = 0, prior_sd = 10, prior_prec = NULL,
                        chains = 4L, burn_in = 1000L, n_iter = 5000L,
                        thin = 1L, seed = NULL, cores = 1L, cl = NULL,
                        progress = interactive(), na.action = stats::na.omit,
                        contrasts = NULL, checkpoint = NULL) {
  started <- proc.time()[["elapsed"]]
  call <- match.call()
  adjust <- tryCatch(match.arg(adjust), error = function(e) {
    fail('adjust must be "curvature", "magnitude" or "none"')
  })
  chains <- whole_number(chains, "chains", 1)
  burn_in <- whole_number(burn_in, "burn_in", 0)
  n_iter <- whole_number(n_iter, "n_iter", 1)
  thin <- whole_number(thin, "thin", 1)
  cores <- whole_number(cores, "cores", 1)
  if (n_iter < thin) {
    fail(sprintf("n_iter (%d) must be >= thin (%d) to keep any draw", n_iter,
                 thin))
  }
  if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1L &&
                          is.finite(seed) &&
                          abs(seed) <= .Machine$integer.max)) {
    fail("seed must be NULL or a single integer")
  }
  formula <- tryCatch(stats::as.formula(formula),
                      error = function(e) fail("formula must be a formula"))
  md <- model_data(formula, data, substitute(weights), design,
                   substitute(subset), na.action, contrasts, parent.frame())
  X <- md$X
  y <- md$y
  w <- md$w
  p <- ncol(X)
  coefnames <- colnames(X)
  prior <- make_prior(prior_mean, prior_sd, prior_prec, coefnames,
                      sd_given = !missing(prior_sd))
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)

  # The compiled routines open R's random-number scope, which would create
  # a .Random.seed where the caller has none; the set-up draws nothing.
  st <- with_saved_rng(target_setup(X, y, w, md, prior, adjust))
  theta_hat <- st$theta_hat
  adj <- st$adj
  L <- st$L

  inits <- start_points(chains, theta_hat, 2 * L, seed)
  set_up <- proc.time()[["elapsed"]] - started

  runs <- rwm_chains(X, y, w, adj$W, adj$center, adj$offset, adj$scale,
                     prior$mean, prior$prec, inits, st$prop_chol, burn_in,
                     n_iter, thin, seed = seed, cores = cores, cl = cl,
                     progress = progress, checkpoint = checkpoint)
  n_keep <- nrow(runs[[1L]]$draws)
  draws <- array(NA_real_, c(n_keep, chains, p),
                 dimnames = list(iteration = NULL,
                                 chain = paste0("chain", seq_len(chains)),
                                 variable = coefnames))
  for (k in seq_len(chains)) draws[, k, ] <- runs[[k]]$draws
  structure(list(
    draws = draws, chains = runs, theta_hat = theta_hat, H = st$H,
    J = st$J, W = adj$W, center = adj$center, offset = adj$offset,
    scale = adj$scale, cov_design = st$cov_design,
    se_design = sqrt(diag(st$cov_design)),
    accept = vapply(runs, function(r) r$accept, numeric(1)),
    prior_mean = prior$mean, prior_prec = prior$prec,
    prop_chol = st$prop_chol, adjust = adjust, separated = st$separated,
    seed = seed,
    burn_in = burn_in, n_iter = n_iter, thin = thin,
    call = call, formula = formula, terms = md$terms, xlevels = md$xlevels,
    contrasts = md$contrasts, X = X, y = y, w = w, n_used = nrow(X),
    n_dropped = md$n_dropped, n_zero_weight = md$n_zero,
    design_class = md$design_class,
    time = c(set_up = set_up,
             chains = proc.time()[["elapsed"]] - started - set_up)),
    class = "kavro_logit")
}

# The maximum, H, J, the adjustment map and the proposal: everything the
# chains need, from the model's rows and the design.
target_setup <- function(X, y, w, md, prior, adjust) {
  p <- ncol(X)
  coefnames <- colnames(X)
  fit <- newton_mode(X, y, w, numeric(p))
  separated <- NULL
  if (!fit$converged) {
    separated <- runaway_names(fit, coefnames)
    what <- sprintf(paste("the weighted pseudo-likelihood has no finite",
                          "maximum (separation: %s run away)"),
                    paste(separated, collapse = ", "))
    if (adjust != "none") {
      fail(sprintf("%s; adjust = \"%s\" centres on that maximum", what,
                   adjust))
    }
    if (min(eigen(prior$prec, symmetric = TRUE,
                  only.values = TRUE)$values) <= 0) {
      fail(paste0(what, "; adjust = \"none\" needs a proper prior then"))
    }
    warning(sprintf("%s in kavro_logit: sampling around the posterior mode",
                    what), call. = FALSE)
    fit <- newton_mode(X, y, w, numeric(p), prior$prec, prior$mean,
                       max_iter = 200L)
    if (!fit$converged) fail("the posterior mode was not found")
  }
  theta_hat <- stats::setNames(fit$theta, coefnames)

  H <- lpl_hessian(X, w, theta_hat)
  dimnames(H) <- list(coefnames, coefnames)
  J <- if (is.null(separated)) {
    tryCatch(score_variance(X, y, w, theta_hat, H, md),
             error = function(e) fail(conditionMessage(e)))
  } else {
    # At a posterior mode the score's design variance serves only the
    # report; replicate refits have no maximum to find there.
    tryCatch(suppressWarnings(score_variance(X, y, w, theta_hat, H, md)),
             error = function(e) matrix(NA_real_, p, p,
                                        dimnames = dimnames(H)))
  }
  Hinv <- solve(H)
  cov_design <- Hinv %*% J %*% Hinv
  cov_design <- (cov_design + t(cov_design)) / 2
  dimnames(cov_design) <- list(coefnames, coefnames)
  adj <- adjustment_map(adjust, theta_hat, H, J, md$df)

  # The adjusted target's curvature at theta_hat: the map sends theta_hat
  # to theta_hat, where the likelihood's curvature is H.
  curv <- adj$scale * crossprod(adj$W, H %*% adj$W) + prior$prec
  post_cov <- solve((curv + t(curv)) / 2)
  L <- t(chol((post_cov + t(post_cov)) / 2))
  prop_chol <- L * (2.38 / sqrt(p))
  dimnames(prop_chol) <- NULL
  list(theta_hat = theta_hat, H = H, J = J, cov_design = cov_design,
       adj = adj, L = L, prop_chol = prop_chol, separated = separated)
}

# All of kavro_logit's own errors go through here, so that each names it.
fail <- function(msg) stop(paste(msg, "in kavro_logit"), call. = FALSE)

whole_number <- function(x, name, min) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < min || x > .Machine$integer.max) {
    fail(sprintf("%s must be a whole number >= %d", name, min))
  }
  as.integer(x)
}

# Rows, response, model matrix and scaled weights, from data or a design.
# For a design, also what score_variance() needs to line the rows up with
# the design's.
model_data <- function(formula, data, weights_expr, design, subset_expr,
                       na.action, contrasts, caller) {
  env <- environment(formula)
  if (is.null(env)) env <- caller
  if (!is.null(data) && !is.list(data) && !is.environment(data)) {
    fail("data must be a data frame, a list or an environment")
  }
  weights_value <- eval_arg(weights_expr, data, env, caller, "weights")
  design_weights <- NULL
  if (!is.null(design)) {
    if (!is.null(data) || !is.null(weights_value)) {
      fail("give either data (and weights) or design, not both")
    }
    if (!inherits(design, c("survey.design2", "svyrep.design")) ||
        inherits(design, c("twophase", "twophase2", "pps", "DBIsvydesign",
                           "ODBCsvydesign"))) {
      fail(paste("design must be a survey.design2 from survey::svydesign()",
                 "or a svyrep.design from survey::svrepdesign() or",
                 "survey::as.svrepdesign()"))
    }
    keep <- eval_arg(subset_expr, stats::model.frame(design), env, caller,
                     "subset")
    if (!is.null(keep)) {
      if (anyNA(keep)) fail("subset must not contain missing values")
      design <- design[keep, ]
    }
    data <- stats::model.frame(design)
    design_weights <- if (inherits(design, "svyrep.design")) {
      stats::weights(design, type = "sampling")
    } else {
      stats::weights(design)
    }
    subset_value <- design_weights > 0
    n_rows <- nrow(data)
  } else {
    n_rows <- NROW(eval_arg(formula[[2L]], data, env, caller, "response"))
    subset_value <- eval_arg(subset_expr, data, env, caller, "subset")
    if (is.character(weights_value) && length(weights_value) == 1L &&
        is.data.frame(data) && weights_value %in% names(data)) {
      weights_value <- data[[weights_value]]
    }
    if (!is.null(weights_value)) {
      if (!is.numeric(weights_value) || !is.null(dim(weights_value))) {
        fail("weights must be a numeric vector")
      }
      if (length(weights_value) != n_rows) {
        fail(sprintf("weights has %d elements but the data have %d rows",
                     length(weights_value), n_rows))
      }
    }
  }

  mt <- tryCatch(stats::terms(formula, data = data),
                 error = function(e) fail(conditionMessage(e)))
  if (!is.null(attr(mt, "offset"))) {
    fail("offset() terms are not supported (the model has no place for one)")
  }
  if (attr(mt, "response") == 0L) fail("formula must have a response")
  args <- list(formula = mt, data = data, na.action = na.action,
               drop.unused.levels = TRUE, .kavro_row = seq_len(n_rows))
  if (!is.null(design_weights)) args$weights <- design_weights
  if (!is.null(weights_value)) args$weights <- weights_value
  if (!is.null(subset_value)) args$subset <- subset_value
  mf <- tryCatch(do.call(stats::model.frame, args),
                 error = function(e) fail(conditionMessage(e)))
  mt <- attr(mf, "terms")
  if (nrow(mf) == 0L) fail("no rows are left after subset and na.action")
  rows <- mf[["(.kavro_row)"]]
  n_dropped <- length(attr(mf, "na.action"))

  y <- binary_response(stats::model.response(mf, "any"))
  X <- tryCatch(stats::model.matrix(mt, mf, contrasts),
                error = function(e) fail(conditionMessage(e)))
  if (ncol(X) == 0L) fail("the model has no coefficients")
  w <- stats::model.weights(mf)
  if (is.null(w)) w <- rep(1, nrow(X))
  if (anyNA(y) || anyNA(X) || anyNA(w)) {
    fail("missing values remain after na.action")
  }
  if (!all(is.finite(X))) fail("the model matrix has infinite values")
  if (!all(is.finite(w))) fail("weights must be finite")
  if (any(w < 0)) fail("weights must be >= 0, but some are negative")
  pos <- w > 0
  if (!any(pos)) fail("weights are all zero")
  contr <- attr(X, "contrasts")
  if (!all(pos)) {
    X <- X[pos, , drop = FALSE]
    y <- y[pos]
  }
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  w <- w[pos] / mean(w[pos])
  if (length(unique(y)) < 2L) {
    fail("the response has only one class among the rows used")
  }
  check_rank(X)

  out <- list(X = X, y = y, w = w, terms = mt,
              xlevels = stats::.getXlevels(mt, mf), contrasts = contr,
              n_dropped = n_dropped, n_zero = sum(!pos), n_rows = nrow(mf),
              design = NULL,
              design_class = NULL, df = nrow(X) - 1)
  if (!is.null(design)) {
    # Rows that leave for missing values leave the design too, by the
    # design's own subsetting.
    na_rows <- setdiff(which(design_weights > 0), rows)
    if (length(na_rows)) design <- design[-na_rows, ]
    design_rows <- NROW(if (inherits(design, "svyrep.design"))
      design$pweights else design$prob)
    used <- rows[pos]
    out$design_pos <- if (design_rows == n_rows) used else
      match(used, setdiff(seq_len(n_rows), na_rows))
    out$design_rows <- design_rows
    out$design <- design
    out$design_class <- class(design)[1L]
    out$df <- survey::degf(design)
  }
  out
}

# Evaluates an argument given unevaluated, as glm() does: in `data`, then
# where the formula was made, then (for a call from inside a function) in
# the caller's frame.
eval_arg <- function(expr, data, env, caller, what) {
  if (is.null(expr)) return(NULL)
  tryCatch(eval(expr, data, env), error = function(e) {
    tryCatch(eval(expr, data, caller), error = function(e2) {
      fail(sprintf("%s: %s", what, conditionMessage(e)))
    })
  })
}

binary_response <- function(y) {
  msg <- paste("the response must have two classes: 0/1, logical, or a",
               "factor with two levels")
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      fail(sprintf("%s (it is a factor with %d levels)", msg, nlevels(y)))
    }
    return(as.numeric(as.integer(y) == 2L))
  }
  if (is.logical(y)) return(as.numeric(y))
  if (is.numeric(y) && is.null(dim(y)) && all(y %in% c(0, 1, NA))) {
    return(as.numeric(y))
  }
  fail(msg)
}

# A rank-deficient model matrix has no unique maximum: name the columns that
# are linear combinations of the ones before them.
check_rank <- function(X) {
  qx <- qr(X)
  if (qx$rank < ncol(X)) {
    aliased <- colnames(X)[qx$pivot[(qx$rank + 1L):ncol(X)]]
    fail(sprintf(paste("the model matrix is rank deficient: %s aliased with",
                       "other columns"),
                 paste(aliased, collapse = ", ")))
  }
}

# Gaussian prior: mean and precision matrix over the coefficients.
make_prior <- function(prior_mean, prior_sd, prior_prec, coefnames,
                       sd_given) {
  p <- length(coefnames)
  if (!is.numeric(prior_mean) || !(length(prior_mean) %in% c(1L, p)) ||
      !all(is.finite(prior_mean))) {
    fail(sprintf("prior_mean must be 1 or %d finite numbers", p))
  }
  mean <- stats::setNames(rep_len(as.numeric(prior_mean), p), coefnames)
  if (!is.null(prior_prec)) {
    if (sd_given) fail("give prior_sd or prior_prec, not both")
    if (!is.numeric(prior_prec) || !is.matrix(prior_prec) ||
        any(dim(prior_prec) != p) || !all(is.finite(prior_prec))) {
      fail(sprintf("prior_prec must be a finite %d x %d matrix", p, p))
    }
    prec <- prior_prec
    storage.mode(prec) <- "double"
    if (max(abs(prec - t(prec))) > 1e-12 * max(1, abs(prec))) {
      fail("prior_prec must be symmetric")
    }
    ev <- eigen(prec, symmetric = TRUE, only.values = TRUE)$values
    if (min(ev) < -1e-12 * max(1, abs(ev))) {
      fail("prior_prec must be positive semi-definite")
    }
  } else {
    if (!is.numeric(prior_sd) || !(length(prior_sd) %in% c(1L, p)) ||
        anyNA(prior_sd) || any(prior_sd <= 0)) {
      fail(sprintf("prior_sd must be 1 or %d numbers > 0 (Inf for flat)", p))
    }
    prec <- diag(1 / rep_len(as.numeric(prior_sd), p)^2, p)
  }
  dimnames(prec) <- list(coefnames, coefnames)
  list(mean = mean, prec = prec)
}

# Starting points center + L z for standard normal z, drawn from a stream
# of `seed` of their own, so that they do not move the caller's generator
# and differ from every chain's stream.
start_points <- function(n_chains, center, L, seed) {
  s <- chain_streams(1L, seed)[[1L]]
  with_saved_rng({
    # The stream's first element sets the generator kinds as well.
    assign(".Random.seed", parallel::nextRNGSubStream(s), envir = globalenv())
    z <- matrix(stats::rnorm(n_chains * length(center)), n_chains)
    sweep(z %*% t(L), 2L, center, `+`)
  })
}
