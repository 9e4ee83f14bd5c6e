#include "cr/crnum.hpp"

#include <cmath>
#include <iostream>

#include "cr/coef.hpp"
#include "cr/crexpr.hpp"
#include "cr/crprod.hpp"
#include "cr/crsum.hpp"

namespace ravelin {

namespace {

// c raised to {a[0], +, a[1], ...} is {c^a[0], *, c^a[1], ...} only where every c^a[j] is a finite,
// non-zero number whose powers multiply like those of a positive base: a positive finite c, or a
// negative finite one with whole exponents. Otherwise (for (-2)^(x/2), 0^x, ...) the product chain
// multiplies NaN, zero or infinite factors where the power itself is a real number.
bool powchainholds(double c, const CRobj& exponent) {
    if (!std::isfinite(c) || c == 0.0) return false;
    if (c > 0.0) return true;
    for (const auto& a : exponent.operands)
        if (!iswholeconstant(*a)) return false;
    return true;
}

}  // namespace

CRnum::CRnum(double v) : CRobj(-1, 0), value(v) {}

// A constant receives add and mul from another constant; any other argument, reachable only through
// variable indices that do not fit a non-negative 32-bit index, is handed the operation instead.
CRptr CRnum::add(const CRobj& other) const {
    if (!other.isnumber()) return other.add(*this);
    return std::make_unique<CRnum>(value + other.valueof());
}

CRptr CRnum::mul(const CRobj& other) const {
    if (!other.isnumber()) return other.mul(*this);
    return std::make_unique<CRnum>(value * other.valueof());
}

CRptr CRnum::pow(const CRobj& other) const {
    if (other.isnumber()) return std::make_unique<CRnum>(std::pow(value, other.valueof()));
    const auto* sum = dynamic_cast<const CRsum*>(&other);
    if (sum == nullptr || !powchainholds(value, *sum)) return makeexpr(oppow, *this, other);
    auto result = std::make_unique<CRprod>(sum->index, sum->length);
    const Coef base(value);
    for (std::size_t j = 0; j < sum->length; ++j)
        result->operands[j] = ravelin::pow(base, Coef::of(*sum->operands[j])).release();
    return result;
}

CRptr CRnum::exp() const { return std::make_unique<CRnum>(std::exp(value)); }
CRptr CRnum::ln() const { return std::make_unique<CRnum>(std::log(value)); }
CRptr CRnum::sin() const { return std::make_unique<CRnum>(std::sin(value)); }
CRptr CRnum::cos() const { return std::make_unique<CRnum>(std::cos(value)); }

void CRnum::simplify() {}

CRptr CRnum::copy() const { return std::make_unique<CRnum>(value); }

double CRnum::initialize() { return value; }

double CRnum::valueof() const { return value; }

bool CRnum::isnumber() const { return true; }

void CRnum::print() const { std::cout << "CRnum(" << value << ")"; }

void CRnum::shift(std::size_t) {}

std::string CRnum::gencode(std::size_t, std::size_t, std::int32_t, std::string) const { return {}; }

}  // namespace ravelin
