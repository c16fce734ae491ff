# Argument lists of valid calls, to be spoiled one argument at a time.
valid_args <- function() {
  m <- make_model(20, 3, seed = 7)
  nm <- make_nuts_model(20, 3, seed = 7)
  list(
    cpp_logpl = list(X = m$X, y = m$y, w = m$w, theta = c(0.1, 0.2, 0.3)),
    cpp_adjpl_batch = list(X = m$X, y = m$y, w = m$w, thetas = matrix(0.1, 2, 3),
                           W = m$W, center = m$center, offset = m$offset,
                           compute_grad = TRUE),
    cpp_rwm_adjpl = list(X = m$X, y = m$y, w = m$w, W = m$W, center = m$center,
                         offset = m$offset, scale = m$scale,
                         prior_mean = m$prior_mean, prior_prec = m$prior_prec,
                         init = m$init, prop_chol = m$prop_chol, burn_in = 3L,
                         n_iter = 6L, thin = 2L),
    cpp_nuts_adjpl = list(X = m$X, y = m$y, w = m$w, W = m$W, center = m$center,
                          offset = m$offset, scale = m$scale,
                          prior_mean = m$prior_mean, prior_prec = m$prior_prec,
                          mode = nm$mode, metric_chol = nm$metric_chol,
                          state = nuts_state(numeric(3), 0.5),
                          control = nuts_control, burn_in = 3L, n_iter = 6L,
                          thin = 2L))
}

