// Multiplicative chains: mul, pow, ln, the expression-node fallbacks and simplify.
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

using Maker = std::function<CRptr()>;

// A row of the tables below. The operands are stored as makers, so each call builds new chains and
// a test can initialise or change them without touching the table.
struct BinaryCase {
    const char* what;
    Maker a;
    Maker b;
    std::vector<double> want;  // constant coefficients of the CRprod result, of dimension 0
};

// Two product chains of one dimension multiply coefficient by coefficient, 2 * 5 = 10 and 3 * 7 =
// 21, and a shorter one counts as padded with 1. The fourth row gives {1, *, 1}, which is
// simplified to {1}. A plain constant scales the start alone, because a change to the factor would
// compound with each step.
const BinaryCase mulcases[] = {
    {"{2,*,3} x {5,*,7}", [] { return prod(0, 2.0, 3.0); }, [] { return prod(0, 5.0, 7.0); }, {10, 21}},
    {"{2,*,3} x {5}", [] { return prod(0, 2.0, 3.0); }, [] { return prod(0, 5.0); }, {10, 3}},
    {"{5} x {2,*,3}", [] { return prod(0, 5.0); }, [] { return prod(0, 2.0, 3.0); }, {10, 3}},
    {"{2,*,3} x {0.5,*,1/3}", [] { return prod(0, 2.0, 3.0); }, [] { return prod(0, 0.5, 1.0 / 3.0); }, {1}},
    {"{2,*,3} x 4", [] { return prod(0, 2.0, 3.0); }, [] { return num(4.0); }, {8, 3}},
};

// The first row follows from the values 2^1 = 2, 6^2 = 36 and 18^3 = 5832: their ratios are 18 and
// 162, and the ratio of those is 9, hence {2, *, 18, *, 9}. A constant exponent is applied to each
// coefficient, and the 1 in {0.5, *, 1} stays. In the last row the NaN start makes all values NaN,
// which is right, since the base -1, -2, -4, ... is negative throughout.
const BinaryCase powcases[] = {
    {"{2,*,3} ^ {1,+,1}", [] { return prod(0, 2.0, 3.0); }, [] { return sum(0, 1.0, 1.0); }, {2, 18, 9}},
    {"{2,*,3} ^ {4}", [] { return prod(0, 2.0, 3.0); }, [] { return sum(0, 4.0); }, {16, 81}},
    {"{2,*,3} ^ -1", [] { return prod(0, 2.0, 3.0); }, [] { return num(-1.0); }, {0.5, 1.0 / 3.0}},
    {"{2,*,1} ^ -1", [] { return prod(0, 2.0, 1.0); }, [] { return num(-1.0); }, {0.5, 1.0}},
    {"{2,*,3} ^ 2.5",
     [] { return prod(0, 2.0, 3.0); },
     [] { return num(2.5); },
     {std::pow(2.0, 2.5), std::pow(3.0, 2.5)}},
    // a negative coefficient keeps the rule for whole exponents
    {"{1,*,-2} ^ 2", [] { return prod(0, 1.0, -2.0); }, [] { return num(2.0); }, {1, 4}},
    {"{1,*,-2} ^ {0,+,1}", [] { return prod(0, 1.0, -2.0); }, [] { return sum(0, 0.0, 1.0); }, {1, -2, 4}},
    {"{-1,*,2} ^ 0.5", [] { return prod(0, -1.0, 2.0); }, [] { return num(0.5); }, {std::nan(""), std::sqrt(2.0)}},
};

// Values of the result along dimension 0 against the operation on the operands' values.
void expectvalues(const CRobj& a, const CRobj& b, CRobj& r, const std::function<double(double, double)>& op) {
    // The operands arrive const, so copies of them are initialised; r is initialised in place.
    // Applying op to the operands' values gives a reference that does not depend on the
    // coefficient rule being tested.
    CRptr ca = a.copy();
    CRptr cb = b.copy();
    ca->initialize();
    cb->initialize();
    r.initialize();
    const auto va = along(*ca, 0, 6);
    const auto vb = along(*cb, 0, 6);
    const auto vr = along(r, 0, 6);
    for (std::size_t i = 0; i < vr.size(); ++i) EXPECT_TRUE(close(vr[i], op(va[i], vb[i]), 1e-12)) << "position " << i;
}

}  // namespace

TEST(CRprod, MulCoefficients) {
    for (const BinaryCase& c : mulcases) {
        SCOPED_TRACE(c.what);
        const CRptr a = c.a();
        const CRptr b = c.b();
        const CRptr r = a->mul(*b);
        // The coefficients pin the exact form, trailing 1 included, and the value check then
        // confirms that this form really means the product.
        expectchain<CRprod>(*r, 0, c.want);
        expectvalues(*a, *b, *r, [](double x, double y) { return x * y; });
    }
}

