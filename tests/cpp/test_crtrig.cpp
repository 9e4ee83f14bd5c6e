// Trigonometric chains: values by kind, products with constants, lower dimensions and product chains,
// and the expression-node fallbacks.
#include <functional>

#include "helpers.hpp"

using namespace rt;
using ravelin::opadd;
using ravelin::opcos;
using ravelin::opexp;
using ravelin::opln;
using ravelin::opmul;
using ravelin::oppow;
using ravelin::opsin;

namespace {

// Builds a chain straight from its operands, which lets the tests use kinds that sin() and cos()
// do not produce. The first half of values holds the sines and the second half the cosines, so the
// count must be even. The constructor takes the number of operands, not of pairs.
CRptr trig(std::int32_t type, std::int32_t dim, std::vector<double> values) {
    auto t = std::make_unique<CRtrig>(type, dim, values.size());
    for (std::size_t k = 0; k < values.size(); ++k) t->operands[k] = num(values[k]);
    return t;
}

}  // namespace

TEST(CRtrig, ValueByKind) {
    struct Case {
        std::int32_t type;
        double want;
    };
    // pairs (s0, c0) = (0.6, 0.8) and (s1, c1) = (0.1, 0.2)
    const Case cases[] = {{5, 0.6}, {6, 0.8}, {7, 0.6 / 0.8}, {8, 0.8 / 0.6}, {9, 0.0}, {0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const CRptr t = trig(c.type, 0, {0.6, 0.1, 0.8, 0.2});
        EXPECT_DOUBLE_EQ(t->valueof(), 0.0);  // not initialised
        EXPECT_DOUBLE_EQ(t->initialize(), c.want);
        EXPECT_DOUBLE_EQ(t->valueof(), c.want);
        // The chain is no number even though all its operands are constants, because it still
        // changes along its dimension.
        EXPECT_FALSE(t->isnumber());
    }
}

TEST(CRtrig, TimesAConstantScalesTheFirstPair) {
    const CRptr s = var(0, 0.0, pi / 2)->sin();
    const CRptr r = s->mul(CRnum(2.0));
    ASSERT_TRUE(isa<CRtrig>(*r));
    EXPECT_EQ(as<CRtrig>(*r)->trigtype, 5);
    // A step computes s0 * c1 + c0 * s1 and c0 * c1 - s0 * s1, which is linear in the first pair.
    // A factor placed there is carried along unchanged, whereas a factor on the second pair would
    // be applied again at each step. Here (0, 1) becomes (0, 2).
    expectchain<CRtrig>(*r, 0, {0.0, 1.0, 2.0, std::cos(pi / 2)});
    r->initialize();
    CRptr c = r->copy();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(close(c->valueof(), 2.0 * std::sin(i * pi / 2), 1e-12)) << i;
        // Index 2 is the running cosine. It must carry the factor as well, or the next sine would
        // mix scaled and unscaled parts.
        EXPECT_TRUE(close(c->fastvalues[2], 2.0 * std::cos(i * pi / 2), 1e-12)) << i;
        // The shift comes after the checks, so that i = 0 tests the start values.
        c->shift(0);
    }
    expectchain<CRtrig>(*s, 0, {0.0, 1.0, 1.0, std::cos(pi / 2)});  // the receiver is unchanged
}

// sin(x1) times x0: the additive chain receives both products, and the first pair holds chains of
// dimension 0.
TEST(CRtrig, TimesALowerDimensionHoldsChainsInTheFirstPair) {
    for (const bool sine : {true, false}) {
        SCOPED_TRACE(sine);
        const CRptr x1 = var(1, 0.3, 0.7);
        const CRptr t = sine ? x1->sin() : x1->cos();
        const CRptr r = t->mul(*var(0, 1.0, 0.5));
        ASSERT_TRUE(isa<CRtrig>(*r));
        EXPECT_EQ(r->index, 1);
        ASSERT_EQ(r->length, 4u);
        EXPECT_TRUE(isa<CRsum>(*r->operands[0]));
        EXPECT_EQ(r->operands[0]->index, 0);
        EXPECT_TRUE(isa<CRsum>(*r->operands[2]));
        // The second pair is the rotation by the step 0.7 of dimension 1. It does not depend on x0
        // and so stays constant, while sin(0.3) and cos(0.3) are each multiplied by {1,+,0.5}.
        EXPECT_TRUE(r->operands[1]->isnumber());
        EXPECT_TRUE(r->operands[3]->isnumber());
        const std::vector<std::size_t> extents = {3, 4};
        const auto got = walk(*r, extents);
        const auto grid = gridpoints(extents);
        for (std::size_t k = 0; k < grid.size(); ++k) {
            // Coordinate 1 of a grid point drives the angle and coordinate 0 the factor. At point
            // (2, 1) the sine case expects (1 + 0.5 * 2) * sin(0.3 + 0.7) = 2 * sin(1).
            const double a = 0.3 + 0.7 * static_cast<double>(grid[k][1]);
            const double want = (1.0 + 0.5 * static_cast<double>(grid[k][0])) * (sine ? std::sin(a) : std::cos(a));
            EXPECT_TRUE(close(got[k], want, 1e-12)) << pointtext(grid[k]);
        }
    }
}

