// The lookahead and the tree search: the lookahead's choice against a reading of its
// evaluation that copies the game and steps it; the search's legality, passing and
// determinism; its visits under an evaluator of fixed priors and values, where PUCT
// decides them exactly; and the root it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "engine_test_util.hpp"
#include "game/batch.hpp"
#include "game/chooser.hpp"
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
    RolloutEvaluator evaluator;
    Rng rng(2);
    const MctsSettings settings;
    EXPECT_EQ(tree.search(Game::fresh(), evaluator, rng, 500, settings, std::nullopt, 40), 39U);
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
    ASSERT_TRUE(mcts.choose(Game::fresh(), rng, {5, 1, 0.0}));
    // A refused budget is the caller's mistake, and leaves the last search's result as it was.
    EXPECT_THROW(static_cast<void>(mcts.choose(Game::fresh(), rng, {0, 1, 0.0})), PreconditionError);
    EXPECT_EQ(mcts.last_simulations(), 5U);
    // A time limit stops the search early, after at least one simulation.
    ASSERT_TRUE(mcts.choose(Game::fresh(), rng, {MAX_SIMULATIONS, 1, 1.0}));
    EXPECT_GE(mcts.last_simulations(), 1U);
    EXPECT_LT(mcts.last_simulations(), MAX_SIMULATIONS);
}

// Uniform priors over every placement of a leaf and a fixed value per seat: `favoured` at
// the leaves where the root mover has played `target`, `plain` at every other. Counts its
// calls, and those that asked for a value.
class FixedEvaluator final : public Evaluator {
public:
    FixedEvaluator(unsigned root_mover, std::optional<ActionId> target, std::array<float, NUM_AGENTS> plain,
                   std::array<float, NUM_AGENTS> favoured)
        : root_mover_(root_mover), target_(target), plain_(plain), favoured_(favoured) {}

    void evaluate(const Leaf& leaf, Rng&, Evaluation& out) override {
        ++calls;
        value_calls += leaf.wants_value ? 1 : 0;
        const float prior = 1.0F / static_cast<float>(leaf.placements.size());
        for (ActionId id : leaf.placements) out.children.push_back({id, prior});
        const Bitboard played = target_ ? leaf.game->action_set->action(*target_).cells : Bitboard{};
        const bool under_target = target_ && (leaf.game->agents[root_mover_].cells & played) == played;
        out.value = under_target ? favoured_ : plain_;
    }

    int calls = 0;
    int value_calls = 0;

private:
    unsigned root_mover_;
    std::optional<ActionId> target_;
    std::array<float, NUM_AGENTS> plain_, favoured_;
};

// Rank-scale values that sum to 2; the root mover (seat 0) values the favoured leaves more.
constexpr std::array<float, NUM_AGENTS> PLAIN = {0.25F, 0.5F, 0.5F, 0.75F};
constexpr std::array<float, NUM_AGENTS> FAVOURED = {1.0F, 0.5F, 0.25F, 0.25F};

// With K children of prior 1/K, the unvisited ones valued at the root's mean, PUCT visits
// them in turn while their values are equal. When the last child's value is higher for the
// mover by d, it takes every visit after the first round as long as sqrt(N) / (2K) < d,
// N below 56 here.
TEST(SearchStages, PuctWithUniformPriorsGivesExactVisits) {
    struct Case {
        bool favour_last;
        std::uint32_t simulations;
        std::vector<std::uint32_t> visits;
    };
    MctsSettings settings;
    settings.max_children = 5;
    const Game root = Game::fresh();
    std::vector<ActionId> legal;
    root.legal_actions(0, legal);
    ASSERT_GT(legal.size(), settings.max_children);
    for (const Case& c : {Case{false, 23, {5, 5, 5, 4, 4}}, Case{true, 50, {1, 1, 1, 1, 46}}}) {
        FixedEvaluator evaluator(0, c.favour_last ? std::optional(legal[4]) : std::nullopt, PLAIN, FAVOURED);
        SearchTree tree;
        Rng rng(1);
        ASSERT_EQ(tree.search(root, evaluator, rng, c.simulations, settings), c.simulations);
        ASSERT_EQ(tree.root_edges(), 5U);
        std::array<float, NUM_AGENTS> expected_sum{};
        for (std::size_t k = 0; k < 5; ++k) {
            const SearchTree::Edge& edge = tree.root_edge(k);
            // The first max_children placements, their cut priors scaled back to sum to 1.
            EXPECT_EQ(edge.action, root.action_index_in_frame(0, legal[k])) << k;
            EXPECT_FLOAT_EQ(edge.prior, 0.2F) << k;
            EXPECT_EQ(tree.visits_of(edge), c.visits[k]) << "child " << k << (c.favour_last ? ", favoured" : "");
            const auto& value = c.favour_last && k == 4 ? FAVOURED : PLAIN;
            for (unsigned a = 0; a < NUM_AGENTS; ++a) expected_sum[a] += static_cast<float>(c.visits[k]) * value[a];
        }
        EXPECT_EQ(tree.root_visits(), c.simulations);
        for (unsigned a = 0; a < NUM_AGENTS; ++a) EXPECT_FLOAT_EQ(tree.root_value_sum()[a], expected_sum[a]) << a;
        // One call per node; the root's value is never asked for.
        EXPECT_EQ(evaluator.calls, static_cast<int>(tree.node_count()));
        EXPECT_EQ(evaluator.value_calls, evaluator.calls - 1);
    }
}

