# Kavro's errors and warnings. Each carries a class under "kavro_error" or
# "kavro_warning", "kavro_error_<kind>" or "kavro_warning_<kind>", so that
# callers can catch one kind:
#   input       an argument or the data cannot be used as given
#   separation  the pseudo-likelihood (or a replicate's) has no finite maximum
#   design      the design does not support the adjustment or test asked for
#   convergence a mode was not found (error); the chains have not mixed
#               well enough to be trusted (warning)
#   checkpoint  a checkpoint cannot be used
#   sampler     a compiled sampler stopped (its message names it)
#   worker      a replicate refit failed on a worker (cl, or a forked core)
#   unsupported what a fit of a pseudo-likelihood has no meaning for
# rwm_chains() gathers failed chains into one "kavro_chains_error" (also a
# "kavro_error"), whose element `chains` numbers them.
# The message names the function once: "<what> in <function>", followed by
# the message of the condition that caused it (kept as the element
# `parent`) or by a hint of what to do; with fun = NULL it names none (a
# checkpoint's errors name the checkpoint). A `cause` is kept as the
# parent too, its message already in `msg`. `classes` go before the
# kind's class (rwm_chains()'s "kavro_chains_error").

kavro_condition <- function(make, family, msg, kind, fun, parent, hint,
                            ..., cause = NULL, classes = NULL) {
  msg <- paste0(msg, if (!is.null(fun)) paste(" in", fun))
  if (!is.null(parent)) msg <- paste0(msg, ": ", conditionMessage(parent))
  if (!is.null(hint)) msg <- paste0(msg, ": ", hint)
  kinds <- if (!is.null(kind)) paste0(family, "_", kind)
  cond <- make(msg, class = unique(c(classes, kinds, family)), call = NULL,
               ...)
  if (!is.null(parent)) cond$parent <- parent
  if (!is.null(cause)) cond$parent <- cause
  cond
}

kavro_stop <- function(msg, kind = "input", fun,
                       parent = NULL, hint = NULL, ...) {
  stop(kavro_condition(errorCondition, "kavro_error", msg, kind, fun, parent,
                       hint, ...))
}

kavro_warn <- function(msg, kind = "convergence", fun,
                       hint = NULL, ...) {
  warning(kavro_condition(warningCondition, "kavro_warning", msg, kind, fun,
                          NULL, hint, ...))
}

# A note the caller may silence with suppressMessages(), of class
# "kavro_message".
kavro_message <- function(msg, fun) {
  message(structure(class = c("kavro_message", "message", "condition"),
                    list(message = paste0(msg, " in ", fun), call = NULL)))
}

# Evaluates expr; an error of other code becomes Kavro's, with `msg` and the
# original as its parent. Kavro's own errors pass unchanged.
with_kavro_errors <- function(expr, msg, kind = "input", fun) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "kavro_error")) stop(e)
    kavro_stop(msg, kind, fun, parent = e)
  })
}
