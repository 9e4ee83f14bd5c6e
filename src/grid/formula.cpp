#include "grid/formula.hpp"

#include "grid/pointwise.hpp"
#include "grid/products.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace ravelin::grid {

namespace {

struct OperationInfo {
    const char* name;
    int arity;
    const char* form;
};

constexpr OperationInfo operationinfo[] = {
#define RAVELIN_GRID_INFO(name, arity, form, value) {#name, arity, #form},
    RAVELIN_GRID_OPERATIONS(RAVELIN_GRID_INFO)
#undef RAVELIN_GRID_INFO
};

// Turns a form known only at run time into the template argument that power needs.
double powered(PowerForm form, double a, double b) {
    switch (form) {
        case PowerForm::reciprocal: return power<PowerForm::reciprocal, false>(a, b);
        case PowerForm::half: return power<PowerForm::half, false>(a, b);
        case PowerForm::square: return power<PowerForm::square, false>(a, b);
        case PowerForm::cube: return power<PowerForm::cube, false>(a, b);
        case PowerForm::fourth: return power<PowerForm::fourth, false>(a, b);
        case PowerForm::general: break;
    }
    return power<PowerForm::general, false>(a, b);
}

}  // namespace

const char* nameof(Operation op) { return operationinfo[static_cast<std::size_t>(op)].name; }
int arityof(Operation op) { return operationinfo[static_cast<std::size_t>(op)].arity; }
const char* formof(Operation op) { return operationinfo[static_cast<std::size_t>(op)].form; }

// The comparisons are exact: 2.0 gives square, while 2.0000001 or NaN falls through to general.
PowerForm powerform(double exponent) {
    if (exponent == -1.0) return PowerForm::reciprocal;
    if (exponent == 0.5) return PowerForm::half;
    if (exponent == 2.0) return PowerForm::square;
    if (exponent == 3.0) return PowerForm::cube;
    if (exponent == 4.0) return PowerForm::fourth;
    return PowerForm::general;
}

double applyscalar(Operation op, PowerForm form, double a, double b, double c) {
    // Power is taken out first because its table value is std::pow whatever the form, which would
    // bypass the chosen form.
    if (op == Operation::power) return powered(form, a, b);
    switch (op) {
// The table's value expressions are pasted in here and refer to a, b and c, so the parameters must
// keep those names.
#define RAVELIN_GRID_VALUE(name, arity, form, value) \
    case Operation::name: return value;
        RAVELIN_GRID_OPERATIONS(RAVELIN_GRID_VALUE)
#undef RAVELIN_GRID_VALUE
    }
    return NAN;
}

namespace {

// The fastest axis an array operand varies along.
std::size_t fastestof(const std::vector<bool>& varies) {
    std::size_t d = varies.size() - 1;
    while (!varies[d]) --d;  // it varies along some axis (checked first)
    return d;
}

}  // namespace

