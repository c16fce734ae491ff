# A scalar-loop reference of cpp_nuts_adjpl: the same trajectories, the
# same deviates in the same order (rnorm(1) and runif(1) are norm_rand()
# and unif_rand()), the same floating-point operations. The log
# pseudo-likelihood and its gradient come from cpp_adjpl_batch, which
# test-batch.R checks against ref_batch, at the map in x formed here by
# scalar loops.

nuts_control <- c(max_depth = 10, delta = 0.8, gamma = 0.05, t0 = 10,
                  kappa = 0.75)

# A fresh chain at x0 with initial step size eps0, no accept statistics
# summed yet.
nuts_state <- function(x0, eps0) {
  c(x0, 0, log(eps0), log(eps0), 0, log(10 * eps0), 0)
}

# make_model() plus the sampler's coordinates: a mode away from zero and a
# metric factor with entries below its diagonal and NaN above it, so that a
# read of the upper triangle spoils the chain.
make_nuts_model <- function(n, p, seed = 1) {
  m <- make_model(n, p, seed = seed)
  extra <- with_seed(seed + 100, list(mode = rnorm(p, sd = 0.2),
                                      low = rnorm(p * (p - 1) / 2, sd = 0.05)))
  L <- diag(0.4, p)
  L[lower.tri(L)] <- extra$low
  L[upper.tri(L)] <- NaN
  m$mode <- extra$mode
  m$metric_chol <- L
  m
}

run_nuts <- function(m, state, burn_in, n_iter, thin = 1L,
                     control = nuts_control) {
  cpp_nuts_adjpl(m$X, m$y, m$w, m$W, m$center, m$offset, m$scale,
                 m$prior_mean, m$prior_prec, m$mode, m$metric_chol, state,
                 control, burn_in, n_iter, thin)
}

# W_x(j, k) = sum_{l >= k} W(j, l) L(l, k) from +0.0, l ascending, and
# offset_x = offset + W (mode - center) by the adjustment map.
ref_nuts_target <- function(m) {
  p <- ncol(m$X)
  L <- m$metric_chol
  W_x <- matrix(0, p, p)
  for (k in seq_len(p)) {
    for (j in seq_len(p)) {
      a <- 0
      for (l in k:p) a <- a + m$W[j + (l - 1) * p] * L[l + (k - 1) * p]
      W_x[j, k] <- a
    }
  }
  c(m, list(p = p, W_x = W_x,
            offset_x = ref_adjust(m$mode, m$W, m$center, m$offset)))
}

# theta_j = mode_j + sum_{k <= j} L(j, k) x_k, from mode_j.
ref_theta <- function(x, tg) {
  p <- tg$p
  theta <- numeric(p)
  for (j in seq_len(p)) {
    a <- tg$mode[j]
    for (k in seq_len(j)) a <- a + tg$metric_chol[j + (k - 1) * p] * x[k]
    theta[j] <- a
  }
  theta
}

# Log density in x and its gradient.
ref_nuts_density <- function(x, tg) {
  p <- tg$p
  b <- cpp_adjpl_batch(tg$X, tg$y, tg$w, matrix(x, 1, p), tg$W_x, numeric(p),
                       tg$offset_x, TRUE)
  lp <- b$logpl * tg$scale
  g <- b$grad[1, ] * tg$scale
  if (p > 0) {
    d <- ref_theta(x, tg) - tg$prior_mean
    s <- numeric(p)
    q <- 0
    for (j in seq_len(p)) {
      a <- 0
      for (k in seq_len(p)) a <- a + tg$prior_prec[j + (k - 1) * p] * d[k]
      s[j] <- a
      q <- q + a * d[j]
    }
    lp <- lp + q * -0.5
    for (k in seq_len(p)) {
      a <- 0
      for (j in k:p) a <- a + tg$metric_chol[j + (k - 1) * p] * s[j]
      g[k] <- g[k] - a
    }
  }
  list(lp = lp, g = g)
}

ref_dot <- function(a, b) {
  s <- 0
  for (k in seq_along(a)) s <- s + a[k] * b[k]
  s
}

ref_no_u_turn <- function(mom_minus, mom_plus, rho) {
  ref_dot(mom_plus, rho) > 0 && ref_dot(mom_minus, rho) > 0
}

ref_lse <- function(a, b) {
  if (a > b) a + log1p(exp(b - a)) else b + log1p(exp(a - b))
}

