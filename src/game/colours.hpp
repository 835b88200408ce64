// The colours of the board's pictures, the one table that all of them draw with: the
// terminal text of Game::display, and (through the _batch module) the image pictures and
// the browser viewer. Seat a plays colour a.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agents.hpp"

namespace tessly {

using Rgb = std::array<std::uint8_t, 3>;  // red, green, blue

struct SeatColour {
    std::string_view name;
    Rgb rgb;
    std::uint8_t ansi_background;  // SGR code of the terminal background (40..47)
    std::uint8_t ansi_foreground;  // SGR code of a text colour that reads on it
};

// clang-format off: laid out as a table
inline constexpr std::array<SeatColour, NUM_AGENTS> SEAT_COLOURS = {{
    {"blue",   {37, 99, 235}, 44, 97},
    {"yellow", {234, 179, 8}, 43, 30},
    {"red",    {220, 38, 38}, 41, 97},
    {"green",  {22, 163, 74}, 42, 30},
}};
// clang-format on

// The grid lines between two cells of one piece: its seat's colour, darker, so that the
// pieces of one seat stay distinct.
constexpr Rgb inner_shade(const Rgb& rgb) {
    return {static_cast<std::uint8_t>(rgb[0] * 3 / 4), static_cast<std::uint8_t>(rgb[1] * 3 / 4),
            static_cast<std::uint8_t>(rgb[2] * 3 / 4)};
}

// Empty cells, the grid lines between cells of different owners, and the piece outlines.
inline constexpr Rgb EMPTY_RGB = {243, 244, 246};
inline constexpr Rgb GRID_RGB = {156, 163, 175};
inline constexpr Rgb OUTLINE_RGB = {17, 24, 39};

}  // namespace tessly
