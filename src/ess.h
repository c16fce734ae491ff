// The stopping check of a run to an ESS target: whether the bulk and tail
// effective sample sizes of a coefficient, over one chain or over several
// chains of one length, reach a given number.
//
// The estimates are those of the posterior package's ess_bulk() and
// ess_tail() of the chains: each chain split in two halves (the middle
// draw of an odd length dropped), the halves' draws rank-normalised
// together for the bulk, the indicators of the draws at or below the 5%
// and 95% quantiles of all the chains' draws (R's quantile type 7) for the
// tail, and Geyer's initial monotone sequence over the halves' mean
// autocovariance, with the variance of the halves' means between them. posterior sums the autocovariances
// by FFT; here they are plain sums, lag by lag, only as far as the
// sequence is truncated, so the two agree to rounding and not bit for bit.
// The check therefore returns a verdict and not a number: the share is
// reached, or it is not, when no branch of the estimate (the truncation,
// the monotone sequence) and not the comparison with the share itself
// falls within an allowance far above the rounding of either sum;
// otherwise it is undecided and the caller asks posterior itself. A
// verdict that is given is thus the one posterior's own values give.
//
// The rank normalisation and the quantiles are computed as R computes
// them (the same order statistics, the same interpolation and qnorm), so
// the indicators and the normal scores are exactly posterior's.
#ifndef KAVRO_ESS_H
#define KAVRO_ESS_H

#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <vector>

#include "kernel.h"

