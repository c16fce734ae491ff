# Forked workers that ask for it (parent_watch()) die with their parent,
# even one killed by SIGKILL, which gives it no chance to stop them.

# Whether process `pid` still runs: a zombie (dead, not yet reaped by its
# new parent) counts as dead.
process_alive <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(FALSE)
  line <- tryCatch(readLines(stat, warn = FALSE), error = function(e) "")
  if (!length(line) || !nzchar(line[1L])) return(FALSE)
  # The state follows the command name, which is in parentheses.
  state <- strsplit(sub("^.*\\) ", "", line[1L]), " ")[[1L]][1L]
  !identical(state, "Z")
}

# Runs the R code `lines` as a script in `dir` in a fresh Rscript that
# sees this process's libraries, with `dir` set in it; its exit status.
run_parent <- function(dir, lines, timeout) {
  script <- file.path(dir, "parent.R")
  writeLines(c("suppressMessages(library(Kavro))",
               sprintf("dir <- %s", deparse(dir)), lines), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = FALSE,
    stderr = FALSE, timeout = timeout, env = paste0("R_LIBS=", shQuote(libs))))
  as.integer(status)
}

# Whether each of `pids` still runs after waiting up to `seconds` for all
# to end.
alive_after <- function(pids, seconds = 5) {
  deadline <- proc.time()[["elapsed"]] + seconds
  while (any(vapply(pids, process_alive, NA)) &&
         proc.time()[["elapsed"]] < deadline) {
    Sys.sleep(0.05)
  }
  vapply(pids, process_alive, NA)
}

