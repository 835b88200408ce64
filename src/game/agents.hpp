// The per-seat record of a match. The agent in seat a always plays colour a, so colour
// and seat number are interchangeable throughout the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "bitboard.hpp"
#include "pieces.hpp"

namespace tessly {

enum class Color : std::uint8_t { Blue = 0, Yellow = 1, Red = 2, Green = 3 };

inline constexpr unsigned NUM_AGENTS = 4;

struct Agent {
    Bitboard cells;                       // cells covered by this agent's pieces
    std::uint32_t remaining = ALL_PIECES;  // bit i set: kind i not placed yet
    std::uint8_t placed = 0;              // number of pieces placed
    std::optional<PieceType> last_piece;  // kind of the latest placement
    bool done = false;                    // no legal placement left; never cleared

    friend constexpr bool operator==(const Agent&, const Agent&) = default;
};

static_assert(std::is_trivially_copyable_v<Agent>);

}  // namespace tessly
