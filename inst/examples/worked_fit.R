# A Bayesian logistic regression from start to finish on simulated data:
# mode and Hessian from cpp_adjpl_batch(), four chains of cpp_rwm_adjpl() in
# parallel, diagnostics from coda, and trace and density plots.
#
#   Rscript worked_fit.R [plot.png]
library(Kavro)

args <- commandArgs(trailingOnly = TRUE)
plot_path <- if (length(args) >= 1L) args[[1L]] else "kavro-example.png"

set.seed(2026)
n <- 5000L
beta <- c(-0.5, 0.8, -0.4, 0.3, 0, 0.6)
p <- length(beta)
X <- cbind(1, matrix(rnorm(n * (p - 1L)), n))
colnames(X) <- c("(Intercept)", paste0("x", seq_len(p - 1L)))
y <- rbinom(n, 1, plogis(drop(X %*% beta)))

cores <- if (.Platform$OS.type == "windows") 1L else min(4L, parallel::detectCores())
started <- proc.time()[["elapsed"]]
fit <- rwm_fit(X, y, n_chains = 4L, burn_in = 2000L, n_iter = 10000L,
               thin = 5L, seed = 1L, cores = cores)
elapsed <- proc.time()[["elapsed"]] - started

ref <- summary(glm(y ~ X - 1, family = binomial()))$coefficients
draws <- do.call(rbind, lapply(fit$chains, `[[`, "draws"))
chains <- as_mcmc(fit$chains, names = colnames(X))
table <- data.frame(
  true = beta,
  glm = ref[, 1], glm_se = ref[, 2],
  post_mean = colMeans(draws), post_sd = apply(draws, 2, sd),
  ess = coda::effectiveSize(chains),
  rhat = coda::gelman.diag(chains, autoburnin = FALSE)$psrf[, 1],
  row.names = colnames(X))

cat(sprintf("Kavro worked example: n = %d rows, p = %d, 4 chains of 2000 + 10000 iterations (thin 5) on %d cores in %.1f s\n\n",
            n, p, cores, elapsed))
print(round(table, 3))
cat("\nacceptance rates:", sprintf("%.3f", fit$accept), "\n")

grDevices::png(plot_path, width = 1400, height = 2100, res = 130)
graphics::par(mfrow = c(p, 2), mar = c(3, 3, 2, 1))
plot(chains, auto.layout = FALSE, ask = FALSE)
invisible(grDevices::dev.off())
cat("trace and density plots:", normalizePath(plot_path), "\n")