test_that("bad lengths and counts are R errors naming argument and routine", {
  base <- valid_args()
  short <- function(x) x[-1]
  at <- function(i, v) function(x) replace(x, i, v)
  cases <- list(
    list("cpp_logpl", "y", short, "y has 19 elements but X has 20 rows in cpp_logpl"),
    list("cpp_logpl", "w", short, "w has 19 elements but X has 20 rows in cpp_logpl"),
    list("cpp_logpl", "theta", short, "theta has 2 elements but X has 3 columns in cpp_logpl"),
    list("cpp_adjpl_batch", "y", short, "y has 19 elements but X has 20 rows in cpp_adjpl_batch"),
    list("cpp_adjpl_batch", "w", short, "w has 19 elements but X has 20 rows in cpp_adjpl_batch"),
    list("cpp_adjpl_batch", "center", short, "center has 2 elements but X has 3 columns in cpp_adjpl_batch"),
    list("cpp_adjpl_batch", "offset", short, "offset has 2 elements but X has 3 columns in cpp_adjpl_batch"),
    list("cpp_rwm_adjpl", "y", short, "y has 19 elements but X has 20 rows in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "w", short, "w has 19 elements but X has 20 rows in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "W", function(x) matrix(0, 2, 4),
         "W has 8 elements but needs 9, as X has 3 columns, in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "center", short, "center has 2 elements but X has 3 columns in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "offset", short, "offset has 2 elements but X has 3 columns in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "prior_mean", short, "prior_mean has 2 elements but X has 3 columns in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "prior_prec", function(x) matrix(0, 2, 2),
         "prior_prec has 4 elements but needs 9, as X has 3 columns, in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "prop_chol", function(x) matrix(0, 1, 8),
         "prop_chol has 8 elements but needs 9, as X has 3 columns, in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "init", short, "init has 2 elements but X has 3 columns in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "init", function(x) c(x, 0), "init has 4 elements but X has 3 columns in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "n_iter", function(x) -1L, "n_iter is -1 but must be >= 0 in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "n_iter", function(x) NA_integer_, "n_iter is NA but must be a count >= 0 in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "burn_in", function(x) -2L, "burn_in is -2 but must be >= 0 in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "burn_in", function(x) NA_integer_, "burn_in is NA but must be a count >= 0 in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "burn_in", function(x) .Machine$integer.max,
         "burn_in + n_iter is 2147483653, more than 2147483647 iterations, in cpp_rwm_adjpl"),
    list("cpp_rwm_adjpl", "scale", function(x) c(1, 2), "Expecting a single value: [extent=2]."),
    list("cpp_rwm_adjpl", "thin", function(x) integer(), "Expecting a single value: [extent=0]."),
    # cpp_nuts_adjpl takes its run lengths as numbers and refuses what is
    # not a whole number in range, where cpp_rwm_adjpl truncates.
    list("cpp_nuts_adjpl", "n_iter", function(x) 2.7,
         "n_iter is 2.7 but must be a whole number in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "burn_in", function(x) 1.5,
         "burn_in is 1.5 but must be a whole number in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "thin", function(x) 2.5,
         "thin is 2.5 but must be a whole number in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "thin", function(x) 0L,
         "thin is 0 but must be >= 1 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "thin", function(x) -2,
         "thin is -2 but must be >= 1 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "thin", function(x) NA_integer_,
         "thin is NA but must be a whole number >= 1 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "burn_in", function(x) -1,
         "burn_in is -1 but must be >= 0 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "burn_in", function(x) NaN,
         "burn_in is NaN but must be a whole number >= 0 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "n_iter", function(x) 2^31,
         "n_iter is 2147483648, too large: at most 2147483647 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "burn_in", function(x) Inf,
         "burn_in is Inf, too large: at most 2147483647 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "burn_in", function(x) 2^31 - 1,
         "burn_in + n_iter is 2147483653, more than 2147483647 iterations, in cpp_nuts_adjpl"),
    # The step size's range, in the state (x is 3 values here).
    list("cpp_nuts_adjpl", "state", at(5, log(1e-9)),
         "log_eps (state[5]) is -20.7232658369464 but must be between log(1e-8) and log(1e3) in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(5, log(1e308)),
         "log_eps (state[5]) is 709.196208642166 but must be between log(1e-8) and log(1e3) in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(6, Inf),
         "log_eps_bar (state[6]) is Inf but must be between log(1e-8) and log(1e3) in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(6, log(2e3)),
         "log_eps_bar (state[6]) is 7.60090245954208 but must be between log(1e-8) and log(1e3) in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(8, log(1e5)),
         "mu (state[8]) is 11.5129254649702 but must be between log(1e-8) and log(1e4) in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(8, -Inf),
         "mu (state[8]) is -Inf but must be between log(1e-8) and log(1e4) in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(9, -1),
         "accept_sum (state[9]) is -1 but must be finite and >= 0 in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "state", at(9, NA),
         "accept_sum (state[9]) is NA but must be finite and >= 0 in cpp_nuts_adjpl"),
    # The metric factor: its diagonal positive and finite, finite below it.
    list("cpp_nuts_adjpl", "metric_chol", at(5, 0),
         "metric_chol[2, 2] is 0 but the diagonal of metric_chol must be positive and finite in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "metric_chol", at(1, -0.4),
         "metric_chol[1, 1] is -0.4 but the diagonal of metric_chol must be positive and finite in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "metric_chol", at(9, Inf),
         "metric_chol[3, 3] is Inf but the diagonal of metric_chol must be positive and finite in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "metric_chol", at(3, NaN),
         "metric_chol[3, 1] is NaN but the entries of metric_chol below the diagonal must be finite in cpp_nuts_adjpl"),
    # A start whose density is not finite names the input that makes it so.
    list("cpp_nuts_adjpl", "state", at(2, Inf),
         "the log density at the initial state is not finite, as x (state[2]) is Inf, in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "mode", at(3, NaN),
         "the log density at the initial state is not finite, as mode[3] is NaN, in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "X", at(23, -Inf),
         "the log density at the initial state is not finite, as X[3, 2] is -Inf, in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "w", at(4, NaN),
         "the log density at the initial state is not finite, as w[4] is NaN, in cpp_nuts_adjpl"),
    list("cpp_nuts_adjpl", "prior_prec", at(2, Inf),
         "the log density at the initial state is not finite, as prior_prec[2, 1] is Inf, in cpp_nuts_adjpl"),
    # Every input finite, the density not: the value is given.
    list("cpp_nuts_adjpl", "state", at(1, 1e300),
         "the log density at the initial state is NaN in cpp_nuts_adjpl"),
    # cpp_rwm_adjpl keeps its message.
    list("cpp_rwm_adjpl", "init", at(2, NaN), "initial value has non-finite log density")
  )
  call_all <- function() {
    set.seed(1)
    lapply(names(base), function(r) do.call(raw_call, c(r, unname(base[[r]]))))
  }
  want <- call_all()
  set.seed(99)
  before <- get_seed()
  for (k in cases) {
    args <- base[[k[[1]]]]
    args[[k[[2]]]] <- k[[3]](args[[k[[2]]]])
    err <- tryCatch(do.call(raw_call, c(k[[1]], unname(args))), error = identity)
    expect_identical(conditionMessage(err), k[[4]], label = paste(k[[1]], k[[2]]))
    expect_identical(get_seed(), before, label = paste(k[[1]], k[[2]]))
  }
  # The routines keep no state: valid calls still return what they did.
  expect_identical(call_all(), want)
})

