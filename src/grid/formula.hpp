// An expression as the grid evaluator runs it: a flat list of operations in post-order, each computed
// as NumPy's ufunc of the same name defines it (the same IEEE operation, or an elementary function of
// elementary.hpp within about an ulp, on the same float64 operands), so that a value on the grid is the
// expression at the exact coordinates of its point, with the same bits on every processor.
//
// Each operation is classified by what it varies with: nothing (folded once), the coordinates of the
// axes before the fastest one the expression uses (once per row), or the fastest one too (a stream of
// values along a block of the row). An array operand varies along the axes it is not broadcast over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/elementary.hpp"

namespace ravelin::grid {

// The operations, with their names in records (NumPy's names for its ufuncs, where: the condition,
// then the values where it is true and where it is false), their numbers of operands, how the block
// kernels compute them, and their value at one point (in the operands a, b and c, with the rules of
// pointwise.hpp). Every list of operations and both evaluators are built from this table: `pointwise`
// operations are that value at every point of a block, `library` ones the vector form of the same
// elementary function (see elementary.hpp), with the same bits; the kernels compute the `special` ones their own
// way (leaves: constants, axes and the elements of array operands; the forms of powers, expansions of exp, sin and cos,
// where's three operands), with the same value wherever the scalar path computes them. Comparisons and the logical
// operations give 1.0 or 0.0; an operand is true where it is not zero (NaN is true), as NumPy casts numbers to bool.
#define RAVELIN_GRID_OPERATIONS(X)                              \
    X(constant, 0, special, a)                                  \
    X(axis, 0, special, a)                                      \
    X(array, 0, special, a)                                     \
    X(add, 2, pointwise, firstnan(a, a + b))                    \
    X(subtract, 2, pointwise, a - b)                            \
    X(multiply, 2, pointwise, firstnan(a, (a * b)))             \
    X(divide, 2, pointwise, a / b)                              \
    X(power, 2, special, elementary::pow(a, b))                 \
    X(negative, 1, pointwise, -a)                               \
    X(sin, 1, special, elementary::sin(a))                      \
    X(cos, 1, special, elementary::cos(a))                      \
    X(tan, 1, library, elementary::tan(a))                      \
    X(exp, 1, special, elementary::exp(a))                      \
    X(log, 1, library, elementary::log(a))                      \
    X(sqrt, 1, pointwise, std::sqrt(a))                         \
    X(sinh, 1, library, elementary::sinh(a))                    \
    X(cosh, 1, library, elementary::cosh(a))                    \
    X(tanh, 1, library, elementary::tanh(a))                    \
    X(log2, 1, library, elementary::log2(a))                    \
    X(log10, 1, library, elementary::log10(a))                  \
    X(absolute, 1, pointwise, std::fabs(a))                     \
    X(sign, 1, pointwise, signof(a))                            \
    X(floor, 1, pointwise, std::floor(a))                       \
    X(ceil, 1, pointwise, std::ceil(a))                         \
    X(trunc, 1, pointwise, std::trunc(a))                       \
    X(expm1, 1, library, elementary::expm1(a))                  \
    X(log1p, 1, library, elementary::log1p(a))                  \
    X(cbrt, 1, library, elementary::cbrt(a))                    \
    X(erf, 1, library, elementary::erf(a))                      \
    X(erfc, 1, library, elementary::erfc(a))                    \
    X(arcsin, 1, library, elementary::arcsin(a))                \
    X(arccos, 1, library, elementary::arccos(a))                \
    X(arctan, 1, library, elementary::arctan(a))                \
    X(arcsinh, 1, library, elementary::arcsinh(a))              \
    X(arccosh, 1, library, elementary::arccosh(a))              \
    X(arctanh, 1, library, elementary::arctanh(a))              \
    X(minimum, 2, pointwise, smallerof(a, b))                   \
    X(maximum, 2, pointwise, largerof(a, b))                    \
    X(fmod, 2, pointwise, std::fmod(a, b))                      \
    X(remainder, 2, pointwise, remainderof(a, b))               \
    X(hypot, 2, library, elementary::hypot(a, b))               \
    X(arctan2, 2, library, elementary::arctan2(a, b))           \
    X(less, 2, pointwise, boolean(a < b))                       \
    X(less_equal, 2, pointwise, boolean(a <= b))                \
    X(greater, 2, pointwise, boolean(a > b))                    \
    X(greater_equal, 2, pointwise, boolean(a >= b))             \
    X(equal, 2, pointwise, boolean(a == b))                     \
    X(not_equal, 2, pointwise, boolean(a != b))                 \
    X(logical_and, 2, pointwise, boolean(truth(a) && truth(b))) \
    X(logical_or, 2, pointwise, boolean(truth(a) || truth(b)))  \
    X(logical_not, 1, pointwise, boolean(!truth(a)))            \
    X(where, 3, special, truth(a) ? b : c)

enum class Operation : std::uint8_t {
#define RAVELIN_GRID_ENUM(name, arity, form, value) name,
    RAVELIN_GRID_OPERATIONS(RAVELIN_GRID_ENUM)
#undef RAVELIN_GRID_ENUM
};

constexpr std::size_t operationcount = 0
#define RAVELIN_GRID_COUNT(name, arity, form, value) +1
    RAVELIN_GRID_OPERATIONS(RAVELIN_GRID_COUNT)
#undef RAVELIN_GRID_COUNT
    ;

const char* nameof(Operation op);
int arityof(Operation op);
// How the block kernels compute the operation, as the table names it: special, pointwise or library.
const char* formof(Operation op);

// How a power with a constant exponent is computed: as NumPy's power gives it, through products or a
// square root where those give the same special values.
enum class PowerForm : std::uint8_t { general, reciprocal, half, square, cube, fourth };
PowerForm powerform(double exponent);

// One operation of the expression: operands a, b and c are earlier records (-1: none); `value` is the
// constant's value, the axis's index or the array operand's.
struct Record {
    Operation op = Operation::constant;
    std::int32_t a = -1;
    std::int32_t b = -1;
    double value = 0.0;
    std::int32_t c = -1;
};

// The scalar value of `op` on a, b and c, as NumPy's ufunc of the operation gives it.
double applyscalar(Operation op, PowerForm form, double a, double b, double c = 0.0);

// The operations the kernels compute in a chain, in registers (see Node::links): each a few IEEE operations
// or comparisons on a point's operands, the same instructions on a vector of points.
enum class Held : std::uint8_t {
    add,
    subtract,
    multiply,
    divide,
    negative,
    absolute,
    sqrt,
    square,
    reciprocal,
    minimum,
    maximum,
    less,
    less_equal,
    greater,
    greater_equal,
    equal,
    not_equal,
    logical_and,
    logical_or,
    logical_not,
    none
};

constexpr Held heldof(Operation op, PowerForm form) {
    switch (op) {
        case Operation::add: return Held::add;
        case Operation::subtract: return Held::subtract;
        case Operation::multiply: return Held::multiply;
        case Operation::divide: return Held::divide;
        case Operation::negative: return Held::negative;
        case Operation::absolute: return Held::absolute;
        case Operation::sqrt: return Held::sqrt;
        case Operation::minimum: return Held::minimum;
        case Operation::maximum: return Held::maximum;
        case Operation::less: return Held::less;
        case Operation::less_equal: return Held::less_equal;
        case Operation::greater: return Held::greater;
        case Operation::greater_equal: return Held::greater_equal;
        case Operation::equal: return Held::equal;
        case Operation::not_equal: return Held::not_equal;
        case Operation::logical_and: return Held::logical_and;
        case Operation::logical_or: return Held::logical_or;
        case Operation::logical_not: return Held::logical_not;
        case Operation::power:
            return form == PowerForm::square       ? Held::square
                   : form == PowerForm::reciprocal ? Held::reciprocal
                                                   : Held::none;
        default: return Held::none;
    }
}

enum class Varies : std::uint8_t { never, perrow, perpoint };

struct Node {
    Operation op;
    PowerForm form = PowerForm::general;
    Varies varies = Varies::never;
    std::int32_t a = -1;
    std::int32_t b = -1;
    std::int32_t c = -1;
    // The axis of an axis node, the operand of an array node; the value of a node that never varies.
    std::size_t axis = 0;
    double value = 0.0;
    // Where a per-row node keeps its value (among the row's scalars), or a per-point node its stream.
    std::int32_t slot = -1;
    // A per-point node that depends on the fastest axis alone: the same along every row.
    bool fastonly = false;
    // A node only a branch of a where reads (directly or through other such nodes): needed at a point
    // only where the condition of the where node `guard` is `guardholds`; -1 when always needed. A block
    // none of whose points selects that branch skips the node (in a chain, a tile of points does).
    std::int32_t guard = -1;
    bool guardholds = false;
    // The node reads an array operand's elements along the row, directly or through its operands: its
    // value at a point is computed from that point's operands alone (see the kernels' expansions).
    bool fromarrays = false;
    // The node's only reader is the next node computed point by point, and both are held operations
    // (see heldof) or a where that reads this node as one of its values: they are computed in one pass,
    // this node's values kept in registers, never in a stream.
    bool links = false;
};

class Formula {
public:
    // std::invalid_argument for records that do not form an expression over `naxes` axes and the array
    // operands `arrays`, each given as the axes it varies along (true for axis d when it does; an operand
    // varies along at least one). `outputs` are the records whose values are wanted, the last record among
    // them; none: the last record alone. Every output keeps its stream to the end of a block, where it is
    // read.
    Formula(const std::vector<Record>& records, std::size_t naxes, const std::vector<std::vector<bool>>& arrays = {},
            std::vector<std::int32_t> outputs = {});

    const std::vector<Node>& nodes() const { return list; }
    const Node& result() const { return list.back(); }
    const std::vector<std::int32_t>& outputs() const { return wanted; }
    // The fastest axis the expression uses plus one; 0 when it uses none.
    std::size_t walked() const { return walkedaxes; }
    std::size_t streams() const { return streamslots; }
    std::size_t scalars() const { return scalarslots; }
    // The nodes computed point by point, in order.
    const std::vector<std::int32_t>& pointnodes() const { return pointlist; }

private:
    void guardbranches();
    void linkchains();

    std::vector<Node> list;
    std::vector<std::int32_t> wanted;
    std::vector<std::int32_t> pointlist;
    std::size_t walkedaxes = 0;
    std::size_t streamslots = 0;
    std::size_t scalarslots = 0;
};

}  // namespace ravelin::grid
