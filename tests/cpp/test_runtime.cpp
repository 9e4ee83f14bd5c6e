// Run-time state: initialize, valueof, shift of every class, copies, and the whole-grid walk.
#include <cstring>
#include <functional>

#include "helpers.hpp"

using namespace rt;
using ravelin::makeexpr;
using ravelin::opadd;
using ravelin::opln;

namespace {

// Values after 0, 1, ... steps of the object itself along dim.
std::vector<double> stepping(CRobj& x, std::size_t dim, std::size_t count) {
    std::vector<double> out;
    for (std::size_t i = 0; i < count; ++i) {
        // The object is read before it is moved, so the first entry is its current value. It is
        // shifted count - 1 times and left standing at the last point returned; a later call goes
        // on from there.
        if (i > 0) x.shift(dim);
        out.push_back(x.valueof());
    }
    return out;
}

}  // namespace

TEST(Runtime, OwnStepsOfTheChains) {
    struct Case {
        const char* what;
        // A factory rather than a finished object, so each case starts from a fresh chain that has
        // not been initialized.
        std::function<CRptr()> make;
        std::vector<double> want;
    };
    // One step adds to each entry the one after it, as it was before the step. {1, 2, 2} becomes
    // {3, 4, 2}, then {7, 6, 2}, then {13, 8, 2}, and the first entries are the expected values.
    // Product chains multiply instead: {2, 3, 2} becomes {6, 6, 2}, then {36, 12, 2}, then {432,
    // 24, 2}.
    const Case cases[] = {
        {"{1,+,2,+,2}", [] { return sum(0, 1.0, 2.0, 2.0); }, {1, 3, 7, 13}},
        {"{7}", [] { return sum(0, 7.0); }, {7, 7, 7}},
        {"{1,*,2}", [] { return prod(0, 1.0, 2.0); }, {1, 2, 4, 8}},
        {"{2,*,3,*,2}", [] { return prod(0, 2.0, 3.0, 2.0); }, {2, 6, 36, 432}},
        {"{5}", [] { return prod(0, 5.0); }, {5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRptr x = c.make();
        EXPECT_DOUBLE_EQ(x->valueof(), 0.0);  // not initialised
        EXPECT_DOUBLE_EQ(x->initialize(), c.want[0]);
        EXPECT_TRUE(x->initialized);
        // Exact equality is fair here because the values are small whole numbers, which doubles
        // add and multiply without rounding.
        EXPECT_EQ(stepping(*x, 0, c.want.size()), c.want);
    }
    CRptr x = sum(0, 1.0, 2.0, 2.0);
    x->initialize();
    x->shift(0);
    const std::vector<double> after = {3, 4, 2};
    // The running state is in fastvalues: 1 + 2 = 3, 2 + 2 = 4, and the last coefficient stays 2.
    EXPECT_EQ(x->fastvalues, after);
    expectchain<CRsum>(*x, 0, {1, 2, 2});  // the own step leaves the operands alone
}

TEST(Runtime, TrigonometricSteps) {
    const CRptr x = var(0, 0.0, pi / 2);
    const std::pair<CRptr, std::vector<double>> cases[] = {
        {x->sin(), std::vector<double>{0, 1, 0, -1, 0}},
        {x->cos(), std::vector<double>{1, 0, -1, 0, 1}},
    };
    for (const auto& [t, want] : cases) {
        EXPECT_DOUBLE_EQ(t->valueof(), 0.0);
        t->initialize();
        const auto got = stepping(*t, 0, want.size());
        // An absolute tolerance is needed because pi / 2 is itself rounded, so its cosine is about
        // 6e-17 and the expected zeros are not hit exactly.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << i;
        // the last pair never turns
        EXPECT_DOUBLE_EQ(t->fastvalues[1], 1.0);
        EXPECT_DOUBLE_EQ(t->fastvalues[3], std::cos(pi / 2));
    }
    // three pairs: sin of i^2 / 10
    const CRptr t = var(0, 0.0, 1.0)->pow(CRnum(2.0))->mul(CRnum(0.1))->sin();
    t->initialize();
    const auto got = stepping(*t, 0, 12);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], std::sin(0.1 * double(i * i)), 1e-12) << i;
}

