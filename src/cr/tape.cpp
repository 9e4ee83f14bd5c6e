/*
 * Records arithmetic as a flat list in which operands precede their results, together with the
 * outcomes of tests made on the values, and recomputes that list for other inputs. The free
 * functions reach a tape through a per-thread pointer that a Recording sets, and record nothing
 * while it is null. Pruning renumbers entries, so ids kept outside the tape stay valid only if
 * passed to it. A replay fills the caller's array, which residual then reads.
 */
#include "cr/tape.hpp"

#include <cmath>
#include <cstring>

namespace ravelin {

namespace {
thread_local Tape* activetape = nullptr;

double apply(TapeOp op, double a, double b) {
    switch (op) {
        case TapeOp::add: return a + b;
        case TapeOp::mul: return a * b;
        case TapeOp::div: return a / b;
        case TapeOp::pow: return std::pow(a, b);
        case TapeOp::exp: return std::exp(a);
        case TapeOp::ln: return std::log(a);
        case TapeOp::sin: return std::sin(a);
        case TapeOp::cos: return std::cos(a);
        case TapeOp::input:
        case TapeOp::constant: break;
    }
    // Reached for input and constant, which replay sets itself without calling here.
    return 0.0;
}
}  // namespace

// Field a holds the input number k here, not an entry id as in operations, so replay and prune
// treat inputs apart.
std::int32_t Tape::input(std::size_t k, double value) {
    const auto index = static_cast<std::int32_t>(k);
    entries.push_back({TapeOp::input, index, -1, value, inputbit(index)});
    return static_cast<std::int32_t>(entries.size() - 1);
}

std::int32_t Tape::constant(double value) {
    entries.push_back({TapeOp::constant, -1, -1, value, 0});
    return static_cast<std::int32_t>(entries.size() - 1);
}

std::int32_t Tape::record(TapeOp op, Traced a, Traced b, double result) {
    const bool unary = op == TapeOp::exp || op == TapeOp::ln || op == TapeOp::sin || op == TapeOp::cos;
    // An untraced operand gets a fresh constant entry at each use. It is appended before the
    // result, which keeps operands ahead of results.
    const std::int32_t ia = a.id >= 0 ? a.id : constant(a.value);
    const std::int32_t ib = unary ? -1 : b.id >= 0 ? b.id : constant(b.value);
    // The union of both masks: operands that depend on inputs 0 and 2 give 1 | 4 = 5.
    const std::uint64_t inputs =
        entries[static_cast<std::size_t>(ia)].inputs | (ib >= 0 ? entries[static_cast<std::size_t>(ib)].inputs : 0);
    entries.push_back({op, ia, ib, result, inputs});
    return static_cast<std::int32_t>(entries.size() - 1);
}

void Tape::test(const Traced& x, TapeTest t, bool outcome) { checks.push_back({x.id, t, outcome}); }

// A NaN passes nonzero and fails the other numeric comparisons; exact compares bits, so it tells
// 0.0 from -0.0.
bool Tape::holds(double v, TapeTest t, double recorded) {
    switch (t) {
        case TapeTest::iszero: return v == 0.0;
        case TapeTest::isone: return v == 1.0;
        case TapeTest::positive: return v > 0.0 && std::isfinite(v);
        case TapeTest::nonnegative: return v >= 0.0;
        case TapeTest::finite: return std::isfinite(v);
        case TapeTest::whole: return std::isfinite(v) && std::floor(v) == v;
        case TapeTest::nonzero: return v != 0.0;
        // False for 0, whose reciprocal is infinite, and for 1e308, whose reciprocal 1e-308 is
        // subnormal.
        case TapeTest::normalreciprocal: return std::isnormal(1.0 / v);
        case TapeTest::exact: return std::memcmp(&v, &recorded, sizeof v) == 0;
    }
    return false;
}

bool Tape::replay(const double* inputs, double* values, std::uint64_t changed) const {
    const bool all = changed == ~std::uint64_t{0};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        // With changed = 4, an entry with mask 5 is recomputed and one with mask 3 is kept.
        // Constants have mask 0, so only a full replay writes them.
        if (!all && (e.inputs & changed) == 0) continue;
        switch (e.op) {
            case TapeOp::input: values[k] = inputs[e.a]; break;
            case TapeOp::constant: values[k] = e.value; break;
            default: values[k] = apply(e.op, values[e.a], e.b >= 0 ? values[e.b] : 0.0); break;
        }
    }
    for (const Check& c : checks) {
        const auto id = static_cast<std::size_t>(c.id);
        if (!all && (entries[id].inputs & changed) == 0) continue;
        if (holds(values[id], c.test, entries[id].value) != c.outcome) return false;
    }
    return true;
}

