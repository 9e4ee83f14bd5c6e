// Source generation: the update lines of every class, declarations, number formatting and the
// program text of whole trees.
#include <limits>

#include "codegen/crgen.hpp"
#include "helpers.hpp"

using namespace rt;
using ravelin::declare;
using ravelin::fastvalue;
using ravelin::makeexpr;
using ravelin::opadd;
using ravelin::opcos;
using ravelin::opexp;
using ravelin::opln;
using ravelin::opmul;
using ravelin::oppow;
using ravelin::opsin;

namespace {

// The eight rotation lines of list `n` with w pairs at `indent`.
std::string rotation(const std::string& indent, const std::string& n, std::size_t w) {
    // The pair count goes into the text as written and is not added up, as in [j+2+1]. The new
    // sine waits in z because r4 still needs the old one, and list n at j is overwritten last. A
    // list of w pairs needs w - 1 rotations, and w must be at least 1, because w - 1 is unsigned
    // and would wrap.
    const std::string b = indent + "    ";
    const std::string ws = std::to_string(w);
    // clang-format off: one generated line to a source line
    return indent + "for j in range(" + std::to_string(w - 1) + "):\n" +
           b + "r1 = " + n + "[j] * " + n + "[j+" + ws + "+1]\n" +
           b + "r2 = " + n + "[j+" + ws + "] * " + n + "[j+1]\n" +
           b + "z  = r1 + r2\n" +
           b + "r3 = " + n + "[j+" + ws + "] * " + n + "[j+" + ws + "+1]\n" +
           b + "r4 = " + n + "[j] * " + n + "[j+1]\n" +
           b + n + "[j+" + ws + "] = r3 - r4\n" +
           b + n + "[j] = z\n";
    // clang-format on
}

// Numbers the tree of `root` as the driver does.
void number(CRobj& root) {
    // The lists that declare writes hold current values, so the tree is initialised first. The
    // text is discarded here; what the tests need is the id left in each node. The second argument
    // is the root, which keeps the counter.
    root.initialize();
    (void)declare(root, root);
}

}  // namespace

TEST(Gencode, ConstantsWriteNothing) {
    // The arguments of gencode are the parent's number, the dimension being advanced, the slot in
    // the parent's list and the indentation. Slot -1 means that there is no parent to write to.
    const CRnum c(2.0);
    for (const std::size_t dim : {std::size_t{0}, std::size_t{3}, SIZE_MAX})
        for (const std::int32_t slot : {-1, 0, 5}) EXPECT_EQ(c.gencode(1, dim, slot, "    "), "");
}

TEST(Gencode, AdditiveAndMultiplicativeUpdates) {
    CRptr s = sum(0, 1.0, 2.0, 3.0);
    CRptr p = prod(0, 1.0, 2.0);
    CRptr one = sum(0, 1.0);
    // Numbers are set by hand because the update lines depend on id and length alone, so neither
    // initialize nor declare is needed.
    s->id = 1;
    p->id = 4;
    one->id = 2;
    // A list of three entries gets two additions in rising order, so each one reads a neighbour
    // that has not changed yet: [1, 2, 3] becomes [3, 5, 3]. One entry gives range(0), a valid
    // loop that does nothing.
    EXPECT_EQ(s->gencode(0, 0, -1, ""), "for i in range(2):\n    A1[i]+=A1[i+1]\n");
    EXPECT_EQ(s->gencode(0, 0, -1, "  "), "  for i in range(2):\n      A1[i]+=A1[i+1]\n");
    EXPECT_EQ(p->gencode(0, 0, -1, "    "), "    for i in range(1):\n        A4[i]*=A4[i+1]\n");
    EXPECT_EQ(one->gencode(0, 0, -1, ""), "for i in range(0):\n    A2[i]+=A2[i+1]\n");
    // with a parent, the propagation line follows
    EXPECT_EQ(s->gencode(7, 0, 3, ""), "for i in range(2):\n    A1[i]+=A1[i+1]\nA7[3]=A1[0]\n");
    // The propagation line follows the loop at the outer indentation, so the parent receives the
    // value after the step and just once.
    EXPECT_EQ(p->gencode(2, 0, 0, "    "), "    for i in range(1):\n        A4[i]*=A4[i+1]\n    A2[0]=A4[0]\n");
}

// exp of the variable with start 0 and step 0.5, numbered 1, at indentation 4.
TEST(Gencode, ExponentialOfAVariable) {
    CRptr p = var(0, 0.0, 0.5)->exp();
    number(*p);
    EXPECT_EQ(p->id, 1);
    // The exponential is gone from the step: the list holds exp(0) and exp(0.5), and one
    // multiplication per step replaces the call.
    EXPECT_EQ(p->gencode(0, 0, -1, "    "), "    for i in range(1):\n        A1[i]*=A1[i+1]\n");
}

