# The design's degrees of freedom in the posterior (small_sample): the
# setting, the corrected design variance it may take (variance.R) and the
# scale mixture of the kept draws that puts nu = df.residual into them.
#
# "none"       the adjusted posterior as it is.
# "t"          each kept draw theta is moved, with its own
#              tau ~ Gamma(nu / 2, rate nu / 2), to
#                theta' = mu_tau + L_tau L_1^-1 (theta - mu_1),
#              where C is the adjusted curvature of the likelihood at
#              theta_hat (map_curvature()), P and m the prior's precision
#              and mean, Sigma_tau = (tau C + P)^-1 with square root L_tau,
#              and mu_tau = Sigma_tau (tau C theta_hat + P m). For a
#              Gaussian likelihood and prior this is exact: theta' follows
#              the posterior whose likelihood is raised to tau, and over tau
#              the posterior of a t likelihood on nu df. A weak prior gives
#              t intervals on nu around theta_hat with the posterior's
#              scale; a strong one still dominates.
# "corrected"  J the leverage-corrected design variance of the score
#              (corrected_score_variance(), the Kauermann-Carroll type),
#              and nu the smallest of the coefficients' Satterthwaite df
#              (at most the design's), for linearisation designs without
#              post-strata or calibration; elsewhere "t" with a message.
# nu is the design's df minus p plus 1, as svyglm()'s df.residual (rows
# without a design: n - p).

small_sample_settings <- c("t", "none", "corrected")

# The degrees of freedom of a fit's design-based inference, one rule for
# every report: "residual" is the design's residual df as svyglm() has it
# (the design's df minus the coefficients plus 1; without a design the
# rows used minus the coefficients), which df.residual() and glance()
# give; "test" is the df of the design-based tests and intervals on
# cov_design (kavro_term_test(), anova(), drop1(), the intervals plot):
# the residual df, or under "corrected" its Satterthwaite nu, the df of
# its corrected cov_design.
inference_df <- function(fit, use = c("residual", "test")) {
  use <- match.arg(use)
  residual <- fit$df - dim(fit$draws)[3L] + 1
  if (use == "test" && identical(fit$small_sample$setting, "corrected")) {
    return(fit$small_sample$df)
  }
  residual
}

# Whether small_sample is the argument's default (all three settings).
is_small_sample_default <- function(small_sample) {
  length(small_sample) == 3L && is.character(small_sample) &&
    setequal(small_sample, small_sample_settings)
}

# The checked setting.
small_sample_setting <- function(small_sample, fun) {
  # The argument's default, all three settings, means its first.
  if (is_small_sample_default(small_sample)) return(small_sample[1L])
  if (!is.character(small_sample) || length(small_sample) != 1L ||
      is.na(small_sample) || !small_sample %in% small_sample_settings) {
    kavro_stop('small_sample must be "t", "none" or "corrected"', fun = fun)
  }
  small_sample
}

