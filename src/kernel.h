// Numeric core shared by cpp_logpl, cpp_adjpl_batch and cpp_rwm_adjpl.
//
// Everything here works on plain pointers and counts. Every sum has one
// accumulator and a fixed index order; rows are processed in blocks so
// that the hot loops run across independent rows (which keeps each row's
// own order) and so that the exp and log1p calls are issued back to back.
// The results are therefore identical, bit for bit, to the plain
// row-by-row loops. The build must not contract a*b+c into a fused
// multiply-add (see configure).
#ifndef KAVRO_KERNEL_H
#define KAVRO_KERNEL_H

#include <R.h>
#include <Rinternals.h>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kavro {

// Rows per block of the linear predictors: each column of X is then read
// in runs of 32 KB, long enough for the hardware prefetcher, while the
// block's predictors stay in the first cache levels. The four-vector batch
// pass keeps four sets of predictors, so its blocks are shorter.
constexpr int kBlock = 4096;
constexpr int kBlock4 = 1024;
// Rows per chunk of exp and log1p calls, whose buffers live on the stack.
constexpr int kChunk = 256;

// The design matrix and response of one likelihood.
struct Data {
    const double* X;  // n x p, column-major
    const double* y;  // n
    const double* w;  // n
    int n;
    int p;
};

// The signs of the linear predictors are as good as random, so a branch on
// them is mispredicted about half the time. The selections below are made
// on the bit patterns instead: all ones where the test holds, else zero.
inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline std::uint64_t mask_if(bool test) {
    return -static_cast<std::uint64_t>(test);
}

// -eta for eta > 0 (the sign bit flipped), eta otherwise (NaN included).
inline double minus_abs(double eta) {
    return double_of(bits_of(eta) ^ (mask_if(eta > 0) & 0x8000000000000000ULL));
}

// exp(eta) for eta <= 0 or NaN, exp(-eta) for eta > 0: the one exponential
// that both log1pexp and logistic need.
inline double exp_neg_abs(double eta) {
    return std::exp(minus_abs(eta));
}

// log1pexp(eta) = log(1 + exp(eta)) without overflow, from
// l = log1p(exp_neg_abs(eta)): eta + l for eta > 0, else l. The else case
// adds +0.0 to l, which changes nothing: l is never -0.0.
inline double log1pexp_from(double eta, double l) {
    return l + double_of(bits_of(eta) & mask_if(eta > 0));
}

// logistic(eta) = 1 / (1 + exp(-eta)) for eta >= 0, else
// exp(eta) / (1 + exp(eta)), from e = exp_neg_abs(eta). At eta = 0 both
// forms see exp(+-0) = 1, so sharing e changes nothing.
inline double logistic_from(double eta, double e) {
    const std::uint64_t ge = mask_if(eta >= 0);
    const double num = double_of((bits_of(1.0) & ge) | (bits_of(e) & ~ge));
    return num / (1.0 + e);
}

// Wider-vector clones of the row-parallel loops, picked at load time on
// x86-64 Linux with GCC. They run the same operations in the same order
// per row; only more rows share one instruction.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    defined(__linux__) && !defined(KAVRO_NO_CLONES)
#define KAVRO_CLONES \
    __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KAVRO_CLONES
#endif

// Linear predictors of rows i0 .. i0 + len - 1 at v: each eta starts at
// +0.0 and adds X(i, j) * v[j] for j ascending, four columns per pass.
KAVRO_CLONES
static void linear_predictors(const double* X, int n, int p, const double* v,
                              int i0, int len, double* eta) {
    for (int r = 0; r < len; ++r) eta[r] = 0.0;
    const double* col = X + i0;
    int j = 0;
    for (; j + 4 <= p; j += 4, col += 4 * static_cast<R_xlen_t>(n)) {
        const double* x0 = col;
        const double* x1 = x0 + n;
        const double* x2 = x1 + n;
        const double* x3 = x2 + n;
        const double v0 = v[j], v1 = v[j + 1], v2 = v[j + 2], v3 = v[j + 3];
        for (int r = 0; r < len; ++r) {
            double e = eta[r];
            e += x0[r] * v0;
            e += x1[r] * v1;
            e += x2[r] * v2;
            e += x3[r] * v3;
            eta[r] = e;
        }
    }
    for (; j < p; ++j, col += n) {
        const double vj = v[j];
        for (int r = 0; r < len; ++r) eta[r] += col[r] * vj;
    }
}

