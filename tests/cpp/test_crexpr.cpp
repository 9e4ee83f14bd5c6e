// Expression nodes: making them, wrapping every operation, values, simplify, copies, and taking
// apart very deep recurrences.
#include "helpers.hpp"

using namespace rt;
using ravelin::cradd;
using ravelin::crmul;
using ravelin::makeexpr;
using ravelin::opadd;
using ravelin::opcos;
using ravelin::opexp;
using ravelin::opln;
using ravelin::opmul;
using ravelin::oppow;
using ravelin::opsin;

// A constant has index -1, below the dimension 3 used here, so the result is max(-1, 3) = 3
// whichever side the chain stands on. With constants alone the node keeps -1, which marks it as
// varying along no dimension.
TEST(CRexpr, IndexIsTheHighestOperandIndex) {
    const CRnum two(2.0);
    const CRptr x3 = var(3, 0.0, 1.0);
    EXPECT_EQ(makeexpr(opadd, two, CRnum(1.0))->index, -1);
    EXPECT_EQ(makeexpr(opmul, two, *x3)->index, 3);
    EXPECT_EQ(makeexpr(opmul, *x3, two)->index, 3);
    EXPECT_EQ(makeexpr(opexp, *x3)->index, 3);
    EXPECT_EQ(makeexpr(opln, two)->index, -1);
    const CRptr node = makeexpr(oppow, two, *x3);
    EXPECT_EQ(node->length, 2u);
    EXPECT_EQ(makeexpr(opsin, *x3)->length, 1u);
    EXPECT_FALSE(node->isnumber());
    // Constant operands are not folded here: 2 + 2 built through makeexpr stays a node, so
    // isnumber is false although its value cannot vary.
    EXPECT_FALSE(makeexpr(opadd, two, two)->isnumber());
}

// Whatever the argument, a node wraps itself and stays the first operand.
TEST(CRexpr, EveryOperationWrapsTheNode) {
    // The logarithm of {1, +, 1} has no chain form, so ln yields a node that holds the chain as
    // its operand, coefficients unchanged.
    const CRptr lnx = var(0, 1.0, 1.0)->ln();
    ASSERT_TRUE(isa<CRexpr>(*lnx));
    EXPECT_EQ(as<CRexpr>(*lnx)->optype, opln);
    EXPECT_EQ(lnx->index, 0);
    expectchain<CRsum>(*lnx->operands[0], 0, {1, 1});

    // These arguments have index -1 or 0, which is why index 0 is expected of each result below.
    // The list mixes a constant, both chain kinds, a sine and another node, because the node must
    // keep the operation for itself whatever class it meets.
    std::vector<CRptr> others;
    others.push_back(num(2.0));
    others.push_back(var(0, 1.0, 1.0));
    others.push_back(prod(0, 2.0, 3.0));
    others.push_back(var(0, 0.0, 1.0)->sin());
    others.push_back(var(0, 1.0, 1.0)->ln());
    for (const CRptr& o : others) {
        const std::pair<std::int32_t, CRptr> results[] = {
            {opadd, lnx->add(*o)}, {opmul, lnx->mul(*o)}, {oppow, lnx->pow(*o)}};
        // The results are bound by reference because a pair holding a CRptr owns its tree and
        // cannot be copied.
        for (const auto& [op, r] : results) {
            ASSERT_TRUE(isa<CRexpr>(*r));
            EXPECT_EQ(as<CRexpr>(*r)->optype, op);
            ASSERT_EQ(r->length, 2u);
            EXPECT_EQ(r->index, 0);
            ASSERT_TRUE(isa<CRexpr>(*r->operands[0]));
            EXPECT_EQ(as<CRexpr>(*r->operands[0])->optype, opln);
            // On dereferenced polymorphic objects typeid compares dynamic classes: a product chain
            // passed to add must still be a CRprod as operand 1.
            EXPECT_EQ(typeid(*r->operands[1]), typeid(*o));
        }
    }
    const std::pair<std::int32_t, CRptr> unary[] = {
        {opexp, lnx->exp()}, {opln, lnx->ln()}, {opsin, lnx->sin()}, {opcos, lnx->cos()}};
    for (const auto& [op, r] : unary) {
        ASSERT_TRUE(isa<CRexpr>(*r));
        EXPECT_EQ(as<CRexpr>(*r)->optype, op);
        ASSERT_EQ(r->length, 1u);
        ASSERT_TRUE(isa<CRexpr>(*r->operands[0]));
        EXPECT_EQ(as<CRexpr>(*r->operands[0])->optype, opln);
    }
}

