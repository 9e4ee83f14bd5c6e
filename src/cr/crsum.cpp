/*
 * Implements the additive chain, whose value is its first coefficient and whose step along its own
 * dimension adds to each coefficient the next. Sums, products and whole powers can stay additive
 * chains, while exp leads to a product chain and sine and cosine to a trigonometric one. Cases
 * without a rule become expression nodes through makeexpr. The operations return new objects, and
 * initialize has to run before shift, which works on the fast values.
 */
#include "cr/crsum.hpp"

#include <algorithm>
#include <cmath>

#include "cr/coef.hpp"
#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crprod.hpp"
#include "cr/crtrig.hpp"

namespace ravelin {

namespace {

// Coefficients of a power chain, counted over every dimension of the nest: a chain of length L along
// a dimension raised to p has (L - 1) * p + 1 coefficients along it.
double powterms(const CRobj& x, double p) {
    // Anything but an additive chain counts as one coefficient. Counting in double keeps a huge p
    // from wrapping around and slipping under the limit in pow.
    const auto* sum = dynamic_cast<const CRsum*>(&x);
    if (sum == nullptr) return 1.0;
    double inner = 1.0;
    for (const auto& a : sum->operands) inner = std::max(inner, powterms(*a, p));
    return ((static_cast<double>(sum->length) - 1.0) * p + 1.0) * inner;
}

}  // namespace

CRsum::CRsum(std::int32_t dim, std::size_t len) : CRobj(dim, len) {}

CRptr CRsum::add(const CRobj& other) const {
    if (other.index == index) {
        const auto* b = dynamic_cast<const CRsum*>(&other);
        if (b == nullptr) return makeexpr(opadd, *this, other);
        const std::size_t n = std::max(length, b->length);
        auto result = std::make_unique<CRsum>(index, n);
        for (std::size_t i = 0; i < n; ++i) {
            // Missing coefficients count as 0, so {1, +, 2} plus {3, +, 4, +, 5} is {4, +, 6, +,
            // 5}.
            const Coef x = i < length ? Coef::of(*operands[i]) : Coef(0.0);
            const Coef y = i < b->length ? Coef::of(*b->operands[i]) : Coef(0.0);
            result->operands[i] = (x + y).release();
        }
        result->simplify();
        return result;
    }
    CRptr result = copy();
    // A term from another dimension shifts the value but not the increments, so it joins the first
    // coefficient only: {3, +, 2} plus 5 is {8, +, 2}.
    result->operands[0] = cradd(*operands[0], other);
    result->simplify();
    return result;
}

CRptr CRsum::mul(const CRobj& other) const {
    if (other.index != index) {
        // Distributing an infinite factor would break the sums: {3, +, -1} times infinity would
        // step from infinity to infinity minus infinity, NaN, where 2 times infinity is still
        // infinite.
        if (canbeinfinite(other)) return makeexpr(opmul, *this, other);
        CRptr result = copy();
        for (std::size_t j = 0; j < length; ++j) result->operands[j] = crmul(*operands[j], other);
        result->simplify();
        return result;
    }
    const auto* b = dynamic_cast<const CRsum*>(&other);
    if (b == nullptr) return makeexpr(opmul, *this, other);
    const std::size_t L = length;
    const std::size_t M = b->length;
    // The product commutes, so the longer chain takes the call; from here on L >= M.
    if (L < M) return b->mul(*this);
    const std::size_t N = L + M - 1;
    auto result = std::make_unique<CRsum>(index, N);
    Binomials binom;
    // Multiplying {0, +, 1} by itself gives coefficients 0, 1 and, from j = 1 with binom(2, 1) =
    // 2, a final 2. The chain {0, +, 1, +, 2} runs through 0, 1, 4, the squares.
    for (std::size_t i = 0; i < N; ++i) {
        Coef outer(0.0);
        const std::size_t jfirst = i >= M - 1 ? i - (M - 1) : 0;
        const std::size_t jlast = std::min(L - 1, i);
        for (std::size_t j = jfirst; j <= jlast; ++j) {
            Coef inner(0.0);
            for (std::size_t k = i - j; k <= std::min(M - 1, i); ++k)
                inner = inner + Coef(binom(j, i - k)) * Coef::of(*b->operands[k]);
            outer = outer + inner * Coef(binom(i, j)) * Coef::of(*operands[j]);
        }
        result->operands[i] = outer.release();
    }
    result->simplify();
    return result;
}

CRptr CRsum::pow(const CRobj& other) const {
    if (!other.isnumber()) return makeexpr(oppow, *this, other);
    const double p = other.valueof();
    // Written as a negated condition so that a NaN exponent also takes the fallback, along with
    // negative, fractional and infinite ones.
    if (!(p >= 0.0 && std::isfinite(p) && std::floor(p) == p)) return makeexpr(oppow, *this, other);
    // A power too long to build as a chain in reasonable time and memory stays an expression node.
    if (powterms(*this, p) > static_cast<double>(maxchainterms)) return makeexpr(oppow, *this, other);
    CRptr acc = std::make_unique<CRnum>(1.0);
    CRptr base = copy();
    auto n = static_cast<std::uint64_t>(p);
    if (n == 0) return acc;
    // Repeated squaring: for n = 5, acc takes base, base is squared twice, and acc takes the
    // fourth power. Returning at n < 2 avoids one more squaring whose long result would go unused.
    for (;;) {
        if (n % 2 == 1) acc = crmul(*acc, *base);
        if (n < 2) return acc;
        base = base->mul(*base);
        n /= 2;
    }
}

CRptr CRsum::exp() const {
    auto result = std::make_unique<CRprod>(index, length);
    // The exponential of a sum is the product of the exponentials, whatever the signs, so no
    // condition is needed: {0, +, ln 2} becomes {1, *, 2}.
    for (std::size_t j = 0; j < length; ++j) result->operands[j] = Coef::of(*operands[j]).exp().release();
    result->simplify();
    return result;
}

CRptr CRsum::ln() const { return makeexpr(opln, *this); }

namespace {

// Stores the sines of all n angles first and their cosines after them, so pair j sits at j and n +
// j. Both types hold the same entries; the type only selects which half valueof reads.
CRptr trigof(const CRsum& a, std::int32_t type) {
    const std::size_t n = a.length;
    auto result = std::make_unique<CRtrig>(type, a.index, 2 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const Coef angle = Coef::of(*a.operands[j]);
        result->operands[j] = angle.sin().release();
        result->operands[n + j] = angle.cos().release();
    }
    return result;
}

}  // namespace

CRptr CRsum::sin() const { return trigof(*this, trigsine); }
CRptr CRsum::cos() const { return trigof(*this, trigcosine); }

// A trailing 0 adds nothing to the coefficient before it; droptrailing still keeps the first one,
// so a zero chain has length 1.
void CRsum::simplify() { droptrailing(0.0); }

CRptr CRsum::copy() const {
    auto result = std::make_unique<CRsum>(index, length);
    copyinto(*result);
    return result;
}

double CRsum::initialize() { return prepare(index); }

void CRsum::print() const { printchain("CRsum"); }

void CRsum::shift(std::size_t dim) {
    if (!owndim(index, dim)) {
        passon(dim);
        return;
    }
    step(fastvalues.data(), length);
}

std::string CRsum::gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const {
    // The own update is a loop over the list itself; for another dimension the operands emit their
    // updates, each copying its new value into its slot here.
    std::string text = owndim(index, dim) ? chainupdate(indent, "+=") : operandcode(dim, indent);
    return propagate(std::move(text), parentid, slot, indent, listname() + "[0]");
}

}  // namespace ravelin