test_that("the R functions reject wrong types with their own messages", {
  base <- valid_args()
  cases <- list(list("cpp_logpl", "X", 1:3, "X must be a numeric matrix in cpp_logpl"),
                list("cpp_logpl", "y", letters, "y must be a numeric vector in cpp_logpl"),
                list("cpp_adjpl_batch", "thetas", list(1), "thetas must be a numeric matrix in cpp_adjpl_batch"),
                list("cpp_adjpl_batch", "compute_grad", c(TRUE, FALSE),
                     "compute_grad must be a single number in cpp_adjpl_batch"),
                list("cpp_rwm_adjpl", "prop_chol", "a", "prop_chol must be a numeric matrix in cpp_rwm_adjpl"),
                list("cpp_rwm_adjpl", "n_iter", NULL, "n_iter must be a single number in cpp_rwm_adjpl"))
  for (k in cases) {
    args <- base[[k[[1]]]]
    args[k[[2]]] <- list(k[[3]])
    expect_error(do.call(k[[1]], args), k[[4]], fixed = TRUE, label = k[[2]])
  }
})

test_that("a result too large to allocate is an R error that holds nothing", {
  m <- make_model(20, 50, seed = 3)
  huge <- function(X) {
    cpp_rwm_adjpl(X, m$y, m$w, m$W, m$center, m$offset, 1, m$prior_mean,
                  m$prior_prec, m$init, m$prop_chol, 0L, 2e9L, 1L)
  }
  expect_error(huge(m$X), "cannot allocate")
  used <- function() { gc(); sum(gc()[, 2]) }
  start <- used()
  for (k in 1:5) {
    # A fresh 40 MB design each time: if a failed call kept it protected,
    # R's memory would grow by that much per call.
    big <- matrix(as.double(k), 1e5, 50)
    m$y <- m$w <- rep(1, 1e5)
    try(huge(big), silent = TRUE)
    rm(big)
  }
  m$y <- m$w <- rep(1, 20)
  expect_lt(used() - start, 20)
  expect_same_chain(make_model(20, 3, seed = 1), 2L, 6L, 1L)
})

# The messages a bad argument may end in, by family: the frame's conversions,
# then the routines' own checks.
error_families <- c(
  "^Not compatible with requested type: \\[type=[A-Za-z]+; target=(double|integer|logical)\\]\\.$",
  "^Not a matrix\\.$",
  "^Expecting a single value: \\[extent=[0-9]+\\]\\.$",
  "^dimension mismatch in cpp_adjpl_batch$",
  "^[A-Za-z_]+ has [0-9]+ elements but X has [0-9]+ (rows|columns) in cpp_[a-z_]+$",
  "^[A-Za-z_]+ has [0-9]+ elements but needs [0-9]+, as X has [0-9]+ columns, in cpp_(rwm|nuts)_adjpl$",
  "^(burn_in|n_iter) is (NA but must be a count >= 0|-[0-9]+ but must be >= 0) in cpp_rwm_adjpl$",
  "^initial value has non-finite log density$",
  # cpp_nuts_adjpl's own.
  "^control has [0-9]+ elements but needs 5 in cpp_nuts_adjpl$",
  "^[a-z_]+ \\(control\\[[1-5]\\]\\) is [^ ]+ but must be [^ ].* in cpp_nuts_adjpl$",
  "^[A-Za-z_]+ \\(state\\[[0-9]+\\](, warm-up iterations done)?\\) is [^ ]+ but must be [^ ].* in cpp_nuts_adjpl$",
  "^metric_chol\\[[0-9]+, [0-9]+\\] is [^ ]+ but the (diagonal|entries) of metric_chol .* in cpp_nuts_adjpl$",
  "^(burn_in|n_iter|thin) is [^ ]+( but must be (a whole number|>= [01]|a whole number >= [01])|, too large: at most 2147483647) in cpp_nuts_adjpl$",
  "^the log density at the initial state is (not finite, as .+ is [^ ]+,|-Inf|NaN) in cpp_nuts_adjpl$",
  "^the gradient of the log density at the initial state is not finite in cpp_nuts_adjpl$")

# What the frame makes of a count or a flag that it accepted.
as_count <- function(x) suppressWarnings(as.integer(x))
as_flag <- function(x) {
  v <- suppressWarnings(as.logical(if (is.raw(x)) as.integer(x) else x))
  is.na(v) || v
}

