// Positions from a few seeded games of greedy play, for the benchmarks that time a choice
// or a write over many positions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "game/policies.hpp"

namespace tessly::bench {

// The positions with a live mover at every `every`-th ply of `games` greedy games (seeds
// 0, 1, ...), keeping those whose mover has at least `min_legal` placements.
inline std::vector<Game> greedy_positions(std::uint64_t games, unsigned every, std::size_t min_legal) {
    std::vector<Game> out;
    std::vector<ActionId> scratch;
    for (std::uint64_t g = 0; g < games; ++g) {
        Rng rng(g);
        Game game = Game::fresh();
        for (unsigned ply = 0;; ++ply) {
            game.pass_done_seats();
            if (game.is_over()) break;
            game.legal_actions(game.agent_selection, scratch);
            if (ply % every == 0 && scratch.size() >= min_legal) out.push_back(game);
            if (game.step(*choose_action(game, Policy::Greedy, rng, scratch))) std::abort();
        }
    }
    return out;
}

}  // namespace tessly::bench
