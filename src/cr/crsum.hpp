// The additive chain {a[0], +, a[1], +, ...} along one grid dimension.
#pragma once

#include "cr/crobj.hpp"

namespace ravelin {

class CRsum final : public CRobj {
public:
    CRsum(std::int32_t dim, std::size_t len);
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
    void print() const override;
    void shift(std::size_t dim) override;
    std::string gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const override;

    // The own step on the fast values of an n-coefficient chain: v[j] += v[j + 1], j increasing.
    static void step(double* v, std::size_t n) {
        for (std::size_t j = 0; j + 1 < n; ++j) v[j] += v[j + 1];
    }
};

}  // namespace ravelin
