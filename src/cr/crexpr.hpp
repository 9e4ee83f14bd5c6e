// One elementary operation over one or two operand recurrences, evaluated afresh from the operands'
// current values: the form of everything without a closed recurrence.
#pragma once

#include "cr/crobj.hpp"
#include "cr/operations.hpp"

namespace ravelin {

// The operation numbers (optype), in the order of the list; opcount is one past the last.
#define RAVELIN_OPNUMBER(name, arity, value, code, tree) op##name,
enum : std::int32_t { RAVELIN_OPERATIONS(RAVELIN_OPNUMBER) opcount };
#undef RAVELIN_OPNUMBER

// The numbers are fixed: they are also the trigonometric chain types of sine and cosine, and nodes
// are made by number throughout the algebra.
static_assert(opadd == 0 && opmul == 1 && oppow == 2 && opexp == 3 && opln == 4 && opsin == 5 && opcos == 6,
              "operation numbers");
static_assert(opcount == 7, "operation count");

// How many operands a node of operation `op` has.
constexpr std::size_t oparity(std::int32_t op) {
#define RAVELIN_OPARITY(name, arity, value, code, tree) \
    if (op == op##name) return arity;
    RAVELIN_OPERATIONS(RAVELIN_OPARITY)
#undef RAVELIN_OPARITY
    return 0;
}

// Two-operand operations come first: the two makers of a node and its length rely on it.
static_assert(oparity(opadd) == 2 && oparity(opmul) == 2 && oparity(oppow) == 2, "binary operations");
static_assert(oparity(opexp) == 1 && oparity(opln) == 1 && oparity(opsin) == 1 && oparity(opcos) == 1,
              "unary operations");

class CRexpr final : public CRobj {
public:
    std::int32_t optype;

    // A two-operand node over copies of a and b, or a one-operand node over a copy of a.
    CRexpr(std::int32_t op, const CRobj& a, const CRobj& b);
    CRexpr(std::int32_t op, const CRobj& a);

    CRptr add(const CRobj& other) const override;
    CRptr mul(const CRobj& other) const override;
    CRptr pow(const CRobj& other) const override;
    CRptr exp() const override;
    CRptr ln() const override;
    CRptr sin() const override;
    CRptr cos() const override;
    CRptr copy() const override;
    double valueof() const override;
    void print() const override;
    void shift(std::size_t dim) override;
    std::string gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const override;

    // The current value as a Python expression over this node's list in generated code.
    std::string valueexpr() const;
    // The node's value from its operands' values a and b.
    static double apply(std::int32_t op, double a, double b);

private:
    CRexpr(std::int32_t op, std::int32_t idx, std::size_t len);
};

// While a Donation lives, an expression node made on this thread over the donated object takes the
// object itself instead of a deep copy. The translation donates operand recurrences that it would
// destroy right after the call, so that nesting operations costs no copy of the nest so far; an
// object that no node took is destroyed with the donation.
class Donation {
public:
    explicit Donation(CRptr object);
    ~Donation();
    Donation(const Donation&) = delete;
    Donation& operator=(const Donation&) = delete;

private:
    CRptr donated;
};

// Shorthands for the expression-node fallback of the rules.
CRptr makeexpr(std::int32_t op, const CRobj& a, const CRobj& b);
CRptr makeexpr(std::int32_t op, const CRobj& a);

}  // namespace ravelin
