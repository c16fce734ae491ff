# Survey designs on the survey package's API school data, and small data
# sets for kavro_logit().
api_designs <- function() {
  env <- new.env()
  utils::data(api, package = "survey", envir = env)
  strat <- survey::svydesign(ids = ~1, strata = ~stype, weights = ~pw,
                             data = env$apistrat, fpc = ~fpc)
  clus <- survey::svydesign(ids = ~dnum, weights = ~pw, data = env$apiclus1,
                            fpc = ~fpc)
  list(stratified = strat, cluster = clus,
       replicate = survey::as.svrepdesign(clus),
       two_stage = survey::svydesign(ids = ~dnum + snum, fpc = ~fpc1 + fpc2,
                                     data = env$apiclus2),
       data = env)
}

small_data <- function(n = 60, seed = 3) {
  with_seed(seed, {
    d <- data.frame(x = stats::rnorm(n), z = stats::rnorm(n),
                    g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                    wt = stats::runif(n, 0.5, 2))
    d$y <- stats::rbinom(n, 1, stats::plogis(-0.3 + 0.8 * d$x - 0.5 * d$z))
    d
  })
}

# Short chains, too short to mix by the fit's own standard: its warning
# about that is expected here.
quick_fit <- function(...) {
  short_chains(kavro_logit(..., chains = 2L, burn_in = 50L, n_iter = 200L,
                           seed = 1L, progress = FALSE))
}

short_chains <- function(expr) {
  withCallingHandlers(expr, kavro_warning_convergence = function(w) {
    invokeRestart("muffleWarning")
  })
}

# The fits run R code over compiled routines that other files test under
# valgrind already; there they would only take time.
skip_under_memcheck <- function() {
  testthat::skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")),
                    "R-level fits are not run under valgrind")
}

# Runs expr with the fit's chains forked whatever the fit's size (a small
# fit runs them in the session otherwise), so that cores = 2 is tested.
forking <- function(expr) {
  old <- options(kavro.fork_size = 0)
  on.exit(options(old))
  expr
}

# Whether expr draws a picture (its PNG page well above a blank one) and
# returns invisibly.
draws_picture <- function(expr) {
  blank <- tempfile(fileext = ".png")
  drawn <- tempfile(fileext = ".png")
  on.exit(unlink(c(blank, drawn)))
  grDevices::png(blank, width = 400, height = 300)
  graphics::plot.new()
  grDevices::dev.off()
  grDevices::png(drawn, width = 400, height = 300)
  visible <- tryCatch(withVisible(expr)$visible,
                      finally = grDevices::dev.off())
  !visible && file.size(drawn) > 3 * file.size(blank)
}