Formula::Formula(const std::vector<Record>& records, std::size_t naxes, const std::vector<std::vector<bool>>& arrays,
                 std::vector<std::int32_t> outputs)
    : wanted(std::move(outputs)) {
    if (records.empty()) throw std::invalid_argument("the expression has no records");
    for (const std::vector<bool>& varies : arrays)
        if (varies.size() != naxes || std::find(varies.begin(), varies.end(), true) == varies.end())
            throw std::invalid_argument("an array operand must vary along some of the grid's axes, and name each");
    const auto count = static_cast<std::int32_t>(records.size());
    if (wanted.empty()) wanted.push_back(count - 1);
    for (const std::int32_t o : wanted)
        if (o < 0 || o >= count) throw std::invalid_argument("an output is not a record");
    if (std::find(wanted.begin(), wanted.end(), count - 1) == wanted.end())
        throw std::invalid_argument("the last record is not an output");
    // The fastest axis any record uses decides which nodes vary along a row.
    for (const Record& r : records) {
        if (r.op != Operation::axis && r.op != Operation::array) continue;
        const double limit = static_cast<double>(r.op == Operation::axis ? naxes : arrays.size());
        if (!(r.value >= 0.0 && r.value < limit) || r.value != std::floor(r.value))
            throw std::invalid_argument(r.op == Operation::axis ? "an axis record names no axis of the grid"
                                                                : "an array record names no array operand");
        const auto index = static_cast<std::size_t>(r.value);
        walkedaxes = std::max(walkedaxes, (r.op == Operation::axis ? index : fastestof(arrays[index])) + 1);
    }
    std::vector<std::int32_t> lastuse(records.size(), -1);
    for (std::int32_t k = 0; k < count; ++k) {
        const Record& r = records[static_cast<std::size_t>(k)];
        const int arity = arityof(r.op);
        for (int operand = 0; operand < 3; ++operand) {
            const std::int32_t o = operand == 0 ? r.a : operand == 1 ? r.b : r.c;
            if (operand >= arity) {
                if (o != -1) throw std::invalid_argument(std::string("too many operands for ") + nameof(r.op));
                continue;
            }
            if (o < 0 || o >= k) throw std::invalid_argument("an operand is not an earlier record");
            lastuse[static_cast<std::size_t>(o)] = k;
        }
    }
    // An output is read after the block's last record.
    for (const std::int32_t o : wanted) lastuse[static_cast<std::size_t>(o)] = count;

    list.reserve(records.size());
    std::vector<std::int32_t> freestreams;
    bool readsarrays = false;  // an array record came before
    for (std::int32_t k = 0; k < count; ++k) {
        const Record& r = records[static_cast<std::size_t>(k)];
        Node node;
        node.op = r.op;
        node.a = r.a;
        node.b = r.b;
        node.c = r.c;
        const Node* a = r.a >= 0 ? &list[static_cast<std::size_t>(r.a)] : nullptr;
        const Node* b = r.b >= 0 ? &list[static_cast<std::size_t>(r.b)] : nullptr;
        const Node* c = r.c >= 0 ? &list[static_cast<std::size_t>(r.c)] : nullptr;
        if (r.op == Operation::constant) {
            node.value = r.value;
        } else if (r.op == Operation::axis) {
            node.axis = static_cast<std::size_t>(r.value);
            node.varies = node.axis + 1 == walkedaxes ? Varies::perpoint : Varies::perrow;
            node.fastonly = node.varies == Varies::perpoint;
        } else if (r.op == Operation::array) {
            node.axis = static_cast<std::size_t>(r.value);
            const std::vector<bool>& varies = arrays[node.axis];
            const std::size_t fastest = fastestof(varies);
            node.varies = fastest + 1 == walkedaxes ? Varies::perpoint : Varies::perrow;
            node.fromarrays = node.varies == Varies::perpoint;
            node.fastonly = node.varies == Varies::perpoint &&
                            std::find(varies.begin(), varies.begin() + static_cast<std::ptrdiff_t>(fastest), true) ==
                                varies.begin() + static_cast<std::ptrdiff_t>(fastest);
        } else {
            auto varies = [](const Node* x) { return x != nullptr ? x->varies : Varies::never; };
            node.varies = std::max({varies(a), varies(b), varies(c)});
            auto alongfast = [](const Node* x) { return x == nullptr || x->varies == Varies::never || x->fastonly; };
            node.fastonly = node.varies == Varies::perpoint && alongfast(a) && alongfast(b) && alongfast(c);
            auto fromarrays = [](const Node* x) { return x != nullptr && x->fromarrays; };
            node.fromarrays = fromarrays(a) || fromarrays(b) || fromarrays(c);
            if (r.op == Operation::power && b->varies == Varies::never) node.form = powerform(b->value);
            auto value = [](const Node* x) { return x != nullptr ? x->value : 0.0; };
            if (node.varies == Varies::never) node.value = applyscalar(r.op, node.form, a->value, value(b), value(c));
        }
        if (node.varies == Varies::perrow) node.slot = static_cast<std::int32_t>(scalarslots++);
        readsarrays = readsarrays || r.op == Operation::array;
        if (node.varies == Varies::perpoint) {
            // The fast axis's stream is filled before a block's nodes run: never one that an earlier node
            // (only an array's, or one reading an array, can come before it) wrote.
            if (!freestreams.empty() && !(node.op == Operation::axis && readsarrays)) {
                node.slot = freestreams.back();
                freestreams.pop_back();
            } else {
                node.slot = static_cast<std::int32_t>(streamslots++);
            }
        }
        // An operand's stream is reused once its last reader has run (never by that reader itself, which
        // may read its operand again after writing).
        for (const std::int32_t o : {r.a, r.b == r.a ? -1 : r.b, r.c == r.a || r.c == r.b ? -1 : r.c}) {
            if (o < 0) continue;
            const Node& operand = list[static_cast<std::size_t>(o)];
            if (operand.varies == Varies::perpoint && lastuse[static_cast<std::size_t>(o)] == k)
                freestreams.push_back(operand.slot);
        }
        list.push_back(node);
    }
    guardbranches();
    linkchains();
    for (std::size_t k = 0; k < list.size(); ++k)
        if (list[k].varies == Varies::perpoint) pointlist.push_back(static_cast<std::int32_t>(k));
    planchains();
}

