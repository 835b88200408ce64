#include "game/legal_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine_test_util.hpp"

namespace tessly {
namespace {

// The legal action indices of agent in its frame, ascending, from the plain enumeration.
std::vector<std::int32_t> expected_list(const Game& game, unsigned agent) {
    std::vector<ActionId> ids;
    game.legal_actions(agent, ids);
    std::vector<std::int32_t> out;
    for (ActionId id : ids) out.push_back(static_cast<std::int32_t>(game.action_index_in_frame(agent, id)));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::int32_t> listed(LegalList& list, const Game& game, unsigned agent) {
    const std::span<const std::int32_t> got = list.of(game, agent);
    return {got.begin(), got.end()};
}

// The frame offsets name every local placement that stays on the board, seen from any
// cell, by the action index its seat gives it in its own frame.
TEST(LegalList, FrameOffsetsGiveEverySeatsActionIndex) {
    const ActionSet& set = ActionSet::get();
    const Game game = Game::fresh(set);
    for (unsigned k = 0; k < NUM_AGENTS; ++k) {
        ASSERT_EQ(set.frame_offsets[k].size(), 64 * LOCAL_WORDS);
        const auto [row_step, column_step] = set.frame_steps[k];
        for (unsigned row = 0; row < BOARD_SIZE; ++row) {
            for (unsigned column = 0; column < BOARD_SIZE; ++column) {
                const LocalSet off = set.off_board(cell_of(row, column));
                for (std::size_t i = 0; i < set.local.size(); ++i) {
                    if (off[i / 64] >> (i % 64) & 1U) continue;
                    const auto expected =
                        static_cast<std::int32_t>(game.action_index_in_frame(k, set.local[i].id_at(row, column)));
                    const auto row_part = static_cast<std::int32_t>(row) * row_step;
                    ASSERT_EQ(set.frame_offsets[k][i] + row_part + static_cast<std::int32_t>(column) * column_step,
                              expected)
                        << "seat " << k << " cell " << row << "," << column << " local placement " << i;
                }
            }
        }
    }
}

// Every seat's list at every position of seeded random games, done seats included, from
// one lister kept across positions and games, as a thread keeps it.
TEST(LegalList, EverySeatOfRandomGamesMatchesTheEnumeration) {
    LegalList list;
    std::mt19937_64 rng(41);
    std::vector<ActionId> moves;
    const int games = test::UNDER_SANITIZER ? 2 : 12;
    std::size_t done_seats_seen = 0;
    for (int g = 0; g < games; ++g) {
        Game game = Game::fresh();
        while (!game.is_over()) {
            for (unsigned a = 0; a < NUM_AGENTS; ++a) {
                ASSERT_EQ(listed(list, game, a), expected_list(game, a)) << "game " << g << " ply " << game.ply();
                done_seats_seen += game.agents[a].done ? 1 : 0;
            }
            game.pass_done_seats();
            if (game.is_over()) break;
            const unsigned mover = game.agent_selection;
            game.legal_actions(mover, moves);
            const ActionId id = moves[std::uniform_int_distribution<std::size_t>(0, moves.size() - 1)(rng)];
            ASSERT_FALSE(game.step(game.action_index_in_frame(mover, id)).has_value());
        }
        for (unsigned a = 0; a < NUM_AGENTS; ++a) EXPECT_TRUE(listed(list, game, a).empty());
    }
    EXPECT_GT(done_seats_seen, 0U);
}

}  // namespace
}  // namespace tessly
