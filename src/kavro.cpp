// The routines reached from R: the three original ones (cpp_logpl,
// cpp_adjpl_batch, cpp_rwm_adjpl) first, in this order, then the
// extensions (cpp_logpl_hessian, cpp_nuts_adjpl, cpp_parent_watch,
// cpp_logpl_hessian_groups, cpp_prior_quad, cpp_imh_points,
// cpp_ess_check, cpp_ess_check_chains); the generated registration table
// lists them in the order of this file, and then those of md5.cpp,
// mixing.cpp, proposals.cpp and spread.cpp, which sort after it.
// Argument conversion and the translation of C++ exceptions into R
// conditions are the generated wrappers' (RcppExports.cpp). Every generated
// wrapper also opens a random-number scope around its routine (GetRNGstate
// before, PutRNGstate after), except cpp_parent_watch's, cpp_prior_quad's,
// cpp_imh_points', cpp_ess_check's and cpp_ess_check_chains', which are
// exported with
// rng = false; the two
// samplers, cpp_rwm_adjpl and cpp_nuts_adjpl, open a nested scope of their
// own around the run, after their arguments are checked and their results
// allocated. The numerics live in kernel.h, sampler.h and nuts.h. Each
// routine here checks its arguments, allocates its result and work space,
// and calls the kernel.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include "alloc.h"
#include "ess.h"
#include "imh.h"
#include "kernel.h"
#include "nuts.h"
#include "sampler.h"

namespace {

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;
using kavro::r::allocated;
using kavro::r::new_matrix;
using kavro::r::new_vector;

// A number as R prints it in a message: "NA", "NaN", "Inf" and "-Inf" for
// the non-finite values (C's %g would give "nan" and "inf"), else up to 15
// significant digits, so that 2.7 reads 2.7 and 2147483648 reads in full.
// For the messages of the extensions; the original routines' messages keep
// their own formats.
std::string r_num(double v) {
    if (ISNA(v)) return "NA";
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Length checks, made before anything is allocated or drawn. The vectors
// may be longer than needed; the surplus is never read.
void need_rows(const NumericVector& v, const char* name, int n,
               const char* routine) {
    if (v.size() < n)
        Rcpp::stop("%s has %d elements but X has %d rows in %s", name, v.size(),
                   n, routine);
}

void need_cols(const NumericVector& v, const char* name, int p,
               const char* routine) {
    if (v.size() < p)
        Rcpp::stop("%s has %d elements but X has %d columns in %s", name,
                   v.size(), p, routine);
}

void need_square(const NumericVector& v, const char* name, int p,
                 const char* routine) {
    const R_xlen_t need = static_cast<R_xlen_t>(p) * p;
    if (v.size() < need)
        Rcpp::stop(
            "%s has %d elements but needs %d, as X has %d columns, in %s", name,
            v.size(), need, p, routine);
}

void need_count(int value, const char* name, const char* routine) {
    if (value == NA_INTEGER)
        Rcpp::stop("%s is NA but must be a count >= 0 in %s", name, routine);
    if (value < 0)
        Rcpp::stop("%s is %d but must be >= 0 in %s", name, value, routine);
}

// The per-iteration record of cpp_nuts_adjpl: a zero-filled nrow x 5
// matrix with its column names. Made with R's own calls alone, so that an
// allocation failing part way leaves nothing preserved.
NumericMatrix new_stats_matrix(int nrow) {
    return allocated<NumericMatrix>([nrow] {
        const char* cols[] = {"accept_stat", "depth", "n_leapfrog",
                              "divergent", "energy"};
        SEXP m = PROTECT(Rf_allocMatrix(REALSXP, nrow, 5));
        double* v = REAL(m);
        for (R_xlen_t i = 0; i < Rf_xlength(m); ++i) v[i] = 0.0;
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
        for (int c = 0; c < 5; ++c) SET_STRING_ELT(names, c, Rf_mkChar(cols[c]));
        SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dimnames, 1, names);
        Rf_setAttrib(m, R_DimNamesSymbol, dimnames);
        UNPROTECT(3);
        return m;
    });
}

// The lengths of what the samplers' target reads.
// The lengths of what the log pseudo-likelihood at theta reads.
void need_lpl(const NumericMatrix& X, const NumericVector& y,
              const NumericVector& w, const NumericVector& theta,
              const char* routine) {
    need_rows(y, "y", X.nrow(), routine);
    need_rows(w, "w", X.nrow(), routine);
    need_cols(theta, "theta", X.ncol(), routine);
}

// Returns p, the number of coefficients.
int need_target(const NumericMatrix& X, const NumericVector& y,
                const NumericVector& w, const NumericMatrix& W,
                const NumericVector& center, const NumericVector& offset,
                const NumericVector& prior_mean,
                const NumericMatrix& prior_prec, const char* routine) {
    const int n = X.nrow();
    const int p = X.ncol();
    need_rows(y, "y", n, routine);
    need_rows(w, "w", n, routine);
    need_square(W, "W", p, routine);
    need_cols(center, "center", p, routine);
    need_cols(offset, "offset", p, routine);
    need_cols(prior_mean, "prior_mean", p, routine);
    need_square(prior_prec, "prior_prec", p, routine);
    return p;
}

// A sampler's run lengths, checked: counts >= 0 whose sum fits an int.
kavro::Schedule schedule_of(int burn_in, int n_iter, int thin,
                            const char* routine) {
    need_count(burn_in, "burn_in", routine);
    need_count(n_iter, "n_iter", routine);
    const long long total = static_cast<long long>(burn_in) + n_iter;
    if (total > INT_MAX)
        Rcpp::stop("burn_in + n_iter is %d, more than %d iterations, in %s",
                   total, INT_MAX, routine);
    return kavro::Schedule(burn_in, n_iter, thin);
}

kavro::Data data_of(const NumericMatrix& X, const NumericVector& y,
                    const NumericVector& w) {
    return kavro::Data{X.begin(), y.begin(), w.begin(), X.nrow(), X.ncol()};
}

kavro::Adjustment adjustment_of(const NumericMatrix& W,
                                const NumericVector& center,
                                const NumericVector& offset) {
    return kavro::Adjustment{W.begin(), center.begin(), offset.begin()};
}

// The sampler's deviates and interrupt poll, from R. The poll throws
// Rcpp's interrupt exception after R_ToplevelExec has returned, so it
// unwinds through C++ frames only.
struct RHost {
    double normal() { return norm_rand(); }
    double uniform() { return unif_rand(); }
    void poll() { Rcpp::checkUserInterrupt(); }
};

}  // namespace