TEST(CRprod, PowCoefficients) {
    for (const BinaryCase& c : powcases) {
        SCOPED_TRACE(c.what);
        const CRptr a = c.a();
        const CRptr b = c.b();
        const CRptr r = a->pow(*b);
        expectchain<CRprod>(*r, 0, c.want);
        expectvalues(*a, *b, *r, [](double x, double y) { return std::pow(x, y); });
    }
    // {2,*,3} ^ {1,+,1} at positions 0, 1, 2 is 2^1, 6^2, 18^3
    const CRptr r = prod(0, 2.0, 3.0)->pow(*sum(0, 1.0, 1.0));
    r->initialize();
    // The expected values are whole numbers small enough to be exact in a double, so the
    // comparison needs no tolerance.
    const std::vector<double> want = {2.0, 36.0, 18.0 * 18.0 * 18.0};
    EXPECT_EQ(along(*r, 0, 3), want);
}

// {2,*,3}_1 times {1,+,1}_0: the constant 2 is handed to the additive chain.
TEST(CRprod, MulOfALowerDimensionGoesIntoCoefficientZero) {
    // Along dimension 1 the additive chain is constant, so it belongs in the start value.
    // Multiplied into the factor 3 it would be applied again at each step. The start becomes 2 *
    // {1, +, 1} = {2, +, 2} and the index stays 1.
    const CRptr r = prod(1, 2.0, 3.0)->mul(*var(0, 1.0, 1.0));
    ASSERT_TRUE(isa<CRprod>(*r));
    EXPECT_EQ(r->index, 1);
    ASSERT_EQ(r->length, 2u);
    expectchain<CRsum>(*r->operands[0], 0, {2.0, 2.0});
    EXPECT_DOUBLE_EQ(r->operands[1]->valueof(), 3.0);
}

TEST(CRprod, LnIsAnAdditiveChainOfLogarithms) {
    // Logarithms turn factors into steps: the start e gives 1 and the factor e * e gives 2. In the
    // next line ln 1 = 0 adds nothing and is dropped.
    expectchain<CRsum>(*prod(0, euler, euler * euler)->ln(), 0, {1.0, 2.0});
    expectchain<CRsum>(*prod(2, 5.0, 1.0)->ln(), 2, {std::log(5.0)});  // the trailing 0 goes
    // positive product-chain coefficients of a lower dimension keep the rule
    const CRptr r = prod(1, 2.0, prod(0, 1.0, 3.0))->ln();
    ASSERT_TRUE(isa<CRsum>(*r));
    EXPECT_EQ(r->index, 1);
    // The rule applies again inside the coefficient: ln of {1, *, 3} is {0, +, ln 3} along
    // dimension 0.
    expectchain<CRsum>(*r->operands[1], 0, {0.0, std::log(3.0)});
}

// Where a coefficient after the first may be negative the logarithm does not split into a sum; the
// expression node has the real values where they exist (log((-2)^2) = log 4).
TEST(CRprod, LnOfAChainWithANegativeCoefficientIsAnExpressionNode) {
    // The second chain hides its negative coefficient in the last place. Its values are 3, 6, -12,
    // -24, 48, 96, so the logarithm is NaN at positions 2 and 3 and real again from position 4,
    // which a running sum holding a NaN could not reproduce.
    const CRptr chains[] = {prod(0, 1.0, -2.0), prod(0, 3.0, 2.0, -1.0)};
    for (const CRptr& c : chains) {
        const CRptr r = c->ln();
        ASSERT_TRUE(isa<CRexpr>(*r));
        EXPECT_EQ(as<CRexpr>(*r)->optype, opln);
        EXPECT_EQ(r->index, 0);
        c->initialize();
        r->initialize();
        const auto vc = along(*c, 0, 6);
        const auto vr = along(*r, 0, 6);
        for (std::size_t i = 0; i < vr.size(); ++i) EXPECT_TRUE(close(vr[i], std::log(vc[i]))) << i;
    }
    const CRptr r = prod(0, 1.0, -2.0)->ln();
    r->initialize();
    EXPECT_DOUBLE_EQ(along(*r, 0, 3)[2], std::log(4.0));
}

