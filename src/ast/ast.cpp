#include "ast/ast.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "cr/crexpr.hpp"
#include "cr/crnum.hpp"
#include "cr/crsum.hpp"

namespace ravelin {

const CRnum& minus_one() {
    static const CRnum* const one = new CRnum(-1.0);
    return *one;
}

ASTnode::ASTnode(std::shared_ptr<ASTnode> first, std::shared_ptr<ASTnode> second)
    : left(std::move(first)), right(std::move(second)) {}

// A long chain of nodes would otherwise be destroyed by one nested destructor call per level: the
// operands this node holds last are taken apart here, level by level.
ASTnode::~ASTnode() {
    cr.reset();
    std::vector<std::shared_ptr<ASTnode>> pending;
    if (right) pending.push_back(std::move(right));
    if (left) pending.push_back(std::move(left));
    while (!pending.empty()) {
        std::shared_ptr<ASTnode> node = std::move(pending.back());
        pending.pop_back();
        if (node.use_count() != 1) continue;
        if (node->right) pending.push_back(std::move(node->right));
        if (node->left) pending.push_back(std::move(node->left));
    }
}

void ASTnode::view() const {
    std::vector<const ASTnode*> pending{this};
    while (!pending.empty()) {
        const ASTnode* node = pending.back();
        pending.pop_back();
        node->writeline(std::cout);
        if (node->right) pending.push_back(node->right.get());
        if (node->left) pending.push_back(node->left.get());
    }
    std::cout.flush();
}

NodeClaim::NodeClaim(ASTnode& node) : claimed(node) {
    bool expected = false;
    if (!node.busy.compare_exchange_strong(expected, true))
        throw std::runtime_error("node is busy: another thread is running crinit, creval or crgen on it");
}

NodeClaim::~NodeClaim() { claimed.busy.store(false); }

ASTnum::ASTnum(double v) : value(v) {}

std::unique_ptr<CRobj> ASTnum::crmake() const { return std::make_unique<CRnum>(value); }

void ASTnum::writeline(std::ostream& out) const { out << "astnum(" << value << ")\n"; }

ASTvar::ASTvar(std::size_t idx, double s, double h) : index(idx), start(s), step(h) {}

// An index that does not fit a non-negative 32-bit dimension names no grid dimension; its chain gets
// an index that no dimension matches, so the variable keeps its start value everywhere.
std::unique_ptr<CRobj> ASTvar::crmake() const {
    const std::int32_t dim = index <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                                 ? static_cast<std::int32_t>(index)
                                 : std::numeric_limits<std::int32_t>::min();
    auto chain = std::make_unique<CRsum>(dim, 2);
    chain->operands[0] = std::make_unique<CRnum>(start);
    chain->operands[1] = std::make_unique<CRnum>(step);
    return chain;
}

void ASTvar::writeline(std::ostream& out) const { out << "astvar(" << index << ")\n"; }

ASTbin::ASTbin(bt o, std::shared_ptr<ASTnode> l, std::shared_ptr<ASTnode> r)
    : ASTnode(std::move(l), std::move(r)), op(o) {}

void ASTbin::writeline(std::ostream& out) const { out << "astbin\n"; }

ASTun::ASTun(ut o, std::shared_ptr<ASTnode> child) : ASTnode(std::move(child), nullptr), op(o) {}

void ASTun::writeline(std::ostream& out) const { out << "astun\n"; }

namespace {

constexpr const char* const bnames[] = {"ADD", "SUB", "MUL", "DIV", "POW"};
constexpr const char* const unames[] = {"NEG", "FAC", "EXP", "LN", "SIN", "COS", "TAN", "COT"};

constexpr const char* textof(bt o) { return bnames[static_cast<std::int32_t>(o)]; }
constexpr const char* textof(ut o) { return unames[static_cast<std::int32_t>(o)]; }
constexpr std::size_t arityof(bt) { return 2; }
constexpr std::size_t arityof(ut) { return 1; }

// Whether `member` is `operation` in capitals.
constexpr bool capitalised(const char* member, const char* operation) {
    for (; *member != '\0' || *operation != '\0'; ++member, ++operation)
        if (*member != *operation - 'a' + 'A') return false;
    return true;
}

// The tree operation listed with each expression operation has its name and its number of operands.
#define RAVELIN_TREEOPERATION(name, arity, value, code, tree)                    \
    static_assert(capitalised(textof(tree), #name), "tree operation of " #name); \
    static_assert(arityof(tree) == (arity), "operands of the tree operation of " #name);
RAVELIN_OPERATIONS(RAVELIN_TREEOPERATION)
#undef RAVELIN_TREEOPERATION

template <std::size_t N>
std::invalid_argument norule(const char* type, const char* const (&names)[N], std::int32_t value) {
    const bool member = value >= 0 && static_cast<std::size_t>(value) < N;
    const std::string what = member ? std::string(type) + "." + names[value]
                                    : std::string(type) + "(" + std::to_string(value) + "), which names no operation";
    return std::invalid_argument("crinit: no recurrence rule for " + what);
}

}  // namespace

std::unique_ptr<CRobj> ASTbin::apply(bt o, const CRobj& l, const CRobj& r) {
    switch (o) {
        case bt::ADD: return cradd(l, r);
        case bt::SUB: {
            const CRptr t = r.mul(minus_one());
            return l.index > r.index ? l.add(*t) : t->add(l);
        }
        case bt::MUL: return crmul(l, r);
        case bt::DIV: {
            // Two constants whose divisor has no normal reciprocal (a subnormal, or one above 2^1022)
            // divide directly: the product with the reciprocal would be an infinity or lose digits.
            if (l.isnumber() && r.isnumber()) {
                const double divisor = r.valueof();
                if (std::isfinite(divisor) && divisor != 0.0 && !std::isnormal(1.0 / divisor))
                    return std::make_unique<CRnum>(l.valueof() / divisor);
            }
            const CRptr t = r.pow(minus_one());
            return l.index > r.index ? l.mul(*t) : t->mul(l);
        }
        case bt::POW: return l.pow(r);
    }
    throw norule("bt", bnames, static_cast<std::int32_t>(o));
}

std::unique_ptr<CRobj> ASTun::apply(ut o, const CRobj& c) {
    switch (o) {
        case ut::EXP: return c.exp();
        case ut::LN: return c.ln();
        case ut::SIN: return c.sin();
        case ut::COS: return c.cos();
        default: break;
    }
    throw norule("ut", unames, static_cast<std::int32_t>(o));
}

namespace {

// Translates a tree bottom-up without recursion. Each distinct node is translated once, however many
// parents share it, and its recurrence is kept only until its last parent has used it.
class Translation {
public:
    // Orders the distinct nodes of the tree, each after its operands, counts how often each is used,
    // and measures the depth, without recursion.
    explicit Translation(const ASTnode& tree) : root(tree) {
        std::vector<std::pair<const ASTnode*, bool>> stack{{&root, false}};
        while (!stack.empty()) {
            const auto [node, expanded] = stack.back();
            stack.pop_back();
            Entry& entry = entries[node];
            if (!expanded) {
                if (entry.open || entry.done) continue;
                entry.open = true;
                stack.push_back({node, true});
                if (node->right) stack.push_back({node->right.get(), false});
                if (node->left) stack.push_back({node->left.get(), false});
                continue;
            }
            std::size_t below = 0;
            for (const ASTnode* op : {node->left.get(), node->right.get()}) {
                if (op == nullptr) continue;
                Entry& operand = entries[op];
                ++operand.uses;
                below = std::max(below, operand.depth);
            }
            entry.depth = below + 1;
            entry.done = true;
            if (entry.depth > maxtreedepth)
                throw std::invalid_argument("crinit: the tree is deeper than " + std::to_string(maxtreedepth) +
                                            " levels");
            order.push_back(node);
        }
    }

    std::size_t depth() const { return entries.at(&root).depth; }

    // Translates every distinct node once, bottom-up; a recurrence is kept only until its last parent
    // has used it, and that last use hands it over rather than copying it.
    CRptr build() {
        const std::size_t madebefore = CRobj::made();
        for (const ASTnode* node : order) {
            if (CRobj::made() - madebefore > maxtranslation)
                throw std::invalid_argument("crinit: the recurrence grows past " + std::to_string(maxtranslation) +
                                            " objects; the expression is too large to translate");
            CRptr cr;
            {
                const bool shared = node->left == node->right;
                std::vector<std::unique_ptr<Donation>> donated;
                auto operand = [&](const ASTnode* op) -> const CRobj& {
                    if (op == nullptr) throw std::invalid_argument("crinit: an operation node has no operand");
                    Entry& entry = entries.at(op);
                    const CRobj& object = *entry.cr;
                    if (!shared && entry.uses == 1) donated.push_back(std::make_unique<Donation>(std::move(entry.cr)));
                    return object;
                };
                if (const auto* bin = dynamic_cast<const ASTbin*>(node)) {
                    const CRobj& l = operand(node->left.get());
                    const CRobj& r = operand(node->right.get());
                    cr = ASTbin::apply(bin->op, l, r);
                } else if (const auto* un = dynamic_cast<const ASTun*>(node)) {
                    cr = ASTun::apply(un->op, operand(node->left.get()));
                } else {
                    cr = node->crmake();
                }
            }
            for (const ASTnode* op : {node->left.get(), node->right.get()}) {
                if (op == nullptr) continue;
                auto it = entries.find(op);
                if (--it->second.uses == 0) entries.erase(it);
            }
            entries.at(node).cr = std::move(cr);
        }
        return std::move(entries.at(&root).cr);
    }

private:
    struct Entry {
        bool open = false;
        bool done = false;
        std::size_t uses = 0;
        std::size_t depth = 0;
        CRptr cr;
    };
    const ASTnode& root;
    std::unordered_map<const ASTnode*, Entry> entries;
    std::vector<const ASTnode*> order;  // every distinct node after its operands
};

std::size_t gridpoints(const std::vector<std::size_t>& extents) {
    if (std::find(extents.begin(), extents.end(), std::size_t{0}) != extents.end()) return 0;
    std::size_t n = 1;
    for (const std::size_t extent : extents)
        if (__builtin_mul_overflow(n, extent, &n))
            throw std::length_error("crinit: the grid has more points than a 64-bit count can hold");
    return n;
}

}  // namespace

std::unique_ptr<CRobj> ASTbin::crmake() const { return Translation(*this).build(); }

CRptr translate(const ASTnode& root) {
    CRptr cr = Translation(root).build();
    cr->initialize();
    return cr;
}

std::size_t treedepth(const ASTnode& root) { return Translation(root).depth(); }
std::unique_ptr<CRobj> ASTun::crmake() const { return Translation(*this).build(); }

// Everything is built aside and put in place only when nothing can fail any more, so a failed
// crinit leaves the node as it was.
void ASTnode::crinit(std::vector<std::size_t> newparams) {
    NodeClaim claim(*this);
    const std::size_t points = gridpoints(newparams);
    std::vector<double> newresults;
    if (points > newresults.max_size()) throw std::length_error("cannot create std::vector larger than max_size()");
    // A grid is only of use if creval can hand its values back; refusing one that cannot fit in the
    // memory still free is prompt, where filling it would end in the system's out-of-memory killer.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pagesize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pagesize > 0 &&
        points / static_cast<std::size_t>(pagesize) > static_cast<std::size_t>(pages) / bytesperpoint)
        throw std::bad_alloc();
    Translation translation(*this);
    CRptr newcr;
    withstackfor(translation.depth(), [&] {
        newcr = translation.build();
        newcr->initialize();
    });
    newresults.assign(points, 0.0);
    params = std::move(newparams);
    cr = std::move(newcr);
    results = std::move(newresults);
    depth = translation.depth();
}

namespace {

struct StackJob {
    const std::function<void()>* work;
    std::exception_ptr error;
};

void* runjob(void* argument) {
    auto* job = static_cast<StackJob*>(argument);
    try {
        (*job->work)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void withstackfor(std::size_t depth, const std::function<void()>& work) {
    if (depth <= shallowdepth) {
        work();
        return;
    }
    // Room for the deepest frames (builds with sanitizers make them several times larger).
    const std::size_t stacksize = (std::size_t{16} << 20) + depth * (std::size_t{8} << 10);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) throw std::bad_alloc();
    StackJob job{&work, nullptr};
    pthread_t thread;
    const int started = pthread_attr_setstacksize(&attributes, stacksize) == 0
                            ? pthread_create(&thread, &attributes, &runjob, &job)
                            : -1;
    pthread_attr_destroy(&attributes);
    if (started != 0) throw std::bad_alloc();
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace ravelin
