# The whole default call against its chains and against svyglm(), run by
# hand from the repository root:
#   KAVRO_BENCH_BEFORE=<library of the build before> Rscript bench/whole_call.R
#   KAVRO_BENCH_SMOKE=1 Rscript bench/whole_call.R   # tiny runs: checks it runs
# KAVRO_BENCH_PARTS (comma-separated, default "share,large"):
#   share  default calls (cores = 2) at n = 20,000 with p = 30 and p = 60
#          (bench/sim_design.R), this build against the one installed in
#          KAVRO_BENCH_BEFORE, in KAVRO_BENCH_ROUNDS interleaved rounds (3 by
#          default): each round runs one fresh R process a build and case,
#          which fits once to warm up and then times KAVRO_BENCH_CALLS calls
#          (5 by default). Each call's time, its chains' time
#          (fit$time[["chains"]]) and the rest, outside the chains.
#   large  10^6 x 20 (KAVRO_BENCH_LARGE_N rows): a default kavro_logit()
#          call (cores = 2) and a svyglm() call, each in a fresh process, in
#          KAVRO_BENCH_LARGE_ROUNDS rounds (2 by default), the order
#          alternating; Kavro's process also counts the passes over the rows
#          of its call (each value or gradient evaluation of the likelihood
#          at one parameter: Newton's steps, the pilot's proposals, the
#          chains' proposals or leapfrog steps) and reports them over the
#          smallest bulk or tail ESS.
# Raw: bench/whole_call-share-raw.csv, bench/whole_call-large-raw.csv.
smoke <- nzchar(Sys.getenv("KAVRO_BENCH_SMOKE"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench"
out_dir <- if (smoke) tempfile("whole") else here
dir.create(out_dir, showWarnings = FALSE)
parts <- strsplit(Sys.getenv("KAVRO_BENCH_PARTS", "share,large"), ",")[[1]]

# Runs `code` (lines of R) in a fresh Rscript with library `lib` first on
# the path; returns its standard output's lines.
run_child <- function(lib, code) {
  f <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))",
                       if (nzchar(lib)) deparse(lib) else "character(0)"),
               "suppressPackageStartupMessages({library(Kavro); library(survey)})",
               sprintf("source(%s)", deparse(file.path(here, "sim_design.R"))),
               code), f)
  on.exit(unlink(f))
  system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE)
}
numbers <- function(lines) {
  do.call(rbind, lapply(strsplit(trimws(lines), " +"), as.numeric))
}

if ("share" %in% parts) {
  before <- Sys.getenv("KAVRO_BENCH_BEFORE")
  if (!nzchar(before) && !smoke) {
    stop("KAVRO_BENCH_BEFORE must name the library of the build before")
  }
  calls <- as.integer(Sys.getenv("KAVRO_BENCH_CALLS", if (smoke) "1" else "5"))
  rounds <- as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", if (smoke) "1" else "3"))
  cases <- if (smoke) list(c(n = 2000, p = 5)) else
    list(c(n = 20000, p = 29), c(n = 20000, p = 59))
  rows <- list()
  for (r in seq_len(rounds)) for (cs in cases) {
    builds <- c(this = "", before = before)
    if (r %% 2L == 0L) builds <- rev(builds)
    for (b in names(builds)) {
      out <- run_child(builds[[b]], c(
        sprintf("case <- sim_case('sim', %d, %d)", as.integer(cs[["n"]]),
                as.integer(cs[["p"]])),
        "fit <- function(s) suppressWarnings(kavro_logit(case$formula,",
        "  design = case$design, seed = s, cores = 2L, progress = FALSE))",
        "invisible(fit(1000L))",
        sprintf("for (s in seq_len(%d)) {", calls),
        "  t0 <- proc.time()[['elapsed']]; f <- fit(s)",
        "  cat(proc.time()[['elapsed']] - t0, f$time[['set_up']],",
        "      f$time[['chains']], '\\n')",
        "}"))
      v <- numbers(out)
      rows[[length(rows) + 1L]] <- data.frame(
        build = b, round = r, n = cs[["n"]], p = cs[["p"]] + 1,
        call = seq_len(nrow(v)), seconds = v[, 1], set_up = v[, 2],
        chains = v[, 3])
      message(sprintf("round %d, p = %d, %s: %s s", r, cs[["p"]] + 1, b,
                      paste(round(v[, 1], 3), collapse = ", ")))
    }
  }
  share <- do.call(rbind, rows)
  share$outside <- share$seconds - share$chains
  utils::write.csv(share, file.path(out_dir, "whole_call-share-raw.csv"),
                   row.names = FALSE)
  for (pp in unique(share$p)) for (b in unique(share$build)) {
    d <- share[share$p == pp & share$build == b, ]
    q <- function(x) stats::quantile(x, c(0.25, 0.5, 0.75), names = FALSE)
    cat(sprintf(paste("p = %d, %s: call %.3f s (%.3f-%.3f), chains %.3f s,",
                      "outside %.3f s, outside share of the median call",
                      "%.3f, median of the calls' shares %.3f (%.3f-%.3f)\n"),
                pp, b, median(d$seconds), q(d$seconds)[1], q(d$seconds)[3],
                median(d$chains), median(d$outside),
                median(d$outside) / median(d$seconds),
                median(d$outside / d$seconds), q(d$outside / d$seconds)[1],
                q(d$outside / d$seconds)[3]))
  }
  for (pp in unique(share$p)) {
    this <- share[share$p == pp & share$build == "this", ]
    bef <- share[share$p == pp & share$build == "before", ]
    cat(sprintf("p = %d: chains this / before %.3f, call this / before %.3f\n",
                pp, median(this$chains) / median(bef$chains),
                median(this$seconds) / median(bef$seconds)))
  }
}

