// The independence sampler's deviates, its walk through its proposals and
// its run, cpp_imh_deviates, cpp_imh_walk and cpp_imh_run, in the
// registration table after the routines of kavro.cpp, md5.cpp and
// mixing.cpp and before spread.cpp's (the files' order). cpp_imh_deviates
// and cpp_imh_run draw from R's generator inside their wrappers'
// random-number scopes; cpp_imh_walk draws nothing and opens none.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "alloc.h"
#include "imh.h"

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;
using kavro::r::allocated;
using kavro::r::new_matrix;
using kavro::r::new_vector;

namespace {

// The deviates of k proposals in p coefficients into z (k x p,
// column-major), g (k values, with a finite df only) and u (k values), in
// the order of cpp_imh_deviates.
void draw_deviates(int k, int p, double df, double* z, double* g,
                   double* u) {
    const bool t_prop = std::isfinite(df);
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < p; ++j)
            z[i + static_cast<R_xlen_t>(j) * k] = R::rnorm(0.0, 1.0);
        if (t_prop) g[i] = R::rchisq(df);
        u[i] = R::runif(0.0, 1.0);
    }
}

}  // namespace

// The independence sampler's deviates of k proposals in p coefficients:
// for each proposal in turn, p standard normals (row i of z), then with a
// finite df a chi-squared deviate on df degrees of freedom (g), then a
// uniform (u), each from R's own rnorm(), rchisq() and runif() functions
// in that order: the numbers of the R loop that calls stats::rnorm(p),
// stats::rchisq(1, df) and stats::runif(1) for every proposal, bit for
// bit.
// [[Rcpp::export(.cpp_imh_deviates)]]
Rcpp::List cpp_imh_deviates(int k, int p, double df) {
    const char* routine = "cpp_imh_deviates";
    if (k < 0 || p < 1)
        Rcpp::stop("k must be >= 0 and p >= 1 in %s", routine);
    if (!(df > 0.0))
        Rcpp::stop("df must be a positive number in %s", routine);
    NumericMatrix z = new_matrix(k, p);
    NumericVector g = new_vector(std::isfinite(df) ? k : 0);
    NumericVector u = new_vector(k);
    draw_deviates(k, p, df, z.begin(), g.begin(), u.begin());
    return Rcpp::List::create(Rcpp::Named("z") = z, Rcpp::Named("g") = g,
                              Rcpp::Named("u") = u);
}

// The independence sampler's walk through k proposals with log importance
// ratios lr (target over proposal) and log uniforms log_u, from a state of
// log ratio `current`: proposal i is taken when its ratio is finite and
// log_u[i] < lr[i] - current, which then becomes the current ratio.
// Returns, for each proposal, where the chain is after it (the 1-based
// proposal it sits at, 0 for the state it started from) and the final
// current ratio.
// [[Rcpp::export(.cpp_imh_walk, rng = false)]]
Rcpp::List cpp_imh_walk(NumericVector lr, NumericVector log_u,
                        double current) {
    const char* routine = "cpp_imh_walk";
    const R_xlen_t k = lr.size();
    if (log_u.size() != k)
        Rcpp::stop("log_u has %d values but lr has %d in %s",
                   static_cast<int>(log_u.size()), static_cast<int>(k),
                   routine);
    Rcpp::IntegerVector at = allocated<Rcpp::IntegerVector>(
        [k] { return Rcpp::IntegerVector(k); });
    current = kavro::imh_walk(lr.begin(), log_u.begin(), k, current,
                              at.begin());
    return Rcpp::List::create(Rcpp::Named("at") = at,
                              Rcpp::Named("current") = current);
}

