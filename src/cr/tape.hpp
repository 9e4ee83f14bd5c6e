// A record of the arithmetic a translation performs on constants, and of the tests it makes on them when
// it chooses a rule. Replaying the record with other start values gives, bit for bit, the constants that a
// fresh translation at those start values would compute, as long as every test comes out the same: the
// recurrence then has the same structure, and only its start values change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravelin {

enum class TapeOp : std::uint8_t { input, constant, add, mul, div, pow, exp, ln, sin, cos };

// The questions the rules ask of a constant.
enum class TapeTest : std::uint8_t {
    iszero, isone, positive, nonnegative, finite, whole, nonzero, normalreciprocal, exact
};

// A constant's value with its entry on the active tape, or -1 when it does not depend on an input.
struct Traced {
    double value;
    std::int32_t id = -1;
};

class Tape {
public:
    // An entry for input `k` (a value the caller varies between replays) with its value now.
    std::int32_t input(std::size_t k, double value);
    std::size_t size() const { return entries.size(); }

    // Computes the entries again from `inputs` into `values` (size() slots); false when one of the tests
    // the rules made has another outcome, in which case a fresh translation would take other rules.
    // `changed` names the inputs that differ from the last replay into `values` that returned true (bit
    // k for input k, bit 63 for inputs 63 and up; all bits when there was none): the others' entries
    // are kept.
    bool replay(const double* inputs, double* values, std::uint64_t changed = ~std::uint64_t{0}) const;

    // exp(a) - values[id], the rounding error of entry `id` in `values` (after a replay), where it is an
    // exponential near 1 (the ratios of product chains); 0 for every other entry.
    double residual(std::int32_t id, const double* values) const;

    // Drops every entry that neither a test nor one of `outputs` needs, renumbering the rest; `outputs`
    // (entry ids, -1 for none) are renumbered in place.
    void prune(std::vector<std::int32_t>& outputs);

    std::int32_t record(TapeOp op, Traced a, Traced b, double result);
    void test(const Traced& x, TapeTest t, bool outcome);

    static bool holds(double v, TapeTest t, double recorded);

private:
    struct Entry {
        TapeOp op;
        std::int32_t a;
        std::int32_t b;
        double value;
        std::uint64_t inputs;  // the inputs it depends on, as in replay's `changed`
    };
    static std::uint64_t inputbit(std::int32_t k) { return std::uint64_t{1} << (k < 63 ? k : 63); }
    struct Check {
        std::int32_t id;
        TapeTest test;
        bool outcome;
    };
    std::int32_t constant(double value);

    std::vector<Entry> entries;
    std::vector<Check> checks;
};

// While a Recording lives, the constant arithmetic of translations on this thread is written to its tape.
class Recording {
public:
    explicit Recording(Tape& tape);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    Tape* previous;
};

// The id of input `k` with `value` on the active tape, or -1 when no tape records.
std::int32_t tapeinput(std::size_t k, double value);
// The id of `result` = op(a, b) on the active tape, or -1 when no tape records or neither operand is
// traced (exponentials are recorded whenever a tape records).
std::int32_t traced(TapeOp op, Traced a, Traced b, double result);
// The outcome of test `t` on `x`, written to the active tape when `x` is traced.
bool decide(const Traced& x, TapeTest t);

}  // namespace ravelin
