// The No-U-Turn sampler with multinomial sampling (Betancourt 2017,
// "A Conceptual Introduction to Hamiltonian Monte Carlo", appendix A; the
// trajectory checks of Stan's base_nuts) over the adjusted log
// pseudo-posterior, with the step size adapted by dual averaging (Hoffman
// and Gelman 2014, section 3.2). On plain pointers, like rwm.
//
// Coordinates. The sampler moves x, with theta = mode + L x (L lower
// triangular, its upper triangle never read). In x the metric is the
// identity and the momenta are standard normal. The likelihood part is
// scale * LPL(offset_x + W_x x), with W_x = W L and
// offset_x = offset + W (mode - center), both formed once per call.
//
// Deviates, all from the Host, in this order and no other:
//   per iteration: p normal deviates, the momenta, k ascending;
//   per doubling: one uniform for the direction (forward when u > 0.5);
//     then, inside the new subtree, one uniform at every merge of two
//     valid halves, drawn after the second half is built (so in
//     post-order), the right half taken when u < exp(lw_right - lw_both);
//     then, when the subtree is valid, one uniform for the top-level
//     selection, the subtree taken when u < exp(lw_subtree - lw_old).
// A uniform is drawn for every selection, also when its probability is 1.
// A merge or a doubling whose subtree turned invalid draws nothing more.
// The interrupt poll comes before every 1024th leapfrog step of the call,
// the first step included.
#ifndef KAVRO_NUTS_H
#define KAVRO_NUTS_H

#include <cmath>
#include <cstddef>
#include <utility>

#include "kernel.h"
#include "sampler.h"

