/*
 * Rebuilds an expression so that its variables become leaves that look up the seed point when they
 * are translated, not when the tree is built. seedtree() makes the new tree from the operands up;
 * translating it calls the leaves' crmake, which reads the thread's seedcoords. A SeedPoint must
 * therefore be alive on the translating thread, and one rebuilt tree serves any number of seed
 * points.
 */
#include "grid/seedtree.hpp"

#include <algorithm>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "cr/crnum.hpp"
#include "cr/crsum.hpp"
#include "cr/tape.hpp"

namespace ravelin::grid {

namespace {

thread_local const double* seedcoords = nullptr;

// The value is tagged with its axis as a tape input, so a recorded translation can be replayed
// with other coordinates. seedcoords is read unchecked and starts out null, so a SeedPoint must
// have set it.
CRptr coordinate(std::size_t axis) {
    const double c = seedcoords[axis];
    return std::make_unique<CRnum>(c, tapeinput(axis, c));
}

// An axis before the fastest walked one: its coordinate at the seed point.
class SeedCoordinate final : public ASTnode {
public:
    explicit SeedCoordinate(std::size_t a) : axis(a) {}
    CRptr crmake() const override { return coordinate(axis); }

protected:
    void writeline(std::ostream& out) const override { out << "seedcoordinate(" << axis << ")\n"; }

private:
    std::size_t axis;
};

// The fastest walked axis: {{c, +, h}_lane, +, lanes * h}_fast from the seed point's coordinate c.
class SeedLanes final : public ASTnode {
public:
    SeedLanes(std::size_t a, double h) : axis(a), step(h) {}
    CRptr crmake() const override {
        auto lane = std::make_unique<CRsum>(lanedim, 2);
        lane->operands[0] = coordinate(axis);
        lane->operands[1] = std::make_unique<CRnum>(step);
        auto fast = std::make_unique<CRsum>(fastdim, 2);
        fast->operands[0] = std::move(lane);
        // With c = 1 and h = 0.5, lane 3 starts at 2.5 and each fast step adds 4. lanes is a power
        // of two, so the product is exact unless it overflows.
        fast->operands[1] = std::make_unique<CRnum>(step * static_cast<double>(lanes));
        fast->simplify();
        return fast;
    }

protected:
    void writeline(std::ostream& out) const override { out << "seedlanes(" << axis << ")\n"; }

private:
    std::size_t axis;
    double step;
};

// The distinct nodes below `root`, each after its operands, without recursion.
std::vector<const ASTnode*> postorder(const ASTnode& root) {
    std::vector<const ASTnode*> order;
    std::unordered_map<const ASTnode*, bool> seen;
    std::vector<std::pair<const ASTnode*, bool>> stack{{&root, false}};
    while (!stack.empty()) {
        const auto [node, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            order.push_back(node);
            continue;
        }
        // A node is marked when first met, so a shared subtree enters the order once and stays
        // shared in the rebuilt tree.
        if (!seen.emplace(node, true).second) continue;
        stack.push_back({node, true});
        if (node->right) stack.push_back({node->right.get(), false});
        if (node->left) stack.push_back({node->left.get(), false});
    }
    return order;
}

}  // namespace

// The former pointer is kept so that SeedPoints can nest; they must end in reverse order.
SeedPoint::SeedPoint(const double* coords) : previous(seedcoords) { seedcoords = coords; }
SeedPoint::~SeedPoint() { seedcoords = previous; }

SeedTree seedtree(const std::shared_ptr<ASTnode>& root, const std::vector<double>& steps) {
    const std::size_t naxes = steps.size();
    treedepth(*root);  // refuses a tree too deep to translate before anything is built
    const std::vector<const ASTnode*> order = postorder(*root);
    // One past the highest axis used, or 0 when there is none: with three axes and only axis 1 in
    // the expression it is 2.
    std::size_t walked = 0;
    for (const ASTnode* node : order)
        if (const auto* var = dynamic_cast<const ASTvar*>(node); var != nullptr && var->index < naxes)
            walked = std::max(walked, var->index + 1);

    std::unordered_map<const ASTnode*, std::shared_ptr<ASTnode>> rebuilt;
    for (const ASTnode* node : order) {
        std::shared_ptr<ASTnode> copy;
        if (const auto* var = dynamic_cast<const ASTvar*>(node)) {
            // walked is at most naxes, so a match here also proves the index is in range for
            // steps.
            if (var->index + 1 == walked)
                copy = std::make_shared<SeedLanes>(var->index, steps[var->index]);
            else if (var->index < naxes)
                copy = std::make_shared<SeedCoordinate>(var->index);
            else
                copy = std::make_shared<ASTnum>(var->start);
        } else if (const auto* num = dynamic_cast<const ASTnum*>(node)) {
            copy = std::make_shared<ASTnum>(num->value);
        } else if (const auto* bin = dynamic_cast<const ASTbin*>(node)) {
            // Postorder has already put both operands into rebuilt, so at() finds them.
            copy = std::make_shared<ASTbin>(bin->op, rebuilt.at(node->left.get()), rebuilt.at(node->right.get()));
        } else if (const auto* un = dynamic_cast<const ASTun*>(node)) {
            copy = std::make_shared<ASTun>(un->op, rebuilt.at(node->left.get()));
        } else {
            throw std::invalid_argument("the tree holds a node of unknown kind");
        }
        rebuilt.emplace(node, std::move(copy));
    }
    return {rebuilt.at(root.get()), walked};
}

}  // namespace ravelin::grid
