/*
 * Checks the quarter-turn tables, the agent frames and the placement table against fixed anchors
 * and against a separately written set of rules in the ref namespace. Most table tests read the
 * one shared ActionSet, while the last builds small ones from its own orientation lists. Positions
 * are row * 21 + column, with column 20 as a guard, whereas grid indices count 20 columns to a
 * row, so the same square has different numbers in the two schemes. Loops that compare the whole
 * table mostly use ASSERT, which ends the test at the first mismatch instead of reporting
 * thousands.
 */
#include "game/actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "engine_test_util.hpp"
#include "game/game.hpp"
#include "reference_rules.hpp"

namespace tessly {
namespace {

using test::board_of;
using test::index_of;
using test::internal_error_text;

const ActionSet& table() { return ActionSet::get(); }

// ---- Quarter turns and agent frames -------------------------------------------------

TEST(QuarterTurns, StartCellsCycle) {
    // A clockwise turn takes (r, c) to (c, 19 - r). The corner (0, 0) goes to (0, 19), position
    // 19, then to (19, 19), position 19 * 21 + 19 = 418, then to (19, 0), position 399, and back.
    EXPECT_EQ(QUARTER_TURN_CW[0], 19);
    EXPECT_EQ(QUARTER_TURN_CW[19], 418);
    EXPECT_EQ(QUARTER_TURN_CW[418], 399);
    EXPECT_EQ(QUARTER_TURN_CW[399], 0);
    EXPECT_EQ(QUARTER_TURN_CCW[19], 0);
    EXPECT_EQ(QUARTER_TURN_CCW[0], 399);
    EXPECT_EQ(QUARTER_TURN_CCW[399], 418);
    EXPECT_EQ(QUARTER_TURN_CCW[418], 19);
}

// The expected positions come from turning row and column in the reference rules, so an error in
// how the tables are derived cannot hide in both sides.
TEST(QuarterTurns, TablesAreInversePermutationsFixingTheGuard) {
    std::set<unsigned> cw_values, ccw_values;
    for (unsigned p = 0; p < CELL_COUNT; ++p) {
        const ref::Cell x = ref::cell_at(p);
        // Guard positions lie outside the 20 x 20 square that turns, so both tables must map them
        // to themselves to remain permutations of all 420 positions.
        if (x.c == 20) {
            EXPECT_EQ(QUARTER_TURN_CW[p], p);
            EXPECT_EQ(QUARTER_TURN_CCW[p], p);
        } else {
            const ref::Cell cw = ref::turn_cw(x), ccw = ref::turn_ccw(x);
            EXPECT_EQ(QUARTER_TURN_CW[p], ref::pos(cw.r, cw.c)) << p;
            EXPECT_EQ(QUARTER_TURN_CCW[p], ref::pos(ccw.r, ccw.c)) << p;
        }
        EXPECT_EQ(QUARTER_TURN_CCW[QUARTER_TURN_CW[p]], p);
        cw_values.insert(QUARTER_TURN_CW[p]);
        ccw_values.insert(QUARTER_TURN_CCW[p]);
    }
    // 420 distinct values with 419 as the largest can only be 0 to 419, each once. The sets would
    // come out smaller if two positions shared a target.
    EXPECT_EQ(cw_values.size(), CELL_COUNT);
    EXPECT_EQ(ccw_values.size(), CELL_COUNT);
    EXPECT_EQ(*cw_values.rbegin(), 419U);
}

// Agent k's frame undoes k clockwise turns, which brings that agent's own start corner to position
// 0. Agent 0 sees the board unturned.
TEST(AgentFrames, StartCellsComeToTheTopLeft) {
    EXPECT_EQ(to_agent_frame(board_of({0}), 0), board_of({0}));
    EXPECT_EQ(to_agent_frame(board_of({19}), 1), board_of({0}));
    EXPECT_EQ(to_agent_frame(board_of({418}), 2), board_of({0}));
    EXPECT_EQ(to_agent_frame(board_of({399}), 3), board_of({0}));
    // For agent 1 the next seats' start cells follow at (0, 19), (19, 19), (19, 0).
    EXPECT_EQ(to_agent_frame(board_of({418}), 1), board_of({19}));
    EXPECT_EQ(to_agent_frame(board_of({399}), 1), board_of({418}));
    EXPECT_EQ(to_agent_frame(board_of({0}), 1), board_of({399}));
    EXPECT_EQ(to_agent_frame(board_of({0}), 2), board_of({418}));
    // Agent 3's frame is three counterclockwise turns, the same as one clockwise turn, so (2, 5)
    // goes to (5, 19 - 2) = (5, 17).
    EXPECT_EQ(to_agent_frame(board_of({cell_of(2, 5)}), 3), board_of({cell_of(5, 17)}));
}

TEST(AgentFrames, TurnsCompose) {
    // The fixed seed gives the same boards on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::uniform_int_distribution<unsigned> pick(0, CELL_COUNT - 1);
    for (int round = 0; round < 20; ++round) {
        Bitboard b;
        for (int i = 0; i < 30; ++i) b.set(pick(rng));
        // The draw ranges over all 420 positions, guard column included; the mask keeps only the
        // playable ones.
        b &= PLAYABLE;
        Bitboard four = b;
        for (int i = 0; i < 4; ++i) four = four.permute(QUARTER_TURN_CW);
        EXPECT_EQ(four, b);
        // Frames add up modulo 4: one turn twice equals frame 2, and one turn followed by three
        // gives the board back.
        EXPECT_EQ(to_agent_frame(to_agent_frame(b, 1), 1), to_agent_frame(b, 2));
        EXPECT_EQ(to_agent_frame(to_agent_frame(b, 1), 3), b);
        EXPECT_EQ(to_agent_frame(b, 3), b.permute(QUARTER_TURN_CW));
        EXPECT_EQ(to_agent_frame(b, 1), b.permute(QUARTER_TURN_CCW));
        EXPECT_EQ(to_agent_frame(b, 0), b);
    }
    // Every cell at once: a turn that moves any cell off the playable board, or two onto
    // one, shows here.
    for (unsigned k = 0; k < NUM_AGENTS; ++k) EXPECT_EQ(to_agent_frame(PLAYABLE, k), PLAYABLE) << k;
}

// Row k lists the seats in turn order starting from agent k itself: row 2 is 2, 3, 0, 1, so its
// entry 2 is seat (2 + 2) % 4 = 0, which is Blue.
TEST(AgentFrames, RelativeOrder) {
    for (unsigned k = 0; k < NUM_AGENTS; ++k) {
        for (unsigned j = 0; j < NUM_AGENTS; ++j) {
            EXPECT_EQ(static_cast<unsigned>(RELATIVE_ORDER[k][j]), (k + j) % 4) << k << "," << j;
        }
    }
    EXPECT_EQ(RELATIVE_ORDER[2][2], Color::Blue);
}

// ---- The table ----------------------------------------------------------------------

TEST(ActionSet, GetReturnsOneSharedInstance) {
    // Addresses are compared, not contents: a game must point at the shared table rather than at a
    // copy of its own.
    EXPECT_EQ(&ActionSet::get(), &ActionSet::get());
    EXPECT_EQ(Game::fresh().action_set, &ActionSet::get());
}

TEST(ActionSet, Sizes) {
    const ActionSet& set = table();
    EXPECT_EQ(set.actions.size(), 30433U);
    // The grid has 20 * 20 = 400 slots for each of 91 orientations, 36400 in all. Slots where the
    // piece would leave the board hold NO_ACTION, which leaves 30433 real placements.
    EXPECT_EQ(set.grid.size(), 36400U);
    EXPECT_EQ(std::count_if(set.grid.begin(), set.grid.end(), [](std::uint32_t id) { return id != NO_ACTION; }), 30433);
    std::size_t cells = 0;
    for (const Action& a : set.actions) cells += piece_size(a.piece);
    // A placement is listed once under each cell it covers, so the lists together are as long as
    // the sum of all piece sizes.
    EXPECT_EQ(set.cover_ids.size(), cells);
    // One list for each of 420 cells and 21 kinds makes 8820, plus a closing offset. Starting at
    // 0, never falling and ending at the size of cover_ids, the offsets cut it into runs without
    // gaps or overlap.
    ASSERT_EQ(set.cover_offsets.size(), 8821U);
    EXPECT_EQ(set.cover_offsets.front(), 0U);
    EXPECT_EQ(set.cover_offsets.back(), set.cover_ids.size());
    EXPECT_TRUE(std::is_sorted(set.cover_offsets.begin(), set.cover_offsets.end()));
    for (const auto& r : set.rotations) EXPECT_EQ(r.size(), set.actions.size());
}

// Each id holds the placement an independent enumeration of the pictures gives it,
// and the grid maps exactly those action indices back.
TEST(ActionSet, EveryActionMatchesTheIndependentEnumeration) {
    const ActionSet& set = table();
    const auto& expected = ref::placements();
    // Equal sizes are required first, because the loop indexes both sequences with the same id.
    ASSERT_EQ(set.actions.size(), expected.size());
    std::vector<std::uint32_t> grid(NUM_ACTIONS, NO_ACTION);
    for (std::size_t id = 0; id < expected.size(); ++id) {
        const Action& a = set.actions[id];
        ASSERT_EQ(a.grid_index, expected[id].grid_index()) << id;
        ASSERT_EQ(a.cells, board_of(expected[id].cells)) << id;
        ASSERT_EQ(piece_index(a.piece), expected[id].kind) << id;
        grid[a.grid_index] = static_cast<std::uint32_t>(id);
    }
    // Comparing the whole grid also catches a stray id in a slot that belongs to no placement.
    EXPECT_EQ(set.grid, grid);
    for (std::uint32_t i = 0; i < NUM_ACTIONS; ++i) ASSERT_EQ(set.lookup(i), grid[i]) << i;
}

TEST(ActionSet, Anchors) {
    const ActionSet& set = table();
    EXPECT_EQ(set.actions[0].grid_index, 0U);
    EXPECT_EQ(set.actions[0].cells, board_of({0}));
    EXPECT_EQ(set.actions[0].piece, PieceType::I1);
    EXPECT_EQ(set.actions[1].grid_index, 1U);
    // Index 36319 is 90 * 400 + 15 * 20 + 19: the last orientation, anchored at row 15, column 19.
    // Its five cells run down the last column from 15 * 21 + 19 = 334 in steps of 21 to 418.
    EXPECT_EQ(set.actions[30432].grid_index, 36319U);
    EXPECT_EQ(set.actions[30432].cells, board_of({334, 355, 376, 397, 418}));
    EXPECT_EQ(set.actions[30432].piece, PieceType::I5);
    EXPECT_EQ(set.lookup(index_of(1, 0, 19)), NO_ACTION);  // 419: a horizontal domino at column 19
    // This has to be an ASSERT, since the next line uses the looked-up id as a vector index and
    // NO_ACTION would read far past the end.
    ASSERT_NE(set.lookup(index_of(1, 19, 0)), NO_ACTION);  // 780
    EXPECT_EQ(set.actions[set.lookup(780)].cells, board_of({399, 400}));
    // An index past the grid is answered like an impossible placement, with NO_ACTION and no
    // internal error, unlike the id checks of action() and rotate().
    EXPECT_EQ(set.lookup(NUM_ACTIONS), NO_ACTION);
    EXPECT_EQ(set.lookup(0xFFFFFFFFU), NO_ACTION);
}

TEST(ActionSet, PerKindCounts) {
    std::array<std::size_t, PIECE_KINDS> n{};
    for (const Action& a : table().actions) ++n[piece_index(a.piece)];
    // Each count is orientations times anchor positions. The domino has 2 * 20 * 19 = 760, kind 10
    // has a single 3 x 3 orientation and so 18 * 18 = 324, and the straight five has 2 * 20 * 16 =
    // 640. Together they make 30433.
    EXPECT_EQ(n, (std::array<std::size_t, PIECE_KINDS>{400,  760,  1444, 720,  1368, 361,  2736, 680,  1368, 2592, 324,
                                                       2736, 1296, 1296, 2584, 2584, 1368, 1296, 1296, 2584, 640}));
}

TEST(ActionSet, RotationAnchors) {
    const ActionSet& set = table();
    // These are action ids, not positions. The single-cell placement on (19, 19) has id 19 * 20 +
    // 19 = 399 although its cell is 418, and the one on (19, 0) has id 380 although its cell is
    // 399.
    EXPECT_EQ(set.rotations[0][0], 0);
    EXPECT_EQ(set.rotations[1][0], 19);
    EXPECT_EQ(set.rotations[2][0], 399);
    EXPECT_EQ(set.rotations[3][0], 380);
}

// rotations[1] turns every placement a quarter turn clockwise; the others are its powers.
TEST(ActionSet, RotationTablesAreQuarterTurns) {
    const ActionSet& set = table();
    const std::size_t n = set.actions.size();
    for (std::size_t id = 0; id < n; ++id) {
        std::vector<unsigned> turned;
        for (unsigned p : ref::placements()[id].cells) {
            const ref::Cell x = ref::turn_cw(ref::cell_at(p));
            turned.push_back(ref::pos(x.r, x.c));
        }
        // Boards are compared as sets of cells, so the order in which the turned cells were
        // collected does not matter.
        ASSERT_EQ(set.actions[set.rotations[1][id]].cells, board_of(turned)) << id;
        ASSERT_EQ(set.rotations[0][id], id);
        ASSERT_EQ(set.rotations[2][id], set.rotations[1][set.rotations[1][id]]) << id;
        ASSERT_EQ(set.rotations[3][id], set.rotations[1][set.rotations[2][id]]) << id;
        // Three turns and one more must lead back to the same id, which ties the third table to
        // the first.
        ASSERT_EQ(set.rotations[1][set.rotations[3][id]], id) << id;
        for (unsigned k = 0; k < NUM_AGENTS; ++k)
            ASSERT_EQ(set.rotate(k, static_cast<std::uint32_t>(id)), set.rotations[k][id]);
    }
    // Each table sorted must equal 0 to n - 1, so no two placements turn into the same one and
    // none is lost.
    for (const auto& r : set.rotations) {
        std::vector<ActionId> sorted(r);
        std::sort(sorted.begin(), sorted.end());
        std::vector<ActionId> ids(n);
        std::iota(ids.begin(), ids.end(), ActionId{0});
        EXPECT_EQ(sorted, ids);
    }
}

// Every cover list against a scan of the whole table.
TEST(ActionSet, CoverListsHoldExactlyTheCoveringPlacements) {
    const ActionSet& set = table();
    // Lists are laid out by cell first, then kind: list number cell * PIECE_KINDS + kind. The ids
    // are scanned upwards, so every expected list is ascending, and the unsorted comparison below
    // pins the order of the real lists too.
    std::vector<std::vector<ActionId>> expected(COVER_LISTS);
    const auto& all = ref::placements();
    for (std::size_t id = 0; id < all.size(); ++id) {
        for (unsigned cell : all[id].cells)
            expected[cell * PIECE_KINDS + all[id].kind].push_back(static_cast<ActionId>(id));
    }
    std::size_t non_empty = 0, longest = 0;
    for (unsigned cell = 0; cell < CELL_COUNT; ++cell) {
        for (unsigned k = 0; k < PIECE_KINDS; ++k) {
            const auto run = set.covering(cell, k);
            const std::vector<ActionId> got(run.begin(), run.end());
            ASSERT_EQ(got, expected[cell * PIECE_KINDS + k]) << "cell " << cell << " kind " << k;
            non_empty += got.empty() ? 0 : 1;
            longest = std::max(longest, got.size());
        }
    }
    // The 400 playable cells have 21 lists each, 8400 in all, less the four corners that kind 10
    // cannot reach. Guard cells contribute none.
    EXPECT_EQ(non_empty, 8396U);
    // A five-cell piece with eight orientations can cover an inner cell in 5 * 8 = 40 ways.
    EXPECT_EQ(longest, 40U);
}

// The 9 x 9 window of board centred on a playable cell, in the layout of
// LocalPlacement::window, with every position off the board set: a placement whose window
// meets it covers a cell of board or leaves the board. Read cell by cell.
std::array<std::uint64_t, 2> window_around(const Bitboard& board, unsigned cell) {
    // The cell must be a playable one. It sits at row 4, column 4 of the window, which reaches
    // four cells each way, as far as a five-cell piece covering it can extend.
    const int row = static_cast<int>(cell / ROW_STRIDE), column = static_cast<int>(cell % ROW_STRIDE);
    const int size = static_cast<int>(BOARD_SIZE);
    std::array<std::uint64_t, 2> window{};
    for (int r = 0; r < 9; ++r) {
        for (int c = 0; c < 9; ++c) {
            const int board_row = row + r - 4, board_column = column + c - 4;
            // The test for being off the board has to come first, because the coordinates can be
            // negative and are cast to unsigned for the lookup.
            const bool off = board_row < 0 || board_row >= size || board_column < 0 || board_column >= size;
            if (off || board.get(cell_of(static_cast<unsigned>(board_row), static_cast<unsigned>(board_column)))) {
                // The 81 bits run over two words: row 7, column 0 is bit 63, the last of the first
                // word, and row 7, column 1 is bit 64, the lowest of the second.
                const unsigned bit = static_cast<unsigned>(9 * r + c);
                window[bit / 64] |= std::uint64_t{1} << (bit % 64);
            }
        }
    }
    return window;
}

// The enumeration tests cover-list entries through their cell windows, so each window
// must hold exactly its placement's cells.
// The local placements seen from a cell, less those the board's edges cut off, are that
// cell's cover lists in list order, and their windows agree with the placements' cells.
TEST(ActionSet, LocalPlacementsAreTheCoverListsOfEveryCell) {
    const ActionSet& set = table();
    std::mt19937 rng(13);
    std::uniform_int_distribution<unsigned> pick(0, CELL_COUNT - 1);
    std::vector<Bitboard> boards(4);
    for (Bitboard& b : boards) {
        for (int i = 0; i < 60; ++i) b.set(pick(rng));
        b &= PLAYABLE;
    }
    for (unsigned cell = 0; cell < CELL_COUNT; ++cell) {
        // The guard column has no window of its own, since window_around expects a playable cell.
        if (cell % ROW_STRIDE == BOARD_SIZE) continue;
        // With an empty board only the off-board bits are set, so this window rejects exactly the
        // placements that the edges cut off.
        const auto empty_around = window_around(Bitboard{}, cell);
        std::vector<std::array<std::uint64_t, 2>> around;
        for (const Bitboard& b : boards) around.push_back(window_around(b, cell));
        for (unsigned k = 0; k < PIECE_KINDS; ++k) {
            std::vector<ActionId> seen;
            for (const LocalPlacement& p : set.local_placements(k)) {
                // This check must come before id_at, so that an id is only asked for where the
                // placement lies wholly on the board.
                if ((p.window[0] & empty_around[0]) | (p.window[1] & empty_around[1])) continue;
                const std::uint32_t id = p.id_at(cell / ROW_STRIDE, cell % ROW_STRIDE);
                ASSERT_LT(id, set.actions.size()) << cell << " " << k;
                seen.push_back(static_cast<ActionId>(id));
                const Bitboard& cells = set.actions[id].cells;
                for (std::size_t b = 0; b < boards.size(); ++b) {
                    // Placements that leave the board are already skipped, so here only occupied
                    // cells can make the windows meet, and the result must agree with the
                    // full-board intersection.
                    const bool free = ((p.window[0] & around[b][0]) | (p.window[1] & around[b][1])) == 0;
                    ASSERT_EQ(free, !cells.intersects(boards[b])) << cell << " " << k << " " << id;
                }
            }
            const auto list = set.covering(cell, k);
            // The ids are compared in the order they were found, without sorting, so the order of
            // the local placements is checked as well as their content.
            ASSERT_EQ(seen, std::vector<ActionId>(list.begin(), list.end())) << cell << " " << k;
        }
    }
}

TEST(ActionSet, CoverListAnchors) {
    const ActionSet& set = table();
    const auto first = set.covering(0, 0);
    EXPECT_EQ(std::vector<ActionId>(first.begin(), first.end()), (std::vector<ActionId>{0}));
    for (unsigned k = 0; k < PIECE_KINDS; ++k) {
        EXPECT_TRUE(set.covering(20, k).empty()) << k;
        EXPECT_TRUE(set.covering(419, k).empty()) << k;
    }
    // Kind 10 is the plus shape: any placement of it over a corner cell would need arms off the
    // board.
    for (unsigned corner : {0U, 19U, 399U, 418U}) EXPECT_TRUE(set.covering(corner, 10).empty()) << corner;
    // Cell 420 is the first past the last position and must raise an internal error, whereas guard
    // cells such as 20 and 419 are valid and just have empty lists.
    EXPECT_NE(internal_error_text([&] { return set.covering(420, 0); }), "<no InternalError>");
}

TEST(ActionSet, GridMask) {
    const ActionSet& set = table();
    const std::vector<std::uint8_t> none = set.grid_mask({});
    EXPECT_EQ(none, std::vector<std::uint8_t>(NUM_ACTIONS, 0));

    // The mask holds flags, not counts, so a repeated id still gives 1.
    const std::vector<ActionId> twice = {0, 0};
    std::vector<std::uint8_t> expected(NUM_ACTIONS, 0);
    expected[0] = 1;
    EXPECT_EQ(set.grid_mask(twice), expected);

    // The ids are deliberately out of order, and the mask is indexed by grid index rather than id:
    // id 30432 sets entry 36319.
    const std::vector<ActionId> some = {30432, 5, 400};
    expected = std::vector<std::uint8_t>(NUM_ACTIONS, 0);
    for (ActionId id : some) expected[set.actions[id].grid_index] = 1;
    EXPECT_EQ(set.grid_mask(some), expected);
    EXPECT_EQ(expected[36319], 1);

    // One valid id ahead of the bad one shows that every id is checked, not just the first. The
    // highest valid id is 30432.
    const std::vector<ActionId> bad = {3, 30433};
    EXPECT_NE(internal_error_text([&] { return set.grid_mask(bad); }), "<no InternalError>");
}

TEST(ActionSet, CheckedReadsRefuseIdsOutsideTheTable) {
    const ActionSet& set = table();
    EXPECT_EQ(&set.action(30432), &set.actions[30432]);
    EXPECT_NE(internal_error_text([&] { return set.action(30433); }), "<no InternalError>");
    EXPECT_NE(internal_error_text([&] { return set.rotate(1, 30433); }), "<no InternalError>");
    // Here the id is valid and the turn is not: only 0 to 3 have a rotation table.
    EXPECT_NE(internal_error_text([&] { return set.rotate(4, 0); }), "<no InternalError>");
}

// The grid and the rotations follow the list passed in, while the cover offsets keep their 8821
// entries, since they depend only on the number of cells and kinds.
TEST(ActionSet, BuildFromOtherOrientationLists) {
    std::vector<Piece> monomino;
    monomino.push_back(Piece{{Row{std::nullopt, 0, 1}}, 0, 19, 19, PieceType::I1});
    const ActionSet small = ActionSet::build(monomino);
    EXPECT_EQ(small.actions.size(), 400U);
    EXPECT_EQ(small.grid.size(), 400U);
    EXPECT_EQ(small.rotations[1][0], 19);
    EXPECT_EQ(small.cover_offsets.size(), 8821U);

    // A horizontal domino turned clockwise is vertical, which this list lacks.
    std::vector<Piece> one_domino;
    one_domino.push_back(Piece{{Row{std::nullopt, 0, 2}}, 0, 19, 18, PieceType::I2});
    // The list given to build must hold every quarter turn of each of its orientations, because
    // the rotation tables look up each turned placement among those built.
    EXPECT_EQ(internal_error_text([&] { return ActionSet::build(one_domino); }), "no entry found for key");
}

}  // namespace
}  // namespace tessly