// [[Rcpp::export(.cpp_logpl)]]
double cpp_logpl(NumericMatrix X, NumericVector y, NumericVector w,
                 NumericVector theta) {
    need_lpl(X, y, w, theta, "cpp_logpl");
    if (X.nrow() <= 0) return 0.0;
    return kavro::logpl(data_of(X, y, w), theta.begin());
}

namespace kavro {
void adjpl_batch_values(const Data& d, const double* thetas, int K,
                        const Adjustment& a, double* logpl_out, double* work) {
    adjpl_batch(d, thetas, K, a, logpl_out, nullptr, work);
}
}  // namespace kavro

// [[Rcpp::export(.cpp_adjpl_batch)]]
Rcpp::List cpp_adjpl_batch(NumericMatrix X, NumericVector y, NumericVector w,
                           NumericMatrix thetas, NumericMatrix W,
                           NumericVector center, NumericVector offset,
                           bool compute_grad) {
    const char* routine = "cpp_adjpl_batch";
    const int n = X.nrow();
    const int p = X.ncol();
    const int K = thetas.nrow();
    if (thetas.ncol() != p || W.nrow() != p || W.ncol() != p)
        Rcpp::stop("dimension mismatch in cpp_adjpl_batch");
    need_rows(y, "y", n, routine);
    need_rows(w, "w", n, routine);
    need_cols(center, "center", p, routine);
    need_cols(offset, "offset", p, routine);

    NumericVector logpl = new_vector(K);
    NumericMatrix grad = compute_grad ? new_matrix(K, p) : new_matrix(0, 0);
    std::vector<double> work(kavro::batch_work_size(p));
    kavro::adjpl_batch(data_of(X, y, w), thetas.begin(), K,
                       adjustment_of(W, center, offset), logpl.begin(),
                       compute_grad ? grad.begin() : nullptr, work.data());

    const std::string names[] = {"logpl", "grad"};
    return allocated<Rcpp::List>([&] {
        return Rcpp::List::create(Rcpp::Named(names[0], logpl),
                                  Rcpp::Named(names[1], grad));
    });
}