void Formula::planchains() {
    for (std::size_t p = 0; p < pointlist.size(); ++p) {
        if (!list[static_cast<std::size_t>(pointlist[p])].links) continue;
        // The chain's nodes, those computed point by point from p on, up to one that does not link.
        Chain chain;
        chain.first = p;
        chain.link = linklist.size();
        for (;; ++p) {
            ++chain.members;
            if (!list[static_cast<std::size_t>(pointlist[p])].links || chain.members == longestchain) break;
        }
        const std::int32_t* const members = pointlist.data() + chain.first;
        chain.end = members[chain.members - 1];
        ChainLink links[longestchain];
        std::int32_t branchnode[longestchain];  // each link's first member
        for (std::size_t j = 0; j < chain.members; ++j) {
            const Node& x = list[static_cast<std::size_t>(members[j])];
            branchnode[chain.links] = members[j];
            ChainLink& link = links[chain.links++];
            auto source = [&](std::int32_t o, int operand) {
                if (o < 0) return;
                const Node& value = list[static_cast<std::size_t>(o)];
                if (j > 0 && o == members[j - 1]) {
                    link.sources[operand] = Source::carried;
                } else if (value.varies == Varies::perpoint) {
                    link.sources[operand] = Source::stream;
                    link.operands[operand] = o;
                } else if (value.varies == Varies::perrow) {
                    link.operands[operand] = o;
                } else {
                    link.values[operand] = value.value;
                }
            };
            source(x.a, 0);
            source(x.b, 1);
            if (x.op == Operation::where) {
                source(x.c, 2);
                link.kind = selectkind(link.sources[0], link.sources[1], link.sources[2]);
                chain.selects = true;
                // Its branch: the links before it whose nodes it guards, when they are in this piece.
                const auto self = members[j];
                std::size_t first = chain.links - 1;
                while (first > 0 && list[static_cast<std::size_t>(branchnode[first - 1])].guard == self) --first;
                if (first < chain.links - 1) links[first].skipto = static_cast<std::uint8_t>(chain.links - 1);
                continue;
            }
            link.kind = linkkind(heldof(x.op, x.form), link.sources[0], link.sources[1]);
            // A product read by the next member's sum or difference with another operand: the two are one
            // link.
            if (x.op != Operation::multiply || j + 1 == chain.members) continue;
            const Node& y = list[static_cast<std::size_t>(members[j + 1])];
            if ((y.op != Operation::add && y.op != Operation::subtract) || y.a == y.b) continue;
            const bool first = y.a == members[j];
            const bool add = y.op == Operation::add;
            const PairSum f = add ? (first ? PairSum::add_ab : PairSum::add_ba)
                                  : (first ? PairSum::subtract_ab : PairSum::subtract_ba);
            ++j;
            source(first ? y.b : y.a, 2);
            link.kind = pairkind(f, link.sources[0], link.sources[1], link.sources[2]);
        }
        linklist.insert(linklist.end(), links, links + chain.links);
        chainlist.push_back(chain);
    }
    chainlist.shrink_to_fit();
    linklist.shrink_to_fit();
}