TEST(Gencode, RotationLines) {
    CRptr t = var(0, 0.0, 0.5)->sin();
    number(*t);
    // With two pairs, A1[0] and A1[1] are sines and A1[2] and A1[3] cosines. For j = 0, z becomes
    // s0 * c1 + c0 * s1 and A1[2] becomes c0 * c1 - s0 * s1, the addition theorems for the sum of
    // both angles.
    EXPECT_EQ(t->gencode(0, 0, -1, "    "),
              "    for j in range(1):\n"
              "        r1 = A1[j] * A1[j+2+1]\n"
              "        r2 = A1[j+2] * A1[j+1]\n"
              "        z  = r1 + r2\n"
              "        r3 = A1[j+2] * A1[j+2+1]\n"
              "        r4 = A1[j] * A1[j+1]\n"
              "        A1[j+2] = r3 - r4\n"
              "        A1[j] = z\n");
    // one pair: eight lines over range(0); three pairs: offsets of 3
    CRptr t1 = sum(0, 0.5)->cos();
    t1->id = 6;
    EXPECT_EQ(t1->gencode(0, 0, -1, ""), rotation("", "A6", 1));
    EXPECT_NE(t1->gencode(0, 0, -1, "").find("for j in range(0):\n"), std::string::npos);
    CRptr t3 = sum(0, 0.5, 1.0, 2.0)->sin();
    t3->id = 2;
    EXPECT_EQ(t3->gencode(0, 0, -1, "    "), rotation("    ", "A2", 3));
    EXPECT_NE(t3->gencode(0, 0, -1, "").find("r1 = A2[j] * A2[j+3+1]\n"), std::string::npos);
}

TEST(Gencode, ChainsOfAnotherDimensionOverConstantsWriteNothing) {
    std::vector<CRptr> chains;
    chains.push_back(sum(0, 1.0, 2.0));
    chains.push_back(prod(0, 1.0, 2.0));
    chains.push_back(var(0, 0.0, 1.0)->sin());
    chains.push_back(var(0, 0.0, 1.0)->cos());
    // Not even the propagation line is written when a parent slot is given: nothing below changes
    // along these dimensions, so the parent's entry is already right.
    for (const CRptr& c : chains) {
        number(*c);
        for (const std::int32_t slot : {-1, 0, 2}) {
            EXPECT_EQ(c->gencode(3, 1, slot, "    "), "");
            EXPECT_EQ(c->gencode(3, 64, slot, "    "), "");
        }
    }
    // an expression node over constants has nothing to advance either
    CRptr node = makeexpr(opadd, CRnum(1.0), CRnum(2.0));
    number(*node);
    // The node has a parent slot here, but its value cannot change, so its value expression is not
    // written either.
    EXPECT_EQ(node->gencode(5, 0, 1, ""), "");
}

// An addition node (1) over a product chain (2) and a sine chain (3), all of dimension 0.
TEST(Gencode, ExpressionNodePropagatesEachOperand) {
    CRptr node = makeexpr(opadd, *var(0, 0.0, 0.5)->exp(), *var(0, 0.0, 0.5)->sin());
    number(*node);
    ASSERT_EQ(node->id, 1);
    ASSERT_EQ(node->operands[0]->id, 2);
    ASSERT_EQ(node->operands[1]->id, 3);
    // Each operand is advanced and then stored in its slot of A1 before the next operand's lines.
    // The node has no update loop of its own, since its value comes from an expression over these
    // slots.
    const std::string want = "    for i in range(1):\n        A2[i]*=A2[i+1]\n    A1[0]=A2[0]\n" +
                             rotation("    ", "A3", 2) + "    A1[1]=A3[0]\n";
    EXPECT_EQ(node->gencode(0, 0, -1, "    "), want);
    // as an operand itself it adds its own propagation line with its value expression
    EXPECT_EQ(node->gencode(9, 0, 4, "    "), want + "    A9[4]=A1[0] + A1[1]\n");
}