// [[Rcpp::export(.cpp_rwm_adjpl)]]
Rcpp::List cpp_rwm_adjpl(NumericMatrix X, NumericVector y, NumericVector w,
                         NumericMatrix W, NumericVector center,
                         NumericVector offset, double scale,
                         NumericVector prior_mean, NumericMatrix prior_prec,
                         NumericVector init, NumericMatrix prop_chol,
                         int burn_in, int n_iter, int thin) {
    const char* routine = "cpp_rwm_adjpl";
    const int p =
        need_target(X, y, w, W, center, offset, prior_mean, prior_prec, routine);
    if (init.size() != p)
        Rcpp::stop("init has %d elements but X has %d columns in %s",
                   init.size(), p, routine);
    need_square(prop_chol, "prop_chol", p, routine);
    const kavro::Schedule schedule = schedule_of(burn_in, n_iter, thin, routine);
    NumericMatrix draws = new_matrix(schedule.kept(), p);
    Rcpp::RNGScope rng_scope;
    std::vector<double> work(kavro::chain_work_size(p));
    const kavro::Posterior post{data_of(X, y, w),
                                adjustment_of(W, center, offset), scale,
                                prior_mean.begin(), prior_prec.begin()};
    RHost host;
    const kavro::ChainResult run =
        kavro::rwm(post, init.begin(), prop_chol.begin(), schedule,
                   draws.begin(), work.data(), host);
    if (!run.started) Rcpp::stop("initial value has non-finite log density");

    NumericVector accept = new_vector(1);
    accept[0] = n_iter >= 1 ? static_cast<double>(run.accepted) /
                                  static_cast<double>(n_iter)
                            : R_NaReal;
    NumericVector last = allocated<NumericVector>(
        [&run, p] { return NumericVector(run.last, run.last + p); });
    const std::string names[] = {"draws", "accept", "last"};
    return allocated<Rcpp::List>([&] {
        return Rcpp::List::create(Rcpp::Named(names[0], draws),
                                  Rcpp::Named(names[1], accept),
                                  Rcpp::Named(names[2], last));
    });
}

// [[Rcpp::export(.cpp_logpl_hessian)]]
Rcpp::List cpp_logpl_hessian(NumericMatrix X, NumericVector y, NumericVector w,
                             NumericVector theta) {
    const char* routine = "cpp_logpl_hessian";
    const int n = X.nrow();
    const int p = X.ncol();
    need_lpl(X, y, w, theta, routine);

    NumericVector logpl = new_vector(1);
    NumericVector grad = new_vector(p);
    NumericMatrix hessian = new_matrix(p, p);
    std::vector<double> work(kavro::hessian_work_size(p));
    logpl[0] = kavro::logpl_hessian(data_of(X, y, w), theta.begin(),
                                    grad.begin(), hessian.begin(), work.data());

    const std::string names[] = {"logpl", "grad", "hessian"};
    return allocated<Rcpp::List>([&] {
        return Rcpp::List::create(Rcpp::Named(names[0], logpl),
                                  Rcpp::Named(names[1], grad),
                                  Rcpp::Named(names[2], hessian));
    });
}