# The setting as it applies to these rows, nu, and the corrected J and
# cov_design when "corrected" takes them (design_covariance()'s last
# step): `dc` holds J and cov_design of the design's own variance; the
# result has the J and cov_design of the fit and small_sample (the fit's field:
# setting, asked, df = the nu of the posterior, capped, n_psu, and for
# "corrected" df_design and df_coef). `defaulted`: the setting is the
# argument's default, which a design with too few degrees of freedom for a
# t posterior turns into "none" (with a message) instead of refusing.
# `adjust` picks the hint of that refusal: the curvature adjustment itself
# needs more design df than coefficients.
small_sample_step <- function(setting, dc, mle, rows, data, fun,
                              defaulted = FALSE, adjust = "curvature") {
  coefnames <- colnames(data$X)
  p <- length(coefnames)
  nu <- rows$df - p + 1
  field <- list(setting = setting, asked = setting, df = nu,
                capped = NA_integer_, n_psu = NA_integer_)
  if (isTRUE(defaulted)) field$defaulted <- TRUE
  if (setting != "none" && !is.null(mle$separated) && isTRUE(defaulted)) {
    # The default leaves a separated fit as it is without a word: the
    # separation's own warning says what is missing.
    field$setting <- "none"
  } else if (setting != "none" && !is.null(mle$separated)) {
    kavro_message(sprintf(paste(
      'small_sample = "%s" needs the pseudo-maximum, which separation',
      "leaves undefined: the posterior is left as it is"), setting), fun = fun)
    field$setting <- "none"
  }
  if (field$setting != "none" && (!is.finite(nu) || nu < 1) &&
      isTRUE(defaulted)) {
    kavro_message(sprintf(paste(
      "the design has %g residual degrees of freedom (design df %g, %d",
      "coefficients), too few for t intervals: the posterior is left",
      'normal (small_sample = "none")'), nu, rows$df, p), fun = fun)
    field$setting <- "none"
  }
  if (field$setting == "none") return(c(dc, list(small_sample = field)))
  if (!is.finite(nu) || nu < 1) {
    # "none" alone would meet the curvature adjustment's own refusal.
    hint <- if (identical(adjust, "curvature")) {
      paste('use fewer coefficients, or small_sample = "none" with',
            'adjust = "magnitude"')
    } else {
      'use small_sample = "none", or fewer coefficients'
    }
    kavro_stop(sprintf(paste(
      'small_sample = "%s" needs at least 1 residual degree of freedom of',
      "the design, but it has %g (design df %g, %d coefficients)"), setting,
      nu, rows$df, p), "design", fun = fun, hint = hint)
  }
  # Said once the fit is made (small_sample_warn()), not before a refusal.
  if (nu <= 2) field$no_variance <- nu
  if (setting == "corrected") {
    why <- if (rows$type == "replicate") {
      "replicate designs have no PSU leverage"
    } else if (rows$type == "independent") {
      "rows without a design have no PSUs"
    } else if (!is.null(rows$variance_of)) {
      "pps and two-phase designs have no PSU leverage"
    } else if (!is.null(rows$postStrata)) {
      "its leverage correction does not cover post-stratified or calibrated designs"
    }
    if (!is.null(why)) {
      kavro_message(sprintf(paste(
        'small_sample = "corrected": %s; the posterior takes the design df',
        'alone (as "t", on %g df)'), why, nu), fun = fun)
      field$setting <- "t"
      return(c(dc, list(small_sample = field)))
    }
    cj <- with_kavro_errors(
      corrected_score_variance(rows, data, mle$theta_hat, dc$J, fun),
      "cannot compute the corrected design variance of the score", "design",
      fun = fun)
    # One nu for the posterior: the smallest coefficient's Satterthwaite
    # df, at most the design's.
    nu_c <- min(nu, cj$df, na.rm = TRUE)
    if (nu_c < 1) {
      kavro_stop(sprintf(paste(
        'small_sample = "corrected" needs at least 1 degree of freedom, but',
        "the Satterthwaite df of its corrected variance is %.3g (design",
        "residual df %g)"), nu_c, nu), "design", fun = fun,
        hint = 'use small_sample = "t"')
    }
    if (nu_c <= 2) field$no_variance <- nu_c
    field$df <- nu_c
    field$df_design <- nu
    field$df_coef <- stats::setNames(cj$df, coefnames)
    J <- (cj$J + t(cj$J)) / 2
    dimnames(J) <- dimnames(dc$J)
    field$capped <- cj$capped
    field$n_psu <- cj$n_psu
    return(list(J = J, cov_design = sandwich(mle$H, J, coefnames),
                small_sample = field))
  }
  c(dc, list(small_sample = field))
}

# The warning of a posterior with no variance (nu <= 2), once the fit is
# made.
small_sample_warn <- function(small, fun) {
  nu <- small$no_variance
  if (is.null(nu) || small$setting == "none") return(invisible())
  kavro_warn(sprintf(paste(
    "with %.3g %sdegrees of freedom the posterior of small_sample =",
    '"%s" has no variance: its sd is not a usable summary'), nu,
    if (small$setting == "corrected" && nu < small$df_design)
      "(Satterthwaite) " else "residual ", small$setting),
    "design", fun = fun, hint = "use its quantiles (confint())")
}

# One stream a chain for the mixture's tau: the second substream of the
# chain's stream (the first of chain 1's gives the starting points), so the
# chains' own draws are those of "none".
tau_streams <- function(n_chains, seed) chain_substreams(n_chains, seed, 2L)

