// Whole powers x^3 and x^4 rounded once, as the library's pow rounds them (nearly always), from exact
// products: Veltkamp's split gives the error of each product without fused multiply-adds, so every
// instruction set computes the same bits. Internal to each file that includes it, since the kernels are
// compiled once per instruction set.
#pragma once

#include <cmath>

namespace ravelin::grid {

namespace {

// a * b - fl(a * b), exactly, for products far from overflow and underflow.
inline double producterror(double a, double b, double p) {
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double ta = splitter * a;
    const double ah = ta - (ta - a);
    const double al = a - ah;
    const double tb = splitter * b;
    const double bh = tb - (tb - b);
    const double bl = b - bh;
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Where the rounded product is not finite its error is meaningless: the product itself (an infinity,
// NaN) is the value, with the signs pow gives.
inline double cubed(double x) {
    const double p = x * x;
    const double q = p * x;
    const double r = q + (producterror(p, x, q) + producterror(x, x, p) * x);
    return q - q == 0.0 ? r : q;  // q is finite
}

inline double fourth(double x) {
    const double p = x * x;
    const double q = p * p;
    const double r = q + (producterror(p, p, q) + 2.0 * p * producterror(x, x, p));
    return q - q == 0.0 ? r : q;  // q is finite
}

}  // namespace

}  // namespace ravelin::grid