namespace {

// The tuning constants of cpp_nuts_adjpl, checked: control holds
// max_depth, delta, gamma, t0 and kappa.
kavro::NutsControl nuts_control(const NumericVector& control,
                                const char* routine) {
    if (control.size() != 5)
        Rcpp::stop("control has %d elements but needs 5 in %s", control.size(),
                   routine);
    const double depth = control[0], delta = control[1], gamma = control[2],
                 t0 = control[3], kappa = control[4];
    if (!(depth >= 1 && depth <= kavro::kMaxTreeDepth &&
          depth == std::floor(depth)))
        Rcpp::stop(
            "max_depth (control[1]) is %s but must be a whole number from 1 "
            "to %d in %s",
            r_num(depth), kavro::kMaxTreeDepth, routine);
    if (!(delta > 0 && delta < 1))
        Rcpp::stop("delta (control[2]) is %s but must be in (0, 1) in %s",
                   r_num(delta), routine);
    if (!(gamma > 0 && std::isfinite(gamma)))
        Rcpp::stop(
            "gamma (control[3]) is %s but must be positive and finite in %s",
            r_num(gamma), routine);
    if (!(t0 >= 0 && std::isfinite(t0)))
        Rcpp::stop("t0 (control[4]) is %s but must be >= 0 and finite in %s",
                   r_num(t0), routine);
    if (!(kappa > 0.5 && kappa <= 1))
        Rcpp::stop("kappa (control[5]) is %s but must be in (0.5, 1] in %s",
                   r_num(kappa), routine);
    return kavro::NutsControl{static_cast<int>(depth), delta, gamma, t0, kappa};
}

// The values after the p of x in state, checked: the dual-averaging state,
// then the chain's accept sum (into accept_sum).
kavro::Adaptation nuts_adaptation(const NumericVector& state, int p,
                                  double& accept_sum, const char* routine) {
    const R_xlen_t need = static_cast<R_xlen_t>(p) + 6;
    if (state.size() != need)
        Rcpp::stop("state has %d elements but needs %d, as X has %d columns, "
                   "in %s",
                   state.size(), need, p, routine);
    const double* a = state.begin() + p;
    const int at = p + 1;  // R's index of a[0]
    if (!(a[0] >= 0 && std::isfinite(a[0]) && a[0] == std::floor(a[0])))
        Rcpp::stop(
            "m (state[%d], warm-up iterations done) is %s but must be a whole "
            "number >= 0 in %s",
            at, r_num(a[0]), routine);
    const double lo = std::log(kavro::kMinStepSize);
    const double hi = std::log(kavro::kMaxStepSize);
    const char* steps[] = {"log_eps", "log_eps_bar"};
    for (int k = 1; k < 3; ++k)
        if (!(a[k] >= lo && a[k] <= hi))
            Rcpp::stop("%s (state[%d]) is %s but must be between log(1e-8) "
                       "and log(1e3) in %s",
                       steps[k - 1], at + k, r_num(a[k]), routine);
    if (!std::isfinite(a[3]))
        Rcpp::stop("H_bar (state[%d]) is %s but must be finite in %s", at + 3,
                   r_num(a[3]), routine);
    if (!(a[4] >= lo && a[4] <= std::log(kavro::kMaxMu)))
        Rcpp::stop("mu (state[%d]) is %s but must be between log(1e-8) and "
                   "log(1e4) in %s",
                   at + 4, r_num(a[4]), routine);
    if (!(a[5] >= 0 && std::isfinite(a[5])))
        Rcpp::stop("accept_sum (state[%d]) is %s but must be finite and >= 0 "
                   "in %s",
                   at + 5, r_num(a[5]), routine);
    accept_sum = a[5];
    return kavro::Adaptation{a[0], a[1], a[2], a[3], a[4]};
}

// The metric factor read as p x p, column-major: lower triangular with a
// positive finite diagonal and finite entries below it (those above are
// never read).
void need_metric(const NumericMatrix& L, int p, const char* routine) {
    for (int k = 0; k < p; ++k) {
        const double d = L[k + static_cast<R_xlen_t>(k) * p];
        if (!(d > 0 && std::isfinite(d)))
            Rcpp::stop("metric_chol[%d, %d] is %s but the diagonal of "
                       "metric_chol must be positive and finite in %s",
                       k + 1, k + 1, r_num(d), routine);
        for (int j = k + 1; j < p; ++j) {
            const double v = L[j + static_cast<R_xlen_t>(k) * p];
            if (!std::isfinite(v))
                Rcpp::stop("metric_chol[%d, %d] is %s but the entries of "
                           "metric_chol below the diagonal must be finite "
                           "in %s",
                           j + 1, k + 1, r_num(v), routine);
        }
    }
}

// A run length of cpp_nuts_adjpl, given as a double so that no fraction
// is dropped on the way: a whole number from min to INT_MAX.
int nuts_count(double v, const char* name, int min, const char* routine) {
    if (std::isnan(v))
        Rcpp::stop("%s is %s but must be a whole number >= %d in %s", name,
                   r_num(v), min, routine);
    if (v > static_cast<double>(INT_MAX))
        Rcpp::stop("%s is %s, too large: at most %d in %s", name, r_num(v),
                   INT_MAX, routine);
    if (v < min)
        Rcpp::stop("%s is %s but must be >= %d in %s", name, r_num(v), min,
                   routine);
    if (v != std::floor(v))
        Rcpp::stop("%s is %s but must be a whole number in %s", name,
                   r_num(v), routine);
    return static_cast<int>(v);
}

// The first of v[0 .. len) that is not finite, or -1.
R_xlen_t first_nonfinite(const double* v, R_xlen_t len) {
    for (R_xlen_t i = 0; i < len; ++i)
        if (!std::isfinite(v[i])) return i;
    return -1;
}

// Why the log density (or its gradient) at the start of cpp_nuts_adjpl is
// not finite: the first non-finite value among the inputs it is made of
// ("mode[2] is NaN"), else "" when the density itself is not finite and
// "gradient" when only its gradient is not. Called on that failure only.
std::string nuts_start_failure(const NumericMatrix& X, const NumericVector& y,
                               const NumericVector& w, const NumericMatrix& W,
                               const NumericVector& center,
                               const NumericVector& offset, double scale,
                               const NumericVector& prior_mean,
                               const NumericMatrix& prior_prec,
                               const NumericVector& mode,
                               const NumericVector& state, double start_lp) {
    const int n = X.nrow();
    const int p = X.ncol();
    const R_xlen_t P = p;
    char buf[160];
    R_xlen_t i;
    if ((i = first_nonfinite(state.begin(), P)) >= 0) {
        std::snprintf(buf, sizeof buf, "x (state[%d]) is %s", int(i) + 1,
                      r_num(state[i]).c_str());
        return buf;
    }
    if ((i = first_nonfinite(mode.begin(), P)) >= 0) {
        std::snprintf(buf, sizeof buf, "mode[%d] is %s", int(i) + 1,
                      r_num(mode[i]).c_str());
        return buf;
    }
    const R_xlen_t nX = static_cast<R_xlen_t>(n) * p;
    if ((i = first_nonfinite(X.begin(), nX)) >= 0) {
        std::snprintf(buf, sizeof buf, "X[%d, %d] is %s", int(i % n) + 1,
                      int(i / n) + 1, r_num(X[i]).c_str());
        return buf;
    }
    const struct {
        const char* name;
        const double* v;
        R_xlen_t len;
    } vectors[] = {{"y", y.begin(), n},
                   {"w", w.begin(), n},
                   {"center", center.begin(), P},
                   {"offset", offset.begin(), P},
                   {"prior_mean", prior_mean.begin(), P}};
    for (const auto& v : vectors)
        if ((i = first_nonfinite(v.v, v.len)) >= 0) {
            std::snprintf(buf, sizeof buf, "%s[%d] is %s", v.name, int(i) + 1,
                          r_num(v.v[i]).c_str());
            return buf;
        }
    const struct {
        const char* name;
        const double* v;
    } squares[] = {{"W", W.begin()}, {"prior_prec", prior_prec.begin()}};
    for (const auto& m : squares)
        if ((i = first_nonfinite(m.v, P * P)) >= 0) {
            std::snprintf(buf, sizeof buf, "%s[%d, %d] is %s", m.name,
                          int(i % p) + 1, int(i / p) + 1,
                          r_num(m.v[i]).c_str());
            return buf;
        }
    if (!std::isfinite(scale)) return "scale is " + r_num(scale);
    // metric_chol was checked finite on entry.
    if (!std::isfinite(start_lp)) return "";
    return "gradient";
}

}  // namespace

