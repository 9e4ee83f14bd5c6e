#include "grid/reduce.hpp"

#include "grid/kernels.hpp"
#include "grid/products.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace ravelin::grid {

namespace {

__extension__ typedef unsigned __int128 Wide;

// Limbs take at most this many additions between normalisations (each adds below 2**32 in magnitude).
constexpr std::uint32_t mostpending = std::uint32_t{1} << 30;
// Extraction passes over a block before its remainders are added one at a time.
constexpr int mostpasses = 4;
// Bit 0 of limb 0 weighs 2**-1074, the least subnormal; the greatest finite double's top bit is bit 2097.
constexpr int leastexponent = -1074;
constexpr std::size_t topbit = 2097;
// Up to 2**64 finite doubles sum to less than 2**2162 in magnitude: a saved sum is a number of this many
// bits in two's complement, every bit above them a copy of its sign.
constexpr std::size_t sumbits = topbit + 1 + 64 + 1;
constexpr std::int64_t saved = 0x52454455;  // marks a saved reduction

// Carries so that every limb but the last is a digit in [0, 2**32); the last keeps the sign.
void carry(std::int64_t* limb) {
    // The shift rounds towards minus infinity, so the remainder is never negative: a limb of -1
    // gives c = -1, becomes 4294967295 and takes 1 from the next limb.
    for (std::size_t i = 0; i + 1 < ExactSum::limbs; ++i) {
        const std::int64_t c = limb[i] >> 32;
        limb[i] -= c * (std::int64_t{1} << 32);
        limb[i + 1] += c;
    }
}

// Bits [pos, pos + count) (count <= 60) of the digits.
std::uint64_t bitsat(const std::int64_t* digit, std::size_t pos, std::size_t count) {
    // Three digits hold 96 bits, enough for an offset of up to 31 plus 60 bits. The digits must
    // already be carried, or the OR below would mix them.
    const std::size_t j = pos / 32;
    Wide x = 0;
    for (std::size_t k = 0; k < 3 && j + k < ExactSum::limbs; ++k)
        x |= static_cast<Wide>(static_cast<std::uint64_t>(digit[j + k])) << (32 * k);
    return static_cast<std::uint64_t>(x >> (pos % 32)) & ((std::uint64_t{1} << count) - 1);
}

// Whether any of bits [0, pos) is set.
bool anybelow(const std::int64_t* digit, std::size_t pos) {
    const std::size_t j = pos / 32;
    for (std::size_t k = 0; k < j; ++k)
        if (digit[k] != 0) return true;
    return (static_cast<std::uint64_t>(digit[j]) & ((std::uint64_t{1} << (pos % 32)) - 1)) != 0;
}

// x as frexp gives it, a finite non-zero x (without a call for a normal one).
Scaled scaledof(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const auto field = static_cast<int>((bits >> 52) & 0x7ff);
    if (field == 0) {
        int e;
        const double m = std::frexp(x, &e);
        return {m, e};
    }
    bits = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52);
    double m;
    std::memcpy(&m, &bits, sizeof m);
    return {m, field - 1022};
}

// The highest of bits [0, pos) that is set, -1 when none is (the digits carried, of one sign).
long highestbelow(const std::int64_t* digit, std::size_t pos) {
    std::size_t j = std::min(pos / 32, ExactSum::limbs - 1);
    std::uint64_t d = static_cast<std::uint64_t>(digit[j]);
    if (pos / 32 == j) d &= (std::uint64_t{1} << (pos % 32)) - 1;
    while (d == 0) {
        if (j == 0) return -1;
        d = static_cast<std::uint64_t>(digit[--j]);
    }
    return static_cast<long>(32 * j) + 63 - __builtin_clzll(d);
}

}  // namespace

// Keeps the limbs from overflowing: 2**30 additions below 2**32 each stay below 2**62. Code that
// adds to the limbs must report it here.
void ExactSum::count(std::uint32_t adds) {
    pending += adds;
    if (pending >= mostpending) normalise();
}

void ExactSum::normalise() {
    carry(limb);
    pending = 0;
}

void ExactSum::add(double v, std::uint64_t times) {
    if (times == 0) return;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const auto field = static_cast<unsigned>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    const bool negative = (bits >> 63) != 0;
    if (field == 0x7ff) {
        flags |= m != 0 ? sawnan : negative ? sawminus : sawplus;
        return;
    }
    if (field == 0 && m == 0) return;
    std::size_t p = 0;
    if (field != 0) {
        m |= std::uint64_t{1} << 52;
        p = field - 1;
    }
    place(m, p, negative, times);
}

void ExactSum::addscaled(double v, int exponent) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const auto field = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    const bool negative = (bits >> 63) != 0;
    if (field == 0x7ff || (field == 0 && m == 0)) {
        add(v);
        return;
    }
    if (field != 0) m |= std::uint64_t{1} << 52;
    long p = static_cast<long>(field != 0 ? field - 1 : 0) + exponent;
    if (p < 0) {
        if (p <= -53) return;
        m >>= -p;
        p = 0;
        if (m == 0) return;
    }
    // Beyond 2**1100: above what any sum of 2**64 terms below 2**1088 reaches, just below the last limb.
    if (p + 53 > static_cast<long>(32 * (limbs - 2))) {
        add(negative ? -HUGE_VAL : HUGE_VAL);
        return;
    }
    place(m, static_cast<std::size_t>(p), negative, 1);
}

