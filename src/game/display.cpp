/*
 * Draws the board as text with terminal colours, for callers and for the stream operator. Each
 * cell's owner is looked up in the seats' bitboards, and the shared seat table gives its
 * background.
 */
#include "game.hpp"

#include <string>
#include <string_view>

#include "colours.hpp"

namespace tessly {

namespace {

constexpr std::string_view RESET = "\x1b[0m";

void append_label(std::string& out, unsigned n) {
    // Two characters for n below 100: 7 is padded with a space, 13 gives both digits.
    out += n < 10 ? ' ' : static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
}

}  // namespace

// 41 lines of 103 visible characters: the column header, then the 20 rows with a rule
// between each two; an occupied cell shows an "x" on its seat's colour.
std::string Game::display() const {
    const std::string rule(103, '-');
    std::string out;
    // 41 * 103 characters and 40 newlines make 4263; an occupied cell adds 9 bytes of escape
    // codes, 5 to set the colour and 4 to reset it.
    out.reserve(4263 + 9 * 400);
    out += "  | ";
    for (unsigned c = 0; c < BOARD_SIZE; ++c) {
        if (c > 0) out += " | ";
        append_label(out, c);
    }
    out += " |\n";
    out += rule;
    out += '\n';
    append_label(out, 0);
    for (unsigned r = 0; r < BOARD_SIZE; ++r) {
        for (unsigned c = 0; c < BOARD_SIZE; ++c) {
            const unsigned cell = cell_of(r, c);
            // Ends as NUM_AGENTS when no seat holds the cell.
            unsigned owner = 0;
            while (owner < NUM_AGENTS && !agents[owner].cells.get(cell)) ++owner;
            if (owner < NUM_AGENTS) {
                out += "|  ";
                out += "\x1b[";
                out += std::to_string(SEAT_COLOURS[owner].ansi_background);
                out += 'm';
                out += 'x';
                out += RESET;
                out += ' ';
            } else {
                out += "|  . ";
            }
        }
        if (r + 1 < BOARD_SIZE) {
            out += "|\n";
            out += rule;
            out += '\n';
            append_label(out, r + 1);
        }
    }
    out += '|';
    return out;
}

std::ostream& operator<<(std::ostream& os, const Game& game) { return os << game.display(); }

}  // namespace tessly
