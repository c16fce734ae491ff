# The shapes of a target's pieces, checked once in kavro_target() against
# the design matrix: the compiled routines read the first n or p values of
# a longer vector and the first p^2 of a larger matrix, so a piece of the
# wrong size would give another posterior in silence.

# X has n rows and p columns: y and w need n values; center, offset and
# prior_mean p; W and prior_prec are p x p; the sampler's own pieces as
# sampler_check_shape() says. Errors name the argument and `routine`.
check_target_shapes <- function(X, y, w, W, center, offset, prior_mean,
                                prior_prec, sampler, routine) {
  n <- nrow(X)
  p <- ncol(X)
  for (name in c("y", "w")) {
    v <- get(name)
    if (length(v) != n) {
      kavro_stop(sprintf("%s has %d elements but X has %d rows", name,
                         length(v), n), fun = routine)
    }
  }
  vectors <- list(center = center, offset = offset, prior_mean = prior_mean)
  for (name in names(vectors)) {
    check_length_p(vectors[[name]], name, p, routine)
  }
  check_square_p(W, "W", p, routine)
  check_square_p(prior_prec, "prior_prec", p, routine)
  sampler_check_shape(sampler, p, routine)
  invisible()
}

check_length_p <- function(v, name, p, routine) {
  if (length(v) != p) {
    kavro_stop(sprintf("%s has %d elements but X has %d columns", name,
                       length(v), p), fun = routine)
  }
}

check_square_p <- function(M, name, p, routine) {
  if (!identical(as.integer(dim(M)), c(p, p))) {
    kavro_stop(sprintf("%s is %s but must be %d x %d, as X has %d columns",
                       name, paste(dim(M), collapse = " x "), p, p, p),
               fun = routine)
  }
}

# The sampler's pieces against the p columns of X.
sampler_check_shape <- function(s, p, routine) {
  UseMethod("sampler_check_shape")
}

sampler_check_shape.kavro_sampler_rwm <- function(s, p, routine) {
  check_square_p(s$prop_chol, "prop_chol", p, routine)
}

sampler_check_shape.kavro_sampler_imh <- function(s, p, routine) {
  check_length_p(s$mode, "mode", p, routine)
  check_square_p(s$prop_chol, "prop_chol", p, routine)
}

sampler_check_shape.kavro_sampler_nuts <- function(s, p, routine) {
  check_length_p(s$mode, "mode", p, routine)
  check_square_p(s$metric_chol, "metric_chol", p, routine)
}

sampler_check_shape.kavro_sampler_auto <- function(s, p, routine) {
  sampler_check_shape(s$imh, p, routine)
  sampler_check_shape(s$nuts, p, routine)
}