namespace kavro {

// The tuning constants, in the order of the control vector.
struct NutsControl {
    int max_depth;  // doublings per iteration, at most
    double delta;   // target of the mean accept statistic
    double gamma;   // shrinkage of the dual averaging towards mu
    double t0;      // its stabilising offset
    double kappa;   // its decay exponent of the averaged iterate
};

// Trees deeper than this are refused by the entry. A tree of depth 20 is
// already about a million leapfrog steps, a million gradients over all the
// rows, in one iteration: a chain that needs more has a step size or a
// metric that is wrong, and more doublings would only hide that. The bound
// also keeps the leapfrog count of an iteration well inside an int and the
// work space of the levels small.
constexpr int kMaxTreeDepth = 20;

// The range of the step size, in x. With the metric whitened by the
// posterior's curvature a step near 1 is right, so a step outside
// [1e-8, 1e3] means the metric or the state is wrong. log_eps and
// log_eps_bar are refused outside [log(1e-8), log(1e3)] by the entry and
// kept inside it by the adaptation; mu, the log of ten times an initial
// step size, is refused outside [log(1e-8), log(1e4)].
constexpr double kMinStepSize = 1e-8;
constexpr double kMaxStepSize = 1e3;
constexpr double kMaxMu = 1e4;

// v clamped to [lo, hi]; unchanged inside it, lo when NaN.
inline double clamp_to(double v, double lo, double hi) {
    if (!(v >= lo)) return lo;
    if (v > hi) return hi;
    return v;
}

// A state whose Hamiltonian rises above H0 by more than this diverges.
constexpr double kMaxDeltaH = 1000.0;

// The dual-averaging state, in the order of the state vector after x.
struct Adaptation {
    double m;  // warm-up iterations done so far
    double log_eps;
    double log_eps_bar;
    double H_bar;
    double mu;
};

// One update after a warm-up iteration whose accept statistic is alpha:
//   m <- m + 1, eta = 1 / (m + t0),
//   H_bar <- (1 - eta) H_bar + eta (delta - alpha),
//   log_eps <- mu - H_bar sqrt(m) / gamma   (the product first),
//   log_eps_bar <- (1 - m^-kappa) log_eps_bar + m^-kappa log_eps,
// with m^-kappa formed as exp(-kappa log m). log_eps, then log_eps_bar,
// are each clamped to [log(kMinStepSize), log(kMaxStepSize)] once formed:
// a run that stays inside the range is unchanged by it, and rounding of
// the convex combination cannot take log_eps_bar out of the range that
// the next call's entry checks.
inline void adapt_step_size(Adaptation& a, const NutsControl& c,
                            double alpha) {
    const double lo = std::log(kMinStepSize);
    const double hi = std::log(kMaxStepSize);
    a.m = a.m + 1.0;
    const double eta = 1.0 / (a.m + c.t0);
    a.H_bar = (1.0 - eta) * a.H_bar + eta * (c.delta - alpha);
    a.log_eps = clamp_to(a.mu - a.H_bar * std::sqrt(a.m) / c.gamma, lo, hi);
    const double x_eta = std::exp(-c.kappa * std::log(a.m));
    a.log_eps_bar = clamp_to((1.0 - x_eta) * a.log_eps_bar + x_eta * a.log_eps,
                             lo, hi);
}

// What one iteration reports, in the order of the stats columns.
struct NutsStats {
    double accept_stat;
    int depth;
    int n_leapfrog;
    bool divergent;
    double energy;
};

// theta_j = mode_j + sum_{k <= j} L(j, k) x_k, accumulated from mode_j, k
// ascending.
inline void to_theta(int p, const double* mode, const double* L,
                     const double* x, double* theta) {
    for (int j = 0; j < p; ++j) {
        double acc = mode[j];
        for (int k = 0; k <= j; ++k)
            acc += L[j + static_cast<index_t>(k) * p] * x[k];
        theta[j] = acc;
    }
}

// offset_x = offset + W (mode - center), by the adjustment map itself
// (t_j from offset_j, l ascending); W_x(j, k) = sum_{l >= k} W(j, l) L(l, k),
// one accumulator from +0.0, l ascending from k.
inline void whiten_map(int p, const Adjustment& a, const double* mode,
                       const double* L, double* W_x, double* offset_x) {
    adjust(p, a, mode, offset_x);
    for (int k = 0; k < p; ++k)
        for (int j = 0; j < p; ++j) {
            double acc = 0.0;
            for (int l = k; l < p; ++l)
                acc += a.W[j + static_cast<index_t>(l) * p] *
                       L[l + static_cast<index_t>(k) * p];
            W_x[j + static_cast<index_t>(k) * p] = acc;
        }
}

// The target in x.
struct WhitenedTarget {
    Data data;
    Adjustment map;  // W_x, a zero centre, offset_x
    double scale;
    const double* mode;        // p
    const double* L;           // p x p, lower triangle read
    const double* prior_mean;  // p
    const double* prior_prec;  // p x p, column-major
};

// Doubles of work space that nuts needs for p parameters and trees of
// up to max_depth doublings (at least one, so that no pointer is null).
inline std::size_t nuts_work_size(int p, int max_depth) {
    const std::size_t P = static_cast<std::size_t>(p);
    const std::size_t levels = static_cast<std::size_t>(max_depth);
    return 1 + batch_work_size(p) + 3 * P  // gradient pass, theta, d, s
           + 2 * 3 * P                     // the two ends
           + 2 * 2 * P                     // current and proposed state
           + 8 * P                         // momenta and sums of the top level
           + levels * 6 * P;               // one set a subtree level
}

template <class Host>
class Nuts {
public:
    // work holds nuts_work_size(p, control.max_depth) doubles.
    Nuts(const WhitenedTarget& target, const NutsControl& control,
         double* work, Host& host)
        : tg_(target), ctl_(control), p_(target.data.p), host_(host) {
        const index_t P = p_;
        double* w = work + 1;
        batch_ = w;
        w += batch_work_size(p_);
        theta_ = w; w += P;
        d_ = w; w += P;
        s_ = w; w += P;
        Phase* ends[] = {&fwd_, &bck_};
        for (Phase* e : ends) {
            e->x = w; w += P;
            e->mom = w; w += P;
            e->g = w; w += P;
        }
        Point* points[] = {&cur_, &top_prop_};
        for (Point* q : points) {
            q->x = w; w += P;
            q->g = w; w += P;
        }
        mom0_ = w; w += P;
        rho_ = w; w += P;
        rho_new_ = w; w += P;
        rho_sub_ = w; w += P;
        ext_ = w; w += P;
        beg_sub_ = w; w += P;
        end_sub_ = w; w += P;
        old_end_ = w; w += P;
        // Level d (1 <= d < max_depth) merges two subtrees of depth d - 1.
        for (int d = 1; d < ctl_.max_depth; ++d) {
            Level& lv = levels_[d];
            lv.rho_init = w; w += P;
            lv.rho_final = w; w += P;
            lv.mom_init_end = w; w += P;
            lv.mom_final_beg = w; w += P;
            lv.prop_final.x = w; w += P;
            lv.prop_final.g = w; w += P;
        }
    }

    // Sets the chain at x0 (p doubles). False when its density or its
    // gradient is not finite; nothing has been drawn then.
    bool start(const double* x0) {
        for (int k = 0; k < p_; ++k) cur_.x[k] = x0[k];
        cur_.lp = log_density(cur_.x, cur_.g);
        if (!std::isfinite(cur_.lp)) return false;
        for (int k = 0; k < p_; ++k)
            if (!std::isfinite(cur_.g[k])) return false;
        return true;
    }

