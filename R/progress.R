# A text progress bar, for the chains run in this process.

# A text progress bar over `total` iterations, closed when the caller
# returns. Returns tick(n), which moves it on by n iterations.
progress_ticker <- function(total) {
  bar <- utils::txtProgressBar(min = 0, max = max(1, total), style = 3)
  do.call(on.exit, list(substitute(close(b), list(b = bar)), add = TRUE),
          envir = parent.frame())
  done <- 0
  function(n) {
    done <<- done + n
    utils::setTxtProgressBar(bar, done)
  }
}
