# The independence Metropolis-Hastings sampler as a sampler object: its
# settings, its proposals and its methods of the generics in samplers.R.

# The independence Metropolis-Hastings sampler: proposals
# theta = mode + prop_chol z sqrt(df / g), z standard normal, g chi-square
# with df degrees of freedom (a multivariate t; df = Inf: the normal
# mode + prop_chol z), with prop_chol = post_chol, accepted with
# probability min(1, r(theta') / r(theta)), r = target / proposal density.
# Its state is theta, the log target density there and the log proposal
# density there (up to its constant), so any call continues exactly.

#' @rdname kavro_nuts
#' @param df The degrees of freedom of the independence sampler's t
#'   proposal, a number of at least 0.1 (`Inf`: a normal proposal). The
#'   bound keeps the proposal's density finite at every point it can draw:
#'   its scale comes from a chi-square draw with `df` degrees of freedom,
#'   which R's generator cannot make smaller than about 1e-198 at
#'   `df = 0.1`, but can make smaller than 1e-300, or 0, below about
#'   0.066, where the log density overflows to `-Inf` (and such a
#'   proposal's importance ratio to `+Inf`). A proposal whose importance
#'   ratio is not finite is rejected.
#' @param batch Proposals evaluated together by [cpp_adjpl_batch()], from 1
#'   to 256; `NULL` chooses from the size of `X` (see [kavro_logit()]).
#' @details `kavro_imh()` describes the independence Metropolis-Hastings
#'   sampler, which proposes \eqn{\theta = mode + L z \sqrt{df / g}}{theta
#'   = mode + L z sqrt(df / g)}, `L = prop_chol`, independently of the
#'   current state (see [kavro_logit()]).
#' @export
kavro_imh <- function(mode, prop_chol, df = 10, batch = NULL) {
  s <- sampler_with(
    imh_sampler_of(make_imh_control(list(df = df, batch = batch),
                                    fun = "kavro_imh", p = length(mode))),
    list(mode = mode, prop_chol = prop_chol))
  sampler_check(s, "kavro_imh")
  s
}

# The largest batch: one call of cpp_adjpl_batch() does not poll for
# interrupts, and the default rule keeps a call to about 5e7 products of
# rows and coefficients, short enough to answer an interrupt soon.
imh_batch_max <- 256L

# The settings of the independence sampler from `control`: df NULL is the
# rule of imh_df(), fixed once the coefficients and rows are known.
make_imh_control <- function(control, fun, p = NULL) {
  check_control(control, samplers$imh$control, fun)
  df <- control$df
  if (!is.null(df) && !(is.numeric(df) && length(df) == 1L && !is.na(df) &&
                        df > 0)) {
    kavro_stop(paste("control$df (the proposal's degrees of freedom) must",
                     "be a positive number or Inf"), fun = fun)
  }
  if (!is.null(df) && df < imh_df_min) {
    kavro_stop(sprintf(paste("%s is %g, below %g, the fewest degrees of",
                             "freedom for which the t proposal's density",
                             "stays finite at every point it can draw"),
                       if (identical(fun, "kavro_imh")) "df" else "control$df",
                       df, imh_df_min), fun = fun)
  }
  batch <- control$batch
  if (!is.null(batch)) {
    if (!(is.numeric(batch) && length(batch) == 1L && is.finite(batch) &&
          batch == round(batch) && batch >= 1 && batch <= imh_batch_max)) {
      kavro_stop(sprintf("control$batch must be a whole number from 1 to %d",
                         imh_batch_max), fun = fun)
    }
    batch <- as.integer(batch)
  }
  list(df = if (!is.null(df)) as.numeric(df), batch = batch)
}

# The fewest degrees of freedom of the t proposal. Its scale draw g is
# chi-square with df, 2 rgamma(df / 2), and R's rgamma() below shape 1
# returns at least (e u)^(2 / df), u >= 2^-33 the smallest uniform of R's
# generators (Mersenne-Twister's; L'Ecuyer-CMRG's is 2^-32), e >= 1. At
# df = 0.1 that is g >= 2^-659 (about 1e-198), so z^2 / g, |z| < 9 from
# inversion, and the log proposal density -(df + p) / 2 log1p(|z|^2 / g)
# stay finite for any p; from df of about 0.066 down, g can fall below
# 1e-300, |z|^2 / g overflows and the log density is -Inf (below 0.06, g
# itself can be 0).
imh_df_min <- 0.1

# The proposal's degrees of freedom by default: a t whose tails are
# lighter the more coefficients there are. Against an exactly normal
# target with the proposal's covariance, a t with few df is accepted less
# and less as p grows, and a normal proposal is accepted most but has the
# lightest tails, which the importance ratios' k-hat punishes; df = 2p
# (at least 10) keeps both the acceptance and k-hat good from p = 8 to 61
# (bench/imh.md). The more rows, the closer the posterior is to normal and
# the more each proposal costs: from 1,000 rows a df, n / 1000 takes over
# (bench/whole_call.md measures it).
imh_df <- function(p, n = 0) max(10, 2 * p, n / 1000)

