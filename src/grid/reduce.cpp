#include "grid/reduce.hpp"

#include "grid/kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace ravelin::grid {

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint32_t sawnan = 1;
constexpr std::uint32_t sawplus = 2;
constexpr std::uint32_t sawminus = 4;
// Limbs take at most this many additions between normalisations (each adds below 2**32 in magnitude).
constexpr std::uint32_t mostpending = std::uint32_t{1} << 30;
// Bit 0 of limb 0 weighs 2**-1074, the least subnormal; the greatest finite double's top bit is bit 2097.
constexpr int leastexponent = -1074;
constexpr std::size_t topbit = 2097;
// Up to 2**64 finite doubles sum to less than 2**2162 in magnitude: a saved sum is a number of this many
// bits in two's complement, every bit above them a copy of its sign.
constexpr std::size_t sumbits = topbit + 1 + 64 + 1;
constexpr std::int64_t saved = 0x52454455;  // marks a saved reduction

// Carries so that every limb but the last is a digit in [0, 2**32); the last keeps the sign.
void carry(std::int64_t* limb) {
    for (std::size_t i = 0; i + 1 < ExactSum::limbs; ++i) {
        const std::int64_t c = limb[i] >> 32;
        limb[i] -= c * (std::int64_t{1} << 32);
        limb[i + 1] += c;
    }
}

// Bits [pos, pos + count) (count <= 60) of the digits.
std::uint64_t bitsat(const std::int64_t* digit, std::size_t pos, std::size_t count) {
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

}  // namespace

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

// 2**e >= most > 2**(e - 1), as the bound of a pass.
double boundof(double most) {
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
        // below 2**(e - 42); what two passes leave is added a value at a time. The first pass takes its
        // bound from the previous block's values, and is done again from this block's when they exceed it.
        double bound = hint;
        Extracted e{};
        bool first = true;
        if (bound >= 0x1p-900 && bound <= 0x1p900) {
            e = kernels().extract(u, p, k, 2048.0 * bound, bound);
            first = !e.within;
        }
        if (first) {
            double most = 0.0;
            bool finite = true;
            for (std::size_t i = 0; i < k; ++i) {
                const double a = std::fabs(u[i]);
                most = a > most ? a : most;
                finite = finite && a <= DBL_MAX;
            }
            hint = finite ? boundof(most) : 0.0;
            if (finite && most == 0.0) continue;
            // Far from 1 the extraction could overflow or leave the normal range: one value at a time.
            if (!finite || most > 0x1p900 || most < 0x1p-900) {
                for (std::size_t i = 0; i < k; ++i) add(u[i], times);
                continue;
            }
            bound = hint;
            e = kernels().extract(u, p, k, 2048.0 * bound, bound);
        } else {
            hint = boundof(e.largest);
        }
        add(e.tau, times);
        if (e.most >= 0x1p-900) {
            bound = boundof(e.most);
            e = kernels().extract(p, p, k, 2048.0 * bound, bound);
            add(e.tau, times);
        }
        if (e.most == 0.0) continue;
        for (std::size_t i = 0; i < k; ++i)
            if (p[i] != 0.0) add(p[i], times);
    }
}

void ExactSum::merge(const ExactSum& other) {
    std::int64_t digits[limbs];
    std::copy_n(other.limb, limbs, digits);
    carry(digits);
    for (std::size_t i = 0; i < limbs; ++i) limb[i] += digits[i];
    flags |= other.flags;
    count(1);
}

