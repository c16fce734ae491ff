# Memory: a run whose draws this machine could not hold is refused before
# it starts, and the loops over blocks of rows free each block's copies.

# The draws are held in memory: refuse a run whose draws could not be.
# Draws of 64 MB or less fit any machine R runs on; only larger ones ask
# the system (a read of /proc/meminfo, a sizeable share of a small fit).
check_draws_size <- function(chains, n_keep, p, fun) {
  bytes <- 8 * as.numeric(chains) * n_keep * p
  if (bytes <= 2^26) return(invisible())
  avail <- physical_memory()
  if (bytes > min(avail, 2^52)) {
    kavro_stop(sprintf(paste(
      "the draws would need %s (%d chains x %.0f kept draws x %d",
      "coefficients, 8 bytes each), more than this machine's %s"),
      format_bytes(bytes), chains, n_keep, p, format_bytes(avail)),
      fun = fun, hint = "use fewer iterations (n_iter) or a larger thin")
  }
}

# Total physical memory in bytes where the system tells it, else Inf.
physical_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE),
                   error = function(e) character(0), warning = function(w) {
                     character(0)
                   })
  kb <- suppressWarnings(as.numeric(sub("^MemTotal:\\s+([0-9]+) kB$", "\\1",
                                        info)))
  if (length(kb) == 1L && is.finite(kb)) kb * 1024 else Inf
}

format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("unknown memory")
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  k <- max(1L, min(length(units), floor(log(bytes, 1024)) + 1L))
  sprintf("%.3g %s", bytes / 1024^(k - 1L), units[k])
}

# A collection of the young generation, about a millisecond in a fresh
# session and more in one that holds a large heap: a loop over blocks of
# rows calls it between blocks, so that a block's copies are freed before
# the next is made. R would otherwise let them pile up to a fraction of the
# whole heap (the data included) before it collects.
collect_young <- function() invisible(gc(full = FALSE))
