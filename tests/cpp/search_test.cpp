// The lookahead and the tree search: the lookahead's choice against a reading of its
// evaluation that copies the game and steps it, and the search's legality, passing and
// determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "game/batch.hpp"

namespace tessly {
namespace {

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
// the corners of every seat from the masks of the new position.
int slow_value(const Game& game, ActionId id) {
    const unsigned mover = game.agent_selection;
    Game after = game;
    const std::uint32_t index = game.action_index_in_frame(mover, id);
    EXPECT_FALSE(after.step(index).has_value());
    int value = 100 * static_cast<int>(piece_size(game.action_set->action(id).piece));
    for (unsigned seat = 0; seat < NUM_AGENTS; ++seat) {
        const int corners = static_cast<int>(after.placement_masks(seat).corners.count());
        value += seat == mover ? corners : -corners;
    }
    return value;
}

TEST(Lookahead, ChoosesInTheBestSetOfTheSlowReadingAndValuesMatch) {
    std::vector<ActionId> scratch, ids;
    std::vector<int> values;
    Rng rng(3);
    const std::vector<Game> positions = sampled_positions(4);
    ASSERT_GT(positions.size(), 30U);
    for (const Game& game : positions) {
        value_placements(game, ids, values);
        ASSERT_FALSE(ids.empty());
        int best = -1000;
        std::vector<std::uint32_t> best_set;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const int slow = slow_value(game, ids[k]);
            ASSERT_EQ(values[k], slow) << "placement " << ids[k] << " at ply " << game.ply();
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

}  // namespace
}  // namespace tessly