double ExactSum::value() const {
    if ((flags & sawnan) != 0 || (flags & (sawplus | sawminus)) == (sawplus | sawminus))
        return std::numeric_limits<double>::quiet_NaN();
    if ((flags & sawplus) != 0) return HUGE_VAL;
    if ((flags & sawminus) != 0) return -HUGE_VAL;
    std::int64_t digit[limbs];
    std::copy_n(limb, limbs, digit);
    carry(digit);
    const bool negative = digit[limbs - 1] < 0;
    if (negative) {
        for (std::int64_t& d : digit) d = -d;
        carry(digit);
    }
    std::size_t h = limbs;
    while (h > 0 && digit[h - 1] == 0) --h;
    if (h == 0) return 0.0;
    const auto top = static_cast<std::uint64_t>(digit[h - 1]);
    const std::size_t b = 32 * (h - 1) + static_cast<std::size_t>(63 - __builtin_clzll(top));
    const double sign = negative ? -1.0 : 1.0;
    if (b > topbit) return sign * HUGE_VAL;
    // 53 bits from the top one (fewer for a subnormal sum), rounded to nearest, ties to even.
    const std::size_t low = b >= 52 ? b - 52 : 0;
    std::uint64_t m = bitsat(digit, low, b - low + 1);
    if (low > 0 && bitsat(digit, low - 1, 1) != 0 && ((m & 1) != 0 || anybelow(digit, low - 1))) ++m;
    return sign * std::ldexp(static_cast<double>(m), static_cast<int>(low) + leastexponent);
}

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
    if (rule == Rule::trapezoid) {
        for (std::size_t i = std::max<std::size_t>(from, 1) - 1; i < std::min(to, n - 1); ++i) {
            const double d = x(i + 1) - x(i);
            add(i, d / 2.0);
            add(i + 1, d / 2.0);
        }
        return;
    }
    if (n == 2) {
        const double half = 0.5 * (x(1) - x(0));
        add(0, half);
        add(1, half);
        return;
    }
    // Panels of three points from the first; an even count ends with the correction of the last interval.
    const std::size_t panels = n % 2 == 1 ? (n - 1) / 2 : (n - 2) / 2;
    const std::size_t firstpanel = from >= 2 ? (from - 2) / 2 : 0;
    for (std::size_t k = firstpanel; k < panels && 2 * k < to; ++k) {
        const double h0 = x(2 * k + 1) - x(2 * k);
        const double h1 = x(2 * k + 2) - x(2 * k + 1);
        const double hsum = h0 + h1;
        const double hprod = h0 * h1;
        const double ratio = h1 != 0.0 ? h0 / h1 : 0.0;
        const double sixth = hsum / 6.0;
        add(2 * k, sixth * (2.0 - (ratio != 0.0 ? 1.0 / ratio : 0.0)));
        add(2 * k + 1, sixth * (hsum * (hprod != 0.0 ? hsum / hprod : 0.0)));
        add(2 * k + 2, sixth * (2.0 - ratio));
    }
    if (n % 2 == 0 && to + 3 > n) {
        const double h0 = x(n - 2) - x(n - 3);
        const double h1 = x(n - 1) - x(n - 2);
        auto ratio = [](double num, double den) { return den != 0.0 ? num / den : 0.0; };
        add(n - 1, ratio(2 * h1 * h1 + 3 * h0 * h1, 6 * (h1 + h0)));
        add(n - 2, ratio(h1 * h1 + 3.0 * h0 * h1, 6 * h0));
        add(n - 3, -ratio(1 * h1 * h1 * h1, 6 * h0 * (h0 + h1)));
    }
}

