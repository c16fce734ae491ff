// The three routines reached from R. Argument conversion, the random-number
// scope and the translation of C++ exceptions into R conditions are the
// generated wrappers' (RcppExports.cpp); the numerics live in kernel.h.
#include <Rcpp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <vector>

#include "kernel.h"

namespace {

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

// Host allocations go through unwindProtect: if R cannot satisfy one, its
// error unwinds through the C++ frames as an exception, so every view and
// scope is released before R reports it.
SEXP protected_alloc(std::function<SEXP()> make) {
    return Rcpp::unwindProtect(make);
}

NumericVector new_vector(R_xlen_t len) {
    NumericVector out(protected_alloc([len] {
        SEXP v = Rf_allocVector(REALSXP, len);
        double* x = REAL(v);
        for (R_xlen_t i = 0; i < len; ++i) x[i] = 0.0;
        return v;
    }));
    return out;
}

// A copy of x[0 .. len - 1].
NumericVector new_vector(const double* x, R_xlen_t len) {
    NumericVector out(protected_alloc([x, len] {
        SEXP v = Rf_allocVector(REALSXP, len);
        std::copy(x, x + len, REAL(v));
        return v;
    }));
    return out;
}

// A zero-filled nrow x ncol matrix; its length is formed in 64 bits.
NumericMatrix new_matrix(int nrow, int ncol) {
    NumericMatrix out(protected_alloc([nrow, ncol] {
        const R_xlen_t len = static_cast<R_xlen_t>(nrow) * ncol;
        SEXP v = PROTECT(Rf_allocVector(REALSXP, len));
        double* x = REAL(v);
        for (R_xlen_t i = 0; i < len; ++i) x[i] = 0.0;
        SEXP dim = Rf_allocVector(INTSXP, 2);
        INTEGER(dim)[0] = nrow;
        INTEGER(dim)[1] = ncol;
        Rf_setAttrib(v, R_DimSymbol, dim);
        UNPROTECT(1);
        return v;
    }));
    return out;
}

// A list of the given elements with their names, in order.
Rcpp::List named_list(std::initializer_list<const char*> names,
                      std::initializer_list<SEXP> values) {
    std::vector<const char*> nm(names);
    std::vector<SEXP> val(values);
    return Rcpp::List(protected_alloc([&nm, &val] {
        const R_xlen_t k = static_cast<R_xlen_t>(val.size());
        SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
        SEXP out_names = PROTECT(Rf_allocVector(STRSXP, k));
        for (R_xlen_t i = 0; i < k; ++i) {
            SET_VECTOR_ELT(out, i, val[i]);
            SET_STRING_ELT(out_names, i, Rf_mkChar(nm[i]));
        }
        Rf_setAttrib(out, R_NamesSymbol, out_names);
        UNPROTECT(2);
        return out;
    }));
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

kavro::Data data_of(const NumericMatrix& X, const NumericVector& y,
                    const NumericVector& w) {
    return kavro::Data{X.begin(), y.begin(), w.begin(), X.nrow(), X.ncol()};
}

}  // namespace

// [[Rcpp::export(.cpp_logpl)]]
double cpp_logpl(NumericMatrix X, NumericVector y, NumericVector w,
                 NumericVector theta) {
    const int p = X.ncol();
    const int n = X.nrow();
    need_rows(y, "y", n, "cpp_logpl");
    need_rows(w, "w", n, "cpp_logpl");
    need_cols(theta, "theta", p, "cpp_logpl");
    if (n <= 0) return 0.0;
    return kavro::logpl(data_of(X, y, w), theta.begin());
}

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
    // Rows of thetas are taken four at a time, so that one pass over X
    // serves four parameter vectors; each keeps its own order of sums.
    constexpr int G = 4;
    std::vector<double> theta(p), t(G * static_cast<size_t>(p)),
        g(G * static_cast<size_t>(p));
    const kavro::Data data = data_of(X, y, w);
    const double* th = thetas.begin();
    const double* Wp = W.begin();
    double* t_of[G];
    double* g_of[G];
    for (int r = 0; r < G; ++r) {
        t_of[r] = t.data() + static_cast<R_xlen_t>(r) * p;
        g_of[r] = g.data() + static_cast<R_xlen_t>(r) * p;
    }
    double sums[G];

