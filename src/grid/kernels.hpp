// The values of a formula along one block of a row, compiled once for each instruction set and chosen
// when the process first evaluates. Every build performs the same IEEE operations in the same order and
// calls the same library functions, so all give the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "grid/formula.hpp"

namespace ravelin::grid {

// Points of one block along the fastest axis the expression uses. Blocks start at multiples of this from
// the axis's first point, whatever box is evaluated.
inline constexpr std::size_t blockpoints = 1024;

// numpy.linspace's points: i * delta + start, or i / (count - 1) * range + start where the step
// underflowed (`scaled`), the last point stop itself.
struct Linspace {
    double start;
    double stop;
    double delta;
    double range;
    std::size_t count;
    bool scaled;
};

// The element types of array operands: those a cast widens to float64 exactly.
enum class Element : std::uint8_t {
    boolean,
    int8,
    int16,
    int32,
    int64,
    uint8,
    uint16,
    uint32,
    uint64,
    float16,
    float32,
    float64
};

// The elements of an array operand along one block: points [skip, skip + count) of the block are elements
// at + i * step bytes (i from 0), of type `element`, their bytes in the other order when `swapped`; the
// block's other points lie outside the part of the array given (they are not in the box evaluated) and
// read as zeros.
struct Gather {
    const char* at = nullptr;
    std::ptrdiff_t step = 0;
    Element element = Element::float64;
    bool swapped = false;
    std::size_t skip = 0;
    std::size_t count = 0;
};

// float16's bits, a type of their own.
struct Half {
    std::uint16_t bits;
};

// A float16 as a double, exactly (NaNs keep their payloads in the leading bits of the fraction).
inline double halfvalue(std::uint16_t h) {
    const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15u) << 63u;
    const unsigned exponent = (h >> 10u) & 0x1fu;
    const unsigned fraction = h & 0x3ffu;
    if (exponent == 0x1f) {
        const std::uint64_t bits = sign | (std::uint64_t{0x7ff} << 52u) | (std::uint64_t{fraction} << 42u);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // 11 bits times a power of two, well within the doubles.
    const double magnitude =
        exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(fraction | 0x400u, int(exponent) - 25);
    return sign != 0 ? -magnitude : magnitude;
}

// The element at p as a double, exactly as a cast to float64 widens it; T is the element's type (bool read
// as a byte, true unless zero; Half for float16).
template <typename T>
inline double widened(const char* p, bool swapped) {
    using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
    unsigned char bytes[sizeof(Stored)];
    std::memcpy(bytes, p, sizeof bytes);
    if (swapped) std::reverse(bytes, bytes + sizeof bytes);
    Stored value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::is_same_v<T, bool>)
        return value != 0 ? 1.0 : 0.0;
    else if constexpr (std::is_same_v<T, Half>)
        return halfvalue(value.bits);
    else
        return static_cast<double>(value);
}

// Calls f with a value of the type widened() reads for `element`, and returns what f returns.
template <typename F>
inline decltype(auto) withelement(Element element, F&& f) {
    switch (element) {
        case Element::boolean: return f(bool{});
        case Element::int8: return f(std::int8_t{});
        case Element::int16: return f(std::int16_t{});
        case Element::int32: return f(std::int32_t{});
        case Element::int64: return f(std::int64_t{});
        case Element::uint8: return f(std::uint8_t{});
        case Element::uint16: return f(std::uint16_t{});
        case Element::uint32: return f(std::uint32_t{});
        case Element::uint64: return f(std::uint64_t{});
        case Element::float16: return f(Half{});
        case Element::float32: return f(float{});
        case Element::float64: break;
    }
    return f(double{});
}

// What a block is computed from and into.
struct BlockIO {
    // The row's per-row values.
    const double* row = nullptr;
    // Room for the streams: formula.streams() + 1 of `stride` (>= n) doubles each, the last scratch.
    // The caller has put the block's coordinates in the stream of the fastest axis's node.
    double* streams = nullptr;
    // Where the result goes (when it is not the axis itself), or null: its stream.
    double* result = nullptr;
    // Per node, its values along this block where they are already known (nodes that vary with the
    // fastest axis alone are the same in every row), else null; or null altogether.
    const double* const* known = nullptr;
    // Computes only the nodes that vary with the fastest axis alone (no row is needed), each into its
    // place in `known` (the fastest axis's place holds the coordinates), never into the streams.
    bool onlyfast = false;
    std::size_t stride = blockpoints;
    // `result` is an array far larger than the caches: written with stores that bypass them.
    bool streaming = false;
    // Per node, where an array node's elements along this block are (read when its values are not known).
    const Gather* gathers = nullptr;
};

// What one extraction pass leaves.
struct Extracted {
    double tau;      // the exact sum of the parts taken
    double most;     // the largest remainder
    double largest;  // the largest magnitude read
    bool within;     // every value read was within the bound (so none was NaN or infinite)
};

// The kernels of one instruction set.
struct Kernels {
    // Computes the per-point nodes of `formula` at n (<= blockpoints) points; returns where the result's
    // values are.
    const double* (*run)(const Formula& formula, std::size_t n, const BlockIO& io);
    // Points first .. first + n - 1 (n <= blockpoints) of `axis` into out.
    void (*fill)(const Linspace& axis, std::size_t first, std::size_t n, double* out);
    // Copies n values to `out`; `streaming` asks for stores that bypass the caches (for results far
    // larger than they are), which saves reading every line of the caller's array before writing it.
    void (*store)(const double* values, std::size_t n, double* out, bool streaming);
    // The same, each value rounded once to float (to nearest, as a cast rounds it).
    void (*storesingle)(const double* values, std::size_t n, float* out, bool streaming);
    // out[2i] = first[i] and out[2i + 1] = second[i] for i < n (the two parts of complex values, pair by
    // pair), `streaming` as for store.
    void (*storepairs)(const double* first, const double* second, std::size_t n, double* out, bool streaming);
    // The same, each value rounded once to float.
    void (*storepairssingle)(const double* first, const double* second, std::size_t n, float* out, bool streaming);
    // Makes the streaming stores of the calling thread visible to every thread: called once when a
    // thread has stored its last block, not after every block (each fence waits for the memory).
    void (*drain)();
    // One pass of the exact sum's error-free extraction over k values (see ExactSum::addall): only
    // additions, subtractions and comparisons, the same roundings in every build.
    Extracted (*extract)(const double* in, double* out, std::size_t k, double sigma, double bound);
};

extern const Kernels avx512kernels;
extern const Kernels avx2kernels;
extern const Kernels baselinekernels;

// The kernels for this processor, chosen once: AVX-512 where it has AVX-512 F and DQ, else AVX2 and FMA
// where it has them, else the baseline; the environment may ask for a narrower build than the processor's
// (RAVELIN_KERNELS=baseline or avx2). All give the same bits.
const Kernels& kernels();

// Whether the AVX2 kernels may run (the processor has AVX2 and FMA, and the environment allows them).
bool useavx2();

// Whether the AVX-512 kernels may run, and are kernels().
bool useavx512();

// The name of kernels()' build: "avx512", "avx2" or "baseline".
const char* kernelsname();

}  // namespace ravelin::grid