// ln node + 2 through the receiver rule: the node (index 0) receives. A node of dimension 1 times one
// of dimension 0: operands (receiver, argument).
TEST(CRexpr, ReceiverRuleOrdersTheOperands) {
    const CRptr lnx = var(0, 1.0, 1.0)->ln();
    const CRptr plus = cradd(*lnx, CRnum(2.0));
    ASSERT_TRUE(isa<CRexpr>(*plus));
    EXPECT_EQ(as<CRexpr>(*plus)->optype, opadd);
    EXPECT_TRUE(isa<CRexpr>(*plus->operands[0]));
    EXPECT_TRUE(isa<CRnum>(*plus->operands[1]));
    EXPECT_EQ(plus->index, 0);

    const CRptr ln1 = var(1, 1.0, 1.0)->ln();
    // The node of dimension 0 is passed first yet must end up second, since 1 is the higher index
    // and its owner receives.
    const CRptr times = crmul(*lnx, *ln1);
    ASSERT_TRUE(isa<CRexpr>(*times));
    EXPECT_EQ(times->index, 1);
    EXPECT_EQ(times->operands[0]->index, 1);
    EXPECT_EQ(times->operands[1]->index, 0);
}

TEST(CRexpr, ValueIsComputedFromTheOperands) {
    const CRnum a(2.0);
    const CRnum b(3.0);
    const std::pair<CRptr, double> cases[] = {
        {makeexpr(opadd, a, b), 5.0},        {makeexpr(opmul, a, b), 6.0},
        {makeexpr(oppow, a, b), 8.0},        {makeexpr(opexp, a), std::exp(2.0)},
        {makeexpr(opln, a), std::log(2.0)},  {makeexpr(opsin, a), std::sin(2.0)},
        {makeexpr(opcos, a), std::cos(2.0)}, {makeexpr(opln, CRnum(0.0)), -HUGE_VAL},
    };
    // Tolerance 0 demands the exact library result. The -infinity of ln 0 still passes because
    // close compares infinities by equality before it subtracts; the difference of two equal
    // infinities would be NaN.
    for (const auto& [node, want] : cases) {
        EXPECT_TRUE(close(node->valueof(), want, 0.0));  // not initialised
        EXPECT_TRUE(close(node->initialize(), want, 0.0));
        EXPECT_TRUE(close(node->valueof(), want, 0.0));
    }
    CRptr other = makeexpr(opadd, a, b);
    // The operation code 9 must give 0, not a value computed from the operands 2 and 3.
    static_cast<CRexpr&>(*other).optype = 9;
    EXPECT_DOUBLE_EQ(other->valueof(), 0.0);
}

// exp(ln(1 + i)) is 1 + i, and sin or cos of it wrap the whole ln node.
TEST(CRexpr, NodesNest) {
    const CRptr lnx = var(0, 1.0, 1.0)->ln();
    const CRptr back = lnx->exp();
    // The helper along steps a copy and does not initialise it, so the original has to be
    // initialised first; the copy then carries that state.
    back->initialize();
    const auto v = along(*back, 0, 5);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(close(v[i], 1.0 + static_cast<double>(i), 1e-14));
    const CRptr s = back->sin();
    ASSERT_EQ(s->length, 1u);
    EXPECT_EQ(as<CRexpr>(*s->operands[0])->optype, opexp);
    EXPECT_EQ(as<CRexpr>(*s->operands[0]->operands[0])->optype, opln);
    // the node raised to -1 is 1 / a
    const CRptr inv = lnx->pow(CRnum(-1.0));
    inv->initialize();
    // Position 2 stands for x = 3. Position 0 would give an infinity, since ln 1 is 0 and 0 is
    // raised to -1.
    EXPECT_TRUE(close(along(*inv, 0, 3)[2], 1.0 / std::log(3.0), 1e-14));
}

// The call is passed down to the operands while the node keeps its own operation and operand
// count. {1, +, 2, +, 0} loses its last coefficient because adding 0 changes no later value.
TEST(CRexpr, SimplifyVisitsTheOperandsOnly) {
    CRptr node = makeexpr(opln, *sum(0, 1.0, 2.0, 0.0));
    ASSERT_EQ(node->operands[0]->length, 3u);
    node->simplify();
    EXPECT_EQ(node->length, 1u);
    EXPECT_EQ(as<CRexpr>(*node)->optype, opln);
    expectchain<CRsum>(*node->operands[0], 0, {1, 2});

    // Each chain class drops its own neutral element: {2, *, 1, *, 1} shrinks to {2} and {0, +, 0}
    // to {0}. The first coefficient remains even when it is neutral.
    CRptr two = makeexpr(opmul, *prod(1, 2.0, 1.0, 1.0), *sum(0, 0.0, 0.0));
    two->simplify();
    expectchain<CRprod>(*two->operands[0], 1, {2});
    expectchain<CRsum>(*two->operands[1], 0, {0});
}

