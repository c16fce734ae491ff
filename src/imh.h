// The independence Metropolis-Hastings sampler's steps on plain pointers:
// its proposals from scaled deviates, the prior's quadratic form of a
// batch, the log proposal density and the walk through a batch. Each is
// the arithmetic, in the order and rounding, of the R loop the package
// ran before, bit for bit; the routines of kavro.cpp and proposals.cpp
// call them.
#ifndef KAVRO_IMH_H
#define KAVRO_IMH_H

#include <cmath>
#include <cstddef>

#include "kernel.h"

namespace kavro {

// adjpl_batch() without the gradient, compiled once, in kavro.cpp: the
// independence sampler's run calls it from proposals.cpp, which would
// otherwise hold a second copy of every pass over X and its clones.
void adjpl_batch_values(const Data& d, const double* thetas, int K,
                        const Adjustment& a, double* logpl_out, double* work);

// out (B x p, column-major) = mode + L z for every row z of Z (B x p), L
// lower-triangular (p x p; its upper triangle is not read): coordinate r
// of row i is mode[r] plus Z[i, j] * L[r, j] added one at a time for
// j = 0, ..., r, zeros included.
inline void imh_points(const double* mode, const double* L, const double* Z,
                       int B, int p, double* out) {
    for (int r = 0; r < p; ++r) {
        double* th = out + static_cast<std::ptrdiff_t>(r) * B;
        for (int i = 0; i < B; ++i) th[i] = mode[r];
        for (int j = 0; j <= r; ++j) {
            const double lrj = L[r + static_cast<std::ptrdiff_t>(j) * p];
            const double* zj = Z + static_cast<std::ptrdiff_t>(j) * B;
            for (int i = 0; i < B; ++i) th[i] += zj[i] * lrj;
        }
    }
}

// q[i] (B values, which this sets to +0.0 first) = d_i' P d_i for every
// row d_i of D (B x p, column-major): over the elements of P column by
// column, skipping zeros and NaN, q[i] adds (D[i, j] * P[j, k]) * D[i, k].
inline void prior_quad(const double* D, int B, int p, const double* P,
                       double* q) {
    for (int i = 0; i < B; ++i) q[i] = 0.0;
    for (int k = 0; k < p; ++k) {
        const double* dk = D + static_cast<std::ptrdiff_t>(k) * B;
        for (int j = 0; j < p; ++j) {
            const double v = P[j + static_cast<std::ptrdiff_t>(k) * p];
            if (v == 0.0 || std::isnan(v)) continue;
            const double* dj = D + static_cast<std::ptrdiff_t>(j) * B;
            for (int i = 0; i < B; ++i) q[i] += (dj[i] * v) * dk[i];
        }
    }
}

// The walk through k proposals with log importance ratios lr and log
// uniforms log_u from a state of log ratio `current`: proposal i is taken
// when its ratio is finite and log_u[i] < lr[i] - current, which then
// becomes the current ratio. at[i] is the 1-based proposal the chain sits
// at after proposal i (0: the state it started from). Returns the final
// current ratio.
inline double imh_walk(const double* lr, const double* log_u, std::ptrdiff_t k,
                       double current, int* at) {
    int pos = 0;
    for (std::ptrdiff_t i = 0; i < k; ++i) {
        if (std::isfinite(lr[i]) && log_u[i] < lr[i] - current) {
            current = lr[i];
            pos = static_cast<int>(i) + 1;
        }
        at[i] = pos;
    }
    return current;
}

}  // namespace kavro

#endif