TEST(Runtime, InitializeFillsTheStateOfTheWholeTree) {
    CRptr x = sum(1, 1.0, sum(0, 2.0, 3.0), 4.0);
    EXPECT_DOUBLE_EQ(x->initialize(), 1.0);
    EXPECT_TRUE(x->operands[1]->initialized);
    // Entry 1 is the nested chain's own current value, 2, and not its step.
    EXPECT_EQ(x->fastvalues, (std::vector<double>{1, 2, 4}));
    // varindices lists the positions of operands that are not constant, here only position 1;
    // constflags says the same thing per operand. The inner chain has constant operands alone, so
    // its list is empty.
    EXPECT_EQ(x->varindices, (std::vector<double>{1}));
    EXPECT_EQ(x->constflags, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(x->operands[1]->varindices, (std::vector<double>{}));
    EXPECT_FALSE(x->operands[0]->initialized);  // constants keep no state
    EXPECT_TRUE(x->operands[0]->fastvalues.empty());
    // only a constant is a number, whatever the operands of the other classes
    EXPECT_FALSE(sum(0, 1.0)->isnumber());
    EXPECT_FALSE(prod(0, 1.0)->isnumber());
    EXPECT_FALSE(sum(0, 1.0)->sin()->isnumber());
    EXPECT_FALSE(makeexpr(opadd, CRnum(1.0), CRnum(2.0))->isnumber());
}

// {{5,+,1}_0, +, 10}_1 at the origin: a step along 1 gives 15; on a copy taken at the origin a step
// along 0 gives 6 and leaves entry 1 as it was.
TEST(Runtime, PassOnStepOfANestedChain) {
    CRptr x = sum(1, sum(0, 5.0, 1.0), 10.0);
    x->initialize();
    // The copy must be taken before the shift along dimension 1, since a step along 0 is checked
    // from the origin.
    const CRptr origin = x->copy();
    x->shift(1);
    EXPECT_DOUBLE_EQ(x->valueof(), 15.0);
    // The inner chain goes from 5 to 6, and the outer chain has to take that new value into its
    // entry 0. The following step along 1 then gives 6 + 10 = 16.
    origin->shift(0);
    EXPECT_DOUBLE_EQ(origin->valueof(), 6.0);
    EXPECT_DOUBLE_EQ(origin->fastvalues[1], 10.0);
    EXPECT_DOUBLE_EQ(origin->operands[0]->valueof(), 6.0);
    origin->shift(1);
    EXPECT_DOUBLE_EQ(origin->valueof(), 16.0);
}

TEST(Runtime, AStepAlongAnotherDimensionChangesNothing) {
    std::vector<CRptr> objects;
    objects.push_back(sum(0, 1.0, 2.0));
    objects.push_back(prod(0, 2.0, 3.0));
    objects.push_back(var(0, 0.5, 0.5)->sin());
    objects.push_back(sum(1, sum(0, 1.0, 2.0), 3.0));
    objects.push_back(var(0, 1.0, 1.0)->ln());
    for (const CRptr& x : objects) {
        x->initialize();
        const CRptr before = x->copy();
        // The objects depend on dimensions 0 and 1 at most. The large numbers catch wrapping: 64
        // taken modulo 64 would be dimension 0, and SIZE_MAX narrowed to a signed 32-bit integer
        // would be -1, the index that constants carry.
        for (std::size_t dim : {std::size_t{2}, std::size_t{5}, std::size_t{64}, SIZE_MAX}) x->shift(dim);
        EXPECT_EQ(x->fastvalues, before->fastvalues);
        // Nested chains keep state of their own, so an unwanted step could change an operand while
        // the outer fastvalues still look right.
        for (std::size_t p = 0; p < x->length; ++p)
            EXPECT_EQ(x->operands[p]->fastvalues, before->operands[p]->fastvalues);
    }
}

TEST(Runtime, DimensionsAbove63) {
    CRptr x = sum(71, sum(70, 0.0, 1.0), 2.0);
    x->initialize();
    EXPECT_TRUE(x->dependson(70));
    EXPECT_TRUE(x->dependson(71));
    EXPECT_FALSE(x->dependson(72));
    // 70 modulo 64 is 6, so a dependence kept in one 64-bit word with wrapped shifts would wrongly
    // report dimension 6.
    EXPECT_FALSE(x->dependson(6));
    x->shift(70);
    EXPECT_DOUBLE_EQ(x->valueof(), 1.0);
    x->shift(71);
    EXPECT_DOUBLE_EQ(x->valueof(), 3.0);
    x->shift(72);
    EXPECT_DOUBLE_EQ(x->valueof(), 3.0);
}

TEST(Runtime, InitializeTwiceResetsNothing) {
    CRptr x = sum(0, 1.0, 2.0, 2.0);
    x->initialize();
    x->shift(0);
    x->shift(0);
    // The chain runs 1, 3, 7, so after two steps a second initialize must return 7 and not the
    // start value 1. The later step to 13 shows that the higher coefficients were kept too.
    EXPECT_DOUBLE_EQ(x->initialize(), 7.0);
    EXPECT_DOUBLE_EQ(x->valueof(), 7.0);
    x->shift(0);
    EXPECT_DOUBLE_EQ(x->valueof(), 13.0);

    // The same holds for an expression node: after one step the operands stand at 1 and 2, and
    // their sum is 3.
    CRptr node = makeexpr(opadd, *var(0, 0.0, 1.0), *prod(0, 1.0, 2.0));
    node->initialize();
    node->shift(0);
    EXPECT_DOUBLE_EQ(node->initialize(), 3.0);
}

TEST(Runtime, ExpressionNodeIsRecomputedAfterEveryStep) {
    CRptr node = var(0, 1.0, 1.0)->ln();
    // The logarithm of a sum chain has no chain form and becomes an expression node. The loop
    // below is meant for that class, hence the ASSERT.
    ASSERT_EQ(as<CRexpr>(*node)->optype, opln);
    EXPECT_DOUBLE_EQ(node->initialize(), 0.0);
    const auto got = stepping(*node, 0, 4);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], std::log(1.0 + static_cast<double>(i)));
}

