// Additive chains: coefficient rules of add, mul, pow, exp, sin, cos, ln and simplify.
#include <chrono>
#include <functional>
#include <limits>

#include "helpers.hpp"

using namespace rt;
using ravelin::opadd;
using ravelin::opln;
using ravelin::opmul;
using ravelin::oppow;

namespace {

using Maker = std::function<CRptr()>;

// Operands are makers, so the loop builds fresh chains for the row at hand and no initialised
// state passes from one row to the next. A want list of one entry means the result has shrunk to a
// single coefficient: {1,+,1} + {-1,+,-1} gives {0}, not {0,+,0}, and it is still a CRsum, not a
// CRnum.
struct RuleCase {
    const char* what;
    Maker a;
    Maker b;
    bool product;              // mul, else add
    std::vector<double> want;  // coefficients of the result, of dimension 0
};

// Same dimension, or a constant as the argument; both are chains of dimension 0 otherwise.
const RuleCase rulecases[] = {
    {"{1,+,2} + {3,+,4}", [] { return sum(0, 1.0, 2.0); }, [] { return sum(0, 3.0, 4.0); }, false, {4, 6}},
    {"{1,+,2,+,3} + {1,+,1}", [] { return sum(0, 1.0, 2.0, 3.0); }, [] { return sum(0, 1.0, 1.0); }, false, {2, 3, 3}},
    {"{1,+,1} + {1,+,2,+,3}", [] { return sum(0, 1.0, 1.0); }, [] { return sum(0, 1.0, 2.0, 3.0); }, false, {2, 3, 3}},
    {"{1,+,1} + {-1,+,-1}", [] { return sum(0, 1.0, 1.0); }, [] { return sum(0, -1.0, -1.0); }, false, {0}},
    {"{1,+,2} + 5", [] { return sum(0, 1.0, 2.0); }, [] { return num(5.0); }, false, {6, 2}},
    {"{1,+,2} * 3", [] { return sum(0, 1.0, 2.0); }, [] { return num(3.0); }, true, {3, 6}},
    {"{1,+,2} * 0", [] { return sum(0, 1.0, 2.0); }, [] { return num(0.0); }, true, {0}},
    {"{0,+,1} * {0,+,1}", [] { return sum(0, 0.0, 1.0); }, [] { return sum(0, 0.0, 1.0); }, true, {0, 1, 2}},
    {"{1,+,2} * {3,+,4}", [] { return sum(0, 1.0, 2.0); }, [] { return sum(0, 3.0, 4.0); }, true, {3, 18, 16}},
    {"{2} * {1,+,1,+,1}", [] { return sum(0, 2.0); }, [] { return sum(0, 1.0, 1.0, 1.0); }, true, {2, 2, 2}},
    {"{1,+,1,+,1} * {0,+,1}",
     [] { return sum(0, 1.0, 1.0, 1.0); },
     [] { return sum(0, 0.0, 1.0); },
     true,
     {0, 2, 4, 3}},
};

}  // namespace

// Coefficients are the differences at position 0. For {1,+,2} * {3,+,4} the operands run 1, 3, 5
// and 3, 7, 11, the products 3, 21, 55, their first differences are 18 and 34 and the second is
// 16, hence {3,18,16}. Before trailing zeros are dropped, a product has one coefficient fewer than
// both operands together.
TEST(CRsum, AddAndMulCoefficients) {
    for (const RuleCase& c : rulecases) {
        SCOPED_TRACE(c.what);
        const CRptr a = c.a();
        const CRptr b = c.b();
        const CRptr r = c.product ? a->mul(*b) : a->add(*b);
        expectchain<CRsum>(*r, 0, c.want);
        // The chain's values are the sums or products of the operands' values.
        r->initialize();
        a->initialize();
        b->initialize();
        // Six positions go past the four coefficients of the longest result, so stepping is tested
        // as well as the start values.
        const auto va = along(*a, 0, 6);
        const auto vb = along(*b, 0, 6);
        const auto vr = along(*r, 0, 6);
        for (std::size_t i = 0; i < vr.size(); ++i)
            EXPECT_TRUE(close(vr[i], c.product ? va[i] * vb[i] : va[i] + vb[i])) << "position " << i;
    }
}

