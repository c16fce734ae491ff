// The weighted spread of the columns of X for the default prior,
// cpp_weighted_spread, last in the registration table (this file sorts
// after the others). It draws nothing and opens no random-number scope.
#include <Rcpp.h>

#include <cfloat>
#include <cmath>

#include "alloc.h"

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;
using kavro::r::new_vector;

// For each column j of X, sqrt(sum((X[, j] - center[j])^2 * w) / total) as
// R computes it: each term ((x - c) * (x - c)) * w in double, the terms
// added in row order in one long double accumulator from 0 (R's sum()),
// the sum rounded to double (beyond the doubles' range: +-Inf, as sum()
// gives), then divided by total and its square root taken. The same
// numbers as the R loop over the columns, bit for bit, without its copies
// of every column.
// [[Rcpp::export(.cpp_weighted_spread, rng = false)]]
NumericVector cpp_weighted_spread(NumericMatrix X, NumericVector w,
                                  NumericVector center, double total) {
    const char* routine = "cpp_weighted_spread";
    const int n = X.nrow();
    const int p = X.ncol();
    if (w.size() != n)
        Rcpp::stop("w has %d values but X has %d rows in %s",
                   static_cast<int>(w.size()), n, routine);
    if (center.size() != p)
        Rcpp::stop("center has %d values but X has %d columns in %s",
                   static_cast<int>(center.size()), p, routine);
    NumericVector spread = new_vector(p);
    const double* x = X.begin();
    const double* wt = w.begin();
    for (int j = 0; j < p; ++j) {
        const double* col = x + static_cast<R_xlen_t>(j) * n;
        const double c = center[j];
        long double s = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = col[i] - c;
            const double term = (d * d) * wt[i];
            s += term;
        }
        double sum;
        if (s > DBL_MAX) {
            sum = R_PosInf;
        } else if (s < -DBL_MAX) {
            sum = R_NegInf;
        } else {
            sum = static_cast<double>(s);
        }
        spread[j] = std::sqrt(sum / total);
    }
    return spread;
}
