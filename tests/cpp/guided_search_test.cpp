// The batched guided search: the sequential-halving schedule, and whole searches judged
// by the built-in evaluator, or by the caller down to a depth and natively below it,
// whose visits add up, whose choices are legal, and whose results do not depend on the
// number of threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "engine_test_util.hpp"
#include "game/chooser.hpp"
#include "game/guided_search.hpp"

namespace tessly {
namespace {

// Each entry reads as the number of visits an action must already have to be eligible for that
// simulation, so the list is as long as the budget and every pass over the surviving actions
// repeats one number.
TEST(GuidedSearch, SequentialHalvingSchedule) {
    // Four actions, eight simulations: one visit each, then the best two get three more.
    EXPECT_EQ(considered_visits(4, 8), (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 2, 2}));
    // With a single action nothing is halved, and its visit count simply climbs from 0 to 3.
    EXPECT_EQ(considered_visits(1, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // A budget smaller than the field ends inside the first pass: only 3 of the 16 actions get a
    // visit.
    EXPECT_EQ(considered_visits(16, 3), (std::vector<std::uint32_t>{0, 0, 0}));
    // An odd budget cuts the last pass short: two full passes over both actions use four
    // simulations, and the fifth starts a third pass.
    EXPECT_EQ(considered_visits(2, 5), (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
}

// Plays one random game from a fixed seed and keeps a snapshot before plies 0, 9, 18 and so on, so
// every call returns the same roots, from the opening to the finished game.
std::vector<Game> positions() {
    std::vector<Game> out;
    std::vector<ActionId> scratch;
    Rng rng(7);
    Game game = Game::fresh();
    for (int ply = 0; !game.is_over(); ++ply) {
        game.pass_done_seats();
        // Passing seats can itself end the game, so the loop condition is tested again before a
        // move is asked for and dereferenced.
        if (game.is_over()) break;
        if (ply % 9 == 0) out.push_back(game);
        // An empty result from step means the move was accepted. EXPECT is used because ASSERT
        // cannot return from a function with a non-void result.
        EXPECT_FALSE(game.step(*choose_action(game, Policy::Random, rng, scratch)).has_value());
    }
    out.push_back(game);  // finished: no search
    return out;
}

// The part of a finished search that is compared between thread counts: the chosen action index in
// the mover's frame, and the visits of the root's edges in edge order.
struct Root {
    std::uint32_t choice;
    std::vector<std::uint32_t> visits;
};

std::vector<Root> results(const GuidedBatch& batch, const std::vector<Game>& roots) {
    std::vector<Root> out;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!batch.searched(i)) {
            // A root that was not searched still gets an entry, with a marker choice and no
            // visits, so that out[i] keeps matching roots[i].
            out.push_back({0xFFFFFFFF, {}});
            continue;
        }
        const GuidedTree& tree = batch.tree(i);
        Root root{tree.choice(), {}};
        for (std::size_t k = 0; k < tree.root_edges(); ++k) root.visits.push_back(tree.visits_of(tree.root_edge(k)));
        out.push_back(root);
    }
    return out;
}

// Runs the batch without any outside judgement until a round reports nothing left to do. The seed
// is fixed at 42, so two calls with the same roots and settings differ only in their thread count.
std::vector<Root> search(const std::vector<Game>& roots, unsigned threads, const GuidedSettings& settings) {
    GuidedBatch batch(threads);
    batch.start(roots, settings, 42);
    while (batch.native_round({}) != 0) {
    }
    return results(batch, roots);
}

// A search whose caller judges every leaf it is handed evenly (uniform logits, equal
// values), checking that each lies within the evaluator's depth; counts the rounds.
std::vector<Root> search_to_depth(const std::vector<Game>& roots, unsigned threads, const GuidedSettings& settings,
                                  std::size_t& rounds) {
    GuidedBatch batch(threads);
    batch.start(roots, settings, 42);
    rounds = 0;
    while (const std::size_t rows = batch.advance()) {
        ++rounds;
        for (std::uint32_t i : batch.leaf_trees()) EXPECT_LE(batch.tree(i).leaf_depth(), settings.evaluator_depth);
        // One logit per action summed over all waiting leaves, and four values per leaf: two
        // leaves with 30 and 50 actions would take 80 logits and 8 values.
        batch.take(std::vector<float>(batch.leaf_action_count(), 0.0F), std::vector<float>(rows * 4, 0.25F));
    }
    return results(batch, roots);
}

TEST(GuidedSearch, NativeRoundsSpendTheBudgetOnLegalActionsWhateverTheThreads) {
    const std::vector<Game> roots = positions();
    for (RootRule rule : {RootRule::Gumbel, RootRule::Puct}) {
        GuidedSettings settings;
        settings.simulations = 24;
        settings.root = rule;
        // Far below the number of legal moves in an open position, so the size check below shows
        // that this cap does not apply to the root.
        settings.max_children = 8;
        const std::vector<Root> one = search(roots, 1, settings);
        const std::vector<Root> three = search(roots, 3, settings);
        for (std::size_t i = 0; i < roots.size(); ++i) {
            EXPECT_EQ(one[i].choice, three[i].choice) << i;
            EXPECT_EQ(one[i].visits, three[i].visits) << i;
            if (roots[i].is_over()) {
                EXPECT_TRUE(one[i].visits.empty());
                continue;
            }
            const std::vector<std::uint32_t> legal = test::legal_indices(roots[i]);
            EXPECT_NE(std::find(legal.begin(), legal.end(), one[i].choice), legal.end()) << i;
            EXPECT_EQ(one[i].visits.size(), legal.size()) << "the root keeps every legal action";
            EXPECT_EQ(std::accumulate(one[i].visits.begin(), one[i].visits.end(), 0U), settings.simulations) << i;
        }
    }
}

TEST(GuidedSearch, LeavesBelowTheEvaluatorDepthAreJudgedNativelyWithinTheBudget) {
    const std::vector<Game> roots = positions();
    // At depth 0 only the roots may be handed out, and all of them go in one batch; depth 2 also
    // hands out leaves up to two levels down.
    for (std::uint32_t depth : {0U, 2U}) {
        GuidedSettings settings;
        settings.simulations = 40;
        settings.root = RootRule::Puct;
        settings.max_children = 8;
        settings.evaluator_depth = depth;
        std::size_t rounds_one = 0;
        std::size_t rounds_three = 0;
        const std::vector<Root> one = search_to_depth(roots, 1, settings, rounds_one);
        const std::vector<Root> three = search_to_depth(roots, 3, settings, rounds_three);
        // The root alone goes to the caller at depth 0; deeper leaves need more rounds.
        if (depth == 0) {
            EXPECT_EQ(rounds_one, 1U);
        } else {
            EXPECT_GT(rounds_one, 2U);
        }
        EXPECT_EQ(rounds_one, rounds_three);
        for (std::size_t i = 0; i < roots.size(); ++i) {
            EXPECT_EQ(one[i].choice, three[i].choice) << i;
            EXPECT_EQ(one[i].visits, three[i].visits) << i;
            // A finished root has no visits, so its sum would be 0 rather than the budget of 40.
            if (roots[i].is_over()) continue;
            const std::vector<std::uint32_t> legal = test::legal_indices(roots[i]);
            EXPECT_EQ(one[i].visits.size(), legal.size()) << i;
            EXPECT_EQ(std::accumulate(one[i].visits.begin(), one[i].visits.end(), 0U), settings.simulations) << i;
        }
    }
}

TEST(GuidedSearch, RefusesBadSettingsAndJudgements) {
    GuidedSettings bad;
    bad.simulations = 0;
    GuidedBatch batch(1);
    const std::vector<Game> roots = {Game::fresh()};
    // The refused start must leave the batch usable, since the same object is started again with
    // default settings.
    EXPECT_THROW(batch.start(roots, bad, 0), PreconditionError);
    batch.start(roots, GuidedSettings{}, 0);
    // The sizes below rest on exactly one waiting leaf, hence ASSERT: one row means four values
    // and n logits.
    ASSERT_EQ(batch.advance(), 1U);
    const std::size_t n = batch.leaf_action_count();
    std::vector<float> logits(n, 0.0F);
    std::vector<float> values(4, 0.5F);
    // The extra logits are all zero, so only the length is wrong here.
    EXPECT_TRUE(batch.judgement_error(std::vector<float>(n + 1), values).has_value());
    logits[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(batch.judgement_error(logits, values).has_value());
    // Minus infinity for every action leaves none with any weight, so no distribution can be
    // formed.
    logits.assign(n, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(batch.judgement_error(logits, values).has_value());
    logits.assign(n, 0.0F);
    // Even logits pass, and so do four values of 0.5, which add up to 2: the values need not sum
    // to one.
    EXPECT_FALSE(batch.judgement_error(logits, values).has_value());
}

}  // namespace
}  // namespace tessly
