// The lookahead and the tree search: the lookahead's choice against a reading of its
// evaluation that copies the game and steps it, and the search's legality, passing and
// determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine_test_util.hpp"
#include "game/batch.hpp"
#include "game/mcts.hpp"

namespace tessly {
namespace {

using test::legal_indices;

// Positions with a live mover from games of random play, every seventh ply.
std::vector<Game> sampled_positions(int games) {
    std::vector<Game> out;
    std::vector<ActionId> scratch;
    for (int g = 0; g < games; ++g) {
        Rng rng(static_cast<std::uint64_t>(100 + g));
        Game game = Game::fresh();
        for (int ply = 0;; ++ply) {
            game.pass_done_seats();
            if (game.is_over()) break;
            if (ply % 7 == 0) out.push_back(game);
            EXPECT_FALSE(game.step(*choose_action(game, Policy::Random, rng, scratch)).has_value());
        }
    }
    return out;
}

// The evaluation read the slow way: play the placement on a copy of the game, then count
// the corners of every seat from the masks of the new position; the reach is row + column
// of the action index's cell.
std::pair<int, int> slow_value(const Game& game, ActionId id) {
    const unsigned mover = game.agent_selection;
    Game after = game;
    const std::uint32_t index = game.action_index_in_frame(mover, id);
    EXPECT_FALSE(after.step(index).has_value());
    int value = 100 * static_cast<int>(piece_size(game.action_set->action(id).piece));
    for (unsigned seat = 0; seat < NUM_AGENTS; ++seat) {
        const int corners = static_cast<int>(after.placement_masks(seat).corners.count());
        value += seat == mover ? corners : -2 * corners;
    }
    const unsigned cell = index % GRID_CELLS;
    return {value, static_cast<int>(cell / BOARD_SIZE + cell % BOARD_SIZE)};
}

TEST(Lookahead, ChoosesInTheBestSetOfTheSlowReadingAndValuesMatch) {
    std::vector<ActionId> scratch, ids;
    std::vector<int> values;
    std::vector<std::uint8_t> reaches;
    Rng rng(3);
    const std::vector<Game> positions = sampled_positions(4);
    ASSERT_GT(positions.size(), 30U);
    for (const Game& game : positions) {
        value_placements(game, ids, values, reaches);
        ASSERT_FALSE(ids.empty());
        std::pair<int, int> best{-100000, 0};
        std::vector<std::uint32_t> best_set;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::pair<int, int> slow = slow_value(game, ids[k]);
            ASSERT_EQ(std::pair(values[k], int{reaches[k]}), slow)
                << "placement " << ids[k] << " at ply " << game.ply();
            const std::uint32_t index = game.action_index_in_frame(game.agent_selection, ids[k]);
            if (slow > best) best_set.clear();
            best = std::max(best, slow);
            if (slow == best) best_set.push_back(index);
        }
        const auto chosen = choose_action(game, Policy::Lookahead, rng, scratch);
        ASSERT_TRUE(chosen);
        EXPECT_NE(std::find(best_set.begin(), best_set.end(), *chosen), best_set.end()) << "ply " << game.ply();
    }
}

TEST(Mcts, LegalAndDeterministicForASeedAndBudgetAtAnyBudget) {
    const std::vector<Game> positions = sampled_positions(2);
    Mcts a, b;
    for (const SearchBudget& budget : {SearchBudget{1, 1}, SearchBudget{40, 1}, SearchBudget{40, 3}}) {
        for (std::size_t p = 0; p < positions.size(); p += 3) {
            const Game& game = positions[p];
            const std::vector<std::uint32_t> legal = legal_indices(game);
            Rng rng_a(p), rng_b(p);
            const auto first = a.choose(game, rng_a, budget);
            ASSERT_TRUE(first);
            EXPECT_NE(std::find(legal.begin(), legal.end(), *first), legal.end()) << "ply " << game.ply();
            // Another searcher whose trees hold another search's leftovers.
            if (p % 2 == 0) static_cast<void>(b.choose(positions[0], rng_b, {7, 2}));
            Rng again(p);
            EXPECT_EQ(b.choose(game, again, budget), first) << "ply " << game.ply();
            EXPECT_EQ(a.last_simulations(), legal.size() > 1 ? budget.simulations : 0U);
        }
    }
}

TEST(Mcts, PassesWhenDoneAndPlaysWholeMatches) {
    Mcts mcts;
    Rng rng(5);
    Game done = Game::fresh();
    done.agents[0].done = true;
    done.agents[0].remaining = 0;
    EXPECT_FALSE(mcts.choose(done, rng, {10, 1}).has_value());

    // Two seats searching against two greedy ones, through a Chooser, to the end.
    Chooser chooser;
    Game game = Game::fresh();
    while (!game.is_over()) {
        game.pass_done_seats();
        if (game.is_over()) break;
        const Policy policy = game.agent_selection % 2 == 0 ? Policy::Mcts : Policy::Greedy;
        const auto action = chooser.choose(game, policy, rng, {8, 1});
        ASSERT_TRUE(action);
        ASSERT_FALSE(game.step(*action).has_value());
    }
}

TEST(Mcts, TreeStopsGrowingAtItsNodeLimit) {
    SearchTree tree;
    Rng rng(2);
    const MctsSettings settings;
    EXPECT_EQ(tree.search(Game::fresh(), rng, 500, settings, std::nullopt, 40), 39U);
    EXPECT_EQ(tree.node_count(), 40U);
    std::uint32_t visits = 0;
    for (std::size_t k = 0; k < tree.root_edges(); ++k) visits += tree.visits_of(tree.root_edge(k));
    EXPECT_EQ(visits, 39U);
}

TEST(Mcts, RefusesBadBudgets) {
    EXPECT_FALSE(budget_error(1, 1));
    EXPECT_FALSE(budget_error(MAX_SIMULATIONS, MAX_SEARCH_THREADS));
    for (const auto& [simulations, threads] : {std::pair<std::int64_t, std::int64_t>{0, 1},
                                               {-5, 1},
                                               {std::int64_t{MAX_SIMULATIONS} + 1, 1},
                                               {10, 0},
                                               {10, -1},
                                               {10, std::int64_t{MAX_SEARCH_THREADS} + 1}}) {
        EXPECT_TRUE(budget_error(simulations, threads)) << simulations << ", " << threads;
    }
    for (const double ms : {-1.0, std::nan(""), MAX_MILLISECONDS * 2}) EXPECT_TRUE(budget_error(10, 1, ms)) << ms;
    EXPECT_FALSE(budget_error(10, 1, 2.5));
    Mcts mcts;
    Rng rng(1);
    EXPECT_THROW(static_cast<void>(mcts.choose(Game::fresh(), rng, {0, 1, 0.0})), PreconditionError);
    // A time limit stops the search early, after at least one simulation.
    ASSERT_TRUE(mcts.choose(Game::fresh(), rng, {MAX_SIMULATIONS, 1, 1.0}));
    EXPECT_GE(mcts.last_simulations(), 1U);
    EXPECT_LT(mcts.last_simulations(), MAX_SIMULATIONS);
}

}  // namespace
}  // namespace tessly