void ExactSum::place(std::uint64_t m, std::size_t p, bool negative, std::uint64_t times) {
    // m * times below 2**117, placed at bit p: digits from limb p / 32 on.
    Wide x = static_cast<Wide>(m) * times;
    const unsigned s = p % 32;
    std::size_t j = p / 32;
    auto put = [&](std::uint64_t digit) {
        const auto d = static_cast<std::int64_t>(digit);
        limb[j++] += negative ? -d : d;
    };
    put(static_cast<std::uint64_t>(x & ((Wide{1} << (32 - s)) - 1)) << s);
    x >>= 32 - s;
    while (x != 0) {
        put(static_cast<std::uint64_t>(x & 0xffffffffU));
        x >>= 32;
    }
    count(1);
}

namespace {

// How many of the n values are not zero.
std::size_t nonzeros(const double* v, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += v[i] != 0.0 ? 1 : 0;
    return count;
}

// 2**e >= most > 2**(e - 1), as the bound of a pass.
double boundof(double most) {
    // frexp gives a fraction in [0.5, 1) times 2**e: 3.0 gets the bound 4, and an exact power such
    // as 4.0 gets 8.
    int e;
    std::frexp(most, &e);
    return std::ldexp(1.0, e);
}

}  // namespace

void ExactSum::addall(const double* v, std::size_t n, std::uint64_t times, double* p) {
    for (std::size_t start = 0; start < n; start += blockpoints) {
        const double* u = v + start;
        const std::size_t k = std::min(blockpoints, n - start);
        // Error-free extraction: with sigma = 2048 bound and |x| <= bound = 2**e, q = (sigma + x) - sigma
        // is x rounded to a multiple of 2**(e - 42), x - q is exact, and the sum of up to 1024 such q (or of
        // any part of them) stays below sigma in those units, so it is exact too. A pass leaves remainders
        // below 2**(e - 42); what two passes leave is added a value at a time, or, when many values are
        // left, what up to `mostpasses` leave (four take the 106 bits of products with their errors, as
        // integrals add them). The first pass takes its bound from the previous block's values; where this
        // block's exceed it, the failed pass has read every magnitude (its largest skips NaN), which bounds
        // the next: no pass of its own finds the largest. One that exceeds no bound means a NaN.
        double bound = hint;
        if (!(bound >= 0x1p-900 && bound <= 0x1p900)) {
            double most = 0.0;
            bool finite = true;
            for (std::size_t i = 0; i < k; ++i) {
                const double a = std::fabs(u[i]);
                most = a > most ? a : most;
                finite = finite && a <= DBL_MAX;
            }
            if (finite && most == 0.0) {
                hint = boundof(most);
                continue;
            }
            bound = finite ? boundof(most) : 0.0;
        }
        Extracted e{};
        while (bound >= 0x1p-900 && bound <= 0x1p900) {
            e = kernels().extract(u, p, k, 2048.0 * bound, bound);
            if (e.within) break;
            bound = e.largest > bound && e.largest <= DBL_MAX ? boundof(e.largest) : 0.0;
        }
        // Far from 1 the extraction could overflow or leave the normal range: one value at a time.
        if (!e.within) {
            hint = bound;
            for (std::size_t i = 0; i < k; ++i) add(u[i], times);
            continue;
        }
        hint = boundof(e.largest);
        add(e.tau, times);
        for (int pass = 1; pass < mostpasses && e.most >= 0x1p-900; ++pass) {
            if (pass >= 2 && 8 * nonzeros(p, k) < k) break;
            bound = boundof(e.most);
            e = kernels().extract(p, p, k, 2048.0 * bound, bound);
            add(e.tau, times);
        }
        if (e.most == 0.0) continue;
        for (std::size_t i = 0; i < k; ++i)
            if (p[i] != 0.0) add(p[i], times);
    }
}

void ExactSum::clear() {
    std::fill(std::begin(limb), std::end(limb), 0);
    pending = 0;
    flags = 0;
}

// other is const, so its limbs are carried in a copy. As digits they weigh as one addition here,
// where its raw limbs could hold many.
void ExactSum::merge(const ExactSum& other) {
    std::int64_t digits[limbs];
    std::copy_n(other.limb, limbs, digits);
    carry(digits);
    for (std::size_t i = 0; i < limbs; ++i) limb[i] += digits[i];
    flags |= other.flags;
    count(1);
}

namespace {

// The digits of a sum, carried, as a magnitude and a sign; the index of the top bit (-1 for zero).
long magnitude(const std::int64_t* limb, std::int64_t* digit, bool& negative) {
    std::copy_n(limb, ExactSum::limbs, digit);
    carry(digit);
    negative = digit[ExactSum::limbs - 1] < 0;
    if (negative) {
        for (std::size_t i = 0; i < ExactSum::limbs; ++i) digit[i] = -digit[i];
        carry(digit);
    }
    return highestbelow(digit, 32 * ExactSum::limbs);
}

}  // namespace

double ExactSum::value(int scale) const {
    if ((flags & sawnan) != 0 || (flags & (sawplus | sawminus)) == (sawplus | sawminus))
        return std::numeric_limits<double>::quiet_NaN();
    if ((flags & sawplus) != 0) return HUGE_VAL;
    if ((flags & sawminus) != 0) return -HUGE_VAL;
    std::int64_t digit[limbs];
    bool negative;
    const long b = magnitude(limb, digit, negative);
    if (b < 0) return 0.0;
    const double sign = negative ? -1.0 : 1.0;
    // Bit i weighs 2**(i + least) in the result.
    const long least = static_cast<long>(leastexponent) + scale;
    if (b > static_cast<long>(topbit) - scale) return sign * HUGE_VAL;
    // 53 bits from the top one, fewer where the result is subnormal (below bit -1074 - least), rounded to
    // nearest, ties to even.
    const long low = std::max(b - 52, -1074 - least);
    if (low > b + 1) return sign * 0.0;
    if (low <= 0)
        return sign * std::ldexp(static_cast<double>(bitsat(digit, 0, static_cast<std::size_t>(b) + 1)),
                                 static_cast<int>(least));
    const auto from = static_cast<std::size_t>(low);
    std::uint64_t m = low > b ? 0 : bitsat(digit, from, static_cast<std::size_t>(b - low) + 1);
    if (bitsat(digit, from - 1, 1) != 0 && ((m & 1) != 0 || anybelow(digit, from - 1))) ++m;
    return sign * std::ldexp(static_cast<double>(m), static_cast<int>(low + least));
}

