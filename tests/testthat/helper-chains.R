chain_args <- function(m) {
  list(X = m$X, y = m$y, w = m$w, W = m$W, center = m$center,
       offset = m$offset, scale = m$scale, prior_mean = m$prior_mean,
       prior_prec = m$prior_prec, prop_chol = m$prop_chol)
}

# Tests that start R processes and kill them: not on Windows (no SIGKILL)
# and not under valgrind.
skip_if_no_child <- function() {
  skip_on_os("windows")
  skip_if(Sys.getenv("KAVRO_MEMCHECK") == "1", "KAVRO_MEMCHECK=1")
}

# Runs `code` in a fresh Rscript that sees the objects in `env` and the
# libraries of this process, for at most `timeout` seconds. Returns the exit
# status and what the script assigned to `out` (NULL when it did not end).
run_child <- function(code, env = list(), timeout = 60) {
  dir <- tempfile("kavro-child-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(env, file.path(dir, "env.rds"))
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.rds")
  writeLines(c(sprintf("list2env(readRDS(%s), globalenv())",
                       deparse(file.path(dir, "env.rds"))),
               "suppressMessages(library(Kavro))",
               code,
               sprintf("saveRDS(out, %s)", deparse(out))), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  shQuote(script), stdout = TRUE,
                                  stderr = TRUE, timeout = timeout,
                                  env = paste0("R_LIBS=", shQuote(libs))))
  status <- attr(log, "status")
  list(status = if (is.null(status)) 0L else status, log = log,
       out = if (file.exists(out)) readRDS(out))
}

# Code for the child: a checkpoint hook `hook` that sends SIGKILL to its own
# process after call `at` of the chain whose checkpoint directory is `chain`
# (of any chain when NULL), set in this process.
kill_hook_code <- function(at, chain = NULL) {
  test <- if (is.null(chain)) "TRUE" else sprintf("basename(path) == '%s'", chain)
  c(sprintf("hook <- function(path, i) if (i == %dL && %s)", at, test),
    "  tools::pskill(Sys.getpid(), tools::SIGKILL)",
    "options(kavro.checkpoint_hook = hook)")
}
