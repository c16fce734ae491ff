// Numeric core shared by cpp_logpl, cpp_logpl_hessian, cpp_adjpl_batch and
// the samplers.
//
// Everything here works on plain pointers and counts, and knows nothing of
// R. Every sum has one accumulator and a fixed index order; rows are
// processed in blocks so that the hot loops run across independent rows
// (which keeps each row's own order) and so that the exp and log1p calls
// are issued back to back. Every value that is not NaN is therefore
// identical, bit for bit, to that of the plain row-by-row loops, however
// many parameter vectors share a pass over X and whichever instruction set
// the passes are compiled for. The build must not contract a*b+c into a
// fused multiply-add (see configure). Where an NA meets a NaN, which of
// the two comes out depends on the order in which the compiled code hands
// them to an instruction, so it may differ between builds.
#ifndef KAVRO_KERNEL_H
#define KAVRO_KERNEL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavro {

using index_t = std::ptrdiff_t;  // element offsets into X and other arrays

// The passes over X below serve G parameter vectors at once (G = 1 or 4).
//
// Rows per block of the linear predictors: each column of X is then read
// in runs of 32 KB / G, and the block's G sets of predictors fill 32 KB,
// small enough to stay in the first cache levels.
template <int G>
constexpr int block_rows() {
    return 4096 / G;
}
// Columns of X per pass of the gradient update: each (column, vector) pair
// has its own accumulator, so four with one vector, two with four (whose
// four accumulators of a column form one short vector).
template <int G>
constexpr int gradient_columns() {
    return G == 1 ? 4 : 2;
}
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

// Clones of the passes over X for wider vector units, picked at load time
// on x86-64 Linux with GCC. They run the same operations in the same order
// per row; only more rows, or more parameter vectors, share one
// instruction.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    defined(__linux__) && !defined(KAVRO_NO_CLONES)
#define KAVRO_CLONES \
    __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KAVRO_CLONES
#endif
// A loop body that must be compiled inside each of its callers' clones.
#if defined(__GNUC__)
#define KAVRO_INLINE inline __attribute__((always_inline))
#else
#define KAVRO_INLINE inline
#endif

// One pass of the linear predictors over the C columns j .. j + C - 1 of
// the rows of a block (col points at the block's first row of column j):
// eta[g * stride + i] adds X(row i, j + k) * v[g][j + k] for k ascending.
// The first pass of a block (j = 0) starts each sum from +0.0 instead of
// reading it.
template <int G, int C>
KAVRO_INLINE void predictor_pass(const double* col, int n,
                                 const double* const* v, int j, int len,
                                 bool first, double* eta) {
    constexpr int stride = block_rows<G>();
    const double* x[C];
    for (int k = 0; k < C; ++k) x[k] = col + k * static_cast<index_t>(n);
    double c[G][C];  // c[g][k]: coefficient of column j + k in vector g
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < C; ++k) c[g][k] = v[g][j + k];
    for (int i = 0; i < len; ++i) {
        double xi[C];
#pragma GCC unroll 8
        for (int k = 0; k < C; ++k) xi[k] = x[k][i];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            double e = first ? 0.0 : eta[g * stride + i];
#pragma GCC unroll 8
            for (int k = 0; k < C; ++k) e += xi[k] * c[g][k];
            eta[g * stride + i] = e;
        }
    }
}

// predictor_pass over the columns j .. j + C - 1, in two copies: one for
// the first pass of a block and one for the others, so that neither tests
// which it is inside its loop over rows.
template <int G, int C>
KAVRO_INLINE void predictor_pass_at(const double* col, int n,
                                    const double* const* v, int j, int len,
                                    double* eta) {
    if (j == 0)
        predictor_pass<G, C>(col, n, v, j, len, true, eta);
    else
        predictor_pass<G, C>(col, n, v, j, len, false, eta);
}

