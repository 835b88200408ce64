#include "policies.hpp"

namespace tessly {

namespace {

// The kinds of each size, largest first, as masks over the remaining bits.
constexpr std::array<std::uint32_t, 5> KINDS_BY_SIZE = [] {
    std::array<std::uint32_t, 5> masks{};
    for (unsigned k = 0; k < PIECE_KINDS; ++k) masks[5 - PIECE_SIZES[k]] |= 1U << k;
    return masks;
}();

// For each seat and absolute placement id: row + column of the placement's bounding-box
// corner in that seat's frame, how far from the seat's own corner the piece starts. Built
// once per action table (there is one per process), 4 bytes per placement.
using ReachTable = std::array<std::vector<std::uint8_t>, NUM_AGENTS>;

ReachTable build_reach(const Game& game) {
    ReachTable table;
    const std::size_t ids = game.action_set->actions.size();
    for (unsigned seat = 0; seat < NUM_AGENTS; ++seat) {
        table[seat].resize(ids);
        for (std::size_t id = 0; id < ids; ++id) {
            const std::uint32_t cell = game.action_index_in_frame(seat, static_cast<ActionId>(id)) % GRID_CELLS;
            table[seat][id] = static_cast<std::uint8_t>(cell / BOARD_SIZE + cell % BOARD_SIZE);
        }
    }
    return table;
}

const std::vector<std::uint8_t>& reach_of(const Game& game, unsigned seat) {
    static const ReachTable table = build_reach(game);
    if (table[seat].size() != game.action_set->actions.size()) throw InternalError("Reach table of another action set");
    return table[seat];
}

}  // namespace

std::optional<std::uint32_t> choose_action(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch) {
    const unsigned mover = game.agent_selection;
    const Masks masks = game.placement_masks(mover);
    const std::uint32_t remaining = game.agents[mover].remaining;  // mover checked by placement_masks
    scratch.clear();
    if (policy == Policy::Random) {
        for_each_legal(*game.action_set, masks, remaining, [&](ActionId id) {
            scratch.push_back(id);
            return true;
        });
    } else {
        // Sizes from the largest down: the first size with any legal placement is the
        // greedy one, so smaller kinds are never enumerated once a larger one fits.
        const std::vector<std::uint8_t>& reach = reach_of(game, mover);
        for (std::uint32_t kinds : KINDS_BY_SIZE) {
            if ((remaining & kinds) == 0) continue;
            unsigned best = 0;
            for_each_legal(*game.action_set, masks, remaining & kinds, [&](ActionId id) {
                if (id >= reach.size()) throw InternalError("Placement id outside the reach table");
                const unsigned r = reach[id];
                if (scratch.empty() || r > best) {
                    scratch.clear();
                    best = r;
                }
                if (r == best) scratch.push_back(id);
                return true;
            });
            if (!scratch.empty()) break;
        }
    }
    if (scratch.empty()) return std::nullopt;
    const ActionId id = scratch[rng.below(static_cast<std::uint32_t>(scratch.size()))];
    return game.action_index_in_frame(mover, id);
}

}  // namespace tessly