    const double* x() const { return cur_.x; }
    // The log density of the current state.
    double lp() const { return cur_.lp; }
    // p doubles of scratch for the caller, free between iterations.
    double* theta_out() { return theta_; }

    // One iteration at step size eps.
    NutsStats transition(double eps) {
        for (int k = 0; k < p_; ++k) mom0_[k] = host_.normal();
        H0_ = kinetic(mom0_) - cur_.lp;
        cur_.H = H0_;
        Phase* ends[] = {&fwd_, &bck_};
        for (Phase* e : ends) {
            for (int k = 0; k < p_; ++k) {
                e->x[k] = cur_.x[k];
                e->mom[k] = mom0_[k];
                e->g[k] = cur_.g[k];
            }
            e->lp = cur_.lp;
        }
        for (int k = 0; k < p_; ++k) rho_[k] = mom0_[k];
        double lw = 0.0;  // log of the summed weights, the initial state's 0
        int depth = 0;
        n_leapfrog_ = 0;
        sum_accept_ = 0.0;
        divergent_ = false;
        while (depth < ctl_.max_depth) {
            const bool forward = host_.uniform() > 0.5;
            Phase& end = forward ? fwd_ : bck_;
            for (int k = 0; k < p_; ++k) old_end_[k] = end.mom[k];
            z_ = &end;
            double lw_sub;
            const bool valid = build(depth, forward ? eps : -eps, top_prop_,
                                     rho_sub_, beg_sub_, end_sub_, lw_sub);
            if (!valid) break;
            ++depth;
            // Biased progressive sampling: the new subtree against all of
            // the old trajectory.
            if (host_.uniform() < std::exp(lw_sub - lw)) std::swap(cur_, top_prop_);
            lw = log_sum_exp(lw, lw_sub);
            // The merged trajectory is the backward part, then the forward
            // part; p_bb .. p_ff are the momenta at their four ends.
            const double* rho_bck = forward ? rho_ : rho_sub_;
            const double* rho_fwd = forward ? rho_sub_ : rho_;
            const double* p_bb = bck_.mom;
            const double* p_bf = forward ? old_end_ : beg_sub_;
            const double* p_fb = forward ? beg_sub_ : old_end_;
            const double* p_ff = fwd_.mom;
            for (int k = 0; k < p_; ++k) rho_new_[k] = rho_bck[k] + rho_fwd[k];
            bool go = no_u_turn(p_bb, p_ff, rho_new_);
            for (int k = 0; k < p_; ++k) ext_[k] = rho_bck[k] + p_fb[k];
            go = go && no_u_turn(p_bb, p_fb, ext_);
            for (int k = 0; k < p_; ++k) ext_[k] = rho_fwd[k] + p_bf[k];
            go = go && no_u_turn(p_bf, p_ff, ext_);
            std::swap(rho_, rho_new_);
            if (!go) break;
        }
        return NutsStats{sum_accept_ / static_cast<double>(n_leapfrog_), depth,
                         n_leapfrog_, divergent_, cur_.H};
    }

private:
    // A state of the trajectory as a candidate: position, gradient, log
    // density and Hamiltonian.
    struct Point {
        double* x;
        double* g;
        double lp;
        double H;
    };
    // An end of the trajectory, integrated in place.
    struct Phase {
        double* x;
        double* mom;
        double* g;
        double lp;
    };
    // The work of one level of subtree merges.
    struct Level {
        double* rho_init;
        double* rho_final;
        double* mom_init_end;
        double* mom_final_beg;
        Point prop_final;
    };

    // Log density at x and its gradient into g:
    //   lp = LPL(t) * scale + q * -0.5, t = offset_x + W_x x,
    //   g_k = grad_k * scale - sum_{j >= k} L(j, k) s_j,
    // with grad = W_x^T X^T (w (y - logistic(X t))) from adjpl_batch, and
    // theta, d = theta - prior_mean, s = P d (rows of P, k ascending) and
    // q = sum_j s_j d_j as adj_logpost forms them; the sum over j is one
    // accumulator from +0.0, j ascending from k.
    double log_density(const double* x, double* g) {
        const int p = p_;
        double lpl;
        adjpl_batch(tg_.data, x, 1, tg_.map, &lpl, g, batch_);
        double lp = lpl * tg_.scale;
        for (int k = 0; k < p; ++k) g[k] = g[k] * tg_.scale;
        if (p > 0) {
            to_theta(p, tg_.mode, tg_.L, x, theta_);
            for (int k = 0; k < p; ++k) d_[k] = theta_[k] - tg_.prior_mean[k];
            const double q = prior_form(p, tg_.prior_prec, d_, s_);
            lp = lp + q * -0.5;
            for (int k = 0; k < p; ++k) {
                double acc = 0.0;
                for (int j = k; j < p; ++j)
                    acc += tg_.L[j + static_cast<index_t>(k) * p] * s_[j];
                g[k] = g[k] - acc;
            }
        }
        return lp;
    }

