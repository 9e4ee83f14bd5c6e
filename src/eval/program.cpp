/*
 * Turns a recurrence tree into plain data: where an object's value is read among its fast values,
 * and which in-place updates advance the tree one step along a dimension. The recursion emits a
 * chain's own step or descends into moving operands, asking readof how each one's new value is
 * obtained. Slots point into the given tree without owning it, so it must outlive the result.
 */
#include "eval/program.hpp"

#include <cmath>
#include <iterator>

#include "cr/crexpr.hpp"
#include "cr/crprod.hpp"
#include "cr/crsum.hpp"
#include "cr/crtrig.hpp"

namespace ravelin {

Read readof(CRobj& x) {
    Read read;
    if (dynamic_cast<const CRsum*>(&x) != nullptr || dynamic_cast<const CRprod*>(&x) != nullptr) {
        read = {Read::slot, {&x, 0}, {}};
    } else if (const auto* trig = dynamic_cast<const CRtrig*>(&x)) {
        const Slot s{&x, 0};
        // Sines fill the first half and cosines the second: with length 6 the current cosine is
        // slot 3.
        const Slot c{&x, trig->pairs()};
        switch (trig->trigtype) {
            case trigsine: read = {Read::slot, s, {}}; break;
            case trigcosine: read = {Read::slot, c, {}}; break;
            case trigtangent: read = {Read::quotient, s, c}; break;
            case trigcotangent: read = {Read::quotient, c, s}; break;
            default: break;
        }
    } else if (const auto* expr = dynamic_cast<const CRexpr*>(&x)) {
#define RAVELIN_READKIND(name, arity, value, code, tree) Read::name,
        // Indexed by optype, so operation 5 yields Read::sin.
        static constexpr Read::Kind kinds[] = {RAVELIN_OPERATIONS(RAVELIN_READKIND)};
#undef RAVELIN_READKIND
        static_assert(std::size(kinds) == opcount, "one read kind per operation");
        // Any other optype leaves the read at zero; a single operand leaves b without an object.
        if (expr->optype >= 0 && expr->optype < opcount)
            read = {kinds[expr->optype], {&x, 0}, x.length > 1 ? Slot{&x, 1} : Slot{}};
    }
    return read;
}

namespace {

void compile(CRobj& x, std::size_t dim, std::vector<Step>& program) {
    if (const auto* sum = dynamic_cast<const CRsum*>(&x); sum != nullptr && CRobj::owndim(sum->index, dim)) {
        program.push_back({Step::sum, {&x, 0}, x.length, {}});
        return;
    }
    if (const auto* prod = dynamic_cast<const CRprod*>(&x); prod != nullptr && CRobj::owndim(prod->index, dim)) {
        program.push_back({Step::prod, {&x, 0}, x.length, {}});
        return;
    }
    if (const auto* trig = dynamic_cast<const CRtrig*>(&x); trig != nullptr && CRobj::owndim(trig->trigdim, dim)) {
        // The count is in pairs, so a length of 6 gives 3.
        program.push_back({Step::trig, {&x, 0}, trig->pairs(), {}});
        return;
    }
    for (const double position : x.varindices) {
        const auto p = static_cast<std::size_t>(position);
        CRobj& operand = *x.operands[p];
        if (!operand.dependson(dim)) continue;
        // The operand's steps must come before the refresh, which would otherwise copy its old
        // value.
        compile(operand, dim, program);
        program.push_back({Step::refresh, {&x, p}, 0, readof(operand)});
    }
}

}  // namespace

std::vector<Step> compilesteps(CRobj& root, std::size_t dim) {
    std::vector<Step> program;
    compile(root, dim, program);
    return program;
}

}  // namespace ravelin
