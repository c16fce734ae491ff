# The leverage-corrected design variance of the score (small_sample =
# "corrected") and the Satterthwaite degrees of freedom that go with it.

# The leverage-corrected design variance of the score, for small_sample =
# "corrected", in place of the first-stage term of J: the
# Kauermann-Carroll type (type = "kc"), or the Mancl-DeRouen type
# ("md"). PSU i of stratum h (n_h PSUs, the design's count) has score
# total U_i and curvature H_i at theta_hat (one compiled pass, grouped by
# PSU); with H = sum_i H_i, d_i = U_i - mean_{k in h} U_k,
# A_i = H^-1/2 H_i H^-1/2, A_(h) = sum_{i in h} A_i and
# B_i = A_i + (I - A_(h)) / n_h (its eigenvalues capped at 0.75), the
# corrected score of PSU i is F_i d_i with
# F_i = H^1/2 (I - B_i)^-1/2 H^-1/2 ("kc"; (I - B_i)^-1 for "md"), and
#   J_1 = sum_h (1 - f_h) sum_{i in h} (F_i d_i)(F_i d_i)'.
# With equal H_i, "kc" gives svyrecvar()'s J back, and "md" n_h / (n_h - 1)
# times more. A design of several stages keeps svyrecvar()'s later-stage
# terms: J is then J_full - (its first-stage term) + J_1. Strata of one PSU
# follow options(survey.lonely.psu) as svyrecvar() does: "remove" and
# "certainty" add nothing; "adjust" takes the PSU's score uncentred with
# its own leverage; "average" scales J_1 by the number of strata over those
# with more than one PSU ("fail" has stopped in svyrecvar() before).
# Returns J, the number of PSUs whose B_i was capped, the PSUs, and per
# coefficient the Satterthwaite df of its corrected variance
# (satterthwaite_df()).
corrected_score_variance <- function(rows, data, theta_hat, J_full, fun,
                                     type = "kc") {
  strata <- rows$strata[, 1L]
  psu <- first_stage_psu(rows$cluster, rows$strata)
  first <- which(!duplicated(psu))
  G <- length(first)
  p <- ncol(data$X)
  pieces <- logit_likelihood$routines$by_group(data, unname(theta_hat),
                                               psu[rows$pos])
  U <- matrix(0, G, p)
  Hk <- array(0, c(p, p, G))
  got <- nrow(pieces$scores)
  U[seq_len(got), ] <- pieces$scores
  Hk[, , seq_len(got)] <- pieces$hessian
  st <- match(strata[first], unique(strata[first]))
  n_h <- tabulate(st)[st]
  fpc <- rows$fpc
  if (!is.null(fpc$sampsize)) n_h <- fpc$sampsize[first, 1L]
  one_minus_f <- rep(1, G)
  if (!is.null(fpc$popsize)) {
    N_h <- fpc$popsize[first, 1L]
    one_minus_f <- ifelse(N_h == Inf, 1, (N_h - n_h) / N_h)
  }
  # A PSU of the sample with no rows left in the design (a subset()
  # domain, rows dropped for missing values) scores a zero total, as
  # svyrecvar() counts it: each stratum gets its n_h PSUs back.
  absent <- pmax(0, n_h[!duplicated(st)] - tabulate(st)[unique(st)])
  U_design <- U
  if (any(absent > 0)) {
    h_of <- unique(st)
    extra <- rep(match(h_of, st), absent)
    U <- rbind(U, matrix(0, length(extra), p))
    Hk <- array(c(Hk, numeric(p * p * length(extra))),
                c(p, p, G + length(extra)))
    st <- c(st, st[extra])
    n_h <- c(n_h, n_h[extra])
    one_minus_f <- c(one_minus_f, one_minus_f[extra])
  }
  lonely <- getOption("survey.lonely.psu", "fail")
  out <- leverage_variance(U, Hk, st, n_h, one_minus_f, lonely, type,
                           fun = fun)
  one_stage <- NCOL(rows$cluster) == 1L ||
    isTRUE(getOption("survey.ultimate.cluster"))
  J <- out$J
  if (!one_stage) {
    fpc1 <- lapply(fpc[c("popsize", "sampsize")], function(m) {
      if (!is.null(m)) m[first, 1L, drop = FALSE]
    })
    J0 <- survey::svyrecvar(U_design, rows$cluster[first, 1L, drop = FALSE],
                            rows$strata[first, 1L, drop = FALSE], fpc1,
                            postStrata = NULL)
    J0 <- unclass(J0)
    attributes(J0) <- list(dim = dim(J0))
    J <- J_full - J0 + J
  }
  list(J = J, capped = out$capped, n_psu = nrow(U),
       df = satterthwaite_df(Hk, out$F, st, n_h, one_minus_f, lonely))
}

