// Error-free sums and products, and the own steps of additive and multiplicative chains that carry
// the rounding errors of their coefficients, for doubles and for vectors of them alike: the seeds'
// lane steps and the lanes' walk take the same operations in the same order.
#pragma once

#include <cstddef>

namespace ravelin::grid {

// a * b - p for p = fl(a * b), exactly, by splitting both factors in halves of 26 bits.
template <typename T>
inline T splitproducterror(T a, T b, T p) {
    const T ta = 134217729.0 * a;
    const T ahi = ta - (ta - a);
    const T alo = a - ahi;
    const T tb = 134217729.0 * b;
    const T bhi = tb - (tb - b);
    const T blo = b - bhi;
    return (((ahi * bhi - p) + ahi * blo) + alo * bhi) + alo * blo;
}

// Coefficient j of a chain of n is w[j] + e[j]. Every step gathers into e[j] the exact error of
// w[j] += w[j + 1] (an error-free sum) and the error of the coefficient after it, so that rounding does
// not grow along the walk of a polynomial.
template <typename T>
inline void compensatedsums(T* w, T* e, std::size_t n) {
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const T s = w[j] + w[j + 1];
        const T back = s - w[j];
        e[j] += ((w[j] - (s - back)) + (w[j + 1] - back)) + e[j + 1];
        w[j] = s;
    }
}

// The same for w[j] *= w[j + 1]; producterror(a, b, p) gives a * b - p exactly.
template <typename T, typename ProductError>
inline void compensatedproducts(T* w, T* e, std::size_t n, ProductError producterror) {
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const T old = w[j];
        const T p = old * w[j + 1];
        e[j] = producterror(old, w[j + 1], p) + e[j] * w[j + 1] + old * e[j + 1];
        w[j] = p;
    }
}

}  // namespace ravelin::grid
