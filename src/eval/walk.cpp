#include "eval/walk.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ast/ast.hpp"
#include "cr/crexpr.hpp"
#include "cr/crprod.hpp"
#include "cr/crsum.hpp"
#include "cr/crtrig.hpp"
#include "eval/program.hpp"

namespace ravelin {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000000.0;
}

// A read or step linked to the fast values of one tree.
struct LinkedRead {
    Read::Kind kind;
    const double* a;
    const double* b;
    double value() const { return readvalue(kind, a != nullptr ? *a : 0.0, b != nullptr ? *b : 0.0); }
};

double* valueat(const Slot& s) { return s.object != nullptr ? s.object->fastvalues.data() + s.slot : nullptr; }

LinkedRead link(const Read& read) { return {read.kind, valueat(read.a), valueat(read.b)}; }

// Where the current value of `x` lives among its fast values, or -1 for the objects whose value has
// to be computed (expression nodes, quotients of trigonometric chains) or that keep none (constants).
std::ptrdiff_t valueslot(CRobj& x) {
    const Read read = readof(x);
    return read.kind == Read::slot ? static_cast<std::ptrdiff_t>(read.a.slot) : -1;
}

// A run of `count` points along the innermost walked dimension, writing to `out` and returning the
// position after it.
using Run = double* (*)(CRobj& inner, std::size_t count, std::size_t valueat, double* out);

// Runs of a root that takes the innermost dimension's step itself. Its operands do not change within
// the run, so the chain's own step works on its fast values alone, held in locals, with no call per
// point; the operations are those of its shift, in the same order.
template <std::size_t L, typename Step>
double* ownrow(double* v, std::size_t count, std::size_t valueat, double* out, Step step) {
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
double* sumrow(CRobj& inner, std::size_t count, std::size_t valueat, double* out) {
    return ownrow<L>(inner.fastvalues.data(), count, valueat, out, [](double* w) { CRsum::step(w, L); });
}

template <std::size_t L>
double* prodrow(CRobj& inner, std::size_t count, std::size_t valueat, double* out) {
    return ownrow<L>(inner.fastvalues.data(), count, valueat, out, [](double* w) { CRprod::step(w, L); });
}

template <std::size_t H>
double* trigrow(CRobj& inner, std::size_t count, std::size_t valueat, double* out) {
    return ownrow<2 * H>(inner.fastvalues.data(), count, valueat, out, [](double* w) { CRtrig::step(w, H); });
}

// One step of a whole tree along one dimension, so that a run along the innermost dimension makes
// no virtual call per point. The operations work on the fast values of one tree, which the walk
// refreshes in place and never replaces.
class FlatStep {
public:
    FlatStep(CRobj& root, std::size_t dim) : result(link(readof(root))) {
        for (const Step& s : compilesteps(root, dim))
            program.push_back({s.kind, valueat(s.at), s.count, link(s.source)});
    }

    void step() const {
        for (const Operation& op : program) {
            switch (op.kind) {
                case Step::sum: CRsum::step(op.values, op.count); break;
                case Step::prod: CRprod::step(op.values, op.count); break;
                case Step::trig: CRtrig::step(op.values, op.count); break;
                case Step::refresh: *op.values = op.source.value(); break;
            }
        }
    }

    double value() const { return result.value(); }

private:
    struct Operation {
        Step::Kind kind;
        double* values;
        std::size_t count;
        LinkedRead source;
    };

    LinkedRead result;
    std::vector<Operation> program;
};

// The specialised run for `root` along `dim`, or nullptr when the root has none. The choice depends
// only on the root's structure, which every copy of it shares, so it is made once per walk.
Run chooserun(CRobj& root, std::size_t dim) {
    const std::size_t n = root.fastvalues.size();
    if (const auto* sum = dynamic_cast<const CRsum*>(&root); sum != nullptr && CRobj::owndim(sum->index, dim)) {
        switch (n) {
            case 1: return &sumrow<1>;
            case 2: return &sumrow<2>;
            case 3: return &sumrow<3>;
            case 4: return &sumrow<4>;
            case 5: return &sumrow<5>;
            default: break;
        }
    }
    if (const auto* prod = dynamic_cast<const CRprod*>(&root); prod != nullptr && CRobj::owndim(prod->index, dim)) {
        switch (n) {
            case 1: return &prodrow<1>;
            case 2: return &prodrow<2>;
            case 3: return &prodrow<3>;
            default: break;
        }
    }
    if (const auto* trig = dynamic_cast<const CRtrig*>(&root);
        trig != nullptr && CRobj::owndim(trig->trigdim, dim) && valueslot(root) >= 0) {
        switch (n) {
            case 2: return &trigrow<1>;
            case 4: return &trigrow<2>;
            case 6: return &trigrow<3>;
            default: break;
        }
    }
    return nullptr;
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
        std::fill(out.begin(), out.end(), copies[0]->valueof());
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
    CRobj& inner = *copies[last];
    const Run run = block == 1 ? chooserun(inner, last) : nullptr;
    const std::ptrdiff_t slot = valueslot(inner);
    const std::size_t valueat = slot >= 0 ? static_cast<std::size_t>(slot) : 0;
    const FlatStep flat(inner, last);
    double* position = out.data();
    const auto start = Clock::now();
    for (;;) {
        if (run != nullptr) {
            position = run(inner, extents[last], valueat, position);
        } else {
            for (std::size_t i = 0; i < extents[last]; ++i) {
                if (block == 1)
                    *position++ = flat.value();
                else
                    position = std::fill_n(position, block, flat.value());
                flat.step();
            }
        }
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