# The corrected J_1 of corrected_score_variance() from the PSUs' score
# totals U (G x p), curvatures Hk (p x p x G), strata st (1, 2, ...),
# stratum sizes n_h and factors one_minus_f = 1 - f_h (one each a PSU), with
# the F_i (p x p x G; zero for a PSU that adds nothing). Its refusal names
# `fun` (NULL: none).
leverage_variance <- function(U, Hk, st, n_h, one_minus_f, lonely = "fail",
                              type = "kc", cap = 0.75, fun = NULL) {
  G <- nrow(U)
  p <- ncol(U)
  H <- psu_sum(Hk)
  e <- eigen((H + t(H)) / 2, symmetric = TRUE)
  if (e$values[p] <= 0) {
    kavro_stop("the curvature of the PSUs is not positive definite",
               "design", fun = fun)
  }
  root <- e$vectors %*% (sqrt(e$values) * t(e$vectors))
  iroot <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  A <- array(0, c(p, p, G))
  for (i in seq_len(G)) A[, , i] <- iroot %*% Hk[, , i] %*% iroot
  lone <- n_h == 1
  d <- U
  A_h <- vector("list", max(st))
  for (h in unique(st)) {
    i <- which(st == h)
    m <- colSums(U[i, , drop = FALSE]) / length(i)
    if (!lone[i[1L]]) d[i, ] <- U[i, , drop = FALSE] - rep(m, each = length(i))
    A_h[[h]] <- psu_sum(A[, , i, drop = FALSE])
  }
  power <- if (type == "kc") -0.5 else -1
  I <- diag(p)
  J <- matrix(0, p, p)
  Fs <- array(0, c(p, p, G))
  capped <- 0L
  for (i in seq_len(G)) {
    if (one_minus_f[i] < 1e-7) next
    if (lone[i] && lonely != "adjust") next
    B <- if (lone[i]) A[, , i] else A[, , i] + (I - A_h[[st[i]]]) / n_h[i]
    eb <- eigen((B + t(B)) / 2, symmetric = TRUE)
    lam <- eb$values
    if (any(lam > cap)) capped <- capped + 1L
    lam <- pmin(pmax(lam, 0), cap)
    F <- root %*% (eb$vectors %*% ((1 - lam)^power * t(eb$vectors))) %*% iroot
    Fs[, , i] <- F
    g <- F %*% d[i, ]
    J <- J + one_minus_f[i] * tcrossprod(g)
  }
  if (lonely == "average" && any(lone)) {
    n_strata <- max(st)
    J <- J * n_strata / (n_strata - length(unique(st[lone])))
  }
  list(J = J, capped = capped, F = Fs)
}

# The sum of the p x p slices of an array, in order.
psu_sum <- function(a) {
  S <- matrix(0, dim(a)[1L], dim(a)[2L])
  for (i in seq_len(dim(a)[3L])) S <- S + a[, , i]
  S
}

