// The native players: uniform random among the legal placements, greedy (the largest
// piece, then the placement that starts farthest from the seat's own corner, then random),
// and a one-ply lookahead over an evaluation of the position after each placement. They
// choose for the seat to move of a game.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "game.hpp"
#include "rng.hpp"

namespace tessly {

enum class Policy : std::uint8_t { Random, Greedy, Lookahead };

inline constexpr std::array<std::string_view, 3> POLICY_NAMES = {"random", "greedy", "lookahead"};

constexpr std::optional<Policy> parse_policy(std::string_view name) {
    for (std::size_t i = 0; i < POLICY_NAMES.size(); ++i) {
        if (name == POLICY_NAMES[i]) return static_cast<Policy>(i);
    }
    return std::nullopt;
}

// The lookahead's value of a placement: 100 x the piece's size, plus the mover's attach
// corners after placing it, minus the attach corners all opponents keep after it. Built
// once per position from the masks; each placement is then valued with a few bitboard
// operations on its cells, without a copy of the game.
class PlacementValuer {
public:
    explicit PlacementValuer(const Game& game);
    int value(ActionId id) const;

private:
    const ActionSet* set_;
    Bitboard corners_;  // the mover's attach corners now
    Bitboard blocked_;  // the mover's blocked cells now
    std::array<std::uint8_t, CELL_COUNT> opponent_corners_{};  // opponents with a corner on each cell
    int opponent_total_ = 0;
};

// Every legal placement of the mover as absolute ids in ids, with its lookahead value
// at the same position of values (both cleared first).
void value_placements(const Game& game, std::vector<ActionId>& ids, std::vector<int>& values);

// The action index, in the mover's frame, that policy picks for the seat to move, or
// nothing when that seat has no legal placement. scratch is working storage the caller
// keeps between calls, so that choosing allocates nothing once it has grown.
std::optional<std::uint32_t> choose_action(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch);

}  // namespace tessly