TEST(CRexpr, CopyIsIndependent) {
    CRptr original = makeexpr(opadd, *var(0, 1.0, 2.0), *prod(0, 2.0, 3.0));
    original->initialize();
    // One step before copying takes the operands to 1 + 2 = 3 and 2 * 3 = 6, so the copy is
    // checked in mid-run and not at its start.
    original->shift(0);
    original->id = 3;
    original->idcounter = 5;
    const CRptr c = original->copy();
    ASSERT_TRUE(isa<CRexpr>(*c));
    EXPECT_EQ(as<CRexpr>(*c)->optype, opadd);
    EXPECT_EQ(c->index, 0);
    EXPECT_TRUE(c->initialized);
    EXPECT_EQ(c->fastvalues, original->fastvalues);
    EXPECT_EQ(c->varindices, original->varindices);
    EXPECT_EQ(c->constflags, original->constflags);
    EXPECT_DOUBLE_EQ(c->valueof(), 3.0 + 6.0);
    // Unlike the run-time vectors compared above, the identifiers are not carried over: a copy
    // starts again at 0.
    EXPECT_EQ(c->id, 0);
    EXPECT_EQ(c->idcounter, 0u);
    EXPECT_NE(c->operands[0].get(), original->operands[0].get());
    // The original is destroyed before the copy steps, so the copy has to live on storage of its
    // own. Its next step takes the sum to 5 and the product to 18.
    original.reset();
    c->shift(0);
    EXPECT_DOUBLE_EQ(c->valueof(), 5.0 + 18.0);
    // Stepping leaves the coefficients alone: after two steps the chain still reads {1, +, 2}.
    expectchain<CRsum>(*c->operands[0], 0, {1, 2});

    // a copy of a node that is not initialised has empty run-time state
    const CRptr fresh = makeexpr(opexp, *var(0, 0.0, 1.0))->copy();
    EXPECT_FALSE(fresh->initialized);
    EXPECT_TRUE(fresh->fastvalues.empty());
    EXPECT_TRUE(fresh->varindices.empty());
    EXPECT_TRUE(fresh->constflags.empty());
}

TEST(CRexpr, Prints) {
    const CRptr node = makeexpr(opadd, *var(0, 1.0, 0.5), CRnum(2.0));
    // The bracket shows the present value. Before initialisation the chain counts as 0, giving 0 +
    // 2 = 2; afterwards it starts at 1, giving 3.
    EXPECT_EQ(printed(*node), "CRexpr[2](CRsum[0](CRnum(1), CRnum(0.5)), CRnum(2))");
    node->initialize();
    EXPECT_EQ(printed(*node), "CRexpr[3](CRsum[1](CRnum(1), CRnum(0.5)), CRnum(2))");
    EXPECT_EQ(printed(*makeexpr(opexp, CRnum(0.0))), "CRexpr[1](CRnum(0))");
}

// Destroying a recurrence nested far deeper than the stack allows one call per level.
TEST(CRobj, DestroyingAVeryDeepRecurrenceDoesNotRecursePerLevel) {
    // One destructor call per level would overflow the stack and end the process, so a regression
    // here shows as a crash and not as a failed expectation.
    constexpr int depth = 200000;
    {
        CRptr nest = num(1.0);
        for (int i = 0; i < depth; ++i) {
            std::unique_ptr<CRexpr> node;
            if (i % 2) {
                // The constant is a placeholder. Moving the nest into its slot copies no lower
                // level, so the cost of building stays linear in the depth. Odd steps bury the
                // nest in the first operand, even steps in the second.
                node = std::make_unique<CRexpr>(opexp, CRnum(0.0));
                node->operands[0] = std::move(nest);
            } else {
                node = std::make_unique<CRexpr>(opadd, CRnum(0.0), CRnum(0.0));
                node->operands[1] = std::move(nest);
            }
            nest = std::move(node);
        }
        nest.reset();
    }
    {
        CRptr nest = num(1.0);
        for (int i = 0; i < depth; ++i) {
            auto node = std::make_unique<CRsum>(0, 2);
            node->operands[0] = std::move(nest);
            node->operands[1] = num(1.0);
            nest = std::move(node);
        }
        nest.reset();
    }
    {
        // alternating classes, the nest in the last position
        CRptr nest = num(1.0);
        for (int i = 0; i < depth; ++i) {
            CRptr node;
            if (i % 3 == 0)
                node = std::make_unique<CRprod>(1, 2);
            else if (i % 3 == 1)
                node = std::make_unique<CRtrig>(5, 1, 2);
            else
                node = std::make_unique<CRsum>(1, 2);
            node->operands[0] = num(2.0);
            node->operands[1] = std::move(nest);
            nest = std::move(node);
        }
        nest.reset();
    }
    // Nothing is compared in this test; getting this far is the result.
    SUCCEED();
}
