// Coefficient arithmetic of the chain rules. While every coefficient involved is a constant the rules
// work in plain doubles, operation for operation as written; once one is a chain of a lower dimension
// they combine coefficients with the algebra itself, so the result is right at every grid point.
#pragma once

#include <cstddef>
#include <vector>

#include "cr/crobj.hpp"

namespace ravelin {

class Coef {
public:
    explicit Coef(double v) : num(v) {}
    // A coefficient of an existing chain: its value when constant, else a reference to it.
    static Coef of(const CRobj& x);
    // Takes ownership of an algebra result.
    explicit Coef(CRptr x);

    bool isconstant() const { return ref == nullptr; }
    double value() const { return num; }
    // The coefficient as a new object for the caller to own.
    CRptr release() const;

    friend Coef operator+(const Coef& a, const Coef& b);
    friend Coef operator*(const Coef& a, const Coef& b);
    // base raised to e; the base receives the call.
    friend Coef pow(const Coef& base, const Coef& e);
    Coef exp() const;
    Coef ln() const;
    Coef sin() const;
    Coef cos() const;

private:
    Coef() = default;
    // The coefficient as an object; a constant is materialised in `scratch`.
    const CRobj& object(std::unique_ptr<CRobj>& scratch) const;

    double num = 0.0;
    const CRobj* ref = nullptr;
    CRptr own;
};

Coef operator+(const Coef& a, const Coef& b);
Coef operator*(const Coef& a, const Coef& b);
Coef pow(const Coef& base, const Coef& e);

// C(p, q) as a running product in doubles: for h = 1 .. q multiply by ((p - q) + h) / h.
double binomial(std::size_t p, std::size_t q);

// Binomials of one rule, each computed once by binomial().
class Binomials {
public:
    double operator()(std::size_t p, std::size_t q);

private:
    std::vector<std::vector<double>> rows;
};

// True when x is a constant whose value is a whole number (NaN and infinities are not).
bool iswholeconstant(const CRobj& x);
// True when x may be an infinity or NaN at some grid points while finite at others: a non-finite
// constant, or an expression node (a logarithm of zero, a division by zero). Scaling every coefficient
// of a chain by such a factor turns 0 * inf and inf - inf into NaN where the product is an infinity.
bool canbeinfinite(const CRobj& x);
// True when x is known to be positive and finite at every grid point: a positive finite constant, or
// a product chain of such coefficients.
bool ispositive(const CRobj& x);

}  // namespace ravelin