// [[Rcpp::export(.cpp_nuts_adjpl)]]
Rcpp::List cpp_nuts_adjpl(NumericMatrix X, NumericVector y, NumericVector w,
                          NumericMatrix W, NumericVector center,
                          NumericVector offset, double scale,
                          NumericVector prior_mean, NumericMatrix prior_prec,
                          NumericVector mode, NumericMatrix metric_chol,
                          NumericVector state, NumericVector control,
                          double burn_in, double n_iter, double thin) {
    const char* routine = "cpp_nuts_adjpl";
    const int p =
        need_target(X, y, w, W, center, offset, prior_mean, prior_prec, routine);
    need_cols(mode, "mode", p, routine);
    need_square(metric_chol, "metric_chol", p, routine);
    need_metric(metric_chol, p, routine);
    double accept_sum = 0.0;
    kavro::Adaptation adaptation =
        nuts_adaptation(state, p, accept_sum, routine);
    const kavro::NutsControl ctl = nuts_control(control, routine);
    const int b = nuts_count(burn_in, "burn_in", 0, routine);
    const int n = nuts_count(n_iter, "n_iter", 0, routine);
    const int t = nuts_count(thin, "thin", 1, routine);
    const kavro::Schedule schedule = schedule_of(b, n, t, routine);
    NumericMatrix draws = new_matrix(schedule.kept(), p);
    NumericMatrix stats = new_stats_matrix(schedule.kept());
    const std::size_t P = static_cast<std::size_t>(p);
    // W_x, offset_x and the zero centre of the map in x, then the sampler's.
    std::vector<double> map(P * P + 2 * P + 1);
    std::vector<double> work(kavro::nuts_work_size(p, ctl.max_depth));
    double* W_x = map.data();
    double* offset_x = W_x + P * P;
    const double* zero = offset_x + P;
    kavro::whiten_map(p, adjustment_of(W, center, offset), mode.begin(),
                      metric_chol.begin(), W_x, offset_x);
    const kavro::WhitenedTarget target{
        data_of(X, y, w), kavro::Adjustment{W_x, zero, offset_x}, scale,
        mode.begin(),     metric_chol.begin(), prior_mean.begin(),
        prior_prec.begin()};
    Rcpp::RNGScope rng_scope;
    RHost host;
    const kavro::NutsRun run =
        kavro::nuts(target, ctl, state.begin(), adaptation, accept_sum,
                    schedule, draws.begin(), stats.begin(), work.data(), host);
    if (!run.started) {
        const std::string why = nuts_start_failure(
            X, y, w, W, center, offset, scale, prior_mean, prior_prec, mode, state,
            run.start_lp);
        if (why.empty())
            Rcpp::stop("the log density at the initial state is %s in %s",
                       r_num(run.start_lp), routine);
        if (why == "gradient")
            Rcpp::stop("the gradient of the log density at the initial state "
                       "is not finite in %s",
                       routine);
        Rcpp::stop("the log density at the initial state is not finite, as "
                   "%s, in %s",
                   why, routine);
    }

    NumericVector accept = new_vector(1);
    accept[0] =
        n >= 1 ? run.accept_sum / static_cast<double>(n) : R_NaReal;
    NumericVector step_size = new_vector(1);
    step_size[0] = run.step_size;
    NumericVector last = new_vector(static_cast<R_xlen_t>(p) + 6);
    for (int j = 0; j < p; ++j) last[j] = run.x[j];
    const double tail[] = {adaptation.m,     adaptation.log_eps,
                           adaptation.log_eps_bar, adaptation.H_bar,
                           adaptation.mu,    accept_sum};
    for (int k = 0; k < 6; ++k) last[p + k] = tail[k];
    NumericVector totals = new_vector(3);
    totals[0] = run.divergent;
    totals[1] = run.at_max_depth;
    totals[2] = run.n_leapfrog;
    const std::string names[] = {"draws", "stats",  "accept",
                                 "step_size", "totals", "last"};
    return allocated<Rcpp::List>([&] {
        return Rcpp::List::create(
            Rcpp::Named(names[0], draws), Rcpp::Named(names[1], stats),
            Rcpp::Named(names[2], accept), Rcpp::Named(names[3], step_size),
            Rcpp::Named(names[4], totals), Rcpp::Named(names[5], last));
    });
}