    // 0.5 * sum_k mom_k^2, one accumulator from +0.0, k ascending.
    double kinetic(const double* mom) const {
        double acc = 0.0;
        for (int k = 0; k < p_; ++k) acc += mom[k] * mom[k];
        return acc * 0.5;
    }

    double dot(const double* a, const double* b) const {
        double acc = 0.0;
        for (int k = 0; k < p_; ++k) acc += a[k] * b[k];
        return acc;
    }

    // The generalised criterion over a stretch with momenta mom_minus and
    // mom_plus at its ends and summed momenta rho.
    bool no_u_turn(const double* mom_minus, const double* mom_plus,
                   const double* rho) const {
        return dot(mom_plus, rho) > 0 && dot(mom_minus, rho) > 0;
    }

    // log(exp(a) + exp(b)) for finite a, b: the larger plus
    // log1p(exp(smaller - larger)); b is the larger when they tie.
    static double log_sum_exp(double a, double b) {
        return a > b ? a + std::log1p(std::exp(b - a))
                     : b + std::log1p(std::exp(a - b));
    }

    // Half step of momentum, full step of position, half step of momentum.
    void leapfrog(Phase& z, double h) {
        if ((steps_ & (kPollEvery - 1)) == 0) host_.poll();
        ++steps_;
        const double half = h * 0.5;
        for (int k = 0; k < p_; ++k) z.mom[k] = z.mom[k] + half * z.g[k];
        for (int k = 0; k < p_; ++k) z.x[k] = z.x[k] + h * z.mom[k];
        z.lp = log_density(z.x, z.g);
        for (int k = 0; k < p_; ++k) z.mom[k] = z.mom[k] + half * z.g[k];
    }

    // Extends the end *z_ by a subtree of 2^depth leapfrog steps of size h.
    // Its proposal goes to prop, its summed momenta to rho, the momenta of
    // its first and last states to mom_beg and mom_end, the log of its
    // summed weights to lw. False when a state diverged or the criterion
    // failed inside it; then the outputs are not to be used.
    bool build(int depth, double h, Point& prop, double* rho, double* mom_beg,
               double* mom_end, double& lw) {
        if (depth == 0) {
            Phase& z = *z_;
            leapfrog(z, h);
            ++n_leapfrog_;
            const double H = kinetic(z.mom) - z.lp;
            bool finite = std::isfinite(z.lp);
            for (int k = 0; k < p_; ++k) finite = finite && std::isfinite(z.g[k]);
            // NaN differences diverge too.
            if (!finite || !(H - H0_ <= kMaxDeltaH)) {
                divergent_ = true;
                return false;
            }
            const double w = H0_ - H;
            sum_accept_ += w > 0 ? 1.0 : std::exp(w);
            lw = w;
            for (int k = 0; k < p_; ++k) {
                prop.x[k] = z.x[k];
                prop.g[k] = z.g[k];
                rho[k] = z.mom[k];
                mom_beg[k] = z.mom[k];
                mom_end[k] = z.mom[k];
            }
            prop.lp = z.lp;
            prop.H = H;
            return true;
        }
        Level& lv = levels_[depth];
        Point& prop_final = lv.prop_final;
        double lw_init, lw_final;
        if (!build(depth - 1, h, prop, lv.rho_init, mom_beg, lv.mom_init_end,
                   lw_init))
            return false;
        if (!build(depth - 1, h, prop_final, lv.rho_final, lv.mom_final_beg,
                   mom_end, lw_final))
            return false;
        // Uniform progressive sampling within the subtree.
        lw = log_sum_exp(lw_init, lw_final);
        if (host_.uniform() < std::exp(lw_final - lw)) std::swap(prop, prop_final);
        for (int k = 0; k < p_; ++k) rho[k] = lv.rho_init[k] + lv.rho_final[k];
        bool go = no_u_turn(mom_beg, mom_end, rho);
        for (int k = 0; k < p_; ++k) ext_[k] = lv.rho_init[k] + lv.mom_final_beg[k];
        go = go && no_u_turn(mom_beg, lv.mom_final_beg, ext_);
        for (int k = 0; k < p_; ++k) ext_[k] = lv.rho_final[k] + lv.mom_init_end[k];
        go = go && no_u_turn(lv.mom_init_end, mom_end, ext_);
        return go;
    }

