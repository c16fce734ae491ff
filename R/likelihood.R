# The likelihood of a fit as one object, as glm() has its family: what the
# response must be, the link and its inverse, the variance function, the
# rows' score contributions, residuals, the draws of new outcomes, what
# emmeans reads, and the compiled routines that evaluate it. Every R site
# of the fit's path reads it from here (estimation from the one the fit is
# made with, the methods from the fit, likelihood_of()), so that another
# likelihood is another object of this shape, not edits across files.
#
# The binomial-logit model: y in [0, 1] (0/1, or successes / trials of
# grouped rows, whose likelihood weight carries the trials), mu =
# logistic(eta), eta = X theta, and the weighted log pseudo-likelihood
# sum_i w_i (y_i eta_i - log(1 + exp(eta_i))) of the compiled core.
logit_likelihood <- structure(list(
  name = "binomial-logit",
  family = function() stats::binomial(),
  linkinv = function(eta) stats::plogis(eta),
  # d mu / d eta, also the variance function at mu = linkinv(eta).
  variance = function(mu) mu * (1 - mu),
  # The response as the likelihood takes it (model_response()).
  response = function(y, fun) model_response(y, fun),
  # The scalar parts w_i (y_i - mu_i) of the rows' score contributions
  # w_i (y_i - mu_i) x_i, for the data of fit_data().
  score_parts = function(data, theta) {
    data$w * (data$y - stats::plogis(drop(data$X %*% theta)))
  },
  # Residuals of the rows used of a fit (its y and likelihood weights w)
  # at their fitted probabilities mu.
  residuals = function(fit, mu, type) {
    y <- fit$y
    w <- fit$w
    switch(type,
      response = y - mu,
      working = (y - mu) / (mu * (1 - mu)),
      pearson = (y - mu) * sqrt(w) / sqrt(mu * (1 - mu)),
      deviance = {
        # The binomial unit deviance, with 0 log 0 taken as 0.
        term <- function(a, b) ifelse(a > 0, a * log(a / b), 0)
        sign(y - mu) * sqrt(2 * w * (term(y, mu) + term(1 - y, 1 - mu)))
      })
  },
  # Draws of new outcomes from the probabilities mu (draws x rows) and the
  # trials of each row (1 for 0/1 data).
  outcomes = function(mu, size) {
    matrix(stats::rbinom(length(mu), rep(size, each = nrow(mu)), mu),
           nrow(mu), ncol(mu), dimnames = dimnames(mu))
  },
  # The link's labels for emmeans' response scale.
  emmeans_misc = function() emmeans::.std.link.labels(stats::binomial(), list()),
  # The compiled routines: the value, gradient and negative Hessian in one
  # pass, and the score totals and curvatures by group (small_sample =
  # "corrected"); the samplers' targets (kavro_target()) evaluate the same
  # kernel at the adjusted parameter.
  routines = list(logpl = function(data, theta) {
                    cpp_logpl(data$X, data$y, data$w, theta)
                  },
                  value_hessian = function(data, theta) {
                    cpp_logpl_hessian(data$X, data$y, data$w, theta)
                  },
                  by_group = function(data, theta, group) {
                    cpp_logpl_hessian_groups(data$X, data$y, data$w, theta,
                                             group)
                  })),
  class = "kavro_likelihood")

# The likelihood of a fit (fits saved before it was kept are logit fits).
likelihood_of <- function(fit) fit$likelihood %||% logit_likelihood

# The response as the binomial-logit likelihood takes it: y in [0, 1], and
# for grouped binomial data (a two-column cbind(successes, failures)) the
# trials, so that y = successes / trials.
model_response <- function(y, fun) {
  grouped <- "or cbind(successes, failures) for grouped binomial data"
  if (is.matrix(y)) {
    if (ncol(y) != 2L || !is.numeric(y)) {
      kavro_stop(paste("a matrix response must have two numeric columns,",
                       "cbind(successes, failures)"), fun = fun)
    }
    if (any(y < 0, na.rm = TRUE) || !all(is.finite(y[!is.na(y)]))) {
      kavro_stop("successes and failures must be finite and >= 0", fun = fun)
    }
    trials <- y[, 1L] + y[, 2L]
    return(list(y = ifelse(trials > 0, y[, 1L] / trials, 0),
                trials = trials))
  }
  msg <- paste("the response must have two classes: 0/1, logical, or a",
               "factor with two levels,", grouped)
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      kavro_stop(sprintf("%s (it is a factor with %d levels)", msg,
                         nlevels(y)), fun = fun)
    }
    return(list(y = as.numeric(as.integer(y) == 2L)))
  }
  if (is.logical(y)) return(list(y = as.numeric(y)))
  if (is.numeric(y) && is.null(dim(y)) && all(y %in% c(0, 1, NA))) {
    return(list(y = as.numeric(y)))
  }
  if (is.numeric(y) && all(y >= 0 & y <= 1, na.rm = TRUE)) {
    kavro_stop(paste("a response of proportions is not taken (its trials",
                     "would be the weights): give cbind(successes, failures)"),
               fun = fun)
  }
  values <- if (is.numeric(y) && is.null(dim(y))) sort(unique(y[!is.na(y)]))
  if (length(values) == 2L) {
    kavro_stop(sprintf("%s (it has the values %s and %s: recode them to 0/1, or make a factor)",
                       msg, format(values[1L]), format(values[2L])), fun = fun)
  }
  kavro_stop(msg, fun = fun)
}