# The Satterthwaite degrees of freedom of each coefficient's corrected
# variance v_j = sum_i (1 - f_h) z_i^2, z_i = e_j' H^-1 F_i d_i, under the
# working model (the U_k independent with Cov(U_k) proportional to H_k):
# to first order d_i = sum_k M_ik U_k with
# M_ik = ([i = k] - [k in h(i)] / n_h) I - C_i, C_i = (H_i - H_(h)/n_h) H^-1
# (a PSU alone in its stratum under "adjust": no centring, C_i = H_i H^-1),
# so z = sum_k u_ik' U_k, u_ik = M_ik' F_i' H^-1 e_j, and
# K_il = Cov(z_i, z_l) = sum_k u_ik' H_k u_lk; with D = diag(1 - f_h) (0
# for a PSU that adds nothing) df_j = tr(D K)^2 / tr(D K D K). With
# r_i = F_i' H^-1 e_j, b_i = C_i' r_i, P_i = H_i r_i and Q_i = H_(h) r_i
# (rows of n x p matrices R, B, P, Q),
#   K = K_b + X + X',  X = Y B',  Y = B H / 2 - P + Q / n,
# where K_b is block diagonal by stratum: diag(r_i' H_i r_i) +
# (Q / n^2 - P / n) R' - R (P / n)' within each stratum. X has rank p, so
# with W = D^1/2, ||W X W||^2 = tr((WY)'WY (WB)'WB) and
# tr((W X W)^2) = tr(((WB)'WY)^2): the traces cost O(n p^2) and the
# strata's blocks, never an n x n matrix.
satterthwaite_df <- function(Hk, Fs, st, n_h, one_minus_f, lonely = "fail") {
  p <- dim(Hk)[1L]
  G <- dim(Hk)[3L]
  H <- psu_sum(Hk)
  Hinv <- solve(H)
  lone <- n_h == 1
  D <- ifelse(one_minus_f < 1e-7 | (lone & lonely != "adjust"), 0, one_minus_f)
  H_h <- lapply(seq_len(max(st)), function(h) psu_sum(Hk[, , st == h, drop = FALSE]))
  inv_n <- ifelse(lone, 0, 1 / n_h)
  # Per PSU, p x p, column j for coefficient j: r, b, P and Q.
  R <- B <- P <- Q <- array(0, c(p, p, G))
  for (i in seq_len(G)) {
    Ri <- crossprod(Fs[, , i], Hinv)
    C <- (Hk[, , i] - H_h[[st[i]]] * inv_n[i]) %*% Hinv
    R[, , i] <- Ri
    B[, , i] <- crossprod(C, Ri)
    P[, , i] <- Hk[, , i] %*% Ri
    Q[, , i] <- H_h[[st[i]]] %*% Ri
  }
  blocks <- lapply(unique(st[!lone]), function(h) which(st == h))
  lone_i <- which(lone)
  vapply(seq_len(p), function(j) {
    slice <- function(a) matrix(a[, j, ], G, p, byrow = TRUE)
    Rj <- slice(R)
    Bj <- slice(B)
    Pj <- slice(P)
    Qj <- slice(Q)
    Y <- Bj %*% H / 2 - Pj + Qj * inv_n
    t1 <- rowSums(Rj * Pj)
    x_diag <- rowSums(Y * Bj)
    WY <- Y * sqrt(D)
    WB <- Bj * sqrt(D)
    M <- crossprod(WB, WY)
    low <- 2 * sum(crossprod(WY) * crossprod(WB)) + 2 * sum(M * t(M))
    tr <- sum(D * (t1 + 2 * x_diag))
    kb2 <- sum((D[lone_i] * t1[lone_i])^2)
    cross <- sum(D[lone_i]^2 * t1[lone_i] * x_diag[lone_i])
    for (i in blocks) {
      ni <- inv_n[i[1L]]
      Kb <- tcrossprod(Qj[i, , drop = FALSE] * ni^2 - Pj[i, , drop = FALSE] * ni,
                       Rj[i, , drop = FALSE]) -
        tcrossprod(Rj[i, , drop = FALSE], Pj[i, , drop = FALSE] * ni)
      diag(Kb) <- diag(Kb) + t1[i]
      Xb <- tcrossprod(Y[i, , drop = FALSE], Bj[i, , drop = FALSE])
      Dd <- outer(D[i], D[i])
      tr <- tr + sum(D[i] * (diag(Kb) - t1[i]))
      kb2 <- kb2 + sum(Dd * Kb * Kb)
      cross <- cross + sum(Dd * Kb * Xb)
    }
    tr2 <- kb2 + low + 4 * cross
    if (tr2 > 0) tr^2 / tr2 else NA_real_
  }, numeric(1))
}