// Linear predictors of the block at four parameter vectors v[0..3] at once,
// into eta[g * kBlock4 + r]: one pass over the block's columns serves all
// four, and each predictor still adds its columns in ascending order.
KAVRO_CLONES
static void linear_predictors4(const double* X, int n, int p,
                               const double* const* v, int i0, int len,
                               double* eta) {
    double* e0 = eta;
    double* e1 = eta + kBlock4;
    double* e2 = eta + 2 * kBlock4;
    double* e3 = eta + 3 * kBlock4;
    for (int r = 0; r < len; ++r) e0[r] = e1[r] = e2[r] = e3[r] = 0.0;
    const double* col = X + i0;
    int j = 0;
    for (; j + 4 <= p; j += 4, col += 4 * static_cast<R_xlen_t>(n)) {
        const double* x0 = col;
        const double* x1 = x0 + n;
        const double* x2 = x1 + n;
        const double* x3 = x2 + n;
        double c[4][4];  // c[g][k]: coefficient of column j + k in vector g
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 4; ++k) c[g][k] = v[g][j + k];
        for (int r = 0; r < len; ++r) {
            const double xa = x0[r], xb = x1[r], xc = x2[r], xd = x3[r];
            double t0 = e0[r], t1 = e1[r], t2 = e2[r], t3 = e3[r];
            t0 += xa * c[0][0];
            t0 += xb * c[0][1];
            t0 += xc * c[0][2];
            t0 += xd * c[0][3];
            t1 += xa * c[1][0];
            t1 += xb * c[1][1];
            t1 += xc * c[1][2];
            t1 += xd * c[1][3];
            t2 += xa * c[2][0];
            t2 += xb * c[2][1];
            t2 += xc * c[2][2];
            t2 += xd * c[2][3];
            t3 += xa * c[3][0];
            t3 += xb * c[3][1];
            t3 += xc * c[3][2];
            t3 += xd * c[3][3];
            e0[r] = t0;
            e1[r] = t1;
            e2[r] = t2;
            e3[r] = t3;
        }
    }
    for (; j < p; ++j, col += n) {
        const double a = v[0][j], b = v[1][j], c = v[2][j], d = v[3][j];
        for (int r = 0; r < len; ++r) {
            const double x = col[r];
            e0[r] += x * a;
            e1[r] += x * b;
            e2[r] += x * c;
            e3[r] += x * d;
        }
    }
}

// g[j] += X(i, j) * r[i - i0] for i ascending within the block; four
// columns at a time, each with its own accumulator.
static void accumulate_gradient(const double* X, int n, int p, const double* r,
                                int i0, int len, double* g) {
    const double* col = X + i0;
    int j = 0;
    for (; j + 4 <= p; j += 4, col += 4 * static_cast<R_xlen_t>(n)) {
        const double* x0 = col;
        const double* x1 = x0 + n;
        const double* x2 = x1 + n;
        const double* x3 = x2 + n;
        double g0 = g[j], g1 = g[j + 1], g2 = g[j + 2], g3 = g[j + 3];
        for (int k = 0; k < len; ++k) {
            g0 += x0[k] * r[k];
            g1 += x1[k] * r[k];
            g2 += x2[k] * r[k];
            g3 += x3[k] * r[k];
        }
        g[j] = g0;
        g[j + 1] = g1;
        g[j + 2] = g2;
        g[j + 3] = g3;
    }
    for (; j < p; ++j, col += n) {
        double gj = g[j];
        for (int k = 0; k < len; ++k) gj += col[k] * r[k];
        g[j] = gj;
    }
}

