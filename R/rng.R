# Random numbers: one "L'Ecuyer-CMRG" stream per chain from one seed, and
# the caller's generator saved and put back around everything that draws.

# One stream per chain: the first from set.seed(seed), each further one the
# next stream of the one before. Normal deviates by inversion whatever the
# caller's kind: it keeps no state outside .Random.seed (Box-Muller does),
# so chunks and checkpoints stay exact.
chain_streams <- function(n_chains, seed) {
  with_saved_rng({
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    set.seed(seed)
    s <- get(".Random.seed", envir = globalenv())
    out <- vector("list", n_chains)
    for (k in seq_len(n_chains)) {
      out[[k]] <- s
      s <- parallel::nextRNGStream(s)
    }
    out
  })
}

# Evaluates expr and puts the caller's generator kind and state back.
with_saved_rng <- function(expr) {
  kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    # Putting back sample.kind = "Rounding" warns each time; the caller
    # chose it, so it is put back quietly.
    suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
    if (had_seed) {
      assign(".Random.seed", seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  expr
}

# Standard normal deviates for the starting points, n_chains x p, drawn
# from a stream of `seed` of their own, so that they do not move the
# caller's generator and differ from every chain's stream. Chain k's row
# comes k-th, so it does not depend on how many chains there are.
start_deviates <- function(n_chains, p, seed) {
  s <- chain_substreams(1L, seed, 1L)[[1L]]
  with_saved_rng({
    # The stream's first element sets the generator kinds as well.
    assign(".Random.seed", s, envir = globalenv())
    matrix(stats::rnorm(n_chains * p), n_chains, p, byrow = TRUE)
  })
}

# Substream j of each chain's stream, for draws made outside the chains:
# j = 1 (of chain 1) the starting points, j = 2 the small-sample mixture's
# tau, j = 3 (of chain 1) the pilot of sampler = "auto". Each use has its
# own, so none moves another's draws.
chain_substreams <- function(n_chains, seed, j) {
  lapply(chain_streams(n_chains, seed), function(s) {
    for (k in seq_len(j)) s <- parallel::nextRNGSubStream(s)
    s
  })
}

# A seed for a run drawn from the caller's generator when none is given,
# and a function that puts the generator back as it was before the draw:
# a call refused after drawing leaves the caller's generator untouched.
draw_seed <- function(seed) {
  if (!is.null(seed)) return(list(seed = seed, undo = function() invisible()))
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  before <- if (had_seed) get(".Random.seed", envir = globalenv())
  list(seed = sample.int(.Machine$integer.max, 1L), undo = function() {
    if (had_seed) {
      assign(".Random.seed", before, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
}
