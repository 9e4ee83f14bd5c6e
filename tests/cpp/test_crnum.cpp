// Constants: folding, a constant raised to a chain, and the hand-over of add and mul.
#include <functional>
#include <limits>
#include <typeinfo>

#include "helpers.hpp"

using namespace rt;
using ravelin::opadd;
using ravelin::opmul;
using ravelin::oppow;

namespace {

// NaN equals nothing, itself included, so expectations that may hold it go through close, which
// accepts NaN against NaN.
const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// One operation on constants with its expected value. Unary operations ignore their second
// argument, and their rows set b to 0.
struct FoldCase {
    const char* what;
    std::function<CRptr(const CRobj&, const CRobj&)> op;
    double a;
    double b;
    double want;
};

// The rows reach the edges of the floating-point rules as well as plain sums. -8 to the power 1/3
// is NaN and not -2, because pow has no real result for a negative base with a fractional
// exponent, and 1.0 / 3.0 is not a whole number. exp 1000 overflows to infinity.
const FoldCase foldcases[] = {
    {"1 add 2", [](const CRobj& a, const CRobj& b) { return a.add(b); }, 1.0, 2.0, 3.0},
    {"2 mul 3", [](const CRobj& a, const CRobj& b) { return a.mul(b); }, 2.0, 3.0, 6.0},
    {"2 pow 10", [](const CRobj& a, const CRobj& b) { return a.pow(b); }, 2.0, 10.0, 1024.0},
    {"2 pow -1", [](const CRobj& a, const CRobj& b) { return a.pow(b); }, 2.0, -1.0, 0.5},
    {"-8 pow 1/3", [](const CRobj& a, const CRobj& b) { return a.pow(b); }, -8.0, 1.0 / 3.0, nan_},
    {"exp 1", [](const CRobj& a, const CRobj&) { return a.exp(); }, 1.0, 0.0, std::exp(1.0)},
    {"exp 1000", [](const CRobj& a, const CRobj&) { return a.exp(); }, 1000.0, 0.0, inf},
    {"ln 0", [](const CRobj& a, const CRobj&) { return a.ln(); }, 0.0, 0.0, -inf},
    {"ln -1", [](const CRobj& a, const CRobj&) { return a.ln(); }, -1.0, 0.0, nan_},
    {"ln e", [](const CRobj& a, const CRobj&) { return a.ln(); }, std::exp(1.0), 0.0, 1.0},
    {"sin 0", [](const CRobj& a, const CRobj&) { return a.sin(); }, 0.0, 0.0, 0.0},
    {"cos 0", [](const CRobj& a, const CRobj&) { return a.cos(); }, 0.0, 0.0, 1.0},
    {"sin nan", [](const CRobj& a, const CRobj&) { return a.sin(); }, nan_, 0.0, nan_},
};

}  // namespace

TEST(CRnum, FoldsIntoANewConstantAndLeavesTheOperandsAlone) {
    for (const FoldCase& c : foldcases) {
        SCOPED_TRACE(c.what);
        const CRnum a(c.a);
        const CRnum b(c.b);
        const CRptr r = c.op(a, b);
        ASSERT_TRUE(isa<CRnum>(*r));
        // A folded result has the shape of any constant: index -1 and no operands, so nothing of a
        // or b is kept inside it.
        EXPECT_EQ(r->index, -1);
        EXPECT_EQ(r->length, 0u);
        EXPECT_TRUE(r->operands.empty());
        EXPECT_TRUE(close(r->valueof(), c.want, 0.0));
        // The operands are compared with close at tolerance 0, not with EXPECT_EQ, because the row
        // "sin nan" has a NaN operand.
        EXPECT_TRUE(close(a.value, c.a, 0.0));
        EXPECT_TRUE(close(b.value, c.b, 0.0));
    }
}