ref_nuts <- function(m, state, burn_in, n_iter, thin = 1L,
                     control = nuts_control) {
  tg <- ref_nuts_target(m)
  p <- tg$p
  max_depth <- control[[1]]
  delta <- control[[2]]
  gamma <- control[[3]]
  t0 <- control[[4]]
  kappa <- control[[5]]
  thin1 <- if (thin >= 1) thin else 1L
  n_keep <- n_iter %/% thin1
  ad <- state[p + 1:5]  # m, log_eps, log_eps_bar, H_bar, mu
  acc_chain <- state[p + 6]  # the chain's accept sum, continued
  x <- state[seq_len(p)]
  clamp <- function(v) min(max(v, log(1e-8)), log(1e3))
  ld <- ref_nuts_density(x, tg)
  if (!is.finite(ld$lp) || !all(is.finite(ld$g))) {
    stop("initial value has non-finite log density")
  }
  cur <- list(x = x, g = ld$g, lp = ld$lp, H = NA_real_)
  kinetic <- function(mom) ref_dot(mom, mom) * 0.5

  # The iteration's bookkeeping, and z, the end being extended.
  H0 <- 0
  n_leapfrog <- 0L
  sum_accept <- 0
  divergent <- FALSE
  z <- NULL

  leapfrog <- function(h) {
    half <- h * 0.5
    z$mom <<- z$mom + half * z$g
    z$x <<- z$x + h * z$mom
    ld <- ref_nuts_density(z$x, tg)
    z$lp <<- ld$lp
    z$g <<- ld$g
    z$mom <<- z$mom + half * z$g
  }

  # NULL for a subtree that diverged or turned.
  build <- function(depth, h) {
    if (depth == 0) {
      leapfrog(h)
      n_leapfrog <<- n_leapfrog + 1L
      H <- kinetic(z$mom) - z$lp
      if (!is.finite(z$lp) || !all(is.finite(z$g)) || !isTRUE(H - H0 <= 1000)) {
        divergent <<- TRUE
        return(NULL)
      }
      w <- H0 - H
      sum_accept <<- sum_accept + (if (w > 0) 1 else exp(w))
      return(list(prop = list(x = z$x, g = z$g, lp = z$lp, H = H), lw = w,
                  rho = z$mom, beg = z$mom, end = z$mom))
    }
    left <- build(depth - 1, h)
    if (is.null(left)) return(NULL)
    right <- build(depth - 1, h)
    if (is.null(right)) return(NULL)
    lw <- ref_lse(left$lw, right$lw)
    prop <- if (runif(1) < exp(right$lw - lw)) right$prop else left$prop
    rho <- left$rho + right$rho
    go <- ref_no_u_turn(left$beg, right$end, rho) &&
      ref_no_u_turn(left$beg, right$beg, left$rho + right$beg) &&
      ref_no_u_turn(left$end, right$end, right$rho + left$end)
    if (!go) return(NULL)
    list(prop = prop, lw = lw, rho = rho, beg = left$beg, end = right$end)
  }

  transition <- function(eps) {
    mom0 <- numeric(p)
    for (k in seq_len(p)) mom0[k] <- rnorm(1)
    H0 <<- kinetic(mom0) - cur$lp
    cur$H <<- H0
    fwd <- bck <- list(x = cur$x, mom = mom0, g = cur$g, lp = cur$lp)
    rho <- mom0
    lw <- 0
    depth <- 0L
    n_leapfrog <<- 0L
    sum_accept <<- 0
    divergent <<- FALSE
    while (depth < max_depth) {
      forward <- runif(1) > 0.5
      z <<- if (forward) fwd else bck
      old_end <- z$mom
      sub <- build(depth, if (forward) eps else -eps)
      if (forward) fwd <- z else bck <- z
      if (is.null(sub)) break
      depth <- depth + 1L
      if (runif(1) < exp(sub$lw - lw)) cur <<- sub$prop
      lw <- ref_lse(lw, sub$lw)
      if (forward) {
        rho_bck <- rho; rho_fwd <- sub$rho; p_bf <- old_end; p_fb <- sub$beg
      } else {
        rho_bck <- sub$rho; rho_fwd <- rho; p_bf <- sub$beg; p_fb <- old_end
      }
      rho <- rho_bck + rho_fwd
      go <- ref_no_u_turn(bck$mom, fwd$mom, rho) &&
        ref_no_u_turn(bck$mom, p_fb, rho_bck + p_fb) &&
        ref_no_u_turn(p_bf, fwd$mom, rho_fwd + p_bf)
      if (!go) break
    }
    c(sum_accept / n_leapfrog, depth, n_leapfrog, divergent, cur$H)
  }

  for (it in seq_len(burn_in)) {
    alpha <- transition(exp(ad[2]))[1]
    ad[1] <- ad[1] + 1
    eta <- 1 / (ad[1] + t0)
    ad[4] <- (1 - eta) * ad[4] + eta * (delta - alpha)
    ad[2] <- clamp(ad[5] - ad[4] * sqrt(ad[1]) / gamma)
    x_eta <- exp(-kappa * log(ad[1]))
    ad[3] <- clamp((1 - x_eta) * ad[3] + x_eta * ad[2])
  }
  eps <- exp(ad[3])
  draws <- matrix(0, n_keep, p)
  stats <- matrix(0, n_keep, 5, dimnames = list(NULL, c(
    "accept_stat", "depth", "n_leapfrog", "divergent", "energy")))
  acc <- 0
  totals <- c(0, 0, 0)
  keep <- 0L
  for (it in seq_len(n_iter)) {
    st <- transition(eps)
    acc <- acc + st[1]
    acc_chain <- acc_chain + st[1]
    totals <- totals + c(st[4], st[2] >= max_depth, st[3])
    if (it %% thin1 == 0 && keep < n_keep) {
      keep <- keep + 1L
      draws[keep, ] <- ref_theta(cur$x, tg)
      stats[keep, ] <- st
    }
  }
  list(draws = draws, stats = stats,
       accept = if (n_iter >= 1) acc / n_iter else NA_real_,
       step_size = eps, totals = totals, last = c(cur$x, ad, acc_chain))
}

# Runs the compiled sampler and the reference from the same seed and
# checks everything they return and the generator's state after.
expect_same_nuts <- function(m, state, burn_in, n_iter, thin = 1L,
                             control = nuts_control, label = NULL) {
  set.seed(42)
  got <- run_nuts(m, state, burn_in, n_iter, thin, control)
  seed_got <- get_seed()
  set.seed(42)
  want <- ref_nuts(m, state, burn_in, n_iter, thin, control)
  expect_identical(got, want, label = label)
  expect_identical(seed_got, get_seed(), label = label)
  invisible(got)
}
