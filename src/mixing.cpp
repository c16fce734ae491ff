// The fit's mixing diagnostics, cpp_mixing_diagnostics, after the
// routines of kavro.cpp and md5.cpp in the registration table (this file
// sorts after them). It draws nothing, so its wrapper opens no
// random-number scope.
#include <Rcpp.h>

#include <vector>

#include "alloc.h"
#include "ess.h"

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;
using kavro::r::allocated;

// The fit's mixing diagnostics (draws: iterations x chains x coefficients,
// an array): per coefficient the rank-normalised split R-hat and the bulk
// and tail ESS of posterior's rhat(), ess_bulk() and ess_tail() of its
// iterations x chains matrix, to rounding. A row is NA where they are not
// trusted to be posterior's (an estimate near a branch, NA or capped by
// posterior, draws that are not finite), for posterior to compute.
// [[Rcpp::export(.cpp_mixing_diagnostics, rng = false)]]
NumericMatrix cpp_mixing_diagnostics(NumericVector draws) {
    const char* routine = "cpp_mixing_diagnostics";
    SEXP dim_attr = draws.attr("dim");
    if (Rf_isNull(dim_attr) || Rf_length(dim_attr) != 3)
        Rcpp::stop(
            "draws must be an array of iterations x chains x coefficients "
            "in %s",
            routine);
    const Rcpp::IntegerVector dims(dim_attr);
    const int n = dims[0], chains = dims[1], p = dims[2];
    NumericMatrix out = allocated<NumericMatrix>(
        [&] { return NumericMatrix(p, 3); });
    std::fill(out.begin(), out.end(), NA_REAL);
    if (chains < 1) return out;
    const R_xlen_t per_coef = static_cast<R_xlen_t>(n) * chains;
    kavro::ess::workspace ws(n, chains);
    std::vector<double> folded(static_cast<std::size_t>(per_coef));
    const double* x = draws.begin();
    for (int j = 0; j < p; ++j) {
        const kavro::ess::diagnosis d = kavro::ess::diagnose(
            x + j * per_coef, n, chains, ws, folded.data());
        if (!d.trusted) continue;
        out(j, 0) = d.rhat;
        out(j, 1) = d.bulk;
        out(j, 2) = d.tail;
    }
    return out;
}