# What is wrong with a result for the arguments that produced it, or NULL.
result_problem <- function(res, routine, args) {
  p <- ncol(args[[1]])
  ok <- if (routine == "cpp_logpl") {
    is.double(res) && length(res) == 1L && is.null(attributes(res))
  } else if (routine == "cpp_adjpl_batch") {
    K <- nrow(args[[4]])
    identical(names(res), c("logpl", "grad")) && is.double(res$logpl) &&
      length(res$logpl) == K && is.null(attributes(res$logpl)) &&
      identical(dim(res$grad), if (as_flag(args[[8]])) c(K, p) else c(0L, 0L))
  } else if (routine == "cpp_nuts_adjpl") {
    # Run lengths that were not whole numbers in range were refused.
    n_keep <- as_count(args[[15]]) %/% as_count(args[[16]])
    n_iter <- as_count(args[[15]])
    accept_ok <- if (n_iter == 0L) identical(res$accept, NA_real_) else
      is.double(res$accept) && length(res$accept) == 1L &&
        res$accept >= 0 && res$accept <= 1
    identical(names(res), c("draws", "stats", "accept", "step_size", "totals",
                            "last")) &&
      identical(dim(res$draws), c(n_keep, p)) &&
      identical(dim(res$stats), c(n_keep, 5L)) && accept_ok &&
      is.double(res$last) && length(res$last) == p + 6L &&
      res$step_size >= 1e-8 && res$step_size <= 1e3
  } else {
    thin <- as_count(args[[14]])
    thin <- if (is.na(thin) || thin < 1L) 1L else thin
    n_iter <- as_count(args[[13]])
    accept_ok <- if (n_iter == 0L) identical(res$accept, NA_real_) else
      is.double(res$accept) && length(res$accept) == 1L &&
        res$accept >= 0 && res$accept <= 1
    identical(names(res), c("draws", "accept", "last")) &&
      identical(dim(res$draws), c(n_iter %/% thin, p)) && accept_ok &&
      is.double(res$last) && length(res$last) == p
  }
  if (!isTRUE(ok)) "a result of the wrong shape"
}

test_that("random wrong arguments end in a well-formed result or a known error", {
  pool <- list(NULL, list(1, 2), "a", sum, NA, NaN, Inf, -1L, 0L, 2L, 2.7,
               TRUE, numeric(), 1:3, c(1, -1), as.raw(1:4), complex(real = 1:2),
               matrix(1, 0, 0), matrix(0.5, 3, 2), matrix(1L, 2, 2),
               matrix(1, 2, 3), matrix(NaN, 3, 3), diag(3), matrix(1, 20, 3))
  set.seed(123)
  base <- valid_args()
  outcomes <- character()
  problems <- character()
  for (r in names(base)) {
    for (k in 1:300) {
      args <- base[[r]]
      spoil <- sample(length(args), sample(1:3, 1))
      for (j in spoil) args[j] <- list(pool[[sample(length(pool), 1)]])
      # Keep run lengths small: the point is the shapes, not long chains.
      if (r %in% c("cpp_rwm_adjpl", "cpp_nuts_adjpl")) {
        for (cnt in c("burn_in", "n_iter")) {
          if (is.numeric(args[[cnt]]) && length(args[[cnt]]) == 1 &&
              !is.na(args[[cnt]]) && args[[cnt]] > 20) args[[cnt]] <- 20L
        }
      }
      before <- get_seed()
      res <- tryCatch(suppressWarnings(do.call(raw_call, c(r, unname(args)))),
                      error = identity)
      problem <- if (inherits(res, "error")) {
        msg <- conditionMessage(res)
        n_families <- sum(vapply(error_families, grepl, logical(1), x = msg))
        if (n_families != 1L) {
          paste("an error of no known family:", msg)
        } else if (grepl(" in cpp_", msg, fixed = TRUE) &&
                   !endsWith(msg, paste0(" in ", r))) {
          paste("an error naming another routine:", msg)
        } else if (!identical(class(res)[-1], c("C++Error", "error", "condition"))) {
          paste("an error of class", paste(class(res), collapse = "/"))
        } else if (!identical(get_seed(), before)) {
          # Every check comes before the first deviate.
          "an error after deviates were drawn"
        }
      } else {
        result_problem(res, r, args)
      }
      outcomes <- c(outcomes, if (inherits(res, "error")) "error" else "result")
      if (!is.null(problem)) {
        problems <- c(problems, sprintf("%s case %d (spoiling %s): %s", r, k,
                                        paste(names(args)[spoil], collapse = ", "),
                                        problem))
      }
    }
  }
  expect_identical(problems, character())
  expect_setequal(unique(outcomes), c("error", "result"))
})

