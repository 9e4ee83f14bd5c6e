/*
 * Implements the multiplicative chain, whose value is its first coefficient and whose step along
 * its own dimension multiplies each coefficient by the next. The algebraic operations leave their
 * operands untouched: they build a new chain where a closed rule holds and an expression node
 * through makeexpr where none does. At run time initialize must come first, because it fills the
 * fast values that shift then advances.
 */
#include "cr/crprod.hpp"

#include <algorithm>

#include "cr/coef.hpp"
#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crsum.hpp"
#include "cr/crtrig.hpp"

namespace ravelin {

namespace {

// The power and logarithm rules split the value f[0] * f[1]^C(n,1) * ... into its factors, which is
// exact when every factor after the first is positive; `from` = 0 asks it of the first factor too.
bool positivefrom(const CRprod& f, std::size_t from) {
    for (std::size_t j = from; j < f.length; ++j)
        if (!ispositive(*f.operands[j])) return false;
    return true;
}

// Asked of the exponent chain in pow: with whole exponents a negative factor still has a real
// power, so the positivity test can be skipped.
bool allwhole(const CRobj& x) {
    for (const auto& a : x.operands)
        if (!iswholeconstant(*a)) return false;
    return true;
}

}  // namespace

CRprod::CRprod(std::int32_t dim, std::size_t len) : CRobj(dim, len) {}

CRptr CRprod::add(const CRobj& other) const { return makeexpr(opadd, *this, other); }

CRptr CRprod::mul(const CRobj& other) const {
    if (other.index != index) {
        CRptr result = copy();
        // A factor from another dimension goes into the first coefficient alone, since the later
        // ones are ratios between steps: {3, *, 2} times 5 is {15, *, 2}.
        result->operands[0] = crmul(*operands[0], other);
        result->simplify();
        return result;
    }
    // A sine or cosine chain of the same dimension has the rule for this product.
    if (const auto* trig = dynamic_cast<const CRtrig*>(&other))
        if (trig->trigtype == trigsine || trig->trigtype == trigcosine) return trig->mul(*this);
    const auto* b = dynamic_cast<const CRprod*>(&other);
    if (b == nullptr) return makeexpr(opmul, *this, other);
    const std::size_t n = std::max(length, b->length);
    auto result = std::make_unique<CRprod>(index, n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter chain is padded with 1, the factor that changes nothing: {2, *, 3} times {5,
        // *, 3, *, 2} gives {10, *, 9, *, 2}.
        const Coef x = i < length ? Coef::of(*operands[i]) : Coef(1.0);
        const Coef y = i < b->length ? Coef::of(*b->operands[i]) : Coef(1.0);
        result->operands[i] = (x * y).release();
    }
    result->simplify();
    return result;
}

CRptr CRprod::pow(const CRobj& other) const {
    if (other.index != index) {
        // An exponent along a later dimension would put coefficients of that dimension inside this
        // chain, which its own steps would then overwrite: such a power stays an expression node.
        if (other.index > index) return makeexpr(oppow, *this, other);
        if (!iswholeconstant(other) && !positivefrom(*this, 1)) return makeexpr(oppow, *this, other);
        CRptr result = copy();
        // Each coefficient is raised by itself: {4, *, 9} to the power 0.5 becomes {2, *, 3},
        // whose values 2, 6, 18 are the roots of 4, 36, 324.
        for (std::size_t j = 0; j < length; ++j) result->operands[j] = operands[j]->pow(other);
        return result;
    }
    const auto* psi = dynamic_cast<const CRsum*>(&other);
    if (psi == nullptr) return makeexpr(oppow, *this, other);
    if (!allwhole(*psi) && !positivefrom(*this, 0)) return makeexpr(oppow, *this, other);
    const std::size_t L = length;
    const std::size_t M = psi->length;
    const std::size_t N = L + M - 1;
    auto result = std::make_unique<CRprod>(index, N);
    Binomials binom;
    // Coefficient i gathers the powers of each base factor j, with exponents weighted by
    // binomials. For {2, *, 3} raised to {1, +, 1} this gives 2, then 2 * 3^2 = 18, then 3^2 = 9;
    // stepping yields 2, 36, 5832, which are 2^1, 6^2 and 18^3.
    for (std::size_t i = 0; i < N; ++i) {
        Coef theta(1.0);
        // For a smaller j, m would start at i - j, beyond the last exponent coefficient. The test
        // also keeps the unsigned subtraction from wrapping.
        const std::size_t jfirst = i >= M - 1 ? i - (M - 1) : 0;
        const std::size_t jlast = std::min(i, L - 1);
        for (std::size_t j = jfirst; j <= jlast; ++j) {
            Coef inner(1.0);
            const Coef phi = Coef::of(*operands[j]);
            for (std::size_t m = i - j; m <= std::min(i, M - 1); ++m) {
                Coef e = Coef::of(*psi->operands[m]) * Coef(binom(j, i - m));
                if (j > 0) e = e * Coef(binom(i, j));
                inner = inner * ravelin::pow(phi, e);
            }
            theta = theta * inner;
        }
        result->operands[i] = theta.release();
    }
    result->simplify();
    return result;
}

CRptr CRprod::exp() const { return makeexpr(opexp, *this); }

CRptr CRprod::ln() const {
    if (!positivefrom(*this, 1)) return makeexpr(opln, *this);
    auto result = std::make_unique<CRsum>(index, length);
    // The logarithm of a product is the sum of the logarithms, so {5, *, 2} becomes the additive
    // chain {ln 5, +, ln 2}.
    for (std::size_t j = 0; j < length; ++j) result->operands[j] = operands[j]->ln();
    result->simplify();
    return result;
}

CRptr CRprod::sin() const { return makeexpr(opsin, *this); }
CRptr CRprod::cos() const { return makeexpr(opcos, *this); }

// A trailing 1 leaves the coefficient before it unchanged at each step, so {3, *, 2, *, 1} can
// shrink to {3, *, 2}.
void CRprod::simplify() { droptrailing(1.0); }

CRptr CRprod::copy() const {
    auto result = std::make_unique<CRprod>(index, length);
    copyinto(*result);
    return result;
}

double CRprod::initialize() { return prepare(index); }

void CRprod::print() const { printchain("CRprod"); }

// Along its own dimension only the fast values move and the operand objects stay as they are.
// Along another one, passon advances the dependent operands and overwrites their fast values here.
void CRprod::shift(std::size_t dim) {
    if (!owndim(index, dim)) {
        passon(dim);
        return;
    }
    step(fastvalues.data(), length);
}

std::string CRprod::gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const {
    // Text stays empty when nothing below depends on dim, and propagate then adds no copy into the
    // parent's list.
    std::string text = owndim(index, dim) ? chainupdate(indent, "*=") : operandcode(dim, indent);
    return propagate(std::move(text), parentid, slot, indent, listname() + "[0]");
}

}  // namespace ravelin