bool ExactSum::whole(std::int64_t& out) const {
    out = 0;
    if (flags != 0) return false;
    std::int64_t digit[limbs];
    bool negative;
    const long b = magnitude(limb, digit, negative);
    if (b < 0) return true;
    // Bit `unit` weighs 1.
    constexpr auto unit = static_cast<std::size_t>(-leastexponent);
    if (b < static_cast<long>(unit) || b >= static_cast<long>(unit) + 63 || anybelow(digit, unit)) return false;
    const auto m = static_cast<std::int64_t>(bitsat(digit, unit + 32, 31) << 32 | bitsat(digit, unit, 32));
    out = negative ? -m : m;
    return true;
}

std::size_t ExactSum::expand(Scaled* out) const {
    std::int64_t digit[limbs];
    bool negative;
    long pos = magnitude(limb, digit, negative);
    std::size_t n = 0;
    // 53 bits at a time from the top, each window starting at the highest bit set below the last.
    while (pos >= 0) {
        const long low = std::max(pos - 52, 0L);
        const auto m =
            static_cast<double>(bitsat(digit, static_cast<std::size_t>(low), static_cast<std::size_t>(pos - low) + 1));
        const Scaled window = scaledof(negative ? -m : m);
        out[n++] = {window.mantissa, window.exponent + static_cast<int>(low) + leastexponent};
        pos = highestbelow(digit, static_cast<std::size_t>(low));
    }
    return n;
}

// Writes the carried digits, then the flags. A sum has one carried form, so equal sums save the
// same digits whatever order they were added in.
void ExactSum::save(std::int64_t* out) const {
    std::copy_n(limb, limbs, out);
    carry(out);
    out[limbs] = flags;
}

void ExactSum::load(const std::int64_t* in) {
    for (std::size_t i = 0; i + 1 < limbs; ++i)
        if (in[i] < 0 || in[i] >= (std::int64_t{1} << 32)) throw std::invalid_argument("not a saved exact sum");
    // The top limb is the sign, 0 or -1, and so is every bit from sumbits - 1 up.
    const std::int64_t sign = in[limbs - 1];
    if (sign != 0 && sign != -1) throw std::invalid_argument("not a saved exact sum");
    const auto ones = static_cast<std::uint64_t>(sign) & 0xffffffffU;
    for (std::size_t i = (sumbits - 1) / 32; i + 1 < limbs; ++i) {
        const std::size_t from = std::max(sumbits - 1, 32 * i) - 32 * i;
        const std::uint64_t high = static_cast<std::uint64_t>(in[i]) >> from;
        if (high != ones >> from) throw std::invalid_argument("not a saved exact sum");
    }
    if (in[limbs] < 0 || in[limbs] > 7) throw std::invalid_argument("not a saved exact sum");
    std::copy_n(in, limbs, limb);
    flags = static_cast<std::uint32_t>(in[limbs]);
    pending = 1;
}

void mergeextreme(Fold fold, Extreme& into, double value, std::int64_t index, std::int64_t last) {
    const bool is = std::isnan(value);
    if (is) last = index;
    if (into.index < 0) {
        into = {value, index, last};
        return;
    }
    const bool was = std::isnan(into.value);
    if (!was && !is && value == into.value) {
        // The first point of equal values, and the value of the last: NumPy's minimum and maximum give
        // their second operand when the two are equal.
        into.index = std::min(into.index, index);
        if (last > into.last) {
            into.last = last;
            into.value = value;
        }
        return;
    }
    bool take;
    if (was || is)
        take = was && is ? index < into.index : is;
    else
        take = fold == Fold::minimum ? value < into.value : value > into.value;
    if (take) into = {value, index, last};
}

// One of the two vectors stays empty, which lets merge loop over both without asking for the kind.
Reduction::Reduction(Fold fold, std::size_t cells) : kind(fold), count(cells) {
    if (fold == Fold::sum)
        sums.resize(cells);
    else
        extremes.resize(cells);
}

void Reduction::merge(const Reduction& other) {
    if (other.kind != kind || other.count != count)
        throw std::invalid_argument("the reductions are not of the same kind and cells");
    for (std::size_t c = 0; c < sums.size(); ++c) sums[c].merge(other.sums[c]);
    for (std::size_t c = 0; c < extremes.size(); ++c) {
        const Extreme& e = other.extremes[c];
        if (e.index >= 0) mergeextreme(kind, extremes[c], e.value, e.index, e.last);
    }
}

namespace {

// Words of a saved extreme: the value's bits, the index of its first point and of its last.
constexpr std::size_t extremewords = 3;

}  // namespace

std::vector<std::int64_t> Reduction::save() const {
    const std::size_t per = kind == Fold::sum ? ExactSum::words : extremewords;
    std::vector<std::int64_t> words(3 + per * count);
    words[0] = saved;
    words[1] = static_cast<std::int64_t>(kind);
    words[2] = static_cast<std::int64_t>(count);
    for (std::size_t c = 0; c < count; ++c) {
        std::int64_t* at = words.data() + 3 + per * c;
        if (kind == Fold::sum) {
            sums[c].save(at);
        } else {
            std::memcpy(at, &extremes[c].value, sizeof(double));
            at[1] = extremes[c].index;
            at[2] = extremes[c].last;
        }
    }
    return words;
}