TEST(CRnum, ConstantState) {
    CRnum c(2.5);
    EXPECT_TRUE(c.isnumber());
    EXPECT_EQ(c.index, -1);
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(c.name, "A");
    EXPECT_DOUBLE_EQ(c.valueof(), 2.5);  // before initialize too
    EXPECT_DOUBLE_EQ(c.initialize(), 2.5);
    // A constant has no run-time state: initialize returns its value but leaves the flag false and
    // the vectors empty. Code that reads the flag must not take false to mean that a constant has
    // no value yet.
    EXPECT_FALSE(c.initialized);
    EXPECT_TRUE(c.fastvalues.empty());
    EXPECT_TRUE(c.varindices.empty());
    EXPECT_TRUE(c.constflags.empty());
    // No step along any dimension may change a constant, so shift has to accept even SIZE_MAX
    // without using it as a position in the empty vectors.
    for (std::size_t dim : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, SIZE_MAX}) c.shift(dim);
    c.simplify();
    EXPECT_DOUBLE_EQ(c.valueof(), 2.5);
    EXPECT_TRUE(c.fastvalues.empty());
    // A constant emits no code of its own, whichever slot it is given, the negative one included.
    for (std::int32_t slot : {-1, 0, 3}) EXPECT_EQ(c.gencode(1, 0, slot, "    "), "");
}

TEST(CRnum, CopyIsAnIndependentConstant) {
    auto original = std::make_unique<CRnum>(-3.5);
    // Both counters are set to values other than 0 so that the checks below can tell a fresh start
    // from a carried-over value.
    original->id = 7;
    original->idcounter = 9;
    CRptr c = original->copy();
    original.reset();
    ASSERT_TRUE(isa<CRnum>(*c));
    EXPECT_DOUBLE_EQ(c->valueof(), -3.5);
    EXPECT_EQ(c->index, -1);
    EXPECT_EQ(c->id, 0);
    EXPECT_EQ(c->idcounter, 0u);
}

