// Translation of trees into recurrences, crinit and creval, and values on grids of several
// dimensions against direct evaluation.
#include <chrono>
#include <limits>
#include <stdexcept>

#include "helpers.hpp"

using namespace rt;
using ravelin::ASTbin;
using ravelin::ASTnode;
using ravelin::ASTnum;
using ravelin::ASTun;
using ravelin::ASTvar;
using ravelin::bt;
using ravelin::minus_one;
using ravelin::opadd;
using ravelin::opmul;
using ravelin::oppow;
using ravelin::ut;

namespace {

CRptr make(const Ex& e) { return e.node->crmake(); }

const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();

}  // namespace

TEST(Translate, Leaves) {
    expectchain<CRnum>(*make(2.5), -1, {});
    EXPECT_DOUBLE_EQ(make(2.5)->valueof(), 2.5);
    expectchain<CRsum>(*make(X(0, 1.0, 0.5)), 0, {1.0, 0.5});
    expectchain<CRsum>(*make(X(7, -2.0, 3.0)), 7, {-2.0, 3.0});
    // indices that are no non-negative 32-bit dimension get an index no dimension matches
    for (const std::size_t index : {std::size_t{1} << 31, std::size_t{1} << 32, (std::size_t{1} << 32) + 1, SIZE_MAX})
        expectchain<CRsum>(*make(X(index, 3.0, 1.0)), lowest, {3.0, 1.0});
}

TEST(Translate, ConstantsFold) {
    const std::pair<Ex, double> cases[] = {
        {Ex(1.0) + 2.0, 3.0},     {Ex(5.0) - 2.0, 3.0},
        {Ex(3.0) * 4.0, 12.0},    {Ex(1.0) / 4.0, 0.25},
        {Pow(2.0, 10.0), 1024.0}, {Exp(0.0), 1.0},
        {Ln(1.0), 0.0},           {Sin(0.0), 0.0},
        {Cos(0.0), 1.0},          {(Ex(2.0) - 3.0) * 2.0, -2.0},
    };
    for (const auto& [e, want] : cases) {
        const CRptr r = make(e);
        ASSERT_TRUE(isa<CRnum>(*r));
        EXPECT_DOUBLE_EQ(r->valueof(), want);
    }
}

// add and mul go to the operand of the higher index, the right one on equal indices; pow to the base.
TEST(Translate, ReceiverChoice) {
    for (const auto& e : {X(1) + X(0), X(0) + X(1)}) {
        const CRptr r = make(e);
        ASSERT_TRUE(isa<CRsum>(*r));
        EXPECT_EQ(r->index, 1);
        expectchain<CRsum>(*r->operands[0], 0, {0.0, 1.0});
    }
    // equal indices: the right operand receives, so it comes first in the expression node
    const CRptr sumfirst = make(Exp(X(0)) + X(0));
    ASSERT_TRUE(isa<CRexpr>(*sumfirst));
    EXPECT_TRUE(isa<CRsum>(*sumfirst->operands[0]));
    EXPECT_TRUE(isa<CRprod>(*sumfirst->operands[1]));
    const CRptr prodfirst = make(X(0) + Exp(X(0)));
    ASSERT_TRUE(isa<CRexpr>(*prodfirst));
    EXPECT_TRUE(isa<CRprod>(*prodfirst->operands[0]));
    EXPECT_TRUE(isa<CRsum>(*prodfirst->operands[1]));
    // SUB: T = R * -1 receives on equal indices
    const CRptr diff = make(X(0) - Exp(X(0)));
    ASSERT_TRUE(isa<CRexpr>(*diff));
    EXPECT_EQ(as<CRexpr>(*diff)->optype, opadd);
    expectchain<CRprod>(*diff->operands[0], 0, {-1.0, euler});
    // MUL of two variables of one dimension
    expectchain<CRsum>(*make(X(0) * X(0)), 0, {0, 1, 2});
    // POW: the constant base receives
    expectchain<CRprod>(*make(Pow(2.0, X(0))), 0, {1.0, 2.0});
}

// DIV 1/x: T = x ^ -1 (index 0) receives the product with the constant 1.
TEST(Translate, DivisionByAChain) {
    const CRptr r = make(Ex(1.0) / X(0, 1.0, 1.0));
    ASSERT_TRUE(isa<CRexpr>(*r));
    EXPECT_EQ(as<CRexpr>(*r)->optype, opmul);
    EXPECT_EQ(r->index, 0);
    ASSERT_TRUE(isa<CRexpr>(*r->operands[0]));
    EXPECT_EQ(as<CRexpr>(*r->operands[0])->optype, oppow);
    EXPECT_DOUBLE_EQ(r->operands[1]->valueof(), 1.0);
    r->initialize();
    const auto v = along(*r, 0, 4);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i], 1.0 / (1.0 + static_cast<double>(i)));
    // a product chain divided: the reciprocal is coefficient-wise
    expectchain<CRprod>(*make(Ex(1.0) / Exp(X(0))), 0, {1.0, 1.0 / euler});
}

