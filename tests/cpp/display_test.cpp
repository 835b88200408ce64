// The coloured text picture of the board.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "game/game.hpp"

namespace tessly {
namespace {

using test::index_of;
using test::set_seat;

// Each cell adds five characters to a three-character row label, so a line is 3 + 20 * 5 = 103
// characters long, the length RULE repeats.
const std::string HEADER =
    "  |  0 |  1 |  2 |  3 |  4 |  5 |  6 |  7 |  8 |  9 | 10 | 11 | 12 | 13 | 14 | 15 | 16 | 17 | 18 | 19 |";
const std::string RULE(103, '-');
const std::string EMPTY_ROW_0 =
    " 0|  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |";

// Text ending in a newline yields one more, empty, line, so the line counts checked below notice
// it. On the last line end is npos and end - start is a huge count, which substr cuts to what is
// left.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// An empty row line with its two-character label.
std::string empty_row(unsigned r) {
    // Only the label is overwritten, which holds for r below 100: 7 becomes a space and 7, 19
    // becomes 1 and 9.
    std::string row = EMPTY_ROW_0;
    row[0] = r < 10 ? ' ' : static_cast<char>('0' + r / 10);
    row[1] = static_cast<char>('0' + r % 10);
    return row;
}

TEST(Display, EmptyBoard) {
    const std::string text = Game::fresh().display();
    // 41 lines of 103 characters plus the 40 newlines between them: 4223 + 40.
    EXPECT_EQ(text.size(), 4263U);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 41U);
    EXPECT_EQ(lines[0], HEADER);
    for (unsigned r = 0; r < 20; ++r) EXPECT_EQ(lines[2 + 2 * r], empty_row(r)) << r;
    for (unsigned i = 1; i < 40; i += 2) EXPECT_EQ(lines[i], RULE) << i;
    for (const std::string& line : lines) EXPECT_EQ(line.size(), 103U);
}

// Each seat's monomino on its start cell, then blue's domino on (1, 1)-(1, 2).
TEST(Display, ScriptedPosition) {
    Game g = Game::fresh();
    for (std::uint32_t index : {0U, 0U, 0U, 0U, index_of(1, 1, 1)}) ASSERT_FALSE(g.step(index).has_value());
    const std::string text = g.display();
    // An occupied cell swaps its dot for an x between a five-byte colour code and a four-byte
    // reset, nine bytes more. Four monominoes and a domino fill six cells.
    EXPECT_EQ(text.size(), 4263U + 9 * 6);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 41U);
    EXPECT_EQ(lines[0], HEADER);
    EXPECT_EQ(lines[2],
              " 0|  \x1b[44mx\x1b[0m |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |"
              "  . |  . |  \x1b[43mx\x1b[0m |");
    EXPECT_EQ(lines[4],
              " 1|  . |  \x1b[44mx\x1b[0m |  \x1b[44mx\x1b[0m |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |"
              "  . |  . |  . |  . |  . |  . |");
    EXPECT_EQ(lines[40],
              "19|  \x1b[42mx\x1b[0m |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |  . |"
              "  . |  . |  \x1b[41mx\x1b[0m |");
    // Rows 0, 1 and 19 hold the pieces; the rest must look untouched.
    for (unsigned r = 2; r < 19; ++r) EXPECT_EQ(lines[2 + 2 * r], empty_row(r)) << r;
    for (unsigned i = 1; i < 40; i += 2) EXPECT_EQ(lines[i], RULE) << i;

    std::ostringstream os;
    os << g;
    EXPECT_EQ(os.str(), text);
}

TEST(Display, SharedCellShowsTheLowerSeat) {
    Game g = Game::fresh();
    // set_seat bypasses the placement rules, so two seats can share a cell here, which step would
    // refuse.
    set_seat(g, 3, {cell_of(0, 1)});
    set_seat(g, 2, {cell_of(0, 1)});
    // The 22 bytes are the label (3), one empty cell (5) and the coloured cell (14), in seat 2's
    // red.
    EXPECT_EQ(lines_of(g.display())[2].substr(0, 22), " 0|  . |  \x1b[41mx\x1b[0m |");
}

}  // namespace
}  // namespace tessly
