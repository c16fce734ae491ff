// What the routines reached from R share: result objects made so that an
// R allocation that fails leaves nothing behind, and the shape of an array
// of draws.
#ifndef KAVRO_ALLOC_H
#define KAVRO_ALLOC_H

#include <Rcpp.h>

namespace kavro {
namespace r {

// Result objects are made by Rcpp under unwindProtect: when R cannot
// allocate one, its error comes back as a C++ exception, so every view,
// work vector and scope of the call is released before R reports it.
// make() does R allocations only: a C++ exception thrown inside would cross
// R's own frames. Each vector's storage is allocated before Rcpp preserves
// it, so a vector too large to allocate leaves nothing behind.
template <class Make>
inline SEXP call_make(void* make) {
    return (*static_cast<Make*>(make))();
}

template <class Result, class Make>
inline Result allocated(Make make) {
    return Result(Rcpp::unwindProtect(&call_make<Make>, &make));
}

// Zero-filled, like every vector below.
inline Rcpp::NumericVector new_vector(R_xlen_t len) {
    return allocated<Rcpp::NumericVector>(
        [len] { return Rcpp::NumericVector(len); });
}

// An nrow x ncol matrix, as NumericMatrix(nrow, ncol) makes it; its length
// is formed in 64 bits. The Dimension is made first, outside, because it
// holds a std::vector, whose allocation could throw.
inline Rcpp::NumericMatrix new_matrix(int nrow, int ncol) {
    const Rcpp::Dimension dim(nrow, ncol);
    return allocated<Rcpp::NumericMatrix>(
        [&dim] { return Rcpp::NumericVector(dim); });
}

// The iterations, chains and coefficients of draws, an array of
// iterations x chains x coefficients, or an error naming `routine`.
struct draws_shape {
    int n, chains, p;
};

inline draws_shape draws_dims(const Rcpp::NumericVector& draws,
                              const char* routine) {
    SEXP dim_attr = draws.attr("dim");
    if (Rf_isNull(dim_attr) || Rf_length(dim_attr) != 3)
        Rcpp::stop(
            "draws must be an array of iterations x chains x coefficients "
            "in %s",
            routine);
    const Rcpp::IntegerVector dims(dim_attr);
    return {dims[0], dims[1], dims[2]};
}

}  // namespace r
}  // namespace kavro

#endif  // KAVRO_ALLOC_H