TEST(Translate, OperationsWithoutARuleAreRefused) {
    for (const ut op : {ut::NEG, ut::FAC, ut::TAN, ut::COT}) {
        const Ex e = un(op, X(0));
        EXPECT_THROW(make(e), std::invalid_argument);
        EXPECT_THROW(make(Ex(1.0) + e), std::invalid_argument);
    }
    try {
        make(un(ut::TAN, X(0)));
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("TAN"), std::string::npos) << error.what();
    }
    EXPECT_THROW(make(bin(static_cast<bt>(7), X(0), 1.0)), std::invalid_argument);
    EXPECT_THROW(make(un(static_cast<ut>(-1), X(0))), std::invalid_argument);
    // an operation node without operands
    EXPECT_THROW(make(Ex(std::make_shared<ASTbin>(bt::ADD, nullptr, nullptr))), std::invalid_argument);
    EXPECT_THROW(make(Ex(std::make_shared<ASTun>(ut::EXP, nullptr))), std::invalid_argument);
}

// The subtraction and division rules only ever pass minus_one as an argument.
TEST(Translate, MinusOneIsUntouched) {
    const Ex operands[] = {Ex(2.0),   X(0, 1.0, 1.0),     X(1, 2.0, 0.5), Exp(X(0)),
                           Sin(X(0)), Ln(X(0, 1.0, 1.0)), X(0) * X(1),    Pow(-2.0, X(0) / 2.0)};
    for (const Ex& a : operands)
        for (const Ex& b : operands) {
            for (const Ex& e : {a - b, a / b, (a - b) / (b - a)}) {
                (void)evaluate(e, {2, 3});
                (void)e.node->crgen();
            }
        }
    EXPECT_DOUBLE_EQ(minus_one().value, -1.0);
    EXPECT_EQ(minus_one().index, -1);
    EXPECT_EQ(minus_one().length, 0u);
    EXPECT_TRUE(minus_one().operands.empty());
    EXPECT_FALSE(minus_one().initialized);
    EXPECT_TRUE(minus_one().fastvalues.empty());
    EXPECT_TRUE(minus_one().varindices.empty());
    EXPECT_TRUE(minus_one().constflags.empty());
    EXPECT_EQ(minus_one().id, 0);
    EXPECT_EQ(minus_one().idcounter, 0u);
}

// ---- crinit and creval --------------------------------------------------------------------------

TEST(Crinit, SizesTheResultsAndReplacesAnEarlierState) {
    const Ex e = X(0) + X(1);
    const std::pair<std::vector<std::size_t>, std::size_t> shapes[] = {{{}, 1}, {{2, 3}, 6}, {{4, 0}, 0}, {{5}, 5}};
    for (const auto& [extents, n] : shapes) {
        e.node->crinit(extents);
        EXPECT_EQ(e.node->params, extents);
        EXPECT_EQ(e.node->results, std::vector<double>(n, 0.0));
        ASSERT_NE(e.node->cr, nullptr);
        EXPECT_TRUE(e.node->cr->initialized);
    }
    EXPECT_TRUE(evaluate(e, {4, 0}).empty());
    EXPECT_EQ(evaluate(e, {}), std::vector<double>{0.0});
    EXPECT_EQ(evaluate(X(0, 2.5, 1.0) * 2.0, {}), std::vector<double>{5.0});
    const auto first = evaluate(e, {2, 3});
    EXPECT_EQ(first, (std::vector<double>{0, 1, 2, 1, 2, 3}));
    {
        CoutCapture quiet;
        EXPECT_EQ(e.node->creval(), first);  // repeated calls agree
    }
    EXPECT_EQ(e.node->cr->fastvalues, (std::vector<double>{0, 1}));
}

TEST(Crinit, CallsWithoutARecurrenceAreRefused) {
    const Ex e = X(0) * 2.0;
    try {
        e.node->creval();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("crinit must run first"), std::string::npos);
    }
    try {
        e.node->crgen();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("crinit must run first"), std::string::npos);
    }
}

