// Lower bounds for the benchmarks, called through .Call from bench/run.R.
//
// bench/run.R builds this file twice with R CMD SHLIB:
//  - with -DKAVRO_BENCH_HARDWARE at -O3 -march=native: what this CPU does
//    at best (exp and log1p throughput, one streaming read of the data).
//    These floors do not depend on how the package is built.
//  - with the package's own flags (the src/Makevars that configure writes,
//    plus R's CXXFLAGS): the sampler floor, which runs the package's kernel
//    and so must be compiled exactly as the package is.
// Every timing function returns the seconds its loop took, measured with
// the process's CPU clock around the loop only (set-up left out);
// bench/run.R then takes the difference of two run lengths like for every
// other contender. CPU time, not wall time: other jobs share this machine,
// and a wall clock would count the time they hold the core.
#include <R.h>
#include <Rinternals.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#ifndef KAVRO_BENCH_HARDWARE
#include <Rmath.h>

#include "../src/kernel.h"
#endif

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

volatile double sink = 0;

}  // namespace

extern "C" {

// The process's CPU time in seconds, for the contenders timed from R.
SEXP bench_clock() { return Rf_ScalarReal(now()); }

#ifdef KAVRO_BENCH_HARDWARE

// exp and log1p for every row's linear predictor, issued back to back with
// no dependency between rows, a cache-sized chunk at a time. log1p sees its
// arguments in sorted order, so its internal branches are always predicted.
// One exp and one log1p a row, as the kernel pays. Seconds for reps passes.
SEXP floor_exp_log1p(SEXP eta_, SEXP reps_) {
    const R_xlen_t n = XLENGTH(eta_);
    const double* eta = REAL(eta_);
    const int reps = Rf_asInteger(reps_);
    constexpr R_xlen_t chunk = 256;
    std::vector<double> neg(n), sorted(n), e(chunk), out(chunk);
    for (R_xlen_t i = 0; i < n; ++i) neg[i] = eta[i] > 0 ? -eta[i] : eta[i];
    for (R_xlen_t i = 0; i < n; ++i) sorted[i] = std::exp(neg[i]);
    std::sort(sorted.begin(), sorted.end());
    const double t0 = now();
    for (int r = 0; r < reps; ++r) {
        for (R_xlen_t c = 0; c < n; c += chunk) {
            const R_xlen_t m = n - c < chunk ? n - c : chunk;
            for (R_xlen_t i = 0; i < m; ++i) e[i] = std::exp(neg[c + i]);
            for (R_xlen_t i = 0; i < m; ++i) out[i] = std::log1p(sorted[c + i]);
            sink = sink + e[0] + out[0];
        }
    }
    return Rf_ScalarReal(now() - t0);
}

// One streaming read of x (n values), four independent sums.
static double stream(const double* x, R_xlen_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    R_xlen_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += x[i];
        s1 += x[i + 1];
        s2 += x[i + 2];
        s3 += x[i + 3];
    }
    for (; i < n; ++i) s0 += x[i];
    return s0 + s1 + s2 + s3;
}

// One streaming read of X, y and w, as the kernel needs them. Seconds for
// reps passes.
SEXP floor_read(SEXP X_, SEXP y_, SEXP w_, SEXP reps_) {
    const int reps = Rf_asInteger(reps_);
    const double t0 = now();
    for (int r = 0; r < reps; ++r)
        sink = sink + stream(REAL(X_), XLENGTH(X_)) + stream(REAL(y_), XLENGTH(y_)) +
               stream(REAL(w_), XLENGTH(w_));
    return Rf_ScalarReal(now() - t0);
}

#else

// One sampler iteration's unavoidable work: p normal deviates from R's
// generator and one evaluation of the log pseudo-likelihood by the
// package's kernel. Seconds for iters iterations.
SEXP floor_rwm(SEXP X_, SEXP y_, SEXP w_, SEXP theta_, SEXP iters_) {
    const int p = Rf_ncols(X_);
    const kavro::Data d{REAL(X_), REAL(y_), REAL(w_), Rf_nrows(X_), p};
    const double* theta = REAL(theta_);
    const int iters = Rf_asInteger(iters_);
    std::vector<double> z(p + 1);
    GetRNGstate();
    const double t0 = now();
    for (int it = 0; it < iters; ++it) {
        for (int k = 0; k < p; ++k) z[k] = norm_rand();
        sink = sink + kavro::logpl(d, theta) + z[0];
    }
    const double t = now() - t0;
    PutRNGstate();
    return Rf_ScalarReal(t);
}

#endif

}  // extern "C"