// {{s0, +, h0}_0, +, h1}_1 numbered 1 (root) and 2.
TEST(Gencode, NestedChainOfALowerDimension) {
    CRptr root = sum(1, sum(0, 1.0, 2.0), 3.0);
    number(*root);
    ASSERT_EQ(root->operands[0]->id, 2);
    // Advancing dimension 0 changes the inner chain, which then replaces coefficient 0 of the
    // root. The root's own loop is left out, since it belongs to dimension 1.
    EXPECT_EQ(root->gencode(0, 0, -1, ""), "for i in range(1):\n    A2[i]+=A2[i+1]\nA1[0]=A2[0]\n");
    // Advancing dimension 1 is the reverse: the root adds its step, and the inner chain writes
    // nothing.
    EXPECT_EQ(root->gencode(0, 1, -1, ""), "for i in range(1):\n    A1[i]+=A1[i+1]\n");
    EXPECT_EQ(root->operands[0]->gencode(1, 1, 0, ""), "");
    // No chain in the tree has dimension 2, so the whole tree stays silent.
    EXPECT_EQ(root->gencode(0, 2, -1, ""), "");
}

TEST(Gencode, ValueExpressions) {
    const CRptr x = var(0, 1.0, 1.0);
    const CRptr y = var(0, 2.0, 1.0);
    const std::pair<CRptr, std::string> cases[] = {
        {makeexpr(opadd, *x, *y), "A1[0] + A1[1]"},
        {makeexpr(opmul, *x, *y), "A1[0] * A1[1]"},
        {makeexpr(oppow, *x, *y), "cpow(A1[0], A1[1])"},
        {makeexpr(opexp, *x), "cexp(A1[0])"},
        {makeexpr(opln, *x), "clog(A1[0])"},
        {makeexpr(opsin, *x), "csin(A1[0])"},
        {makeexpr(opcos, *x), "ccos(A1[0])"},
    };
    for (const auto& [node, expr] : cases) {
        number(*node);
        EXPECT_EQ(static_cast<const CRexpr&>(*node).valueexpr(), expr);
        const std::string text = node->gencode(8, 0, 1, "");
        // Only the end of the text is compared, since the operands' own updates come before it.
        // The length is checked first because the subtraction below is unsigned and would wrap for
        // a shorter text.
        const std::string last = "A8[1]=" + expr + "\n";
        ASSERT_GE(text.size(), last.size());
        EXPECT_EQ(text.substr(text.size() - last.size()), last);
    }
    // the trigonometric kinds, with two pairs (w = 2)
    const std::pair<std::int32_t, std::string> kinds[] = {
        {5, "A1[0]"}, {6, "A1[2]"}, {7, "A1[0] / A1[2]"}, {8, "A1[2] / A1[0]"}};
    for (const auto& [type, expr] : kinds) {
        CRptr t = var(0, 0.0, 1.0)->sin();
        // The kind is overwritten on a finished sine chain, as in the value tests. The rotation
        // lines are the same for all four kinds; just the expression that reads the list differs.
        static_cast<CRtrig&>(*t).trigtype = type;
        number(*t);
        EXPECT_EQ(static_cast<const CRtrig&>(*t).valueexpr(), expr);
        EXPECT_EQ(t->gencode(4, 0, 0, ""), rotation("", "A1", 2) + "A4[0]=" + expr + "\n");
    }
}

// Numbers in pre-order, lines in post-order; constants get neither.
TEST(Gencode, DeclarationOrder) {
    CRptr root = makeexpr(opadd, *sum(1, sum(0, 1.0, 2.0), 3.0), *sum(1, sum(0, 4.0, 5.0), 6.0));
    // Without this the nested entries would have no values to write: the first entry of A2 is the
    // inner chain's value 1, and A1 holds the values 1 and 4 of its two operands.
    root->initialize();
    const std::string first = declare(*root, *root);
    EXPECT_EQ(first,
              "A3=[1.000000,2.000000]\n"
              "A2=[1.000000,3.000000]\n"
              "A5=[4.000000,5.000000]\n"
              "A4=[4.000000,6.000000]\n"
              "A1=[1.000000,4.000000]\n");
    // The counter lives in the root and equals the number handed out last: the root is 1, its left
    // chain 2 with 3 inside, its right chain 4 with 5 inside.
    EXPECT_EQ(root->idcounter, 5u);
    EXPECT_EQ(root->id, 1);
    EXPECT_EQ(root->operands[1]->operands[0]->id, 5);
    // numbering continues across calls
    EXPECT_EQ(declare(*root, *root),
              "A8=[1.000000,2.000000]\n"
              "A7=[1.000000,3.000000]\n"
              "A10=[4.000000,5.000000]\n"
              "A9=[4.000000,6.000000]\n"
              "A6=[1.000000,4.000000]\n");
    EXPECT_EQ(root->idcounter, 10u);
    // a constant declares nothing
    CRnum c(1.0);
    // The root is passed as the keeper of the counter, but a constant takes no number from it.
    EXPECT_EQ(declare(c, *root), "");
}