// In a forked worker: asks the kernel (Linux) to send this process SIGKILL
// when its parent dies, then says whether its parent is still parent_pid;
// FALSE means the parent died before the call, and the death signal will
// not come, so the caller should quit at once. Elsewhere it does nothing
// and returns NA. It draws nothing and polls nothing, so its wrapper opens
// no random-number scope (a scope would create .Random.seed where there is
// none).
// [[Rcpp::export(.cpp_parent_watch, rng = false)]]
Rcpp::LogicalVector cpp_parent_watch(double parent_pid) {
    if (!(parent_pid >= 1 && parent_pid <= static_cast<double>(INT_MAX) &&
          parent_pid == std::floor(parent_pid)))
        Rcpp::stop("parent_pid is %s but must be a process id (a whole number "
                   ">= 1) in cpp_parent_watch",
                   r_num(parent_pid));
    int watching = NA_LOGICAL;
#ifdef __linux__
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        Rcpp::stop("prctl(PR_SET_PDEATHSIG) failed in cpp_parent_watch");
    watching = getppid() == static_cast<pid_t>(parent_pid) ? TRUE : FALSE;
#endif
    return allocated<Rcpp::LogicalVector>(
        [watching] { return Rcpp::LogicalVector(1, watching); });
}

// Per-group score totals and curvatures at theta in one pass over the
// rows: for group g (group[i] = g, numbered from 1), scores(g, j) adds
// X(i, j) * r_i, r_i = (y_i - mu_i) * w_i, and hessian[j, k, g], k <= j,
// adds (X(i, j) * c_i) * X(i, k), c_i = (w_i * mu_i) * (1 - mu_i), each over
// the group's rows in ascending order in one accumulator from +0.0;
// element (k, j) is a copy. The rows' residuals and curvatures are those
// of cpp_logpl_hessian, and so, with one group, are the sums, bit for bit.
// The rows of a group need not be next to each other.
// [[Rcpp::export(.cpp_logpl_hessian_groups)]]
Rcpp::List cpp_logpl_hessian_groups(NumericMatrix X, NumericVector y,
                                    NumericVector w, NumericVector theta,
                                    Rcpp::IntegerVector group) {
    const char* routine = "cpp_logpl_hessian_groups";
    const int n = X.nrow();
    const int p = X.ncol();
    need_lpl(X, y, w, theta, routine);
    if (group.size() != n)
        Rcpp::stop("group has %d elements but X has %d rows in %s",
                   group.size(), n, routine);
    int n_groups = 0;
    for (int i = 0; i < n; ++i) {
        const int g = group[i];
        if (g == NA_INTEGER || g < 1)
            Rcpp::stop("group[%d] is %s but must be a group number >= 1 in %s",
                       i + 1, g == NA_INTEGER ? std::string("NA") : r_num(g),
                       routine);
        if (g > n_groups) n_groups = g;
    }

    NumericMatrix scores = new_matrix(n_groups, p);
    const R_xlen_t pp = static_cast<R_xlen_t>(p) * p;
    const Rcpp::Dimension dim3(p, p, n_groups);
    NumericVector hessian =
        allocated<NumericVector>([&dim3] { return NumericVector(dim3); });
    const kavro::Data d = data_of(X, y, w);
    constexpr int rows = kavro::block_rows<1>();
    double eta[rows], resid[rows], curv[rows];
    const double* v = theta.begin();
    double* U = scores.begin();
    double* Hs = hessian.begin();
    const R_xlen_t G = n_groups;
    for (int i0 = 0; i0 < n; i0 += rows) {
        const int len = n - i0 < rows ? n - i0 : rows;
        kavro::linear_predictors<1>(d.X, d.n, p, &v, i0, len, eta);
        kavro::block_terms(d, i0, len, eta, 0.0, resid, curv);
        for (int r = 0; r < len; ++r) {
            const R_xlen_t i = i0 + r;
            const R_xlen_t g = group[i] - 1;
            double* Hg = Hs + g * pp;
            for (int j = 0; j < p; ++j) {
                const double xj = d.X[i + j * static_cast<R_xlen_t>(n)];
                U[g + j * G] += xj * resid[r];
                const double xjc = xj * curv[r];
                for (int k = 0; k <= j; ++k)
                    Hg[k + static_cast<R_xlen_t>(j) * p] +=
                        xjc * d.X[i + k * static_cast<R_xlen_t>(n)];
            }
        }
    }
    for (R_xlen_t g = 0; g < G; ++g) {
        double* Hg = Hs + g * pp;
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < j; ++k)
                Hg[j + static_cast<R_xlen_t>(k) * p] =
                    Hg[k + static_cast<R_xlen_t>(j) * p];
    }

    const std::string names[] = {"scores", "hessian"};
    return allocated<Rcpp::List>([&] {
        return Rcpp::List::create(Rcpp::Named(names[0], scores),
                                  Rcpp::Named(names[1], hessian));
    });
}

