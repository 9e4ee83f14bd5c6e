#include "cr/coef.hpp"

#include <cmath>

#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crprod.hpp"

namespace ravelin {

Coef::Coef(TapeOp op, const Coef& a, const Coef& b, double v)
    : num(v), id(ravelin::traced(op, a.traced(), b.traced(), v)) {}

Coef Coef::of(const CRobj& x) {
    Coef c;
    if (x.isnumber()) {
        c.num = x.valueof();
        c.id = tracedof(x).id;
        return c;
    }
    c.ref = &x;
    return c;
}

Coef::Coef(CRptr x) {
    if (x->isnumber()) {
        num = x->valueof();
        id = tracedof(*x).id;
    } else {
        own = std::move(x);
        ref = own.get();
    }
}

CRptr Coef::release() const {
    if (ref == nullptr) return std::make_unique<CRnum>(num, id);
    return ref->copy();
}

const CRobj& Coef::object(std::unique_ptr<CRobj>& scratch) const {
    if (ref != nullptr) return *ref;
    scratch = std::make_unique<CRnum>(num, id);
    return *scratch;
}

Coef operator+(const Coef& a, const Coef& b) {
    if (a.isconstant() && b.isconstant()) return Coef(TapeOp::add, a, b, a.num + b.num);
    CRptr sa, sb;
    return Coef(cradd(a.object(sa), b.object(sb)));
}

Coef operator*(const Coef& a, const Coef& b) {
    if (a.isconstant() && b.isconstant()) return Coef(TapeOp::mul, a, b, a.num * b.num);
    CRptr sa, sb;
    return Coef(crmul(a.object(sa), b.object(sb)));
}

Coef pow(const Coef& base, const Coef& e) {
    if (base.isconstant() && e.isconstant()) return Coef(TapeOp::pow, base, e, std::pow(base.num, e.num));
    CRptr sa, sb;
    return Coef(base.object(sa).pow(e.object(sb)));
}

Coef Coef::exp() const { return isconstant() ? Coef(TapeOp::exp, *this, Coef(0.0), std::exp(num)) : Coef(ref->exp()); }
Coef Coef::ln() const { return isconstant() ? Coef(TapeOp::ln, *this, Coef(0.0), std::log(num)) : Coef(ref->ln()); }
Coef Coef::sin() const { return isconstant() ? Coef(TapeOp::sin, *this, Coef(0.0), std::sin(num)) : Coef(ref->sin()); }
Coef Coef::cos() const { return isconstant() ? Coef(TapeOp::cos, *this, Coef(0.0), std::cos(num)) : Coef(ref->cos()); }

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
    if (std::isnan(row[q])) row[q] = binomial(p, q);
    return row[q];
}

bool iswholeconstant(const CRobj& x) { return x.isnumber() && decide(tracedof(x), TapeTest::whole); }

bool canbeinfinite(const CRobj& x) {
    if (x.isnumber()) return !decide(tracedof(x), TapeTest::finite);
    return dynamic_cast<const CRexpr*>(&x) != nullptr;
}

bool ispositive(const CRobj& x) {
    if (x.isnumber()) return decide(tracedof(x), TapeTest::positive);
    const auto* prod = dynamic_cast<const CRprod*>(&x);
    if (prod == nullptr) return false;
    for (const auto& op : prod->operands)
        if (!ispositive(*op)) return false;
    return true;
}

}  // namespace ravelin
