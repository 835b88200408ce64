/*
 * Checks a 512-position bit set used as a 20 by 20 board, where a cell is row * 21 + column and
 * column 20 of each row is a guard. Positions 0 to 419 cover the rows with their guards, while 420
 * to 511 are spare bits that some operations see and others ignore; much of the testing pins down
 * which. Most tests build a board from a list of positions, apply one operation and read the set
 * positions back in ascending order. Refusals are compared through the text of the InternalError,
 * and shifts, bit counts and byte images are also held against slower definitions written out
 * here.
 */
#include "game/bitboard.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "engine_test_util.hpp"
#include "game/actions.hpp"

namespace tessly {
namespace {

using test::board_of;
using test::internal_error_text;
using test::ones_of;

// Draws distinct positions below limit; the set drops duplicates and returns them ascending, the
// order in which ones_of lists a board. The count must not exceed limit, or the loop would never
// end, and limit must be at least 1 because limit - 1 would wrap.
std::vector<unsigned> random_positions(std::mt19937& rng, unsigned limit, unsigned count) {
    std::uniform_int_distribution<unsigned> pick(0, limit - 1);
    std::set<unsigned> s;
    while (s.size() < count) s.insert(pick(rng));
    return {s.begin(), s.end()};
}

TEST(Bitboard, GetAcceptsEveryPositionUpTo419) {
    const Bitboard empty;
    EXPECT_FALSE(empty.get(0));
    EXPECT_FALSE(empty.get(419));  // a guard position, legal to ask about
    EXPECT_TRUE(board_of({419}).get(419));
    EXPECT_EQ(internal_error_text([&] { return empty.get(420); }), "Bitboard index 420 out of range [0, 419]");
    EXPECT_EQ(internal_error_text([&] { return empty.get(4000000000U); }),
              "Bitboard index 4000000000 out of range [0, 419]");
}

// Setting and asking have different limits: set takes 511, while get stops at 419. A spare bit
// counts towards count() but not towards is_empty(), so the two can disagree about the same board.
TEST(Bitboard, SetAcceptsPositionsBeyondTheBoardButNot512) {
    Bitboard b;
    b.set(511);
    EXPECT_EQ(ones_of(b), (std::vector<unsigned>{511}));
    EXPECT_TRUE(b.is_empty());  // positions 420..511 do not count
    EXPECT_EQ(b.count(), 1U);
    EXPECT_NE(internal_error_text([&] { b.set(512); }), "<no InternalError>");
    // The refused set must leave the board as it was.
    EXPECT_EQ(ones_of(b), (std::vector<unsigned>{511}));
}

TEST(Bitboard, IsEmptyLooksAtPositions0To419Only) {
    EXPECT_TRUE(Bitboard{}.is_empty());
    EXPECT_FALSE(board_of({0}).is_empty());
    EXPECT_FALSE(board_of({419}).is_empty());
    EXPECT_TRUE(board_of({420}).is_empty());
    EXPECT_TRUE(board_of({420, 447, 448, 511}).is_empty());
    EXPECT_FALSE(board_of({419, 420}).is_empty());
}

TEST(Bitboard, PlayableHoldsExactly400CellsOffTheGuardColumn) {
    EXPECT_EQ(PLAYABLE.count(), 400U);
    // One position in each run of 21 is a guard, so 420 positions leave 20 * 20 = 400 playable
    // cells.
    for (unsigned p = 0; p < CELL_COUNT; ++p) EXPECT_EQ(PLAYABLE.get(p), p % 21 != 20) << p;
}

// A step sideways is 1, down is 21, and the diagonals are 20 and 22. Without the guard column, 19
// + 1 would be the first cell of row 1; with it the step lands on 20, which PLAYABLE then removes.
TEST(Bitboard, NeighbourShiftsLeaveTheBoardThroughTheGuard) {
    struct Case {
        unsigned cell;
        int shift;
        std::vector<unsigned> expected;  // before intersecting with PLAYABLE
        bool on_board;                   // whether anything survives PLAYABLE
    };
    const std::vector<Case> cases = {
        {19, +1, {20}, false},     // row 0, column 19 steps into the guard
        {19, +20, {39}, true},     // its lower-left diagonal neighbour (1, 18)
        {19, +22, {41}, false},    // lower-right leaves the board sideways
        {0, -1, {}, false},        // falls below position 0
        {0, -22, {}, false},      {21, -1, {20}, false},     // row 1, column 0 steps left into row 0's guard
        {21, -20, {1}, true},      // upper-right diagonal of (1, 0)
        {399, +21, {420}, false},  // row 19 steps below the last row
        {418, +22, {440}, false}, {418, -22, {396}, true},
    };
    for (const Case& c : cases) {
        const Bitboard b = board_of({c.cell});
        // The shifts take unsigned amounts, so the sign picks the direction and is removed before
        // the cast.
        const Bitboard moved = c.shift >= 0 ? b.shifted_up(static_cast<unsigned>(c.shift))
                                            : b.shifted_down(static_cast<unsigned>(-c.shift));
        EXPECT_EQ(ones_of(moved), c.expected) << c.cell << " shifted by " << c.shift;
        EXPECT_EQ(!(moved & PLAYABLE).is_empty(), c.on_board) << c.cell << " shifted by " << c.shift;
    }
}

// Amounts around 128 move a bit into the next 128-bit word. 0 and 128 are the delicate ones: their
// remainder within a word is zero, and a complementary shift by the full word width would be
// undefined in C++.
TEST(Bitboard, ShiftsAcrossWordBoundaries) {
    const Bitboard one = board_of({1});
    EXPECT_EQ(one.shifted_up(0), one);
    EXPECT_EQ(one.shifted_down(0), one);
    EXPECT_EQ(ones_of(one.shifted_up(127)), (std::vector<unsigned>{128}));
    EXPECT_EQ(ones_of(one.shifted_up(128)), (std::vector<unsigned>{129}));
    EXPECT_EQ(ones_of(one.shifted_up(129)), (std::vector<unsigned>{130}));
    EXPECT_EQ(ones_of(board_of({511}).shifted_up(1)), (std::vector<unsigned>{}));
    EXPECT_EQ(ones_of(board_of({5}).shifted_down(6)), (std::vector<unsigned>{}));
}

// Every shift amount on random boards against the definition: p moves to p +/- n and
// whatever leaves 0..511 is dropped.
TEST(Bitboard, ShiftsMatchTheirDefinitionForEveryAmount) {
    std::mt19937 rng(7);
    for (int round = 0; round < 8; ++round) {
        const auto cells = random_positions(rng, BIT_COUNT, 40);
        const Bitboard b = board_of(cells);
        for (unsigned n = 0; n < BIT_COUNT; ++n) {
            std::vector<unsigned> up, down;
            for (unsigned p : cells) {
                // The positions are ascending, so both expected lists are too. Testing p >= n
                // before subtracting keeps the unsigned difference from wrapping.
                if (p + n < BIT_COUNT) up.push_back(p + n);
                if (p >= n) down.push_back(p - n);
            }
            ASSERT_EQ(ones_of(b.shifted_up(n)), up) << "up " << n;
            ASSERT_EQ(ones_of(b.shifted_down(n)), down) << "down " << n;
        }
    }
}

TEST(Bitboard, TranslateMovesRowsAndColumns) {
    EXPECT_EQ(board_of({0}).translate(19, 19), board_of({418}));
    const Bitboard shape = board_of({0, 2, 21, 22, 23});
    EXPECT_EQ(shape.translate(0, 0), shape);
    // The first offset is the column and the second the row: (3, 2) adds 2 * 21 + 3 = 45, so 0
    // goes to 45 and 23 to 68.
    EXPECT_EQ(shape.translate(3, 2), board_of({45, 47, 66, 67, 68}));
}

TEST(Bitboard, TranslateRefusesOffsetsAbove19) {
    const Bitboard b = board_of({0});
    EXPECT_EQ(internal_error_text([&] { return b.translate(20, 0); }), "Invalid translation of (0,0) to (20,0)");
    EXPECT_EQ(internal_error_text([&] { return b.translate(0, 20); }), "Invalid translation of (0,0) to (0,20)");
    EXPECT_EQ(internal_error_text([&] { return b.translate(20, 3); }), "Invalid translation of (0,0) to (20,3)");
}

TEST(Bitboard, OnesListsSetPositionsInAscendingOrder) {
    EXPECT_EQ(ones_of(board_of({418, 5, 130})), (std::vector<unsigned>{5, 130, 418}));
    // 63, 64, 127 and 128 sit on either side of word edges, where a scan could skip or repeat a
    // bit.
    EXPECT_EQ(ones_of(board_of({511, 0, 63, 64, 127, 128, 420})),
              (std::vector<unsigned>{0, 63, 64, 127, 128, 420, 511}));
    EXPECT_EQ(ones_of(Bitboard{}), (std::vector<unsigned>{}));
    std::vector<unsigned> visited;
    board_of({300, 3, 450}).for_each_one([&](unsigned p) { visited.push_back(p); });
    EXPECT_EQ(visited, (std::vector<unsigned>{3, 300, 450}));
}

TEST(Bitboard, SetOperations) {
    const Bitboard a = board_of({0, 100, 300, 419});
    const Bitboard b = board_of({100, 200, 419, 500});
    EXPECT_EQ(a | b, board_of({0, 100, 200, 300, 419, 500}));
    EXPECT_EQ(a & b, board_of({100, 419}));
    EXPECT_EQ(a.without(b), board_of({0, 300}));
    EXPECT_EQ(a & ~b, a.without(b));
    // The complement covers all 512 positions, spare ones and guards included, so intersect it
    // with PLAYABLE where only cells are wanted.
    EXPECT_EQ((~Bitboard{}).count(), BIT_COUNT);
    EXPECT_TRUE(a.intersects(b));
    EXPECT_FALSE(a.intersects(board_of({1, 420})));
}

// The byte-summing count against a count bit by bit, for full words (where a sum that
// overflowed its byte or lane would show) and random ones, in arrays of 7 and 8 words.
TEST(Bitboard, CountOnesMatchesABitByBitCount) {
    auto slow = [](const auto& words) {
        unsigned n = 0;
        for (std::uint64_t w : words) {
            for (unsigned b = 0; b < 64; ++b) n += (w >> b) & 1U;
        }
        return n;
    };
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        std::array<std::uint64_t, 7> seven{};
        std::array<std::uint64_t, 8> eight{};
        // The first round sets every bit, giving 448 and 512 ones, both too many for one byte.
        // Later rounds use sparse words here (about a quarter of the bits) and dense ones below
        // (about three quarters).
        for (auto& w : seven) w = round == 0 ? ~std::uint64_t{0} : rng() & rng();
        for (auto& w : eight) w = round == 0 ? ~std::uint64_t{0} : rng() | rng();
        EXPECT_EQ(count_ones(seven), slow(seven)) << round;
        EXPECT_EQ(count_ones(eight), slow(eight)) << round;
    }
}

TEST(Bitboard, PermuteCarriesCellsThroughATable) {
    EXPECT_EQ(board_of({0}).permute(QUARTER_TURN_CW), board_of({19}));
    EXPECT_EQ(board_of({41}).permute(QUARTER_TURN_CW), board_of({41}));  // guard positions stay
    // The turn takes (row, column) to (column, 19 - row), so the corners go 0 to 19 to 418 to 399
    // and back to 0, and the set of four is unchanged.
    EXPECT_EQ(board_of({0, 19, 418, 399}).permute(QUARTER_TURN_CW), board_of({0, 19, 418, 399}));

    // A table need not be one-to-one: cells sent to the same target merge into a single bit.
    CellTable all_to_seven{};
    all_to_seven.fill(7);
    EXPECT_EQ(board_of({1, 2, 3}).permute(all_to_seven), board_of({7}));
}

// Sources and targets have separate limits: a set bit at 420 is refused, whereas a target may be
// anything up to 511. Entry 5 is the one altered because bit 5 is the one set.
TEST(Bitboard, PermuteRefusesPositionsAndTargetsOutsideItsRange) {
    EXPECT_NE(internal_error_text([] { return board_of({420}).permute(QUARTER_TURN_CW); }), "<no InternalError>");
    CellTable wild = QUARTER_TURN_CW;
    wild[5] = 600;
    EXPECT_NE(internal_error_text([&] { return board_of({5}).permute(wild); }), "<no InternalError>");
    wild[5] = 511;  // beyond the board but within the four words
    EXPECT_EQ(board_of({5}).permute(wild), board_of({511}));
}

TEST(Bitboard, ByteImagePlacesEveryPositionByItsFormula) {
    for (unsigned p = 0; p < BIT_COUNT; ++p) {
        std::array<std::uint8_t, IMAGE_BYTES> expected{};
        // The 128-bit words are stored highest first, but the bytes inside each run from lowest to
        // highest. For 418: word 3 starts at byte 0, 418 % 128 = 34 gives byte 4, and 418 % 8 = 2
        // gives the value 0x04.
        expected[16 * (3 - p / 128) + (p % 128) / 8] = static_cast<std::uint8_t>(1U << (p % 8));
        ASSERT_EQ(board_of({p}).to_image(), expected) << p;
    }
    struct Example {
        unsigned cell;
        std::size_t byte;
        std::uint8_t value;
    };
    for (const Example& e : {Example{0, 48, 0x01}, Example{418, 4, 0x04}, Example{399, 1, 0x80}}) {
        EXPECT_EQ(board_of({e.cell}).to_image()[e.byte], e.value) << e.cell;
    }
    EXPECT_EQ(Bitboard{}.to_image(), (std::array<std::uint8_t, IMAGE_BYTES>{}));
}

TEST(Bitboard, ByteImageRoundTripsExactly) {
    std::mt19937 rng(11);
    // The distribution draws unsigned values because the standard does not allow uint8_t as its
    // result type; the cast narrows them afterwards.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (int round = 0; round < 50; ++round) {
        std::array<std::uint8_t, IMAGE_BYTES> image{};
        for (auto& x : image) x = static_cast<std::uint8_t>(byte(rng));
        const Bitboard b = Bitboard::from_image(image.data());
        // Random bytes also fill the guards and spare positions, so this fails if either
        // conversion masks the board to its cells.
        EXPECT_EQ(b.to_image(), image);
        EXPECT_EQ(Bitboard::from_image(b.to_image().data()), b);
    }
}

}  // namespace
}  // namespace tessly