Reduction Reduction::load(const std::int64_t* words, std::size_t n) {
    if (n < 3 || words[0] != saved || words[1] < 0 || words[1] > 2 || words[2] < 0)
        throw std::invalid_argument("not a saved reduction");
    const auto kind = static_cast<Fold>(words[1]);
    const auto count = static_cast<std::size_t>(words[2]);
    const std::size_t per = kind == Fold::sum ? ExactSum::words : extremewords;
    if ((n - 3) / per != count || (n - 3) % per != 0) throw std::invalid_argument("not a saved reduction");
    Reduction r(kind, count);
    for (std::size_t c = 0; c < count; ++c) {
        const std::int64_t* at = words + 3 + per * c;
        if (kind == Fold::sum) {
            r.sums[c].load(at);
            continue;
        }
        Extreme& e = r.extremes[c];
        std::memcpy(&e.value, at, sizeof(double));
        e.index = at[1];
        e.last = at[2];
        // No point yet is the state a reduction starts from; else the last point is the NaN's own or
        // not before the first.
        const bool none = e.index == -1 && e.last == -1 && at[0] == 0;
        const bool some = e.index >= 0 && (std::isnan(e.value) ? e.last == e.index : e.last >= e.index);
        if (!none && !some) throw std::invalid_argument("not a saved reduction");
    }
    return r;
}

namespace {

// The differences of a panel's three points, divided by 2**exponent where their products or cubes would
// leave the range of doubles: the weights computed from them are then 2**exponent times too small.
// Elsewhere the exponent is 0 and they are the differences themselves.
struct Panel {
    double h0;
    double h1;
    int exponent;

    double weight(double w) const { return exponent == 0 ? w : std::ldexp(w, exponent); }
};

Panel panelof(double x0, double x1, double x2) {
    Panel p{x1 - x0, x2 - x1, 0};
    if (!std::isfinite(p.h0) || !std::isfinite(p.h1)) p = {x1 / 2.0 - x0 / 2.0, x2 / 2.0 - x1 / 2.0, 1};
    const double most = std::max(std::fabs(p.h0), std::fabs(p.h1));
    if (most > 0x1p300 || (most < 0x1p-300 && most > 0.0)) {
        int e;
        std::frexp(most, &e);
        p = {std::ldexp(p.h0, -e), std::ldexp(p.h1, -e), p.exponent + e};
    }
    return p;
}

}  // namespace

void axisweights(const Axis& axis, Rule rule, std::size_t from, std::size_t to, double* out) {
    const std::size_t n = axis.size();
    std::fill(out, out + (to - from), rule == Rule::none ? 1.0 : 0.0);
    if (rule == Rule::none || n < 2) return;
    // The points from three before `from` to three after `to`, a block's worth at a time.
    const std::size_t first = from >= 3 ? from - 3 : 0;
    const std::size_t last = std::min(n, to + 3);
    double points[blockpoints + 8];
    for (std::size_t at = first; at < last; at += blockpoints)
        axis.fill(at, std::min(blockpoints, last - at), points + (at - first));
    auto x = [&](std::size_t i) { return points[i - first]; };
    auto add = [&](std::size_t i, double w) {
        if (i >= from && i < to) out[i - from] += w;
    };
    // Half of interval i, also where the whole is beyond the doubles.
    auto half = [&](std::size_t i) {
        const double d = x(i + 1) - x(i);
        return std::isfinite(d) ? d / 2.0 : x(i + 1) / 2.0 - x(i) / 2.0;
    };
    if (rule == Rule::trapezoid) {
        for (std::size_t i = std::max<std::size_t>(from, 1) - 1; i < std::min(to, n - 1); ++i) {
            const double h = half(i);
            add(i, h);
            add(i + 1, h);
        }
        return;
    }
    if (n == 2) {
        add(0, half(0));
        add(1, half(0));
        return;
    }
    // Panels of three points from the first; an even count ends with the correction of the last interval.
    const std::size_t panels = n % 2 == 1 ? (n - 1) / 2 : (n - 2) / 2;
    const std::size_t firstpanel = from >= 2 ? (from - 2) / 2 : 0;
    for (std::size_t k = firstpanel; k < panels && 2 * k < to; ++k) {
        const Panel panel = panelof(x(2 * k), x(2 * k + 1), x(2 * k + 2));
        const double h0 = panel.h0;
        const double h1 = panel.h1;
        const double hsum = h0 + h1;
        const double hprod = h0 * h1;
        const double ratio = h1 != 0.0 ? h0 / h1 : 0.0;
        const double sixth = hsum / 6.0;
        add(2 * k, panel.weight(sixth * (2.0 - (ratio != 0.0 ? 1.0 / ratio : 0.0))));
        add(2 * k + 1, panel.weight(sixth * (hsum * (hprod != 0.0 ? hsum / hprod : 0.0))));
        add(2 * k + 2, panel.weight(sixth * (2.0 - ratio)));
    }
    if (n % 2 == 0 && to + 3 > n) {
        const Panel panel = panelof(x(n - 3), x(n - 2), x(n - 1));
        const double h0 = panel.h0;
        const double h1 = panel.h1;
        auto ratio = [](double num, double den) { return den != 0.0 ? num / den : 0.0; };
        add(n - 1, panel.weight(ratio(2 * h1 * h1 + 3 * h0 * h1, 6 * (h1 + h0))));
        add(n - 2, panel.weight(ratio(h1 * h1 + 3.0 * h0 * h1, 6 * h0)));
        add(n - 3, panel.weight(-ratio(1 * h1 * h1 * h1, 6 * h0 * (h0 + h1))));
    }
}