// A call of the independence sampler's chain: b burn-in and then n
// sampling proposals from `state` (theta, its log target density and its
// log proposal density, both finite), `batch` proposals at a time. For each
// batch, in this order: the deviates (cpp_imh_deviates), the scaled
// deviates z sqrt(df / g) (z with df = Inf) and their squared norms summed
// over the coefficients in order, the proposals mode + L z
// (cpp_imh_points), their log target densities scale * LPL(t) - q / 2
// (cpp_adjpl_batch at the adjusted parameter, q the prior's quadratic form
// of cpp_prior_quad), their log proposal densities -(df + p) / 2 *
// log1p(r2 / df) (-r2 / 2 with df = Inf), and the walk (cpp_imh_walk) on
// their log ratios and the log uniforms. Those are the arithmetic and the
// deviates of the package's R loop over the batches, bit for bit, and the
// draws do not depend on `batch`. Returns the kept draws (every thin-th
// sampling iteration), the log ratio of every sampling proposal, the
// number of sampling proposals taken and the final state. Polls for an
// interrupt before every batch.
// [[Rcpp::export(.cpp_imh_run)]]
Rcpp::List cpp_imh_run(NumericMatrix X, NumericVector y, NumericVector w,
                       NumericMatrix W, NumericVector center,
                       NumericVector offset, double scale,
                       NumericVector prior_mean, NumericMatrix prior_prec,
                       NumericVector mode, NumericMatrix L, double df,
                       NumericVector state, int b, int n, int thin,
                       int batch) {
    const char* routine = "cpp_imh_run";
    const int rows = X.nrow();
    const int p = X.ncol();
    if (p < 1) Rcpp::stop("X has no columns in %s", routine);
    if (y.size() != rows || w.size() != rows)
        Rcpp::stop("y and w must have one value a row of X in %s", routine);
    if (W.nrow() != p || W.ncol() != p || prior_prec.nrow() != p ||
        prior_prec.ncol() != p || L.nrow() != p || L.ncol() != p)
        Rcpp::stop("W, prior_prec and L must be %d x %d in %s", p, p,
                   routine);
    if (center.size() != p || offset.size() != p || prior_mean.size() != p ||
        mode.size() != p)
        Rcpp::stop("center, offset, prior_mean and mode must have %d values "
                   "in %s", p, routine);
    if (state.size() != p + 2 || !std::isfinite(state[p]) ||
        !std::isfinite(state[p + 1]))
        Rcpp::stop("state must be theta with its finite log target and "
                   "proposal densities (%d values) in %s", p + 2, routine);
    if (b < 0 || n < 0 || thin < 1 || batch < 1)
        Rcpp::stop("b and n must be >= 0, thin and batch >= 1 in %s",
                   routine);
    if (!(df > 0.0))
        Rcpp::stop("df must be a positive number in %s", routine);

    NumericMatrix draws = new_matrix(n / thin, p);
    NumericVector ratios = new_vector(n);
    NumericVector last = new_vector(p + 2);

    const int B = batch;
    const std::size_t Bp = static_cast<std::size_t>(B) * p;
    std::vector<double> z(Bp), Z(Bp), Th(Bp), D(Bp), g(B), u(B), r2(B),
        lpl(B), q(B), lp(B), lq(B), lr(B), log_u(B),
        work(kavro::batch_work_size(p));
    std::vector<int> at(B);
    std::vector<double> theta(state.begin(), state.begin() + p);
    double cur_lp = state[p];
    double cur_lq = state[p + 1];
    double cur = cur_lp - cur_lq;

    const kavro::Data d{X.begin(), y.begin(), w.begin(), rows, p};
    const kavro::Adjustment adj{W.begin(), center.begin(), offset.begin()};
    const bool t_prop = std::isfinite(df);
    const double half_df_p = -0.5 * (df + p);
    const double* pm = prior_mean.begin();
    double* out = draws.begin();
    const R_xlen_t n_kept = n / thin;
    const R_xlen_t total = static_cast<R_xlen_t>(b) + n;
    double count = 0.0;
    for (R_xlen_t done = 0; done < total;) {
        Rcpp::checkUserInterrupt();
        const int k = static_cast<int>(std::min<R_xlen_t>(B, total - done));
        const std::size_t kp = static_cast<std::size_t>(k) * p;
        draw_deviates(k, p, df, z.data(), g.data(), u.data());
        for (int i = 0; i < k; ++i) {
            const double r = t_prop ? std::sqrt(df / g[i]) : 1.0;
            double s = 0.0;
            for (int j = 0; j < p; ++j) {
                const std::size_t ij = i + static_cast<std::size_t>(j) * k;
                Z[ij] = z[ij] * r;
                s = s + Z[ij] * Z[ij];
            }
            r2[i] = s;
        }
        kavro::imh_points(mode.begin(), L.begin(), Z.data(), k, p, Th.data());
        kavro::adjpl_batch_values(d, Th.data(), k, adj, lpl.data(),
                                  work.data());
        for (std::size_t ij = 0; ij < kp; ++ij)
            D[ij] = Th[ij] - pm[ij / k];
        kavro::prior_quad(D.data(), k, p, prior_prec.begin(), q.data());
        for (int i = 0; i < k; ++i) {
            lp[i] = scale * lpl[i] - 0.5 * q[i];
            lq[i] = t_prop ? half_df_p * std::log1p(r2[i] / df) : -0.5 * r2[i];
            lr[i] = lp[i] - lq[i];
            log_u[i] = std::log(u[i]);
        }
        const double next = kavro::imh_walk(lr.data(), log_u.data(), k, cur,
                                            at.data());
        for (int i = 0; i < k; ++i) {
            const R_xlen_t it = done + i + 1;  // 1-based, over the call
            if (it <= b) continue;
            const R_xlen_t j = it - b;  // 1-based sampling iteration
            if (at[i] == i + 1) count += 1.0;
            ratios[j - 1] = lr[i];
            if (j % thin != 0) continue;
            const R_xlen_t row = j / thin - 1;
            for (int c = 0; c < p; ++c)
                out[row + c * n_kept] =
                    at[i] > 0
                        ? Th[at[i] - 1 + static_cast<std::size_t>(c) * k]
                        : theta[c];
        }
        const int end = at[k - 1];
        if (end > 0) {
            for (int c = 0; c < p; ++c)
                theta[c] = Th[end - 1 + static_cast<std::size_t>(c) * k];
            cur_lp = lp[end - 1];
            cur_lq = lq[end - 1];
        }
        cur = next;
        done += k;
    }
    for (int c = 0; c < p; ++c) last[c] = theta[c];
    last[p] = cur_lp;
    last[p + 1] = cur_lq;

    const std::string names[] = {"draws", "log_ratio", "count", "last"};
    return allocated<Rcpp::List>([&] {
        return Rcpp::List::create(Rcpp::Named(names[0], draws),
                                  Rcpp::Named(names[1], ratios),
                                  Rcpp::Named(names[2], count),
                                  Rcpp::Named(names[3], last));
    });
}
