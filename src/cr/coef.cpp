/*
 * Implements coefficients that are either a plain double or a pointer to a chain, borrowed through
 * of or owned after an algebra result. Operators stay in doubles while their inputs are constants
 * and otherwise hand objects to the algebra. The binomials and the predicates on chains at the end
 * stand apart from that state.
 */
#include "cr/coef.hpp"

#include <cmath>

#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crprod.hpp"

namespace ravelin {

// A chain is only borrowed, so x must outlive the result.
Coef Coef::of(const CRobj& x) {
    if (x.isnumber()) return Coef(x.valueof());
    Coef c;
    c.ref = &x;
    return c;
}

Coef::Coef(CRptr x) {
    // A constant result is reduced to its number, so later arithmetic returns to doubles.
    if (x->isnumber()) {
        num = x->valueof();
    } else {
        own = std::move(x);
        ref = own.get();
    }
}

CRptr Coef::release() const {
    if (ref == nullptr) return std::make_unique<CRnum>(num);
    return ref->copy();
}

// For a constant the reference points into scratch, which the caller must keep alive while using
// it.
const CRobj& Coef::object(std::unique_ptr<CRobj>& scratch) const {
    if (ref != nullptr) return *ref;
    scratch = std::make_unique<CRnum>(num);
    return *scratch;
}

Coef operator+(const Coef& a, const Coef& b) {
    if (a.isconstant() && b.isconstant()) return Coef(a.num + b.num);
    CRptr sa, sb;
    return Coef(cradd(a.object(sa), b.object(sb)));
}

Coef operator*(const Coef& a, const Coef& b) {
    if (a.isconstant() && b.isconstant()) return Coef(a.num * b.num);
    CRptr sa, sb;
    return Coef(crmul(a.object(sa), b.object(sb)));
}

Coef pow(const Coef& base, const Coef& e) {
    if (base.isconstant() && e.isconstant()) return Coef(std::pow(base.num, e.num));
    CRptr sa, sb;
    return Coef(base.object(sa).pow(e.object(sb)));
}

Coef Coef::exp() const { return isconstant() ? Coef(std::exp(num)) : Coef(ref->exp()); }
Coef Coef::ln() const { return isconstant() ? Coef(std::log(num)) : Coef(ref->ln()); }
Coef Coef::sin() const { return isconstant() ? Coef(std::sin(num)) : Coef(ref->sin()); }
Coef Coef::cos() const { return isconstant() ? Coef(std::cos(num)) : Coef(ref->cos()); }

// For p = 5 and q = 2 the product runs 4/1, then 5/2, giving 10. The difference is taken in
// doubles because an unsigned one would wrap when q exceeds p; a factor is then zero.
double binomial(std::size_t p, std::size_t q) {
    double result = 1.0;
    const double pq = static_cast<double>(p) - static_cast<double>(q);
    for (std::size_t h = 1; h <= q; ++h) {
        const double hd = static_cast<double>(h);
        result *= (pq + hd) / hd;
    }
    return result;
}

double Binomials::operator()(std::size_t p, std::size_t q) {
    if (rows.size() <= p) rows.resize(p + 1);
    auto& row = rows[p];
    if (row.size() <= q) row.resize(q + 1, std::nan(""));
    // NaN marks an entry not yet computed.
    if (std::isnan(row[q])) row[q] = binomial(p, q);
    return row[q];
}

bool iswholeconstant(const CRobj& x) {
    if (!x.isnumber()) return false;
    const double v = x.valueof();
    // The finite test is needed because floor leaves an infinity equal to itself.
    return std::isfinite(v) && std::floor(v) == v;
}

bool canbeinfinite(const CRobj& x) {
    if (x.isnumber()) return !std::isfinite(x.valueof());
    return dynamic_cast<const CRexpr*>(&x) != nullptr;
}

// False means only that positivity is not shown: a chain other than a product gets it whatever its
// values.
bool ispositive(const CRobj& x) {
    if (x.isnumber()) {
        const double v = x.valueof();
        return v > 0.0 && std::isfinite(v);
    }
    const auto* prod = dynamic_cast<const CRprod*>(&x);
    if (prod == nullptr) return false;
    for (const auto& op : prod->operands)
        if (!ispositive(*op)) return false;
    return true;
}

}  // namespace ravelin
