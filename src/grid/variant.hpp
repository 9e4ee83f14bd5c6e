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

    // The lane values at the seed point `coords`: false, with nothing written to `values`, when the
    // translation there would take other rules. `tapevalues` and `scalar` are scratch of tapesize() and
    // statesize() doubles.
    bool seed(const double* coords, double* tapevalues, double* scalar, Lane* values) const;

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
    static void run(const std::vector<FlatOp>& ops, double* values);

    Tape tape;
    CRptr tree;
    std::size_t state = 0;
    std::vector<Constant> constants;
    // Every slot whose operand is not a constant, operands first: the values after initialisation.
    std::vector<FlatOp> initial;
    // One step along the lane dimension.
    std::vector<FlatOp> lanestep;
    LaneProgram fast;
};

}  // namespace ravelin::grid