test_that("the routines survive a collection at every allocation", {
  skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")) && !nzchar(Sys.getenv("KAVRO_GCTORTURE")),
          "slow under memory tools")
  base <- valid_args()
  want <- lapply(names(base), function(r) {
    set.seed(5)
    do.call(raw_call, c(r, unname(base[[r]])))
  })
  gctorture(TRUE)
  got <- lapply(names(base), function(r) {
    set.seed(5)
    do.call(raw_call, c(r, unname(base[[r]])))
  })
  err <- tryCatch(raw_call("cpp_logpl", base$cpp_logpl$X, 1, 1, 1), error = identity)
  gctorture(FALSE)
  expect_identical(got, want)
  expect_s3_class(err, "Rcpp::exception")
})

test_that("the R runners take every count as a whole number in range", {
  skip_under_memcheck()
  m <- make_model(20, 2, seed = 2)
  d <- small_data()
  base <- list(
    rwm_chain = c(chain_args(m), list(init = m$init, burn_in = 2L,
                                      n_iter = 4L, progress = FALSE)),
    rwm_chains = c(chain_args(m), list(inits = matrix(0, 2, 2), burn_in = 2L,
                                       n_iter = 4L, seed = 1, progress = FALSE)),
    kavro_logit = list(formula = y ~ x, data = d, sampler = "rwm",
                       chains = 2L, burn_in = 20L, n_iter = 40L, seed = 1L,
                       progress = FALSE))
  # A value of 2^31 or more is too large (not NA); every other value out of
  # range is named with the argument and the routine.
  big <- list(2^31, 1e10)
  out <- list(NA, NA_integer_, 0, -1, 1.5, Inf)
  cases <- list(
    list("rwm_chain", "thin", c(big, out)),
    list("rwm_chain", "burn_in", c(big, NA, -1, 2.5)),
    list("rwm_chain", "n_iter", c(big, NA, -1, 2.5)),
    list("rwm_chain", "chunk", c(big, out)),
    list("rwm_chains", "thin", c(big, out)),
    list("rwm_chains", "burn_in", big),
    list("rwm_chains", "n_iter", big),
    list("rwm_chains", "chunk", c(big, out)),
    list("rwm_chains", "cores", c(big, out)),
    list("kavro_logit", "thin", c(big, out)),
    list("kavro_logit", "burn_in", big),
    list("kavro_logit", "n_iter", big),
    list("kavro_logit", "chains", big),
    list("kavro_logit", "cores", big))
  for (k in cases) {
    for (v in k[[3]]) {
      args <- base[[k[[1]]]]
      args[[k[[2]]]] <- v
      label <- sprintf("%s(%s = %s)", k[[1]], k[[2]], format(v))
      err <- tryCatch(short_chains(do.call(k[[1]], args)), error = identity)
      expect_s3_class(err, "kavro_error_input")
      if (!inherits(err, "error")) next
      msg <- conditionMessage(err)
      expect_match(msg, sprintf("^%s .* in %s", k[[2]], k[[1]]), label = label)
      if (is.numeric(v) && is.finite(v) && v >= 2^31) {
        expect_match(msg, "too large", fixed = TRUE, label = label)
        expect_no_match(msg, "NA", fixed = TRUE, label = label)
      }
    }
  }
})

test_that("kavro_logit names the weights and objects it cannot use", {
  skip_under_memcheck()
  d <- small_data(600)
  design <- function(prob = NULL, rep_na = NULL) {
    des <- survey::svydesign(ids = ~1, weights = ~wt, data = d)
    if (!is.null(prob)) des$prob[prob[[1]]] <- prob[[2]]
    if (!is.null(rep_na)) {
      des <- survey::as.svrepdesign(des, type = "bootstrap", replicates = 20,
                                    compress = FALSE)
      des$repweights[rep_na, 3] <- NA
    }
    des
  }
  run <- function(...) {
    short_chains(kavro_logit(..., sampler = "rwm", chains = 2L, burn_in = 20L,
                             n_iter = 40L, seed = 1L, progress = FALSE))
  }
  # Each case: the call, then what its message must say.
  cases <- list(
    negative_one = list(quote(run(y ~ x, design = design(list(3, -0.5)))),
                        c("negative", "(^|[^0-9])1 (of [0-9]+ )?rows?\\b")),
    negative_two = list(quote(run(y ~ x, design = design(list(c(3, 8), -2)))),
                        c("negative", "(^|[^0-9])2 (of [0-9]+ )?rows\\b")),
    prob_na = list(quote(run(y ~ x, design = design(list(c(5, 6), NA)))),
                   c("weights?", "missing|NA", "(^|[^0-9])2 (of [0-9]+ )?rows\\b")),
    repweight_na = list(quote(run(y ~ x, design = design(rep_na = 7))),
                        c("replicate weights?", "missing|NA",
                          "(^|[^0-9])1 (of [0-9]+ )?(rows?|values?)\\b")),
    formula_missing = list(quote(run(fmla_not_defined, data = d)),
                           "object 'fmla_not_defined' not found"))
  for (name in names(cases)) {
    err <- tryCatch(eval(cases[[name]][[1]]), error = identity)
    expect_s3_class(err, "kavro_error_input")
    if (!inherits(err, "error")) next
    msg <- conditionMessage(err)
    for (pattern in cases[[name]][[2]]) expect_match(msg, pattern, label = name)
    expect_no_match(msg, "TRUE/FALSE", fixed = TRUE, label = name)
    expect_match(msg, " in kavro_logit", fixed = TRUE, label = name)
  }
})