// Linear predictors of rows i0 .. i0 + len - 1 at the G vectors v[0 .. G-1],
// into eta[g * block_rows<G>() + i] for row i0 + i: each starts at +0.0 and
// adds X(i0 + i, j) * v[g][j] for j ascending. The columns are taken in
// passes of eight (then four, then what is left), each of which loads and
// stores the block's predictors once.
template <int G>
KAVRO_CLONES inline void linear_predictors(const double* X, int n, int p,
                                           const double* const* v, int i0,
                                           int len, double* eta) {
    constexpr int stride = block_rows<G>();
    if (p == 0) {
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < len; ++i) eta[g * stride + i] = 0.0;
        return;
    }
    const double* col = X + i0;
    const index_t step = static_cast<index_t>(n);
    int j = 0;
    for (; j + 8 <= p; j += 8, col += 8 * step)
        predictor_pass_at<G, 8>(col, n, v, j, len, eta);
    if (j + 4 <= p) {
        predictor_pass_at<G, 4>(col, n, v, j, len, eta);
        j += 4;
        col += 4 * step;
    }
    switch (p - j) {
        case 3:
            predictor_pass_at<G, 3>(col, n, v, j, len, eta);
            break;
        case 2:
            predictor_pass_at<G, 2>(col, n, v, j, len, eta);
            break;
        case 1:
            predictor_pass_at<G, 1>(col, n, v, j, len, eta);
            break;
        default:
            break;
    }
}

// grad[g][j] += X(i, j) * resid[G * (i - i0) + g] for i ascending within
// the block, for the G vectors at once: X is read once for all of them,
// and each grad[g][j] has its own accumulator, which adds its rows in
// ascending order.
template <int G>
KAVRO_INLINE void accumulate_gradient(const double* X, int n, int p,
                                      const double* resid, int i0, int len,
                                      double* const* grad) {
    constexpr int C = gradient_columns<G>();
    const double* col = X + i0;
    int j = 0;
    for (; j + C <= p; j += C, col += C * static_cast<index_t>(n)) {
        double acc[C][G];
        for (int k = 0; k < C; ++k)
            for (int g = 0; g < G; ++g) acc[k][g] = grad[g][j + k];
        for (int i = 0; i < len; ++i) {
            const double* res = resid + G * i;
            for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
                for (int k = 0; k < C; ++k)
                    acc[k][g] += col[k * static_cast<index_t>(n) + i] * res[g];
        }
        for (int k = 0; k < C; ++k)
            for (int g = 0; g < G; ++g) grad[g][j + k] = acc[k][g];
    }
    for (; j < p; ++j, col += n) {
        double acc[G];
        for (int g = 0; g < G; ++g) acc[g] = grad[g][j];
        for (int i = 0; i < len; ++i)
            for (int g = 0; g < G; ++g) acc[g] += col[i] * resid[G * i + g];
        for (int g = 0; g < G; ++g) grad[g][j] = acc[g];
    }
}

// The same update in wider clones, for G > 1, whose G accumulators of a
// column form one short vector. With G = 1 the update is C scalar chains,
// which wider vectors do not speed up, so it has no clones.
template <int G>
KAVRO_CLONES inline void accumulate_gradient_wide(const double* X, int n, int p,
                                                  const double* resid, int i0,
                                                  int len, double* const* grad) {
    accumulate_gradient<G>(X, n, p, resid, i0, len, grad);
}

// glibc's log1p branches on whether its argument is below about 0.414,
// which for e = exp_neg_abs(eta) means |eta| above about 0.881. Calling it
// on the small arguments first and the rest afterwards keeps that branch
// predictable; the rows are sorted into the two groups by eta, which is
// known before its exp call returns. The calls are pure, so the order they
// are made in cannot change a result, nor can the exact threshold.
constexpr double kLog1pSplit = 0.88137358701954;

