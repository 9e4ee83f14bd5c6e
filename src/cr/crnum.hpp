// The constant of the algebra.
#pragma once

#include "cr/crobj.hpp"
#include "cr/tape.hpp"

namespace ravelin {

class CRnum final : public CRobj {
public:
    double value;
    // Its entry on the tape of the translation that made it, or -1 when it depends on no input.
    std::int32_t tapeid;

    explicit CRnum(double v, std::int32_t id = -1);
    Traced traced() const { return {value, tapeid}; }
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
    std::string gencode(std::size_t parentid, std::size_t dim, std::int32_t slot,
                        std::string indent) const override;
};

// The value of a constant with its tape entry; x must be a constant (isnumber()).
Traced tracedof(const CRobj& x);

}  // namespace ravelin