    for (int k0 = 0; k0 < K; k0 += G) {
        const int rows = K - k0 < G ? K - k0 : G;
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < p; ++j)
                theta[j] = th[k0 + r + static_cast<R_xlen_t>(j) * K];
            kavro::adjust(p, theta.data(), Wp, center.begin(), offset.begin(),
                          t_of[r]);
        }
        if (rows == G) {
            kavro::logpl4(data, t_of, sums, compute_grad ? g_of : nullptr);
        } else {
            for (int r = 0; r < rows; ++r)
                sums[r] = kavro::logpl(data, t_of[r],
                                       compute_grad ? g_of[r] : nullptr);
        }
        for (int r = 0; r < rows; ++r) {
            const int k = k0 + r;
            logpl[k] = sums[r];
            if (!compute_grad) continue;
            // Chain rule through the map: grad = W^T g, one accumulator per
            // column of W from +0.0, l ascending.
            for (int j = 0; j < p; ++j) {
                const double* Wj = Wp + static_cast<R_xlen_t>(j) * p;
                double acc = 0.0;
                for (int l = 0; l < p; ++l) acc += Wj[l] * g_of[r][l];
                grad[k + static_cast<R_xlen_t>(j) * K] = acc;
            }
        }
    }
    return named_list({"logpl", "grad"}, {logpl, grad});
}

// [[Rcpp::export(.cpp_rwm_adjpl)]]
Rcpp::List cpp_rwm_adjpl(NumericMatrix X, NumericVector y, NumericVector w,
                         NumericMatrix W, NumericVector center,
                         NumericVector offset, double scale,
                         NumericVector prior_mean, NumericMatrix prior_prec,
                         NumericVector init, NumericMatrix prop_chol,
                         int burn_in, int n_iter, int thin) {
    const char* routine = "cpp_rwm_adjpl";
    const int n = X.nrow();
    const int p = X.ncol();
    need_rows(y, "y", n, routine);
    need_rows(w, "w", n, routine);
    need_square(W, "W", p, routine);
    need_cols(center, "center", p, routine);
    need_cols(offset, "offset", p, routine);
    need_cols(prior_mean, "prior_mean", p, routine);
    need_square(prior_prec, "prior_prec", p, routine);
    if (init.size() != p)
        Rcpp::stop("init has %d elements but X has %d columns in %s",
                   init.size(), p, routine);
    need_square(prop_chol, "prop_chol", p, routine);
    need_count(burn_in, "burn_in", routine);
    need_count(n_iter, "n_iter", routine);
    const long long total64 = static_cast<long long>(burn_in) + n_iter;
    if (total64 > INT_MAX)
        Rcpp::stop("burn_in + n_iter is %d, more than %d iterations, in %s",
                   total64, INT_MAX, routine);

    const int thin1 = thin >= 1 ? thin : 1;
    const int n_keep = n_iter / thin1;
    NumericMatrix draws = new_matrix(n_keep, p);
    double* out = draws.begin();

    Rcpp::RNGScope rng_scope;
    std::vector<double> cur(init.begin(), init.end());
    std::vector<double> prop(p), t(p), z(p), d(p);
    const kavro::Posterior post{
        data_of(X, y, w),  W.begin(), center.begin(),
        offset.begin(),    scale,     prior_mean.begin(),
        prior_prec.begin()};
    double lp_cur = kavro::adj_logpost(post, cur.data(), t.data(), d.data());
    if (!(std::fabs(lp_cur) <= DBL_MAX))
        Rcpp::stop("initial value has non-finite log density");

    const double* L = prop_chol.begin();
    const int total = static_cast<int>(total64);
    int acc = 0;
    int keep = 0;
    for (int it = 0; it < total; ++it) {
        if ((it & 1023) == 0) Rcpp::checkUserInterrupt();
        for (int k = 0; k < p; ++k) z[k] = norm_rand();
        // prop_j = cur_j + sum_{k <= j} L(j, k) z_k, accumulated from cur_j.
        for (int j = 0; j < p; ++j) {
            double a = cur[j];
            for (int k = 0; k <= j; ++k)
                a += L[j + static_cast<R_xlen_t>(k) * p] * z[k];
            prop[j] = a;
        }
        const double lp_prop =
            kavro::adj_logpost(post, prop.data(), t.data(), d.data());
        const double u = unif_rand();
        // Ties and NaN differences reject.
        if ((lp_prop - lp_cur) > std::log(u)) {
            cur.swap(prop);
            lp_cur = lp_prop;
            if (it >= burn_in) ++acc;
        }
        if (it >= burn_in && (it - burn_in + 1) % thin1 == 0 && keep < n_keep) {
            for (int j = 0; j < p; ++j)
                out[keep + static_cast<R_xlen_t>(j) * n_keep] = cur[j];
            ++keep;
        }
    }

    NumericVector last =
        new_vector(cur.data(), static_cast<R_xlen_t>(cur.size()));
    NumericVector accept = new_vector(1);
    accept[0] = n_iter >= 1
                    ? static_cast<double>(acc) / static_cast<double>(n_iter)
                    : R_NaReal;
    return named_list({"draws", "accept", "last"}, {draws, accept, last});
}