// Adds the row terms (y*eta - log1pexp(eta)) * w of one block to sum, rows
// ascending, and returns it. When resid is not null it also receives the
// residual weights (y - logistic(eta)) * w of the block, and when curv is
// not null as well, the curvature weights (w * mu) * (1 - mu) with
// mu = logistic(eta) (curv is asked for only together with resid).
KAVRO_CLONES inline double block_terms(const Data& d, int i0, int len,
                                       const double* eta, double sum,
                                       double* resid,
                                       double* curv = nullptr) {
    double e[kChunk], l1p[kChunk], term[kChunk];
    int small[kChunk], large[kChunk];
    int n_term = 0;  // terms of the previous chunk, not yet in sum
    for (int c = 0; c < len; c += kChunk) {
        const int m = len - c < kChunk ? len - c : kChunk;
        const double* et = eta + c;
        // One pass makes the exp calls, sorts the rows into the two log1p
        // groups, and adds the previous chunk's terms into sum in row
        // order: the additions are one dependency chain, and the calls
        // give it room to run.
        int n_small = 0, n_large = 0;
        int i = 0;
        for (; i < m; ++i) {
            const double x = et[i];
            const int is_small = std::fabs(x) > kLog1pSplit;
            small[n_small] = i;
            large[n_large] = i;
            n_small += is_small;
            n_large += 1 - is_small;
            e[i] = exp_neg_abs(x);
            if (i < n_term) sum += term[i];
        }
        for (; i < n_term; ++i) sum += term[i];
        for (int k = 0; k < n_small; ++k) l1p[small[k]] = std::log1p(e[small[k]]);
        for (int k = 0; k < n_large; ++k) l1p[large[k]] = std::log1p(e[large[k]]);
        const double* y = d.y + i0 + c;
        const double* w = d.w + i0 + c;
        for (i = 0; i < m; ++i)
            term[i] = (y[i] * et[i] - log1pexp_from(et[i], l1p[i])) * w[i];
        n_term = m;
        if (curv) {
            for (i = 0; i < m; ++i) {
                const double mu = logistic_from(et[i], e[i]);
                resid[c + i] = (y[i] - mu) * w[i];
                curv[c + i] = (w[i] * mu) * (1.0 - mu);
            }
        } else if (resid) {
            for (i = 0; i < m; ++i)
                resid[c + i] = (y[i] - logistic_from(et[i], e[i])) * w[i];
        }
    }
    for (int i = 0; i < n_term; ++i) sum += term[i];
    return sum;
}

// Log pseudo-likelihood at the G vectors v[0 .. G-1] in one pass over X:
// sums[g] = LPL(v[g]), rows ascending, one accumulator from +0.0. When
// grad is not null, grad[g] (p doubles) is zeroed and receives the
// gradient X^T (w * (y - logistic(X v[g]))). Whatever G, each sum and
// each gradient element is formed exactly as with G = 1.
template <int G>
inline void logpl_group(const Data& d, const double* const* v, double* sums,
                        double* const* grad) {
    constexpr int rows = block_rows<G>();
    double eta[G * rows];
    double resid[G * rows];  // interleaved: resid[G * i + g]
    double one[G == 1 ? 1 : rows];  // one vector's residuals, when G > 1
    double* resid_of = G == 1 ? resid : one;
    for (int g = 0; g < G; ++g) {
        sums[g] = 0.0;
        if (grad)
            for (int j = 0; j < d.p; ++j) grad[g][j] = 0.0;
    }
    for (int i0 = 0; i0 < d.n; i0 += rows) {
        const int len = d.n - i0 < rows ? d.n - i0 : rows;
        linear_predictors<G>(d.X, d.n, d.p, v, i0, len, eta);
        for (int g = 0; g < G; ++g) {
            sums[g] = block_terms(d, i0, len, eta + g * rows, sums[g],
                                  grad ? resid_of : nullptr);
            if (G > 1 && grad)
                for (int i = 0; i < len; ++i) resid[G * i + g] = one[i];
        }
        if (grad && G == 1)
            accumulate_gradient<G>(d.X, d.n, d.p, resid, i0, len, grad);
        else if (grad)
            accumulate_gradient_wide<G>(d.X, d.n, d.p, resid, i0, len, grad);
    }
}

// LPL(v) for one vector, and its gradient into grad when that is not null.
inline double logpl(const Data& d, const double* v, double* grad = nullptr) {
    double sum;
    logpl_group<1>(d, &v, &sum, grad ? &grad : nullptr);
    return sum;
}

