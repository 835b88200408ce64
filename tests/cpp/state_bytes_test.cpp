// The 278-byte saved form of a game.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "game/game.hpp"

namespace tessly {
namespace {

using test::board_of;
using test::kind_bit;
using test::set_seat;

// Copies the saved form into a vector so that tests can compare it whole, patch single bytes and
// change its length before handing it to restore.
std::vector<std::uint8_t> bytes_of(const Game& g) {
    const StateBytes b = g.to_bytes();
    return {b.begin(), b.end()};
}

std::optional<Game> restore(const std::vector<std::uint8_t>& data) { return Game::from_bytes(data); }

// Offset of agent a's block and of the fields in it.
constexpr std::size_t block(unsigned a) { return 1 + 69 * a; }
// Offsets inside a block: 64 bytes of board image, 4 of remaining kinds, 1 of last piece, which
// makes the stride of 69. Four blocks after the leading version byte end at 1 + 4 * 69 = 277, the
// index of the byte for the seat to move.
constexpr std::size_t REMAINING = 64, LAST_PIECE = 68;

TEST(StateBytes, FreshGameLayout) {
    const auto b = bytes_of(Game::fresh());
    ASSERT_EQ(b.size(), 278U);
    std::vector<std::uint8_t> expected(278, 0);
    expected[0] = 1;
    for (unsigned a = 0; a < 4; ++a) {
        // All 21 kinds are still held, one bit each, low byte first: 8 + 8 + 5 bits give FF FF 1F
        // and leave the fourth byte zero.
        expected[block(a) + REMAINING] = 0xFF;
        expected[block(a) + REMAINING + 1] = 0xFF;
        expected[block(a) + REMAINING + 2] = 0x1F;
    }
    EXPECT_EQ(b, expected);
}

TEST(StateBytes, LayoutAfterAFirstMonomino) {
    Game g = Game::fresh();
    ASSERT_FALSE(g.step(0).has_value());
    auto expected = bytes_of(Game::fresh());
    expected[49] = 0x01;  // cell 0 in agent 0's image
    // Byte 1 + 64 holds the lowest eight kinds; playing I1 clears bit 0, so FF becomes FE.
    expected[65] = 0xFE;
    expected[69] = 1;  // the code of I1
    expected[277] = 1;
    EXPECT_EQ(bytes_of(g), expected);
}

TEST(StateBytes, FieldsOfEveryAgentLandInTheirBlock) {
    Game g = Game::fresh();
    // The mask cuts 0xABCDEF down to its low 21 bits, 0x0BCDEF, since a higher bit would make the
    // restore below fail.
    set_seat(g, 3, {418, 0}, 0x00ABCDEF & ALL_PIECES, PieceType::I5);
    set_seat(g, 2, {399}, 0, PieceType::O);
    g.agent_selection = 3;
    const auto b = bytes_of(g);
    EXPECT_EQ(b[block(3) + 48], 0x01);  // cell 0
    // The image is four 16-byte words, highest first, with the low byte first inside each. Cell
    // 418 is 3 * 128 + 34, so it falls in the first word, byte 34 / 8 = 4, bit 2.
    EXPECT_EQ(b[block(3) + 4], 0x04);   // cell 418
    EXPECT_EQ(b[block(2) + 1], 0x80);   // cell 399
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + block(3) + REMAINING, b.begin() + block(3) + LAST_PIECE)),
              (std::vector<std::uint8_t>{0xEF, 0xCD, 0x0B, 0x00}));
    EXPECT_EQ(b[block(3) + LAST_PIECE], 101);
    EXPECT_EQ(b[block(2) + LAST_PIECE], 16);
    EXPECT_EQ(b[277], 3);
    const auto back = restore(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->agents[3].cells, board_of({0, 418}));
    EXPECT_EQ(back->agents[3].remaining, 0x0BCDEFU);
    // The placed count has no bytes of its own and follows from the kinds left: 0x0BCDEF has 15
    // bits set, so 6 are placed.
    EXPECT_EQ(back->agents[3].placed, 21 - std::popcount(0x0BCDEFU));
    EXPECT_EQ(back->agents[2].placed, 21);
    EXPECT_EQ(back->agents[2].last_piece, PieceType::O);
    EXPECT_EQ(back->agent_selection, 3U);
    EXPECT_EQ(back->action_set, &ActionSet::get());
}

