#include "policies.hpp"

namespace tessly {

namespace {

// The kinds of each size, largest first, as masks over the remaining bits.
constexpr std::array<std::uint32_t, 5> KINDS_BY_SIZE = [] {
    std::array<std::uint32_t, 5> masks{};
    for (unsigned k = 0; k < PIECE_KINDS; ++k) masks[5 - PIECE_SIZES[k]] |= 1U << k;
    return masks;
}();

// Row + column of the placement's bounding-box corner in the mover's frame: how far from
// the mover's own corner the piece starts.
unsigned reach(const Game& game, unsigned mover, ActionId id) {
    const std::uint32_t cell = game.action_index_in_frame(mover, id) % GRID_CELLS;
    return cell / BOARD_SIZE + cell % BOARD_SIZE;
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
        for (std::uint32_t kinds : KINDS_BY_SIZE) {
            unsigned best = 0;
            for_each_legal(*game.action_set, masks, remaining & kinds, [&](ActionId id) {
                const unsigned r = reach(game, mover, id);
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
