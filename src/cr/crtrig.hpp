// The sine or cosine of an additive chain, held as pairs (sin a[j], cos a[j]) that turn by angle
// addition along one grid dimension.
#pragma once

#include "cr/crexpr.hpp"
#include "cr/crobj.hpp"

namespace ravelin {

// Chain types share the numbering of the expression operations: sine and cosine are the numbers of
// sin and cos, tangent and cotangent follow the last operation.
enum : std::int32_t { trigsine = opsin, trigcosine = opcos, trigtangent = opcount, trigcotangent = opcount + 1 };
static_assert(trigsine == 5 && trigcosine == 6 && trigtangent == 7 && trigcotangent == 8, "chain types");
// No rule makes tangent or cotangent chains (TAN and COT have none): only valueof, print and gencode read them.

class CRtrig final : public CRobj {
public:
    std::int32_t trigtype;
    std::int64_t trigdim;

    CRtrig(std::int32_t type, std::int32_t dim, std::size_t len);
    CRptr add(const CRobj& other) const override;
    CRptr mul(const CRobj& other) const override;
    CRptr pow(const CRobj& other) const override;
    CRptr exp() const override;
    CRptr ln() const override;
    CRptr sin() const override;
    CRptr cos() const override;
    void simplify() override;
    CRptr copy() const override;
    double initialize() override;
    double valueof() const override;
    void print() const override;
    void shift(std::size_t dim) override;
    std::string gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const override;

    // The current value as a Python expression over this chain's list in generated code.
    std::string valueexpr() const;
    // Number of (sine, cosine) pairs.
    std::size_t pairs() const { return length / 2; }

    // The own step on the fast values of h pairs, sines first: pair j turns by the angle of pair j + 1.
    static void step(double* v, std::size_t h) {
        double* s = v;
        double* c = v + h;
        for (std::size_t j = 0; j + 1 < h; ++j) {
            const double sj = s[j];
            const double cj = c[j];
            s[j] = sj * c[j + 1] + cj * s[j + 1];
            c[j] = cj * c[j + 1] - sj * s[j + 1];
        }
    }
};

}  // namespace ravelin
