// Seeded games of every native policy, pinned by digests of their choices: a change to the
// engine's internals (its tracked state, the enumeration, the cache, the step by id) must
// leave every choice as it was. Each path a policy can be called through, by action index
// or by absolute id, with or without a placement cache, must give the same games.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "game/chooser.hpp"
#include "game/placement_cache.hpp"

namespace tessly {
namespace {

// FNV-1a over the bytes of each value, least significant first.
struct Digest {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    void add(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3ULL;
        }
    }
};

// How a policy's choice is asked for and stepped.
enum class Path { ByIndex, ById, ByIdWithCache };

// `games` whole games with every seat played by policy (game g seeded 1000 + g): every
// choice as an action index in the mover's frame, then the final scores.
std::uint64_t policy_digest(Policy policy, int games, Path path) {
    Digest digest;
    std::vector<ActionId> scratch;
    PlacementCache cache;
    for (int g = 0; g < games; ++g) {
        Rng rng(1000 + static_cast<std::uint64_t>(g));
        Game game = Game::fresh();
        for (;;) {
            game.pass_done_seats();
            if (game.is_over()) break;
            std::uint32_t index = 0;
            if (path == Path::ByIndex) {
                const std::optional<std::uint32_t> action = choose_action(game, policy, rng, scratch);
                EXPECT_TRUE(action.has_value());
                if (!action || game.step(*action)) return 0;
                index = *action;
            } else {
                const std::optional<ActionId> id =
                    choose_id(game, policy, rng, scratch, path == Path::ByIdWithCache ? &cache : nullptr);
                EXPECT_TRUE(id.has_value());
                if (!id) return 0;
                index = game.action_index_in_frame(game.agent_selection, *id);
                if (game.step_id(*id)) return 0;
            }
            digest.add(index);
        }
        for (std::int16_t score : game.scores()) digest.add(static_cast<std::uint64_t>(score + 1000));
    }
    return digest.hash;
}

// The recorded digests: from the engine before it tracked any state between steps.
TEST(SeededGames, EveryPolicyChoosesAsBeforeThroughEveryPath) {
    struct Case {
        Policy policy;
        int games;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {Policy::Random, 60, 0xe3c0144f0a784213ULL},
        {Policy::Greedy, 30, 0x8dbf3cf9a3d407acULL},
        {Policy::Lookahead, 6, 0xbc45dcf7eb448511ULL},
    };
    for (const Case& c : cases) {
        for (Path path : {Path::ByIndex, Path::ById, Path::ByIdWithCache}) {
            EXPECT_EQ(policy_digest(c.policy, c.games, path), c.expected)
                << POLICY_NAMES[static_cast<unsigned>(c.policy)] << " path " << static_cast<int>(path);
        }
    }
}

// The search (whose playouts go through a placement cache) every fourth ply of a greedy
// game, by index and by id through a Chooser.
TEST(SeededGames, TheSearchChoosesAsBefore) {
    for (bool by_id : {false, true}) {
        Digest digest;
        Chooser chooser;
        Rng rng(77);
        Game game = Game::fresh();
        for (int ply = 0; ply < 24; ++ply) {
            game.pass_done_seats();
            ASSERT_FALSE(game.is_over());
            const Policy policy = ply % 4 == 0 ? Policy::Mcts : Policy::Greedy;
            const SearchBudget budget{150, 1, 0.0};
            std::uint32_t index = 0;
            if (by_id) {
                const std::optional<ActionId> id = chooser.choose_id(game, policy, rng, budget);
                ASSERT_TRUE(id.has_value());
                index = game.action_index_in_frame(game.agent_selection, *id);
                ASSERT_FALSE(game.step_id(*id));
            } else {
                const std::optional<std::uint32_t> action = chooser.choose(game, policy, rng, budget);
                ASSERT_TRUE(action.has_value());
                index = *action;
                ASSERT_FALSE(game.step(*action));
            }
            digest.add(index);
        }
        EXPECT_EQ(digest.hash, 0xd387e00aac46c661ULL) << (by_id ? "by id" : "by index");
    }
}

}  // namespace
}  // namespace tessly
