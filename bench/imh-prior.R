# Two builds of Kavro against each other on whole default "imh" fits (4
# chains) of the design of bench/sim_design.R at n = 20,000, in
# interleaved rounds, each fit in a fresh process; written for the
# compiled prior quadratic form of the independence sampler (the same
# draws, less R around the passes), and used again for the chains' forked
# processes (one a core instead of one a chain). Run by hand from the
# repository root, with the two builds installed in libraries of their own:
#   KAVRO_BENCH_LIBS=before=/path/lib-a,after=/path/lib-b Rscript bench/imh-prior.R
# KAVRO_BENCH_ROUNDS (3 by default) rounds; KAVRO_BENCH_SLOPES the slopes
# ("30,60" by default), KAVRO_BENCH_CORES the cores of each fit ("2" by
# default; "1,2" runs both); the results go to KAVRO_BENCH_RAW
# (bench/imh-prior-raw.csv by default: round, slopes, build, cores, seconds
# of the whole call, of the set-up and of the chains), appended as each fit
# ends.
args <- commandArgs(TRUE)
if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages({
    library(Kavro, lib.loc = args[2])
    library(survey)
  })
  source(file.path(args[4], "sim_design.R"))
  cs <- sim_case("x", 20000, as.integer(args[3]))
  cores <- as.integer(args[5])
  # A short fit first, so that both builds' timed fits start warm.
  invisible(suppressWarnings(kavro_logit(cs$formula, design = cs$design,
    sampler = "imh", seed = 1, progress = FALSE, cores = cores, n_iter = 40,
    burn_in = 0)))
  t0 <- proc.time()[["elapsed"]]
  f <- suppressWarnings(kavro_logit(cs$formula, design = cs$design,
                                    sampler = "imh", seed = 7,
                                    progress = FALSE, cores = cores))
  cat(sprintf("RESULT %.4f %.4f %.4f\n", proc.time()[["elapsed"]] - t0,
              f$time[["set_up"]], f$time[["chains"]]))
  quit(save = "no")
}
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
script <- normalizePath(sub("^--file=", "", file_arg[1]))
here <- dirname(script)
libs <- strsplit(strsplit(Sys.getenv("KAVRO_BENCH_LIBS"), ",")[[1]], "=")
if (!length(libs)) stop("set KAVRO_BENCH_LIBS=before=/path,after=/path")
rounds <- as.integer(Sys.getenv("KAVRO_BENCH_ROUNDS", "3"))
slopes_all <- as.integer(strsplit(Sys.getenv("KAVRO_BENCH_SLOPES", "30,60"), ",")[[1]])
cores_all <- as.integer(strsplit(Sys.getenv("KAVRO_BENCH_CORES", "2"), ",")[[1]])
raw <- Sys.getenv("KAVRO_BENCH_RAW", file.path(here, "imh-prior-raw.csv"))
rscript <- file.path(R.home("bin"), "Rscript")
for (r in seq_len(rounds)) for (slopes in slopes_all) for (cores in cores_all)
    for (lib in libs) {
  out <- system2(rscript, c(shQuote(script), "--child", lib[2], slopes,
                            shQuote(here), cores), stdout = TRUE, stderr = FALSE)
  v <- strsplit(sub("^RESULT ", "", grep("^RESULT ", out, value = TRUE)), " ")[[1]]
  row <- data.frame(round = r, p_slopes = slopes, build = lib[1],
                    cores = cores, total = v[1], set_up = v[2], chains = v[3])
  utils::write.table(row, raw, sep = ",", append = file.exists(raw),
                     col.names = !file.exists(raw), row.names = FALSE,
                     quote = FALSE)
  print(row)
}