TEST(CRsum, OperandsAreUnchanged) {
    const CRptr a = sum(0, 1.0, 2.0);
    const CRptr b = sum(0, 3.0, 4.0);
    (void)a->add(*b);
    (void)a->mul(*b);
    (void)a->pow(*num(3.0));
    (void)a->exp();
    (void)a->sin();
    // The receiver must keep its coefficients through all five operations and must also stay
    // uninitialised, because callers reuse one chain as the operand of several expressions.
    expectchain<CRsum>(*a, 0, {1, 2});
    expectchain<CRsum>(*b, 0, {3, 4});
    EXPECT_FALSE(a->initialized);
}

// x0 + x1, invoked on x1: {{s0 + s1, +, h0}_0, +, h1}_1.
TEST(CRsum, AddOfALowerDimensionGoesIntoCoefficientZero) {
    const CRptr x0 = var(0, 2.0, 0.5);
    const CRptr x1 = var(1, 3.0, 4.0);
    const CRptr r = x1->add(*x0);
    ASSERT_TRUE(isa<CRsum>(*r));
    EXPECT_EQ(r->index, 1);
    ASSERT_EQ(r->length, 2u);
    // x0 does not change along dimension 1, so it can join the start value but not the step: 3 +
    // {2,+,0.5} becomes {5,+,0.5}, and the step of x1 stays the plain constant 4.
    expectchain<CRsum>(*r->operands[0], 0, {5.0, 0.5});
    EXPECT_DOUBLE_EQ(r->operands[1]->valueof(), 4.0);
}

// {1,+,2}_1 times {1,+,1}_0: every coefficient times the argument.
TEST(CRsum, MulOfALowerDimensionScalesEveryCoefficient) {
    const CRptr r = sum(1, 1.0, 2.0)->mul(*var(0, 1.0, 1.0));
    ASSERT_TRUE(isa<CRsum>(*r));
    EXPECT_EQ(r->index, 1);
    ASSERT_EQ(r->length, 2u);
    // Unlike addition, the argument also reaches the step, because a product's increment along
    // dimension 1 grows with x0: 1 * {1,+,1} gives {1,+,1} and 2 * {1,+,1} gives {2,+,2}.
    expectchain<CRsum>(*r->operands[0], 0, {1.0, 1.0});
    expectchain<CRsum>(*r->operands[1], 0, {2.0, 2.0});
}

TEST(CRsum, WholePowerIsRepeatedMultiplication) {
    const CRptr x = var(0, 0.0, 1.0);
    const CRptr cube = x->pow(CRnum(3.0));
    // The cubes 0, 1, 8, 27 have first differences 1, 7, 19, second differences 6, 12 and third
    // difference 6.
    expectchain<CRsum>(*cube, 0, {0, 1, 6, 6});
    cube->initialize();
    const std::vector<double> want = {0, 1, 8, 27, 64};
    // Exact comparison works here because the chain adds small whole numbers, which doubles hold
    // without rounding.
    EXPECT_EQ(along(*cube, 0, 5), want);

    // Exponent 0 leaves the chain classes altogether and gives a constant, while exponent 1 gives
    // a chain with the same coefficients.
    const CRptr zeroth = x->pow(CRnum(0.0));
    ASSERT_TRUE(isa<CRnum>(*zeroth));
    EXPECT_DOUBLE_EQ(zeroth->valueof(), 1.0);
    expectchain<CRsum>(*x->pow(CRnum(1.0)), 0, {0, 1});

    // (1 + 2i)^4
    const CRptr fourth = var(0, 1.0, 2.0)->pow(CRnum(4.0));
    // The values 1, 81, 625, 2401, 6561 give the leading differences 80, 464, 768 and 384.
    expectchain<CRsum>(*fourth, 0, {1, 80, 464, 768, 384});
    fourth->initialize();
    const auto v = along(*fourth, 0, 6);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i], std::pow(1.0 + 2.0 * static_cast<double>(i), 4));
}

