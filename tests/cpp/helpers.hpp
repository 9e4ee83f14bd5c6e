// Shared helpers of the C++ tests: building chains and trees compactly, reading coefficient lists,
// capturing what the core writes to std::cout, and comparing grid evaluation with direct evaluation.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ast/ast.hpp"
#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crobj.hpp"
#include "cr/crprod.hpp"
#include "cr/crsum.hpp"
#include "cr/crtrig.hpp"
#include "eval/walk.hpp"

namespace rt {

using ravelin::CRexpr;
using ravelin::CRnum;
using ravelin::CRobj;
using ravelin::CRprod;
using ravelin::CRptr;
using ravelin::CRsum;
using ravelin::CRtrig;

inline const double pi = std::acos(-1.0);
inline const double euler = std::exp(1.0);

// ---- capturing std::cout ------------------------------------------------------------------------

class CoutCapture {
public:
    CoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string str() const { return buffer.str(); }

private:
    std::stringstream buffer;
    std::streambuf* old;
};

inline std::string printed(const CRobj& x) {
    CoutCapture capture;
    x.print();
    return capture.str();
}

// ---- comparing values ---------------------------------------------------------------------------

// Equal to a relative tolerance; NaN matches NaN and an infinity matches the same infinity.
inline ::testing::AssertionResult close(double got, double want, double tol = 1e-9) {
    if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
    if (std::isinf(want) && got == want) return ::testing::AssertionSuccess();
    if (std::fabs(got - want) <= tol * std::fmax(1.0, std::fabs(want))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// ---- building chains ----------------------------------------------------------------------------

inline CRptr num(double v) { return std::make_unique<CRnum>(v); }

inline CRptr term(double v) { return num(v); }
inline CRptr term(CRptr p) { return p; }

// A chain of class Chain along `dim` whose coefficients are the arguments in order: numbers become
// constants, CRptr arguments are taken as they are.
template <class Chain, class... A>
CRptr chain(std::int32_t dim, A... coefficients) {
    auto result = std::make_unique<Chain>(dim, sizeof...(A));
    std::size_t p = 0;
    ((result->operands[p++] = term(std::move(coefficients))), ...);
    return result;
}

template <class... A>
CRptr sum(std::int32_t dim, A... coefficients) {
    return chain<CRsum>(dim, std::move(coefficients)...);
}

template <class... A>
CRptr prod(std::int32_t dim, A... coefficients) {
    return chain<CRprod>(dim, std::move(coefficients)...);
}

// The chain of a grid variable: {start, +, step} along dim.
inline CRptr var(std::int32_t dim, double start, double step) { return sum(dim, start, step); }

template <class T>
const T* as(const CRobj& x) {
    return dynamic_cast<const T*>(&x);
}

template <class T>
bool isa(const CRobj& x) {
    return as<T>(x) != nullptr;
}

// The values of the operands of x, in order (meaningful when they are constants).
inline std::vector<double> coefs(const CRobj& x) {
    std::vector<double> out;
    for (const auto& op : x.operands) out.push_back(op->valueof());
    return out;
}

inline bool allconstant(const CRobj& x) {
    for (const auto& op : x.operands)
        if (!op->isnumber()) return false;
    return true;
}

// Checks the invariant length == operands.size(), then the class, index and constant coefficients.
template <class T>
void expectchain(const CRobj& x, std::int32_t index, const std::vector<double>& values) {
    ASSERT_TRUE(isa<T>(x));
    EXPECT_EQ(x.length, x.operands.size());
    EXPECT_EQ(x.index, index);
    EXPECT_TRUE(allconstant(x));
    const std::vector<double> got = coefs(x);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(close(got[i], values[i], 1e-15)) << "coefficient " << i;
}

// The values of an initialised recurrence at successive positions along `dim`, read after
// 0, 1, ..., count - 1 steps of a copy (the object itself is not advanced).
inline std::vector<double> along(const CRobj& x, std::size_t dim, std::size_t count) {
    CRptr c = x.copy();
    std::vector<double> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(c->valueof());
        c->shift(dim);
    }
    return out;
}

inline std::size_t points(const std::vector<std::size_t>& extents) {
    std::size_t n = 1;
    for (const std::size_t x : extents) n *= x;
    return n;
}

// The whole-grid walk over `root` (initialised here if it is not yet), its report swallowed.
inline std::vector<double> walk(CRobj& root, const std::vector<std::size_t>& extents) {
    root.initialize();
    std::vector<double> out(points(extents), 0.0);
    CoutCapture quiet;
    ravelin::walkgrid(root, extents, out);
    return out;
}

// ---- expression trees ---------------------------------------------------------------------------

using Node = std::shared_ptr<ravelin::ASTnode>;

// A tree under construction, with operators that build ASTbin and ASTun nodes.
struct Ex {
    Node node;
    Ex(Node n) : node(std::move(n)) {}                            // NOLINT: implicit on purpose
    Ex(double v) : node(std::make_shared<ravelin::ASTnum>(v)) {}  // NOLINT
};

inline Ex X(std::size_t index, double start = 0.0, double step = 1.0) {
    return Ex(std::make_shared<ravelin::ASTvar>(index, start, step));
}
inline Ex bin(ravelin::bt op, const Ex& l, const Ex& r) {
    return Ex(std::make_shared<ravelin::ASTbin>(op, l.node, r.node));
}
inline Ex un(ravelin::ut op, const Ex& c) { return Ex(std::make_shared<ravelin::ASTun>(op, c.node)); }

inline Ex operator+(const Ex& l, const Ex& r) { return bin(ravelin::bt::ADD, l, r); }
inline Ex operator-(const Ex& l, const Ex& r) { return bin(ravelin::bt::SUB, l, r); }
inline Ex operator*(const Ex& l, const Ex& r) { return bin(ravelin::bt::MUL, l, r); }
inline Ex operator/(const Ex& l, const Ex& r) { return bin(ravelin::bt::DIV, l, r); }
inline Ex Pow(const Ex& l, const Ex& r) { return bin(ravelin::bt::POW, l, r); }
inline Ex Exp(const Ex& c) { return un(ravelin::ut::EXP, c); }
inline Ex Ln(const Ex& c) { return un(ravelin::ut::LN, c); }
inline Ex Sin(const Ex& c) { return un(ravelin::ut::SIN, c); }
inline Ex Cos(const Ex& c) { return un(ravelin::ut::COS, c); }

// The expression evaluated directly at one grid point; a variable whose index names no dimension of
// the point stays at its start.
inline double direct(const ravelin::ASTnode& n, const std::vector<std::size_t>& point) {
    using namespace ravelin;
    if (const auto* c = dynamic_cast<const ASTnum*>(&n)) return c->value;
    if (const auto* v = dynamic_cast<const ASTvar*>(&n))
        return v->index < point.size() ? v->start + static_cast<double>(point[v->index]) * v->step : v->start;
    if (const auto* b = dynamic_cast<const ASTbin*>(&n)) {
        const double l = direct(*n.left, point);
        const double r = direct(*n.right, point);
        switch (b->op) {
            case bt::ADD: return l + r;
            case bt::SUB: return l - r;
            case bt::MUL: return l * r;
            case bt::DIV: return l / r;
            case bt::POW: return std::pow(l, r);
        }
    }
    if (const auto* u = dynamic_cast<const ASTun*>(&n)) {
        const double c = direct(*n.left, point);
        switch (u->op) {
            case ut::EXP: return std::exp(c);
            case ut::LN: return std::log(c);
            case ut::SIN: return std::sin(c);
            case ut::COS: return std::cos(c);
            default: break;
        }
    }
    ADD_FAILURE() << "direct: no evaluation for this node";
    return 0.0;
}

// crinit and creval on the root of `e`, the report swallowed.
inline std::vector<double> evaluate(const Ex& e, const std::vector<std::size_t>& extents) {
    CoutCapture quiet;
    e.node->crinit(extents);
    return e.node->creval();
}

// The grid points of `extents` in row-major order.
inline std::vector<std::vector<std::size_t>> gridpoints(const std::vector<std::size_t>& extents) {
    std::vector<std::vector<std::size_t>> out;
    const std::size_t n = points(extents);
    for (std::size_t flat = 0; flat < n; ++flat) {
        std::vector<std::size_t> point(extents.size());
        std::size_t rest = flat;
        for (std::size_t d = extents.size(); d-- > 0;) {
            point[d] = rest % extents[d];
            rest /= extents[d];
        }
        out.push_back(point);
    }
    return out;
}

inline std::string pointtext(const std::vector<std::size_t>& point) {
    std::string text = "(";
    for (std::size_t i = 0; i < point.size(); ++i) text += (i ? "," : "") + std::to_string(point[i]);
    return text + ")";
}

// Every value creval returns for `e` on `extents` equals the direct evaluation at that point.
inline void expectgrid(const Ex& e, const std::vector<std::size_t>& extents, double tol = 1e-9) {
    const std::vector<double> got = evaluate(e, extents);
    const auto grid = gridpoints(extents);
    ASSERT_EQ(got.size(), grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
        EXPECT_TRUE(close(got[i], direct(*e.node, grid[i]), tol)) << "at point " << pointtext(grid[i]);
}

}  // namespace rt
