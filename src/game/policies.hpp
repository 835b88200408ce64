// The baseline opponents in native code: uniform random among the legal placements, and
// greedy (the largest piece, then the placement that starts farthest from the seat's own
// corner, then random). They choose for the seat to move of a game.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "game.hpp"
#include "rng.hpp"

namespace tessly {

enum class Policy : std::uint8_t { Random, Greedy };

inline constexpr std::array<std::string_view, 2> POLICY_NAMES = {"random", "greedy"};

constexpr std::optional<Policy> parse_policy(std::string_view name) {
    for (std::size_t i = 0; i < POLICY_NAMES.size(); ++i) {
        if (name == POLICY_NAMES[i]) return static_cast<Policy>(i);
    }
    return std::nullopt;
}

// The action index, in the mover's frame, that policy picks for the seat to move, or
// nothing when that seat has no legal placement. scratch is working storage the caller
// keeps between calls, so that choosing allocates nothing once it has grown.
std::optional<std::uint32_t> choose_action(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch);

}  // namespace tessly