namespace {

// The weights' products over the grid sum to at most 2**headroom in a state (weightshifts): sums of
// values below 2**1024 times them stay within an exact sum's range, and the terms keep 64 bits more
// below the least subnormal than unscaled weights of total 1 would.
constexpr int headroom = 64;

// A power of two at least the sum of the magnitudes of the axis's finite weights: the greatest's, and room
// for all of them.
int weightexponent(const Axis& axis, Rule rule) {
    const std::size_t n = axis.size();
    double most = 0.0;
    double weights[blockpoints];
    for (std::size_t at = 0; at < n; at += blockpoints) {
        const std::size_t to = std::min(n, at + blockpoints);
        axisweights(axis, rule, at, to, weights);
        for (std::size_t i = 0; i < to - at; ++i) {
            const double a = std::fabs(weights[i]);
            if (a <= DBL_MAX && a > most) most = a;
        }
    }
    if (most == 0.0) return 0;
    int e;
    std::frexp(most, &e);
    return e + (64 - __builtin_clzll(static_cast<unsigned long long>(n)));
}

// x[i] * 2**k, each rounded once (exact unless subnormal).
void scaleall(double* x, std::size_t n, int k) {
    if (k == 0) return;
    if (k >= DBL_MIN_EXP - 1 && k <= DBL_MAX_EXP - 1) {
        const double power = std::ldexp(1.0, k);
        for (std::size_t i = 0; i < n; ++i) x[i] *= power;
    } else {
        for (std::size_t i = 0; i < n; ++i) x[i] = std::ldexp(x[i], k);
    }
}

// Classes of the values and weights multiplied: the exact sums take the finite products, and the classes
// give the NaN and infinities of the others as IEEE's products do (an infinity times 0 is NaN).
constexpr unsigned positive = 1;
constexpr unsigned negative = 2;
constexpr unsigned zero = 4;
constexpr unsigned plusinfinity = 8;
constexpr unsigned minusinfinity = 16;
constexpr unsigned notanumber = 32;
constexpr unsigned finite = positive | negative | zero;
constexpr double representative[] = {1.0, -1.0, 0.0, HUGE_VAL, -HUGE_VAL, std::numeric_limits<double>::quiet_NaN()};

unsigned classof(double x) {
    if (std::isnan(x)) return notanumber;
    if (x == 0.0) return zero;
    if (std::isinf(x)) return x > 0.0 ? plusinfinity : minusinfinity;
    return x > 0.0 ? positive : negative;
}

// The classes of the products of a number of classes a and one of classes b.
unsigned productclasses(unsigned a, unsigned b) {
    unsigned out = 0;
    for (std::size_t i = 0; i < std::size(representative); ++i)
        for (std::size_t j = 0; j < std::size(representative); ++j)
            if ((a >> i & 1) != 0 && (b >> j & 1) != 0) out |= classof(representative[i] * representative[j]);
    return out;
}

// The classes of the NaN and infinities added to an exact sum.
unsigned specialclasses(const ExactSum& s) {
    const std::uint32_t seen = s.specials();
    return ((seen & ExactSum::sawnan) != 0 ? notanumber : 0) | ((seen & ExactSum::sawplus) != 0 ? plusinfinity : 0) |
           ((seen & ExactSum::sawminus) != 0 ? minusinfinity : 0);
}

// Adds the NaN and infinities among the products of classes a and b.
void addspecials(ExactSum& into, unsigned a, unsigned b) {
    if (((a | b) & ~finite) == 0) return;
    const unsigned c = productclasses(a, b);
    if ((c & plusinfinity) != 0) into.add(HUGE_VAL);
    if ((c & minusinfinity) != 0) into.add(-HUGE_VAL);
    if ((c & notanumber) != 0) into.add(std::numeric_limits<double>::quiet_NaN());
}

// a * b = hi + lo exactly: Dekker's product with Veltkamp's split, no fused operation, so the same bits on
// every instruction set. For |a|, |b| at most 2**995 (the split does not overflow) and |a * b| at least
// 2**-960 (no part underflows).
void twoproduct(double a, double b, double& hi, double& lo) {
    hi = a * b;
    lo = producterror<false>(a, b, hi);
}

// Adds a * b exactly (their mantissas' product, placed by their exponents).
void addproduct(ExactSum& into, Scaled a, Scaled b) {
    double hi;
    double lo;
    twoproduct(a.mantissa, b.mantissa, hi, lo);
    into.addscaled(hi, a.exponent + b.exponent);
    if (lo != 0.0) into.addscaled(lo, a.exponent + b.exponent);
}

// An exact factor of values: a product of weights, or the sum of such products over the points of some
// axes, as the terms of its finite part (the first the greatest) and the classes of the products it sums.
// `one` is the empty product.
struct Factor {
    Scaled terms[ExactSum::mostterms];
    std::size_t count = 0;
    unsigned classes = 0;
    bool one = false;
};

// The most terms of a product left as the products of its factors' terms.
constexpr std::size_t unsummed = 8;

Factor unit() {
    Factor f;
    f.terms[0] = {0.5, 1};
    f.count = 1;
    f.classes = positive;
    f.one = true;
    return f;
}

Factor factorof(double w) {
    Factor f;
    f.classes = classof(w);
    if ((f.classes & (positive | negative)) != 0) f.terms[f.count++] = scaledof(w);
    return f;
}

// a * b, exactly: the products of their terms, summed and expanded again when there are many.
Factor product(const Factor& a, const Factor& b) {
    if (a.one) return b;
    if (b.one) return a;
    Factor p;
    p.classes = productclasses(a.classes, b.classes);
    if (a.count == 0 || b.count == 0) return p;
    if (2 * a.count * b.count <= unsummed) {
        for (std::size_t i = 0; i < a.count; ++i) {
            for (std::size_t j = 0; j < b.count; ++j) {
                double hi;
                double lo;
                twoproduct(a.terms[i].mantissa, b.terms[j].mantissa, hi, lo);
                const int e = a.terms[i].exponent + b.terms[j].exponent;
                for (const double part : {hi, lo}) {
                    if (part == 0.0) continue;
                    const Scaled s = scaledof(part);
                    p.terms[p.count++] = {s.mantissa, s.exponent + e};
                }
            }
        }
        return p;
    }
    // Summed with the greatest product (the first terms') near 2**1000, then expanded back.
    const int shift = 1000 - a.terms[0].exponent - b.terms[0].exponent;
    ExactSum sum;
    for (std::size_t i = 0; i < a.count; ++i)
        for (std::size_t j = 0; j < b.count; ++j)
            addproduct(sum, a.terms[i], {b.terms[j].mantissa, b.terms[j].exponent + shift});
    p.count = sum.expand(p.terms);
    for (std::size_t k = 0; k < p.count; ++k) p.terms[k].exponent -= shift;
    return p;
}

// Adds x * g exactly.
void addproduct(ExactSum& into, double x, const Factor& g) {
    if (g.one) {
        into.add(x);
        return;
    }
    if (std::isfinite(x) && x != 0.0) {
        const Scaled s = scaledof(x);
        for (std::size_t j = 0; j < g.count; ++j) addproduct(into, s, g.terms[j]);
    }
    addspecials(into, classof(x), g.classes);
}

// Adds block * g exactly: the block's sum of products times g's finite part, and the NaN and infinities of
// the products of the block's classes with g's.
void addproduct(ExactSum& into, const ExactSum& block, unsigned blockclasses, const Factor& g) {
    Scaled terms[ExactSum::mostterms];
    const std::size_t n = block.expand(terms);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < g.count; ++j) addproduct(into, terms[i], g.terms[j]);
    addspecials(into, blockclasses, g.classes);
}

