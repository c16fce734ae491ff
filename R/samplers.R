# The samplers, one object each. A sampler object is a list of class
# c("kavro_sampler_<name>", "kavro_sampler") holding its name, its label,
# its settings and, once bound to a fit's chain metric (sampler_bind()),
# what its compiled routine takes besides the target. Everything that
# differs between samplers is a method here:
#   sampler_bind(s, metric)      the settings from the chain metric (the
#                                adjusted posterior's mode and factor)
#   sampler_check(s, routine)    argument checks of kavro_target()
#   sampler_values(s)            what defines its draws, for checkpoint keys
#   sampler_inits(s, metric, z)  the chains' initial states from deviates z
#   sampler_runner(s, target, thin)  a function(state, b, n) running one
#                                call of b burn-in and n sampling iterations
#                                and returning runner_piece()
#   sampler_chain(s, at, plan, draws, stats, init)  a chain's result from
#                                its counts, the calls' draws and
#                                statistics, and its initial state
#   sampler_fields(s, runs)      the sampler's own statistics, the fit's
#                                sampler_stats (read as fit$<name>)
#   sampler_key_state(s, init)   the part of a state a checkpoint key digests
#   sampler_state_names(s, coefnames), sampler_line(s, fit),
#   sampler_warn(s, fit, fun)    the state's names, print()'s line and the
#                                warnings after the chains
# A new sampler is a new entry of `samplers` with these methods.

# The samplers kavro_logit() knows: their run lengths by default, the names
# their `control` list may hold, and how each is made from it.
samplers <- list(
  # A pilot of the independence sampler's proposals chooses between it
  # and NUTS (sampler_choose()); the run lengths are those of the sampler
  # chosen.
  auto = list(defaults = NULL,
              make = function(control, fun) auto_sampler_of(control, fun)),
  # With the fit's own metric the No-U-Turn sampler learns only its step
  # size, so a short warm-up does. Its kept iterations are set by the
  # mixing check rather than by the ESS: with tens of coefficients,
  # rank-normalised R-hat on shorter chains crosses 1.01 by chance too
  # often (bench/nuts_defaults.md).
  nuts = list(defaults = c(burn_in = 300L, n_iter = 750L, ess_target = NA),
              control = c("max_depth", "delta", "step_size"),
              make = function(control, fun) {
                nuts_sampler_of(make_nuts_control(control, fun))
              }),
  rwm = list(defaults = c(burn_in = 1000L, n_iter = 5000L, ess_target = NA),
             make = function(control, fun) {
               if (length(control)) {
                 kavro_stop(paste('control applies to sampler = "nuts",',
                                  '"imh" or "auto" only'), fun = fun)
               }
               rwm_sampler(NULL)
             }),
  # The independence sampler needs no warm-up: it runs until the chains'
  # smallest pooled bulk and tail ESS reach 1,000, n_iter at most.
  imh = list(defaults = c(burn_in = 0L, n_iter = 4000L, ess_target = 1000),
             control = c("df", "batch"),
             make = function(control, fun) {
               imh_sampler_of(make_imh_control(control, fun))
             }))

# The entry points offer the registry's samplers, "auto" (the default)
# first: their `sampler` argument defaults to its names, written out here
# so that help shows them.
formals(kavro_logit)$sampler <- names(samplers)
formals(kavro_logit_fit)$sampler <- names(samplers)

# What a runner's call returns, the one shape the chain runner reads: the
# call's kept draws (n %/% thin rows), the state after it (its width that of
# the inits), the counts to add to the chain's (a number, or a vector of
# one length for a sampler that counts several things), the per-iteration
# statistics of its kept iterations (or NULL), and what the chain carries
# to its next call besides the state (a named list, or NULL).
runner_piece <- function(draws, last, count, stats = NULL, carry = NULL) {
  list(draws = draws, last = last, count = count, stats = stats, carry = carry)
}

# The chain runner's check of a runner's call (sampler_runner()): the shape
# of runner_piece(), n_kept draws of the state's coefficients, a state as
# wide as the one it started from.
check_piece <- function(piece, width, n_kept, label) {
  ok <- is.list(piece) && is.matrix(piece$draws) &&
    nrow(piece$draws) == n_kept && is.numeric(piece$last) &&
    length(piece$last) == width && is.numeric(piece$count) &&
    (is.null(piece$carry) || is.list(piece$carry))
  if (!ok) {
    kavro_stop(sprintf(paste("the %s sampler's call returned no valid piece",
                             "of a chain"), label), "sampler", fun = NULL)
  }
  piece
}


