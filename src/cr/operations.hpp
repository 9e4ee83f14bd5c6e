// The elementary operations of expression nodes, each listed once. Everything that has to know the
// operations one by one (the operation numbers, the node's value, the reads of the evaluator, the text
// of generated code, the tree operations that translate to them) is expanded from this list or checked
// against it.
#pragma once

// X(name, arity, value, code, tree), one row per operation, in the order of the operation numbers:
// row k is operation k (`op` + name).
// - arity: how many operands a node of the operation has, 2 or 1.
// - value: its value as an expression over the doubles `a` and `b`, the operands' values (`b` only
//   for two operands), with the C library's functions.
// - code: its value in generated Python as an expression over the strings `a` and `b`, the texts of
//   the operands' values; the functions with a c prefix are the helpers the generator defines.
// - tree: the member of the tree node's enumeration (bt for two operands, ut for one) whose
//   translation applies this operation to the recurrences of its operands directly.
// clang-format off: one operation to a line
#define RAVELIN_OPERATIONS(X)                                                \
    X(add, 2, a + b,            a + " + " + b,                  bt::ADD)     \
    X(mul, 2, a * b,            a + " * " + b,                  bt::MUL)     \
    X(pow, 2, std::pow(a, b),   "cpow(" + a + ", " + b + ")",   bt::POW)     \
    X(exp, 1, std::exp(a),      "cexp(" + a + ")",              ut::EXP)     \
    X(ln,  1, std::log(a),      "clog(" + a + ")",              ut::LN)      \
    X(sin, 1, std::sin(a),      "csin(" + a + ")",              ut::SIN)     \
    X(cos, 1, std::cos(a),      "ccos(" + a + ")",              ut::COS)
// clang-format on