// A failed crinit leaves params, the recurrence and the results as they were.
TEST(Crinit, AFailedCallChangesNothing) {
    const Ex good = X(0) + X(1);
    good.node->crinit({2, 3});
    const CRobj* before = good.node->cr.get();
    const std::vector<std::size_t> attempts[] = {
        {std::size_t{1} << 32, std::size_t{1} << 32},  // the point count overflows
        {SIZE_MAX, 2},
        {2, 3, std::size_t{1} << 63},
        {std::size_t{1} << 62},  // more than a vector holds
        {std::size_t{1} << 40},  // more than memory holds
    };
    for (const auto& extents : attempts) {
        EXPECT_ANY_THROW(good.node->crinit(extents));
        EXPECT_EQ(good.node->cr.get(), before);
        EXPECT_EQ(good.node->params, (std::vector<std::size_t>{2, 3}));
        EXPECT_EQ(good.node->results.size(), 6u);
    }
    EXPECT_THROW(good.node->crinit(attempts[0]), std::length_error);
    EXPECT_THROW(good.node->crinit(attempts[1]), std::length_error);
    EXPECT_THROW(good.node->crinit(attempts[3]), std::length_error);
    EXPECT_EQ(evaluate(good, {2, 3}), (std::vector<double>{0, 1, 2, 1, 2, 3}));

    // a tree without a rule fails in the translation and stores nothing
    const Ex bad = good + un(ut::TAN, X(0));
    EXPECT_THROW(bad.node->crinit({3}), std::invalid_argument);
    EXPECT_EQ(bad.node->cr, nullptr);
    EXPECT_TRUE(bad.node->params.empty());
    EXPECT_TRUE(bad.node->results.empty());
    EXPECT_THROW(bad.node->creval(), std::runtime_error);
}

TEST(Crinit, DeepTrees) {
    // Too deep to translate: refused, and the tree is still destroyed without trouble.
    Ex deep = X(0);
    for (int i = 0; i < 200000; ++i) deep = Sin(deep);
    EXPECT_THROW(deep.node->crinit({2}), std::invalid_argument);
    deep = Ex(0.0);
    // A tree of a few thousand levels translates and evaluates.
    Ex nest = X(0, 0.0, 0.1);
    for (int i = 0; i < 2000; ++i) nest = i % 2 ? Sin(nest) : nest + 0.5;
    expectgrid(nest, {4});
}

// ---- values on grids ----------------------------------------------------------------------------