// A sine or cosine chain times a product chain of its own dimension is a trigonometric chain whose
// value is the product at every point, whichever of the two is longer.
TEST(CRtrig, TimesAProductChainOfTheSameDimension) {
    struct Case {
        const char* what;
        std::function<CRptr()> angle;   // an additive chain of dimension 0
        std::function<CRptr()> factor;  // a product chain of dimension 0
        std::function<double(double)> a;
        std::function<double(double)> f;
    };
    // The rows cover both orders of length: x^2 has three coefficients against two factors of
    // exp(0.5x), and exp(0.1x^2) has three factors against two coefficients of x. The base -2
    // makes the factor change sign at each step, which a route through the logarithm of the base
    // could not give.
    const Case cases[] = {
        {"x, exp(x)", [] { return var(0, 0.0, 1.0); }, [] { return var(0, 0.0, 1.0)->exp(); },
         [](double i) { return i; }, [](double i) { return std::exp(i); }},
        {"0.2 + 0.3x, 2^x", [] { return var(0, 0.2, 0.3); }, [] { return CRnum(2.0).pow(*var(0, 0.0, 1.0)); },
         [](double i) { return 0.2 + 0.3 * i; }, [](double i) { return std::pow(2.0, i); }},
        {"x^2, exp(0.5x)", [] { return var(0, 0.0, 1.0)->pow(CRnum(2.0)); }, [] { return var(0, 0.0, 0.5)->exp(); },
         [](double i) { return i * i; }, [](double i) { return std::exp(0.5 * i); }},
        {"x, exp(0.1x^2)", [] { return var(0, 0.0, 1.0); },
         [] { return var(0, 0.0, 1.0)->pow(CRnum(2.0))->mul(CRnum(0.1))->exp(); }, [](double i) { return i; },
         [](double i) { return std::exp(0.1 * i * i); }},
        {"x, (-2)^x", [] { return var(0, 0.0, 1.0); }, [] { return CRnum(-2.0).pow(*var(0, 0.0, 1.0)); },
         [](double i) { return i; }, [](double i) { return std::pow(-2.0, i); }},
    };
    for (const Case& c : cases) {
        for (const bool sine : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (sine ? " sin" : " cos"));
            const CRptr angle = c.angle();
            const CRptr t = sine ? angle->sin() : angle->cos();
            const CRptr p = c.factor();
            // A constant raised to an additive chain must already be a product chain here;
            // otherwise the rows with 2^x and (-2)^x would not test this rule.
            ASSERT_TRUE(isa<CRprod>(*p));
            // the receiver rule may hand the product to either operand: both give the chain
            const CRptr r = t->mul(*p);
            const CRptr q = p->mul(*t);
            ASSERT_TRUE(isa<CRtrig>(*q));
            // Both orders are compared exactly, without a tolerance, so they have to do the same
            // arithmetic.
            EXPECT_EQ(walk(*q, {8}), walk(*r, {8}));
            ASSERT_TRUE(isa<CRtrig>(*r));
            EXPECT_EQ(as<CRtrig>(*r)->trigtype, sine ? 5 : 6);
            EXPECT_EQ(as<CRtrig>(*r)->trigdim, 0);
            EXPECT_EQ(r->length, r->operands.size());
            // The cosines start at half the length, so an odd length would leave a sine without
            // its partner. When the chains differ in length, the slots of the longer one must be
            // filled too, which the null check below covers.
            EXPECT_EQ(r->length % 2, 0u);
            for (const auto& op : r->operands) EXPECT_NE(op, nullptr);
            const auto got = walk(*r, {8});
            for (std::size_t i = 0; i < got.size(); ++i) {
                const double x = static_cast<double>(i);
                const double want = (sine ? std::sin(c.a(x)) : std::cos(c.a(x))) * c.f(x);
                // The tolerance is wider than for constant factors, since the factor itself is
                // also built up by repeated multiplication.
                EXPECT_TRUE(close(got[i], want, 1e-9)) << "position " << i;
            }
        }
    }
}

TEST(CRtrig, TimesAnythingElseOfTheSameDimensionIsAnExpressionNode) {
    const CRptr t = var(0, 0.0, 1.0)->sin();
    std::vector<CRptr> others;
    others.push_back(var(0, 1.0, 1.0));
    // Even sine times cosine of the same angle is not merged into one chain; the product is taken
    // from the two values at each point.
    others.push_back(var(0, 0.0, 1.0)->cos());
    others.push_back(var(0, 1.0, 1.0)->ln());
    for (const CRptr& o : others) {
        const CRptr r = t->mul(*o);
        ASSERT_TRUE(isa<CRexpr>(*r));
        EXPECT_EQ(as<CRexpr>(*r)->optype, opmul);
        EXPECT_TRUE(isa<CRtrig>(*r->operands[0]));
    }
}

