// The independence sampler's deviates and walk through its proposals,
// cpp_imh_deviates and cpp_imh_walk, last in the registration table (this
// file sorts after the others). cpp_imh_deviates draws from R's generator
// inside its wrapper's random-number scope; cpp_imh_walk draws nothing and
// opens none.
#include <Rcpp.h>

#include <cmath>

#include "alloc.h"

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;
using kavro::r::allocated;
using kavro::r::new_matrix;
using kavro::r::new_vector;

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
    const bool t_prop = std::isfinite(df);
    NumericVector g = new_vector(t_prop ? k : 0);
    NumericVector u = new_vector(k);
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < p; ++j) z(i, j) = R::rnorm(0.0, 1.0);
        if (t_prop) g[i] = R::rchisq(df);
        u[i] = R::runif(0.0, 1.0);
    }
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
    int pos = 0;
    for (R_xlen_t i = 0; i < k; ++i) {
        if (std::isfinite(lr[i]) && log_u[i] < lr[i] - current) {
            current = lr[i];
            pos = static_cast<int>(i) + 1;
        }
        at[i] = pos;
    }
    return Rcpp::List::create(Rcpp::Named("at") = at,
                              Rcpp::Named("current") = current);
}