TEST(CRsum, OtherPowersAreExpressionNodes) {
    // An additive chain over constants steps through a polynomial, so fractional, negative and
    // varying exponents have no such form. NaN and the infinities must be sorted out before the
    // exponent is turned into a whole number, since that conversion is undefined for them in C++.
    const double nan_ = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const CRptr x = var(0, 1.0, 1.0);
    std::vector<CRptr> exponents;
    for (double p : {2.5, -1.0, nan_, inf, -inf}) exponents.push_back(num(p));
    exponents.push_back(var(0, 1.0, 1.0));
    exponents.push_back(var(1, 1.0, 1.0));
    for (const CRptr& p : exponents) {
        const CRptr r = x->pow(*p);
        ASSERT_TRUE(isa<CRexpr>(*r)) << printed(*p);
        EXPECT_EQ(as<CRexpr>(*r)->optype, oppow);
        // The node takes the larger dimension of its two operands. The maximum with 0 keeps the
        // receiver's dimension when the exponent has a lower index, and the exponent of dimension
        // 1 raises the node to 1.
        EXPECT_EQ(r->index, std::max(0, p->index));
        EXPECT_TRUE(isa<CRsum>(*r->operands[0]));
    }
}

// A power too long to build stays an expression node, and the check costs no time.
TEST(CRsum, PowerGuard) {
    const CRptr x = var(0, 0.0, 1.0);
    const CRptr r300 = x->pow(CRnum(300.0));
    ASSERT_TRUE(isa<CRsum>(*r300));
    // A polynomial of degree 300 needs 301 coefficients. Only the first two are compared, 0^300 =
    // 0 and 1^300 - 0 = 1, because the last one is 300!, far beyond the range of a double.
    EXPECT_EQ(r300->length, 301u);
    EXPECT_EQ(r300->operands.size(), 301u);
    EXPECT_DOUBLE_EQ(r300->operands[0]->valueof(), 0.0);
    EXPECT_DOUBLE_EQ(r300->operands[1]->valueof(), 1.0);
    // 1.8446744073709552e19 is 2^64, the first double that a 64-bit unsigned integer cannot hold,
    // so the guard has to compare the exponent as a double before any conversion.
    for (double p : {1e6, 1e18, 1.8446744073709552e19, 1e300}) {
        const auto start = std::chrono::steady_clock::now();
        const CRptr r = x->pow(CRnum(p));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(isa<CRexpr>(*r)) << p;
        EXPECT_EQ(as<CRexpr>(*r)->optype, oppow);
        EXPECT_DOUBLE_EQ(r->operands[1]->valueof(), p);
        // The bound is generous for slow machines, yet a loop that multiplied up to the exponent
        // would still miss it.
        EXPECT_LT(seconds, 1.0) << p;
    }
}

TEST(CRsum, ExpIsAProductChainOfExponentials) {
    expectchain<CRprod>(*var(0, 0.0, 1.0)->exp(), 0, {1.0, euler});
    // Since exp(a + b) = exp(a) * exp(b), each added step becomes a factor. Steps of 0 become
    // factors of 1, and these are dropped at the end of the chain. In the next line the middle 1
    // stays because a factor other than 1 follows it.
    expectchain<CRprod>(*sum(3, 2.0, 0.0, 0.0)->exp(), 3, {std::exp(2.0)});
    expectchain<CRprod>(*sum(1, 0.5, 0.0, -1.0)->exp(), 1, {std::exp(0.5), 1.0, std::exp(-1.0)});
}

TEST(CRsum, SinAndCosHoldThePairsOfEveryCoefficient) {
    // The operands hold the sines first and then the cosines: sin 0, sin(pi/2), cos 0, cos(pi/2).
    // Sine and cosine chains hold the same numbers and differ in trigtype alone. The last entry is
    // computed, not written as 0, because pi/2 is rounded and its cosine is a tiny nonzero number.
    const CRptr x = var(0, 0.0, pi / 2);
    for (const bool sine : {true, false}) {
        const CRptr r = sine ? x->sin() : x->cos();
        ASSERT_TRUE(isa<CRtrig>(*r));
        const auto* t = as<CRtrig>(*r);
        EXPECT_EQ(t->trigtype, sine ? 5 : 6);
        EXPECT_EQ(t->trigdim, 0);
        EXPECT_EQ(t->index, 0);
        expectchain<CRtrig>(*r, 0, {0.0, 1.0, 1.0, std::cos(pi / 2)});
    }
    // three coefficients give six, no simplification even where coefficients are 0 or 1
    const CRptr r = sum(2, 0.0, 0.0, 0.0)->sin();
    expectchain<CRtrig>(*r, 2, {0, 0, 0, 1, 1, 1});
}