// What one thread folds its blocks into, allocated before the walk.
struct Room {
    Reduction* states;
    std::vector<double> scratch;
    std::vector<double> products;
    std::vector<double> weights;
    // The weighted sum of a block, before its factor of the other axes multiplies it.
    ExactSum block;
};

// Whether Dekker's product of a and b is exact: no part of it overflows or underflows (no branches, so
// that a loop of them is vectorised).
bool dekkerexact(double a, double b, double product) {
    const double p = std::fabs(product);
    return (p <= 0x1p1000) & (std::fabs(a) <= 0x1p995) & (std::fabs(b) <= 0x1p995) &
           ((p >= 0x1p-960) | (a == 0.0) | (b == 0.0));
}

// Adds v[c] * w[c] for c < n exactly: Dekker's products summed a block at a time, and those it cannot
// take (beyond its range, or NaN and infinities) one at a time. Each product is followed by its error, so
// that every block of the sum holds both and the bound of one serves the next.
void addweighted(ExactSum& into, const double* __restrict v, const double* __restrict w, std::size_t n, Room& room) {
    double* __restrict parts = room.products.data();
    // 1 once a product is not exact (a double, so that the loop is vectorised).
    double inexact = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        double h;
        double l;
        twoproduct(v[c], w[c], h, l);
        parts[2 * c] = h;
        parts[2 * c + 1] = l;
        inexact = dekkerexact(v[c], w[c], h) ? inexact : 1.0;
    }
    if (inexact != 0.0) {
        for (std::size_t c = 0; c < n; ++c) {
            const double a = v[c];
            const double b = w[c];
            if (dekkerexact(a, b, parts[2 * c])) continue;
            parts[2 * c + 1] = 0.0;
            if (std::isfinite(a) && std::isfinite(b)) {
                // Beyond Dekker's range: the product of the mantissas, placed by the exponents.
                parts[2 * c] = 0.0;
                addproduct(into, scaledof(a), scaledof(b));
            }
            // Else NaN or an infinity, as IEEE's product gives it.
        }
    }
    into.addall(parts, 2 * n, 1, room.scratch.data());
}

struct Folding {
    const Plan& plan;
    // The output of the plan folded.
    std::size_t output;
    Fold fold;
    Rule rule;
    std::vector<bool> reduced;
    std::vector<std::size_t> lo;
    std::vector<std::size_t> hi;
    // Axis of the blocks, or -1 when the expression uses none; the axes after it are repeated.
    std::ptrdiff_t fast;
    // Per axis: the step of the cell index (0 along a reduced axis) and of the index over the reduced
    // axes (0 along a kept one).
    std::vector<std::size_t> cellstride = {};
    std::vector<std::int64_t> indexstride = {};
    // The axes after the fastest one: a value repeats along them. Those kept are walked (in C order);
    // along those reduced it is the same value in the same cell, which counts `times` times (weighed by
    // the product of the sums of their weights, `afterweight`), its first point at index `index`.
    std::vector<std::size_t> after = {};
    std::uint64_t times = 1;
    std::int64_t index = 0;
    // Per axis, the weights' power of two (weightshifts).
    std::vector<int> shifts = {};
    Factor afterweight = unit();
    // From the index of a value's first point to that of its last.
    std::int64_t spread = 0;
    std::vector<Room> rooms = {};
};

// Needs n >= 1. The first NaN ends the search and strict comparisons keep the first of equal
// values, in agreement with mergeextreme.
template <bool Least>
std::size_t firstextreme(const double* v, std::size_t n) {
    std::size_t at = 0;
    double best = v[0];
    if (std::isnan(best)) return 0;
    for (std::size_t c = 1; c < n; ++c) {
        const double x = v[c];
        if (std::isnan(x)) return c;
        if (Least ? x < best : x > best) {
            best = x;
            at = c;
        }
    }
    return at;
}

