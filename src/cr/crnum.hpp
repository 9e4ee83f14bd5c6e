// The constant of the algebra.
#pragma once

#include "cr/crobj.hpp"

namespace ravelin {

// A leaf with index -1 and no operands, so cradd and crmul hand the call to an operand of higher
// index. Unlike the chains, whose valueof gives 0 until initialize has run, it reports its value
// at once, and shift leaves it unchanged.
class CRnum final : public CRobj {
public:
    double value;

    explicit CRnum(double v);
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
    bool isnumber() const override;
    void print() const override;
    void shift(std::size_t dim) override;
    std::string gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const override;
};

}  // namespace ravelin
