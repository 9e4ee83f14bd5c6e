/*
 * Writes a recurrence out as the text of a Python program that fills a nested results list by
 * stepping lists of values. ASTnode::crgen claims the node and calls generate, which has declare
 * number the objects first, because the later passes refer to them by their list names. It then
 * gathers the lists and helper functions in use, and nests one loop per grid dimension around the
 * steps that gencode returns.
 */
#include "codegen/crgen.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <set>
#include <stdexcept>

#include "ast/ast.hpp"
#include "cr/crexpr.hpp"
#include "cr/crtrig.hpp"

namespace ravelin {

namespace {

// Functions with the C library's answers where Python's math module raises instead.
const char* const helpertexts[] = {
    // oppow
    "def cpow(a, b):\n"
    "    try:\n"
    "        return math.pow(a, b)\n"
    "    except OverflowError:\n"
    "        return -math.inf if a < 0.0 and b % 2.0 == 1.0 else math.inf\n"
    "    except ValueError:\n"
    "        if a == 0.0:\n"
    "            return math.copysign(math.inf, a) if b % 2.0 == 1.0 else math.inf\n"
    "        return math.nan\n",
    // opexp
    "def cexp(a):\n"
    "    try:\n"
    "        return math.exp(a)\n"
    "    except OverflowError:\n"
    "        return math.inf\n",
    // opln
    "def clog(a):\n"
    "    if a > 0.0:\n"
    "        return math.log(a)\n"
    "    return -math.inf if a == 0.0 else math.nan\n",
    // opsin
    "def csin(a):\n"
    "    return math.sin(a) if math.isfinite(a) else math.nan\n",
    // opcos
    "def ccos(a):\n"
    "    return math.cos(a) if math.isfinite(a) else math.nan\n",
};
// The table is indexed by operation number minus oppow, so its entries must keep the order of the
// operation numbers.
static_assert(std::size(helpertexts) == opcount - oppow, "one helper for every operation from pow on");

// Pre-order walk that skips constant operands, which get no list of their own. The set keeps one
// entry per operation, so a helper is written once however many nodes use it.
void collect(const CRobj& node, std::vector<std::string>& names, std::set<std::int32_t>& ops) {
    names.push_back(node.listname());
    if (const auto* expr = dynamic_cast<const CRexpr*>(&node)) ops.insert(expr->optype);
    for (const auto& op : node.operands)
        if (!op->isnumber()) collect(*op, names, ops);
}

// The fast values of `node` as the program writes them, separated by commas.
std::string fastvaluelist(const CRobj& node) {
    std::string text;
    for (std::size_t i = 0; i < node.fastvalues.size(); ++i) {
        if (i > 0) text += ",";
        text += fastvalue(node.fastvalues[i]);
    }
    return text;
}

// The root's current value, for the result assignment.
std::string rootvalue(const CRobj& root) {
    if (root.isnumber()) {
        const double v = root.valueof();
        if (!std::isfinite(v)) return fastvalue(v);
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
        std::string text(buffer, end);
        // A whole number comes out of to_chars without a point, and Python would read it as an
        // int: 3 becomes 3.0, while 1e+20 already reads as a float.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }
    if (const auto* expr = dynamic_cast<const CRexpr*>(&root)) return expr->valueexpr();
    if (const auto* trig = dynamic_cast<const CRtrig*>(&root)) return trig->valueexpr();
    return root.listname() + "[0]";
}

}  // namespace

std::string fastvalue(double v) {
    if (std::isnan(v)) return "float('nan')";
    if (std::isinf(v)) return v > 0 ? "float('inf')" : "float('-inf')";
    return std::to_string(v);
}

std::string declare(CRobj& node, CRobj& root) {
    // Ids are given on the way down and declarations written on the way up, so an operand has a
    // higher number than its parent but its list comes first. The counter is not reset here.
    root.idcounter += 1;
    node.id = static_cast<std::int32_t>(root.idcounter);
    std::string text;
    for (const auto& operand : node.operands)
        if (!operand->isnumber()) text += declare(*operand, root);
    if (node.length > 0) text += node.listname() + "=[" + fastvaluelist(node) + "]\n";
    return text;
}

std::string generate(CRobj& root, const std::vector<std::size_t>& extents) {
    const std::size_t n = extents.size();
    std::string cells = "0";
    // Built from the last dimension outwards: extents 2 and 3 give [[0 for _ in range(3)] for _ in
    // range(2)].
    for (std::size_t d = n; d-- > 0;) cells = "[" + cells + " for _ in range(" + std::to_string(extents[d]) + ")]";
    std::string text = "results = " + cells + "\n";
    const std::string declarations = declare(root, root);

    std::vector<std::string> lists;
    std::set<std::int32_t> ops;
    collect(root, lists, ops);
    std::string helpers;
    for (std::int32_t op = oppow; op < opcount; ++op)
        if (ops.count(op) != 0) helpers += helpertexts[op - oppow];
    if (!helpers.empty()) text = "import math\n" + helpers + text;

    text += declarations;
    text += "base = [" + fastvaluelist(root) + "]\n";
    if (n == 0) return text;

    const std::string rootlist = root.listname();
    // The slice makes a copy, so steps that change the root's list leave base alone.
    text += rootlist + " = base[:]\n";
    // Each outer level keeps its own state: it saves every list before the levels inside it run and
    // restores them before taking its own step, as creval restarts each inner level from a copy.
    std::string slices;
    // The same text serves both ways: on the right of an assignment each slice copies a list, on
    // the left it overwrites that list in place.
    for (std::size_t i = 0; i < lists.size(); ++i) slices += (i > 0 ? ", " : "") + lists[i] + "[:]";
    std::string indent;
    std::string index = "results";
    for (std::size_t d = 0; d < n; ++d) index += "[_" + std::to_string(d) + "]";
    std::vector<std::string> closing(n);
    for (std::size_t d = 0; d < n; ++d) {
        text += indent + "for _" + std::to_string(d) + " in range(" + std::to_string(extents[d]) + "):\n";
        const std::string body = indent + "    ";
        const std::string update = root.gencode(0, d, -1, body);
        // The value is stored before the step, so index 0 receives the start value.
        if (d + 1 == n) {
            text += body + index + " = " + rootvalue(root) + "\n" + update + "\n";
        } else {
            const std::string saved = "saved" + std::to_string(d);
            text += body + saved + " = [" + slices + "]\n";
            closing[d] = body + "[" + slices + "] = " + saved + "\n" + update + "\n";
        }
        indent = body;
    }
    // Starts at the second innermost level, since the innermost has nothing to restore, and works
    // outwards so each block follows the loop it encloses. One dimension gives no pass.
    for (std::size_t d = n - 1; d-- > 0;) text += closing[d];
    return text;
}

std::string ASTnode::crgen() {
    // Held throughout because declare writes ids into the recurrence.
    NodeClaim claim(*this);
    if (!cr) throw std::runtime_error("crgen: crinit must run first, this node has no recurrence");
    std::string text;
    withstackfor(depth, [&] { text = generate(*cr, params); });
    return text;
}

}  // namespace ravelin