// Scaling the first pair of a tangent or cotangent chain would leave the quotient unchanged.
TEST(CRtrig, TangentAndCotangentProductsAreExpressionNodes) {
    for (const std::int32_t type : {7, 8}) {
        SCOPED_TRACE(type);
        const CRptr t = trig(type, 0, {0.6, 0.1, 0.8, 0.2});
        std::vector<CRptr> others;
        others.push_back(num(2.0));
        others.push_back(prod(0, 2.0, 3.0));
        others.push_back(var(0, 1.0, 1.0));
        for (const CRptr& o : others) {
            const CRptr r = t->mul(*o);
            ASSERT_TRUE(isa<CRexpr>(*r));
            EXPECT_EQ(as<CRexpr>(*r)->optype, opmul);
            r->initialize();
            o->initialize();
            // The node multiplies the quotient by the other operand: for kind 7 the quotient is
            // 0.6 / 0.8 = 0.75, so the constant 2 gives 1.5. The operand is initialised separately
            // because its own value is read for the expectation.
            EXPECT_DOUBLE_EQ(r->valueof(), (type == 7 ? 0.75 : 0.8 / 0.6) * o->valueof());
        }
    }
}

TEST(CRtrig, OtherOperationsAreExpressionNodesOverACopy) {
    const CRptr t = var(0, 0.0, 1.0)->sin();
    struct Case {
        std::int32_t op;
        CRptr r;
    };
    // Adding even a constant has no place in the pairs, since a rotation can scale the running
    // sine but not offset it. A node over the chain therefore does the operation on its value.
    Case cases[] = {
        {opadd, t->add(CRnum(1.0))},
        {opadd, t->add(*var(0, 0.0, 1.0))},
        {oppow, t->pow(CRnum(2.0))},
        {opexp, t->exp()},
        {opln, t->ln()},
        {opsin, t->sin()},
        {opcos, t->cos()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(isa<CRexpr>(*c.r));
        EXPECT_EQ(as<CRexpr>(*c.r)->optype, c.op);
        EXPECT_EQ(c.r->index, 0);
        ASSERT_TRUE(isa<CRtrig>(*c.r->operands[0]));
        EXPECT_NE(c.r->operands[0].get(), t.get());
    }
}

TEST(CRtrig, SimplifyChangesNothing) {
    // Pairs of sine 0 and cosine 1 are rotations by nothing, so the value would be the same
    // without them. They are kept all the same, as are zero sines, whose removal would shift the
    // point where the cosines begin.
    CRptr t = trig(5, 0, {0.0, 0.0, 0.0, 1.0, 1.0, 1.0});
    t->simplify();
    expectchain<CRtrig>(*t, 0, {0, 0, 0, 1, 1, 1});
}

TEST(CRtrig, CopyKeepsKindDimensionAndState) {
    const CRptr t = var(3, 0.25, 0.5)->cos();
    t->initialize();
    // One step takes the angle from 0.25 to 0.75, so the copy is made from a chain that has left
    // its start. It has to take over the running values and not begin again from the operands.
    t->shift(3);
    t->id = 4;
    t->idcounter = 6;
    const CRptr c = t->copy();
    ASSERT_TRUE(isa<CRtrig>(*c));
    EXPECT_EQ(as<CRtrig>(*c)->trigtype, 6);
    EXPECT_EQ(as<CRtrig>(*c)->trigdim, 3);
    EXPECT_EQ(c->index, 3);
    EXPECT_TRUE(c->initialized);
    EXPECT_EQ(c->fastvalues, t->fastvalues);
    EXPECT_DOUBLE_EQ(c->valueof(), std::cos(0.75));
    // The numbering used for generated source is not copied, so a copied tree starts without a
    // number and with a counter of 0.
    EXPECT_EQ(c->id, 0);
    EXPECT_EQ(c->idcounter, 0u);
    // Only the copy moves on to the angle 1.25; the chain it came from must still read cos(0.75),
    // which shows that they share no running values.
    c->shift(3);
    EXPECT_TRUE(close(c->valueof(), std::cos(1.25), 1e-12));
    EXPECT_TRUE(close(t->valueof(), std::cos(0.75), 1e-12));
}

TEST(CRtrig, PrintsItsValueWithoutOperands) {
    const CRptr t = var(0, 0.0, pi / 2)->cos();
    // The parentheses stay empty although the chain has four operands, unlike the printed form of
    // an additive chain.
    EXPECT_EQ(printed(*t), "CRtrig[0]()");
    t->initialize();
    EXPECT_EQ(printed(*t), "CRtrig[1]()");
}
