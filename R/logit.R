#' Design-consistent Bayesian logistic regression
#'
#' Fits a Bayesian logistic regression to weighted data or to a complex
#' survey design, with a Gaussian prior and chains from the compiled
#' samplers (by default an independence Metropolis-Hastings sampler or the
#' No-U-Turn sampler, chosen by a pilot; or random-walk Metropolis). The weighted pseudo-posterior centres in the
#' right place but its spread ignores the design (strata, clusters,
#' replicate weights); the adjustment corrects that spread so that, under a
#' weak prior, posterior intervals have the design-based width.
#'
#' @details
#' The model matrix comes from [stats::model.frame()] and
#' [stats::model.matrix()], so factors, interactions, `contrasts`, `subset`
#' and `na.action` behave as in [stats::glm()]. The response may be 0/1,
#' logical or a factor with two levels (the second level counts as 1), or
#' grouped binomial counts `cbind(successes, failures)`, as in
#' [stats::glm()]: a row then enters with y = successes / trials and its
#' weight times its trials (a row of no trials, weight 0). A response of
#' proportions is refused: give the counts.
#'
#' Weights are scaled to mean 1 over the rows used; rows of weight zero
#' drop out of the likelihood. Without weights every row counts 1. The
#' scaling matters only to the unadjusted posterior (`adjust = "none"`),
#' whose spread depends on the total weight.
#'
#' With `design`, the rows and sampling weights are the design's. Rows with
#' missing values leave by subsetting the design, as in
#' [survey::svyglm()], so the design-based variances agree with
#' `svyglm()`'s.
#'
#' From the maximum `theta_hat` of the weighted log pseudo-likelihood, its
#' negative Hessian \eqn{H = X^T diag(w \mu (1 - \mu)) X} and the design
#' variance \eqn{J} of the weighted score total (the survey package's
#' [survey::svyrecvar()] for linearisation designs; \eqn{H V_{rep} H} from
#' replicate refits for replicate designs; independent rows with the factor
#' \eqn{n/(n - 1)} otherwise), the sampler's target is
#' \eqn{scale \cdot LPL(offset + W(\theta - center))} plus the log prior:
#' \describe{
#'   \item{`"curvature"`}{\eqn{W = M^{-1} M_A} with the upper Cholesky
#'     factors \eqn{M^T M = H} and \eqn{M_A^T M_A = H J^{-1} H},
#'     `center = offset = theta_hat`, `scale = 1`. Under a weak prior the
#'     posterior covariance is close to the design-based
#'     \eqn{H^{-1} J H^{-1}} in every direction. Needs \eqn{J} positive
#'     definite, estimated with more degrees of freedom (clusters minus
#'     strata) than coefficients: a design with fewer is refused. Without a
#'     design \eqn{J} is the empirical variance of the rows' scores, so the
#'     posterior takes the sandwich (robust) covariance, which differs from
#'     the model-based \eqn{H^{-1}} wherever the model fits poorly.}
#'   \item{`"magnitude"`}{`W = I` and `scale = p / trace(H^{-1} J)`: one
#'     factor for the whole likelihood, right on average over the
#'     coefficients.}
#'   \item{`"none"`}{the plain weighted pseudo-posterior.}
#' }
#' The chains are centred on the mode \eqn{m} of this adjusted posterior
#' (prior included; `theta_hat` itself under a flat prior), with \eqn{L}
#' the lower Cholesky factor of the inverse of the adjusted target's
#' negative Hessian there, and start over-dispersed around it (two
#' posterior standard deviations). With `sampler = "nuts"` the No-U-Turn
#' sampler ([cpp_nuts_adjpl()]) moves \eqn{x} with \eqn{\theta = m + L x},
#' where the posterior is close to standard normal, so it learns only its
#' step size, by dual averaging over the `burn_in` (warm-up) iterations.
#' With `sampler = "rwm"` the random walk ([cpp_rwm_adjpl()]) proposes with
#' covariance \eqn{2.38^2/p \cdot L L^T}. With `sampler = "imh"` the
#' independence Metropolis-Hastings sampler proposes, independently of the
#' chain, from the multivariate t with centre \eqn{m}, scale \eqn{L} and
#' `control$df` degrees of freedom (by default \eqn{\max(10, 2p, n/1000)}
#' for \eqn{n} rows used: lighter tails the more coefficients and the more
#' rows), and accepts with probability
#' \eqn{\min(1, r(\theta') / r(\theta))}, \eqn{r} the target over the
#' proposal density; it needs one pass over the rows per draw and no
#' gradient, evaluates its proposals `control$batch` at a time
#' ([cpp_adjpl_batch()]; by default about \eqn{5 \cdot 10^7 / (n p)}, from
#' 4 to 256), and starts from the proposal's normal core with no warm-up.
#' Its draws do not depend on the batch size or on where a run is split. The
#' fit reports its acceptance rate and the Pareto \eqn{\hat k} of its
#' proposals' importance ratios (Kavro's own estimate, `loo::psis()`'s to
#' rounding; loo's own, when installed, within 1e-6 of a threshold), and
#' warns (class
#' `"kavro_warning_convergence"`) when \eqn{\hat k > 0.7} or the acceptance
#' is below 0.3: use `sampler = "nuts"` then. With `sampler = "auto"` (the
#' default), 200
#' proposals of the independence sampler, drawn from a random-number stream
#' of their own and then discarded, choose it when their \eqn{\hat k} is
#' at most 0.5, and NUTS otherwise; as the chains' streams are untouched,
#' the fit then has exactly the draws of `sampler = "imh"`, or of
#' `sampler = "nuts"`, with the same `seed` (and their default lengths).
#' `print()` says which was chosen.
#'
#' With `ess_target` (by default 1,000 for `"imh"` and `"auto"` when
#' `n_iter` is not given), the chains run in rounds: every chain runs to the
#' same check point, \eqn{2u, 3u, 4u, 5u, 6u, 8u, 10u, 12u, 16u, \dots}{2u,
#' 3u, 4u, 5u, 6u, 8u, 10u, 12u, 16u, ...} kept draws, \eqn{u} half a
#' chain's share of \eqn{N = \max(}`ess_target`\eqn{, 100 \cdot}
#' `chains`\eqn{)}, and the run stops at the first point where the smallest
#' bulk and tail ESS over the coefficients of all the chains' draws together
#' (posterior's multi-chain estimates, of the chains' own draws, before the
#' small-sample mixture) reach \eqn{N}, or at `n_iter`. So the fit has the
#' `chains` asked for, all of one length, and the same draws for any
#' `cores`, `cl` or `future` and after a resume. A run that reaches
#' `n_iter` first warns (class `"kavro_warning_convergence"`), naming the
#' smallest ESS, and `print()` says so. Stopping at the first point that
#' passes could raise the reported ESS a little above the chains' true one
#' (`bench/imh.md` measures it). `n_iter` given without `ess_target` is a
#' run of fixed length, as always. The chains run in chunks, in parallel as
#' [rwm_chains()] runs them, so the fit depends on `seed` alone, not on
#' `cores`, `cl` or `future`. After the chains, one warning of class
#' `"kavro_warning_convergence"` names the coefficients whose
#' rank-normalised R-hat exceeds 1.01 or whose bulk or tail effective sample
#' size is below 100 a chain, in the draws the fit keeps. Under an ESS
#' target \eqn{N} was checked on the chains' own draws; the small-sample
#' mixture moves an ESS by a few percent either way, so the kept draws of a
#' run that reached \eqn{N} can show a little less (999.6 against 1,000)
#' without a warning.
#'
#' With `small_sample = "t"` or `"corrected"`, each kept draw
#' \eqn{\theta} of every chain is moved after the chains, with its own
#' \eqn{\tau \sim Gamma(\nu/2, rate = \nu/2)}, to
#' \eqn{\mu_\tau + L_\tau L_1^{-1}(\theta - \mu_1)}, where \eqn{C} is
#' the adjusted curvature of the likelihood at `theta_hat`, \eqn{P} and
#' \eqn{m} the prior's precision and mean,
#' \eqn{\Sigma_\tau = (\tau C + P)^{-1} = L_\tau L_\tau^T} and
#' \eqn{\mu_\tau = \Sigma_\tau(\tau C \hat\theta + P m)}: exact for a
#' Gaussian likelihood, where the result is the posterior of a t
#' likelihood on \eqn{\nu} df. The \eqn{\tau} of chain k come from a
#' random-number stream of their own (the second substream of the chain's
#' stream), so the chains' draws are those of `"none"` and the fit still
#' depends on `seed` alone. \eqn{\nu} is the design's degrees of freedom
#' minus the coefficients plus 1, [df.residual()] of the matching
#' [survey::svyglm()] fit for every kind of design (without a design, the
#' rows used minus the coefficients, \eqn{n - p}). `"t"` is the default:
#' its intervals are never narrower than `confint()` of the matching
#' `svyglm()` fit, in the limit of a Gaussian likelihood equal to them.
#' When `small_sample` is not given and \eqn{\nu < 1} (as for 15
#' coefficients on the 15 PSUs of `apiclus1`, where `svyglm()`'s
#' `confint()` gives NaN), the fit falls back to `"none"` with a message;
#' asked for, \eqn{\nu < 1} is refused. \eqn{\nu \le 2} (no variance)
#' warns. `"corrected"` replaces the
#' first-stage term of \eqn{J} by the leverage-corrected one: with PSU
#' score totals \eqn{U_i}, their curvatures \eqn{H_i}, \eqn{H = \sum H_i},
#' \eqn{d_i} the \eqn{U_i} centred within strata,
#' \eqn{A_i = H^{-1/2} H_i H^{-1/2}} and
#' \eqn{B_i = A_i + (I - A_{(h)})/n_h} (eigenvalues capped at 0.75; the
#' PSUs capped are counted in `print()`), PSU i contributes
#' \eqn{(1 - f_h) (F_i d_i)(F_i d_i)^T} with
#' \eqn{F_i = H^{1/2}(I - B_i)^{-1/2}H^{-1/2}} (with equal \eqn{H_i} this is
#' [survey::svyrecvar()]'s \eqn{J}); \eqn{\nu} is then the smallest over
#' the coefficients of the Satterthwaite degrees of freedom of their
#' corrected variances under the working model (at most the design's),
#' `small_sample$df_coef` holding each. A design of several stages keeps
#' [survey::svyrecvar()]'s later-stage terms. Strata of one PSU follow
#' `options(survey.lonely.psu)` as [survey::svyrecvar()] does.
#' Post-stratified and calibrated designs, replicate designs, pps and
#' two-phase designs and rows without a design get `"t"`, with a message.
#' A PSU of the sample left with no rows (a [subset()] domain, or rows
#' dropped for missing values) counts as a zero score total, as in
#' [survey::svyrecvar()]. `"corrected"` shares one \eqn{\nu} among all
#' the coefficients, so that one badly placed covariate widens every
#' interval: do not use it where a coefficient rests on few PSUs. On
#' NHANES (`HI_CHOL ~ race + agecat + female`) with a dummy for one
#' stratum its \eqn{\nu} is 1.15 and every 95% interval 3.9 to 4.1 times
#' `confint()`'s; on `apiclus2` (`sch.wide ~ ell + meals + mobility +
#' api99 + enroll`) \eqn{\nu} is 3.29 and the intervals 1.7 to 2.0 times;
#' on `election_pps` with Brewer's approximation, `bush_won ~ log(votes)`,
#' one county of leverage near 1 gives \eqn{\nu} = 1.03, intervals about
#' 3 times as wide and a term test's p of 0.34 against `svyglm()`'s 0.011.
#' With two PSUs a stratum no leverage correction moves \eqn{J} at all:
#' there use a BRR replicate design,
#' `as.svrepdesign(des, type = "BRR", mse = TRUE)`, with `"t"`
#' (`bench/validation.md`). `vcov()`, `summary()`'s sd,
#' `confint()`, [kavro_margins()] and the intervals plot are the
#' posterior's, so they follow the setting; [kavro_term_test()] takes
#' `cov_design` (corrected with `"corrected"`) on [df.residual()] (with
#' `"corrected"`, on its \eqn{\nu}); `se_design` stays the design SE of
#' `theta_hat` (the corrected one with `"corrected"`).
#'
#' The default prior, used when none of `prior_mean`, `prior_sd` and
#' `prior_prec` is given (all `NULL`), is normal(0, 10) on the coefficients of the model
#' matrix with each non-constant column centred at its weighted mean and
#' divided by its weighted sd (the intercept, when there is one, then sits
#' at the weighted mean of the predictors), so that it means the same
#' whatever the units and origins of the predictors. A prior given through
#' those arguments is on the raw coefficients. `summary()` shows the prior on
#' the raw coefficients either way.
#'
#' Errors are conditions of class `"kavro_error"` with a subclass for the
#' kind: `"kavro_error_input"`, `"kavro_error_separation"` (no finite
#' maximum, of the data or of a replicate), `"kavro_error_design"` (a design
#' that cannot support the adjustment), `"kavro_error_convergence"` (a mode
#' not found), `"kavro_error_checkpoint"`, `"kavro_error_sampler"` (a
#' compiled sampler stopped), `"kavro_error_worker"` (a replicate refit
#' failed on a worker of `cl` or a forked core) and
#' `"kavro_error_unsupported"`; failed chains
#' come as one `"kavro_chains_error"` (see [rwm_chains()]). Warnings are of
#' class `"kavro_warning"`: `"kavro_warning_convergence"` (chains not mixed,
#' NUTS divergences) and `"kavro_warning_separation"`.
#'
#' @param formula A model formula with a binary response (0/1, logical, a
#'   two-level factor) or a grouped binomial one,
#'   `cbind(successes, failures)`. No `offset()` terms.
#' @param data A data frame (or list or environment) with the variables of
#'   `formula`, as in [stats::glm()].
#' @param weights Optional sampling weights, a numeric vector or a column of
#'   `data` named as in [stats::glm()]. Not with `design`.
#' @param design A survey design instead of `data` and `weights`: a
#'   `survey.design2` from [survey::svydesign()] (stratified, clustered in
#'   one or more stages, with fpc, and Brewer's approximation
#'   `pps = "brewer"`; post-stratified, raked or calibrated), a design of
#'   class `"pps"` from [survey::svydesign()] (exact
#'   probability-proportional-to-size variances: `pps = HR()`, `ppsmat()`,
#'   `"overton"`), a two-phase design from [survey::twophase()], or a
#'   `svyrep.design` from [survey::svrepdesign()] or
#'   [survey::as.svrepdesign()]. Every variable of `formula` must be in it,
#'   as in [survey::svyglm()]. The design variance of the score is the one
#'   `svyglm()` takes for the design's class (survey's variance of totals).
#'   A database-backed design (`svydesign(data = "table", dbtype =
#'   "SQLite", dbname = )`, or `svrepdesign()` likewise) is taken too: only
#'   the variables of `formula` and `subset` are read from its table (with
#'   the DBI package), as `svyglm()` reads them; `svydesign()` drops a
#'   `pps =` argument for such designs, and the fit warns when it was
#'   given. The old ODBC designs are refused.
#' @param subset Optional expression selecting rows (or a logical vector),
#'   evaluated in `data` or in the design's variables (a design is subset
#'   as in [survey::svyglm()]).
#' @param adjust `"curvature"`, `"magnitude"` or `"none"`; see Details.
#' @param prior_mean Prior mean, one value or one per coefficient (0 when
#'   only `prior_sd` or `prior_prec` is given).
#' @param prior_sd Prior standard deviation of independent normal priors on
#'   the coefficients (on the scale of the model matrix), one value or one
#'   per coefficient (10 when only `prior_mean` is given); `Inf` gives a
#'   flat prior. When none of the three prior arguments is given (all
#'   `NULL`), the default prior of Details.
#' @param prior_prec Instead of `prior_sd`, a prior precision matrix. A
#'   prior sd below \eqn{10^{-12} |prior\_mean| + 10^{-150}}, too small for
#'   a double to move in, is refused.
#' @param sampler `"auto"` (the default: `"imh"` or `"nuts"`, chosen by a
#'   pilot), `"nuts"` (the No-U-Turn sampler), `"rwm"` (random-walk
#'   Metropolis) or `"imh"` (independence Metropolis-Hastings); see Details.
#' @param chains Number of chains.
#' @param burn_in,n_iter,thin Iterations discarded at the start of each
#'   chain (the warm-up, for `"nuts"`), iterations kept after it, and the
#'   thinning interval. By default 300 and 750 for `"nuts"`, 1,000 and
#'   5,000 for `"rwm"`; for `"imh"` no burn-in and at most 4,000 (the cap
#'   of its run to `ess_target`); for `"auto"` those of the sampler it
#'   chooses.
#' @param ess_target `NULL`, or a positive number: run each chain until its
#'   own smallest bulk and tail ESS reach its share of `ess_target` (with a
#'   margin), `n_iter` at most; see Details. By default 1,000 for `"imh"`
#'   (and `"auto"`) unless `n_iter` is given, none for `"nuts"` and `"rwm"`.
#' @param seed Whole-number seed of the chains and their starting points. With a
#'   seed the caller's generator is left untouched; without one, a seed is
#'   drawn from it, so [set.seed()] before the call reproduces the fit.
#' @param cores,cl,future Run the chains, and the replicate refits of a
#'   replicate design, on `cores` local processes or on a cluster from
#'   [parallel::makeCluster()]; with `future = TRUE` the chains run as
#'   futures under the current [future::plan()] instead; see
#'   [rwm_chains()]. The fit does not depend on any of them.
#' @param progress Show progress while the replicate refits and the chains
#'   run.
#' @param na.action What to do with rows that have missing values, as in
#'   [stats::glm()].
#' @param contrasts Optional list of contrasts for factors, as in
#'   [stats::model.matrix()].
#' @param control For `"imh"`, a list with any of `df` (the proposal's
#'   degrees of freedom, a positive number, `Inf` for a normal proposal)
#'   and `batch` (proposals evaluated together, 1 to 256); for `"auto"`,
#'   those of `"imh"` and `"nuts"`. For `"nuts"`, a list with any of `max_depth` (the largest
#'   tree depth, 10), `delta` (the target accept statistic of the step
#'   size's adaptation, 0.8) and `step_size` (where the adaptation starts,
#'   1). Divergent transitions or iterations at the largest depth after the
#'   warm-up raise one warning of class `"kavro_warning_convergence"`.
#' @param checkpoint Optional directory where the chains save their
#'   progress after every chunk, so that a run that was stopped resumes
#'   exactly when called again with the same arguments (with `seed = NULL`,
#'   after the same [set.seed()]); see [rwm_chains()]. On a cluster of
#'   several machines it must be on a file system that every worker shares.
#'   Delete it once the fit is safe.
#' @param keep_data Keep the rows used in the fit (`X`, `y`, `w`,
#'   `w_sampling` and `model`, below: at least the size of the model
#'   matrix). With `FALSE` the fit is small, and `predict()` and the
#'   posterior draws of predictions need `newdata`; `fitted()`,
#'   `residuals()`, `weights()`, `model.frame()` and `model.matrix()` stop
#'   with an error of class `"kavro_error_input"`.
#' @param small_sample How the design's degrees of freedom enter the
#'   posterior: `"t"` (the default: the design's residual degrees of
#'   freedom \eqn{\nu}, [df.residual()], as in `confint()` of a
#'   [survey::svyglm()] fit: under a weak prior the marginal intervals are t
#'   intervals on \eqn{\nu} around the same centre and with the same
#'   scale), `"none"` (the adjusted posterior, close to normal: its
#'   intervals are narrower than `svyglm()`'s on few design df) or
#'   `"corrected"` (the leverage-corrected design variance of the score, of
#'   the Kauermann-Carroll type, in place of [survey::svyrecvar()]'s, and
#'   its Satterthwaite degrees of freedom in place of \eqn{\nu}; opt-in,
#'   see Details for when not to use it). A t posterior's covariance is
#'   \eqn{V \nu/(\nu - 2)}: with `"t"` the posterior sd (`summary()`'s
#'   sd, [tidy()][kavro_tidiers]'s `std.error`) is
#'   \eqn{\sqrt{\nu/(\nu - 2)}} times the design-based SE (1.13 at 9
#'   df), on purpose; `se_design` (`tidy(fit, se_design = TRUE)`) is the
#'   design SE itself.
#' @return An object of class `"kavro_logit"`, a list with
#' \describe{
#'   \item{`draws`}{the draws, an array of iterations by chains by
#'     coefficients;}
#'   \item{`accept`, `last`}{each chain's acceptance rate (for `"nuts"` its
#'     mean accept statistic), and its last state (a matrix, one row a
#'     chain; for `"nuts"`, \eqn{x} and the step size's adaptation state);}
#'   \item{`nuts`}{for `"nuts"`, per chain the step size, mean accept
#'     statistic and tree depth, leapfrog steps, divergent transitions and
#'     iterations at the largest depth, over the kept iterations;}
#'   \item{`imh`}{for `"imh"`: the proposal's df, per chain the acceptance
#'     rate, proposals and \eqn{\hat k}, and `khat` over all chains'
#'     proposals;}
#'   \item{`ess_run`}{for a run to `ess_target`: the target, the ESS the
#'     pooled chains had to reach (`need`), the schedule's unit and checks
#'     (`unit`, `at`), each chain's sampling iterations (`iterations`, all
#'     the same) and whether the ESS was reached before `n_iter`
#'     (`reached`); `NULL` for a run of fixed length;}
#'   \item{`mode`, `diagnostics`}{the mode of the adjusted posterior, and
#'     per coefficient the rank-normalised R-hat and bulk and tail ESS;}
#'   \item{`theta_hat`, `H`, `J`}{the maximum of the weighted log
#'     pseudo-likelihood, its negative Hessian there, and the design
#'     variance of the score;}
#'   \item{`cov_design`, `se_design`}{the design-based covariance
#'     \eqn{H^{-1} J H^{-1}} of `theta_hat` and its standard errors (with
#'     `small_sample = "corrected"`, from the corrected \eqn{J}): the
#'     design's, not the posterior's, which `vcov()` and `summary()` give;}
#'   \item{`W`, `center`, `offset`, `scale`}{the adjustment map and the
#'     multiplier of the log pseudo-likelihood;}
#'   \item{`prior_mean`, `prior_prec`, `prior_given`}{the prior on the
#'     coefficients, and the prior arguments as given;}
#'   \item{`sampler`, `prop_chol`}{the sampler's settings, and the lower
#'     Cholesky factor of the random-walk proposal covariance;}
#'   \item{`adjust`, `separated`, `seed`, `burn_in`, `n_iter`, `thin`}{the
#'     arguments as used; `separated` names the coefficients that run away
#'     under separation (`NULL` otherwise);}
#'   \item{`call`, `formula`, `terms`, `xlevels`, `contrasts`}{what
#'     [stats::glm()] keeps of the model, for `predict` and `update`;}
#'   \item{`X`, `y`, `w`, `w_sampling`, `trials`, `model`, `assign`}{the
#'     model matrix, response (successes over trials for grouped data) and
#'     likelihood weights of the rows used, their sampling weights scaled
#'     to mean 1, their trials (`NULL` for 0/1 data), their model frame,
#'     and the model matrix's `assign` attribute; with `keep_data = FALSE`
#'     all but `trials` and `assign` are `NULL`;}
#'   \item{`n_used`, `n_dropped`, `n_zero_weight`}{rows used, dropped for
#'     missing values, and left out for weight zero;}
#'   \item{`design_kind`, `design_class`, `df`}{the kind of design variance
#'     (`"independent"`, `"linearisation"` or `"replicate"`), the design's
#'     class (`NULL` without a design) and its degrees of freedom;}
#'   \item{`small_sample`}{the small-sample setting as applied
#'     (`setting`; `asked`, the one asked for, which a design it does not
#'     cover turns into `"t"`), \eqn{\nu} (`df`), and for `"corrected"`
#'     the PSUs (`n_psu`), those whose leverage was capped (`capped`), the
#'     design's residual df (`df_design`) and each coefficient's
#'     Satterthwaite df (`df_coef`);}
#'   \item{`time`}{seconds spent in the set-up and in the chains.}
#' }
#' It has methods for `print`, `summary`, `coef`, `vcov`, `confint`,
#' `nobs`, `formula`, `predict`, `fitted`, `residuals`, `anova`, `drop1`,
#' `plot`, `as.array`, coda's `as.mcmc`, posterior's `as_draws_*`,
#' rstantools' `posterior_predict`, `posterior_epred`, `posterior_interval`
#' and `prior_summary`, bayesplot's `pp_check`, broom's `tidy`, `glance` and
#' `augment`, emmeans, and insight's `get_parameters` and `model_info`.
#'
#' Negative replicate weights (calibrated or raked replicates can have
#' them) stay in each replicate's refit, as survey's `svytotal()` keeps
#' them: the replicate estimator is the full-sample estimator at the
#' replicate's weights, so that the replicate variance reflects the
#' calibration. `svyglm()` refits with `glm.fit()`, which leaves rows of
#' negative weight out of each refit; its standard errors then differ from
#' `se_design`.
#'
#' @section Survey's regTermTest() and a Kavro fit:
#' [survey::regTermTest()] runs on a Kavro fit without an error but does not
#' give the design-based test. It takes the estimate and its covariance from
#' `coef()` and `vcov()`, which for a Kavro fit are the posterior mean and
#' covariance, not `theta_hat` and `cov_design`; and it finds its denominator
#' degrees of freedom by the class of the model: `model$df.residual` for
#' [survey::svyglm()] (and `lm` and `svyolr`) fits, and for any other class
#' the number of residuals minus the number of coefficients (178 for
#' `sch.wide ~ ell + meals + stype` on the 183 schools of `apiclus1`, whose
#' 15 clusters give 10). It never calls [df.residual()], so Kavro's method
#' (the design's degrees of freedom, as `svyglm()` has them) does not reach
#' it. Use [kavro_term_test()], or `anova(fit)` and `drop1(fit)` for every
#' term: the same Wald test on `theta_hat` and `cov_design` with the
#' design's degrees of freedom, equal to `regTermTest()` of the matching
#' `svyglm()` fit. [survey::svycontrast()] likewise uses `coef()` and
#' `vcov()`: on a Kavro fit it gives a normal approximation to the posterior
#' of the contrast, not a design-based one.
#' @examples
#' library(survey)
#' data(api)
#' des <- svydesign(ids = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
#' fit <- kavro_logit(sch.wide ~ ell + meals, design = des, seed = 1)
#' summary(fit)
#' @export
kavro_logit <- function(formula, data = NULL, weights = NULL, design = NULL,
                        subset = NULL,
                        adjust = c("curvature", "magnitude", "none"),
                        prior_mean = NULL, prior_sd = NULL, prior_prec = NULL,
                        sampler = names(samplers), chains = 4L,
                        burn_in = NULL, n_iter = NULL,
                        thin = 1L, seed = NULL, cores = 1L, cl = NULL,
                        progress = interactive(), na.action = stats::na.omit,
                        contrasts = NULL, checkpoint = NULL,
                        control = list(), future = FALSE, keep_data = TRUE,
                        small_sample = c("t", "none", "corrected"),
                        ess_target = NULL) {
  started <- proc.time()[["elapsed"]]
  call <- match.call()
  settings <- fit_settings(adjust, sampler, chains, burn_in, n_iter, thin,
                           seed, cores, cl, progress, checkpoint, control,
                           future, keep_data, "kavro_logit",
                           small_sample = small_sample, ess_target = ess_target)
  formula <- tryCatch(formula, error = function(e) {
    kavro_stop("cannot evaluate formula", parent = e, fun = "kavro_logit")
  })
  formula <- tryCatch(stats::as.formula(formula), error = function(e) {
    kavro_stop("formula must be a formula", fun = "kavro_logit")
  })
  md <- model_data(formula, data, substitute(weights), design,
                   substitute(subset), na.action, contrasts, parent.frame(),
                   isTRUE(keep_data), "kavro_logit")
  fit_rows(md$X, md$y, md$rows, list(mean = prior_mean, sd = prior_sd,
                                     prec = prior_prec),
           settings, call, c(list(formula = formula), md$model), started)
}
