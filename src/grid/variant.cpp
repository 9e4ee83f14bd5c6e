/*
 * Turns a seed tree into flat tables of offsets and steps that can be rerun at other seed points
 * without translating again. The constructor translates once while a tape records, gives each
 * operand of the recurrence a slot in one array, and compiles the steps along the lane and fast
 * dimensions. After that seed() must come first: it replays the tape and fills the slots, which
 * walkable() and value() then inspect. spread() comes last, since it advances the scalar state
 * while copying it into the lanes.
 */
#include "grid/variant.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "cr/crnum.hpp"
#include "cr/crprod.hpp"
#include "cr/crtrig.hpp"
#include "grid/compensated.hpp"

namespace ravelin::grid {

namespace {

// The objects of a recurrence that keep fast values, each after its operands, without recursion.
std::vector<CRobj*> postorder(CRobj& root) {
    // Numbers are left out because the constructor stores their values in the slots of the object
    // that holds them. Operands are pushed in reverse so that the first is visited first.
    std::vector<CRobj*> order;
    std::vector<std::pair<CRobj*, bool>> stack{{&root, false}};
    while (!stack.empty()) {
        const auto [x, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            order.push_back(x);
            continue;
        }
        if (x->isnumber()) continue;
        stack.push_back({x, true});
        for (auto it = x->operands.rbegin(); it != x->operands.rend(); ++it) stack.push_back({it->get(), false});
    }
    return order;
}

// The form of a power whose exponent is the constant e that needs no library call.
LaneOp::Form powerform(double e) {
    if (e == -1.0) return LaneOp::reciprocal;
    if (e == 0.5) return LaneOp::sqrt;
    if (e == -0.5) return LaneOp::rsqrt;
    if (e == 2.0) return LaneOp::square;
    if (e == 3.0) return LaneOp::cube;
    if (e == 4.0) return LaneOp::fourth;
    if (e == -2.0) return LaneOp::rsquare;
    return LaneOp::general;
}

// Gives each object a run of consecutive slots, one per operand, in the order of the list. Objects
// of lengths 2 and 3 get offsets 0 and 2, and size ends at 5.
class Layout {
public:
    explicit Layout(const std::vector<CRobj*>& order) {
        for (CRobj* x : order) {
            at.emplace(x, static_cast<std::uint32_t>(size));
            size += x->length;
        }
    }
    std::uint32_t of(CRobj* x) const { return at.at(x); }
    std::int32_t of(const Slot& s) const {
        return s.object != nullptr ? static_cast<std::int32_t>(of(s.object) + s.slot) : -1;
    }
    std::size_t size = 0;

private:
    std::unordered_map<const CRobj*, std::uint32_t> at;
};

// Compiles the steps along the fast dimension into a run over streams.
class FastCompiler {
public:
    FastCompiler(const Layout& l, const std::unordered_map<std::int32_t, double>& k) : layout(l), literals(k) {}

    // A refresh has no op of its own: it notes in slots which operand now feeds the slot, after
    // valueof has emitted any op the child's value needs. Sums, products and rotations each write
    // a stream that later reads find through chains.
    LaneProgram compile(CRobj& root) {
        for (const Step& step : compilesteps(root, static_cast<std::size_t>(fastdim))) {
            if (step.kind == Step::refresh) {
                CRobj* child = step.source.a.object;
                slots[layout.of(step.at)] = valueof(child, step.source);
                continue;
            }
            LaneOp op{};
            op.kind = step.kind == Step::sum ? LaneOp::sum : step.kind == Step::prod ? LaneOp::prod : LaneOp::trig;
            const Read read = readof(*step.at.object);
            op.read = read.kind;
            op.ra = static_cast<std::uint32_t>(read.a.slot);
            op.offset = layout.of(step.at.object);
            op.count = static_cast<std::uint32_t>(step.count);
            op.out = newstream();
            program.ops.push_back(op);
            chains[step.at.object] = Operand{op.out, 0};
        }
        Operand result = valueof(&root, readof(root));
        // A negative stream means the result stays a plain slot. Otherwise a copy is appended
        // unless the last op already writes the result; being last, that op can be redirected to
        // resultstream with no later reader of its old stream.
        if (result.stream >= 0) {
            if (program.ops.empty() || program.ops.back().out != result.stream) {
                LaneOp copy{};
                copy.kind = LaneOp::apply;
                copy.read = Read::slot;
                copy.a = result;
                program.ops.push_back(copy);
            }
            program.ops.back().out = resultstream;
            result.stream = resultstream;
        }
        program.result = result;
        return program;
    }

private:
    // A slot that a refresh has redirected is read from where slots points, any other from the
    // state. A missing slot gives the same operand as slot 0, so the read's kind has to tell them
    // apart.
    Operand operandat(const Slot& s) const {
        const std::int32_t at = layout.of(s);
        if (at < 0) return Operand{-1, 0};
        auto it = slots.find(static_cast<std::uint32_t>(at));
        return it != slots.end() ? it->second : Operand{-1, static_cast<std::uint32_t>(at)};
    }

