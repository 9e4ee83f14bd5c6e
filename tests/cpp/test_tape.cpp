// The tape of a translation: replayed at other start values it gives the constants of a fresh translation
// there bit for bit, and it says so when a fresh translation would take other rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cr/tape.hpp"
#include "grid/plan.hpp"
#include "grid/variant.hpp"
#include "helpers.hpp"

namespace {

using namespace rt;
using ravelin::grid::Lane;
using ravelin::grid::lanes;
using ravelin::grid::Variant;

// The outcome of seeding a variant at one point. When held is false, values and errors stay as
// they were constructed and say nothing about the point, so held must be checked first.
struct Seeded {
    bool held;
    std::vector<Lane> values;
    std::vector<Lane> errors;
};

Seeded seedat(const Variant& v, const std::vector<double>& coords) {
    // seed works on plain doubles, two for each state entry; spread then turns them into the lanes
    // of values and errors. The buffers are sized from the variant because both calls receive bare
    // pointers.
    std::vector<double> tape(v.tapesize()), scalar(2 * v.statesize());
    Seeded s{false, std::vector<Lane>(v.statesize()), std::vector<Lane>(v.statesize())};
    s.held = v.seed(coords.data(), tape.data(), scalar.data(), ~std::uint64_t{0});
    if (s.held) v.spread(scalar.data(), s.values.data(), s.errors.data());
    return s;
}

bool samebits(const std::vector<Lane>& a, const std::vector<Lane>& b) {
    // The sizes are compared first, so memcmp does not read past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Lane)) == 0;
}

ravelin::grid::SeedTree seeds(const Ex& e, std::size_t naxes) {
    return ravelin::grid::seedtree(e.node, std::vector<double>(naxes, 0.01));
}

TEST(Tape, ReplayEqualsAFreshTranslation) {
    const Ex x = X(0), y = X(1);
    const std::vector<Ex> cases = {
        Pow(y, Ex(3.0)) + Ex(2.0) * y + Ex(1.0),
        Sin(y) * Exp(x * Ex(0.1)),
        Exp(Ex(-1.0) * (x * x + y * y)),
        Ex(1.0) / (Ex(1.0) + x * x + y * y),
        Pow(x * x + y * y, Ex(0.5)),
        Ln(x * x + Ex(2.0)) * Cos(x * y),
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
    for (const Ex& e : cases) {
        const auto tree = seeds(e, 2);
        const std::vector<double> origin{0.3, -0.7};
        // Recording happens at one fixed origin, and that single variant is replayed at 20 random
        // points for each expression.
        const Variant recorded(*tree.root, origin.data());
        for (int trial = 0; trial < 20; ++trial) {
            const std::vector<double> point{coordinate(rng), coordinate(rng)};
            const Seeded replayed = seedat(recorded, point);
            // An ASSERT, because without a held tape the buffers compared below would not have
            // been filled.
            ASSERT_TRUE(replayed.held);
            // This variant is recorded at the very point it is then seeded at, so it serves as the
            // reference for the replay.
            const Variant fresh(*tree.root, point.data());
            const Seeded direct = seedat(fresh, point);
            EXPECT_TRUE(samebits(replayed.values, direct.values));
            EXPECT_TRUE(samebits(replayed.errors, direct.errors));
        }
    }
}

TEST(Tape, ReplayRefusesWhereOtherRulesHold) {
    const Ex x = X(0), y = X(1);
    struct Case {
        Ex e;
        double other;  // a value of x where a fresh translation takes other rules than at x = 0.5
    };
    const std::vector<Case> cases = {
        {x * y, 0.0},                 // the fast chain's step vanishes
        {Pow(y, x), 2.0},             // a whole exponent makes a polynomial chain
        {Pow(x, y), -1.0},            // a negative base has no product chain
        {Ex(1.0) / (x * y), 0.0},     // dividing by a chain of zeros
    };
    for (const Case& c : cases) {
        const auto tree = seeds(c.e, 2);
        const std::vector<double> origin{0.5, 0.25};
        const Variant recorded(*tree.root, origin.data());
        // Moving x from 0.5 to 0.75 keeps the rules, so the tape must hold. The next check uses
        // the same y, which leaves the value of x as the only cause of the refusal.
        EXPECT_TRUE(seedat(recorded, {0.75, 1.5}).held);
        EXPECT_FALSE(seedat(recorded, {c.other, 1.5}).held);
    }
}

TEST(Tape, LanesStartOnePointApartAndStepByAllOfThem) {
    // A step of 1/8 from 2.0 makes each expected coordinate exact in a double, so the outputs can
    // be compared without a tolerance.
    const double h = 0.125;
    const auto tree = ravelin::grid::seedtree(X(0).node, {h});
    const std::vector<double> origin{2.0};
    const Variant v(*tree.root, origin.data());
    const Seeded s = seedat(v, origin);
    ASSERT_TRUE(s.held);
    std::vector<double> out(3 * lanes);
    std::vector<Lane> streams(v.program().streams * ravelin::grid::runsteps);
    std::vector<Lane> values = s.values;
    ravelin::grid::runlanes(v.program(), values.data(), s.errors.data(), streams.data(), 3, out.data(), false);
    // Output i is point i of the row: 2.0, 2.125, 2.25 and so on. Lane j of step s therefore holds
    // point s * lanes + j, and each lane moves by lanes * h per step.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 2.0 + h * static_cast<double>(i));
}

TEST(Lanes, EveryInstructionSetGivesTheSameBits) {
    // The AVX2 kernel is called directly below and would stop on an illegal instruction on a
    // processor without it, so the test is skipped there.
    if (!ravelin::grid::hasavx2()) GTEST_SKIP() << "this processor has no AVX2";
    const Ex x = X(0), y = X(1);
    const std::vector<Ex> cases = {
        Pow(y, Ex(3.0)) + Ex(2.0) * y,      Sin(y) * Exp(y * Ex(0.1)),         Exp(Ex(-1.0) * (x * x + y * y)),
        Ex(1.0) / (Ex(1.0) + y * y),        Pow(x * x + y * y, Ex(0.5)),       Ln(y * y + Ex(2.0)) * Cos(x * y),
        Pow(Ex(1.5) + y * y, x),
    };
    const std::vector<double> origin{0.3, -1.7};
    for (const Ex& e : cases) {
        const auto tree = ravelin::grid::seedtree(e.node, {0.01, 0.003});
        const Variant v(*tree.root, origin.data());
        const std::size_t steps = v.blocksteps();
        // A program may use no streams; the maximum with 1 still gives the kernels a buffer that
        // is not empty.
        std::vector<Lane> streams(std::max<std::size_t>(v.program().streams, 1) * ravelin::grid::runsteps);
        std::vector<double> baseline(steps * lanes), wide(steps * lanes);
        // The pairs hold pointers to the two output vectors, so the results outlive the loop and
        // can be compared after both runs.
        for (auto [run, out] : {std::pair{&ravelin::grid::runlanesbaseline, &baseline},
                                std::pair{&ravelin::grid::runlanesavx2, &wide}}) {
            // Seeding again for each run gives both kernels the same starting state, whatever the
            // run before did to its own buffers.
            Seeded s = seedat(v, origin);
            run(v.program(), s.values.data(), s.errors.data(), streams.data(), steps, out->data(), false);
        }
        EXPECT_EQ(std::memcmp(baseline.data(), wide.data(), baseline.size() * sizeof(double)), 0);
    }
}

}  // namespace
