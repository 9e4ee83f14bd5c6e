#include "cr/crtrig.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "cr/coef.hpp"
#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crprod.hpp"

namespace ravelin {

CRtrig::CRtrig(std::int32_t type, std::int32_t dim, std::size_t len) : CRobj(dim, len), trigtype(type), trigdim(dim) {}

CRptr CRtrig::add(const CRobj& other) const { return makeexpr(opadd, *this, other); }

CRptr CRtrig::mul(const CRobj& other) const {
    const bool sinecosine = trigtype == trigsine || trigtype == trigcosine;
    if (static_cast<std::int64_t>(other.index) == trigdim) {
        const auto* prod = dynamic_cast<const CRprod*>(&other);
        if (prod == nullptr || !sinecosine) return makeexpr(opmul, *this, other);
        // Pair j scaled by rho[j] turns like an amplitude rho[j] on the angle: the rotation step then
        // multiplies rho[j] by rho[j + 1], which is the product chain's own step. Both are first
        // brought to the same number of entries, with unit factors and pairs of angle zero.
        const std::size_t h = pairs();
        const std::size_t m = prod->length;
        const std::size_t n = std::max(h, m);
        auto result = std::make_unique<CRtrig>(trigtype, static_cast<std::int32_t>(trigdim), 2 * n);
        for (std::size_t j = 0; j < n; ++j) {
            const Coef s = j < h ? Coef::of(*operands[j]) : Coef(0.0);
            const Coef c = j < h ? Coef::of(*operands[h + j]) : Coef(1.0);
            const Coef rho = j < m ? Coef::of(*prod->operands[j]) : Coef(1.0);
            result->operands[j] = (s * rho).release();
            result->operands[n + j] = (c * rho).release();
        }
        return result;
    }
    // Scaling the first pair leaves a quotient unchanged, so tangents and cotangents have no rule; a
    // factor that can be infinite would turn the rotation's sums into NaN.
    if (!sinecosine || canbeinfinite(other)) return makeexpr(opmul, *this, other);
    CRptr result = copy();
    const std::size_t h = pairs();
    result->operands[0] = crmul(*operands[0], other);
    result->operands[h] = crmul(*operands[h], other);
    result->simplify();
    return result;
}

CRptr CRtrig::pow(const CRobj& other) const { return makeexpr(oppow, *this, other); }
CRptr CRtrig::exp() const { return makeexpr(opexp, *this); }
CRptr CRtrig::ln() const { return makeexpr(opln, *this); }
CRptr CRtrig::sin() const { return makeexpr(opsin, *this); }
CRptr CRtrig::cos() const { return makeexpr(opcos, *this); }

void CRtrig::simplify() {}

CRptr CRtrig::copy() const {
    auto result = std::make_unique<CRtrig>(trigtype, static_cast<std::int32_t>(trigdim), length);
    copyinto(*result);
    return result;
}

double CRtrig::initialize() { return prepare(trigdim); }

double CRtrig::valueof() const {
    if (!initialized) return 0.0;
    const std::size_t h = pairs();
    switch (trigtype) {
        case trigsine: return fastvalues[0];
        case trigcosine: return fastvalues[h];
        case trigtangent: return fastvalues[0] / fastvalues[h];
        case trigcotangent: return fastvalues[h] / fastvalues[0];
        default: return 0.0;
    }
}

void CRtrig::print() const { std::cout << "CRtrig[" << valueof() << "]()"; }

void CRtrig::shift(std::size_t dim) {
    if (!owndim(trigdim, dim)) {
        passon(dim);
        return;
    }
    step(fastvalues.data(), pairs());
}

std::string CRtrig::valueexpr() const {
    const std::string n = listname();
    const std::string w = std::to_string(pairs());
    switch (trigtype) {
        case trigsine: return n + "[0]";
        case trigcosine: return n + "[" + w + "]";
        case trigtangent: return n + "[0] / " + n + "[" + w + "]";
        case trigcotangent: return n + "[" + w + "] / " + n + "[0]";
        default: return "0.0";
    }
}

std::string CRtrig::gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const {
    std::string text;
    if (owndim(trigdim, dim)) {
        const std::string n = listname();
        const std::size_t wn = pairs();
        const std::string w = std::to_string(wn);
        const std::string body = indent + "    ";
        // clang-format off: one generated line to a source line
        text = indent + "for j in range(" + std::to_string(wn - 1) + "):\n" +
               body + "r1 = " + n + "[j] * " + n + "[j+" + w + "+1]\n" +
               body + "r2 = " + n + "[j+" + w + "] * " + n + "[j+1]\n" +
               body + "z  = r1 + r2\n" +
               body + "r3 = " + n + "[j+" + w + "] * " + n + "[j+" + w + "+1]\n" +
               body + "r4 = " + n + "[j] * " + n + "[j+1]\n" +
               body + n + "[j+" + w + "] = r3 - r4\n" +
               body + n + "[j] = z\n";
        // clang-format on
    } else {
        text = operandcode(dim, indent);
    }
    return propagate(std::move(text), parentid, slot, indent, valueexpr());
}

}  // namespace ravelin