namespace {

struct GridCase {
    const char* what;
    Ex e;
};

const Ex x0 = X(0, 0.5, 0.25);
const Ex x1 = X(1, -0.3, 0.4);
const Ex x2 = X(2, 0.2, 0.3);
const Ex s01 = x0 + x1;  // shared by several cases and within some

std::vector<GridCase> gridcases() {
    return {
        // chain coefficients combined by the same-dimension rules
        {"(x0+x1)*(x0+x1)", (x0 + x1) * (x0 + x1)},
        {"s*s, shared", s01 * s01},
        {"(x0+x1)^3", Pow(x0 + x1, 3.0)},
        {"(x0*x1+x1)^2", Pow(x0 * x1 + x1, 2.0)},
        {"(x0+x1)*(x1-x0)", (x0 + x1) * (x1 - x0)},
        {"sin(x0+x1)", Sin(x0 + x1)},
        {"cos(x0-2x1)", Cos(x0 - x1 * 2.0)},
        {"sin(x0*x1)", Sin(x0 * x1)},
        {"exp(x0+x1)", Exp(x0 + x1)},
        {"exp(x0*x1)", Exp(x0 * x1)},
        {"2^(x0+x1)", Pow(2.0, x0 + x1)},
        {"2^(x0*x1)", Pow(2.0, x0 * x1)},
        {"0.5^(x1-x0)", Pow(0.5, x1 - x0)},
        {"(2*3^x1)^(x0+x1)", Pow(Pow(3.0, x1) * 2.0, x0 + x1)},
        {"exp(x1)^(x0*x1)", Pow(Exp(x1), x0 * x1)},
        {"exp(x0+x1)*exp(x1-x0)", Exp(x0 + x1) * Exp(x1 - x0)},
        {"exp(x0+x1)*2^x1", Exp(x0 + x1) * Pow(2.0, x1)},
        {"ln(exp(x0+x1))", Ln(Exp(x0 + x1))},
        {"ln(2^x0 * 3^x1)", Ln(Pow(2.0, x0) * Pow(3.0, x1))},
        // a product chain raised to an exponent of a higher dimension
        {"exp(x0)^x1", Pow(Exp(x0), x1)},
        {"(2^x0)^x1", Pow(Pow(2.0, x0), x1)},
        {"exp(x0)^(x0+x1)", Pow(Exp(x0), x0 + x1)},
        // trigonometric chains times product chains and lower dimensions
        {"sin(x1)*exp(x1)", Sin(x1) * Exp(x1)},
        {"exp(x1)*sin(x1)", Exp(x1) * Sin(x1)},
        {"2^x1*cos(x1)", Pow(2.0, x1) * Cos(x1)},
        {"exp(x1)*sin(x0+x1)", Exp(x1) * Sin(x0 + x1)},
        {"exp(x0+x1)*cos(x0+x1)", Exp(x0 + x1) * Cos(x0 + x1)},
        {"sin(x1)*x0", Sin(x1) * x0},
        {"exp(x0)*sin(x1)", Exp(x0) * Sin(x1)},
        // quotients and differences
        {"1/(x0+x1+2)", Ex(1.0) / (x0 + x1 + 2.0)},
        {"(x0-x1)/(x0+3)", (x0 - x1) / (x0 + 3.0)},
        {"x1/exp(x0)", x1 / Exp(x0)},
        // operands that break a rule's assumption
        {"(-2)^(x0/2)", Pow(-2.0, X(0) / 2.0)},
        {"(-2)^(x0+x1/2)", Pow(-2.0, X(0) + X(1) / 2.0)},
        {"ln((-2)^x0)", Ln(Pow(-2.0, X(0)))},
        {"((-2)^x0)^0.5", Pow(Pow(-2.0, X(0)), 0.5)},
        {"((-2)^x1)^(x1/2)", Pow(Pow(-2.0, X(1)), X(1) / 2.0)},
        {"0^(x0-1)", Pow(0.0, X(0) - 1.0)},
        {"2^(x0/2)", Pow(2.0, X(0) / 2.0)},
        {"x0 * inf", X(0, -0.5, 0.25) * HUGE_VAL},
        {"(x0+x1) * -inf", (X(0) + X(1)) * -HUGE_VAL},
        {"sin(x1) * inf", Sin(X(1)) * HUGE_VAL},
        {"x1 * nan", x1 * std::nan("")},
        // nests of expression nodes and shared subtrees
        {"ln(x0+1+x1*x1) + sin(exp(x0/10))", Ln(x0 + 1.0 + x1 * x1) + Sin(Exp(x0 / 10.0))},
        {"s*s + sin(s) + s", s01 * s01 + Sin(s01) + s01},
        {"cos(sin(x1)*x0) - ln(x0)", Cos(Sin(x1) * x0) - Ln(x0)},
        {"(x0+x1+1)^x1", Pow(x0 + x1 + 1.0, x1)},
        // variables that name no dimension stay at their start
        {"x5 + x1", X(5, 3.0, 1.0) + x1},
        {"x(2^31) * x0", X(std::size_t{1} << 31, 3.0, 1.0) * x0},
        {"2 * x(2^32)", Ex(2.0) * X(std::size_t{1} << 32, 3.0, 1.0)},
        {"1 - x(2^64-1)", Ex(1.0) - X(SIZE_MAX, 3.0, 1.0)},
        {"x(2^64-1) * x(2^64-1)", X(SIZE_MAX, 3.0, 1.0) * X(SIZE_MAX, 3.0, 1.0)},
        {"x(2^31) + x(2^31+1)", X(std::size_t{1} << 31, 3.0, 1.0) + X((std::size_t{1} << 31) + 1, 2.0, 1.0)},
        {"exp(x(2^31)) + 2^x(2^32+1)",
         Exp(X(std::size_t{1} << 31, 0.5, 1.0)) + Pow(2.0, X((std::size_t{1} << 32) + 1, 3.0, 1.0))},
        {"sin(x(2^31)) * x1", Sin(X(std::size_t{1} << 31, 0.5, 1.0)) * x1},
    };
}

std::vector<GridCase> grid3cases() {
    return {
        {"(x0+x1+x2)^2", Pow(x0 + x1 + x2, 2.0)},
        {"sin(x0+x1+x2)*exp(x2)", Sin(x0 + x1 + x2) * Exp(x2)},
        {"exp(x2)*sin(x0+x1+x2)", Exp(x2) * Sin(x0 + x1 + x2)},
        {"exp(x0*x1*x2)", Exp(x0 * x1 * x2)},
        {"2^(x0+x1+x2)*cos(x2-x0)", Pow(2.0, x0 + x1 + x2) * Cos(x2 - x0)},
        {"exp(x0+x1)^x2", Pow(Exp(x0 + x1), x2)},
        {"(x0*x2+x1)^3 / (1+x1*x1)", Pow(x0 * x2 + x1, 3.0) / (Ex(1.0) + x1 * x1)},
        {"ln(x0+x1+x2+1)", Ln(x0 + x1 + x2 + 1.0)},
        {"(exp(x0)*2^x2)^(x1+x2)", Pow(Exp(x0) * Pow(2.0, x2), x1 + x2)},
        {"cos(x1)*exp(x0)*sin(x2)", Cos(x1) * Exp(x0) * Sin(x2)},
    };
}

}  // namespace

