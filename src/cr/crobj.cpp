#include "cr/crobj.hpp"

#include <algorithm>
#include <iostream>

namespace ravelin {

namespace {
// Every object made on this thread, never reset. A translation bounds its work by the difference
// across its own build, which runs start to end on one thread: objects made on the thread before or
// after it do not enter that difference, and other threads count their own. Every constructor counts,
// so an explicit counter would be one more parameter of every operation of the algebra.
thread_local std::size_t objectsmade = 0;
}  // namespace

CRobj::CRobj(std::int32_t idx, std::size_t len) : length(len), index(idx) {
    operands.resize(len);
    ++objectsmade;
}

std::size_t CRobj::made() { return objectsmade; }

// Operand trees can be as deep as the expression; they are taken apart here with an explicit
// worklist, so that destroying a long chain never recurses once per level.
CRobj::~CRobj() {
    std::vector<CRptr> pending;
    for (auto it = operands.rbegin(); it != operands.rend(); ++it)
        if (*it) pending.push_back(std::move(*it));
    while (!pending.empty()) {
        CRptr next = std::move(pending.back());
        pending.pop_back();
        for (auto it = next->operands.rbegin(); it != next->operands.rend(); ++it)
            if (*it) pending.push_back(std::move(*it));
    }
}

void CRobj::simplify() {
    for (auto& op : operands) op->simplify();
}

double CRobj::initialize() { return prepare(-1); }

double CRobj::valueof() const { return initialized && !fastvalues.empty() ? fastvalues[0] : 0.0; }

bool CRobj::isnumber() const { return false; }

void CRobj::shift(std::size_t) {}

bool CRobj::dependsonhigh(std::size_t dim) const { return std::binary_search(highdims.begin(), highdims.end(), dim); }

double CRobj::prepare(std::int64_t own) {
    if (initialized) return valueof();
    initialized = true;
    fastvalues.assign(length, 0.0);
    constflags.assign(length, false);
    varindices.clear();
    dimmask = 0;
    highdims.clear();
    if (own >= 0) {
        const auto d = static_cast<std::size_t>(own);
        if (d < 64)
            dimmask |= std::uint64_t{1} << d;
        else
            highdims.push_back(d);
    }
    for (std::size_t p = 0; p < length; ++p) {
        CRobj& op = *operands[p];
        const bool constant = op.isnumber();
        if (!constant) varindices.push_back(static_cast<double>(p));
        constflags[p] = constant;
        fastvalues[p] = op.initialize();
        dimmask |= op.dimmask;
        highdims.insert(highdims.end(), op.highdims.begin(), op.highdims.end());
    }
    std::sort(highdims.begin(), highdims.end());
    highdims.erase(std::unique(highdims.begin(), highdims.end()), highdims.end());
    return valueof();
}

void CRobj::passon(std::size_t dim) {
    for (const double position : varindices) {
        const auto p = static_cast<std::size_t>(position);
        CRobj& op = *operands[p];
        if (!op.dependson(dim)) continue;
        op.shift(dim);
        fastvalues[p] = op.valueof();
    }
}

void CRobj::copyinto(CRobj& target) const {
    for (std::size_t p = 0; p < length; ++p) target.operands[p] = operands[p]->copy();
    if (!initialized) return;
    target.initialized = true;
    target.fastvalues = fastvalues;
    target.constflags = constflags;
    target.varindices = varindices;
    target.dimmask = dimmask;
    target.highdims = highdims;
}

void CRobj::restorefrom(const CRobj& source) {
    std::copy(source.fastvalues.begin(), source.fastvalues.end(), fastvalues.begin());
    for (const double position : varindices) {
        const auto p = static_cast<std::size_t>(position);
        operands[p]->restorefrom(*source.operands[p]);
    }
}

void CRobj::printchain(const char* label) const {
    std::cout << label << "[" << valueof() << "](";
    for (std::size_t p = 0; p < length; ++p) {
        if (p > 0) std::cout << ", ";
        operands[p]->print();
    }
    std::cout << ")";
}

void CRobj::droptrailing(double unit) {
    std::size_t keep = operands.size();
    while (keep > 1) {
        const CRobj* last = operands[keep - 1].get();
        if (last == nullptr || !last->isnumber() || last->valueof() != unit) break;
        --keep;
    }
    operands.resize(keep);
    length = keep;
}

std::string CRobj::operandcode(std::size_t dim, const std::string& indent) const {
    std::string text;
    for (std::size_t p = 0; p < length; ++p) {
        if (operands[p]->isnumber()) continue;
        text += operands[p]->gencode(static_cast<std::size_t>(id), dim, static_cast<std::int32_t>(p), indent);
    }
    return text;
}

std::string CRobj::propagate(std::string text, std::size_t parentid, std::int32_t slot, const std::string& indent,
                             const std::string& valueexpr) const {
    if (slot != -1 && !text.empty())
        text += indent + name + std::to_string(parentid) + "[" + std::to_string(slot) + "]=" + valueexpr + "\n";
    return text;
}

std::string CRobj::chainupdate(const std::string& indent, const char* op) const {
    const std::string n = listname();
    return indent + "for i in range(" + std::to_string(length - 1) + "):\n" + indent + "    " + n + "[i]" + op + n +
           "[i+1]\n";
}

CRptr cradd(const CRobj& a, const CRobj& b) { return a.index > b.index ? a.add(b) : b.add(a); }

CRptr crmul(const CRobj& a, const CRobj& b) { return a.index > b.index ? a.mul(b) : b.mul(a); }

}  // namespace ravelin
