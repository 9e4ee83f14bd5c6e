// Expression tree nodes: the tree a Python program builds, and the evaluation state of a root.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cr/crnum.hpp"
#include "cr/crobj.hpp"

namespace ravelin {

enum class bt : std::int32_t { ADD = 0, SUB = 1, MUL = 2, DIV = 3, POW = 4 };
enum class ut : std::int32_t { NEG = 0, FAC = 1, EXP = 2, LN = 3, SIN = 4, COS = 5, TAN = 6, COT = 7 };

// Deepest tree crinit accepts. The recurrence built from a tree is about as deep as the tree, and its
// copy, initialisation and per-point steps recurse once per level.
inline constexpr std::size_t maxtreedepth = 20000;
// Trees deeper than this are translated, evaluated and generated on a thread of their own whose stack
// has room for them, whatever stack the calling thread has.
inline constexpr std::size_t shallowdepth = 1000;
// Memory one grid point takes from crinit to the list creval returns: the result buffer, the copy
// handed back, and a Python float with its place in the list.
inline constexpr std::size_t bytesperpoint = 48;
// Most recurrence objects one translation may make. Expression nodes hold copies of their operands,
// so a deep nest of operations without a closed recurrence costs time quadratic in its depth.
inline constexpr std::size_t maxtranslation = 5000000;

class ASTnode {
public:
    std::shared_ptr<ASTnode> left;
    std::shared_ptr<ASTnode> right;
    std::vector<double> results;
    std::vector<std::size_t> params;
    std::unique_ptr<CRobj> cr;

    virtual ~ASTnode();
    virtual std::unique_ptr<CRobj> crmake() const = 0;
    // Lists the subtree in pre-order, one line per node, to std::cout; flushes before returning.
    virtual void view() const;

    void crinit(std::vector<std::size_t> newparams);
    std::vector<double> creval();
    std::string crgen();

    ASTnode() = default;
    ASTnode(const ASTnode&) = delete;
    ASTnode& operator=(const ASTnode&) = delete;

protected:
    ASTnode(std::shared_ptr<ASTnode> first, std::shared_ptr<ASTnode> second);
    // This node's own line of the listing, newline included.
    virtual void writeline(std::ostream& out) const = 0;

private:
    // Set while crinit, creval or crgen works on this node's evaluation state.
    std::atomic<bool> busy{false};
    // Depth of the tree the recurrence in `cr` was built from.
    std::size_t depth = 0;
    friend class NodeClaim;
};

class ASTnum : public ASTnode {
public:
    double value;
    explicit ASTnum(double v);
    std::unique_ptr<CRobj> crmake() const override;

protected:
    void writeline(std::ostream& out) const override;
};

class ASTvar : public ASTnode {
public:
    std::size_t index;
    double start;
    double step;
    ASTvar(std::size_t idx, double s, double h);
    std::unique_ptr<CRobj> crmake() const override;

protected:
    void writeline(std::ostream& out) const override;
};

class ASTbin : public ASTnode {
public:
    bt op;
    ASTbin(bt o, std::shared_ptr<ASTnode> l, std::shared_ptr<ASTnode> r);
    std::unique_ptr<CRobj> crmake() const override;
    // The rule of `o` on the operands' recurrences; std::invalid_argument when `o` has none.
    static std::unique_ptr<CRobj> apply(bt o, const CRobj& l, const CRobj& r);

protected:
    void writeline(std::ostream& out) const override;
};

class ASTun : public ASTnode {
public:
    ut op;
    ASTun(ut o, std::shared_ptr<ASTnode> child);
    std::unique_ptr<CRobj> crmake() const override;
    static std::unique_ptr<CRobj> apply(ut o, const CRobj& c);

protected:
    void writeline(std::ostream& out) const override;
};

// Holds a node's evaluation state for one call, refusing a second call while another one runs.
class NodeClaim {
public:
    explicit NodeClaim(ASTnode& node);
    ~NodeClaim();
    NodeClaim(const NodeClaim&) = delete;
    NodeClaim& operator=(const NodeClaim&) = delete;

private:
    ASTnode& claimed;
};

// Runs `work` on the calling thread, or, for a tree deeper than shallowdepth, on a thread with a stack
// large enough for it while the caller waits; an exception of `work` is rethrown here.
void withstackfor(std::size_t depth, const std::function<void()>& work);

// The recurrence of the tree below `root`, initialised; std::invalid_argument when the tree has no
// recurrence or is too deep or too large. Deep trees need the stack room that withstackfor gives.
CRptr translate(const ASTnode& root);
// The depth of the tree below `root` (std::invalid_argument past maxtreedepth).
std::size_t treedepth(const ASTnode& root);

// The constant -1 used by the subtraction and division rules; only ever an argument, never a receiver.
// Made on first use and never destroyed, so that no destructor of it runs at exit while another thread
// may still be translating.
const CRnum& minus_one();

}  // namespace ravelin