// The prior's quadratic forms of the rows of D (B x p, one deviation from
// the prior mean a row) under the precision P (p x p): q_i is the sum over
// the entries of P in column-major order (k outer, j inner) of
// (D[i, j] * P[j, k]) * D[i, k], in one accumulator from +0.0, skipping
// the entries that are 0 or NA. That is the order and rounding of the R
// loop over which(P != 0) that it replaces (the independence sampler's
// prior), bit for bit, at one pass over D a nonzero entry.
// [[Rcpp::export(.cpp_prior_quad, rng = false)]]
NumericVector cpp_prior_quad(NumericMatrix D, NumericMatrix P) {
    const char* routine = "cpp_prior_quad";
    const int B = D.nrow();
    const int p = D.ncol();
    if (P.nrow() != p || P.ncol() != p)
        Rcpp::stop("P is %d x %d but D has %d columns in %s", P.nrow(),
                   P.ncol(), p, routine);
    NumericVector q = new_vector(B);
    kavro::prior_quad(D.begin(), B, p, P.begin(), q.begin());
    return q;
}

// The independence sampler's proposals mode + L z for every row z of Z
// (B x p), L lower-triangular (p x p; its upper triangle is not read): the
// coordinate r of row i is mode[r] plus the products Z[i, j] * L[r, j]
// added one at a time for j = 0, ..., r in that order, zeros included.
// That is the order and rounding of the R loop over the columns of L that
// it replaces, bit for bit (where an NA meets a NaN either may come out,
// as in R's own arithmetic), without a temporary vector for every element
// of L.
// [[Rcpp::export(.cpp_imh_points, rng = false)]]
NumericMatrix cpp_imh_points(NumericVector mode, NumericMatrix L,
                             NumericMatrix Z) {
    const char* routine = "cpp_imh_points";
    const int B = Z.nrow();
    const int p = Z.ncol();
    if (mode.size() != p)
        Rcpp::stop("mode has %d values but Z has %d columns in %s",
                   static_cast<int>(mode.size()), p, routine);
    if (L.nrow() != p || L.ncol() != p)
        Rcpp::stop("L is %d x %d but Z has %d columns in %s", L.nrow(),
                   L.ncol(), p, routine);
    NumericMatrix points = new_matrix(B, p);
    kavro::imh_points(mode.begin(), L.begin(), Z.begin(), B, p,
                      points.begin());
    return points;
}

