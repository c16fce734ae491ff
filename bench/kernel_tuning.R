# Kernel tuning measurements: cpp_logpl of the installed Kavro against an
# earlier build of it and against the hardware floors, and the sampler
# against MCMClogit, all timed in one process in interleaved rounds (this
# machine drifts by up to 2x over minutes, so only ratios taken within a
# round count).
#
#   KAVRO_OLD_SO=/path/to/old/Kavro.so Rscript bench/kernel_tuning.R [out.md]
#
# KAVRO_OLD_SO (optional) is the shared object of an earlier install; its
# entry points are looked up by name, so it is loaded under another name
# next to the installed package. Without it only the current build is
# timed. KAVRO_TUNING_ROUNDS sets the rounds (default 7);
# KAVRO_TUNING_SECTIONS=kernel or =sampler runs one section only.
args <- commandArgs(TRUE)
out_file <- if (length(args)) args[1] else ""
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
suppressMessages(library(Kavro))
source(file.path(here, "timing.R"))
progress <- function(...) message(...)
rounds <- as.integer(Sys.getenv("KAVRO_TUNING_ROUNDS", "7"))
sections <- strsplit(Sys.getenv("KAVRO_TUNING_SECTIONS", "kernel,sampler"), ",")[[1]]
target_s <- 0.1

## Floors, as bench/run.R builds them ----------------------------------------
build_dir <- tempfile("tuning")
dir.create(build_dir)
r_cmd <- shQuote(file.path(R.home("bin"), "R"))
writeLines("PKG_CPPFLAGS = -DKAVRO_BENCH_HARDWARE", file.path(build_dir, "Makevars"))
writeLines("CXXFLAGS = -O3 -march=native", file.path(build_dir, "hw.mk"))
writeLines(sprintf('#include "%s"', file.path(here, "floors.cpp")),
           file.path(build_dir, "floors_hw.cpp"))
status <- system(sprintf("cd %s && R_MAKEVARS_USER=%s %s CMD SHLIB -o floors_hw.so floors_hw.cpp >/dev/null 2>&1",
                         shQuote(build_dir), shQuote(file.path(build_dir, "hw.mk")), r_cmd))
if (status != 0) stop("building the floors failed", call. = FALSE)
hw <- dyn.load(file.path(build_dir, "floors_hw.so"))
clock_sym <- getNativeSymbolInfo("bench_clock", hw)
exp_log1p_sym <- getNativeSymbolInfo("floor_exp_log1p", hw)
read_sym <- getNativeSymbolInfo("floor_read", hw)
now <- function() .Call(clock_sym)
timed <- function(expr_fun) function(m) {
  t0 <- now()
  expr_fun(m)
  now() - t0
}

## The earlier build ---------------------------------------------------------
old_so <- Sys.getenv("KAVRO_OLD_SO")
old <- NULL
if (nzchar(old_so)) {
  copy <- file.path(build_dir, "KavroOld.so")
  file.copy(old_so, copy)
  dll <- dyn.load(copy)
  old <- list(logpl = getNativeSymbolInfo("_Kavro_cpp_logpl", dll),
              rwm = getNativeSymbolInfo("_Kavro_cpp_rwm_adjpl", dll))
}
ns <- asNamespace("Kavro")
cpp_logpl <- get(".cpp_logpl", ns)
cpp_rwm <- get(".cpp_rwm_adjpl", ns)

med <- function(x) stats::median(x)
spr <- function(x) sprintf("%.2f [%.2f, %.2f]", med(x), min(x), max(x))

## cpp_logpl against the floors ----------------------------------------------
rows <- list()
grid <- if ("kernel" %in% sections) expand.grid(p = c(5, 20, 100), n = c(1e3, 1e5, 1e6)) else
  data.frame(p = numeric(), n = numeric())
