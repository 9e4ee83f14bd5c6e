// A recurrence's steps along one dimension as a flat list of operations on fast values, and where each
// object's current value is read from. The list depends only on the tree's structure, so it is compiled
// once and serves every copy: the creval walk runs it on a tree's own values, the grid evaluator on many
// lanes of values at once.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "cr/crobj.hpp"
#include "cr/operations.hpp"

namespace ravelin {

// Fast value `slot` of `object`.
struct Slot {
    CRobj* object = nullptr;
    std::size_t slot = 0;
};

// How an initialised object's value (its valueof) follows from its fast values: one slot, a quotient of
// two (tangent and cotangent chains), an expression node's operation on its operand values, or nothing
// (a constant, which keeps no fast values). The operations' kinds are named and ordered as the
// operations themselves.
struct Read {
#define RAVELIN_READKIND(name, arity, value, code, tree) name,
    enum Kind { slot, quotient, RAVELIN_OPERATIONS(RAVELIN_READKIND) zero } kind = zero;
#undef RAVELIN_READKIND
    Slot a;
    Slot b;
};

Read readof(CRobj& x);

// The value of a read of kind `kind` from the values a and b of its slots.
inline double readvalue(Read::Kind kind, double a, double b) {
    switch (kind) {
        case Read::slot: return a;
        case Read::quotient: return a / b;
#define RAVELIN_READVALUE(name, arity, value, code, tree) \
    case Read::name: return value;
            RAVELIN_OPERATIONS(RAVELIN_READVALUE)
#undef RAVELIN_READVALUE
        case Read::zero: break;
    }
    return 0.0;
}

struct Step {
    // sum, prod, trig: the own step of a chain along the dimension, on `count` coefficients (pairs for
    // trig) from `at` on. refresh: slot `at` takes the value read by `source` from an operand that moved.
    enum Kind { sum, prod, trig, refresh } kind;
    Slot at;
    std::size_t count;
    Read source;
};

// What shift(dim) does to an initialised `root`, in the order it does it.
std::vector<Step> compilesteps(CRobj& root, std::size_t dim);

}  // namespace ravelin