// The stopping check of a run to an ESS target over the kept draws of one
// chain (draws: iterations x coefficients): for each coefficient in turn, 1
// when its bulk and tail ESS both reach `need`, 0 when either falls short,
// NA when the estimates here cannot tell (a value within rounding of
// `need`, a near tie in the estimate's branches, a draw that is not
// finite, fewer than 6 draws), for posterior to decide. The coefficients
// after the first that falls short are not checked (NA).
// [[Rcpp::export(.cpp_ess_check, rng = false)]]
Rcpp::IntegerVector cpp_ess_check(NumericMatrix draws, double need) {
    const char* routine = "cpp_ess_check";
    if (!std::isfinite(need))
        Rcpp::stop("need must be a finite number in %s", routine);
    const int n = draws.nrow();
    const int p = draws.ncol();
    Rcpp::IntegerVector verdicts = allocated<Rcpp::IntegerVector>(
        [&] { return Rcpp::IntegerVector(p, NA_INTEGER); });
    kavro::ess::workspace ws(n);
    const double* x = draws.begin();
    for (int j = 0; j < p; ++j) {
        const kavro::ess::verdict v = kavro::ess::check_column(
            x + static_cast<R_xlen_t>(j) * n, n, need, ws);
        if (v == kavro::ess::undecided) continue;
        verdicts[j] = v == kavro::ess::reached ? 1 : 0;
        if (v == kavro::ess::short_of) break;
    }
    return verdicts;
}

// The same verdicts over several chains of one length together (draws:
// iterations x chains x coefficients, an array): the bulk and tail ESS of
// the pooled chains, as posterior's ess_bulk() and ess_tail() of the
// iterations x chains matrix of each coefficient give them.
// [[Rcpp::export(.cpp_ess_check_chains, rng = false)]]
Rcpp::IntegerVector cpp_ess_check_chains(NumericVector draws, double need) {
    const char* routine = "cpp_ess_check_chains";
    if (!std::isfinite(need))
        Rcpp::stop("need must be a finite number in %s", routine);
    const kavro::r::draws_shape shape = kavro::r::draws_dims(draws, routine);
    const int n = shape.n, chains = shape.chains, p = shape.p;
    Rcpp::IntegerVector verdicts = allocated<Rcpp::IntegerVector>(
        [&] { return Rcpp::IntegerVector(p, NA_INTEGER); });
    if (chains < 1) return verdicts;
    kavro::ess::workspace ws(n, chains);
    const double* x = draws.begin();
    const R_xlen_t per_coef = static_cast<R_xlen_t>(n) * chains;
    for (int j = 0; j < p; ++j) {
        const kavro::ess::verdict v =
            kavro::ess::check_chains(x + j * per_coef, n, chains, need, ws);
        if (v == kavro::ess::undecided) continue;
        verdicts[j] = v == kavro::ess::reached ? 1 : 0;
        if (v == kavro::ess::short_of) break;
    }
    return verdicts;
}