namespace {

// What one thread folds its blocks into, allocated before the walk.
struct Room {
    Reduction* states;
    std::vector<double> scratch;
    std::vector<double> products;
    std::vector<double> weights;
};

struct Folding {
    const Plan& plan;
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
    // the sum of their weights, `weight`), its first point at index `index`.
    std::vector<std::size_t> after = {};
    std::uint64_t times = 1;
    std::int64_t index = 0;
    // From the index of a value's first point to that of its last.
    std::int64_t spread = 0;
    double weight = 1.0;
    std::vector<Room> rooms = {};
};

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

double weightat(const Folding& f, std::size_t d, std::size_t i) {
    double w;
    axisweights(f.plan.axis(d), f.rule, i, i + 1, &w);
    return w;
}

void foldblock(void* context, const BlockValues& block) {
    Folding& f = *static_cast<Folding*>(context);
    Room& room = f.rooms[block.worker];
    Reduction& states = *room.states;
    const bool weighted = f.rule != Rule::none;

    std::size_t rowcell = 0;
    std::int64_t rowindex = 0;
    double rowweight = 1.0;
    std::size_t rest = block.row;
    for (auto d = static_cast<std::size_t>(std::max<std::ptrdiff_t>(f.fast, 0)); d-- > 0;) {
        const std::size_t extent = f.hi[d] - f.lo[d];
        const std::size_t i = f.lo[d] + rest % extent;
        rest /= extent;
        rowcell += (i - f.lo[d]) * f.cellstride[d];
        rowindex += static_cast<std::int64_t>(i) * f.indexstride[d];
        if (weighted && f.reduced[d]) rowweight *= weightat(f, d, i);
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
    if (weighted && hasfast && f.reduced[fa])
        axisweights(f.plan.axis(fa), f.rule, block.from, block.to, room.weights.data());

    std::size_t rounds = 1;
    for (const std::size_t d : f.after) rounds *= f.hi[d] - f.lo[d];
    const std::uint64_t times = weighted ? 1 : f.times;
    for (std::size_t t = 0; t < rounds; ++t) {
        std::size_t cell = rowcell;
        std::int64_t index = rowindex + f.index;
        const double weight = rowweight * f.weight;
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
        } else if (f.fold == Fold::sum) {
            double* hi = room.products.data();
            double* lo = hi + n;
            const bool fastweighted = hasfast && f.reduced[fa];
            for (std::size_t c = 0; c < n; ++c) {
                const double w = fastweighted ? room.weights[c] * weight : weight;
                const double p = v[c] * w;
                hi[c] = p;
                lo[c] = std::isfinite(p) ? std::fma(v[c], w, -p) : 0.0;
            }
            if (onecell) {
                states.sum(cell).addall(hi, 2 * n, 1, room.scratch.data());
            } else {
                for (std::size_t c = 0; c < n; ++c) {
                    ExactSum& s = states.sum(cell + (block.from + c - fastlo) * faststep);
                    s.add(hi[c]);
                    if (lo[c] != 0.0) s.add(lo[c]);
                }
            }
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

}  // namespace

bool reduce(const Plan& plan, Reduction& into, Rule rule, const std::vector<bool>& reduced,
            const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
            const std::function<bool()>& interrupted) {
    const std::size_t ndim = plan.ndim();
    if (reduced.size() != ndim || lo.size() != ndim || hi.size() != ndim)
        throw std::invalid_argument("the box and the axes reduced need one item per axis");
    if (rule != Rule::none && into.fold() != Fold::sum) throw std::invalid_argument("a quadrature rule weighs a sum");
    std::size_t cells = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (lo[d] > hi[d] || hi[d] > plan.axis(d).size())
            throw std::invalid_argument("the box leaves the grid along axis " + std::to_string(d));
        if (!reduced[d]) cells *= hi[d] - lo[d];
    }
    if (cells != into.cells()) throw std::invalid_argument("the reduction has not the cells of the box");

    const std::size_t walked = plan.formula().walked();
    Folding f{plan, into.fold(), rule, reduced, lo, hi, static_cast<std::ptrdiff_t>(walked) - 1};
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
        if (rule == Rule::none || hi[d] == lo[d]) continue;
        double weights[blockpoints];
        double total = 0.0;
        for (std::size_t at = lo[d]; at < hi[d]; at += blockpoints) {
            const std::size_t to = std::min(hi[d], at + blockpoints);
            axisweights(plan.axis(d), rule, at, to, weights);
            for (std::size_t i = 0; i < to - at; ++i) total += weights[i];
        }
        f.weight *= total;
    }

    const std::size_t workers = plan.workers(lo, hi, threads);
    std::vector<Reduction> others;
    others.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) others.emplace_back(into.fold(), cells);
    f.rooms.resize(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        Room& room = f.rooms[w];
        room.states = w == 0 ? &into : &others[w - 1];
        room.scratch.resize(blockpoints);
        room.products.resize(2 * blockpoints);
        room.weights.resize(blockpoints);
    }
    const bool finished = plan.visit(lo, hi, threads, interrupted, foldblock, &f);
    for (const Reduction& other : others) into.merge(other);
    return finished;
}

}  // namespace ravelin::grid