// The Hessian update works on tiles of 4 x 4 elements, whose sixteen
// accumulators stay in registers over kHessianRows rows at a time. The
// columns are padded with zeros to a multiple of 4.
constexpr int kTile = 4;
constexpr int kHessianRows = 64;

inline int padded_columns(int p) { return (p + kTile - 1) / kTile * kTile; }

// Doubles of work space that logpl_hessian needs for p parameters: the
// padded accumulators, two copies of kHessianRows rows of X, and one spare
// row. GCC 12's AVX-512 code for the tile loop of accumulate_hessian()
// loads, with each row of xw, the row after it, whose values it never
// uses: after the last row that load falls past xw, and faults where the
// work space ends at an unreadable page. The spare row keeps it inside.
inline std::size_t hessian_work_size(int p) {
    const std::size_t q = static_cast<std::size_t>(padded_columns(p));
    return q * q + (2 * static_cast<std::size_t>(kHessianRows) + 1) * q;
}

// acc[k + j * q] (q = padded_columns(p)) adds (X(i, j) * curv[i - i0]) *
// X(i, k) for the rows i of the block in ascending order, one accumulator
// an element, for every k <= j and (in the tiles on the diagonal, whose
// surplus is never read) some k > j. The rows go, kHessianRows at a time,
// into xr (row by row, each row's p values side by side, then zeros) and
// xw (the same times curv); a tile then reads four consecutive values of
// each row in each of the two.
KAVRO_CLONES inline void accumulate_hessian(const double* X, int n, int p,
                                            const double* curv, int i0,
                                            int len, double* acc, double* xr,
                                            double* xw) {
    const index_t q = padded_columns(p);
    for (int r0 = 0; r0 < len; r0 += kHessianRows) {
        const int m = len - r0 < kHessianRows ? len - r0 : kHessianRows;
        for (int j = 0; j < p; ++j) {
            const double* col = X + j * static_cast<index_t>(n) + i0 + r0;
            for (int r = 0; r < m; ++r) xr[r * q + j] = col[r];
        }
        for (int r = 0; r < m; ++r) {
            const double c = curv[r0 + r];
            for (int j = 0; j < p; ++j) xw[r * q + j] = xr[r * q + j] * c;
        }
        for (index_t jb = 0; jb < q; jb += kTile) {
            for (index_t kb = 0; kb <= jb; kb += kTile) {
                double t[kTile][kTile];  // t[a][b]: element (kb + b, jb + a)
                for (int a = 0; a < kTile; ++a)
                    for (int b = 0; b < kTile; ++b)
                        t[a][b] = acc[kb + b + (jb + a) * q];
                for (int r = 0; r < m; ++r) {
                    const double* xk = xr + r * q + kb;
                    const double* xj = xw + r * q + jb;
#pragma GCC unroll 4
                    for (int a = 0; a < kTile; ++a)
#pragma GCC unroll 4
                        for (int b = 0; b < kTile; ++b)
                            t[a][b] += xj[a] * xk[b];
                }
                for (int a = 0; a < kTile; ++a)
                    for (int b = 0; b < kTile; ++b)
                        acc[kb + b + (jb + a) * q] = t[a][b];
            }
        }
    }
}