imh_sampler_of <- function(control) {
  new_sampler("imh", "independence Metropolis-Hastings",
              list(df = control$df, batch = control$batch), "burn-in")
}

# The batch by default: about 5e7 products of rows and coefficients a call,
# from 4 (the routine's proposals per pass over X) to imh_batch_max.
imh_batch_size <- function(n, p) {
  b <- floor(5e7 / max(1, as.numeric(n) * p))
  as.integer(min(imh_batch_max, max(4, b)))
}

sampler_bind.kavro_sampler_imh <- function(s, metric) {
  prop_chol <- metric$post_chol
  dimnames(prop_chol) <- NULL
  mode <- unname(metric$mode)
  sampler_with(s, c(list(mode = mode, prop_chol = prop_chol),
                    if (is.null(s$df)) {
                      list(df = imh_df(length(mode), metric$n_rows %||% 0))
                    }))
}

sampler_check.kavro_sampler_imh <- function(s, routine) {
  check_vector(s$mode, "mode", routine)
  check_matrix(s$prop_chol, "prop_chol", routine)
  p <- length(s$mode)
  if (nrow(s$prop_chol) != p || ncol(s$prop_chol) != p) {
    kavro_stop(sprintf("prop_chol must be %d x %d, as mode has %d values",
                       p, p, p), fun = routine)
  }
  if (!all(is.finite(s$mode)) || !all(is.finite(s$prop_chol))) {
    kavro_stop("mode and prop_chol must be finite", fun = routine)
  }
}

# The batch size does not change the draws, so it is not among them.
sampler_values.kavro_sampler_imh <- function(s) {
  list("imh", s$mode, s$prop_chol, s$df)
}

# A chain starts from the proposal's normal core, mode + prop_chol z, with
# its log proposal density; its log target density is found by the first
# call (NA until then).
sampler_inits.kavro_sampler_imh <- function(s, metric, z) {
  z <- matrix(z, ncol = length(s$mode))
  Z <- imh_scaled(z, rep(1, nrow(z)))
  cbind(imh_points(s$mode, s$prop_chol, Z$Z), NA_real_,
        imh_log_proposal(Z$r2, s$df, ncol(z)))
}

# Deviates for k iterations, drawn iteration by iteration in a fixed
# order: p normals, then (for a t proposal) one chi-square, then the
# uniform of the acceptance. A run split anywhere draws the same numbers.
imh_deviates <- function(k, p, df) {
  dev <- .cpp_imh_deviates(k, p, df)
  list(z = dev$z, r = if (is.finite(df)) sqrt(df / dev$g) else rep(1, k),
       u = dev$u)
}

# The scaled deviates z r (row by row) and their squared norms, summed
# over the coefficients in order.
imh_scaled <- function(z, r) {
  Z <- z * r
  r2 <- numeric(nrow(Z))
  for (j in seq_len(ncol(Z))) r2 <- r2 + Z[, j] * Z[, j]
  list(Z = Z, r2 = r2)
}

# mode + L Z[i, ] for every row, each coordinate summed over the columns of
# the lower-triangular L in order, in one compiled pass.
imh_points <- function(mode, L, Z) .cpp_imh_points(mode, L, Z)

# The log proposal density less its constant, from the squared norm r2 of
# the scaled deviates.
imh_log_proposal <- function(r2, df, p) {
  if (is.finite(df)) -0.5 * (df + p) * log1p(r2 / df) else -0.5 * r2
}

# The log target density of every row of Th: scale times the adjusted log
# pseudo-likelihood from cpp_adjpl_batch(), less half the prior's quadratic
# form, summed over the prior precision's non-zero elements in
# column-major order.
imh_log_target <- function(target, Th) {
  lpl <- target_logpl_batch(target, Th)
  D <- Th - matrix(target$prior_mean, nrow(Th), ncol(Th), byrow = TRUE)
  # sum over the nonzero P[j, k], column by column, of
  # D[, j] * P[j, k] * D[, k], in one pass over D an entry.
  q <- .cpp_prior_quad(D, target$prior_prec)
  target$scale * lpl - 0.5 * q
}

