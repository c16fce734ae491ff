# A design-consistent Bayesian logistic regression on a real survey: high
# cholesterol in NHANES (the `nhanes` data shipped with the survey package;
# 15 strata with 31 PSUs, sampling weights). Prints, per coefficient,
# svyglm()'s estimate and standard error, the unadjusted pseudo-posterior
# sd, the adjusted posterior mean and sd, bulk ESS and R-hat; then the
# design-based test of race and the design-weighted prevalence by race;
# and writes trace and density plots of every coefficient (plot.png) and
# the intervals against the design's (plot-intervals.png). The chains run
# on 2 cores (1 where there is only one, or on Windows).
#
#   Rscript worked_fit.R [plot.png]   # kavro-example.png by default
suppressPackageStartupMessages({
  library(Kavro)
  library(survey)
})

options(width = 100)
args <- commandArgs(trailingOnly = TRUE)
plot_path <- if (length(args) >= 1L) args[[1L]] else "kavro-example.png"

data(nhanes, package = "survey")
nhanes$race <- factor(nhanes$race, labels = c("Hispanic", "White", "Black",
                                              "Other"))
nhanes$female <- as.numeric(nhanes$RIAGENDR == 2)
des <- svydesign(ids = ~SDMVPSU, strata = ~SDMVSTRA, weights = ~WTMEC2YR,
                 nest = TRUE, data = nhanes)
f <- HI_CHOL ~ race + agecat + female

cores <- if (.Platform$OS.type == "windows") 1L else min(2L, parallel::detectCores())
started <- proc.time()[["elapsed"]]
ref <- svyglm(f, design = des, family = quasibinomial())
# The plain weighted pseudo-posterior: no adjustment, no t.
plain <- kavro_logit(f, design = des, adjust = "none", small_sample = "none",
                     seed = 2026L, cores = cores, progress = FALSE)
fit <- kavro_logit(f, design = des, adjust = "curvature", seed = 2026L,
                   cores = cores, progress = FALSE)
took <- proc.time()[["elapsed"]] - started

print(fit)
s <- summary(fit)$coefficients
tab <- data.frame(
  svyglm = coef(ref), svyglm_se = sqrt(diag(vcov(ref))),
  unadjusted_sd = summary(plain)$coefficients[, "sd"],
  adjusted_mean = s[, "mean"], adjusted_sd = s[, "sd"],
  ess_bulk = round(s[, "ess_bulk"]), rhat = sprintf("%.3f", s[, "rhat"]))
cat("\nPer coefficient (sds against svyglm's design-based standard errors):\n")
print(format(tab, digits = 3), quote = FALSE)
# The default small_sample = "t" gives t intervals on the design's residual
# df, as confint() of svyglm(); a t posterior's sd is sqrt(nu / (nu - 2))
# times its scale, on purpose (tidy(fit, se_design = TRUE) reports the
# design SE instead).
width <- function(ci) ci[, 2L] - ci[, 1L]
nu <- fit$small_sample$df
cat(sprintf(paste("\nAdjusted 95%% interval / svyglm confint(): %.2f to %.2f;",
                  "adjusted sd / svyglm SE: %.2f to %.2f\n(t on %g df:",
                  "sqrt(nu / (nu - 2)) = %.2f); unadjusted sd: %.2f to %.2f\n"),
            min(width(confint(fit)) / width(confint(ref))),
            max(width(confint(fit)) / width(confint(ref))),
            min(tab$adjusted_sd / tab$svyglm_se),
            max(tab$adjusted_sd / tab$svyglm_se), nu, sqrt(nu / (nu - 2)),
            min(tab$unadjusted_sd / tab$svyglm_se),
            max(tab$unadjusted_sd / tab$svyglm_se)))
cat(sprintf("Two fits of %d chains (%s draws kept in each) on %d cores in %.1f s\n",
            dim(fit$draws)[2L],
            format(prod(dim(fit$draws)[1:2]), big.mark = ","), cores, took))

cat("\n")
print(kavro_term_test(fit, ~race))
cat("\n")
print(kavro_margins(fit, by = ~race))

grDevices::png(plot_path, width = 1200, height = 1000)
plot(fit)
invisible(grDevices::dev.off())
intervals_path <- sub("(\\.png)?$", "-intervals.png", plot_path)
grDevices::png(intervals_path, width = 900, height = 600)
plot(fit, type = "intervals", compare = plain)
invisible(grDevices::dev.off())
cat("Trace and density plots written to", normalizePath(plot_path), "\n")
cat("Intervals against the design's written to", normalizePath(intervals_path),
    "\n")