    const WhitenedTarget& tg_;
    const NutsControl& ctl_;
    const int p_;
    Host& host_;
    double* batch_;
    double* theta_;
    double* d_;
    double* s_;
    Phase fwd_{}, bck_{};
    Point cur_{}, top_prop_{};
    double* mom0_;
    double* rho_;
    double* rho_new_;
    double* rho_sub_;
    double* ext_;
    double* beg_sub_;
    double* end_sub_;
    double* old_end_;
    // The proposals' storage moves between cur_, top_prop_ and the levels'
    // prop_final by swaps, never by copies.
    Level levels_[kMaxTreeDepth] = {};
    Phase* z_ = nullptr;
    double H0_ = 0.0;
    int n_leapfrog_ = 0;
    double sum_accept_ = 0.0;
    bool divergent_ = false;
    unsigned long long steps_ = 0;  // leapfrog steps of the call, for the poll
};

struct NutsRun {
    bool started;       // false: the initial density or gradient is not finite
    double start_lp;    // the log density at the initial state
    double accept_sum;  // accept statistics of the call's sampling iterations
    double step_size;   // the sampling step size
    const double* x;    // the final x, p doubles inside work
    // Over all sampling iterations, kept or not: divergent ones, ones whose
    // tree reached the largest depth, and leapfrog steps.
    int divergent;
    int at_max_depth;
    double n_leapfrog;
};

// Runs schedule.burn_in warm-up iterations at exp(log_eps), each followed
// by adapt_step_size, then schedule.n_iter sampling iterations at
// exp(log_eps_bar) of which every thin-th is kept: theta = mode + L x into
// draws (kept() x p) and its NutsStats into stats (kept() x 5), both
// column-major. The accept statistics are summed twice in iteration
// order: from +0.0 into the run's accept_sum (this call's), and onto
// chain_accept_sum, the chain's running sum over every sampling iteration
// of earlier calls, so that a chain run in calls ends with the sum of one
// call. ad and chain_accept_sum are updated in place; work holds
// nuts_work_size(p, max_depth) doubles. When the initial density or
// gradient is not finite nothing is drawn and started is false.
template <class Host>
NutsRun nuts(const WhitenedTarget& tg, const NutsControl& ctl,
             const double* x0, Adaptation& ad, double& chain_accept_sum,
             const Schedule& schedule, double* draws, double* stats,
             double* work, Host& host) {
    const int p = tg.data.p;
    Nuts<Host> sampler(tg, ctl, work, host);
    if (!sampler.start(x0))
        return NutsRun{false, sampler.lp(), 0.0, 0.0, sampler.x(), 0, 0, 0.0};
    for (int it = 0; it < schedule.burn_in; ++it) {
        const NutsStats st = sampler.transition(std::exp(ad.log_eps));
        adapt_step_size(ad, ctl, st.accept_stat);
    }
    const double eps = std::exp(ad.log_eps_bar);
    const index_t n_keep = schedule.kept();
    double accept_sum = 0.0;
    int divergent = 0;
    int at_max_depth = 0;
    double n_leapfrog = 0.0;
    index_t keep = 0;
    for (int it = 0; it < schedule.n_iter; ++it) {
        const NutsStats st = sampler.transition(eps);
        accept_sum += st.accept_stat;
        chain_accept_sum += st.accept_stat;
        divergent += st.divergent ? 1 : 0;
        at_max_depth += st.depth >= ctl.max_depth ? 1 : 0;
        n_leapfrog += static_cast<double>(st.n_leapfrog);
        if ((it + 1) % schedule.thin != 0 || keep >= n_keep) continue;
        to_theta(p, tg.mode, tg.L, sampler.x(), sampler.theta_out());
        for (int j = 0; j < p; ++j)
            draws[keep + j * n_keep] = sampler.theta_out()[j];
        const double row[] = {st.accept_stat, static_cast<double>(st.depth),
                              static_cast<double>(st.n_leapfrog),
                              st.divergent ? 1.0 : 0.0, st.energy};
        for (int c = 0; c < 5; ++c) stats[keep + c * n_keep] = row[c];
        ++keep;
    }
    return NutsRun{true, sampler.lp(), accept_sum, eps, sampler.x(), divergent,
                   at_max_depth, n_leapfrog};
}

}  // namespace kavro

#endif
