// The abstract chain of recurrences: fields shared by every class, the seventeen virtual operations,
// and the receiver rule that every caller of add and mul keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravelin {

class CRobj;
using CRptr = std::unique_ptr<CRobj>;

class CRobj {
public:
    std::vector<CRptr> operands;
    std::vector<double> fastvalues;
    std::vector<double> varindices;
    std::vector<bool> constflags;
    std::size_t length = 0;
    bool initialized = false;
    std::size_t idcounter = 0;
    std::int32_t id = 0;
    std::int32_t index = -1;
    std::string name = "A";

    // The grid dimensions this object depends on, worked out by initialize: bit d of dimmask for
    // d < 64, the rest in increasing order in highdims.
    std::uint64_t dimmask = 0;
    std::vector<std::size_t> highdims;

    virtual ~CRobj();
    virtual CRptr add(const CRobj& other) const = 0;
    virtual CRptr mul(const CRobj& other) const = 0;
    virtual CRptr pow(const CRobj& other) const = 0;
    virtual CRptr exp() const = 0;
    virtual CRptr ln() const = 0;
    virtual CRptr sin() const = 0;
    virtual CRptr cos() const = 0;
    virtual void simplify();
    virtual CRptr copy() const = 0;
    virtual double initialize();
    virtual double valueof() const;
    virtual bool isnumber() const;
    virtual void print() const = 0;
    virtual void shift(std::size_t dim);
    virtual std::string gencode(std::size_t parentid, std::size_t dim, std::int32_t slot, std::string indent) const = 0;

    // Puts this object and everything below it in the run-time state of `source`, an initialised tree
    // of the same structure (a copy of this one, or the tree this one was copied from). The same as
    // taking a fresh copy of `source`, without allocating.
    void restorefrom(const CRobj& source);

    // How many objects this thread has made so far; the translation bounds its work with it.
    static std::size_t made();

    bool dependson(std::size_t dim) const {
        if (dim < 64) return (dimmask >> dim) & 1U;
        return dependsonhigh(dim);
    }

    // True when the own dimension `own` is `dim`: a non-negative index equal to it.
    static bool owndim(std::int64_t own, std::size_t dim) { return own >= 0 && static_cast<std::uint64_t>(own) == dim; }

    // This object's list name in generated code.
    std::string listname() const { return name + std::to_string(id); }

    CRobj(const CRobj&) = delete;
    CRobj& operator=(const CRobj&) = delete;

protected:
    CRobj(std::int32_t idx, std::size_t len);

    // The pass-on step: advance the operands that depend on `dim` and take their new values.
    void passon(std::size_t dim);
    // Copies of every operand, in order, into `target` (whose places are already made), then the
    // run-time state when this object is initialised.
    void copyinto(CRobj& target) const;
    // The common preparation of every class but the constant; `own` is the own dimension or -1.
    double prepare(std::int64_t own);
    // The text form "label[v](operands)", with v the current value.
    void printchain(const char* label) const;
    // Removes the trailing coefficients that are constants equal to `unit`, never the first one.
    void droptrailing(double unit);
    // The update code of the non-constant operands for `dim`, in operand order.
    std::string operandcode(std::size_t dim, const std::string& indent) const;
    // `text`, followed, when it is not empty and this object has a parent, by the line that copies
    // `valueexpr` into the parent's list at `slot`.
    std::string propagate(std::string text, std::size_t parentid, std::int32_t slot, const std::string& indent,
                          const std::string& valueexpr) const;
    // The own update of an additive ("+=") or multiplicative ("*=") chain.
    std::string chainupdate(const std::string& indent, const char* op) const;

private:
    bool dependsonhigh(std::size_t dim) const;
};

// a + b and a * b computed by the operand of higher index; on equal indices b receives the call.
CRptr cradd(const CRobj& a, const CRobj& b);
CRptr crmul(const CRobj& a, const CRobj& b);

// Longest chain the algebra builds by repeated multiplication; a power that would make a longer one
// (or a nest of chains with more coefficients in all) stays an expression node.
inline constexpr std::size_t maxchainterms = 512;

}  // namespace ravelin