double Tape::residual(std::int32_t id, const double* values) const {
    const Entry& e = entries[static_cast<std::size_t>(id)];
    const double v = values[id];
    // The negated range also turns away NaN. For an exponent of 1e-17, v rounds to 1 and the
    // result is 1e-17.
    if (e.op != TapeOp::exp || !(v >= 0.5 && v <= 2.0)) return 0.0;
    // v - 1 is exact there, and expm1 gives the rest to the precision of its own, much smaller, result.
    return std::expm1(values[e.a]) - (v - 1.0);
}

void Tape::prune(std::vector<std::int32_t>& outputs) {
    std::vector<bool> needed(entries.size(), false);
    for (const std::int32_t id : outputs)
        if (id >= 0) needed[static_cast<std::size_t>(id)] = true;
    for (const Check& c : checks) needed[static_cast<std::size_t>(c.id)] = true;
    // Operands come before their results, so one backward pass finds everything needed.
    for (std::size_t k = entries.size(); k-- > 0;) {
        if (!needed[k]) continue;
        // An input's a is no entry id, so following it would mark an unrelated entry. Kept inputs
        // retain their number, so the layout of replay's inputs array stands.
        if (entries[k].op == TapeOp::input || entries[k].op == TapeOp::constant) continue;
        needed[static_cast<std::size_t>(entries[k].a)] = true;
        if (entries[k].b >= 0) needed[static_cast<std::size_t>(entries[k].b)] = true;
    }
    std::vector<std::int32_t> renumbered(entries.size(), -1);
    std::vector<Entry> kept;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (!needed[k]) continue;
        Entry e = entries[k];
        if (e.op != TapeOp::input && e.op != TapeOp::constant) {
            // Operands come earlier in the list, so their new ids are already known: if entry 1 of
            // four is dropped, 2 becomes 1 and 3 becomes 2.
            e.a = renumbered[static_cast<std::size_t>(e.a)];
            if (e.b >= 0) e.b = renumbered[static_cast<std::size_t>(e.b)];
        }
        renumbered[k] = static_cast<std::int32_t>(kept.size());
        kept.push_back(e);
    }
    entries = std::move(kept);
    for (Check& c : checks) c.id = renumbered[static_cast<std::size_t>(c.id)];
    for (std::int32_t& id : outputs)
        if (id >= 0) id = renumbered[static_cast<std::size_t>(id)];
}

// Saving the previous tape lets recordings nest, provided they end in reverse order. The tape must
// outlive its Recording.
Recording::Recording(Tape& tape) : previous(activetape) { activetape = &tape; }
Recording::~Recording() { activetape = previous; }

std::int32_t tapeinput(std::size_t k, double value) {
    return activetape != nullptr ? activetape->input(k, value) : -1;
}

std::int32_t traced(TapeOp op, Traced a, Traced b, double result) {
    if (activetape == nullptr) return -1;
    // An exponential of fixed values is recorded too: its rounding error is a residual (see below).
    if (a.id < 0 && b.id < 0 && op != TapeOp::exp) return -1;
    return activetape->record(op, a, b, result);
}

bool decide(const Traced& x, TapeTest t) {
    // Compared with itself, x passes exact, so a later replay must reproduce the recorded bits.
    const bool outcome = Tape::holds(x.value, t, x.value);
    if (activetape != nullptr && x.id >= 0) activetape->test(x, t, outcome);
    return outcome;
}

}  // namespace ravelin
