// The operations computed point by point without a library function of their own, written once for the
// scalar path (formula.cpp) and the block kernels: each gives the bits NumPy's ufunc of the same name
// gives for float64, its NaN and signed-zero conventions included. Internal to each file that includes
// it, since the kernels are compiled once per instruction set.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ravelin::grid {

namespace {

// A number as a truth value, as NumPy casts it to bool: anything but zero is true, NaN included.
inline bool truth(double x) { return x != 0.0; }

inline double boolean(bool b) { return b ? 1.0 : 0.0; }

// A sum or product r of a and b where a is NaN is a's NaN, quieted. The processor's sum and product of two
// NaNs is its first operand's, and compilers put the operands of these commutative operations in whichever
// order suits the instruction set (a memory operand second), so that builds would differ in the sign and
// payload of such a NaN; differences and quotients keep their operands' order on every build. The quiet NaN
// is made from a's bits: the compiler, which ignores payloads, would take a + a for r.
template <typename T>
inline T firstnan(T a, T r) {
    constexpr std::int64_t quiet = std::int64_t{1} << 51;
    if constexpr (std::is_same_v<T, double>) {
        if (a == a) return r;
        std::int64_t bits;
        std::memcpy(&bits, &a, sizeof bits);
        bits |= quiet;
        std::memcpy(&a, &bits, sizeof a);
        return a;
    } else {
        using Bits = decltype(a != a);  // a vector's lanes as integers
        return a != a ? reinterpret_cast<T>(reinterpret_cast<Bits>(a) | quiet) : r;
    }
}

// NumPy's maximum and minimum: NaN when either operand is NaN; between equal operands (+0 and -0) the
// second.
inline double largerof(double a, double b) {
    if (a != a) return a;
    if (b != b) return b;
    return a > b ? a : b;
}

inline double smallerof(double a, double b) {
    if (a != a) return a;
    if (b != b) return b;
    return a < b ? a : b;
}

// NumPy's sign: -1, 0 or 1 (+0 for either zero), NaN for NaN.
inline double signof(double x) { return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : x == 0.0 ? 0.0 : x; }

// NumPy's remainder (the % of Python floats): fmod's exact remainder moved by one divisor into the
// divisor's sign, a zero remainder with the divisor's sign, fmod's NaN for a zero divisor.
inline double remainderof(double a, double b) {
    double m = std::fmod(a, b);
    if (b == 0.0) return m;
    if (m != 0.0) {
        if ((b < 0.0) != (m < 0.0)) m += b;
    } else {
        m = std::copysign(0.0, b);
    }
    return m;
}

}  // namespace

}  // namespace ravelin::grid