// The last of the n values that is a zero, one of them being one.
std::size_t lastzero(const double* v, std::size_t n) {
    std::size_t at = n - 1;
    while (v[at] != 0.0) --at;
    return at;
}

// The weight of point i of axis d, scaled by the axis's power of two.
double weightat(const Folding& f, std::size_t d, std::size_t i) {
    double w;
    axisweights(f.plan.axis(d), f.rule, i, i + 1, &w);
    scaleall(&w, 1, -f.shifts[d]);
    return w;
}

void foldblock(void* context, const BlockValues& block) {
    Folding& f = *static_cast<Folding*>(context);
    Room& room = f.rooms[block.worker];
    Reduction& states = *room.states;
    const bool weighted = f.rule != Rule::none;

    std::size_t rowcell = 0;
    std::int64_t rowindex = 0;
    // The weights of the row's points along the reduced axes but the fastest.
    Factor rowweight = f.afterweight;
    std::size_t rest = block.row;
    for (auto d = static_cast<std::size_t>(std::max<std::ptrdiff_t>(f.fast, 0)); d-- > 0;) {
        const std::size_t extent = f.hi[d] - f.lo[d];
        const std::size_t i = f.lo[d] + rest % extent;
        rest /= extent;
        rowcell += (i - f.lo[d]) * f.cellstride[d];
        rowindex += static_cast<std::int64_t>(i) * f.indexstride[d];
        if (weighted && f.reduced[d]) rowweight = product(rowweight, factorof(weightat(f, d, i)));
    }

    const double* v = block.values;
    const std::size_t n = block.to - block.from;
    const bool hasfast = f.fast >= 0;
    const auto fa = static_cast<std::size_t>(hasfast ? f.fast : 0);
    // All the block's points fall in one cell.
    const bool onecell = !hasfast || f.reduced[fa];
    const std::size_t faststep = hasfast ? f.cellstride[fa] : 0;
    const std::int64_t fastindex = hasfast ? f.indexstride[fa] : 0;
    const std::size_t fastlo = hasfast ? f.lo[fa] : 0;

    std::size_t rounds = 1;
    for (const std::size_t d : f.after) rounds *= f.hi[d] - f.lo[d];
    // A weighted sum along the fastest axis: the block's sum of values times their weights there, added to
    // each cell times the weights of the other axes.
    const bool fastweighted = weighted && f.fold == Fold::sum && hasfast && f.reduced[fa];
    unsigned blockclasses = 0;
    if (fastweighted) {
        double* w = room.weights.data();
        axisweights(f.plan.axis(fa), f.rule, block.from, block.to, w);
        scaleall(w, n, -f.shifts[fa]);
        if (rowweight.one && rounds == 1) {
            addweighted(states.sum(rowcell), v, w, n, room);
            return;
        }
        room.block.clear();
        addweighted(room.block, v, w, n, room);
        blockclasses = specialclasses(room.block);
        if ((rowweight.classes & ~finite) != 0)
            for (std::size_t c = 0; c < n; ++c) blockclasses |= productclasses(classof(v[c]), classof(w[c]));
    }

    const std::uint64_t times = weighted ? 1 : f.times;
    for (std::size_t t = 0; t < rounds; ++t) {
        std::size_t cell = rowcell;
        std::int64_t index = rowindex + f.index;
        std::size_t r = t;
        for (std::size_t k = f.after.size(); k-- > 0;) {
            const std::size_t d = f.after[k];
            const std::size_t extent = f.hi[d] - f.lo[d];
            cell += (r % extent) * f.cellstride[d];
            r /= extent;
        }
        if (f.fold == Fold::sum && !weighted) {
            if (onecell) {
                states.sum(cell).addall(v, n, times, room.scratch.data());
            } else {
                for (std::size_t c = 0; c < n; ++c)
                    states.sum(cell + (block.from + c - fastlo) * faststep).add(v[c], times);
            }
        } else if (fastweighted) {
            if (rowweight.one)
                states.sum(cell).merge(room.block);
            else
                addproduct(states.sum(cell), room.block, blockclasses, rowweight);
        } else if (f.fold == Fold::sum) {
            for (std::size_t c = 0; c < n; ++c)
                addproduct(states.sum(onecell ? cell : cell + (block.from + c - fastlo) * faststep), v[c], rowweight);
        } else if (onecell) {
            const std::size_t c = f.fold == Fold::minimum ? firstextreme<true>(v, n) : firstextreme<false>(v, n);
            // Equal values differ in the sign of a zero only: the last zero is the one that counts.
            const std::size_t z = v[c] == 0.0 ? lastzero(v, n) : c;
            auto at = [&](std::size_t k) {
                return index + (hasfast ? static_cast<std::int64_t>(block.from + k) * fastindex : 0);
            };
            mergeextreme(f.fold, states.extreme(cell), v[z], at(c), at(z) + f.spread);
        } else {
            for (std::size_t c = 0; c < n; ++c)
                mergeextreme(f.fold, states.extreme(cell + (block.from + c - fastlo) * faststep), v[c], index,
                             index + f.spread);
        }
    }
}

// Folds a block of a plan of several outputs into each of several reductions, of its own output.
void foldall(void* context, const BlockValues& block) {
    for (Folding& f : *static_cast<std::vector<Folding>*>(context)) {
        BlockValues values = block;
        values.values = block.outputs[f.output];
        foldblock(&f, values);
    }
}

}  // namespace