# A control list: a list whose elements are all named among `known`;
# `unnamed`, when given, is the message for one that is not a named list.
check_control <- function(control, known, fun, unnamed = NULL) {
  named <- is.list(control) && !(length(control) && is.null(names(control)))
  if (!named && !is.null(unnamed)) kavro_stop(unnamed, fun = fun)
  if (!named || !all(names(control) %in% known)) {
    kavro_stop(sprintf("control must be a list with elements among %s",
                       paste(known, collapse = ", ")), fun = fun)
  }
}

# The run lengths from the arguments as given and the defaults of sampler
# `name` ("auto": those of "imh" until it has chosen). n_iter given without
# ess_target is a fixed length; with ess_target, or by default for the
# samplers whose default has one, n_iter is the cap of chains that stop
# together once their pooled ESS reaches the target. ess_target is NA for a
# fixed length.
run_lengths <- function(given, name, fun) {
  defaults <- samplers[[name]]$defaults %||% samplers$imh$defaults
  burn_in <- whole_number(given$burn_in %||% defaults[["burn_in"]],
                          "burn_in", 0, fun)
  n_iter <- whole_number(given$n_iter %||% defaults[["n_iter"]], "n_iter", 1,
                         fun)
  ess <- given$ess_target
  if (!is.null(ess) && !(is.numeric(ess) && length(ess) == 1L &&
                         is.finite(ess) && ess > 0)) {
    kavro_stop("ess_target must be NULL or a positive number", fun = fun)
  }
  if (is.null(ess)) {
    ess <- if (is.null(given$n_iter)) defaults[["ess_target"]] else NA
  }
  list(burn_in = burn_in, n_iter = n_iter, ess_target = as.numeric(ess))
}

check_thin <- function(n_iter, thin, fun) {
  if (n_iter < thin) {
    kavro_stop(sprintf("n_iter (%d) must be >= thin (%d) to keep any draw",
                       n_iter, thin), fun = fun)
  }
}

# `warmup` names the iterations before the kept ones in print().
new_sampler <- function(name, label, settings, warmup = "burn-in") {
  structure(c(list(name = name, label = label, warmup = warmup), settings),
            class = c(paste0("kavro_sampler_", name), "kavro_sampler"))
}

# A sampler of s's kind with `fields` given (in place where s has them,
# after its settings otherwise): bound samplers are made by it from the
# unbound ones, which stay as they were.
sampler_with <- function(s, fields) {
  settings <- unclass(s)[setdiff(names(s), c("name", "label", "warmup"))]
  for (nm in names(fields)) settings[nm] <- list(fields[[nm]])
  new_sampler(s$name, s$label, settings, s$warmup)
}

sampler_bind <- function(s, metric) UseMethod("sampler_bind")
sampler_check <- function(s, routine) UseMethod("sampler_check")
sampler_values <- function(s) UseMethod("sampler_values")
sampler_inits <- function(s, metric, z) UseMethod("sampler_inits")
sampler_runner <- function(s, target, thin) UseMethod("sampler_runner")
sampler_chain <- function(s, at, plan, draws, stats, init) {
  UseMethod("sampler_chain")
}
sampler_fields <- function(s, runs) UseMethod("sampler_fields")
sampler_state_names <- function(s, coefnames) UseMethod("sampler_state_names")
sampler_key_state <- function(s, init) UseMethod("sampler_key_state")
sampler_line <- function(s, fit) UseMethod("sampler_line")
sampler_warn <- function(s, fit, fun) UseMethod("sampler_warn")

# A call of a compiled sampler whose errors become Kavro's, of class
# "kavro_error_sampler", naming the routine.
sampler_call <- function(routine, expr) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (!grepl(routine, msg, fixed = TRUE)) {
      msg <- sprintf("%s (%s)", msg, routine)
    }
    kavro_stop(msg, "sampler", fun = NULL, cause = e)
  })
}

# The chain's kept rows, in order: the draws of every call (rwm_chain()'s
# `draws`) with the run's lengths.
chain_result <- function(draws, accept, at, plan, ...) {
  structure(list(draws = draws, accept = accept, last = at$last,
                 burn_in = plan$burn_in, thin = plan$thin, ...),
            class = "kavro_chain")
}

two_decimals <- function(v) paste(format(round(v, 2), nsmall = 2),
                                  collapse = " ")
