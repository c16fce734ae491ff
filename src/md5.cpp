// The checkpoint digest's routine, cpp_md5, after the routines of
// kavro.cpp in the registration table (this file sorts after it). It
// draws nothing, so its wrapper opens no random-number scope.
#include <Rcpp.h>

#include "md5.h"

// MD5 of the bytes of the vectors of `pieces`, one after another: a raw
// vector's bytes, a double, integer or logical vector's elements as they
// sit in memory (as writeBin() writes them with the machine's byte order).
// Hashes in place, copying nothing; refuses any other type by its position.
// [[Rcpp::export(.cpp_md5, rng = false)]]
Rcpp::String cpp_md5(Rcpp::List pieces) {
    kavro::Md5 md5;
    for (R_xlen_t k = 0; k < pieces.size(); ++k) {
        SEXP v = pieces[k];
        const unsigned char* bytes = nullptr;
        std::size_t width = 0;
        switch (TYPEOF(v)) {
            case RAWSXP:
                bytes = RAW(v);
                width = 1;
                break;
            case REALSXP:
                bytes = reinterpret_cast<const unsigned char*>(REAL(v));
                width = sizeof(double);
                break;
            case INTSXP:
                bytes = reinterpret_cast<const unsigned char*>(INTEGER(v));
                width = sizeof(int);
                break;
            case LGLSXP:
                bytes = reinterpret_cast<const unsigned char*>(LOGICAL(v));
                width = sizeof(int);
                break;
            default:
                Rcpp::stop(
                    "pieces[[%d]] is of type %s but must be raw, double, "
                    "integer or logical in cpp_md5",
                    static_cast<int>(k + 1), Rf_type2char(TYPEOF(v)));
        }
        std::size_t n = static_cast<std::size_t>(XLENGTH(v));
        if (n > 0) md5.update(bytes, n * width);
    }
    char out[33];
    md5.hex(out);
    return Rcpp::String(out);
}
