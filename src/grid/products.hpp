// Powers with a constant exponent, and whole powers x^3 and x^4 rounded once (correctly, nearly always) from exact
// products. The error of a product is one number, whether a fused multiply-add gives it (`Fused`,
// where the instruction set has one) or Veltkamp's split does, so every instruction set computes the same bits.
// Internal to each file that includes it, since the kernels are compiled once per instruction set.
#pragma once

#include <cmath>

#include "grid/formula.hpp"

namespace ravelin::grid {

namespace {

// a * b - fl(a * b), exactly, for products far from overflow and underflow.
template <bool Fused>
inline double producterror(double a, double b, double p) {
    if constexpr (Fused) return std::fma(a, b, -p);
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double ta = splitter * a;
    const double ah = ta - (ta - a);
    const double al = a - ah;
    const double tb = splitter * b;
    const double bh = tb - (tb - b);
    const double bl = b - bh;
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Where the rounded product is not finite its error is meaningless, and where it is near the subnormal
// range the errors are not exact: there the product itself (an infinity, NaN, a tiny value) is the
// value, with the signs pow gives.
template <bool Fused>
inline double cubed(double x) {
    const double p = x * x;
    const double q = p * x;
    const double r = q + (producterror<Fused>(p, x, q) + producterror<Fused>(x, x, p) * x);
    return q - q == 0.0 && std::fabs(q) >= 0x1p-960 ? r : q;
}

template <bool Fused>
inline double fourth(double x) {
    const double p = x * x;
    const double q = p * p;
    const double r = q + (producterror<Fused>(p, p, q) + 2.0 * p * producterror<Fused>(x, x, p));
    return q - q == 0.0 && std::fabs(q) >= 0x1p-960 ? r : q;
}

// a ** b in the form F, which the exponent b has (see powerform): pow(x, -1), pow(x, 2) and the square
// root are correctly rounded; the third and fourth powers are rounded once; the rest are elementary::pow.
template <PowerForm F, bool Fused>
inline double power(double a, double b) {
    if constexpr (F == PowerForm::reciprocal) return 1.0 / a;
    if constexpr (F == PowerForm::square) return a * a;
    if constexpr (F == PowerForm::cube) return cubed<Fused>(a);
    if constexpr (F == PowerForm::fourth) return fourth<Fused>(a);
    // pow gives +0 at -0 and +inf at -inf, where the square root gives -0 and NaN.
    if constexpr (F == PowerForm::half) return a == -INFINITY ? INFINITY : std::sqrt(a) + 0.0;
    if constexpr (F == PowerForm::general) return elementary::pow(a, b);
}

}  // namespace

}  // namespace ravelin::grid