// The trees of a caller's evaluators, one per thread, add up their root visits, and the
// choice is the child that took them.
TEST(SearchStages, MctsAddsTheTreesOfACallersEvaluators) {
    MctsSettings settings;
    settings.max_children = 5;
    const Game root = Game::fresh();
    std::vector<ActionId> legal;
    root.legal_actions(0, legal);
    int made = 0;
    Mcts mcts(settings, [&] {
        ++made;
        return std::make_unique<FixedEvaluator>(0, legal[4], PLAIN, FAVOURED);
    });
    Rng rng(3);
    const SearchResult& result = mcts.search(root, rng, {100, 2});
    EXPECT_EQ(made, 2);
    EXPECT_EQ(result.simulations, 100U);
    ASSERT_EQ(result.children.size(), 5U);
    std::vector<std::uint64_t> visits;
    for (const SearchResult::Child& child : result.children) visits.push_back(child.visits);
    EXPECT_EQ(visits, (std::vector<std::uint64_t>{2, 2, 2, 2, 92}));
    EXPECT_EQ(result.action, root.action_index_in_frame(0, legal[4]));
    ASSERT_TRUE(result.values);
    EXPECT_FLOAT_EQ((*result.values)[0], (8 * PLAIN[0] + 92 * FAVOURED[0]) / 100);
    static_cast<void>(mcts.search(root, rng, {10, 2}));
    EXPECT_EQ(made, 2) << "the trees keep their evaluators between searches";
}

// The first position of random play, over a few games, whose mover has one placement.
std::optional<Game> forced_position() {
    std::vector<ActionId> scratch;
    for (std::uint64_t g = 0; g < 40; ++g) {
        Rng rng(500 + g);
        Game game = Game::fresh();
        for (;;) {
            game.pass_done_seats();
            if (game.is_over()) break;
            if (legal_indices(game).size() == 1) return game;
            if (game.step(*choose_action(game, Policy::Random, rng, scratch))) return std::nullopt;
        }
    }
    return std::nullopt;
}

// With the built-in evaluator: every simulation passes one root child, the choice is the
// most visited child, and the root values are means of rank values, each in [0, 1] and
// summing to 2. A single legal placement is returned without a search.
TEST(SearchResult, VisitsSumToTheSimulationsAndValuesAreRankValues) {
    const std::vector<Game> positions = sampled_positions(2);
    Mcts mcts;
    for (const unsigned threads : {1U, 3U}) {
        for (std::size_t p = 0; p < positions.size(); p += 2) {
            const Game& game = positions[p];
            if (legal_indices(game).size() < 2) continue;
            Rng rng(p);
            const SearchResult& result = mcts.search(game, rng, {60, threads});
            ASSERT_TRUE(result.action);
            EXPECT_EQ(result.simulations, 60U);
            std::uint64_t total = 0, most = 0;
            float priors = 0.0F;
            for (const SearchResult::Child& child : result.children) {
                total += child.visits;
                most = std::max(most, child.visits);
                priors += child.prior;
            }
            EXPECT_EQ(total, 60U) << "ply " << game.ply();
            EXPECT_NEAR(priors, 1.0F, 1e-5F);
            const auto chosen = std::find_if(result.children.begin(), result.children.end(),
                                             [&](const SearchResult::Child& c) { return c.action == *result.action; });
            ASSERT_NE(chosen, result.children.end());
            EXPECT_EQ(chosen->visits, most);
            ASSERT_TRUE(result.values);
            for (float v : *result.values) {
                EXPECT_GE(v, 0.0F);
                EXPECT_LE(v, 1.0F);
            }
            EXPECT_NEAR(std::accumulate(result.values->begin(), result.values->end(), 0.0F), 2.0F, 1e-4F);
        }
    }
    const std::optional<Game> forced = forced_position();
    ASSERT_TRUE(forced) << "no random game reached a position with a single placement";
    Rng rng(9);
    const SearchResult& result = mcts.search(*forced, rng, {60, 1});
    EXPECT_EQ(result.action, legal_indices(*forced).at(0));
    EXPECT_EQ(result.simulations, 0U);
    ASSERT_EQ(result.children.size(), 1U);
    EXPECT_EQ(result.children[0].action, result.action);
    EXPECT_EQ(result.children[0].prior, 1.0F);
    EXPECT_EQ(result.children[0].visits, 0U);
    EXPECT_FALSE(result.values);
}

}  // namespace
}  // namespace tessly