TEST(Gencode, FastValues) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values are written with six decimals whatever their size, so 1e-7 becomes zero and 1e20
    // keeps all its digits. Python has no literal for infinity or NaN, so those are written as
    // float calls.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.000000"},
        {-0.5, "-0.500000"},
        {1.0 / 3.0, "0.333333"},
        {1e-7, "0.000000"},
        {1e20, "100000000000000000000.000000"},
        {inf, "float('inf')"},
        {-inf, "float('-inf')"},
        {std::nan(""), "float('nan')"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(fastvalue(v), text);
}

// ---- whole programs -----------------------------------------------------------------------------

TEST(Program, OneDimension) {
    const Ex e = X(0, 0.0, 1.0);
    e.node->crinit({5});
    // The slice base[:] makes a new list, so the updates in the loop do not touch the start values
    // in base. The result is stored before the update, which gives position 0 the start value 0
    // and position 4 the value 4.
    const std::string want =
        "results = [0 for _ in range(5)]\n"
        "A1=[0.000000,1.000000]\n"
        "base = [0.000000,1.000000]\n"
        "A1 = base[:]\n"
        "for _0 in range(5):\n"
        "    results[_0] = A1[0]\n"
        "    for i in range(1):\n"
        "        A1[i]+=A1[i+1]\n"
        "\n";
    EXPECT_EQ(e.node->crgen(), want);
    std::string second = want;
    // A second call without a new crinit carries the numbering on, so the list becomes A2 while
    // all other text stays the same. The search may resume at the same place because the replaced
    // text no longer matches.
    for (std::size_t at = second.find("A1"); at != std::string::npos; at = second.find("A1", at)) second[at + 1] = '2';
    EXPECT_EQ(e.node->crgen(), second);
    // a new crinit starts the numbering again; creval does not disturb the start values
    e.node->crinit({5});
    (void)evaluate(e, {5});
    EXPECT_EQ(e.node->crgen(), want);
}

TEST(Program, EmptyShapeAndResultLines) {
    const Ex e = X(0, 0.0, 1.0);
    e.node->crinit({});
    // An empty shape has no dimension to loop over, so results is a plain number and the text ends
    // after the start values.
    EXPECT_EQ(e.node->crgen(), "results = 0\nA1=[0.000000,1.000000]\nbase = [0.000000,1.000000]\n");
    e.node->crinit({2, 3});
    const std::string text = e.node->crgen();
    // rfind with position 0 can match only at the beginning, which makes this a test for a prefix.
    // The last extent is the innermost list, so dimension 0 has the outer loop and the first
    // subscript.
    EXPECT_EQ(text.rfind("results = [[0 for _ in range(3)] for _ in range(2)]\n", 0), 0u) << text;
    EXPECT_NE(text.find("for _0 in range(2):\n"), std::string::npos);
    EXPECT_NE(text.find("    for _1 in range(3):\n        results[_0][_1] = A1[0]\n"), std::string::npos) << text;
}

// Roots whose value is not their first entry, and the imports the program needs.
TEST(Program, ResultAssignmentOfEveryRoot) {
    struct Case {
        Ex e;
        const char* assignment;
        // True where the value expression calls a function at run time, as clog and cpow do. Sine,
        // cosine and exponential chains had their functions evaluated beforehand and need no
        // import.
        bool math;
    };
    // A cosine root is read at A1[2], its first cosine, not at the head of the list. The constant
    // exponent 0.5 has no list of its own but fills slot 1 of the power node. Constant roots are
    // written straight into the assignment, with fewer decimals than list entries.
    const Case cases[] = {
        {Ex(2.5), "results[_0] = 2.5\n", false},
        {Ex(3.0), "results[_0] = 3.0\n", false},
        {Cos(X(0)), "results[_0] = A1[2]\n", false},
        {Sin(X(0)), "results[_0] = A1[0]\n", false},
        {Exp(X(0)) + X(0), "results[_0] = A1[0] + A1[1]\n", false},
        {Ln(X(0, 1.0, 1.0)), "results[_0] = clog(A1[0])\n", true},
        {Pow(X(0, 1.0, 1.0), 0.5), "results[_0] = cpow(A1[0], A1[1])\n", true},
    };
    for (const Case& c : cases) {
        c.e.node->crinit({3});
        const std::string text = c.e.node->crgen();
        EXPECT_NE(text.find(c.assignment), std::string::npos) << text;
        // The import must be the first line when it is needed, and the text must not begin with it
        // otherwise.
        EXPECT_EQ(text.rfind("import math\n", 0) == 0, c.math) << text;
    }
    const Ex constant = Ex(2.5);
    constant.node->crinit({3});
    // A constant root declares no list, so there are no start values to keep and base is empty.
    EXPECT_NE(constant.node->crgen().find("base = []\n"), std::string::npos);
}