TEST(Runtime, CopyOfAnInitialisedChainAdvancesIndependently) {
    std::vector<CRptr> objects;
    objects.push_back(sum(1, sum(0, 1.0, 2.0), 3.0, 1.0));
    objects.push_back(prod(0, 2.0, 3.0, 2.0));
    objects.push_back(var(0, 0.25, 0.5)->sin());
    objects.push_back(makeexpr(opadd, *sum(1, sum(0, 1.0, 2.0), 3.0), *var(0, 0.0, 1.0)->exp()));
    for (const CRptr& x : objects) {
        SCOPED_TRACE(printed(*x));
        x->initialize();
        // One step before copying means the copy has to carry the current state; a copy restarted
        // from the operands would give a different value.
        x->shift(0);
        // Nonzero numbers are set so that their return to 0 in the copy can be seen.
        x->id = 11;
        x->idcounter = 12;
        const double value = x->valueof();
        const std::vector<double> fast = x->fastvalues;
        CRptr c = x->copy();
        EXPECT_TRUE(c->initialized);
        EXPECT_DOUBLE_EQ(c->valueof(), value);
        EXPECT_EQ(c->id, 0);
        EXPECT_EQ(c->idcounter, 0u);
        EXPECT_EQ(c->name, "A");
        // Dimension 0 is in the list because every object here depends on it, so the copy's value
        // must move. Steps along 1 matter only to the nested chains.
        for (std::size_t dim : {0, 0, 1, 1}) c->shift(dim);
        EXPECT_NE(c->valueof(), value);
        EXPECT_DOUBLE_EQ(x->valueof(), value);
        EXPECT_EQ(x->fastvalues, fast);
        c.reset();  // destroying the copy leaves the original whole
        x->shift(0);
        EXPECT_TRUE(std::isfinite(x->valueof()));
    }
    // a copy of an uninitialised chain stays uninitialised
    const CRptr fresh = sum(0, 1.0, 2.0)->copy();
    EXPECT_FALSE(fresh->initialized);
    EXPECT_TRUE(fresh->fastvalues.empty());
    EXPECT_DOUBLE_EQ(fresh->valueof(), 0.0);
}

