# The rank check of a model matrix: which columns are linear combinations
# of the ones before them, by qr() or, for a matrix of full rank by far,
# from the Cholesky factor of X'X without a pass of qr().

# A rank-deficient model matrix has no unique maximum: name the columns that
# are linear combinations of the ones before them.
check_rank <- function(X, fun) {
  qx <- column_rank(X)
  if (qx$rank < ncol(X)) {
    aliased <- colnames(X)[qx$pivot[(qx$rank + 1L):ncol(X)]]
    kavro_stop(sprintf(paste("the model matrix is rank deficient: %s aliased",
                             "with other columns"),
                       paste(aliased, collapse = ", ")), fun = fun)
  }
}

# The rank of X, or of its rows `rows`, and the column pivot, as qr() gives
# them. First the Cholesky factor R of X'X, summed a block of rows at a
# time: R[j, j] / sqrt((X'X)[j, j]) is the share of column j's length left
# once the columns before it are projected out, which qr() compares with
# its tolerance, 1e-7, moving the columns below it to the end. The factor
# of X'X computes a share with an error of about p eps kappa^2 in its
# square, kappa the condition number of the columns scaled to length 1
# (qr()'s error grows with kappa only): when every share is at least
# full_rank_share and that error, bounded through LAPACK's estimate of
# kappa, is below 1e-4 of the smallest share squared, qr() would find full
# rank and move nothing, and that is the answer, without qr()'s pass over
# X, several times the cost of X'X. A chain of nearly collinear columns can show
# shares of 1e-3 where qr() finds a column aliased; the bound on the
# error sends it to qr(). Otherwise (a share or bound short, or a factor
# that fails), qr() itself: more rows than `block` go through it a block at a
# time, each block stacked under the R factor of the rows before it (its
# columns put back in their own order), so that no copy of X is made.
# qr()'s rank and pivot depend on X only through X'X, which the stack
# keeps: R'R = X'X.
column_rank <- function(X, rows = NULL, block = 65536L) {
  n <- if (is.null(rows)) nrow(X) else length(rows)
  pick <- function(i) {
    X[if (is.null(rows)) i else rows[i], , drop = FALSE]
  }
  if (full_rank_by_far(X, rows, n, pick, block)) {
    return(list(rank = ncol(X), pivot = seq_len(ncol(X))))
  }
  if (n <= block) {
    qx <- qr(if (is.null(rows)) X else pick(seq_len(n)))
    return(list(rank = qx$rank, pivot = qx$pivot))
  }
  R <- NULL
  for (start in seq(1L, n, by = block)) {
    qx <- qr(rbind(R, pick(start:min(n, start + block - 1L))))
    R <- qr.R(qx)[, order(qx$pivot), drop = FALSE]
    if (start + block <= n) collect_young()
  }
  qx <- qr(R)
  list(rank = qx$rank, pivot = qx$pivot)
}

full_rank_share <- 1e-3

# Whether every column of the n rows pick() gives keeps at least
# full_rank_share of its length after the columns before it, with the
# rounding error of the factor that says so far below that (the check of
# column_rank()). X'X of all of X is one crossprod(), which copies nothing;
# that of some of its rows is summed over blocks of `block` rows, each
# block a copy.
full_rank_by_far <- function(X, rows, n, pick, block) {
  p <- ncol(X)
  if (p == 0L || n < p) return(FALSE)
  G <- if (is.null(rows)) {
    crossprod(X)
  } else if (n <= block) {
    crossprod(pick(seq_len(n)))
  } else {
    G <- matrix(0, p, p)
    for (start in seq(1L, n, by = block)) {
      G <- G + crossprod(pick(start:min(n, start + block - 1L)))
    }
    G
  }
  if (!all(is.finite(G))) return(FALSE)
  R <- tryCatch(chol(G), error = function(e) NULL)
  if (is.null(R)) return(FALSE)
  share <- diag(R) / sqrt(diag(G))
  if (!all(is.finite(share)) || min(share) < full_rank_share) return(FALSE)
  # The factor of the columns scaled to length 1, and its condition number
  # in the 2-norm, at most p times the estimated 1-norm one.
  scaled <- R / rep(sqrt(diag(G)), each = p)
  rc <- tryCatch(rcond(scaled, triangular = TRUE), error = function(e) 0)
  is.finite(rc) && rc > 0 &&
    p^3 * .Machine$double.eps / rc^2 <= 1e-4 * min(share)^2
}