if ("large" %in% parts) {
  n <- as.numeric(Sys.getenv("KAVRO_BENCH_LARGE_N", if (smoke) "5000" else "1e6"))
  rounds <- as.integer(Sys.getenv("KAVRO_BENCH_LARGE_ROUNDS",
                                  if (smoke) "1" else "2"))
  make <- sprintf("case <- sim_case('sim', %d, 19)", as.integer(n))
  kavro_code <- c(make,
    # The passes: every likelihood evaluation of the call at one parameter.
    "ns <- asNamespace('Kavro'); passes <- 0",
    "count <- function(name, k) {",
    "  f <- get(name, ns); unlockBinding(name, ns)",
    "  assign(name, function(...) { passes <<- passes + k(...); f(...) }, ns)",
    "}",
    # Newton's passes run in this process, and one pass of the scores for
    # the design variance; the pilot's and the chains' proposals may run
    # on forked processes and are read from the fit.
    "count('lpl_curvature', function(...) 1)",
    "t0 <- proc.time()[['elapsed']]",
    "f <- suppressWarnings(kavro_logit(case$formula, design = case$design,",
    "  seed = 1L, cores = 2L, progress = FALSE))",
    "t <- proc.time()[['elapsed']] - t0",
    "pilot <- if (!is.null(f$pilot)) f$pilot[['proposals']] else 0",
    "chains <- if (!is.null(f$nuts)) sum(f$nuts$leapfrog) else",
    "  sum(f$imh$chains$proposals)",
    "ess <- min(f$diagnostics$ess_bulk, f$diagnostics$ess_tail)",
    "cat(t, f$time[['set_up']], f$time[['chains']], passes + 1 + pilot + chains,",
    "    ess, as.numeric(f$sampler$name == 'imh'), '\\n')")
  glm_code <- c(make,
    "t0 <- proc.time()[['elapsed']]",
    "g <- svyglm(case$formula, design = case$design, family = quasibinomial())",
    "cat(proc.time()[['elapsed']] - t0, '\\n')")
  rows <- list()
  for (r in seq_len(rounds)) {
    order <- if (r %% 2L == 1L) c("kavro", "svyglm") else c("svyglm", "kavro")
    got <- list()
    for (who in order) {
      got[[who]] <- numbers(run_child("", if (who == "kavro") kavro_code else
        glm_code))
    }
    k <- got$kavro
    rows[[r]] <- data.frame(round = r, n = n, p = 20, kavro = k[1], set_up = k[2],
                            chains = k[3], passes = k[4], min_ess = k[5],
                            imh = k[6], svyglm = got$svyglm[1])
    message(sprintf("round %d: kavro %.2f s, svyglm %.2f s", r, k[1],
                    got$svyglm[1]))
  }
  large <- do.call(rbind, rows)
  large$ratio <- large$kavro / large$svyglm
  large$passes_per_ess <- large$passes / large$min_ess
  utils::write.csv(large, file.path(out_dir, "whole_call-large-raw.csv"),
                   row.names = FALSE)
  print(large, digits = 4, row.names = FALSE)
}