# The chains' results `runs` with their kept draws moved by the scale
# mixture of "t" and "corrected" (nothing for "none"); drawn in the parent
# after the chains, so that cores, chunks, checkpoints and resuming change
# nothing.
small_sample_draws <- function(runs, est, target, seed) {
  small <- est$small_sample
  if (is.null(small) || small$setting == "none") return(runs)
  nu <- small$df
  streams <- tau_streams(length(runs), seed)
  mix <- mixture_map(map_curvature(est$H, est$map), target$prior_prec,
                     target$prior_mean, est$theta_hat)
  # Each chain's result with its draws moved; the chains' own draws are
  # not kept.
  lapply(seq_along(runs), function(k) {
    run <- runs[[k]]
    tau <- with_saved_rng({
      assign(".Random.seed", streams[[k]], envir = globalenv())
      stats::rgamma(nrow(run$draws), shape = nu / 2, rate = nu / 2)
    })
    structure(c(list(draws = mix(run$draws, tau)),
                unclass(run)[setdiff(names(run), "draws")]),
              class = class(run))
  })
}

# theta' = mu_tau + L_tau L_1^-1 (theta - mu_1) for draws (one a row) and
# their tau, with C = R'R and R^-T P R^-1 = V diag(lambda) V': in z = V' R
# theta the posterior at tau has precision diag(tau + lambda) and mean
# (tau a + b) / (tau + lambda), a = V' R theta_hat, b = V' R^-T P m, so one
# eigen-decomposition serves every tau (L_tau = R^-1 V diag(tau +
# lambda)^-1/2). At tau = 1 the map is the identity (to rounding).
mixture_map <- function(C, P, m, theta_hat) {
  R <- chol(C)
  Ri <- backsolve(R, diag(nrow(C)))
  Q <- crossprod(Ri, P %*% Ri)
  e <- eigen((Q + t(Q)) / 2, symmetric = TRUE)
  lam <- pmax(e$values, 0)
  V <- e$vectors
  to_z <- t(R) %*% V # row form: z = theta R' V
  from_z <- t(V) %*% t(Ri) # theta = z V' R^-T
  a <- drop(crossprod(V, R %*% theta_hat))
  b <- drop(crossprod(V, crossprod(Ri, P %*% m)))
  mean_z <- function(tau) {
    t(outer(lam, tau, "+")^-1 * (outer(a, tau) + b))
  }
  function(draws, tau) {
    z <- draws %*% to_z
    mu1 <- mean_z(1)
    z <- z - rep(drop(mu1), each = nrow(z))
    s <- sqrt(t(outer(1 + lam, rep(1, length(tau))) / outer(lam, tau, "+")))
    z <- z * s + mean_z(tau)
    out <- z %*% from_z
    dimnames(out) <- dimnames(draws)
    out
  }
}

# The print line of the setting: nu, and what "corrected" corrected.
small_sample_line <- function(x) {
  s <- x$small_sample
  if (is.null(s)) return("Small sample: none")
  what <- switch(s$setting,
    none = sprintf("none (normal posterior; residual design df %g)", s$df),
    t = if (identical(x$design_kind, "independent")) {
      sprintf("t on n - p = %g df (rows used minus coefficients)", s$df)
    } else {
      sprintf("t on %g residual design df", s$df)
    },
    corrected = sprintf(paste("corrected (leverage-corrected J, %d of %d PSUs",
                              "capped), t on %s"), s$capped, s$n_psu,
                        if (s$df < s$df_design) {
                          sprintf(paste("%.3g df (Satterthwaite; design",
                                        "residual df %g)"), s$df, s$df_design)
                        } else {
                          sprintf(paste("%g residual design df (the",
                                        "Satterthwaite df are more)"), s$df)
                        }))
  if (!identical(s$asked, s$setting)) {
    what <- if (isTRUE(s$defaulted)) {
      sprintf('%s (the default, "%s", does not apply here)', what, s$asked)
    } else {
      sprintf('%s (small_sample = "%s" asked)', what, s$asked)
    }
  }
  paste("Small sample:", what)
}