TEST(CRsum, LnIsAnExpressionNodeOverACopy) {
    const CRptr x = sum(4, 1.0, 2.0, 3.0);
    const CRptr r = x->ln();
    ASSERT_TRUE(isa<CRexpr>(*r));
    EXPECT_EQ(as<CRexpr>(*r)->optype, opln);
    EXPECT_EQ(r->index, 4);
    ASSERT_EQ(r->length, 1u);
    // The node must hold its own copy, so that initialising or stepping one of the two leaves the
    // other as it was.
    EXPECT_NE(r->operands[0].get(), x.get());
    expectchain<CRsum>(*r->operands[0], 4, {1, 2, 3});
}

TEST(CRsum, OtherClassesOfTheSameDimensionGiveExpressionNodes) {
    std::vector<CRptr> others;
    others.push_back(prod(0, 2.0, 3.0));
    others.push_back(var(0, 0.0, 1.0)->sin());
    others.push_back(var(0, 1.0, 1.0)->ln());
    const CRptr x = var(0, 1.0, 1.0);
    for (const CRptr& o : others) {
        for (const bool product : {false, true}) {
            const CRptr r = product ? x->mul(*o) : x->add(*o);
            ASSERT_TRUE(isa<CRexpr>(*r));
            EXPECT_EQ(as<CRexpr>(*r)->optype, product ? opmul : opadd);
            EXPECT_EQ(r->index, 0);
            // The receiver stays the left operand and the argument the right one, even though both
            // operations commute. The argument keeps its dynamic class, which typeid compares
            // through the reference.
            EXPECT_TRUE(isa<CRsum>(*r->operands[0]));
            EXPECT_EQ(typeid(*r->operands[1]), typeid(*o));
            EXPECT_NE(r->operands[1].get(), o.get());
        }
    }
}

TEST(CRsum, SimplifyDropsTrailingZeroConstants) {
    struct Case {
        const char* what;
        Maker make;
        std::size_t length;
    };
    // Negative zero compares equal to 0 and is dropped, while NaN compares unequal to everything
    // and stays. A zero in the middle must stay too: in {1,+,0,+,2} it grows by 2 at each step.
    const Case cases[] = {
        {"{0,+,0,+,0}", [] { return sum(0, 0.0, 0.0, 0.0); }, 1},
        {"{0,+,5,+,0}", [] { return sum(0, 0.0, 5.0, 0.0); }, 2},
        {"{1,+,-0}", [] { return sum(0, 1.0, -0.0); }, 1},
        {"{1,+,nan}", [] { return sum(0, 1.0, std::numeric_limits<double>::quiet_NaN()); }, 2},
        {"{1,+,0,+,2}", [] { return sum(0, 1.0, 0.0, 2.0); }, 3},
        // a last coefficient that is a chain stops the scan, whatever its value
        {"{1,+,{0,+,0}_0}_1", [] { return sum(1, 1.0, sum(0, 0.0, 0.0)); }, 2},
        {"{1,+,{0,+,0}_0,+,0}_1", [] { return sum(1, 1.0, sum(0, 0.0, 0.0), 0.0); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRptr x = c.make();
        x->simplify();
        EXPECT_EQ(x->length, c.length);
        // length and the operand vector have to shrink together, because other code sizes its
        // loops by either one.
        EXPECT_EQ(x->operands.size(), c.length);
    }
    // coefficient 0 stays, and the coefficients themselves are not visited
    CRptr x = sum(1, sum(0, 3.0, 0.0), 0.0);
    x->simplify();
    ASSERT_EQ(x->length, 1u);
    EXPECT_EQ(x->operands[0]->length, 2u);
}

TEST(CRsum, Prints) {
    const CRptr x = var(0, 1.0, 0.5);
    EXPECT_EQ(printed(*x), "CRsum[0](CRnum(1), CRnum(0.5))");
    x->initialize();
    EXPECT_EQ(printed(*x), "CRsum[1](CRnum(1), CRnum(0.5))");
    EXPECT_EQ(printed(*sum(1, sum(0, 2.0, 3.0), 4.0)), "CRsum[0](CRsum[0](CRnum(2), CRnum(3)), CRnum(4))");
    // A chain of length 0 has no first operand, so printing must not reach for one.
    EXPECT_EQ(printed(*std::make_unique<CRsum>(0, 0)), "CRsum[0]()");
}