// ---- the whole-grid walk ------------------------------------------------------------------------

namespace {

// The numbers of a timing report, or nothing when its five lines do not have the report's form.
std::vector<double> reportnumbers(const std::string& report) {
    const char* const labels[] = {
        "Total loop time: ", "  valueof():     ", "  push_back:     ", "  shifting:      ", "  copying:       "};
    std::vector<double> numbers;
    std::size_t at = 0;
    for (const char* label : labels) {
        // The end of the line is looked for first, and the label must stand exactly at the current
        // position. A missing, renamed or reordered line therefore returns an empty list.
        const std::size_t end = report.find(" ms\n", at);
        const std::string prefix(label);
        if (end == std::string::npos || report.compare(at, prefix.size(), prefix) != 0) return {};
        const std::string number = report.substr(at + prefix.size(), end - at - prefix.size());
        // stod stops at the first character it cannot use, so the count it consumed must match the
        // whole text; "12x" would otherwise pass as 12.
        std::size_t used = 0;
        numbers.push_back(std::stod(number, &used));
        if (used != number.size()) return {};
        // Skips the four characters of " ms\n", so that the next label is expected right at the
        // start of its line.
        at = end + 4;
    }
    // Text after the fifth line also makes the report invalid.
    if (at != report.size()) return {};
    return numbers;
}

}  // namespace

TEST(Walk, OneDimensionAndTheReport) {
    CRptr x = var(0, 0.0, 1.0);
    x->initialize();
    // The fill of -1 cannot occur among the expected values, so an entry the walk did not write
    // would show.
    std::vector<double> out(5, -1.0);
    std::string report;
    {
        CoutCapture capture;
        ravelin::walkgrid(*x, {5}, out);
        report = capture.str();
    }
    EXPECT_EQ(out, (std::vector<double>{0, 1, 2, 3, 4}));
    const std::vector<double> numbers = reportnumbers(report);
    ASSERT_EQ(numbers.size(), 5U) << report;
    // Only the total depends on the clock, so the comparison starts at the second line, where the
    // figures are expected to be exactly zero.
    EXPECT_EQ(report.substr(report.find("  valueof")),
              "  valueof():     0 ms\n  push_back:     0 ms\n"
              "  shifting:      0 ms\n  copying:       0 ms\n");
    // the root is never advanced
    EXPECT_EQ(x->fastvalues, (std::vector<double>{0, 1}));
}

TEST(Walk, ReportOnSeveralDimensions) {
    CRptr x = sum(2, sum(1, sum(0, 1.0, 1.0), 1.0), 1.0);
    x->initialize();
    // One entry for each of the 2 * 3 * 4 points.
    std::vector<double> out(24);
    CoutCapture capture;
    ravelin::walkgrid(*x, {2, 3, 4}, out);
    const std::vector<double> numbers = reportnumbers(capture.str());
    ASSERT_EQ(numbers.size(), 5U) << capture.str();
    // Entries 0 and 4, the total and the copying time, are left out because this test does not fix
    // their values.
    EXPECT_EQ(numbers[1], 0.0);
    EXPECT_EQ(numbers[2], 0.0);
    EXPECT_EQ(numbers[3], 0.0);
}

