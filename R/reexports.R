# rstantools' generics, re-exported as rstanarm does, so that after
# library(Kavro) they are found without rstantools:: before them.

#' @importFrom rstantools posterior_epred
#' @export
rstantools::posterior_epred

#' @importFrom rstantools posterior_linpred
#' @export
rstantools::posterior_linpred

#' @importFrom rstantools posterior_predict
#' @export
rstantools::posterior_predict

#' @importFrom rstantools posterior_interval
#' @export
rstantools::posterior_interval

#' @importFrom rstantools prior_summary
#' @export
rstantools::prior_summary