test_that("kavro_target refuses pieces of the wrong shape, naming them and its caller", {
  m <- make_model(20, 3, seed = 7)
  base <- c(chain_args(m)[c("X", "y", "w", "W", "center", "offset", "scale",
                            "prior_mean", "prior_prec")],
            list(sampler = kavro_rwm(m$prop_chol)))
  L <- diag(0.2, 3)
  # Each case: the argument, its value, the words of the message.
  cases <- list(
    list("y", m$y[-1], "y has 19 elements but X has 20 rows"),
    list("y", c(m$y, 1), "y has 21 elements but X has 20 rows"),
    list("w", m$w[-1], "w has 19 elements but X has 20 rows"),
    list("W", diag(4), "W is 4 x 4 but must be 3 x 3, as X has 3 columns"),
    list("W", matrix(0, 9, 1), "W is 9 x 1 but must be 3 x 3, as X has 3 columns"),
    list("prior_prec", diag(4), "prior_prec is 4 x 4 but must be 3 x 3, as X has 3 columns"),
    list("center", numeric(2), "center has 2 elements but X has 3 columns"),
    list("offset", numeric(4), "offset has 4 elements but X has 3 columns"),
    list("prior_mean", 0, "prior_mean has 1 elements but X has 3 columns"),
    list("sampler", kavro_rwm(diag(0.1, 4)),
         "prop_chol is 4 x 4 but must be 3 x 3, as X has 3 columns"),
    list("sampler", kavro_imh(c(0, 0), diag(0.2, 2)),
         "mode has 2 elements but X has 3 columns"),
    list("sampler", kavro_nuts(numeric(3), diag(0.2, 4)),
         "metric_chol is 4 x 4 but must be 3 x 3, as X has 3 columns"))
  for (k in cases) {
    args <- base
    args[k[[1]]] <- list(k[[2]])
    expect_error(do.call(kavro_target, args), paste(k[[3]], "in kavro_target"),
                 fixed = TRUE, class = "kavro_error_input", label = k[[3]])
  }
  # Under the chain runners the routine named is theirs.
  args <- c(chain_args(m), list(init = m$init, burn_in = 2L, n_iter = 4L,
                                progress = FALSE))
  args$W <- diag(4)
  expect_error(do.call(rwm_chain, args), "W is 4 x 4 but must be 3 x 3, as X has 3 columns in rwm_chain",
               fixed = TRUE, class = "kavro_error_input")
})

test_that("a random-walk factor that is not finite is refused by name", {
  m <- make_model(20, 3, seed = 7)
  for (bad in c(NA, Inf, NaN)) {
    L <- m$prop_chol
    L[3, 2] <- bad
    args <- c(chain_args(m), list(burn_in = 2L, n_iter = 4L, progress = FALSE))
    args$prop_chol <- L
    calls <- list(
      kavro_rwm = quote(kavro_rwm(L)),
      rwm_chain = quote(do.call(rwm_chain, c(args, list(init = m$init)))),
      rwm_chains = quote(do.call(rwm_chains, c(args, list(inits = rbind(m$init),
                                                         seed = 1L)))))
    for (fun in names(calls)) {
      expect_error(eval(calls[[fun]]),
                   paste("prop_chol must be finite on and below its diagonal",
                         ".* in", fun),
                   class = "kavro_error_input", label = paste(fun, bad))
    }
  }
})
