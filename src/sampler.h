// Random-walk Metropolis over the adjusted log pseudo-posterior, on plain
// pointers. The deviates and the interrupt poll come from the caller's
// Host, whose calls are made in a fixed order: per iteration a poll when
// the iteration's low ten bits are zero, p normal deviates, one uniform
// deviate, and nothing else.
#ifndef KAVRO_SAMPLER_H
#define KAVRO_SAMPLER_H

#include <cmath>
#include <cstddef>
#include <utility>

#include "kernel.h"

namespace kavro {

// Everything the sampler's target needs besides the state.
struct Posterior {
    Data data;
    Adjustment adjustment;
    double scale;
    const double* prior_mean;  // p
    const double* prior_prec;  // p x p, column-major
};

// d' prec d for the p x p precision prec (column-major): q sums the row
// sums s_j * d_j, j ascending; each s_j runs along row j of the precision,
// k ascending. The s_j are kept in s when it is not null.
inline double prior_form(int p, const double* prec, const double* d,
                         double* s) {
    double q = 0.0;
    for (int j = 0; j < p; ++j) {
        double row = 0.0;
        for (int k = 0; k < p; ++k)
            row += prec[j + static_cast<index_t>(k) * p] * d[k];
        if (s) s[j] = row;
        q += row * d[j];
    }
    return q;
}

// scale * LPL(offset + W (theta - center))
//   - 0.5 * (theta - mean)^T prec (theta - mean),
// with t and d as p-element work vectors.
inline double adj_logpost(const Posterior& post, const double* theta,
                          double* t, double* d) {
    const int p = post.data.p;
    adjust(p, post.adjustment, theta, t);
    double lp = logpl(post.data, t) * post.scale;
    if (p > 0) {
        for (int k = 0; k < p; ++k) d[k] = theta[k] - post.prior_mean[k];
        lp = lp + prior_form(p, post.prior_prec, d, nullptr) * -0.5;
    }
    return lp;
}

// The run of one chain: burn_in leading iterations, then n_iter sampling
// iterations of which every thin-th state is kept.
struct Schedule {
    Schedule(int burn_in_, int n_iter_, int thin_)
        : burn_in(burn_in_), n_iter(n_iter_), thin(thin_ >= 1 ? thin_ : 1) {}
    int burn_in;
    int n_iter;
    int thin;  // values below 1 count as 1
    // Rows of the draws matrix.
    int kept() const { return n_iter / thin; }
};

// Iterations between two interrupt polls (a power of two).
constexpr int kPollEvery = 1024;

// Doubles of work space that rwm needs for p parameters.
inline std::size_t chain_work_size(int p) {
    return 5 * static_cast<std::size_t>(p);
}

struct ChainResult {
    bool started;      // false: the initial density is not finite
    int accepted;      // accepted proposals after the burn-in
    const double* last;  // the final state, p doubles inside work
};

// Runs the chain from init (p doubles) with proposal factor L (p x p,
// column-major, lower triangle read). Kept states go into draws
// (schedule.kept() x p, column-major); work holds chain_work_size(p)
// doubles. burn_in + n_iter must fit an int. Host provides normal() and
// uniform() deviates and poll(), which may throw to stop the run. When the
// initial density is not finite nothing is drawn and started is false.
template <class Host>
ChainResult rwm(const Posterior& post, const double* init, const double* L,
                const Schedule& schedule, double* draws, double* work,
                Host& host) {
    const int p = post.data.p;
    double* cur = work;
    double* prop = work + p;
    double* z = work + 2 * static_cast<index_t>(p);
    double* t = work + 3 * static_cast<index_t>(p);
    double* d = work + 4 * static_cast<index_t>(p);
    for (int j = 0; j < p; ++j) cur[j] = init[j];
    double lp_cur = adj_logpost(post, cur, t, d);
    if (!std::isfinite(lp_cur)) return ChainResult{false, 0, cur};

    const int burn_in = schedule.burn_in;
    const int total = burn_in + schedule.n_iter;
    const int thin = schedule.thin;
    const int n_keep = schedule.kept();
    int acc = 0;
    int keep = 0;
    for (int it = 0; it < total; ++it) {
        if ((it & (kPollEvery - 1)) == 0) host.poll();
        for (int k = 0; k < p; ++k) z[k] = host.normal();
        // prop_j = cur_j + sum_{k <= j} L(j, k) z_k, accumulated from cur_j.
        for (int j = 0; j < p; ++j) {
            double a = cur[j];
            for (int k = 0; k <= j; ++k)
                a += L[j + static_cast<index_t>(k) * p] * z[k];
            prop[j] = a;
        }
        const double lp_prop = adj_logpost(post, prop, t, d);
        const double u = host.uniform();
        // Ties and NaN differences reject.
        if ((lp_prop - lp_cur) > std::log(u)) {
            std::swap(cur, prop);
            lp_cur = lp_prop;
            if (it >= burn_in) ++acc;
        }
        if (it >= burn_in && (it - burn_in + 1) % thin == 0 && keep < n_keep) {
            for (int j = 0; j < p; ++j)
                draws[keep + static_cast<index_t>(j) * n_keep] = cur[j];
            ++keep;
        }
    }
    return ChainResult{true, acc, cur};
}

}  // namespace kavro

#endif
