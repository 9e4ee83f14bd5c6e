// An expression as the grid evaluator runs it: a flat list of operations in post-order, each computed
// as NumPy computes it (the same IEEE operation or the same library function on the same float64
// operands), so that a value on the grid is the expression at the exact coordinates of its point.
//
// Each operation is classified by what it varies with: nothing (folded once), the coordinates of the
// axes before the fastest one the expression uses (once per row), or the fastest one too (a stream of
// values along a block of the row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravelin::grid {

// The operations, with their names in records (NumPy's names for its ufuncs, where: the condition,
// then the values where it is true and where it is false) and their numbers of operands. Every list of
// operations in the grid evaluator is built from this table. Comparisons and the logical operations give
// 1.0 or 0.0; an operand is true where it is not zero (NaN is true), as NumPy casts numbers to bool.
#define RAVELIN_GRID_OPERATIONS(X) \
    X(constant, 0)                 \
    X(axis, 0)                     \
    X(add, 2)                      \
    X(subtract, 2)                 \
    X(multiply, 2)                 \
    X(divide, 2)                   \
    X(power, 2)                    \
    X(negative, 1)                 \
    X(sin, 1)                      \
    X(cos, 1)                      \
    X(tan, 1)                      \
    X(exp, 1)                      \
    X(log, 1)                      \
    X(sqrt, 1)                     \
    X(sinh, 1)                     \
    X(cosh, 1)                     \
    X(tanh, 1)                     \
    X(log2, 1)                     \
    X(log10, 1)                    \
    X(absolute, 1)                 \
    X(sign, 1)                     \
    X(floor, 1)                    \
    X(ceil, 1)                     \
    X(trunc, 1)                    \
    X(expm1, 1)                    \
    X(log1p, 1)                    \
    X(cbrt, 1)                     \
    X(erf, 1)                      \
    X(erfc, 1)                     \
    X(arcsin, 1)                   \
    X(arccos, 1)                   \
    X(arctan, 1)                   \
    X(arcsinh, 1)                  \
    X(arccosh, 1)                  \
    X(arctanh, 1)                  \
    X(minimum, 2)                  \
    X(maximum, 2)                  \
    X(fmod, 2)                     \
    X(remainder, 2)                \
    X(hypot, 2)                    \
    X(arctan2, 2)                  \
    X(less, 2)                     \
    X(less_equal, 2)               \
    X(greater, 2)                  \
    X(greater_equal, 2)            \
    X(equal, 2)                    \
    X(not_equal, 2)                \
    X(logical_and, 2)              \
    X(logical_or, 2)               \
    X(logical_not, 1)              \
    X(where, 3)

enum class Operation : std::uint8_t {
#define RAVELIN_GRID_ENUM(name, arity) name,
    RAVELIN_GRID_OPERATIONS(RAVELIN_GRID_ENUM)
#undef RAVELIN_GRID_ENUM
};

// std::invalid_argument for a name that is not in the table.
Operation operationnamed(const std::string& name);
const char* nameof(Operation op);
int arityof(Operation op);

// How a power with a constant exponent is computed: as NumPy's power gives it, through products or a
// square root where those give the same special values.
enum class PowerForm : std::uint8_t { general, reciprocal, half, square, cube, fourth };
PowerForm powerform(double exponent);

// One operation of the expression: operands a, b and c are earlier records (-1: none); `value` is the
// constant's value or the axis's index.
struct Record {
    Operation op = Operation::constant;
    std::int32_t a = -1;
    std::int32_t b = -1;
    double value = 0.0;
    std::int32_t c = -1;
};

// The scalar value of `op` on a, b and c, as NumPy's ufunc of the operation gives it.
double applyscalar(Operation op, PowerForm form, double a, double b, double c = 0.0);

enum class Varies : std::uint8_t { never, perrow, perpoint };

struct Node {
    Operation op;
    PowerForm form = PowerForm::general;
    Varies varies = Varies::never;
    std::int32_t a = -1;
    std::int32_t b = -1;
    std::int32_t c = -1;
    // The axis of an axis node; the value of a node that never varies.
    std::size_t axis = 0;
    double value = 0.0;
    // Where a per-row node keeps its value (among the row's scalars), or a per-point node its stream.
    std::int32_t slot = -1;
    // A per-point node that depends on the fastest axis alone: the same along every row.
    bool fastonly = false;
};

class Formula {
public:
    // std::invalid_argument for records that do not form an expression over `naxes` axes.
    Formula(const std::vector<Record>& records, std::size_t naxes);

    const std::vector<Node>& nodes() const { return list; }
    const Node& result() const { return list.back(); }
    // The fastest axis the expression uses plus one; 0 when it uses none.
    std::size_t walked() const { return walkedaxes; }
    std::size_t streams() const { return streamslots; }
    std::size_t scalars() const { return scalarslots; }

private:
    std::vector<Node> list;
    std::size_t walkedaxes = 0;
    std::size_t streamslots = 0;
    std::size_t scalarslots = 0;
};

}  // namespace ravelin::grid