void Formula::linkchains() {
    std::vector<std::int32_t> readers(list.size(), 0);
    for (std::size_t u = 0; u < list.size(); ++u) {
        const Node& reader = list[u];
        for (const std::int32_t o : {reader.a, reader.b == reader.a ? -1 : reader.b,
                                     reader.c == reader.a || reader.c == reader.b ? -1 : reader.c})
            if (o >= 0) ++readers[static_cast<std::size_t>(o)];
    }
    // An output is read from its stream, so never held in registers alone.
    for (const std::int32_t o : wanted) ++readers[static_cast<std::size_t>(o)];
    auto fused = [](const Node& x) {
        return x.varies == Varies::perpoint && (heldof(x.op, x.form) != Held::none || x.op == Operation::where);
    };
    // The next node computed point by point: nodes between that do not vary along the row are computed
    // before the row's points.
    std::size_t next = list.size();
    for (std::size_t k = list.size(); k-- > 0;) {
        Node& node = list[k];
        if (node.varies != Varies::perpoint) continue;
        if (next < list.size()) {
            const Node& reader = list[next];
            const auto self = static_cast<std::int32_t>(k);
            // A where links to the branch it reads as one of its values, never as its condition (computed
            // before the chain, so that a tile none of whose points takes the branch skips the branch's
            // links); the branch's nodes are guarded by the where itself.
            const bool where = reader.op == Operation::where;
            const bool operand = where ? reader.a != self && (reader.b == self) != (reader.c == self)
                                       : reader.a == self || reader.b == self;
            const bool guarded = node.guard == reader.guard && node.guardholds == reader.guardholds;
            const bool branch =
                where && node.guard == static_cast<std::int32_t>(next) && node.guardholds == (reader.b == self);
            node.links = fused(node) && fused(reader) && readers[k] == 1 && operand &&
                         node.fastonly == reader.fastonly && (guarded || branch);
        }
        next = k;
    }
}

void Formula::guardbranches() {
    // From the result down, every reader of a node is settled before the node: a node takes the guard
    // its readers share, the branch a where reads it as, or none when its readers differ.
    constexpr std::int32_t unread = -2;
    std::vector<std::int32_t> guard(list.size(), unread);
    std::vector<char> holds(list.size(), 0);
    // The outputs are needed at every point.
    for (const std::int32_t o : wanted) guard[static_cast<std::size_t>(o)] = -1;
    for (std::size_t u = list.size(); u-- > 0;) {
        Node& reader = list[u];
        if (guard[u] == unread) guard[u] = -1;  // unreachable from the result: never skipped
        reader.guard = guard[u];
        reader.guardholds = holds[u] != 0;
        const bool branches = reader.op == Operation::where;
        for (int operand = 0; operand < 3; ++operand) {
            const std::int32_t o = operand == 0 ? reader.a : operand == 1 ? reader.b : reader.c;
            if (o < 0) continue;
            std::int32_t g = reader.guard;
            bool h = reader.guardholds;
            // A where's own value operands, when not also its condition or its other value.
            if (branches && operand == 1 && o != reader.a && o != reader.c) g = static_cast<std::int32_t>(u), h = true;
            if (branches && operand == 2 && o != reader.a && o != reader.b) g = static_cast<std::int32_t>(u), h = false;
            auto& og = guard[static_cast<std::size_t>(o)];
            auto& oh = holds[static_cast<std::size_t>(o)];
            if (og == unread) {
                og = g;
                oh = h;
            } else if (og != g || (g >= 0 && (oh != 0) != h)) {
                og = -1;
            }
        }
    }
    // A node is skipped by testing the conditions of its guard and of the guards above it, which must
    // have been computed by then: a node whose record comes before one of them is always computed.
    for (std::size_t k = 0; k < list.size(); ++k)
        for (std::int32_t g = list[k].guard; g >= 0; g = list[static_cast<std::size_t>(g)].guard)
            if (static_cast<std::size_t>(list[static_cast<std::size_t>(g)].a) > k) {
                list[k].guard = -1;
                list[k].guardholds = false;
                break;
            }
}

}  // namespace ravelin::grid