TEST(StateBytes, Rejections) {
    const auto good = bytes_of(Game::fresh());
    ASSERT_TRUE(restore(good).has_value());
    struct Case {
        std::string why;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> cases;
    // Each case overwrites one byte of a form known to restore, so a refusal can only come from
    // that byte.
    auto with = [&](std::string why, std::size_t at, std::uint8_t value) {
        auto d = good;
        d[at] = value;
        cases.push_back({std::move(why), std::move(d)});
    };
    // Shorter lengths cut the good form and 279 adds a zero byte, so neither a prefix nor trailing
    // data is accepted.
    for (std::size_t n : {0, 1, 2, 277, 279}) {
        auto d = good;
        d.resize(n, 0);
        cases.push_back({"length " + std::to_string(n), d});
    }
    with("version 0", 0, 0);
    with("version 2", 0, 2);
    with("seat 4 to move", 277, 4);
    with("seat 255 to move", 277, 255);
    for (unsigned a = 0; a < 4; ++a) {
        const std::string who = "agent " + std::to_string(a) + ": ";
        with(who + "guard cell 20", block(a) + 50, 0x10);
        with(who + "image byte 5", block(a) + 5, 0x01);
        with(who + "image byte 15", block(a) + 15, 0x80);
        // Bits 3 to 7 of byte 4 are positions 419 to 423, just past the last playable cell, 418.
        for (unsigned bit = 3; bit < 8; ++bit)
            with(who + "image byte 4 bit " + std::to_string(bit), block(a) + 4, static_cast<std::uint8_t>(1U << bit));
        // 0x3F keeps the five valid bits of 0x1F and adds only bit 5 of the third byte, which is
        // bit 21 of the mask.
        with(who + "remaining bit 21", block(a) + REMAINING + 2, 0x3F);
        with(who + "remaining bit 31", block(a) + REMAINING + 3, 0x80);
        for (std::uint8_t code : {4, 8, 102, 255})
            with(who + "last piece " + std::to_string(code), block(a) + LAST_PIECE, code);
    }
    for (const Case& c : cases) EXPECT_FALSE(restore(c.data).has_value()) << c.why;
}

// Every position of the image that is not a playable cell is refused; every playable
// cell is accepted.
TEST(StateBytes, OnlyPlayableCellsMaySetImageBits) {
    const auto fresh = bytes_of(Game::fresh());
    for (unsigned p = 0; p < BIT_COUNT; ++p) {
        auto d = fresh;
        // Maps position p to its byte and bit: p = 130 lies in word 1, so it gives 16 * (3 - 1) +
        // 0 = 32, bit 2.
        d[block(1) + 16 * (3 - p / 128) + (p % 128) / 8] |= static_cast<std::uint8_t>(1U << (p % 8));
        // Rows are 21 positions wide with 20 playable; the last column is a guard that must stay
        // empty.
        const bool playable = p < CELL_COUNT && p % 21 != 20;
        const auto g = restore(d);
        ASSERT_EQ(g.has_value(), playable) << p;
        if (g) {
            EXPECT_EQ(g->agents[1].cells, board_of({p}));
        }
    }
}

// Restoring checks each field alone, not whether the fields agree: here a last piece is named with
// nothing placed, kinds are used up on an empty board, and two seats share a cell.
TEST(StateBytes, AcceptsStatesThatAreOnlyFieldWiseValid) {
    auto d = bytes_of(Game::fresh());
    d[block(0) + LAST_PIECE] = 101;
    d[block(1) + LAST_PIECE] = 0;
    for (std::size_t i = 0; i < 4; ++i) d[block(2) + REMAINING + i] = 0;  // nothing left
    d[block(0) + 48] |= 0x40;  // cell 6 claimed by agents 0 and 3
    d[block(3) + 48] |= 0x40;
    const auto g = restore(d);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->agents[0].last_piece, PieceType::I5);
    EXPECT_EQ(g->agents[0].placed, 0);
    EXPECT_FALSE(g->agents[1].last_piece.has_value());
    EXPECT_EQ(g->agents[2].remaining, 0U);
    EXPECT_EQ(g->agents[2].placed, 21);
    EXPECT_TRUE(g->agents[2].done);  // no kind left
    EXPECT_EQ(g->agents[0].cells, g->agents[3].cells);
    // The contradictory fields come back unchanged, so restoring does not repair them.
    EXPECT_EQ(bytes_of(*g), d);
}

// Yellow never placed and blue covers its start cell: yellow is done as soon as the
// game is restored, although it is yellow's turn.
TEST(StateBytes, RestoreRecomputesDoneFlags) {
    Game g = Game::fresh();
    set_seat(g, 0, {19}, ALL_PIECES & ~kind_bit(PieceType::I1), PieceType::I1);
    g.agent_selection = 1;
    const auto back = restore(bytes_of(g));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->terminations(), (std::array<bool, 4>{false, true, false, false}));
    // Restoring does not pass for a done seat; the turn stays where the bytes put it.
    EXPECT_EQ(back->agent_selection, 1U);
}

}  // namespace
}  // namespace tessly
