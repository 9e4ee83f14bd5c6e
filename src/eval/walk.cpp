#include "eval/walk.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "ast/ast.hpp"
#include "cr/crprod.hpp"
#include "cr/crsum.hpp"
#include "cr/crtrig.hpp"

namespace ravelin {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
           1000000.0;
}

// Where the current value of `x` lives among its fast values, or nullptr for the objects whose value
// has to be computed (expression nodes, quotients of trigonometric chains) or that keep none
// (constants).
const double* valueslot(const CRobj& x) {
    if (x.fastvalues.empty()) return nullptr;
    if (dynamic_cast<const CRsum*>(&x) != nullptr || dynamic_cast<const CRprod*>(&x) != nullptr)
        return x.fastvalues.data();
    if (const auto* trig = dynamic_cast<const CRtrig*>(&x)) {
        if (trig->trigtype == trigsine) return x.fastvalues.data();
        if (trig->trigtype == trigcosine) return x.fastvalues.data() + trig->pairs();
    }
    return nullptr;
}

// Runs along the innermost dimension of a root that takes that dimension's step itself. Its operands do
// not change within the run, so the own steps of the chain work on its fast values alone, held in
// locals, with no call per point; the operations are the chain's shift, in the same order.
template <std::size_t L, typename Step>
double* ownrow(double* v, std::size_t count, double* out, std::size_t valueat, Step step) {
    double w[L];
    for (std::size_t j = 0; j < L; ++j) w[j] = v[j];
    for (std::size_t i = 0; i < count; ++i) {
        *out++ = w[valueat];
        step(w);
    }
    for (std::size_t j = 0; j < L; ++j) v[j] = w[j];
    return out;
}

template <std::size_t L>
double* sumrow(double* v, std::size_t count, double* out) {
    return ownrow<L>(v, count, out, 0, [](double* w) { CRsum::step(w, L); });
}

template <std::size_t L>
double* prodrow(double* v, std::size_t count, double* out) {
    return ownrow<L>(v, count, out, 0, [](double* w) { CRprod::step(w, L); });
}

template <std::size_t H>
double* trigrow(double* v, std::size_t count, double* out, std::size_t valueat) {
    return ownrow<2 * H>(v, count, out, valueat, [](double* w) { CRtrig::step(w, H); });
}

// The specialised run for the common roots of short length, or nullptr when there is none.
double* fastrow(CRobj& inner, std::size_t dim, std::size_t count, double* out) {
    double* v = inner.fastvalues.data();
    const std::size_t n = inner.fastvalues.size();
    if (const auto* sum = dynamic_cast<const CRsum*>(&inner)) {
        if (!CRobj::owndim(sum->index, dim)) return nullptr;
        switch (n) {
            case 1: return sumrow<1>(v, count, out);
            case 2: return sumrow<2>(v, count, out);
            case 3: return sumrow<3>(v, count, out);
            case 4: return sumrow<4>(v, count, out);
            case 5: return sumrow<5>(v, count, out);
            default: return nullptr;
        }
    }
    if (const auto* prod = dynamic_cast<const CRprod*>(&inner)) {
        if (!CRobj::owndim(prod->index, dim)) return nullptr;
        switch (n) {
            case 1: return prodrow<1>(v, count, out);
            case 2: return prodrow<2>(v, count, out);
            case 3: return prodrow<3>(v, count, out);
            default: return nullptr;
        }
    }
    if (const auto* trig = dynamic_cast<const CRtrig*>(&inner)) {
        if (!CRobj::owndim(trig->trigdim, dim)) return nullptr;
        const double* slot = valueslot(inner);
        if (slot == nullptr) return nullptr;
        const auto valueat = static_cast<std::size_t>(slot - v);
        switch (n) {
            case 2: return trigrow<1>(v, count, out, valueat);
            case 4: return trigrow<2>(v, count, out, valueat);
            case 6: return trigrow<3>(v, count, out, valueat);
            default: return nullptr;
        }
    }
    return nullptr;
}

double currentvalue(const CRobj& x) {
    const double* slot = valueslot(x);
    return slot != nullptr ? *slot : x.valueof();
}

// One run along the innermost walked dimension: `count` values, each followed by a step and written
// to `block` consecutive points.
double* walkrow(CRobj& inner, std::size_t dim, std::size_t count, std::size_t block, double* out) {
    if (block > 1) {
        for (std::size_t i = 0; i < count; ++i) {
            out = std::fill_n(out, block, currentvalue(inner));
            inner.shift(dim);
        }
        return out;
    }
    if (double* end = fastrow(inner, dim, count, out)) return end;
    if (const double* slot = valueslot(inner)) {
        for (std::size_t i = 0; i < count; ++i) {
            *out++ = *slot;
            inner.shift(dim);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            *out++ = inner.valueof();
            inner.shift(dim);
        }
    }
    return out;
}

void report(double looptime, double copytime) {
    std::cout << "Total loop time: " << looptime << " ms\n"
              << "  valueof():     " << 0.0 << " ms\n"
              << "  push_back:     " << 0.0 << " ms\n"
              << "  shifting:      " << 0.0 << " ms\n"
              << "  copying:       " << copytime << " ms\n";
    std::cout.flush();
}

}  // namespace

void walkgrid(const CRobj& root, const std::vector<std::size_t>& extents, std::vector<double>& out) {
    // Only the dimensions up to the last one the recurrence depends on are walked: along the later
    // ones its values repeat, so each value of the walk fills a block of consecutive points.
    std::size_t walked = extents.size();
    while (walked > 0 && !root.dependson(walked - 1)) --walked;
    std::size_t block = 1;
    for (std::size_t d = walked; d < extents.size(); ++d) block *= extents[d];

    double copytime = 0.0;
    std::vector<CRptr> copies;
    copies.reserve(walked == 0 ? 1 : walked);
    copies.push_back(root.copy());
    if (out.empty() || walked == 0) {
        // No point to evaluate (a zero extent), or one value for the whole grid (no dimensions, or
        // none that the recurrence depends on).
        const auto start = Clock::now();
        std::fill(out.begin(), out.end(), currentvalue(*copies[0]));
        report(milliseconds(start, Clock::now()), copytime);
        return;
    }
    for (std::size_t d = 1; d < walked; ++d) {
        const auto before = Clock::now();
        copies.push_back(copies[d - 1]->copy());
        copytime += milliseconds(before, Clock::now());
    }
    std::vector<std::size_t> counters(walked, 0);
    const std::size_t last = walked - 1;
    double* position = out.data();
    const auto start = Clock::now();
    for (;;) {
        position = walkrow(*copies[last], last, extents[last], block, position);
        // The innermost level has wrapped: carry outwards until a level stays within its extent.
        std::size_t level = last;
        for (;;) {
            if (level == 0) {
                report(milliseconds(start, Clock::now()), copytime);
                return;
            }
            copies[level - 1]->shift(level - 1);
            --level;
            if (++counters[level] < extents[level]) break;
            counters[level] = 0;
        }
        for (std::size_t k = level + 1; k <= last; ++k) {
            const auto before = Clock::now();
            // Every level has the structure of the root, so the fresh copy is made in place.
            copies[k]->restorefrom(*copies[k - 1]);
            copytime += milliseconds(before, Clock::now());
            counters[k] = 0;
        }
    }
}

std::vector<double> ASTnode::creval() {
    NodeClaim claim(*this);
    if (!cr) throw std::runtime_error("creval: crinit must run first, this node has no recurrence");
    withstackfor(depth, [this] { walkgrid(*cr, params, results); });
    return results;
}

}  // namespace ravelin
