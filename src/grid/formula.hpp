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

// A chain of nodes each read only by the next (Node::links) is computed in one pass over a block, a tile of
// points at a time, its values kept in registers: a list of links, each one case of the kernels' switch over
// a tile, decided once per formula. A longer chain is cut into pieces of this many nodes, each piece's last
// node written to its stream.
constexpr std::size_t longestchain = 16;

// Where a link's operand comes from: the previous link's values, a stream read at the tile's points, or a
// value that does not vary along the row (also for an absent operand, unused).
enum class Source : std::uint8_t { carried, stream, scalar };

// A product and the next link's sum or difference of it and another operand, one link of the chain, as a
// Horner step (v * x + c) is: one case of the tile's switch for both operations, in the same order. The
// product is the sum's first operand (ab) or its second (ba).
enum class PairSum : std::uint8_t { add_ab, add_ba, subtract_ab, subtract_ba };

// The cases of the tile's switch: a held operation on its two operands' sources.
constexpr unsigned linkkind(Held h, Source a, Source b) {
    return (static_cast<unsigned>(h) * 3 + static_cast<unsigned>(a)) * 3 + static_cast<unsigned>(b);
}

// After every linkkind(): the product's two sources and the other operand's (a stream or a value).
constexpr unsigned pairkind(PairSum f, Source a, Source b, Source c) {
    return linkkind(Held::none, Source::scalar, Source::scalar) + 1 +
           ((static_cast<unsigned>(f) * 3 + static_cast<unsigned>(a)) * 3 + static_cast<unsigned>(b)) * 2 +
           (c == Source::stream ? 0 : 1);
}

// After every pairkind(): a where's condition (a stream or a value) and its two values' sources.
constexpr unsigned selectkind(Source a, Source b, Source c) {
    return pairkind(PairSum::subtract_ba, Source::scalar, Source::scalar, Source::scalar) + 1 +
           (static_cast<unsigned>(a) * 3 + static_cast<unsigned>(b)) * 3 + static_cast<unsigned>(c);
}

// One link of a chain: its case and where its operands come from. Operands a and b, and c: a pair's second
// operation's other operand (see PairSum), or a where's value where its condition fails (a where's condition
// is a, its value where the condition holds b).
struct ChainLink {
    unsigned kind = 0;
    Source sources[3] = {Source::scalar, Source::scalar, Source::scalar};
    // The first link of a where's branch: the where's link (its index in the chain), which a tile none of
    // whose points takes the branch goes on at, the branch's links skipped; 0 for none.
    std::uint8_t skipto = 0;
    // The operands' nodes, for a stream or a value of the row; -1 for one carried, absent or that never
    // varies, whose value is in `values`.
    std::int32_t operands[3] = {-1, -1, -1};
    double values[3] = {0.0, 0.0, 0.0};
};

// A chain (or a piece of one), over the nodes pointnodes()[first, first + members): its links are
// chainlinks()[link, link + links), fewer than the members where a product and a sum pair.
struct Chain {
    std::size_t first = 0;
    std::size_t members = 0;
    std::size_t link = 0;
    std::size_t links = 0;
    // The last member, whose values the chain writes.
    std::int32_t end = -1;
    // Some link is a where (a chain without one runs without their cases and skips).
    bool selects = false;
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
    // The chains among them, in the same order, and their links.
    const std::vector<Chain>& chains() const { return chainlist; }
    const std::vector<ChainLink>& chainlinks() const { return linklist; }

private:
    void guardbranches();
    void linkchains();
    void planchains();

    std::vector<Node> list;
    std::vector<std::int32_t> wanted;
    std::vector<std::int32_t> pointlist;
    std::vector<Chain> chainlist;
    std::vector<ChainLink> linklist;
    std::size_t walkedaxes = 0;
    std::size_t streamslots = 0;
    std::size_t scalarslots = 0;
};

}  // namespace ravelin::grid