    Operand valueof(CRobj* x, const Read& read) {
        if (auto it = chains.find(x); it != chains.end()) return it->second;
        if (read.kind == Read::slot) return operandat(read.a);
        LaneOp op{};
        op.kind = LaneOp::apply;
        op.read = read.kind;
        op.a = operandat(read.a);
        op.b = operandat(read.b);
        // The exponent must be a literal: one taken from the tape may differ at the next seed, and
        // a form chosen from it would not hold there.
        if (read.kind == Read::pow && op.b.stream < 0)
            if (auto it = literals.find(static_cast<std::int32_t>(op.b.offset)); it != literals.end())
                op.form = powerform(it->second);
        // Inputs are released before the output is allotted, so an op may be given one of its own
        // input streams as output and has to work in place.
        release(op.a);
        release(op.b);
        op.out = newstream();
        program.ops.push_back(op);
        chains[x] = Operand{op.out, 0};
        return chains[x];
    }

    std::int32_t newstream() {
        if (!unused.empty()) {
            const std::int32_t s = unused.back();
            unused.pop_back();
            return s;
        }
        return static_cast<std::int32_t>(program.streams++);
    }

    void release(const Operand& x) {
        if (x.stream >= 0) unused.push_back(x.stream);
    }

    const Layout& layout;
    const std::unordered_map<std::int32_t, double>& literals;
    LaneProgram program;
    std::unordered_map<std::uint32_t, Operand> slots;
    std::unordered_map<const CRobj*, Operand> chains;
    std::vector<std::int32_t> unused;
};

// The rounding of a chain's step coefficients grows like k^(n-1) / (n-1)! after k steps of a chain of n
// terms. Additive and multiplicative chains carry the errors of their coefficients (see the lane runs),
// which keeps products of up to four factors (the exponential of a cubic) exact over a whole block;
// longer products, whose exponents' own coefficients lose digits, and every rotation, whose rounding is
// relative to values of order one, take fewer steps between seeds.
std::size_t stepsfor(const LaneProgram& program) {
    // The strictest op decides. A rotation of count 3 next to a product of count 5 allows min(16,
    // 8) = 8 steps, or runsteps if that is lower; sums and applied ops set no tighter limit.
    std::size_t steps = runsteps;
    for (const LaneOp& op : program.ops) {
        std::size_t most = runsteps;
        if (op.kind == LaneOp::prod) most = op.count <= 4 ? runsteps : 8;
        if (op.kind == LaneOp::trig) most = op.count <= 1 ? runsteps : op.count == 2 ? 64 : op.count == 3 ? 16 : 8;
        steps = std::min(steps, most);
    }
    return steps;
}

}  // namespace

Variant::Variant(const ASTnode& seedtree, const double* coords) {
    withstackfor(treedepth(seedtree), [&] {
        CRptr tree;
        {
            const Recording recording(tape);
            const SeedPoint seed(coords);
            tree = translate(seedtree);
        }
        CRobj& root = *tree;
        if (root.isnumber()) {
            // A constant: one slot, which the run reads as a value that does not vary.
            state = 1;
            const Traced c = tracedof(root);
            constants.push_back({0, c.id, c.value});
            fast.result = Operand{-1, 0};
            prunetape();
            return;
        }
        const Read read = readof(root);
        const std::vector<CRobj*> order = postorder(root);
        const Layout layout(order);
        state = layout.size;
        std::unordered_map<std::int32_t, double> literals;
        // order puts operands before their users, so the refreshes in initial run from the inside
        // out: an inner object's slots are filled before an outer slot reads them.
        for (CRobj* x : order) {
            const std::uint32_t base = layout.of(x);
            for (std::size_t p = 0; p < x->length; ++p) {
                const auto offset = static_cast<std::uint32_t>(base + p);
                CRobj& operand = *x->operands[p];
                if (operand.isnumber()) {
                    const Traced c = tracedof(operand);
                    constants.push_back({offset, c.id, c.value});
                    // A negative id marks a value that does not come from the tape and is the same
                    // at every seed.
                    if (c.id < 0) literals.emplace(static_cast<std::int32_t>(offset), c.value);
                } else {
                    const Read read = readof(operand);
                    initial.push_back({Step::refresh, offset, 0, read.kind, layout.of(read.a), layout.of(read.b)});
                }
            }
        }
        rootread = read.kind;
        roota = layout.of(read.a);
        rootb = layout.of(read.b);
        for (CRobj* x : order)
            if (dynamic_cast<const CRprod*>(x) != nullptr)
                for (std::size_t p = 0; p < x->length; ++p) factors.push_back(static_cast<std::uint32_t>(layout.of(x) + p));
        // The tree dies with this lambda, so the steps keep offsets in place of object pointers.
        for (const Step& step : compilesteps(root, static_cast<std::size_t>(lanedim)))
            lanestep.push_back({step.kind, static_cast<std::uint32_t>(layout.of(step.at)),
                                static_cast<std::uint32_t>(step.count), step.source.kind, layout.of(step.source.a),
                                layout.of(step.source.b)});
        fast = FastCompiler(layout, literals).compile(root);
        steps = stepsfor(fast);
        prunetape();
    });
}

// ids is read back after prune, so each constant takes the number left at its own position; the
// order of constants must not change in between.
void Variant::prunetape() {
    std::vector<std::int32_t> ids;
    for (const Constant& c : constants) ids.push_back(c.tapeid);
    tape.prune(ids);
    for (std::size_t k = 0; k < constants.size(); ++k) constants[k].tapeid = ids[k];
}

void Variant::run(const std::vector<FlatOp>& ops, double* values, double* errors) {
    for (const FlatOp& op : ops) {
        double* v = values + op.offset;
        double* e = errors + op.offset;
        switch (op.kind) {
            case Step::sum: compensatedsums(v, e, op.count); break;
            case Step::prod: compensatedproducts(v, e, op.count, splitproducterror<double>); break;
            case Step::trig:
                CRtrig::step(v, op.count);
                // A rotation of count terms fills 2 * count slots, so count 3 clears six errors;
                // none is carried from step to step.
                std::fill_n(e, 2 * op.count, 0.0);
                break;
            // An offset of -1 reads as 0. The error comes along just when a slot is copied
            // unchanged; a computed value starts with error 0.
            case Step::refresh:
                *v = readvalue(op.read, op.a >= 0 ? values[op.a] : 0.0, op.b >= 0 ? values[op.b] : 0.0);
                *e = op.read == Read::slot && op.a >= 0 ? errors[op.a] : 0.0;
                break;
        }
    }
}

// scalar must hold 2 * state doubles, the values first and their errors after them. When the
// replay fails, false is returned before scalar is touched.
bool Variant::seed(const double* coords, double* tapevalues, double* scalar, std::uint64_t changed) const {
    if (!tape.replay(coords, tapevalues, changed)) return false;
    double* errors = scalar + state;
    for (const Constant& c : constants) {
        scalar[c.offset] = c.tapeid >= 0 ? tapevalues[c.tapeid] : c.value;
        errors[c.offset] = c.tapeid >= 0 ? tape.residual(c.tapeid, tapevalues) : 0.0;
    }
    run(initial, scalar, errors);
    return true;
}

// Factors must also be neither zero nor subnormal: 1e-310 is finite and passes as a term of a sum,
// yet is refused in a product, where its missing digits would carry into later values.
bool Variant::walkable(const double* scalar) const {
    for (std::size_t k = 0; k < state; ++k)
        if (!std::isfinite(scalar[k])) return false;
    for (const std::uint32_t k : factors)
        if (!std::isnormal(scalar[k])) return false;
    return true;
}

double Variant::value(const double* scalar) const {
    return readvalue(rootread, roota >= 0 ? scalar[roota] : 0.0, rootb >= 0 ? scalar[rootb] : 0.0);
}

// Lane j receives the state after j lane steps, so lane 0 is the seed itself. Seven steps serve
// eight lanes, and scalar is left at lane 7, no longer at the seed.
void Variant::spread(double* scalar, Lane* values, Lane* errors) const {
    double* scalarerrors = scalar + state;
    for (std::size_t j = 0; j < lanes; ++j) {
        for (std::size_t k = 0; k < state; ++k) {
            values[k][j] = scalar[k];
            errors[k][j] = scalarerrors[k];
        }
        if (j + 1 < lanes) run(lanestep, scalar, scalarerrors);
    }
}

}  // namespace ravelin::grid