// 10 x0 + x1 on a 2 x 3 grid: (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
TEST(Walk, RowMajorOrderAndExtentsOfOne) {
    struct Case {
        std::vector<std::size_t> extents;
    };
    const Case cases[] = {{{2, 3}}, {{1, 3}}, {{3, 1}}, {{1, 1}}, {{2, 1, 3}}, {{1, 2, 1, 2}}};
    for (const Case& c : cases) {
        // sum over d of 10^(n-1-d) x_d
        const std::size_t n = c.extents.size();
        CRptr root = num(0.0);
        for (std::size_t d = 0; d < n; ++d) {
            // Each coordinate becomes one decimal digit: on the 2 x 1 x 3 grid the point (1, 0, 2)
            // gives 102. The extents stay below 10, so different points have different values and
            // a wrong order cannot go unnoticed.
            const CRptr x = var(static_cast<std::int32_t>(d), 0.0, std::pow(10.0, double(n - 1 - d)));
            root = x->add(*root);
        }
        const auto got = walk(*root, c.extents);
        const auto grid = gridpoints(c.extents);
        ASSERT_EQ(got.size(), grid.size());
        for (std::size_t k = 0; k < grid.size(); ++k) {
            double want = 0.0;
            for (std::size_t d = 0; d < n; ++d) want += std::pow(10.0, double(n - 1 - d)) * double(grid[k][d]);
            EXPECT_DOUBLE_EQ(got[k], want) << pointtext(grid[k]);
        }
    }
    // A check against numbers written out by hand, independent of gridpoints: the outer dimension
    // adds 10 and the inner one adds 1.
    CRptr x = sum(1, sum(0, 0.0, 10.0), 1.0);
    EXPECT_EQ(walk(*x, {2, 3}), (std::vector<double>{0, 1, 2, 10, 11, 12}));
}

TEST(Walk, RepeatedWalksAgreeAndLeaveTheRootAlone) {
    CRptr x = var(0, 0.0, 1.0)->pow(CRnum(2.0))->exp()->add(*var(1, 0.0, 1.0)->sin());
    const auto first = walk(*x, {3, 4});
    const std::vector<double> fast = x->fastvalues;
    EXPECT_EQ(walk(*x, {3, 4}), first);
    EXPECT_EQ(x->fastvalues, fast);
    // The root still stands at the origin after both walks, so its value is that of the first grid
    // point.
    EXPECT_DOUBLE_EQ(first[0], x->valueof());
}

