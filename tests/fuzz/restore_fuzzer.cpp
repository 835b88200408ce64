// libFuzzer target for restoring saved games from outside bytes. Any input either is
// refused (from_bytes gives nothing, which the module reports as its one ValueError) or
// gives a game that round-trips through to_bytes exactly, observes for all four seats,
// and steps each of the mover's legal actions. A broken check aborts, and so does any
// exception: a restore has no other way to fail.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "game/game.hpp"

namespace {

using tessly::ActionId;
using tessly::Game;
using tessly::NUM_AGENTS;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "restore_fuzzer: %s\n", what);
        std::abort();
    }
}

bool same_bytes(const Game& game, std::span<const std::uint8_t> data) {
    const tessly::StateBytes saved = game.to_bytes();
    return std::equal(saved.begin(), saved.end(), data.begin(), data.end());
}

void check_restored(const Game& game, std::span<const std::uint8_t> data) {
    require(same_bytes(game, data), "to_bytes differs from the restored bytes");
    const tessly::ActionSet& set = *game.action_set;
    const auto done = game.terminations();
    std::vector<ActionId> ids;
    std::vector<ActionId> absolute;
    for (unsigned k = 0; k < NUM_AGENTS; ++k) {
        const tessly::AgentView view = game.observe(k);
        game.observed_moves(view, ids);
        const std::vector<std::uint8_t> mask = set.grid_mask(ids);
        std::size_t marked = 0;
        for (const std::uint8_t m : mask) marked += m;
        require(marked == ids.size(), "an observed move is listed twice");
        require(ids.empty() == done[k], "a seat with moves is done, or one without is not");
        game.legal_actions(k, absolute);
        require(absolute.size() == ids.size(), "observed and absolute move counts differ");
        for (const ActionId id : absolute) {
            require(mask[game.action_index_in_frame(k, id)] == 1, "a legal move is missing from the mask");
        }
    }
    for (const auto mode : {tessly::RewardMode::Score, tessly::RewardMode::WinShare, tessly::RewardMode::Rank}) {
        require(game.outcome(mode).has_value() == game.is_over(), "an outcome before the end, or none at it");
    }
    if (game.is_over()) return;

    const unsigned mover = game.agent_selection;
    if (done[mover]) {
        Game next = game;
        require(!next.step(std::nullopt), "a done mover cannot pass");
        require(next.ply() == game.ply(), "a pass placed a piece");
        return;
    }
    game.legal_actions(mover, absolute);
    for (const ActionId id : absolute) {
        Game next = game;
        require(!next.step(game.action_index_in_frame(mover, id)), "a legal action was refused");
        require(next.ply() == game.ply() + 1, "a step did not place one piece");
        const tessly::StateBytes saved = next.to_bytes();
        const std::optional<Game> again = Game::from_bytes(saved);
        require(again && *again == next, "a stepped game does not round-trip");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (const std::optional<Game> game = Game::from_bytes(input)) check_restored(*game, input);
    return 0;
}