test_that("forked workers that watch their parent die when it is killed", {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"), "Linux only")
  skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")), "forks under memory tools")
  dir <- tempfile("kavro-death-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # The parent forks two workers that watch it and one that does not (the
  # control: it must outlive the parent, or the test could not tell), waits
  # until each has said who it is, then kills itself with SIGKILL.
  status <- run_parent(dir, c(
    "parent <- Sys.getpid()",
    "say <- function(name, ...) {",
    "  tmp <- file.path(dir, paste0(name, '.tmp'))",
    "  writeLines(as.character(c(...)), tmp)",
    "  file.rename(tmp, file.path(dir, name))",
    "}",
    "for (i in 1:2) parallel::mcparallel({",
    # Its own pid is not its parent's: FALSE, as when the parent died first.
    "  wrong <- Kavro:::parent_watch(Sys.getpid())",
    "  watched <- Kavro:::parent_watch(parent)",
    "  say(paste0('worker-', i), as.character(Sys.getpid()), watched, wrong)",
    "  Sys.sleep(60)",
    "})",
    "parallel::mcparallel({ say('control', Sys.getpid()); Sys.sleep(60) })",
    "names <- c('worker-1', 'worker-2', 'control')",
    "for (k in 1:300) {",
    "  if (all(file.exists(file.path(dir, names)))) break",
    "  Sys.sleep(0.1)",
    "}",
    "tools::pskill(parent, tools::SIGKILL)"), timeout = 60)
  expect_identical(status, 137L)
  workers <- lapply(file.path(dir, c("worker-1", "worker-2")), readLines)
  control <- as.integer(readLines(file.path(dir, "control")))
  on.exit(if (process_alive(control)) tools::pskill(control, tools::SIGKILL),
          add = TRUE)
  pids <- vapply(workers, function(w) as.integer(w[1L]), 1L)
  for (w in workers) expect_identical(w[2:3], c("TRUE", "FALSE"))
  expect_identical(alive_after(pids, 5), c(FALSE, FALSE))
  expect_true(process_alive(control))
})

test_that("parent_watch() takes a process id only", {
  for (bad in list(0, -1, 1.5, NA_real_, 2^31)) {
    expect_error(Kavro:::parent_watch(bad),
                 "parent_pid is .* but must be a process id \\(a whole number >= 1\\) in cpp_parent_watch")
  }
})

test_that("a fit's forked chains end when the fit's process is killed", {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"), "Linux only")
  skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")), "forks under memory tools")
  dir <- tempfile("kavro-death-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # 20,000 rows, two chains on two forked processes; each worker says who
  # it is at every save of its checkpoint, and once both have, one of them
  # kills the fit's process with SIGKILL.
  status <- run_parent(dir, c(
    "parent <- Sys.getpid()",
    "set.seed(1)",
    "d <- data.frame(x = rnorm(20000), z = rnorm(20000))",
    "d$y <- rbinom(20000, 1, plogis(0.3 * d$x - 0.2 * d$z))",
    "hook <- function(path, i) {",
    "  writeLines('', file.path(dir, paste0('worker-', Sys.getpid())))",
    "  if (i >= 3L && length(list.files(dir, '^worker-')) >= 2L)",
    "    tools::pskill(parent, tools::SIGKILL)",
    "}",
    "options(kavro.checkpoint_hook = hook, kavro.fork_size = 0)",
    "fit <- kavro_logit(y ~ x + z, data = d, chains = 2L, cores = 2L,",
    "                   burn_in = 300L, n_iter = 20000L, seed = 1L,",
    "                   progress = FALSE,",
    "                   checkpoint = file.path(dir, 'checkpoint'))"),
    timeout = 120)
  expect_identical(status, 137L)
  pids <- as.integer(sub("^worker-", "", list.files(dir, "^worker-")))
  expect_length(pids, 2L)
  on.exit(for (pid in pids) if (process_alive(pid)) {
    tools::pskill(pid, tools::SIGKILL)
  }, add = TRUE)
  expect_identical(alive_after(pids, 5), c(FALSE, FALSE))
})

test_that("the forked processes of the auto pilot end when the fit's process is killed", {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"), "Linux only")
  skip_if(nzchar(Sys.getenv("KAVRO_MEMCHECK")), "forks under memory tools")
  dir <- tempfile("kavro-death-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set.seed(3)
  X <- cbind(1, rnorm(40))
  y <- rbinom(40, 1, 0.5) * 1
  s <- kavro_imh(c(0, 0), diag(0.3, 2))
  auto <- structure(list(imh = s, nuts = kavro_nuts(c(0, 0), diag(0.3, 2))),
                    class = c("kavro_sampler_auto", "kavro_sampler"))
  target <- kavro_target(X, y, rep(1, 40), diag(2), c(0, 0), c(0, 0), 1,
                         c(0, 0), diag(0.01, 2), s)
  saveRDS(list(auto = auto, target = target), file.path(dir, "in.rds"))
  # A pilot of 40 rows forked on two processes; each, as it evaluates its
  # first proposals, says who it is, kills the fit's process and would say
  # so again 3 s later, which a process that dies with its parent never
  # does. The tracer stands in for a slow evaluation; it runs in the
  # namespace, where `dir` would be base::dir.
  status <- run_parent(dir, c(
    "kill_me <- Sys.getpid()",
    "input <- readRDS(file.path(dir, 'in.rds'))",
    "options(kavro.auto_fork_size = 0)",
    "trace('imh_log_target', where = asNamespace('Kavro'), print = FALSE,",
    "      tracer = quote(if (Sys.getpid() != kill_me) {",
    sprintf("        me <- file.path(%s, paste0('worker-', Sys.getpid()))",
            deparse(dir)),
    "        if (!file.exists(me)) {",
    "          writeLines('', me)",
    "          tools::pskill(kill_me, tools::SIGKILL)",
    "          Sys.sleep(3)",
    "          writeLines('', paste0(me, '-survived'))",
    "        }",
    "      }))",
    "evalq(sampler_choose(input$auto, function(s) input$target, 1L, 2L),",
    "      list(input = input), asNamespace('Kavro'))"),
    timeout = 60)
  expect_identical(status, 137L)
  pids <- as.integer(sub("^worker-", "",
                         list.files(dir, "^worker-[0-9]+$")))
  expect_gte(length(pids), 1L)
  on.exit(for (pid in pids) if (process_alive(pid)) {
    tools::pskill(pid, tools::SIGKILL)
  }, add = TRUE)
  expect_false(any(alive_after(pids, 5)))
  expect_length(list.files(dir, "-survived$"), 0L)
})