// Roots whose value is not their first fast value, or that keep none, give their real current value.
TEST(Walk, EveryKindOfRoot) {
    struct Case {
        const char* what;
        std::function<CRptr()> make;
        std::function<double(double, double)> f;  // the value at (i0, i1)
    };
    const Case cases[] = {
        {"constant", [] { return num(2.5); }, [](double, double) { return 2.5; }},
        {"sum", [] { return sum(1, sum(0, 1.0, 2.0), 3.0); }, [](double a, double b) { return 1 + 2 * a + 3 * b; }},
        {"prod", [] { return prod(1, prod(0, 1.0, 2.0), 3.0); },
         [](double a, double b) { return std::pow(2.0, a) * std::pow(3.0, b); }},
        {"sine", [] { return var(1, 0.1, 0.2)->sin(); }, [](double, double b) { return std::sin(0.1 + 0.2 * b); }},
        {"cosine", [] { return var(1, 0.1, 0.2)->cos(); }, [](double, double b) { return std::cos(0.1 + 0.2 * b); }},
        {"cosine of dim 0", [] { return var(0, 0.1, 0.2)->cos(); },
         [](double a, double) { return std::cos(0.1 + 0.2 * a); }},
        {"tangent",
         [] {
             CRptr t = var(1, 0.1, 0.2)->sin();
             // The tangent type is set by hand, as translation refuses TAN. The chain already
             // holds the sines and cosines a tangent is made from, so only the type changes, and
             // that has to happen before the walk initializes it.
             static_cast<CRtrig&>(*t).trigtype = 7;
             return t;
         },
         [](double, double b) { return std::tan(0.1 + 0.2 * b); }},
        {"expression", [] { return makeexpr(opadd, *var(1, 1.0, 1.0)->ln(), *var(0, 0.0, 1.0)); },
         [](double a, double b) { return std::log(1 + b) + a; }},
        {"expression of dim 0", [] { return var(0, 1.0, 1.0)->ln(); },
         [](double a, double) { return std::log(1 + a); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The empty list of extents is a grid of a single point, where each root must give its
        // start value.
        for (const std::vector<std::size_t>& extents : {std::vector<std::size_t>{3, 4}, std::vector<std::size_t>{}}) {
            CRptr root = c.make();
            const auto got = walk(*root, extents);
            const auto grid = gridpoints(extents);
            ASSERT_EQ(got.size(), grid.size());
            for (std::size_t k = 0; k < grid.size(); ++k) {
                // A point of the grid without dimensions has no coordinates to index, so both
                // count as 0.
                const double a = grid[k].empty() ? 0.0 : double(grid[k][0]);
                const double b = grid[k].empty() ? 0.0 : double(grid[k][1]);
                EXPECT_TRUE(close(got[k], c.f(a, b), 1e-12)) << pointtext(grid[k]);
            }
        }
    }
}

// Roots of every length along the innermost dimension, alone and under an outer dimension, give the
// values their own steps give.
TEST(Walk, RootsOfEveryLength) {
    for (std::size_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        std::vector<CRptr> roots;
        auto s = std::make_unique<CRsum>(1, n);
        auto p = std::make_unique<CRprod>(1, n);
        // A trigonometric chain needs 2 * n operands for n pairs. The type alternates with n, 5
        // for odd and 6 for even lengths, so both kinds are walked without doubling the loop.
        auto t = std::make_unique<CRtrig>(n % 2 ? 5 : 6, 1, 2 * n);
        for (std::size_t j = 0; j < n; ++j) {
            const double a = 0.5 + 0.25 * static_cast<double>(j);
            // Only coefficient 0 depends on dimension 0, so a step along the outer dimension
            // changes the first entry and leaves the others. For n = 3 the coefficients start at
            // 0.5, 0.75 and 1.
            s->operands[j] = j == 0 ? sum(0, a, 1.0) : num(a);
            p->operands[j] = j == 0 ? prod(0, a, 1.5) : num(a);
            // Both entries of a pair come from the same angle, which makes each pair a true
            // rotation. These operands are constants, so the rows of this root under dimension 0
            // are equal.
            t->operands[j] = num(std::sin(0.1 * a));
            t->operands[n + j] = num(std::cos(0.1 * a));
        }
        roots.push_back(std::move(s));
        roots.push_back(std::move(p));
        roots.push_back(std::move(t));
        for (const CRptr& root : roots) {
            root->initialize();
            // along dimension 1 alone (the coefficients stand at position 0 of dimension 0)
            EXPECT_EQ(walk(*root, {1, 7}), along(*root, 1, 7));
            // under dimension 0: row i0 is the chain taken i0 steps along 0 first
            const auto got = walk(*root, {3, 6});
            for (std::size_t i0 = 0; i0 < 3; ++i0) {
                // The row starts from a copy, since the root must remain at the origin for the
                // following rows.
                CRptr row = root->copy();
                for (std::size_t k = 0; k < i0; ++k) row->shift(0);
                const auto want = along(*row, 1, 6);
                for (std::size_t i1 = 0; i1 < 6; ++i1) EXPECT_DOUBLE_EQ(got[i0 * 6 + i1], want[i1]) << i0 << "," << i1;
            }
        }
    }
}

TEST(Walk, ZeroExtentWritesNothing) {
    for (const std::vector<std::size_t>& extents :
         {std::vector<std::size_t>{0}, std::vector<std::size_t>{4, 0}, std::vector<std::size_t>{0, 3, 2}}) {
        CRptr x = sum(0, 1.0, 1.0);
        x->initialize();
        // The vector has no room at all, so even one value written would fall outside it. The zero
        // is tried as the only, the last and the first extent.
        std::vector<double> out;
        CoutCapture quiet;
        ravelin::walkgrid(*x, extents, out);
        EXPECT_TRUE(out.empty());
    }
}

// The walk as copies, shift and valueof alone: one copy per level, each level restarted from a fresh
// copy of the level above whenever that one advances.
std::vector<double> stepbystep(const CRobj& root, const std::vector<std::size_t>& extents) {
    std::vector<double> out;
    // levels[d] is the copy that steps along d, and the last level gives the values. Each copy
    // stands at the same point as the one above it whenever its own coordinate is 0.
    std::vector<CRptr> levels;
    levels.push_back(root.copy());
    for (std::size_t d = 1; d < extents.size(); ++d) levels.push_back(levels.back()->copy());
    std::vector<std::size_t> at(extents.size(), 0);
    for (std::size_t k = 0; k < points(extents); ++k) {
        out.push_back(levels.back()->valueof());
        std::size_t d = extents.size();
        // Counts like an odometer from the innermost dimension outwards. On a 2 x 3 grid, after
        // (0, 2) level 1 reaches 3 and resets its counter, then level 0 steps to 1 and ends the
        // loop.
        while (d-- > 0) {
            levels[d]->shift(d);
            if (++at[d] < extents[d]) break;
            at[d] = 0;
        }
        // The levels inside the one that advanced are replaced in order from the outside in, each
        // from the one just renewed. After the last point no dimension is left and d has wrapped
        // to SIZE_MAX, so d + 1 is 0; the test on d then stops the loop before it could read
        // levels[e - 1] at e = 0.
        for (std::size_t e = d + 1; e < extents.size() && d < extents.size(); ++e) levels[e] = levels[e - 1]->copy();
    }
    return out;
}

// The specialised runs, the flat steps of other roots, the filled blocks and the in-place refresh
// perform the same operations in the same order as shift and valueof: the values agree bit for bit.
TEST(Walk, MatchesTheStepByStepWalkBitForBit) {
    const Ex x0 = X(0, 0.3, 0.2);
    const Ex x1 = X(1, -0.4, 0.3);
    const Ex x2 = X(2, 0.1, 0.25);
    const Ex trees[] = {
        Sin(x0) * x0 + x0 * x0,
        Sin(x0) * x1 + x0 * x0,
        Ln(x0 + 2.0) * Cos(x1 + x2) + Exp(x2 * x1),
        Pow(Exp(x0), x1) + Sin(Sin(x2)),
        (x0 + x1 + x2) * (x0 + x1 + x2),
        Cos(x0 + x1) * Exp(0.0 - x1),
        Pow(x1 + 3.0, 0.5) * x0,
        Sin(x1) / (x0 + 1.5),
    };
    for (const Ex& e : trees) {
        for (const std::vector<std::size_t>& extents :
             {std::vector<std::size_t>{9}, std::vector<std::size_t>{4, 5}, std::vector<std::size_t>{3, 2, 4},
              std::vector<std::size_t>{2, 3, 1, 2}}) {
            e.node->crinit(extents);
            CoutCapture quiet;
            const std::vector<double> got = e.node->creval();
            // The recurrence is read after creval has run, which works because the walk does not
            // advance the root; otherwise the reference would start from the wrong point.
            const std::vector<double> want = stepbystep(*e.node->cr, extents);
            ASSERT_EQ(got.size(), want.size());
            // Comparing bytes also tells 0.0 from -0.0, which an equality of doubles would miss.
            for (std::size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0)
                    << k << ": " << got[k] << " vs " << want[k];
        }
    }
}