// The gradient update of accumulate_gradient for four parameter vectors at
// once, from their residual weights interleaved as r4[4 * (i - i0) + g]:
// X is read once for all four, and the four accumulators of a column form
// one short vector. Each g[g][j] still adds its rows in ascending order.
KAVRO_CLONES
static void accumulate_gradient4(const double* X, int n, int p,
                                 const double* r4, int i0, int len,
                                 double* const* g) {
    const double* col = X + i0;
    int j = 0;
    for (; j + 2 <= p; j += 2, col += 2 * static_cast<R_xlen_t>(n)) {
        const double* x0 = col;
        const double* x1 = col + n;
        double a[4], b[4];
        for (int k = 0; k < 4; ++k) {
            a[k] = g[k][j];
            b[k] = g[k][j + 1];
        }
        for (int r = 0; r < len; ++r) {
            const double* res = r4 + 4 * r;
            for (int k = 0; k < 4; ++k) {
                a[k] += x0[r] * res[k];
                b[k] += x1[r] * res[k];
            }
        }
        for (int k = 0; k < 4; ++k) {
            g[k][j] = a[k];
            g[k][j + 1] = b[k];
        }
    }
    for (; j < p; ++j, col += n) {
        double a[4];
        for (int k = 0; k < 4; ++k) a[k] = g[k][j];
        for (int r = 0; r < len; ++r)
            for (int k = 0; k < 4; ++k) a[k] += col[r] * r4[4 * r + k];
        for (int k = 0; k < 4; ++k) g[k][j] = a[k];
    }
}

// log1p of e[0 .. len - 1] into out. glibc's log1p branches on whether
// its argument is below about 0.414; calling it on the small arguments
// first and the rest afterwards keeps that branch predictable. The calls
// are pure, so the order they are made in cannot change a result.
static void log1p_block(const double* e, int len, double* out) {
    int small[kChunk], large[kChunk];
    int n_small = 0, n_large = 0;
    for (int r = 0; r < len; ++r) {
        const int is_small = e[r] < 0.41421356;
        small[n_small] = r;
        large[n_large] = r;
        n_small += is_small;
        n_large += 1 - is_small;
    }
    for (int k = 0; k < n_small; ++k) out[small[k]] = std::log1p(e[small[k]]);
    for (int k = 0; k < n_large; ++k) out[large[k]] = std::log1p(e[large[k]]);
}

// Adds the row terms (y*eta - log1pexp(eta)) * w of one block to sum, rows
// ascending, and returns it. When resid is not null it also receives the
// residual weights (y - logistic(eta)) * w of the block.
static double block_terms(const Data& d, int i0, int len, const double* eta,
                          double sum, double* resid) {
    double e[kChunk], l1p[kChunk], term[kChunk];
    int n_term = 0;  // terms of the previous chunk, not yet in sum
    for (int c = 0; c < len; c += kChunk) {
        const int m = len - c < kChunk ? len - c : kChunk;
        const double* et = eta + c;
        // The previous chunk's terms go into sum, in row order, between this
        // chunk's exp calls: the additions are one dependency chain, and the
        // calls give it room to run.
        int r = 0;
        for (; r < m && r < n_term; ++r) {
            e[r] = exp_neg_abs(et[r]);
            sum += term[r];
        }
        for (; r < m; ++r) e[r] = exp_neg_abs(et[r]);
        for (; r < n_term; ++r) sum += term[r];
        log1p_block(e, m, l1p);
        const double* y = d.y + i0 + c;
        const double* w = d.w + i0 + c;
        for (r = 0; r < m; ++r)
            term[r] = (y[r] * et[r] - log1pexp_from(et[r], l1p[r])) * w[r];
        n_term = m;
        if (resid)
            for (r = 0; r < m; ++r)
                resid[c + r] = (y[r] - logistic_from(et[r], e[r])) * w[r];
    }
    for (int r = 0; r < n_term; ++r) sum += term[r];
    return sum;
}

