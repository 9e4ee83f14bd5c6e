// The package's own elementary functions (erf, hypot, cbrt, arctan2 with arctan, arcsin and arccos, where SLEEF's
// deterministic ones were slow) and the settling of SLEEF's NaN results, written once for a double and for vectors of
// doubles from IEEE operations alone, in one order, and a fused multiply-add only for a product's exact error (one
// number, however it is computed): the scalar path and every build of the kernels give the same bits. Internal to each
// file that includes it, since the kernels are compiled once per instruction set.
//
// erf(x) from polynomials, within about 0.77 ulp: x + x P(x^2) below 0.75 (|P| <= 0.13, so that its error
// weighs little), then eight intervals up to the smallest double whose erf rounds to 1, on each erf(c) + d W(d)
// in the offset d = |x| - c from the interval's centre c (exact: |x| is within a factor of two of c), erf(c)
// to twice double's precision; beyond them, 1. The polynomials' truncation is below 3e-18; their coefficients
// were fitted with mpmath at 40 digits by scripts/own-coefficients.py erf, which prints them as they are here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace ravelin::grid {

namespace {

constexpr double erfsmalllimit = 0x1.8000000000000p-1;  // 0.75
constexpr double erfone = 0x1.7afb48dc96627p+2;         // 5.921587195794507, the smallest double whose erf rounds to 1
// Below erfsmalllimit: P, highest degree first; its fit's error 8.87e-21.
constexpr double erfsmall[] = {-0x1.05364c48fa2d3p-30, 0x1.ef41d2b29a3a8p-27,  -0x1.5ec0e0bec99f7p-23,
                               0x1.b9dae461077e7p-20,  -0x1.f4d1d6286861cp-17, 0x1.f9a32306e0932p-14,
                               -0x1.c02db3ec9fd99p-11, 0x1.565bcd0e2c679p-8,   -0x1.b82ce31287ce6p-6,
                               0x1.ce2f21a042bc6p-4,   -0x1.812746b0379e7p-2,  0x1.06eba8214db69p-3};
// [0.75, 1.25]: its fit's error 3.26e-19.
// [1.25, 1.75]: its fit's error 4.97e-20.
// [1.75, 2.25]: its fit's error 6.48e-20.
// [2.25, 2.75]: its fit's error 3.85e-20.
// [2.75, 3.25]: its fit's error 9.28e-21.
// [3.25, 3.875]: its fit's error 1.94e-20.
// [3.875, 4.625]: its fit's error 1.95e-20.
// [4.625, 5.921587195794507]: its fit's error 2.35e-18.
// The lower ends of the intervals after the first.
constexpr double erfbounds[] = {0x1.4000000000000p+0, 0x1.c000000000000p+0, 0x1.2000000000000p+1, 0x1.6000000000000p+1,
                                0x1.a000000000000p+1, 0x1.f000000000000p+1, 0x1.2800000000000p+2};
// A column per interval; by row: its centre c, erf(c)'s high and low parts, then W's coefficients
// from the highest degree down.
alignas(64) constexpr double erfintervals[][8] = {
    {0x1.0000000000000p+0, 0x1.8000000000000p+0, 0x1.0000000000000p+1, 0x1.4000000000000p+1, 0x1.8000000000000p+1,
     0x1.c800000000000p+1, 0x1.1000000000000p+2, 0x1.517da46e4b314p+2},
    {0x1.af767a741088bp-1, 0x1.eea5557137ae0p-1, 0x1.fd9ae142795e3p-1, 0x1.ffcaa8f4c9beap-1, 0x1.fffd1ac4135f9p-1,
     0x1.fffff039f9e8fp-1, 0x1.fffffff01a8b6p-1, 0x1.ffffffffffce6p-1},
    {-0x1.c97f778122797p-56, -0x1.385e445f2c96dp-55, 0x1.972801904b9a3p-56, 0x1.b0cee160116f9p-55,
     0x1.eeafa1ecd6cefp-55, -0x1.9d1bcd6174e99p-55, 0x1.23370eca5ca6ap-60, 0x1.0b7ef671d7264p-56},
    {0x1.859fc264d7c8ep-16, -0x1.ccecf372bcbfcp-17, 0x1.fc8c7acf72c9cp-19, 0x1.de06168e130fbp-23,
     -0x1.e80cc89d5d185p-22, 0x1.60488f3ddcb74p-24, -0x1.7575569086feep-29, -0x1.8aa7b64a6eab0p-35},
    {0x1.24ef758b931c8p-16, 0x1.2f65ee60fe013p-16, -0x1.0cb6ae4273fbap-16, 0x1.30c23f07ac095p-18, 0x1.5b534c872d3ffp-23,
     -0x1.ea6cd10c859bfp-23, 0x1.21dee6a4ac8e2p-26, 0x1.917c11cb8f895p-34},
    {-0x1.a37382da855a6p-13, 0x1.45b753b0cb9f6p-14, 0x1.5ffe88b1a2111p-18, -0x1.d893651562c2dp-17,
     0x1.96ccbce8d1b83p-19, 0x1.efd477b498646p-23, -0x1.e0cf2853368f6p-25, -0x1.a8170a2b6ef69p-34},
    {0x1.67343f8fe38a0p-14, -0x1.0ad21e8a3be79p-12, 0x1.b322bacadbc3ap-14, 0x1.59add1f7f4832p-18,
     -0x1.6a4b3af84c01dp-17, 0x1.74bb339f5e5b7p-21, 0x1.27f87999c0a3bp-23, 0x1.24f2a38b2aa71p-33},
    {0x1.41769f2c6db8fp-10, -0x1.85b4417e4c3c3p-14, -0x1.1391ad6f34cc9p-12, 0x1.4a847a9d91b1bp-14,
     0x1.05ff2eb8304d4p-16, -0x1.1c945ea30e4f0p-18, -0x1.2756bfeb5c85bp-22, -0x1.b5eea582a0b97p-33},
    {-0x1.ee31392b56613p-10, 0x1.c03815b71d2bep-10, -0x1.a46a27b7d50a1p-15, -0x1.0671a6ba99f9ep-12,
     0x1.d2a4b3acf7767p-17, 0x1.a4fc50722a5eep-17, 0x1.eab3332c16769p-22, 0x1.fa82c3ed144eap-33},
    {-0x1.3911467f06349p-8, -0x1.35ae4e9267f90p-9, 0x1.a11434936ba55p-10, 0x1.11551da14943bp-12, -0x1.1aa5e22f5ccd4p-13,
     -0x1.bb6e2c5df97c8p-16, -0x1.566f102c008d5p-21, -0x1.e9fb17a9603c1p-33},
    {0x1.f096fdbe3c869p-7, -0x1.36d73a7144dcap-8, -0x1.bae0abd6c6ac5p-9, 0x1.1c610c61f022fp-11, 0x1.998b4779b4dbfp-12,
     0x1.696db05967ee4p-15, 0x1.916e9ee2f1230p-21, 0x1.a48e386a6ec5fp-33},
    {0x1.2e45a564e1ea1p-8, 0x1.3ca3d72c6d43ap-6, 0x1.e1935ea21cb5ep-12, -0x1.6ecdbf67a70c2p-9, -0x1.82f235b056ed7p-11,
     -0x1.d384223272fa4p-15, -0x1.8868e165a1f54p-21, -0x1.3707c2d54af2fp-33},
    {-0x1.1b614b0f73403p-4, -0x1.e723726b6884ep-7, 0x1.ace7404c5b35ap-7, 0x1.90e81283bb8e6p-8, 0x1.0a7b5546f568fp-10,
     0x1.e0a1cb1803beap-15, 0x1.3b467fb905980p-21, 0x1.7f659e9bc96a3p-34},
    {0x1.1b614b0f52946p-4, -0x1.6d5a95d0a1d39p-5, -0x1.1a2c59757aa50p-5, -0x1.1a89b97cead35p-7, -0x1.11c85b1e8ff0cp-10,
     -0x1.8320fc4831b7bp-15, -0x1.96ba73699656fp-22, -0x1.80a873c081b8ap-35},
    {0x1.1b614b0f5299dp-3, 0x1.1c2a02beb6a92p-3, 0x1.8b0ae3a478806p-5, 0x1.119da0c46cf9dp-7, 0x1.9db74b1d1d0f5p-11,
     0x1.d982bd41efbfbp-16, 0x1.95ea6fe50a30ap-23, 0x1.2ed062049d336p-36},
    {-0x1.a911f096fbc26p-2, -0x1.6d5a95d0a1b7ep-3, -0x1.529b9e8cf9a1fp-5, -0x1.64e3dcd3af4bap-8, -0x1.b60d5e974cbbep-12,
     -0x1.9f19734d29dd0p-17, -0x1.26afa996b831ep-24, -0x1.5eedf8138cd49p-38},
    {0x1.a911f096fbc25p-2, 0x1.e723726b824a9p-4, 0x1.529b9e8cf9a1fp-6, 0x1.1d83170fbf6f6p-9, 0x1.2408e9ba33293p-13,
     0x1.d21397ead920bp-19, 0x1.155a09063638dp-26, 0x1.0a3468a9d4413p-40},
};

// v as a V, a double or a vector of them (v - 0 is v for every double).
template <typename V>
inline V splat(double v) {
    if constexpr (std::is_same_v<V, double>)
        return v;
    else
        return v - V{};
}

// SLEEF's NaN results carry various signs and payloads, which differ between its forms: a NaN result r is
// made its NaN operand's (quieted), as IEEE operations propagate it, or else the quiet NaN with the sign bit
// clear; for a double or lane by lane for a vector of them.
template <typename T>
inline T settled(T r, T x) {
    const T zero{};
    return r == r ? r : x != x ? x + zero : zero + NAN;
}
template <typename T>
inline T settled(T r, T x, T y) {
    const T zero{};
    return r == r ? r : x != x ? x + zero : y != y ? y + zero : zero + NAN;
}

// x + x P(x^2), erf(x) for |x| = a below erfsmalllimit.
template <typename V>
inline V erfsmallvalue(V a) {
    const V t = a * a;
    V p = splat<V>(erfsmall[0]);
    for (std::size_t j = 1; j < std::size(erfsmall); ++j) p = p * t + splat<V>(erfsmall[j]);
    return a + a * p;
}

// erf(a) from its interval's polynomial, for a from erfsmalllimit to erfone (NaN for NaN).
template <typename V, typename Pick>
inline V erfintervalvalue(V a, Pick pick) {
    // The interval: how many of the upper intervals' lower ends a has reached (0 for NaN).
    constexpr bool scalar = std::is_same_v<V, double>;
    std::conditional_t<scalar, int, decltype(a != a)> k{};
    if constexpr (scalar) {
        for (const double bound : erfbounds) k += a >= bound ? 1 : 0;
    } else {
        for (const double bound : erfbounds) k -= a >= splat<V>(bound);
    }
    const V d = a - pick(erfintervals[0], k);
    V w = pick(erfintervals[3], k);
    for (std::size_t j = 4; j < std::size(erfintervals); ++j) w = w * d + pick(erfintervals[j], k);
    return pick(erfintervals[1], k) + (pick(erfintervals[2], k) + d * w);
}

// erf(x) for a double or a vector of doubles V; pick(row, k) is row[k] for the interval's index k of each
// lane (an int for a double, the lanes' int64 indices for a vector). A vector computes the polynomials
// its lanes need: where all are below erfsmalllimit (or none), one of the two (the other's lanes would be
// discarded), the same values either way.
template <typename V, typename Pick>
inline V errorfunction(V x, Pick pick) {
    if constexpr (std::is_same_v<V, double>) {
        const double a = std::fabs(x);
        const double r = a < erfsmalllimit ? erfsmallvalue(a) : a >= erfone ? 1.0 : erfintervalvalue(a, pick);
        return std::copysign(r, x);
    } else {
        using Bits = decltype(x != x);
        const V a = reinterpret_cast<V>(reinterpret_cast<Bits>(x) & INT64_MAX);
        const Bits small = a < splat<V>(erfsmalllimit);
        constexpr std::size_t lanes = sizeof(V) / sizeof(double);
        std::size_t smalllanes = 0;
        for (std::size_t l = 0; l < lanes; ++l) smalllanes += small[l] != 0 ? 1 : 0;
        V r;
        if (smalllanes == lanes) {
            r = erfsmallvalue(a);
        } else {
            r = erfintervalvalue(a, pick);
            if (smalllanes > 0) r = small ? erfsmallvalue(a) : r;
            r = a >= splat<V>(erfone) ? splat<V>(1.0) : r;
        }
        return reinterpret_cast<V>(reinterpret_cast<Bits>(r) | (reinterpret_cast<Bits>(x) & INT64_MIN));
    }
}

// x * x as an unevaluated sum square + low, exactly (Dekker's product, without fused multiply-adds).
template <typename V>
inline V squarelow(V x, V square) {
    const V c = x * splat<V>(134217729.0);  // 2^27 + 1: splits x into halves of 26 bits
    const V high = c - (c - x);
    const V low = x - high;
    return ((high * high - square) + (high * low + high * low)) + low * low;
}

// hypot(x, y) = sqrt(x^2 + y^2) within about 0.5 ulp: the sum of the squares to twice double's precision
// (scaled by a power of two away from overflow and underflow), its square root, and one correction by the
// exact residual; root(v) is the square root of each lane of v, every(m) whether every lane of the comparison
// m holds (m itself for a double), squareerror(v, square) v * v - square exactly where that is a double
// (squarelow, or a fused multiply-add where the build has one: the error is one number either way). inf where
// either is infinite, NaN included; NaN results settled.
template <typename V, typename Root, typename Every, typename SquareError>
inline V hypotenuse(V x, V y, Root root, Every every, SquareError squareerror) {
    constexpr bool scalar = std::is_same_v<V, double>;
    V ax, ay;
    if constexpr (scalar) {
        ax = std::fabs(x);
        ay = std::fabs(y);
    } else {
        using Bits = decltype(x != x);
        ax = reinterpret_cast<V>(reinterpret_cast<Bits>(x) & INT64_MAX);
        ay = reinterpret_cast<V>(reinterpret_cast<Bits>(y) & INT64_MAX);
    }
    // With a NaN the comparison fails: the NaN is in big or small, and the result NaN.
    const V big = ax >= ay ? ax : ay;
    const V small = ax >= ay ? ay : ax;
    // The sum, its root and the correction of big and small scaled into the normal range, with the errors
    // of the squares of X and of the root from error(v, square).
    auto corrected = [root](V X, V Y, auto error) {
        const V xx = X * X;
        const V yy = Y * Y;
        const V sum = xx + yy;
        const V low = (yy - (sum - xx)) + (error(X, xx) + squarelow(Y, yy));
        const V r = root(sum);
        const V rr = r * r;
        const V residual = ((sum - rr) - error(r, rr)) + low;
        return r + residual / (r + r);
    };
    // Squares within the normal range: y's lost below 2^-1022 once scaled down weighs below 2^-900 of x's.
    // Where big is within [2^-480, 2^500] and small is not NaN, big needs no scaling, the errors of the squares
    // of big and of the root (at least big) are doubles, and neither infinities, zeros nor NaN need their own
    // value: for small = 0 the correction is exactly big (the root of big's rounded square is big). A vector
    // whose lanes all lie there skips those steps; elsewhere the NaN results are settled.
    const V highest = splat<V>(0x1p500);
    if (every(big >= splat<V>(0x1p-480) && big <= highest && small == small)) return corrected(big, small, squareerror);
    const auto huge = big > highest;
    const auto tiny = big < splat<V>(0x1p-500);
    const V scale = huge ? splat<V>(0x1p-600) : tiny ? splat<V>(0x1p600) : splat<V>(1.0);
    const V unscale = huge ? splat<V>(0x1p600) : tiny ? splat<V>(0x1p-600) : splat<V>(1.0);
    const V h = corrected(big * scale, small * scale, squarelow<V>) * unscale;
    const V infinite = splat<V>(INFINITY);
    return settled(ax == infinite || ay == infinite ? infinite : small == splat<V>(0.0) ? big : h, x, y);
}

// cbrt(x) within about 0.5 ulp: |x| = t 2^(3q) with t = m 2^r in [1, 8) (m in [1, 2), r in 0..2), and cbrt(t)
// on twelve intervals of t (four in each binade, by the two leading bits of m's fraction) as
// cbrt(c) + d W(d) in the exact offset d = t - c from the interval's centre, cbrt(c) to twice double's
// precision, times 2^q exactly; subnormals are scaled by 2^54 first. Integers are handled as doubles where
// they are computed (exact below 2^52) and as bits where they are read, on every build alike. The
// polynomials' truncation is below 1e-18 of the value; scripts/own-coefficients.py cbrt prints the
// constants.
// [1, 1.25]: its fit's error 9.38e-19 of the value.
// [1.25, 1.5]: its fit's error 6.65e-20 of the value.
// [1.5, 1.75]: its fit's error 7.39e-21 of the value.
// [1.75, 2]: its fit's error 1.13e-21 of the value.
// [2, 2.5]: its fit's error 9.38e-19 of the value.
// [2.5, 3]: its fit's error 6.65e-20 of the value.
// [3, 3.5]: its fit's error 7.39e-21 of the value.
// [3.5, 4]: its fit's error 1.13e-21 of the value.
// [4, 5]: its fit's error 9.38e-19 of the value.
// [5, 6]: its fit's error 6.65e-20 of the value.
// [6, 7]: its fit's error 7.39e-21 of the value.
// [7, 8]: its fit's error 1.13e-21 of the value.
// A column per interval of t (the last four unused); by row: its centre c, cbrt(c)'s high and low
// parts, then W's coefficients from the highest degree down.
alignas(64) constexpr double cbrtintervals[][16] = {
    {0x1.2000000000000p+0, 0x1.6000000000000p+0, 0x1.a000000000000p+0, 0x1.e000000000000p+0, 0x1.2000000000000p+1,
     0x1.6000000000000p+1, 0x1.a000000000000p+1, 0x1.e000000000000p+1, 0x1.2000000000000p+2, 0x1.6000000000000p+2,
     0x1.a000000000000p+2, 0x1.e000000000000p+2, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.0a402fcc79298p+0, 0x1.1cab612df9a46p+0, 0x1.2cf888f8db02fp+0, 0x1.3bacd6561ff5ep+0, 0x1.4f747439b348ap+0,
     0x1.66a9398ba2a3ap+0, 0x1.7b3312382b4b5p+0, 0x1.8db9cb7511e9ep+0, 0x1.a6a58d55e307cp+0, 0x1.c3e27449db536p+0,
     0x1.ddc2ecf33e1b5p+0, 0x1.f51a62037e955p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.ba223201600a5p-57, -0x1.58e1f0c95b64cp-54, -0x1.fcc21d734a7c9p-54, -0x1.bc28832e16370p-54,
     0x1.d8e141a95b222p-54, -0x1.1165b07802e6dp-54, -0x1.7fdc6b4de8a88p-54, -0x1.6d41e0d31e07fp-54,
     -0x1.1094879ecddc1p-55, 0x1.934740ad72eb7p-56, 0x1.2e92879eeeb77p-56, 0x1.77c892827a10cp-54, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0},
    {-0x1.38f591390138bp-9, -0x1.dc96de2410e16p-13, -0x1.0dd24191bcfb8p-15, -0x1.94f60d50787eep-18,
     -0x1.8a4dcf39eac3ap-21, -0x1.2c3b82acaccbcp-24, -0x1.53f41bfb59eb5p-27, -0x1.fe3814ad57d54p-30,
     -0x1.f0cab5e841275p-33, -0x1.7a44ea43cf167p-36, -0x1.ac508bfe04644p-39, -0x1.416af98d0beafp-41, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0},
    {0x1.8bdca9d216d39p-9, 0x1.707881f9f76aap-12, 0x1.ed21bb404cb5ep-15, 0x1.ab04fc46d5bcfp-17, 0x1.f2c13c27a6de1p-20,
     0x1.d03e78f4970d5p-23, 0x1.36a74eb2b681ep-25, 0x1.0d0162b2f9996p-27, 0x1.3a322347c69cep-30, 0x1.24749610bea99p-33,
     0x1.876620ef65c73p-36, 0x1.52ecf2e82e75dp-38, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {-0x1.ea8a8777da8bfp-9, -0x1.1a15f654a300ep-11, -0x1.c0f017ca313aap-14, -0x1.c24c6ac0b5e02p-16,
     -0x1.350584230a73dp-18, -0x1.6367e41fb1000p-21, -0x1.1ad02968a093cp-23, -0x1.1bab9798680a3p-25,
     -0x1.8557bea1d04aep-28, -0x1.bfc8850518fd7p-31, -0x1.64527ce0fd450p-33, -0x1.6566f3eb48262p-35, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0},
    {0x1.3e62b146ac041p-8, 0x1.bf8b191cbd3f3p-11, 0x1.a4e180e2b083ep-13, 0x1.e71a51633cfd0p-15, 0x1.9123ff60a9329p-17,
     0x1.19ef44e3b5efdp-19, 0x1.092369f6a541cp-21, 0x1.32db048fac159p-23, 0x1.f967cf3459543p-26, 0x1.6337240cce433p-28,
     0x1.4e0da9ab2723dp-30, 0x1.829d1eda95adbp-32, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {-0x1.a4a3da1ef568ap-8, -0x1.694248e8f8945p-10, -0x1.917926ea17ccdp-12, -0x1.0c0d5874658a9p-13,
     -0x1.08fc9371de9dcp-15, -0x1.c728609b309eap-18, -0x1.f9d318e65ba11p-20, -0x1.51b97a4a92eabp-21,
     -0x1.4ddcbae149242p-23, -0x1.1ebb3cf3b7887p-25, -0x1.3ea6479475bbep-27, -0x1.a9819898686b2p-29, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0},
    {0x1.1bee965d009f9p-7, 0x1.2a09e188993b5p-9, 0x1.876fb8a78e2c4p-11, 0x1.2d8f035a69b53p-12, 0x1.65bb5c885ad1ep-14,
     0x1.77814e6b2522ep-16, 0x1.ed2dd143815fcp-18, 0x1.7bf0a960d3ad8p-19, 0x1.c2b6c3e65da22p-21, 0x1.d91b5627f83d6p-23,
     0x1.36aeebcdc91edp-24, 0x1.deb1cb6b1dc32p-26, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {-0x1.8a94c5823a1f8p-7, -0x1.fa3a1dc6310e4p-9, -0x1.88e01c1b7a1c3p-10, -0x1.5d3b42afe1da0p-11,
     -0x1.f1241dfd2988cp-13, -0x1.3ee72d731efd5p-14, -0x1.eefdf5356ad3ap-16, -0x1.b8010cc18ed62p-17,
     -0x1.392de3cf84bf0p-18, -0x1.91caeb1423ab5p-20, -0x1.37d34fadc2ff1p-21, -0x1.152f6a359ce32p-22, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0},
    {0x1.1d5de1241917bp-6, 0x1.bf77f12e080f7p-8, 0x1.9a6a1d5cf9642p-9, 0x1.a4f2dbcf84764p-10, 0x1.678a1ed960efdp-11,
     0x1.19e3339b0ac3ap-12, 0x1.028b8138a4922p-13, 0x1.092e58d4b5695p-14, 0x1.c4fdce1b10f64p-16, 0x1.6327efcbd7689p-17,
     0x1.45bf07cee062ep-18, 0x1.4e1b7005438c2p-19, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {-0x1.b5c74af96beb7p-6, -0x1.a3807221a26b0p-7, -0x1.c6b87ab8d86b8p-8, -0x1.0d128252cef12p-8, -0x1.13c87d908c9d5p-9,
     -0x1.084500656f1bdp-10, -0x1.1e74bf2d010cfp-11, -0x1.530285ed73fecp-12, -0x1.5b770b49f6aafp-13,
     -0x1.4cf570d43e95bp-14, -0x1.68e978a81ec13p-15, -0x1.ab202ad8baea0p-16, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.716027427112bp-5, 0x1.b09c75b2af2f5p-6, 0x1.15186ac8a3d81p-6, 0x1.7a62074473000p-7, 0x1.d16253e3eac96p-8,
     0x1.108728689a62ep-8, 0x1.5d1e48fed93bdp-9, 0x1.dcbb8c55eb1a5p-10, 0x1.252c7186668d0p-10, 0x1.575d1c5ae04bap-11,
     0x1.b7dc8b0ce56c6p-12, 0x1.2c529e20636a2p-12, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {-0x1.75fe27c00cde5p-4, -0x1.0bad9c068f0f9p-4, -0x1.954082923c453p-5, -0x1.3f42b621c100cp-5, -0x1.d7338e89f03e5p-6,
     -0x1.5140db9b0b2dfp-6, -0x1.fe95e45b1d838p-7, -0x1.923e3e687e551p-7, -0x1.28d69958102c8p-7, -0x1.a8e99fe3a7eabp-8,
     -0x1.41a6127b07a55p-8, -0x1.facb6ad6a7b78p-9, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.3b8e718a0adbcp-2, 0x1.140b08e6c3881p-2, 0x1.ede69f2239746p-3, 0x1.c0f5d01f77690p-3, 0x1.8d93804462b4dp-3,
     0x1.5bcae277e3876p-3, 0x1.3723572785fc2p-3, 0x1.1ad3c3e178d3dp-3, 0x1.f4ea22c49b4b6p-4, 0x1.b630ece2c52a1p-4,
     0x1.88026685f1518p-4, 0x1.6457071eeded1p-4, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
};

// The bits of a double or of a vector's lanes, and back.
template <typename V>
inline auto bitsof(V v) {
    if constexpr (std::is_same_v<V, double>) {
        std::int64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    } else {
        return reinterpret_cast<decltype(v != v)>(v);
    }
}
template <typename V, typename B>
inline V frombits(B b) {
    if constexpr (std::is_same_v<V, double>) {
        double v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    } else {
        return reinterpret_cast<V>(b);
    }
}

// pick(row, k) is row[k] for each lane's index k of sixteen (an int for a double, int64 lanes for a vector).
template <typename V, typename Pick>
inline V cuberoot(V x, Pick pick) {
    constexpr bool scalar = std::is_same_v<V, double>;
    constexpr std::int64_t fraction = (std::int64_t{1} << 52) - 1;
    constexpr std::int64_t magic = 0x4330000000000000;  // 2^52's bits: 2^52 + i holds i in its low bits
    const auto sign = bitsof(x) & INT64_MIN;
    const V a = frombits<V>(bitsof(x) & INT64_MAX);
    const auto subnormal = a < splat<V>(0x1p-1022);
    const V normal = subnormal ? a * splat<V>(0x1p54) : a;
    const auto bits = bitsof(normal);
    const V exponent = frombits<V>((bits >> 52) | magic) - splat<V>(0x1p52 + 1023.0);
    const V m = frombits<V>((bits & fraction) | bitsof(1.0));
    // exponent = 3 q + r with r in 0..2: (exponent - 1) / 3 is within 1/3 of q (within 1e-13 more as a
    // product by 1/3 rounded) and rounds to it.
    const V q = ((exponent - splat<V>(1.0)) * splat<V>(1.0 / 3) + splat<V>(0x1.8p52)) - splat<V>(0x1.8p52);
    const V r = exponent - splat<V>(3.0) * q;
    const V t = m * (r == splat<V>(0.0) ? splat<V>(1.0) : r == splat<V>(1.0) ? splat<V>(2.0) : splat<V>(4.0));
    const V leading = frombits<V>(((bits >> 50) & 3) | magic) - splat<V>(0x1p52);
    const auto index = bitsof(splat<V>(4.0) * r + leading + splat<V>(0x1p52)) & 15;
    std::conditional_t<scalar, int, decltype(a != a)> k;
    if constexpr (scalar)
        k = static_cast<int>(index);
    else
        k = index;
    const V d = t - pick(cbrtintervals[0], k);
    V w = pick(cbrtintervals[3], k);
    for (std::size_t j = 4; j < std::size(cbrtintervals); ++j) w = w * d + pick(cbrtintervals[j], k);
    const V root = pick(cbrtintervals[1], k) + (pick(cbrtintervals[2], k) + d * w);
    // 2^q from its exponent's bits: q + 1023 in 664..1364.
    const auto powerbits = ((bitsof(q + splat<V>(0x1.8p52)) - bitsof(0x1.8p52)) + 1023) << 52;
    V value = root * frombits<V>(powerbits);
    value = subnormal ? value * splat<V>(0x1p-18) : value;
    // Zeros, infinities and NaN are their own cube roots.
    value = (a == splat<V>(0.0)) | (a == splat<V>(INFINITY)) | (a != a) ? a : value;
    return frombits<V>(bitsof(value) | sign);
}

// x * y as an unevaluated sum product + low, exactly (Dekker's product, without fused multiply-adds).
template <typename V>
inline V productlow(V x, V y, V product) {
    const V cx = x * splat<V>(134217729.0);
    const V cy = y * splat<V>(134217729.0);
    const V xhigh = cx - (cx - x);
    const V yhigh = cy - (cy - y);
    const V xlow = x - xhigh;
    const V ylow = y - yhigh;
    return (((xhigh * yhigh - product) + xhigh * ylow) + xlow * yhigh) + xlow * ylow;
}

// arctan2(y, x) within about 0.5 ulp: for small = min(|x|, |y|) and big = max(|x|, |y|), arctan(small / big) =
// arctan(c) + arctan(u) around the nearest centre c = k/8 to small / big, u = (small - c big) / (big + c small)
// to twice double's precision, arctan(u) = u + u^3 Q(u^2) by its Taylor series (|u| <= 1/16: the first term
// left out is below 2^-72 of u), then the quadrant's multiple of pi/2 added with its error kept, and y's sign.
// Both zero, both infinite and one infinite are settled by the quotients they are given (0, 1, 0);
// scripts/own-coefficients.py atan prints the constants; pick(row, k) is row[k] for each lane's index k of
// sixteen, every(m) whether every lane of the comparison m holds (a vector whose lanes all have big = 1, as
// arctan(x) = arctan2(x, 1) within [-1, 1], takes 1 as big's reciprocal without dividing).
constexpr double atanhalfpi[] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};
constexpr double atanpi[] = {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53};
// A column per centre c = k/8 (the last seven unused); by row: c, arctan(c)'s high and low parts,
// then 1 / (1 + c^2).
alignas(64) constexpr double atancentres[][16] = {
    {0x0.0p+0, 0x1.0000000000000p-3, 0x1.0000000000000p-2, 0x1.8000000000000p-2, 0x1.0000000000000p-1,
     0x1.4000000000000p-1, 0x1.8000000000000p-1, 0x1.c000000000000p-1, 0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x0.0p+0, 0x1.fd5ba9aac2f6ep-4, 0x1.f5b75f92c80ddp-3, 0x1.6f61941e4def1p-2, 0x1.dac670561bb4fp-2,
     0x1.1e00babdefeb4p-1, 0x1.4978fa3269ee1p-1, 0x1.700a7c5784634p-1, 0x1.921fb54442d18p-1, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x0.0p+0, -0x1.cd37686760c17p-59, 0x1.8ab6e3cf7afbdp-57, -0x1.c63aae6f6e918p-56, 0x1.a2b7f222f65e2p-56,
     -0x1.928df287a668fp-58, 0x1.2419a87f2a458p-56, -0x1.8c34d25aadef6p-56, 0x1.1a62633145c07p-55, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.0000000000000p+0, 0x1.f81f81f81f820p-1, 0x1.e1e1e1e1e1e1ep-1, 0x1.c0e070381c0e0p-1, 0x1.999999999999ap-1,
     0x1.702e05c0b8170p-1, 0x1.47ae147ae147bp-1, 0x1.21fb78121fb78p-1, 0x1.0000000000000p-1, 0x0.0p+0, 0x0.0p+0,
     0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
};
// (arctan(u) - u) / u^3 = Q(u^2), highest degree first.
constexpr double atanseries[] = {-1.0 / 15, 1.0 / 13, -1.0 / 11, 1.0 / 9, -1.0 / 7, 1.0 / 5, -1.0 / 3};

template <typename V, typename Pick, typename Every>
inline V arctangent(V y, V x, Pick pick, Every every) {
    const V infinite = splat<V>(INFINITY);
    const V ax = frombits<V>(bitsof(x) & INT64_MAX);
    const V ay = frombits<V>(bitsof(y) & INT64_MAX);
    const auto swapped = ay > ax;
    const V big0 = swapped ? ay : ax;
    const V small0 = swapped ? ax : ay;
    // Zeros, infinities and NaN in big: t is 0 or 1 exactly (1 only for two infinities), big 1.
    const auto finite = (big0 > splat<V>(0.0)) & (big0 < infinite);
    const V big1 = finite ? big0 : splat<V>(1.0);
    const V small1 = finite ? small0 : small0 == infinite ? splat<V>(1.0) : splat<V>(0.0);
    // big within [2^-500, 2^600]: u's remainder is computed without overflow, and without underflow where small
    // is above 2^-900 (below, u = t is arctan(t) rounded); small is exact where scaled down (big stays above 1).
    const auto huge = big1 > splat<V>(0x1p600);
    const auto tiny = big1 < splat<V>(0x1p-500);
    const V scale = huge ? splat<V>(0x1p-600) : tiny ? splat<V>(0x1p600) : splat<V>(1.0);
    const V big = big1 * scale;
    const V small = small1 * scale;
    const V reciprocal = every(big == splat<V>(1.0)) ? splat<V>(1.0) : splat<V>(1.0) / big;
    // Within 2 ulp of small / big: it only picks the centre.
    const V t = small * reciprocal;
    const auto k = bitsof(t * splat<V>(8.0) + splat<V>(0x1.8p52)) & 15;
    std::conditional_t<std::is_same_v<V, double>, int, decltype(x != x)> index;
    if constexpr (std::is_same_v<V, double>)
        index = static_cast<int>(k);
    else
        index = k;
    const V c = pick(atancentres[0], index);
    // u = (small - c big) / (big + c small), both to twice double's precision: c = k/8 has four significant
    // bits at most, so c times either half of big or small is exact, and small - c big is exact (Sterbenz).
    const V cb = c * big;
    const V bsplit = big * splat<V>(134217729.0);
    const V bhigh = bsplit - (bsplit - big);
    const V n = small - cb;
    const V nlow = (cb - bhigh * c) - (big - bhigh) * c;
    const V cs = c * small;
    const V ssplit = small * splat<V>(134217729.0);
    const V shigh = ssplit - (ssplit - small);
    const V d = big + cs;
    const V dlow = ((big - d) + cs) + ((shigh * c - cs) + (small - shigh) * c);
    const V u = n / d;
    const V ud = u * d;
    // The remainder over d, 1/d within 1/16 of 1/(big (1 + c^2)).
    const V remainder = (((n - ud) - productlow(u, d, ud)) + nlow) - u * dlow;
    const V ulow = small < splat<V>(0x1p-900) ? splat<V>(0.0) : remainder * (reciprocal * pick(atancentres[3], index));
    const V w = u * u;
    V q = splat<V>(atanseries[0]);
    for (std::size_t j = 1; j < std::size(atanseries); ++j) q = q * w + splat<V>(atanseries[j]);
    const V high = pick(atancentres[1], index);
    const V sum = high + u;
    const V low = pick(atancentres[2], index) + (((high - sum) + u) + (ulow + u * w * q));
    // arctan2 of |y| and x: arctan(t), pi/2 -+ arctan(t) when |y| > |x|, pi - arctan(t) for x < 0.
    const auto negative = bitsof(x) < 0;
    const V quadrant = swapped ? splat<V>(atanhalfpi[0]) : negative ? splat<V>(atanpi[0]) : splat<V>(0.0);
    const V quadrantlow = swapped ? splat<V>(atanhalfpi[1]) : negative ? splat<V>(atanpi[1]) : splat<V>(0.0);
    const V sign = swapped ? (negative ? splat<V>(1.0) : splat<V>(-1.0)) : negative ? splat<V>(-1.0) : splat<V>(1.0);
    const V top = quadrant + sign * sum;
    const V value = top + (((quadrant - top) + sign * sum) + (quadrantlow + sign * low));
    const V result = frombits<V>(bitsof(value) | (bitsof(y) & INT64_MIN));
    return (x != x) | (y != y) ? x + y : result;
}

// arcsin(x) and arccos(x) within about 0.67 ulp from arcsin(u) = u + u t P(t) for t = u^2 in [0, 1/4]: u = |x|
// up to 1/2; above it u = sqrt(z) for z = (1 - |x|) / 2 (exact), its error (z - u^2) / 2u from the exact
// square, with arcsin(|x|) = pi/2 - 2 arcsin(u), arccos(x) = 2 arcsin(u) or pi - 2 arcsin(u) for x below -1/2;
// up to 1/2, arccos(x) = pi/2 - arcsin(x). Each is a multiple A of pi/2 plus B arcsin(u) with B = +-1 or +-2,
// A + B u (|B u| <= 1 <= A where A is not 0) added with its error kept. z is negative beyond 1, its root NaN;
// arcsin keeps x's sign, zeros included. P's truncation is below 2e-17 (of P near 0.17, weighing at most 1/8
// of the value); scripts/own-coefficients.py asin prints its coefficients; root(v) is the square root of each
// lane of v.
// P, highest degree first; its fit's error 1.5e-17.
constexpr double asinseries[] = {
    0x1.d72b2bc8155f8p-6, -0x1.e6aaa8a0a04ccp-7, 0x1.1d189408314eep-6, 0x1.65a9c4dfcf8b2p-8, 0x1.52420b04b37bep-7,
    0x1.782651caa6547p-7, 0x1.c9cf07674736ap-7,  0x1.1c4d35cf95421p-6, 0x1.6e8bb1c8209a2p-6, 0x1.f1c71c1db0623p-6,
    0x1.6db6db6e31f13p-5, 0x1.3333333332ecap-4,  0x1.5555555555556p-3};

// P(t) by Estrin's scheme (the loops of the kernels are bound by its latency under Horner's).
template <typename V>
inline V arcsineseries(V t) {
    static_assert(std::size(asinseries) == 13);
    V c[13];  // c[k] of t^k
    for (std::size_t k = 0; k < 13; ++k) c[k] = splat<V>(asinseries[12 - k]);
    const V t2 = t * t;
    const V t4 = t2 * t2;
    const V t8 = t4 * t4;
    const V low = ((c[0] + c[1] * t) + (c[2] + c[3] * t) * t2) + ((c[4] + c[5] * t) + (c[6] + c[7] * t) * t2) * t4;
    const V high = ((c[8] + c[9] * t) + (c[10] + c[11] * t) * t2) + c[12] * t4;
    return low + high * t8;
}

// Where every lane of a vector is within 1/2, x + x t P(t) is its arcsin and pi/2 - arcsin(x) its arccos (the
// bits of the general form's, as rounding is symmetric, and never NaN); otherwise a vector computes the root for
// all lanes, and its NaN results are settled. every(m) is whether every lane of the comparison m holds (m itself
// for a double).
template <bool Cosine, typename V, typename Root, typename Every>
inline V arcsine(V x, Root root, Every every) {
    const V zero = splat<V>(0.0);
    const V a = frombits<V>(bitsof(x) & INT64_MAX);
    const auto small = a <= splat<V>(0.5);
    const bool allsmall = every(small);
    const V halfpi = splat<V>(atanhalfpi[0]);
    if (allsmall) {
        const V t = x * x;
        const V tail = x * t * arcsineseries(t);
        if constexpr (Cosine) {
            const V top = halfpi - x;
            return top + (((halfpi - top) - x) + (splat<V>(atanhalfpi[1]) - tail));
        } else {
            return x + tail;
        }
    }
    const V z = (splat<V>(1.0) - a) * splat<V>(0.5);
    const V s = root(z);
    const V ss = s * s;
    // None where z is 0 (|x| = 1, the root exact).
    const V slow = s > zero ? ((z - ss) - squarelow(s, ss)) / (s + s) : zero;
    const V u = small ? a : s;
    const V t = small ? a * a : z;
    // arcsin(u) - u.
    const V tail = (small ? zero : slow) + u * t * arcsineseries(t);
    V A, Alow, B;
    if constexpr (Cosine) {
        const auto negative = bitsof(x) < 0;
        A = small ? halfpi : negative ? splat<V>(atanpi[0]) : zero;
        Alow = small ? splat<V>(atanhalfpi[1]) : negative ? splat<V>(atanpi[1]) : zero;
        B = small ? (negative ? splat<V>(1.0) : splat<V>(-1.0)) : negative ? splat<V>(-2.0) : splat<V>(2.0);
    } else {
        A = small ? zero : halfpi;
        Alow = small ? zero : splat<V>(atanhalfpi[1]);
        B = small ? splat<V>(1.0) : splat<V>(-2.0);
    }
    const V top = A + B * u;
    const V value = top + (((A - top) + B * u) + (Alow + B * tail));
    if constexpr (Cosine)
        return settled(value, x);
    else
        return settled(frombits<V>(bitsof(value) | (bitsof(x) & INT64_MIN)), x);
}

}  // namespace

}  // namespace ravelin::grid