sampler_runner.kavro_sampler_imh <- function(s, target, thin) {
  p <- length(s$mode)
  if (NCOL(target$X) != p) {
    kavro_stop(sprintf("mode has %d values but X has %d columns", p,
                       NCOL(target$X)), fun = "imh")
  }
  batch <- s$batch %||% imh_batch_size(NROW(target$X), p)
  df <- s$df
  function(state, b, n) {
    theta <- state[seq_len(p)]
    cur_lp <- state[[p + 1L]]
    cur_lq <- state[[p + 2L]]
    if (is.na(cur_lp)) {
      cur_lp <- sampler_call("imh", imh_log_target(target, matrix(theta, 1L)))
    }
    # A state given without its proposal density (kavro_chains() from
    # theta alone): z from the factor.
    if (is.na(cur_lq)) {
      z <- forwardsolve(s$prop_chol, theta - s$mode)
      cur_lq <- imh_log_proposal(sum(z * z), df, p)
    }
    # As cpp_rwm_adjpl(): a chain cannot start where its density is not
    # finite (it would never move, or take any proposal).
    if (!is.finite(cur_lp) || !is.finite(cur_lq)) {
      kavro_stop(sprintf("initial value has non-finite log %s (imh)",
                         if (is.finite(cur_lp)) "proposal density" else
                           "density"), "sampler", fun = NULL)
    }
    # The batches of proposals, their densities and the walk through them
    # in one compiled call (.cpp_imh_run()), with the arithmetic and the
    # deviates of a loop over the batches of imh_deviates(), imh_scaled(),
    # imh_points(), imh_log_target(), imh_log_proposal() and
    # .cpp_imh_walk(), bit for bit. A ratio that is not finite (a density
    # that overflowed) is a rejection, never a certain acceptance.
    run <- sampler_call("imh", target_imh_run(target, s,
                                              c(theta, cur_lp, cur_lq),
                                              b, n, thin, batch))
    runner_piece(run$draws, run$last, run$count,
                 stats = matrix(run$log_ratio, ncol = 1L,
                                dimnames = list(NULL, "log_ratio")))
  }
}

# The chain: its acceptance rate over the sampling iterations and the log
# importance ratios (target over proposal, up to a constant) of all its
# sampling proposals.
sampler_chain.kavro_sampler_imh <- function(s, at, plan, draws, stats,
                                            init) {
  accept <- if (at$iter_done >= 1L) at$n_acc / at$iter_done else NA_real_
  ratios <- unlist(lapply(stats, function(m) if (!is.null(m)) m[, 1L]),
                   use.names = FALSE)
  chain_result(draws, accept, at, plan, log_ratio = ratios)
}

# Per chain the acceptance rate, proposals and Pareto k-hat of its
# importance ratios; and k-hat of all chains' proposals together (they
# are independent draws of one proposal), the one the warning reads.
sampler_fields.kavro_sampler_imh <- function(s, runs) {
  per <- data.frame(
    accept = vapply(runs, function(r) r$accept, 0),
    proposals = vapply(runs, function(r) length(r$log_ratio), 0),
    khat = vapply(runs, function(r) pareto_khat(r$log_ratio, imh_khat_warn), 0),
    row.names = paste0("chain", seq_along(runs)))
  all <- unlist(lapply(runs, `[[`, "log_ratio"), use.names = FALSE)
  list(imh = list(df = s$df, chains = per,
                  khat = pareto_khat(all, imh_khat_warn)))
}

sampler_state_names.kavro_sampler_imh <- function(s, coefnames) {
  c(coefnames, "log_density", "log_proposal")
}

# A fresh chain's key digests its starting theta and proposal density.
sampler_key_state.kavro_sampler_imh <- function(s, init) {
  init[-(length(init) - 1L)]
}

sampler_line.kavro_sampler_imh <- function(s, fit) {
  sprintf(paste("Sampler: independence Metropolis-Hastings (%s);",
                "acceptance %s; Pareto k-hat %.2f%s"),
          if (is.finite(s$df)) sprintf("t proposal, df %g", s$df) else
            "normal proposal",
          two_decimals(fit$accept), fit$imh$khat, pilot_note(s, fit))
}

# Acceptance below this, or k-hat above imh_khat_warn, warns.
imh_accept_low <- 0.3
imh_khat_warn <- 0.7

# One warning when the proposal is a poor match for the posterior: Pareto
# k-hat of its importance ratios above 0.7 (the ratios' variance is then
# too heavy-tailed for the chain to be trusted), or acceptance below 0.3.
sampler_warn.kavro_sampler_imh <- function(s, fit, fun) {
  k <- fit$imh$khat
  acc <- mean(fit$accept)
  bad_k <- isTRUE(k > imh_khat_warn)
  bad_a <- isTRUE(acc < imh_accept_low)
  if (!bad_k && !bad_a) return(invisible())
  what <- c(if (bad_k) sprintf("a Pareto k-hat of %.2f (above %.1f)", k,
                               imh_khat_warn),
            if (bad_a) sprintf("an acceptance rate of %.2f (below %.1f)",
                               acc, imh_accept_low))
  kavro_warn(sprintf(paste("the independence sampler's proposal matches the",
                           "posterior poorly: %s"),
                     paste(what, collapse = " and ")), "convergence",
             hint = 'use sampler = "nuts"', fun = fun)
}