// Log pseudo-likelihood at v: rows ascending, one accumulator from +0.0.
// When g is not null it is zeroed and receives the gradient
// X^T (w * (y - logistic(X v))).
static double logpl(const Data& d, const double* v, double* g = nullptr) {
    double eta[kBlock], resid[kBlock];
    if (g)
        for (int j = 0; j < d.p; ++j) g[j] = 0.0;
    double sum = 0.0;
    for (int i0 = 0; i0 < d.n; i0 += kBlock) {
        const int len = d.n - i0 < kBlock ? d.n - i0 : kBlock;
        linear_predictors(d.X, d.n, d.p, v, i0, len, eta);
        sum = block_terms(d, i0, len, eta, sum, g ? resid : nullptr);
        if (g) accumulate_gradient(d.X, d.n, d.p, resid, i0, len, g);
    }
    return sum;
}

// logpl for four parameter vectors in one pass over X: sums[g] is exactly
// logpl(d, v[g], grads[g]); grads may be null, and is otherwise an array of
// four pointers to p doubles each.
static void logpl4(const Data& d, const double* const* v, double* sums,
                   double* const* grads) {
    double eta[4 * kBlock4], resid[kBlock4], resid4[4 * kBlock4];
    for (int g = 0; g < 4; ++g) {
        sums[g] = 0.0;
        if (grads)
            for (int j = 0; j < d.p; ++j) grads[g][j] = 0.0;
    }
    for (int i0 = 0; i0 < d.n; i0 += kBlock4) {
        const int len = d.n - i0 < kBlock4 ? d.n - i0 : kBlock4;
        linear_predictors4(d.X, d.n, d.p, v, i0, len, eta);
        for (int g = 0; g < 4; ++g) {
            sums[g] = block_terms(d, i0, len, eta + g * kBlock4, sums[g],
                                  grads ? resid : nullptr);
            if (grads)
                for (int r = 0; r < len; ++r) resid4[4 * r + g] = resid[r];
        }
        if (grads) accumulate_gradient4(d.X, d.n, d.p, resid4, i0, len, grads);
    }
}

// t = offset + W (theta - center): t[j] starts at offset[j] and adds
// (theta[l] - center[l]) * W(j, l) for l ascending.
inline void adjust(int p, const double* theta, const double* W,
                   const double* center, const double* offset, double* t) {
    for (int j = 0; j < p; ++j) {
        double acc = offset[j];
        for (int l = 0; l < p; ++l)
            acc += (theta[l] - center[l]) * W[j + static_cast<R_xlen_t>(l) * p];
        t[j] = acc;
    }
}

// Everything the sampler's target needs besides the state.
struct Posterior {
    Data data;
    const double* W;
    const double* center;
    const double* offset;
    double scale;
    const double* prior_mean;
    const double* prior_prec;
};

// scale * LPL(offset + W (theta - center))
//   - 0.5 * (theta - mean)^T prec (theta - mean),
// with t and d as p-element work vectors.
inline double adj_logpost(const Posterior& post, const double* theta, double* t,
                          double* d) {
    const int p = post.data.p;
    adjust(p, theta, post.W, post.center, post.offset, t);
    double lp = logpl(post.data, t) * post.scale;
    if (p > 0) {
        for (int k = 0; k < p; ++k) d[k] = theta[k] - post.prior_mean[k];
        // q sums the row sums s_j * d_j, j ascending; each s_j runs along
        // row j of the precision, k ascending.
        double q = 0.0;
        for (int j = 0; j < p; ++j) {
            double s = 0.0;
            for (int k = 0; k < p; ++k)
                s += post.prior_prec[j + static_cast<R_xlen_t>(k) * p] * d[k];
            q += s * d[j];
        }
        lp = lp + q * -0.5;
    }
    return lp;
}

}  // namespace kavro

#endif