namespace kavro {
namespace ess {

enum verdict { short_of = 0, reached = 1, undecided = 2 };

// Lags of the autocovariance summed before the check gives up and leaves
// the estimate to posterior's FFT (a chain that mixes this slowly is
// rare, and posterior's answer is only slower).
constexpr index_t max_lags = 1000;

// Allowance for the rounding of one autocorrelation estimate (an O(1)
// number) of series of n values: each plain sum over n products errs by at
// most about n * eps of the lag-0 sum, posterior's FFT by much less.
inline double rho_allowance(index_t n) {
    return 1e-8 + 64.0 * static_cast<double>(n) * DBL_EPSILON;
}

// One ESS estimate: its value (NaN where posterior gives NA) and whether a
// branch of it came within the allowance (then its value is not trusted).
struct estimate {
    double value;
    bool near;
    double tau_error;  // bound on the error of the autocorrelation time
    double tau;        // the autocorrelation time used (after the cap)
};

// Work space of the check, allocated once for all the columns of a call:
// the sort order of the draws, the halves (indicators or normal scores;
// the first halves of every chain, then the second halves), the halves
// less their means, their means, the mean autocovariances so far and the
// autocorrelation estimates kept.
// z_of[2 r] caches the normal score of average rank r (NaN until
// computed): every column of a call has the same number of draws, so the
// scores of their ranks are the same numbers.
struct workspace {
    std::vector<index_t> order;
    std::vector<double> first, second, centred, means, acm, rho, z_of;
    std::vector<char> constant;
    std::vector<const double*> series;
    workspace(index_t n, index_t chains)
        : order(n * chains),
          first((n / 2) * chains),
          second((n / 2) * chains),
          centred((n / 2) * chains * 2),
          means(chains * 2),
          rho(n / 2),
          z_of(4 * (n / 2) * chains + 1, NAN),
          constant(chains * 2),
          series(chains * 2) {
        acm.reserve(static_cast<std::size_t>(max_lags) + 2);
    }
    explicit workspace(index_t n) : workspace(n, 1) {}
};

// The ESS of the m series s[0], ..., s[m - 1] (n values each) as
// posterior's .ess() computes it, with the autocovariance of each series
// as the plain sum over i of (s[i] - mean) * (s[i + k] - mean), from i = 0
// up, divided by n, and their mean over the series in order.
inline estimate series_ess(const double* const* s, index_t m, index_t n,
                           workspace& ws) {
    // NA (posterior's) and undecided (near set) both carry NaN.
    const double no_value = NAN;
    if (n < 3) return {no_value, false, 0.0, 0.0};
    double lo = s[0][0], hi = s[0][0];
    std::vector<double>& means = ws.means;
    std::vector<char>& constant = ws.constant;
    const double dn = static_cast<double>(n);
    for (index_t j = 0; j < m; ++j) {
        const double* a = s[j];
        double lo_a = a[0], hi_a = a[0], sum_a = 0.0;
        for (index_t i = 0; i < n; ++i) {
            lo_a = std::min(lo_a, a[i]);
            hi_a = std::max(hi_a, a[i]);
            sum_a += a[i];
        }
        lo = std::min(lo, lo_a);
        hi = std::max(hi, hi_a);
        means[j] = sum_a / dn;
        // A constant series has autocovariances 0 (posterior tests its
        // variance against 0; the normal scores and indicators here are
        // exact values, so a series varies exactly when its variance is
        // positive).
        constant[j] = lo_a == hi_a;
    }
    // posterior's is_constant(): a range below eps gives NA.
    if (std::fabs(hi - lo) < DBL_EPSILON) return {no_value, false, 0.0, 0.0};
    double* centred = ws.centred.data();
    for (index_t j = 0; j < m; ++j)
        for (index_t i = 0; i < n; ++i)
            centred[j * n + i] = s[j][i] - means[j];
    std::vector<double>& acm = ws.acm;
    acm.clear();
    bool near = false;
    // The mean over the series of the autocovariance at lag k, the lags
    // computed in order on demand; false past max_lags.
    auto lag = [&](index_t k, double& value) {
        while (static_cast<index_t>(acm.size()) <= k) {
            const index_t lag_j = static_cast<index_t>(acm.size());
            if (lag_j > max_lags) return false;
            double total = 0.0;
            for (index_t j = 0; j < m; ++j) {
                double s_j = 0.0;
                const double* c = centred + j * n;
                if (!constant[j])
                    for (index_t i = 0; i + lag_j < n; ++i)
                        s_j += c[i] * c[i + lag_j];
                total = j == 0 ? s_j / dn : total + s_j / dn;
            }
            acm.push_back(total / static_cast<double>(m));
        }
        value = acm[k];
        return true;
    };
    // The variance of the series' means (R's var()): for two, half the
    // square of their difference.
    double var_means = 0.0;
    if (m == 2) {
        const double d_means = means[0] - means[1];
        var_means = d_means * d_means / 2.0;
    } else if (m > 2) {
        double sum_m = 0.0;
        for (index_t j = 0; j < m; ++j) sum_m += means[j];
        const double grand = sum_m / static_cast<double>(m);
        double ss = 0.0;
        for (index_t j = 0; j < m; ++j)
            ss += (means[j] - grand) * (means[j] - grand);
        var_means = ss / static_cast<double>(m - 1);
    }
    const double tol = rho_allowance(n);
    double acov0 = 0.0, acov = 0.0;
    lag(0, acov0);
    const double mean_var = acov0 * dn / (dn - 1.0);
    const double var_plus = mean_var * (dn - 1.0) / dn + var_means;
    // rho[k]: the autocorrelation estimates kept, 0 past the truncation.
    std::vector<double>& rho = ws.rho;
    std::fill(rho.begin(), rho.begin() + n, 0.0);
    index_t t = 0;
    double rho_even = 1.0;
    rho[0] = rho_even;
    if (!lag(1, acov)) return {no_value, true, 0.0, 0.0};
    double rho_odd = 1.0 - (mean_var - acov) / var_plus;
    rho[1] = rho_odd;
    // Geyer's initial positive sequence, truncated at the first pair of
    // lags whose sum is negative.
    for (;;) {
        const double pair = rho_even + rho_odd;
        if (!(t < n - 5) || std::isnan(pair)) break;
        if (std::fabs(pair) <= 2.0 * tol) near = true;
        if (!(pair > 0.0)) break;
        t += 2;
        double acov_even = 0.0, acov_odd = 0.0;
        if (!lag(t, acov_even) || !lag(t + 1, acov_odd)) {
            return {no_value, true, 0.0, 0.0};
        }
        rho_even = 1.0 - (mean_var - acov_even) / var_plus;
        rho_odd = 1.0 - (mean_var - acov_odd) / var_plus;
        const double next = rho_even + rho_odd;
        if (std::fabs(next) <= 2.0 * tol) near = true;
        if (next >= 0.0) {
            rho[t] = rho_even;
            rho[t + 1] = rho_odd;
        }
    }
    const index_t max_t = t;
    if (std::fabs(rho_even) <= tol) near = true;
    if (rho_even > 0.0) rho[max_t] = rho_even;
    // Geyer's initial monotone sequence.
    t = 0;
    while (t <= max_t - 4) {
        t += 2;
        const double later = rho[t] + rho[t + 1];
        const double earlier = rho[t - 2] + rho[t - 1];
        if (std::fabs(later - earlier) <= 4.0 * tol) near = true;
        if (later > earlier) {
            rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
            rho[t + 1] = rho[t];
        }
    }
    // R's rho_hat_t[1:max_t] is rho[0] alone when max_t is 0.
    double sum_rho = 0.0;
    const index_t last = max_t == 0 ? 1 : max_t;
    for (index_t k = 0; k < last; ++k) sum_rho += rho[k];
    double tau = -1.0 + 2.0 * sum_rho + rho[max_t];
    const double draws = static_cast<double>(m) * dn;
    const double tau_bound = 1.0 / std::log10(draws);
    if (tau < tau_bound) tau = tau_bound;
    const double tau_error =
        (2.0 * static_cast<double>(max_t + 1) + 1.0) * 4.0 * tol;
    return {draws / tau, near, tau_error, tau};
}

// The two halves a and b of one chain.
inline estimate split_ess(const double* a, const double* b, index_t n,
                          workspace& ws) {
    const double* halves[] = {a, b};
    return series_ess(halves, 2, n, ws);
}

// The halves of `chains` chains: the first halves, then the second.
inline estimate halves_ess(index_t h, index_t chains, workspace& ws) {
    for (index_t c = 0; c < chains; ++c) {
        ws.series[c] = ws.first.data() + c * h;
        ws.series[chains + c] = ws.second.data() + c * h;
    }
    return series_ess(ws.series.data(), 2 * chains, h, ws);
}

// The verdict of one estimate against the share `need`: NA falls short;
// a value within its rounding allowance of the share is undecided.
inline verdict judge(const estimate& e, double need) {
    if (e.near) return undecided;
    if (std::isnan(e.value)) return short_of;
    // value = draws / tau with tau known to within tau_error.
    if (e.tau_error >= e.tau) return undecided;
    const double allowance = 1e-6 * std::fabs(need) +
                             e.value * (e.tau_error / (e.tau - e.tau_error));
    if (std::fabs(e.value - need) <= allowance) return undecided;
    return e.value >= need ? reached : short_of;
}

// Sorts the positions of the `total` draws of x by value into ws.order.
inline void sort_draws(const double* x, index_t total, workspace& ws) {
    std::vector<index_t>& order = ws.order;
    std::iota(order.begin(), order.begin() + total, index_t(0));
    std::sort(order.begin(), order.begin() + total,
              [x](index_t i, index_t j) { return x[i] < x[j]; });
}

// posterior's ess_quantile() at `prob` of `chains` chains of n draws (x:
// chain after chain, ws.order their sort order): the ESS of the halves'
// indicators of the draws at or below R's quantile(x, prob), type 7.
inline estimate quantile_ess(const double* x, index_t n, index_t chains,
                             double prob, workspace& ws) {
    const std::vector<index_t>& order = ws.order;
    const index_t total = n * chains;
    const index_t h = n / 2;
    const index_t second_start = n - h;
    const double index = 1.0 + static_cast<double>(total - 1) * prob;
    const double lo = std::floor(index), hi = std::ceil(index);
    const double x_lo = x[order[static_cast<index_t>(lo) - 1]];
    const double x_hi = x[order[static_cast<index_t>(hi) - 1]];
    double q = x_lo;
    if (index > lo && x_hi != q) {
        const double frac = index - lo;
        q = (1.0 - frac) * q + frac * x_hi;
    }
    for (index_t c = 0; c < chains; ++c) {
        const double* xc = x + c * n;
        for (index_t i = 0; i < h; ++i) {
            ws.first[c * h + i] = xc[i] <= q ? 1.0 : 0.0;
            ws.second[c * h + i] = xc[second_start + i] <= q ? 1.0 : 0.0;
        }
    }
    return halves_ess(h, chains, ws);
}

// The normal scores qnorm((r - 3/8) / (S - 3/4 + 1)) of the average ranks
// r of the S = 2h draws a chain of all the halves of the chains of x (ws.order
// their sort order), posterior's z_scale() of the split chains, into the
// halves ws.first and ws.second.
inline void normal_scores(const double* x, index_t n, index_t chains,
                          workspace& ws) {
    const std::vector<index_t>& order = ws.order;
    const index_t total = n * chains;
    const index_t h = n / 2;
    const index_t second_start = n - h;
    const double S = static_cast<double>(2 * h * chains);
    const double denom = (S - 2.0 * 0.375) + 1.0;
    index_t rank_pos = 0;  // position among the halves' draws, 0-based
    index_t k = 0;
    const bool odd = n % 2 == 1;
    const index_t middle = h;  // the draw of a chain an odd length drops
    while (k < total) {
        // The run of draws tied with order[k], the dropped draws skipped.
        index_t end = k;
        while (end + 1 < total && x[order[end + 1]] == x[order[k]]) ++end;
        index_t count = 0;
        for (index_t m = k; m <= end; ++m)
            if (!(odd && order[m] % n == middle)) ++count;
        if (count > 0) {
            // The average of the run's 1-based positions.
            const index_t twice_r = rank_pos + 1 + rank_pos + count;
            double& z = ws.z_of[twice_r];
            if (std::isnan(z)) {
                const double r = static_cast<double>(twice_r) / 2.0;
                z = Rf_qnorm5((r - 0.375) / denom, 0.0, 1.0, 1, 0);
            }
            for (index_t m = k; m <= end; ++m) {
                const index_t c = order[m] / n, i = order[m] % n;
                if (odd && i == middle) continue;
                if (i < h) {
                    ws.first[c * h + i] = z;
                } else {
                    ws.second[c * h + i - second_start] = z;
                }
            }
            rank_pos += count;
        }
        k = end + 1;
    }
}

// Whether the bulk and tail ESS of `chains` chains of n finite draws each
// (x: chain after chain) both reach `need`: the tail (the smaller of the
// 5% and 95% estimates) first, then the bulk.
inline verdict check_chains(const double* x, index_t n, index_t chains,
                            double need, workspace& ws) {
    if (n < 6) return undecided;  // posterior's NA for every estimate
    const index_t total = n * chains;
    for (index_t i = 0; i < total; ++i)
        if (!std::isfinite(x[i])) return undecided;
    sort_draws(x, total, ws);
    const index_t h = n / 2;
    verdict all = reached;
    auto merge = [&all](verdict v) {
        if (v == short_of) {
            all = short_of;
        } else if (v == undecided && all == reached) {
            all = undecided;
        }
    };
    // Tail: posterior's ess_quantile() at 0.05 and 0.95, the quantiles of
    // all the draws. Draws whose range is below eps have NA.
    const double x_min = x[ws.order[0]], x_max = x[ws.order[total - 1]];
    if (std::fabs(x_max - x_min) < DBL_EPSILON) return short_of;
    const double probs[] = {0.05, 0.95};
    for (double prob : probs) {
        merge(judge(quantile_ess(x, n, chains, prob, ws), need));
        if (all == short_of) return short_of;
    }
    // Bulk: the ESS of the normal scores of the halves.
    normal_scores(x, n, chains, ws);
    merge(judge(halves_ess(h, chains, ws), need));
    return all;
}

// posterior's .rhat() of the 2 x chains halves of h values in ws.first and
// ws.second: sqrt((B / W + h - 1) / h), with B h times the variance of the
// halves' means and W the mean of their variances. NaN where the halves
// are all one value.
inline double halves_rhat(index_t h, index_t chains, workspace& ws) {
    const index_t m = 2 * chains;
    const double dh = static_cast<double>(h);
    double lo = ws.first[0], hi = ws.first[0];
    double sum_means = 0.0, sum_vars = 0.0;
    std::vector<double>& means = ws.means;
    for (index_t j = 0; j < m; ++j) {
        const double* a = j < chains ? ws.first.data() + j * h
                                     : ws.second.data() + (j - chains) * h;
        double sum_a = 0.0;
        for (index_t i = 0; i < h; ++i) {
            sum_a += a[i];
            lo = std::min(lo, a[i]);
            hi = std::max(hi, a[i]);
        }
        means[j] = sum_a / dh;
        double ss = 0.0;
        for (index_t i = 0; i < h; ++i)
            ss += (a[i] - means[j]) * (a[i] - means[j]);
        sum_vars += ss / (dh - 1.0);
        sum_means += means[j];
    }
    if (std::fabs(hi - lo) < DBL_EPSILON) return NAN;
    const double grand = sum_means / static_cast<double>(m);
    double ss_means = 0.0;
    for (index_t j = 0; j < m; ++j)
        ss_means += (means[j] - grand) * (means[j] - grand);
    const double between = dh * (ss_means / static_cast<double>(m - 1));
    const double within = sum_vars / static_cast<double>(m);
    return std::sqrt((between / within + dh - 1.0) / dh);
}

// The fit's mixing diagnostics of one coefficient: posterior's rhat(),
// ess_bulk() and ess_tail() of `chains` chains of n draws each (x: chain
// after chain), to rounding, and whether they are trusted: not when a
// branch of an estimate came within its rounding allowance, nor where
// posterior gives NA or caps an estimate, nor for draws that are not
// finite; the caller asks posterior itself then. `folded` holds n x
// chains doubles.
struct diagnosis {
    double rhat, bulk, tail;
    bool trusted;
};

inline bool trusted_estimate(const estimate& e) {
    return !e.near && std::isfinite(e.value) && e.tau_error < e.tau;
}

inline diagnosis diagnose(const double* x, index_t n, index_t chains,
                          workspace& ws, double* folded) {
    const diagnosis untrusted = {NAN, NAN, NAN, false};
    if (n < 6) return untrusted;
    const index_t total = n * chains;
    for (index_t i = 0; i < total; ++i)
        if (!std::isfinite(x[i])) return untrusted;
    sort_draws(x, total, ws);
    const std::vector<index_t>& order = ws.order;
    if (std::fabs(x[order[total - 1]] - x[order[0]]) < DBL_EPSILON)
        return untrusted;
    const index_t h = n / 2;
    const estimate q05 = quantile_ess(x, n, chains, 0.05, ws);
    const estimate q95 = quantile_ess(x, n, chains, 0.95, ws);
    normal_scores(x, n, chains, ws);
    const estimate bulk = halves_ess(h, chains, ws);
    const double rhat_bulk = halves_rhat(h, chains, ws);
    // The tail R-hat: that of the draws' distances from their median.
    const index_t mid = total / 2;
    const double median =
        total % 2 == 1 ? x[order[mid]]
                       : (x[order[mid - 1]] + x[order[mid]]) / 2.0;
    for (index_t i = 0; i < total; ++i) folded[i] = std::fabs(x[i] - median);
    sort_draws(folded, total, ws);
    normal_scores(folded, n, chains, ws);
    const double rhat_tail = halves_rhat(h, chains, ws);
    const double draws = static_cast<double>(2 * h * chains);
    const double capped = draws * std::log10(draws);
    const bool ok = trusted_estimate(q05) && trusted_estimate(q95) &&
                    trusted_estimate(bulk) && std::isfinite(rhat_bulk) &&
                    std::isfinite(rhat_tail) && q05.value < capped &&
                    q95.value < capped && bulk.value < capped;
    return {std::max(rhat_bulk, rhat_tail), bulk.value,
            std::min(q05.value, q95.value), ok};
}

// One chain of n draws.
inline verdict check_column(const double* x, index_t n, double need,
                            workspace& ws) {
    return check_chains(x, n, 1, need, ws);
}

}  // namespace ess
}  // namespace kavro

#endif  // KAVRO_ESS_H