// Default stream formatting keeps six significant digits, so the text does not identify the value
// exactly: 1234567 prints as 1.23457e+06 and 1/3 as 0.333333.
TEST(CRnum, PrintsWithTheDefaultFormatting) {
    const std::pair<double, const char*> cases[] = {
        {2.5, "CRnum(2.5)"},
        {1.0, "CRnum(1)"},
        {0.5, "CRnum(0.5)"},
        {-0.25, "CRnum(-0.25)"},
        {1e20, "CRnum(1e+20)"},
        {1234567.0, "CRnum(1.23457e+06)"},
        {1.0 / 3.0, "CRnum(0.333333)"},
        {-inf, "CRnum(-inf)"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(printed(CRnum(v)), text);
}

// c raised to {a0, +, a1, ...} is {c^a0, *, c^a1, ...}, unsimplified.
TEST(CRnum, PowOfAnAdditiveChainIsAProductChain) {
    {
        // The exponents 0, 1, 2, ... become repeated multiplication: 2^0 = 1 is the start and 2^1
        // = 2 the factor, which gives 1, 2, 4, 8, 16. Powers of two are exact in a double, so the
        // values are compared without tolerance.
        const CRptr x = var(0, 0.0, 1.0);
        const CRptr r = CRnum(2.0).pow(*x);
        expectchain<CRprod>(*r, 0, {1.0, 2.0});
        r->initialize();
        const std::vector<double> want = {1, 2, 4, 8, 16};
        EXPECT_EQ(along(*r, 0, 5), want);
        expectchain<CRsum>(*x, 0, {0.0, 1.0});  // the argument is unchanged
    }
    {
        // the trailing coefficient 1 stays
        const CRptr s = sum(2, 1.0, 2.0, 0.0);
        // Each coefficient is raised separately: 3^1 = 3, 3^2 = 9 and 3^0 = 1. Dropping the last
        // one is left to simplify.
        const CRptr r = CRnum(3.0).pow(*s);
        expectchain<CRprod>(*r, 2, {3.0, 9.0, 1.0});
        EXPECT_EQ(r->length, 3u);
    }
    {
        // a negative base with whole exponents keeps the rule: (-2)^i
        const CRptr r = CRnum(-2.0).pow(*var(0, 0.0, 1.0));
        expectchain<CRprod>(*r, 0, {1.0, -2.0});
        r->initialize();
        const std::vector<double> want = {1, -2, 4, -8};
        EXPECT_EQ(along(*r, 0, 4), want);
    }
}

// Where c^a[j] would multiply NaN, zero or infinite factors the power stays an expression node, whose
// values are the powers themselves.
TEST(CRnum, PowOfAChainWhoseFactorsBreakTheRuleIsAnExpressionNode) {
    struct Case {
        double base;
        double start;
        double step;
    };
    // The first base would need the factor (-2)^0.5, which is NaN. The second has the start 0^-1,
    // an infinity, and the factor 0^1 = 0, whose product is NaN although the true value at
    // position 1 is 0^0 = 1. The third already starts with (-3)^0.5, and its values are NaN at all
    // five positions.
    const Case cases[] = {{-2.0, 0.0, 0.5}, {0.0, -1.0, 1.0}, {-3.0, 0.5, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const CRptr r = CRnum(c.base).pow(*var(0, c.start, c.step));
        ASSERT_TRUE(isa<CRexpr>(*r));
        EXPECT_EQ(as<CRexpr>(*r)->optype, oppow);
        EXPECT_EQ(r->index, 0);
        // The node computes pow from the current exponent at each position, so a NaN at one
        // position does not spread to the next as it would in a running product.
        r->initialize();
        const std::vector<double> got = along(*r, 0, 5);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(close(got[i], std::pow(c.base, c.start + static_cast<double>(i) * c.step))) << i;
    }
    // (-2)^(i/2) at i = 2 is -2, a real value the product chain would have turned into NaN.
    const CRptr r = CRnum(-2.0).pow(*var(0, 0.0, 0.5));
    r->initialize();
    EXPECT_DOUBLE_EQ(along(*r, 0, 3)[2], -2.0);
}

// A chain form exists for additive exponents; a product chain, a sine or a logarithm as exponent
// falls back to a node. Its index is that of the exponent, since the base contributes -1.
TEST(CRnum, PowOfOtherClassesIsAnExpressionNodeOverACopyOfTheConstant) {
    std::vector<CRptr> exponents;
    exponents.push_back(prod(1, 2.0, 3.0));
    exponents.push_back(var(2, 0.0, 1.0)->sin());
    exponents.push_back(var(3, 1.0, 1.0)->ln());
    for (const CRptr& x : exponents) {
        const CRptr r = CRnum(2.0).pow(*x);
        ASSERT_TRUE(isa<CRexpr>(*r));
        EXPECT_EQ(as<CRexpr>(*r)->optype, oppow);
        EXPECT_EQ(r->index, x->index);
        ASSERT_EQ(r->length, 2u);
        ASSERT_TRUE(isa<CRnum>(*r->operands[0]));
        EXPECT_DOUBLE_EQ(r->operands[0]->valueof(), 2.0);
        // The exponent is copied as well, so the result stays valid after the caller's chain is
        // gone.
        EXPECT_NE(r->operands[1].get(), x.get());
        EXPECT_EQ(typeid(*r->operands[1]), typeid(*x));
    }
}

// A constant receiving add or mul from a chain (variable indices outside the 32-bit range make this
// reachable) hands the operation to the chain.
TEST(CRnum, AddAndMulWithAChainHandTheOperationOver) {
    // This index lies below the -1 of a constant, so by the highest-index rule the constant would
    // be the receiver. The other two dimensions call the same methods directly.
    const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    for (const std::int32_t dim : {lowest, 0, 3}) {
        SCOPED_TRACE(dim);
        const CRptr x = sum(dim, 1.0, 2.0);
        // Adding 5 touches the start alone, 1 + 5 = 6, because the step is a difference between
        // values. Multiplying by 3 scales both coefficients, to 3 and 6.
        expectchain<CRsum>(*CRnum(5.0).add(*x), dim, {6.0, 2.0});
        expectchain<CRsum>(*CRnum(3.0).mul(*x), dim, {3.0, 6.0});
        expectchain<CRsum>(*x, dim, {1.0, 2.0});
    }
    const CRptr node = var(0, 1.0, 1.0)->ln();
    const CRptr sumnode = CRnum(2.0).add(*node);
    ASSERT_TRUE(isa<CRexpr>(*sumnode));
    EXPECT_EQ(as<CRexpr>(*sumnode)->optype, opadd);
    // The hand-over turns the operands round: the node comes first and the constant second,
    // although the constant received the call. This is harmless to the value because addition and
    // multiplication commute.
    EXPECT_TRUE(isa<CRexpr>(*sumnode->operands[0]));
    EXPECT_DOUBLE_EQ(sumnode->operands[1]->valueof(), 2.0);
    const CRptr prodnode = CRnum(2.0).mul(*node);
    ASSERT_TRUE(isa<CRexpr>(*prodnode));
    EXPECT_EQ(as<CRexpr>(*prodnode)->optype, opmul);
    prodnode->initialize();
    EXPECT_TRUE(close(along(*prodnode, 0, 3)[2], 2.0 * std::log(3.0)));
}