// A negative coefficient raised to a fractional power: the expression node gives pow((-2)^i, 0.5),
// which is 2 at i = 2, where the coefficient-wise rule would give NaN.
TEST(CRprod, FractionalPowerOfANegativeCoefficientIsAnExpressionNode) {
    struct Case {
        const char* what;
        Maker base;
        Maker exponent;
    };
    // The third row differs from {-1, *, 2} ^ 0.5, which remains a chain: with a varying exponent
    // some values are real, namely (-1)^0 = 1 at position 0 and (-4)^1 = -4 at position 2, with
    // NaN between them.
    const Case cases[] = {
        {"{1,*,-2} ^ 0.5", [] { return prod(0, 1.0, -2.0); }, [] { return num(0.5); }},
        {"{1,*,-2} ^ {0,+,0.5}", [] { return prod(0, 1.0, -2.0); }, [] { return sum(0, 0.0, 0.5); }},
        {"{-1,*,2} ^ {0,+,0.5}", [] { return prod(0, -1.0, 2.0); }, [] { return sum(0, 0.0, 0.5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CRptr a = c.base();
        const CRptr b = c.exponent();
        CRptr r = a->pow(*b);
        ASSERT_TRUE(isa<CRexpr>(*r));
        EXPECT_EQ(as<CRexpr>(*r)->optype, oppow);
        // Positions without a real power are NaN on both sides, and close accepts that pair.
        expectvalues(*a, *b, *r, [](double x, double y) { return std::pow(x, y); });
    }
    const CRptr r = prod(0, 1.0, -2.0)->pow(CRnum(0.5));
    r->initialize();
    EXPECT_DOUBLE_EQ(along(*r, 0, 3)[2], 2.0);
}

// exp(x0) ^ x1: an exponent of a higher dimension makes an expression node that follows both.
TEST(CRprod, PowerOfAHigherDimensionIsAnExpressionNode) {
    const CRptr base = var(0, 0.0, 1.0)->exp();
    const CRptr r = base->pow(*var(1, 0.5, 0.25));
    ASSERT_TRUE(isa<CRexpr>(*r));
    EXPECT_EQ(as<CRexpr>(*r)->optype, oppow);
    EXPECT_EQ(r->index, 1);
    const std::vector<std::size_t> extents = {3, 4};
    // The walk initialises r and returns values in the order that gridpoints lists them, last
    // dimension fastest. Entry 5 of the 3 by 4 grid is therefore the point (1,1), where exp(1) is
    // raised to 0.75.
    const auto got = walk(*r, extents);
    const auto grid = gridpoints(extents);
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const double i0 = static_cast<double>(grid[k][0]);
        const double i1 = static_cast<double>(grid[k][1]);
        const double want = std::pow(std::exp(i0), 0.5 + 0.25 * i1);
        EXPECT_TRUE(close(got[k], want)) << pointtext(grid[k]);
    }
}

TEST(CRprod, OtherOperationsAreExpressionNodesOverACopy) {
    const CRptr p = prod(0, 2.0, 3.0);
    struct Case {
        std::int32_t op;
        CRptr r;
    };
    // The additive factor here shares dimension 0 with p, unlike the lower-dimension case above,
    // so it cannot be absorbed into the start and the product becomes a node.
    Case cases[] = {
        {opadd, p->add(CRnum(1.0))},
        {opadd, p->add(*var(0, 0.0, 1.0))},
        {opadd, p->add(*prod(0, 2.0, 3.0))},
        {opmul, p->mul(*var(0, 0.0, 1.0))},
        {opmul, p->mul(*var(0, 0.0, 1.0)->ln())},
        {oppow, p->pow(*prod(0, 2.0, 3.0))},
        {opexp, p->exp()},
        {opsin, p->sin()},
        {opcos, p->cos()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(isa<CRexpr>(*c.r));
        EXPECT_EQ(as<CRexpr>(*c.r)->optype, c.op);
        EXPECT_EQ(c.r->index, 0);
        ASSERT_TRUE(isa<CRprod>(*c.r->operands[0]));
        // The node owns a separate copy of p, so p can be used again for the next operation and
        // the coefficients in the copy remain 2 and 3.
        EXPECT_NE(c.r->operands[0].get(), p.get());
        expectchain<CRprod>(*c.r->operands[0], 0, {2, 3});
    }
}

TEST(CRprod, SimplifyDropsTrailingUnitConstants) {
    struct Case {
        const char* what;
        Maker make;
        std::vector<double> want;
    };
    // An inner 1 has to stay: {2, *, 1, *, 3} runs 2, 2, 6 because the 3 multiplies the factor
    // after each step. A trailing 0 is not neutral for a product and stays too, and a chain of one
    // coefficient is left as it is.
    const Case cases[] = {
        {"{2,*,1,*,1}", [] { return prod(0, 2.0, 1.0, 1.0); }, {2}},
        {"{1,*,1}", [] { return prod(0, 1.0, 1.0); }, {1}},
        {"{2,*,1,*,3}", [] { return prod(0, 2.0, 1.0, 3.0); }, {2, 1, 3}},
        {"{2,*,0}", [] { return prod(0, 2.0, 0.0); }, {2, 0}},
        {"{5}", [] { return prod(0, 5.0); }, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRptr x = c.make();
        x->simplify();
        expectchain<CRprod>(*x, 0, c.want);
    }
    // a trailing chain coefficient stops the scan
    CRptr x = prod(1, 2.0, prod(0, 1.0), 1.0);
    x->simplify();
    // The constant 1 at the end is dropped, but {1} along dimension 0 remains although its value
    // is 1, since the scan removes constants and not chains.
    EXPECT_EQ(x->length, 2u);
}

TEST(CRprod, Prints) {
    const CRptr p = prod(0, 2.0, 3.0);
    // The bracket holds the running value: 0 before initialisation, then the start 2, then 2 * 3 =
    // 6 after one step. The coefficients in parentheses do not move.
    EXPECT_EQ(printed(*p), "CRprod[0](CRnum(2), CRnum(3))");
    p->initialize();
    EXPECT_EQ(printed(*p), "CRprod[2](CRnum(2), CRnum(3))");
    p->shift(0);
    EXPECT_EQ(printed(*p), "CRprod[6](CRnum(2), CRnum(3))");
}
