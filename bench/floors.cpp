// Lower bounds for the benchmarks, built with the package's own kernel.
// Compiled by bench/run.R through Rcpp::sourceCpp.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../src/kernel.h"

// exp and log1p on every row's linear predictor, issued back to back with
// no dependency between rows, a cache-sized chunk at a time (log1p sees its
// arguments in sorted order, so its internal branch is always predicted),
// plus one streaming pass over X. Returns seconds per repetition.
// [[Rcpp::export]]
double floor_logpl(Rcpp::NumericMatrix X, Rcpp::NumericVector eta, int reps) {
    const R_xlen_t n = eta.size();
    constexpr R_xlen_t chunk = 256;
    std::vector<double> neg(n), sorted(n), e(chunk), out(chunk);
    for (R_xlen_t i = 0; i < n; ++i) neg[i] = eta[i] > 0 ? -eta[i] : eta[i];
    for (R_xlen_t i = 0; i < n; ++i) sorted[i] = std::exp(neg[i]);
    std::sort(sorted.begin(), sorted.end());
    const double* x = X.begin();
    const R_xlen_t len = X.size();
    volatile double sink = 0;
    Rcpp::Function now("proc.time");
    const double t0 = Rcpp::as<Rcpp::NumericVector>(now())[2];
    for (int r = 0; r < reps; ++r) {
        for (R_xlen_t c = 0; c < n; c += chunk) {
            const R_xlen_t m = n - c < chunk ? n - c : chunk;
            for (R_xlen_t i = 0; i < m; ++i) e[i] = std::exp(neg[c + i]);
            for (R_xlen_t i = 0; i < m; ++i) out[i] = std::log1p(sorted[c + i]);
            sink = sink + e[0] + out[0];
        }
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        R_xlen_t i = 0;
        for (; i + 4 <= len; i += 4) {
            s0 += x[i];
            s1 += x[i + 1];
            s2 += x[i + 2];
            s3 += x[i + 3];
        }
        for (; i < len; ++i) s0 += x[i];
        sink = sink + s0 + s1 + s2 + s3;
    }
    return (Rcpp::as<Rcpp::NumericVector>(now())[2] - t0) / reps;
}

// One sampler iteration's unavoidable work: p normal deviates and one
// evaluation of the log pseudo-likelihood. Returns seconds per iteration.
// [[Rcpp::export]]
double floor_rwm(Rcpp::NumericMatrix X, Rcpp::NumericVector y,
                 Rcpp::NumericVector w, Rcpp::NumericVector theta, int iters) {
    Rcpp::RNGScope scope;
    const int p = X.ncol();
    kavro::Data d{X.begin(), y.begin(), w.begin(), X.nrow(), p};
    std::vector<double> z(p);
    volatile double sink = 0;
    Rcpp::Function now("proc.time");
    const double t0 = Rcpp::as<Rcpp::NumericVector>(now())[2];
    for (int it = 0; it < iters; ++it) {
        for (int k = 0; k < p; ++k) z[k] = norm_rand();
        sink = sink + kavro::logpl(d, theta.begin()) + z[0];
    }
    return (Rcpp::as<Rcpp::NumericVector>(now())[2] - t0) / iters;
}
