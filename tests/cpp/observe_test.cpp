// The engine side of an observation: the agent view and the observer's legal moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "engine_test_util.hpp"
#include "game/game.hpp"

namespace tessly {
namespace {

using test::board_of;
using test::index_of;
using test::internal_error_text;
using test::set_seat;

// The ids from observed_moves are in the observer's frame, so the mask is too: a 1 at grid index i
// means the observer may step with i.
std::vector<std::uint8_t> mask_of(const Game& g, const AgentView& view) {
    std::vector<ActionId> moves;
    g.observed_moves(view, moves);
    return g.action_set->grid_mask(moves);
}

// Slot j of each field describes the seat j turns after the observer, so views of different
// observers can be compared directly.
bool same_view(const AgentView& a, const AgentView& b) {
    return a.cells == b.cells && a.corners == b.corners && a.blocked == b.blocked && a.remaining == b.remaining &&
           a.done == b.done;
}

TEST(Observe, FreshGame) {
    const Game g = Game::fresh();
    const AgentView v = g.observe(0);
    // Cell numbers count 21 to a row, so 418 is (19, 19) and 399 is (19, 0).
    const std::array<Bitboard, 4> starts = {board_of({0}), board_of({19}), board_of({418}), board_of({399})};
    EXPECT_EQ(v.corners, starts);
    for (unsigned j = 0; j < 4; ++j) {
        EXPECT_TRUE(v.cells[j].is_empty());
        EXPECT_TRUE(v.blocked[j].is_empty());
        EXPECT_EQ(v.remaining[j], ALL_PIECES);
        EXPECT_FALSE(v.done[j]);
    }
    const auto mask = mask_of(g, v);
    // The same 58 placements that step accepts from the empty board.
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 58);
    EXPECT_EQ(mask[0], 1);    // the monomino
    EXPECT_EQ(mask[400], 1);  // the domino, both ways
    EXPECT_EQ(mask[800], 1);
    // The empty board looks the same from every corner, so each observer must get seat 0's view
    // and moves unchanged.
    for (unsigned k = 1; k < 4; ++k) {
        EXPECT_TRUE(same_view(g.observe(k), v)) << k;
        EXPECT_EQ(mask_of(g, g.observe(k)), mask) << k;
    }
}

TEST(Observe, AfterBluePlacesTheMonomino) {
    Game g = Game::fresh();
    ASSERT_FALSE(g.step(0).has_value());

    const AgentView own = g.observe(0);
    EXPECT_EQ(own.cells[0], board_of({0}));
    EXPECT_EQ(own.corners[0], board_of({cell_of(1, 1)}));
    // Blue's own blocked cells include the edge neighbours of its monomino; for the other seats
    // below only the occupied cell counts.
    EXPECT_EQ(own.blocked[0], board_of({0, 1, cell_of(1, 0)}));
    for (unsigned j = 1; j < 4; ++j) EXPECT_EQ(own.blocked[j], board_of({0})) << j;
    EXPECT_EQ(own.remaining[0], 0x1FFFFEU);

    // Yellow sees blue last in its order, in the bottom-left corner of its frame.
    const AgentView yellow = g.observe(1);
    // Blue is slot 3 because (1 + 3) % 4 = 0. Yellow's frame turns (r, c) into (19 - c, r), so
    // blue's (0, 0) appears at (19, 0) and its corner (1, 1) at (18, 1).
    EXPECT_EQ(yellow.cells[3], board_of({cell_of(19, 0)}));
    EXPECT_EQ(yellow.corners[3], board_of({cell_of(18, 1)}));
    EXPECT_EQ(yellow.blocked[3], board_of({cell_of(19, 0), cell_of(18, 0), cell_of(19, 1)}));
    EXPECT_EQ(yellow.corners[0], board_of({0}));
    EXPECT_EQ(yellow.blocked[0], board_of({cell_of(19, 0)}));
    // The kinds follow the same relative order, so blue's missing monomino shows in the last slot.
    EXPECT_EQ(yellow.remaining, (std::array<std::uint32_t, 4>{ALL_PIECES, ALL_PIECES, ALL_PIECES, 0x1FFFFE}));
}

// Masks of other agents, turned into the observer's frame, equal the absolute masks turned.
TEST(Observe, EveryAgentsMasksInEveryFrame) {
    Game g = Game::fresh();
    // The four opening moves use different orientations, so the position has no symmetry that
    // could hide a wrong turn or a swapped seat. The fifth step is blue's second piece.
    for (std::uint32_t index : {index_of(11, 0, 0), 0U, index_of(13, 0, 0), index_of(7, 0, 0), index_of(4, 2, 2)}) {
        ASSERT_FALSE(g.step(index).has_value()) << index;
    }
    for (unsigned k = 0; k < 4; ++k) {
        const AgentView v = g.observe(k);
        for (unsigned j = 0; j < 4; ++j) {
            // Slot j belongs to absolute seat s, but its boards are turned by the observer k, not
            // by s.
            const unsigned s = (k + j) % 4;
            const Masks m = g.placement_masks(s);
            EXPECT_EQ(v.cells[j], to_agent_frame(g.agents[s].cells, k)) << k << "," << j;
            EXPECT_EQ(v.blocked[j], to_agent_frame(m.blocked, k)) << k << "," << j;
            EXPECT_EQ(v.corners[j], to_agent_frame(m.corners, k)) << k << "," << j;
        }
    }
}

TEST(Observe, DoneFlagsInRelativeOrder) {
    Game g = Game::fresh();
    g.agents[3].done = true;
    // Seat 3 is two turns after seat 1, hence slot 2; when seat 3 observes, it is its own slot 0.
    EXPECT_EQ(g.observe(1).done, (std::array<bool, 4>{false, false, true, false}));
    EXPECT_EQ(g.observe(3).done, (std::array<bool, 4>{true, false, false, false}));
}

TEST(Observe, ObservedMovesAreTheLegalActionsInTheObserversFrame) {
    Game g = Game::fresh();
    for (std::uint32_t index : {0U, index_of(1, 0, 0), index_of(2, 0, 0), 0U, index_of(7, 1, 1)}) {
        ASSERT_FALSE(g.step(index).has_value()) << index;
    }
    const ActionSet& set = *g.action_set;
    for (unsigned k = 0; k < 4; ++k) {
        std::vector<ActionId> in_frame = {7, 7, 7};  // stale content is cleared
        g.observed_moves(g.observe(k), in_frame);
        std::vector<ActionId> absolute, legal;
        // rotations[k] maps an id in observer k's frame to the same placement's absolute id, the
        // form legal_actions lists.
        for (ActionId id : in_frame) absolute.push_back(set.rotations[k][id]);
        g.legal_actions(k, legal);
        // Corners are visited in a different order in a turned frame, so both lists are sorted and
        // compared as sets; the adjacent_find below then rules out duplicates.
        std::sort(absolute.begin(), absolute.end());
        std::sort(legal.begin(), legal.end());
        EXPECT_EQ(absolute, legal) << k;
        EXPECT_EQ(std::adjacent_find(absolute.begin(), absolute.end()), absolute.end()) << k;
        // The way back: the absolute id, expressed in the observer's frame, must give the grid
        // index the observed id already had.
        for (ActionId id : in_frame)
            EXPECT_EQ(g.action_index_in_frame(k, set.rotations[k][id]), set.actions[id].grid_index);
    }
}

TEST(Observe, DoneObserverHasNoMoves) {
    Game g = Game::fresh();
    // Red has no pieces down, so its start cell, 418, is its only opening. With that cell taken it
    // can never begin, and update_done marks it done.
    set_seat(g, 1, {418}, ALL_PIECES & ~1U, PieceType::I1);  // yellow sits on red's start cell
    g.update_done();
    ASSERT_TRUE(g.agents[2].done);
    const AgentView v = g.observe(2);
    EXPECT_TRUE(v.done[0]);
    // The occupied start cell no longer counts as a corner, so the view offers red nothing to
    // build on.
    EXPECT_TRUE(v.corners[0].is_empty());
    const auto mask = mask_of(g, v);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 0);
}

TEST(Observe, ObserverOutsideTheSeatsIsAnInternalError) {
    const Game g = Game::fresh();
    // Seat 4 must be rejected, not wrapped round to seat 0 by the relative seat arithmetic.
    EXPECT_NE(internal_error_text([&] { return g.observe(4); }), "<no InternalError>");
}

}  // namespace
}  // namespace tessly
