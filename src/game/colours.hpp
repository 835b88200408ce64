// The seats' colours, the one table that every picture of the board draws with: the
// terminal text of Game::display, and (through the _batch module) the image pictures and
// the browser viewer. Seat a plays colour a.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agents.hpp"

namespace tessly {

struct SeatColour {
    std::string_view name;
    std::array<std::uint8_t, 3> rgb;  // red, green, blue
    std::uint8_t ansi_background;     // SGR code of the terminal background (40..47)
    std::uint8_t ansi_foreground;     // SGR code of a text colour that reads on it
};

// clang-format off: laid out as a table
inline constexpr std::array<SeatColour, NUM_AGENTS> SEAT_COLOURS = {{
    {"blue",   {37, 99, 235}, 44, 97},
    {"yellow", {234, 179, 8}, 43, 30},
    {"red",    {220, 38, 38}, 41, 97},
    {"green",  {22, 163, 74}, 42, 30},
}};
// clang-format on

}  // namespace tessly