std::vector<int> weightshifts(const Plan& plan, Rule rule, const std::vector<bool>& reduced) {
    if (reduced.size() != plan.ndim()) throw std::invalid_argument("the axes reduced need one item per axis");
    std::vector<int> shifts(plan.ndim(), 0);
    if (rule == Rule::none) return shifts;
    bool first = true;
    for (std::size_t d = 0; d < plan.ndim(); ++d) {
        if (!reduced[d]) continue;
        shifts[d] = weightexponent(plan.axis(d), rule) - (first ? headroom : 0);
        first = false;
    }
    return shifts;
}

bool reduce(const Plan& plan, Reduction& into, Rule rule, const std::vector<bool>& reduced,
            const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
            const std::function<bool()>& interrupted, std::vector<int> shifts) {
    return reduce(plan, {Reducing{&into, 0, rule, std::move(shifts)}}, reduced, lo, hi, threads, interrupted);
}

namespace {

// How one reduction folds the blocks of the box; false (and no folding) when its rule has nothing to weigh.
bool folding(std::vector<Folding>& into, const Plan& plan, const Reducing& r, const std::vector<bool>& reduced,
             const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t cells) {
    const std::size_t ndim = plan.ndim();
    const Rule rule = r.rule;
    if (rule != Rule::none && r.into->fold() != Fold::sum)
        throw std::invalid_argument("a quadrature rule weighs a sum");
    if (cells != r.into->cells()) throw std::invalid_argument("the reduction has not the cells of the box");
    if (r.output >= plan.formula().outputs().size()) throw std::invalid_argument("the plan has no such output");
    std::vector<int> shifts = r.shifts;
    if (rule != Rule::none) {
        for (std::size_t d = 0; d < ndim; ++d)
            if (reduced[d] && plan.axis(d).size() < 2) return false;
        if (shifts.empty()) shifts = weightshifts(plan, rule, reduced);
        if (shifts.size() != ndim) throw std::invalid_argument("the weights' shifts need one item per axis");
    }

    const std::size_t walked = plan.formula().walked();
    Folding& f = into.emplace_back(
        Folding{plan, r.output, r.into->fold(), rule, reduced, lo, hi, static_cast<std::ptrdiff_t>(walked) - 1});
    f.shifts = std::move(shifts);
    f.cellstride.assign(ndim, 0);
    f.indexstride.assign(ndim, 0);
    std::size_t cellstep = 1;
    std::int64_t indexstep = 1;
    for (std::size_t d = ndim; d-- > 0;) {
        if (reduced[d]) {
            f.indexstride[d] = indexstep;
            indexstep *= static_cast<std::int64_t>(plan.axis(d).size());
        } else {
            f.cellstride[d] = cellstep;
            cellstep *= hi[d] - lo[d];
        }
    }
    for (std::size_t d = walked; d < ndim; ++d) {
        if (!reduced[d]) {
            f.after.push_back(d);
            continue;
        }
        f.times *= hi[d] - lo[d];
        f.index += static_cast<std::int64_t>(lo[d]) * f.indexstride[d];
        if (hi[d] > lo[d]) f.spread += static_cast<std::int64_t>(hi[d] - 1 - lo[d]) * f.indexstride[d];
        if (rule == Rule::none) continue;
        // The exact sum of the box's weights along the axis.
        double weights[blockpoints];
        ExactSum total;
        unsigned classes = 0;
        for (std::size_t at = lo[d]; at < hi[d]; at += blockpoints) {
            const std::size_t to = std::min(hi[d], at + blockpoints);
            axisweights(plan.axis(d), rule, at, to, weights);
            scaleall(weights, to - at, -f.shifts[d]);
            for (std::size_t i = 0; i < to - at; ++i) {
                classes |= classof(weights[i]);
                if (std::isfinite(weights[i])) total.add(weights[i]);
            }
        }
        Factor sum;
        sum.count = total.expand(sum.terms);
        sum.classes = classes;
        f.afterweight = product(f.afterweight, sum);
    }
    f.rooms.resize(1);
    f.rooms[0].states = r.into;
    return true;
}

}  // namespace

bool reduce(const Plan& plan, const std::vector<Reducing>& reductions, const std::vector<bool>& reduced,
            const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
            const std::function<bool()>& interrupted) {
    const std::size_t ndim = plan.ndim();
    if (reduced.size() != ndim || lo.size() != ndim || hi.size() != ndim)
        throw std::invalid_argument("the box and the axes reduced need one item per axis");
    std::size_t cells = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (lo[d] > hi[d] || hi[d] > plan.axis(d).size())
            throw std::invalid_argument("the box leaves the grid along axis " + std::to_string(d));
        if (!reduced[d]) cells *= hi[d] - lo[d];
    }
    std::vector<Folding> foldings;
    foldings.reserve(reductions.size());
    for (const Reducing& r : reductions) folding(foldings, plan, r, reduced, lo, hi, cells);
    if (foldings.empty()) return true;

    // Each thread folds into states of its own, merged into the reductions' at the end.
    const std::size_t workers = plan.workers(lo, hi, threads);
    std::vector<Reduction> others;
    others.reserve(foldings.size() * (workers - 1));
    for (Folding& f : foldings) {
        f.rooms.resize(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            Room& room = f.rooms[w];
            if (w > 0) room.states = &others.emplace_back(f.fold, cells);
            room.scratch.resize(blockpoints);
            room.products.resize(2 * blockpoints);
            room.weights.resize(blockpoints);
        }
    }
    const bool finished = foldings.size() == 1 && plan.formula().outputs().size() == 1
                              ? plan.visit(lo, hi, threads, interrupted, foldblock, foldings.data())
                              : plan.visit(lo, hi, threads, interrupted, foldall, &foldings);
    for (Folding& f : foldings)
        for (std::size_t w = 1; w < workers; ++w) f.rooms[0].states->merge(*f.rooms[w].states);
    return finished;
}

}  // namespace ravelin::grid