for (k in seq_len(nrow(grid))) {
  n <- grid$n[k]; p <- grid$p[k]
  progress("cpp_logpl n = ", n, ", p = ", p)
  d <- simulate(n, p)
  eta <- drop(d$X %*% d$beta)
  fs <- list(kernel = timed(function(m) for (i in seq_len(m)) cpp_logpl(d$X, d$y, d$w, d$beta)))
  if (!is.null(old)) {
    stopifnot(identical(.Call(old$logpl, d$X, d$y, d$w, d$beta), cpp_logpl(d$X, d$y, d$w, d$beta)))
    fs$old <- timed(function(m) for (i in seq_len(m)) .Call(old$logpl, d$X, d$y, d$w, d$beta))
  }
  fs$exp_log1p <- function(m) .Call(exp_log1p_sym, eta, as.integer(m))
  fs$read <- function(m) .Call(read_sym, d$X, d$y, d$w, as.integer(m))
  res <- race(fs, target_s, rounds, setup_factor = 5, m_max = 1e5)
  t <- res$per_iter * 1e9 / n  # ns per row
  mx <- pmax(t[, "exp_log1p"], t[, "read"])
  sm <- t[, "exp_log1p"] + t[, "read"]
  row <- data.frame(n = format(n, big.mark = ",", scientific = FALSE), p = p,
                    exp_log1p = sprintf("%.2f", med(t[, "exp_log1p"])),
                    read = sprintf("%.2f", med(t[, "read"])),
                    kernel = sprintf("%.2f", med(t[, "kernel"])),
                    over_max = spr(t[, "kernel"] / mx), over_sum = spr(t[, "kernel"] / sm))
  if (!is.null(old)) {
    row$old <- sprintf("%.2f", med(t[, "old"]))
    row$old_over_max <- spr(t[, "old"] / mx)
    row$new_over_old <- spr(t[, "kernel"] / t[, "old"])
  }
  rows[[length(rows) + 1L]] <- row
}
kernel_table <- if (length(rows)) do.call(rbind, rows) else NULL

## The sampler at n = 10,000, p = 10 -----------------------------------------
samp <- NULL
ratios <- character()
if ("sampler" %in% sections) {
progress("sampler n = 10,000, p = 10")
d <- simulate(1e4, 10)
p <- d$p
sp <- sampler_problem(d)
I <- sp$I; zero <- sp$zero; prior_prec <- sp$prior_prec; L <- sp$L
cov <- sp$cov
init <- sp$init
fs <- list(kavro = timed(function(m) cpp_rwm(d$X, d$y, d$w, I, zero, zero, 1, zero,
                                              prior_prec, init, L, 0L, m, 1L)))
if (!is.null(old)) {
  fs$old <- timed(function(m) .Call(old$rwm, d$X, d$y, d$w, I, zero, zero, 1, zero,
                                    prior_prec, init, L, 0L, as.integer(m), 1L))
}
# One kernel evaluation and p normal deviates, from R: an upper bound of
# the sampler's floor (it includes one .Call per evaluation).
fs$kernel_plus_norm <- timed(function(m) for (i in seq_len(m)) {
  rnorm(p)
  cpp_logpl(d$X, d$y, d$w, init)
})
if (requireNamespace("MCMCpack", quietly = TRUE)) {
  dat <- data.frame(y = d$y, d$X)
  form <- stats::as.formula(paste("y ~ 0 +", paste(names(dat)[-1], collapse = " + ")))
  fs$MCMClogit <- timed(function(m) suppressWarnings(MCMCpack::MCMClogit(
    form, data = dat, burnin = 0, mcmc = m, thin = 1, tune = 1,
    V = cov * (2.38^2 / p), b0 = 0, B0 = 0.01, beta.start = init, verbose = 0)))
}
res <- race(fs, 0.2, rounds, setup_factor = 10, m_max = 1e5)
t <- res$per_iter * 1e6
samp <- data.frame(contender = colnames(t), us_per_iter = sprintf("%.1f", apply(t, 2, med)),
                   min = sprintf("%.1f", apply(t, 2, min)), max = sprintf("%.1f", apply(t, 2, max)))
ratios <- c(kavro_over_kernel_plus_norm = spr(t[, "kavro"] / t[, "kernel_plus_norm"]))
if ("MCMClogit" %in% colnames(t)) ratios["MCMClogit_over_kavro"] <- spr(t[, "MCMClogit"] / t[, "kavro"])
if (!is.null(old)) ratios["kavro_over_old"] <- spr(t[, "kavro"] / t[, "old"])
if (!is.null(old) && "MCMClogit" %in% colnames(t)) ratios["MCMClogit_over_old"] <- spr(t[, "MCMClogit"] / t[, "old"])
}

md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
lines <- sprintf("Run %s, %d interleaved rounds.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), rounds)
if (!is.null(kernel_table))
  lines <- c(lines, "", "cpp_logpl, ns per row (medians; ratios: median [smallest, largest round]):", "",
             md_table(kernel_table))
if (!is.null(samp))
  lines <- c(lines, "", "Sampler, n = 10,000, p = 10, microseconds per iteration:", "",
             md_table(samp), "", paste0("- ", names(ratios), ": ", ratios))
writeLines(lines)
if (nzchar(out_file)) writeLines(lines, out_file)
