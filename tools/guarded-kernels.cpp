// The passes over X against unreadable memory: every array a pass reads or
// writes (X, y, w, the parameter vectors, the results, the work space) is
// placed so that it ends exactly at a page the process may not touch, or
// begins exactly after one. A pass that reads or writes one element too
// many then faults, whatever the allocator would have put beside it. Built
// with the package's own flags and the clones of kernel.h, so the clone
// this CPU picks is the one tested (.ci/run builds and runs it):
//   c++ $CXXFLAGS -ffp-contract=off -fvect-cost-model=dynamic \
//       tools/guarded-kernels.cpp -o guarded && ./guarded
// Each case runs in a child process; the last line is "N passed, N failed".
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../src/kernel.h"

namespace {

// len doubles (at least one page's worth of room) between two PROT_NONE
// pages, at the end of the room (tail) or at its start.
double* guarded(std::size_t len, bool tail) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (len ? len : 1) * sizeof(double);
    const std::size_t pages = (bytes + page - 1) / page + 2;
    void* mem = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) _exit(3);
    char* base = static_cast<char*>(mem);
    if (mprotect(base, page, PROT_NONE) != 0 ||
        mprotect(base + (pages - 1) * page, page, PROT_NONE) != 0)
        _exit(3);
    char* at = tail ? base + (pages - 1) * page - bytes : base + page;
    std::memset(at, 0, bytes);
    return reinterpret_cast<double*>(at);
}

struct Case {
    int p, n, K;
};

// Runs every pass of one case with all its arrays on one side of a guard
// page; returns the results, so that the two placements can be compared.
std::vector<double> run(const Case& c, bool tail) {
    const int p = c.p, n = c.n, K = c.K;
    double* X = guarded(static_cast<std::size_t>(n) * p, tail);
    double* y = guarded(n, tail);
    double* w = guarded(n, tail);
    for (long i = 0; i < static_cast<long>(n) * p; ++i)
        X[i] = 0.3 * std::sin(0.37 * static_cast<double>(i));
    for (int i = 0; i < n; ++i) {
        y[i] = i % 3 == 0;
        w[i] = 0.5 + 0.1 * (i % 5);
    }
    const kavro::Data d{X, y, w, n, p};
    double* v = guarded(p, tail);
    for (int j = 0; j < p; ++j) v[j] = 0.1 * j - 0.2;
    double* grad = guarded(p, tail);
    double* hess = guarded(static_cast<std::size_t>(p) * p, tail);
    double* work = guarded(kavro::hessian_work_size(p), tail);
    std::vector<double> out;
    out.push_back(kavro::logpl(d, v, nullptr));
    out.push_back(kavro::logpl(d, v, grad));
    out.insert(out.end(), grad, grad + p);
    out.push_back(kavro::logpl_hessian(d, v, grad, hess, work));
    out.insert(out.end(), hess, hess + static_cast<std::size_t>(p) * p);

    double* thetas = guarded(static_cast<std::size_t>(K) * p, tail);
    for (int i = 0; i < K * p; ++i) thetas[i] = 0.01 * i - 0.05;
    double* W = guarded(static_cast<std::size_t>(p) * p, tail);
    for (int j = 0; j < p; ++j) W[j + static_cast<std::size_t>(j) * p] = 1.0;
    double* center = guarded(p, tail);
    double* offset = guarded(p, tail);
    const kavro::Adjustment a{W, center, offset};
    double* values = guarded(K, tail);
    double* grads = guarded(static_cast<std::size_t>(K) * p, tail);
    double* bwork = guarded(kavro::batch_work_size(p), tail);
    kavro::adjpl_batch(d, thetas, K, a, values, grads, bwork);
    out.insert(out.end(), values, values + K);
    out.insert(out.end(), grads, grads + static_cast<std::size_t>(K) * p);
    kavro::adjpl_batch(d, thetas, K, a, values, nullptr, bwork);
    out.insert(out.end(), values, values + K);
    return out;
}

}  // namespace

int main() {
    // Columns around the tiles of 4 and the gradient's column groups; rows
    // around the blocks (64 rows of the Hessian, 1024 and 4096 of the
    // predictors) and the chunks of 256; batches around the groups of 4.
    const int ps[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 30, 61};
    const int ns[] = {1, 3, 64, 65, 183, 1025, 4099};
    const int Ks[] = {1, 4, 6};
    int passed = 0, failed = 0;
    for (int p : ps)
        for (int n : ns)
            for (int K : Ks) {
                const Case c{p, n, K};
                std::fflush(stdout);
                const pid_t pid = fork();
                if (pid == 0) {
                    const std::vector<double> head = run(c, false);
                    const std::vector<double> tail = run(c, true);
                    const bool same =
                        head.size() == tail.size() &&
                        std::memcmp(head.data(), tail.data(),
                                    head.size() * sizeof(double)) == 0;
                    _exit(same ? 0 : 2);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    ++passed;
                } else {
                    ++failed;
                    std::printf("FAILED p = %d, n = %d, K = %d: %s\n", p, n, K,
                                WIFSIGNALED(status)
                                    ? strsignal(WTERMSIG(status))
                                    : "results differ between placements");
                }
            }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
