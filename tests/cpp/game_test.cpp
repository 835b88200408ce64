/*
 * Plays scripted positions through Game::step and checks which placements are accepted, how the
 * turn moves on and when seats become done. Positions come either from real steps or from
 * set_seat, which writes a seat's state directly and leaves the done flags alone, so tests that
 * depend on those flags call update_done before stepping. Action indices are given in the mover's
 * own frame, while the cells compared afterwards are absolute. Cell numbers advance by 21 per row
 * and action indices by 20, so 399 is cell (19, 0) but the monomino index for (19, 19).
 */
#include "game/game.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "reference_rules.hpp"

namespace tessly {
namespace {

using test::board_of;
using test::index_of;
using test::internal_error_text;
using test::kind_bit;
using test::set_seat;

// Orientation numbers used by the scripted moves.
constexpr unsigned MONO = 0, DOMINO_H = 1, DOMINO_V = 2, V3_LOWER_LEFT = 4;

// Runs a real step, so an accepted action changes g. Only the exact message counts as a refusal;
// any other error gives false.
bool refused(Game& g, std::optional<std::uint32_t> action) {
    const auto err = g.step(action);
    return err.has_value() && err->message == "Action index not available";
}

// After each seat has put its monomino on its start cell; seat 0 to move.
Game four_monominoes() {
    // EXPECT is used because a fatal gtest assertion cannot appear in a function that returns a
    // value.
    Game g = Game::fresh();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(g.step(0).has_value());
    return g;
}

TEST(Game, FreshState) {
    const Game g = Game::fresh();
    EXPECT_EQ(g.agent_selection, 0U);
    EXPECT_EQ(g.num_agents, 4U);
    EXPECT_EQ(g.ply(), 0);
    EXPECT_FALSE(g.is_over());
    EXPECT_EQ(g.terminations(), (std::array<bool, 4>{false, false, false, false}));
    for (const Agent& a : g.agents) {
        EXPECT_TRUE(a.cells.is_empty());
        // One bit for each of the 21 kinds, all still unplaced.
        EXPECT_EQ(a.remaining, 0x1FFFFFU);
        EXPECT_EQ(a.placed, 0);
        EXPECT_FALSE(a.last_piece.has_value());
        EXPECT_FALSE(a.done);
    }
}

// On the empty board seat 0 may make exactly the placements that cover its start cell.
TEST(Game, FirstPlacementMustCoverTheStartCell) {
    const Game fresh = Game::fresh();
    const ActionSet& set = *fresh.action_set;
    std::size_t accepted = 0;
    for (std::uint32_t index = 0; index < NUM_ACTIONS; ++index) {
        // An accepted step changes the game, so each index is tried on its own copy of the empty
        // board.
        Game g = fresh;
        const bool ok = !g.step(index).has_value();
        const std::uint32_t id = set.lookup(index);
        // The NO_ACTION test must come first: empty grid positions have no entry in set.actions to
        // look at.
        const bool covers_start = id != NO_ACTION && set.actions[id].cells.get(0);
        ASSERT_EQ(ok, covers_start) << index;
        if (ok) {
            EXPECT_EQ(g.agents[0].cells, set.actions[id].cells);
            ++accepted;
        } else {
            EXPECT_EQ(g, fresh);
        }
    }
    EXPECT_EQ(accepted, 58U);
}

TEST(Game, MasksAfterAFirstMonomino) {
    Game g = Game::fresh();
    ASSERT_FALSE(g.step(index_of(MONO, 0, 0)).has_value());
    const Masks own = g.placement_masks(0);
    // Cell 22 is (1, 1), the only diagonal neighbour on the board; 1 and 21 are the edge
    // neighbours (0, 1) and (1, 0), closed to the same colour.
    EXPECT_EQ(own.corners, board_of({22}));
    EXPECT_EQ(own.blocked, board_of({0, 1, 21}));
    const Masks next = g.placement_masks(1);
    // Seat 1 is blocked only by the occupied cell, not by its neighbours, and its one corner is
    // still its start cell (0, 19).
    EXPECT_EQ(next.blocked, board_of({0}));
    EXPECT_EQ(next.corners, board_of({19}));
}

// Index 0 is the monomino at (0, 0) of the mover's own frame: its own start cell.
TEST(Game, EachSeatStepsInItsOwnFrameAndTurnsRotate) {
    const Game g = four_monominoes();
    // The start cells run clockwise from the top left: (0, 0), (0, 19), (19, 19), (19, 0).
    EXPECT_EQ(g.agents[0].cells, board_of({0}));
    EXPECT_EQ(g.agents[1].cells, board_of({19}));
    EXPECT_EQ(g.agents[2].cells, board_of({418}));
    EXPECT_EQ(g.agents[3].cells, board_of({399}));
    EXPECT_EQ(g.ply(), 4);
    EXPECT_EQ(g.agent_selection, 0U);
    for (const Agent& a : g.agents) {
        EXPECT_EQ(a.remaining, 0x1FFFFEU);
        EXPECT_EQ(a.placed, 1);
        EXPECT_EQ(a.last_piece, PieceType::I1);
    }
}

TEST(Game, RefusedStepsChangeNothing) {
    Game g = four_monominoes();
    set_seat(g, 1, {cell_of(2, 2), 19}, 0x1FFFFE, PieceType::I1);  // a yellow cell near blue's corner
    struct Case {
        const char* why;
        std::optional<std::uint32_t> action;
    };
    // Blue holds (0, 0), so (1, 1) is its only corner and (0, 1) and (1, 0) are closed to it. Most
    // cases break one rule near that corner: the vertical domino at (0, 1) does cover (1, 1), but
    // its other cell shares an edge with (0, 0). The monomino at (1, 1) would fit if its kind were
    // not already used.
    const std::vector<Case> cases = {
        {"no action", std::nullopt},
        {"index equal to the grid length", NUM_ACTIONS},
        {"largest index", 0xFFFFFFFFU},
        {"empty grid position", index_of(DOMINO_H, 0, 19)},
        {"kind already placed", index_of(MONO, 1, 1)},
        {"edge contact with own colour despite a corner", index_of(DOMINO_V, 0, 1)},
        {"covers an own cell", index_of(DOMINO_V, 0, 0)},
        {"covers another colour's cell", index_of(V3_LOWER_LEFT, 1, 1)},
        {"no corner contact", index_of(DOMINO_H, 3, 5)},
    };
    for (const Case& c : cases) {
        // The copy is taken anew for each case, so one wrongly accepted move does not make the
        // later comparisons fail too.
        const Game before = g;
        EXPECT_TRUE(refused(g, c.action)) << c.why;
        EXPECT_EQ(g, before) << c.why;
        EXPECT_EQ(g.action_set, before.action_set);
    }
}

TEST(Game, EdgeContactWithOtherColoursIsAllowed) {
    Game g = four_monominoes();
    set_seat(g, 1, {cell_of(2, 2), 19}, 0x1FFFFE, PieceType::I1);
    ASSERT_FALSE(g.step(index_of(DOMINO_H, 1, 1)).has_value());  // (1, 2) sits on yellow's (2, 2)
    EXPECT_EQ(g.agents[0].cells, board_of({0, cell_of(1, 1), cell_of(1, 2)}));
    // The monomino's bit 0 was already clear; placing the domino clears bit 1 as well.
    EXPECT_EQ(g.agents[0].remaining, 0x1FFFFCU);
    EXPECT_EQ(g.agents[0].last_piece, PieceType::I2);
    EXPECT_EQ(g.agent_selection, 1U);
}

TEST(Game, RefusalMessageIsItsDisplayForm) {
    Game g = Game::fresh();
    const auto err = g.step(std::nullopt);
    ASSERT_TRUE(err.has_value());
    std::ostringstream os;
    os << *err;
    EXPECT_EQ(os.str(), "Action index not available");
    EXPECT_EQ(ACTION_NOT_AVAILABLE, "Action index not available");
}

TEST(Game, DoneSeatsPassWhateverTheAction) {
    Game g = Game::fresh();
    // With no kind left the seat cannot move, so update_done marks it done; set_seat alone would
    // not.
    set_seat(g, 0, {}, 0);  // no kind left
    g.update_done();
    ASSERT_TRUE(g.agents[0].done);
    using Choice = std::optional<std::uint32_t>;
    for (const Choice action : {Choice{}, Choice{NUM_ACTIONS}, Choice{0}}) {
        // The previous pass moved the turn to seat 1, so it is handed back before each try.
        g.agent_selection = 0;
        // A pass may change nothing but the turn, so the expected state is a copy with only the
        // selection advanced. Even an index past the grid is not refused here.
        Game expected = g;
        expected.agent_selection = 1;
        ASSERT_FALSE(g.step(action).has_value());
        EXPECT_EQ(g, expected);
    }
}

TEST(Game, FinishedGameKeepsCyclingTheTurn) {
    Game g = Game::fresh();
    for (unsigned a = 0; a < 4; ++a) set_seat(g, a, {}, 0);
    g.update_done();
    ASSERT_TRUE(g.is_over());
    EXPECT_EQ(g.terminations(), (std::array<bool, 4>{true, true, true, true}));
    // No step has run, yet the ply is 4 * 21 = 84, because it follows from the placed counts that
    // set_seat filled in.
    EXPECT_EQ(g.ply(), 84);
    // Nine steps go twice round the table and one further, alternating no action with an index,
    // and end on seat 1.
    for (unsigned i = 1; i <= 9; ++i) {
        ASSERT_FALSE(g.step(i % 2 ? std::nullopt : std::optional<std::uint32_t>{i}).has_value());
        EXPECT_EQ(g.agent_selection, i % 4);
    }
}

// Blue takes the one cell where yellow could still place its last kind; yellow is done
// at once, before its own turn, while blue is not.
TEST(Game, APlacementCanFinishAnotherSeat) {
    Game g = Game::fresh();
    // Yellow's cell (2, 17) has the corners (1, 16), (1, 18), (3, 16) and (3, 18). Red occupies
    // all but (1, 18), which is also a corner of blue's (0, 17), so both seats can use that one
    // cell.
    set_seat(g, 0, {cell_of(0, 17)}, ALL_PIECES & ~kind_bit(PieceType::I2), PieceType::I2);
    set_seat(g, 1, {cell_of(2, 17)}, kind_bit(PieceType::I1), PieceType::L4);
    set_seat(g, 2, {cell_of(1, 16), cell_of(3, 16), cell_of(3, 18)}, ALL_PIECES & ~kind_bit(PieceType::V3),
             PieceType::V3);
    g.update_done();
    ASSERT_EQ(g.terminations(), (std::array<bool, 4>{false, false, false, false}));
    std::vector<ActionId> yellow;
    g.legal_actions(1, yellow);
    ASSERT_EQ(yellow.size(), 1U);
    EXPECT_EQ(g.action_set->actions[yellow[0]].cells, board_of({cell_of(1, 18)}));

    // The step has to refresh the done flags of all seats, not just the mover's, for yellow to be
    // finished here.
    ASSERT_FALSE(g.step(index_of(MONO, 1, 18)).has_value());
    EXPECT_EQ(g.terminations(), (std::array<bool, 4>{false, true, false, false}));
    EXPECT_EQ(g.agent_selection, 1U);
    const Game before = g;
    ASSERT_FALSE(g.step(std::nullopt).has_value());  // yellow now passes
    EXPECT_EQ(g.agents, before.agents);
    EXPECT_EQ(g.agent_selection, 2U);
}

TEST(Game, PlacingTheLastKindFinishesTheMover) {
    Game g = Game::fresh();
    // One kind left means set_seat records 20 as placed; the step below brings it to 21.
    set_seat(g, 0, {cell_of(5, 5)}, kind_bit(PieceType::I1), PieceType::I5);
    g.update_done();
    ASSERT_FALSE(g.agents[0].done);
    ASSERT_FALSE(g.step(index_of(MONO, 6, 6)).has_value());
    EXPECT_TRUE(g.agents[0].done);
    EXPECT_EQ(g.agents[0].remaining, 0U);
    // The seat is done because nothing remains to place, whatever corners it still has.
    EXPECT_EQ(g.agents[0].placed, 21);
    EXPECT_EQ(g.agents[0].last_piece, PieceType::I1);
    EXPECT_FALSE(g.agents[1].done);
}

TEST(Game, DoneFlagsAreNeverCleared) {
    Game g = Game::fresh();
    g.agents[2].done = true;  // seat 2 could still move, but stays done
    g.update_done();
    EXPECT_TRUE(g.agents[2].done);
    // The stale ids show that the list is cleared even for a done seat, which gets no moves
    // although its kinds and start cell are free.
    std::vector<ActionId> moves = {1, 2, 3};
    g.legal_actions(2, moves);
    EXPECT_TRUE(moves.empty());
}

// Blue at (5, 5) and (5, 8): the horizontal domino on (4, 6)-(4, 7) touches both of them
// at a corner and is listed once, under the lower corner cell (4, 6).
TEST(Game, EnumerationListsEachPlacementOnceUnderItsLowestCorner) {
    Game g = Game::fresh();
    set_seat(g, 0, {cell_of(5, 5), cell_of(5, 8)});
    const ActionSet& set = *g.action_set;
    const std::uint32_t domino = set.lookup(index_of(DOMINO_H, 4, 6));
    std::vector<ActionId> order;
    // Returning true asks for the next placement; the call itself gives false when the walk
    // reached its end without being stopped.
    EXPECT_FALSE(g.for_each_legal_placement(0, [&](ActionId id) {
        order.push_back(id);
        return true;
    }));
    EXPECT_EQ(std::count(order.begin(), order.end(), domino), 1);
    const Masks m = g.placement_masks(0);
    // Corners are visited in ascending cell order, so (4, 4) is used up before (4, 6), and (4, 7)
    // comes later still. Within one corner the smaller kinds come first.
    const unsigned lowest = *m.corners.ones().begin();
    EXPECT_EQ(lowest, cell_of(4, 4));
    // Everything before the domino covers (4, 4) or is a smaller kind at (4, 6).
    const auto at = std::find(order.begin(), order.end(), domino);
    for (auto it = order.begin(); it != at; ++it) {
        const Action& a = set.actions[*it];
        EXPECT_TRUE(a.cells.get(cell_of(4, 4)) || (a.cells.get(cell_of(4, 6)) && a.piece <= PieceType::I2)) << *it;
    }

    std::vector<ActionId> listed;
    g.legal_actions(0, listed);
    EXPECT_EQ(listed, order);
    EXPECT_EQ(std::set<ActionId>(listed.begin(), listed.end()).size(), listed.size());
}

TEST(Game, EnumerationStopsWhenAsked) {
    const Game g = Game::fresh();
    int visits = 0;
    // Here the visitor returns false, and the call answers true to report that it was cut short.
    EXPECT_TRUE(g.for_each_legal_placement(0, [&](ActionId id) {
        ++visits;
        EXPECT_EQ(id, 0);  // the monomino on the start cell comes first
        return false;
    }));
    EXPECT_EQ(visits, 1);
}

TEST(Game, ActionIndexInFrame) {
    const Game g = Game::fresh();
    const ActionSet& set = *g.action_set;
    EXPECT_EQ(g.action_index_in_frame(0, 0), 0U);
    // lookup takes an absolute grid index and gives the action id. Each of these monominoes lies
    // on the named seat's start cell, which is index 0 in that seat's frame.
    EXPECT_EQ(g.action_index_in_frame(1, static_cast<ActionId>(set.lookup(19))), 0U);   // (0, 19)
    EXPECT_EQ(g.action_index_in_frame(2, static_cast<ActionId>(set.lookup(399))), 0U);  // (19, 19)
    EXPECT_EQ(g.action_index_in_frame(3, static_cast<ActionId>(set.lookup(380))), 0U);  // (19, 0)
    // Seat 1 names seat 0's start-cell domino (0,0)-(1,0) as the one at its own (19, 0)-(19, 1).
    const auto vertical = static_cast<ActionId>(set.lookup(index_of(DOMINO_V, 0, 0)));
    // For seat 1, absolute (r, c) becomes (19 - c, r): (0, 0) goes to (19, 0) and (1, 0) to (19,
    // 1), so the vertical domino turns horizontal.
    EXPECT_EQ(g.action_index_in_frame(1, vertical), index_of(DOMINO_H, 19, 0));
}

TEST(Game, SelectionOutsideTheSeatsIsAnInternalError) {
    Game g = Game::fresh();
    g.agent_selection = 4;
    // A selection past the last seat is thrown as an InternalError, not returned as a refusal, and
    // no seat is changed by it.
    EXPECT_NE(internal_error_text([&] { return g.step(0); }), "<no InternalError>");
    EXPECT_EQ(g.agents, Game::fresh().agents);
}

}  // namespace
}  // namespace tessly