// LPL(v) with its gradient and curvature in one pass over X: returns
// LPL(v), puts the gradient X^T (w (y - mu)) into grad (p doubles) and the
// negative Hessian X^T diag(w mu (1 - mu)) X, mu = logistic(X v), into
// hess (p x p, column-major). The value and the gradient are those of
// logpl(), bit for bit. Element (j, k) of the Hessian, k <= j, sums
// (X(i, j) * c_i) * X(i, k) with c_i = (w_i * mu_i) * (1 - mu_i) over the
// rows i ascending, in one accumulator from +0.0; element (k, j) is a copy
// of it, so the matrix is exactly symmetric. work holds
// hessian_work_size(p) doubles, all zero.
inline double logpl_hessian(const Data& d, const double* v, double* grad,
                            double* hess, double* work) {
    constexpr int rows = block_rows<1>();
    double eta[rows], resid[rows], curv[rows];
    const int p = d.p;
    const index_t q = padded_columns(p);
    double* acc = work;
    double* xr = acc + q * q;
    double* xw = xr + kHessianRows * q;
    for (int j = 0; j < p; ++j) grad[j] = 0.0;
    double sum = 0.0;
    for (int i0 = 0; i0 < d.n; i0 += rows) {
        const int len = d.n - i0 < rows ? d.n - i0 : rows;
        linear_predictors<1>(d.X, d.n, p, &v, i0, len, eta);
        sum = block_terms(d, i0, len, eta, sum, resid, curv);
        accumulate_gradient<1>(d.X, d.n, p, resid, i0, len, &grad);
        accumulate_hessian(d.X, d.n, p, curv, i0, len, acc, xr, xw);
    }
    const index_t P = p;
    for (index_t j = 0; j < P; ++j)
        for (index_t k = 0; k <= j; ++k)
            hess[j + k * P] = hess[k + j * P] = acc[k + j * q];
    return sum;
}

// The map t = offset + W (theta - center), W being p x p, column-major.
struct Adjustment {
    const double* W;
    const double* center;
    const double* offset;
};

// t[j] starts at offset[j] and adds (theta[l] - center[l]) * W(j, l) for l
// ascending.
inline void adjust(int p, const Adjustment& a, const double* theta,
                   double* t) {
    for (int j = 0; j < p; ++j) {
        double acc = a.offset[j];
        for (int l = 0; l < p; ++l)
            acc += (theta[l] - a.center[l]) * a.W[j + static_cast<index_t>(l) * p];
        t[j] = acc;
    }
}

// Rows of thetas are taken this many at a time, so that one pass over X
// serves them all.
constexpr int kGroup = 4;

// Doubles of work space that adjpl_batch needs for p parameters.
inline std::size_t batch_work_size(int p) {
    return (1 + 2 * static_cast<std::size_t>(kGroup)) * static_cast<std::size_t>(p);
}

// For each row k of thetas (K x p, column-major), logpl[k] = LPL(t_k) with
// t_k the adjusted row; when grad is not null, grad (K x p, column-major)
// receives in row k the gradient with respect to the unadjusted row,
// W^T X^T (w * (y - logistic(X t_k))). work holds batch_work_size(p)
// doubles.
inline void adjpl_batch(const Data& d, const double* thetas, int K,
                        const Adjustment& a, double* logpl_out, double* grad,
                        double* work) {
    const int p = d.p;
    double* theta = work;
    double* t_of[kGroup];
    double* g_of[kGroup];
    for (int g = 0; g < kGroup; ++g) {
        t_of[g] = work + (1 + g) * static_cast<index_t>(p);
        g_of[g] = work + (1 + kGroup + g) * static_cast<index_t>(p);
    }
    double sums[kGroup];
    for (int k0 = 0; k0 < K; k0 += kGroup) {
        const int m = K - k0 < kGroup ? K - k0 : kGroup;
        for (int g = 0; g < m; ++g) {
            for (int j = 0; j < p; ++j)
                theta[j] = thetas[k0 + g + static_cast<index_t>(j) * K];
            adjust(p, a, theta, t_of[g]);
        }
        if (m == kGroup) {
            logpl_group<kGroup>(d, t_of, sums, grad ? g_of : nullptr);
        } else {
            for (int g = 0; g < m; ++g)
                sums[g] = logpl(d, t_of[g], grad ? g_of[g] : nullptr);
        }
        for (int g = 0; g < m; ++g) {
            const int k = k0 + g;
            logpl_out[k] = sums[g];
            if (!grad) continue;
            // Chain rule through the map: W^T g, one accumulator per column
            // of W from +0.0, l ascending.
            for (int j = 0; j < p; ++j) {
                const double* Wj = a.W + static_cast<index_t>(j) * p;
                double acc = 0.0;
                for (int l = 0; l < p; ++l) acc += Wj[l] * g_of[g][l];
                grad[k + static_cast<index_t>(j) * K] = acc;
            }
        }
    }
}

}  // namespace kavro

#endif