TEST(Grid, TwoDimensionsMatchDirectEvaluation) {
    for (const GridCase& c : gridcases()) {
        SCOPED_TRACE(c.what);
        expectgrid(c.e, {4, 5}, 1e-9);
    }
}

TEST(Grid, ThreeDimensionsMatchDirectEvaluation) {
    for (const GridCase& c : grid3cases()) {
        SCOPED_TRACE(c.what);
        expectgrid(c.e, {3, 4, 5}, 1e-9);
    }
    for (const GridCase& c : gridcases()) {
        SCOPED_TRACE(c.what);
        expectgrid(c.e, {2, 1, 3}, 1e-9);
        expectgrid(c.e, {6}, 1e-9);
        expectgrid(c.e, {}, 1e-9);
    }
}

// A factor of a lower dimension whose value is infinite at some points (ln 0, 1 / 0) scales the chain
// it multiplies; every value must still be the IEEE product there, not 0 * inf + inf.
TEST(Grid, InfiniteValuesOfALowerDimensionFactor) {
    const GridCase cases[] = {
        {"x1 * ln(x0)", X(1, 0.0, 1.0) * Ln(X(0, 0.0, 1.0))},
        {"x1 / x0", X(1, 0.0, 1.0) / X(0, -1.0, 1.0)},
        {"sin(x1) / x0", Sin(X(1, 0.0, 1.0)) / X(0, -1.0, 1.0)},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.what);
        expectgrid(c.e, {3, 3});
    }
}

// The class each decision leaves, where it matters to evaluation.
TEST(Grid, ClassesOfTheDecisions) {
    EXPECT_TRUE(isa<CRexpr>(*make(Pow(Exp(X(0)), X(1)))));
    EXPECT_TRUE(isa<CRtrig>(*make(Exp(X(0)) * Sin(X(0)))));
    EXPECT_TRUE(isa<CRtrig>(*make(Pow(2.0, X(0)) * Cos(X(0)))));
    // on equal indices the product chain receives, and hands the product to the sine or cosine
    EXPECT_TRUE(isa<CRtrig>(*make(Sin(X(0)) * Exp(X(0)))));
    EXPECT_TRUE(isa<CRtrig>(*make(Cos(X(0)) * Pow(2.0, X(0)))));
    EXPECT_TRUE(isa<CRexpr>(*make(Pow(-2.0, X(0) / 2.0))));
    EXPECT_TRUE(isa<CRprod>(*make(Pow(2.0, X(0) / 2.0))));
    EXPECT_TRUE(isa<CRprod>(*make(Pow(-2.0, X(0)))));
    EXPECT_TRUE(isa<CRexpr>(*make(Ln(Pow(-2.0, X(0))))));
    EXPECT_TRUE(isa<CRsum>(*make(Ln(Pow(2.0, X(0))))));
    EXPECT_TRUE(isa<CRexpr>(*make(Pow(Pow(-2.0, X(0)), 0.5))));
    EXPECT_TRUE(isa<CRprod>(*make(Pow(Pow(2.0, X(0)), 0.5))));
    EXPECT_TRUE(isa<CRsum>(*make((X(0) + X(1)) * (X(0) + X(1)))));
    EXPECT_TRUE(isa<CRtrig>(*make(Sin(X(0) + X(1)))));
    EXPECT_TRUE(isa<CRprod>(*make(Pow(2.0, X(0) + X(1)))));
}

// A whole power that would build a very long chain stays an expression node, quickly.
TEST(Grid, PowerGuard) {
    const CRptr r300 = make(Pow(X(0), 300.0));
    ASSERT_TRUE(isa<CRsum>(*r300));
    EXPECT_EQ(r300->length, 301u);
    for (const double p : {1e6, 1e18}) {
        const auto start = std::chrono::steady_clock::now();
        const Ex e = Pow(X(0, 1.0, 1e-7), p);
        EXPECT_TRUE(isa<CRexpr>(*make(e)));
        expectgrid(e, {5});
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    }
    // nested chains count every dimension
    const auto start = std::chrono::steady_clock::now();
    const Ex e = Pow(X(0, 0.5, 0.01) + X(1, 0.5, 0.01) + X(2, 0.0, 0.01), 1000.0);
    EXPECT_TRUE(isa<CRexpr>(*make(e)));
    expectgrid(e, {2, 2, 2});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}
