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
using kavro::r::new_matrix;

// The fit's mixing diagnostics (draws: iterations x chains x coefficients,
// an array): per coefficient the rank-normalised split R-hat and the bulk
// and tail ESS of posterior's rhat(), ess_bulk() and ess_tail() of its
// iterations x chains matrix, to rounding. A row is NA where they are not
// trusted to be posterior's (an estimate near a branch, NA or capped by
// posterior, draws that are not finite), for posterior to compute.
// [[Rcpp::export(.cpp_mixing_diagnostics, rng = false)]]
NumericMatrix cpp_mixing_diagnostics(NumericVector draws) {
    const char* routine = "cpp_mixing_diagnostics";
    const kavro::r::draws_shape shape = kavro::r::draws_dims(draws, routine);
    const int n = shape.n, chains = shape.chains, p = shape.p;
    NumericMatrix out = new_matrix(p, 3);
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
