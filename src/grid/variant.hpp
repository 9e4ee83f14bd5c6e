// One translation of a seed tree, compiled for the lanes: the tape that recomputes its start values at
// any seed point, the layout of its fast values in one flat array, and the programs that step it along
// the lane and fast dimensions. Variants with the same tape outcome at a seed give the same bits there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ast/ast.hpp"
#include "cr/tape.hpp"
#include "grid/lanes.hpp"

namespace ravelin::grid {

class Variant {
public:
    // Translates `seedtree` at the seed point `coords`, recording the tape.
    Variant(const ASTnode& seedtree, const double* coords);

    // Room the calls below need.
    std::size_t tapesize() const { return tape.size(); }
    std::size_t statesize() const { return state; }
    const LaneProgram& program() const { return fast; }

    // Steps each lane takes between seeds: fewer for chains whose rounding grows faster than linearly
    // along the walk (products and rotations of three or more coefficients).
    std::size_t blocksteps() const { return steps; }

    // The fast values at the seed point `coords` into scalar[0 .. statesize()), and estimates of their
    // rounding errors (exact value minus stored one) into scalar[statesize() .. 2 statesize()): false
    // when the translation there would take other rules. `tapevalues` (tapesize() doubles) keeps the
    // tape's values; `changed` names the axes whose coordinates differ from the last seed that held
    // with them, as in Tape::replay.
    bool seed(const double* coords, double* tapevalues, double* scalar, std::uint64_t changed) const;
    // Whether the chains can walk from the seed values `scalar`: not when one is an infinity or NaN, or a
    // product chain's coefficient is zero or subnormal (its later values would be lost).
    bool walkable(const double* scalar) const;
    // The value at the seed point itself.
    double value(const double* scalar) const;
    // The lane values and their error estimates from the seed values `scalar`, which it advances.
    void spread(double* scalar, Lane* values, Lane* errors) const;

private:
    struct Constant {
        std::uint32_t offset;
        std::int32_t tapeid;  // -1: `value` whatever the seed point
        double value;
    };
    // A step on the flat array of fast values: an own step of `count` coefficients (pairs) from
    // `offset`, or a refresh of slot `offset` by `read` from slots a and b (-1: none).
    struct FlatOp {
        Step::Kind kind;
        std::uint32_t offset;
        std::uint32_t count;
        Read::Kind read;
        std::int32_t a;
        std::int32_t b;
    };
    // Runs `ops` on `values`, keeping the error estimates `errors` of additive and multiplicative chains
    // up to date with error-free sums and products; those of everything else are dropped.
    static void run(const std::vector<FlatOp>& ops, double* values, double* errors);
    // Keeps of the tape only what the start values and the rules' tests need.
    void prunetape();

    Tape tape;
    std::size_t state = 0;
    std::size_t steps = runsteps;
    // Slots of product chains' coefficients.
    std::vector<std::uint32_t> factors;
    Read::Kind rootread = Read::slot;
    std::int32_t roota = 0;
    std::int32_t rootb = -1;
    std::vector<Constant> constants;
    // Every slot whose operand is not a constant, operands first: the values after initialisation.
    std::vector<FlatOp> initial;
    // One step along the lane dimension.
    std::vector<FlatOp> lanestep;
    LaneProgram fast;
};

}  // namespace ravelin::grid
