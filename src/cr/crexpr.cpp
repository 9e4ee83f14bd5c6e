#include "cr/crexpr.hpp"

#include <cmath>

#include <algorithm>
#include <vector>

namespace ravelin {

namespace {

// The live Donations of this thread. The translation makes them around a single rule application and
// they end with it, by an exception too, so the list holds only the operands of the application that
// is running on this thread; other threads have lists of their own. The nodes that take them are made
// deep inside the rules, so passing them explicitly would add a parameter to every operation.
thread_local std::vector<CRptr*> donations;

// The operand for a new node: the donated object itself when `x` is one, else a deep copy.
CRptr operandof(const CRobj& x) {
    for (CRptr* slot : donations)
        if (slot->get() == &x) return std::move(*slot);
    return x.copy();
}

}  // namespace

Donation::Donation(CRptr object) : donated(std::move(object)) { donations.push_back(&donated); }

Donation::~Donation() { donations.erase(std::find(donations.begin(), donations.end(), &donated)); }

CRexpr::CRexpr(std::int32_t op, std::int32_t idx, std::size_t len) : CRobj(idx, len), optype(op) {}

CRexpr::CRexpr(std::int32_t op, const CRobj& a, const CRobj& b) : CRexpr(op, a.index > b.index ? a.index : b.index, 2) {
    operands[0] = operandof(a);
    operands[1] = operandof(b);
}

CRexpr::CRexpr(std::int32_t op, const CRobj& a) : CRexpr(op, a.index, 1) { operands[0] = operandof(a); }

CRptr makeexpr(std::int32_t op, const CRobj& a, const CRobj& b) { return std::make_unique<CRexpr>(op, a, b); }

CRptr makeexpr(std::int32_t op, const CRobj& a) { return std::make_unique<CRexpr>(op, a); }

CRptr CRexpr::add(const CRobj& other) const { return makeexpr(opadd, *this, other); }
CRptr CRexpr::mul(const CRobj& other) const { return makeexpr(opmul, *this, other); }
CRptr CRexpr::pow(const CRobj& other) const { return makeexpr(oppow, *this, other); }
CRptr CRexpr::exp() const { return makeexpr(opexp, *this); }
CRptr CRexpr::ln() const { return makeexpr(opln, *this); }
CRptr CRexpr::sin() const { return makeexpr(opsin, *this); }
CRptr CRexpr::cos() const { return makeexpr(opcos, *this); }

CRptr CRexpr::copy() const {
    auto result = std::unique_ptr<CRexpr>(new CRexpr(optype, index, length));
    copyinto(*result);
    return result;
}

double CRexpr::apply(std::int32_t op, double a, double b) {
    switch (op) {
#define RAVELIN_OPAPPLY(name, arity, value, code, tree) \
    case op##name: return value;
        RAVELIN_OPERATIONS(RAVELIN_OPAPPLY)
#undef RAVELIN_OPAPPLY
        default: return 0.0;
    }
}

// Once initialised, the fast values hold the operands' current values (the pass-on step refreshes
// them whenever an operand moves), so a node nested many levels deep is read without walking its
// whole subtree again.
double CRexpr::valueof() const {
    if (initialized) return apply(optype, length > 0 ? fastvalues[0] : 0.0, length > 1 ? fastvalues[1] : 0.0);
    const double a = length > 0 ? operands[0]->valueof() : 0.0;
    const double b = length > 1 ? operands[1]->valueof() : 0.0;
    return apply(optype, a, b);
}

void CRexpr::print() const { printchain("CRexpr"); }

void CRexpr::shift(std::size_t dim) { passon(dim); }

std::string CRexpr::valueexpr() const {
    const std::string a = listname() + "[0]";
    const std::string b = listname() + "[1]";
    switch (optype) {
#define RAVELIN_OPCODE(name, arity, value, code, tree) \
    case op##name: return code;
        RAVELIN_OPERATIONS(RAVELIN_OPCODE)
#undef RAVELIN_OPCODE
        default: return "0.0";
    }
}

std::string CRexpr::gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const {
    return propagate(operandcode(dim, indent), parentid, slot, indent, valueexpr());
}

}  // namespace ravelin
