// The state of one four-player match and everything computed from it: the placement
// rule, the step, end-of-match detection, observations, scores and outcomes, the saved
// byte form and the text picture. A Game is a flat value: copying one is a memcpy, and
// the shared action table is referenced, never owned.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "actions.hpp"
#include "agents.hpp"
#include "bitboard.hpp"
#include "errors.hpp"
#include "pieces.hpp"

namespace tessly {

// Each seat's start cell: (0, 0), (0, 19), (19, 19), (19, 0).
inline constexpr std::array<Bitboard, NUM_AGENTS> START_CELLS = {
    Bitboard::single(cell_of(0, 0)),
    Bitboard::single(cell_of(0, 19)),
    Bitboard::single(cell_of(19, 19)),
    Bitboard::single(cell_of(19, 0)),
};

// The two masks of the placement rule for one agent.
struct Masks {
    Bitboard blocked;  // cells the agent may never cover: occupied, or edge-adjacent to its own
    Bitboard corners;  // free cells its next piece may attach to
};

// The playable cells that share an edge with a cell of cells.
constexpr Bitboard edge_neighbours(const Bitboard& cells) { return cells.edge_shifts() & PLAYABLE; }

// The playable cells that touch a cell of cells at a corner (cells itself may be among
// them).
constexpr Bitboard diagonal_neighbours(const Bitboard& cells) { return cells.corner_shifts() & PLAYABLE; }

// The masks for an agent whose pieces cover own, on a board whose occupied cells are
// occupied; start is the agent's start cell, used before its first placement.
constexpr Masks masks_for(const Bitboard& own, const Bitboard& occupied, const Bitboard& start) {
    const Bitboard blocked = occupied | (own & PLAYABLE) | edge_neighbours(own);
    const Bitboard candidates = own.is_empty() ? start : diagonal_neighbours(own);
    return {blocked, candidates.without(blocked)};
}

// Every seat's masks on the empty board: nothing blocked, the start cell the one corner.
inline constexpr std::array<Masks, NUM_AGENTS> INITIAL_MASKS = {
    Masks{{}, START_CELLS[0]},
    Masks{{}, START_CELLS[1]},
    Masks{{}, START_CELLS[2]},
    Masks{{}, START_CELLS[3]},
};

// The local placements among `kinds` that cover the corner cell x, stay on the board and
// cover no cell of blocked. Their bits run in kind order, then id order, as the cover
// lists of x do. Each window row's blocked cells are looked up as two patterns, instead of
// a test of every candidate's cells.
inline LocalSet fitting_placements(const ActionSet& set, const Bitboard& blocked, unsigned x, const LocalSet& kinds) {
    const LocalSet off = set.off_board(x);
    const LocalSet over = set.covering(blocked, x);
    LocalSet fits;
    for (unsigned w = 0; w < LOCAL_WORDS; ++w) fits[w] = kinds[w] & ~(off[w] | over[w]);
    return fits;
}

// The same set, with the window rows read from x's own row outwards until no placement
// is left: cheaper where most corners have no room for any of the kinds (the largest
// kinds, late in a match), dearer where most corners fit something.
inline LocalSet sparse_fitting_placements(const ActionSet& set, const Bitboard& blocked, unsigned x,
                                          const LocalSet& kinds) {
    const LocalSet off = set.off_board(x);
    LocalSet fits;
    for (unsigned w = 0; w < LOCAL_WORDS; ++w) fits[w] = kinds[w] & ~off[w];
    set.remove_covering(fits, blocked, x);
    return fits;
}

// Calls visit(id) for every placement of the local set `fits`, seen from cell x, in the
// order of its bits; returns false as soon as visit does.
template <class Visit>
bool visit_local(const ActionSet& set, const LocalSet& fits, unsigned x, Visit& visit) {
    const unsigned row = x / ROW_STRIDE, column = x % ROW_STRIDE;
    for (unsigned w = 0; w < LOCAL_WORDS; ++w) {
        for (std::uint64_t bits = fits[w]; bits != 0; bits &= bits - 1) {
            const std::uint32_t id =
                set.local[64 * w + static_cast<unsigned>(std::countr_zero(bits))].id_at(row, column);
            if (id >= set.actions.size()) throw InternalError("Local placement outside the action table");
            if (!visit(static_cast<ActionId>(id))) return false;
        }
    }
    return true;
}

// Calls visit(id) for every placement among the local placements `kinds` that covers the
// corner cell x and no cell of blocked, by kind and then id; returns false as soon as
// visit does.
template <class Visit>
bool visit_corner(const ActionSet& set, const Bitboard& blocked, unsigned x, const LocalSet& kinds, Visit& visit) {
    return visit_local(set, fitting_placements(set, blocked, x, kinds), x, visit);
}

// Calls visit(id) for every legal placement of an agent with these masks and unplaced
// kinds, each exactly once: by corner cell ascending, then kind, then id. A placement is
// visited under the lowest corner cell it covers, since each finished corner joins the
// blocked set. Stops as soon as visit returns false; returns whether it stopped early.
template <class Visit>
bool for_each_legal(const ActionSet& set, const Masks& masks, std::uint32_t remaining, Visit&& visit) {
    const LocalSet kinds = set.local_kinds(remaining);
    Bitboard blocked = masks.blocked;
    for (unsigned x : masks.corners.ones()) {
        if (!visit_corner(set, blocked, x, kinds, visit)) return true;
        blocked.set(x);
    }
    return false;
}

// What agent k is shown of the game, in its own frame; position j is seat (k + j) % 4.
struct AgentView {
    std::array<Bitboard, NUM_AGENTS> cells;
    std::array<Bitboard, NUM_AGENTS> corners;
    std::array<Bitboard, NUM_AGENTS> blocked;
    std::array<std::uint32_t, NUM_AGENTS> remaining;
    std::array<bool, NUM_AGENTS> done;
};

enum class RewardMode : std::uint8_t { Score, WinShare, Rank };

inline constexpr std::array<std::string_view, 3> REWARD_MODE_NAMES = {"score", "win_share", "rank"};

// What the four final values of a mode add up to, where that is the same in every match
// whatever the ties: the places are worth 1, 2/3, 1/3 and 0 (tied seats average theirs),
// and one win is shared among the winners. Scores have no fixed total.
inline constexpr std::array<std::optional<float>, 3> REWARD_MODE_SUMS = {std::nullopt, 1.0F, 2.0F};

// Exact, case-sensitive match against the three mode names.
constexpr std::optional<RewardMode> parse_reward_mode(std::string_view name) {
    for (std::size_t i = 0; i < REWARD_MODE_NAMES.size(); ++i) {
        if (name == REWARD_MODE_NAMES[i]) return static_cast<RewardMode>(i);
    }
    return std::nullopt;
}

using Scores = std::array<std::int16_t, NUM_AGENTS>;

// Each seat's final value in mode, with all four scores in view, in single precision.
std::array<float, NUM_AGENTS> outcome_from_scores(const Scores& scores, RewardMode mode);

inline constexpr ActionId NO_WITNESS = 0xFFFF;

inline constexpr std::size_t STATE_BYTES = 278;
inline constexpr std::uint8_t STATE_VERSION = 1;

// Where the fields of the saved form lie: byte VERSION the format version; then agent a's
// block at FIRST_AGENT + a * AGENT_BLOCK, holding at these offsets within it the cell
// image (IMAGE_BYTES), `remaining` (4 bytes, little-endian) and the code of the last
// placed kind (0 for none); byte TO_MOVE the seat to move.
namespace state_layout {
inline constexpr std::size_t VERSION = 0;
inline constexpr std::size_t FIRST_AGENT = 1;
inline constexpr std::size_t CELLS = 0;
inline constexpr std::size_t REMAINING = CELLS + IMAGE_BYTES;
inline constexpr std::size_t REMAINING_BYTES = 4;
inline constexpr std::size_t LAST_PIECE = REMAINING + REMAINING_BYTES;
inline constexpr std::size_t AGENT_BLOCK = LAST_PIECE + 1;
inline constexpr std::size_t TO_MOVE = FIRST_AGENT + NUM_AGENTS * AGENT_BLOCK;
static_assert(TO_MOVE + 1 == STATE_BYTES);
}  // namespace state_layout
using StateBytes = std::array<std::uint8_t, STATE_BYTES>;

// A game's own fields without the masks it tracks, for keeping many positions (the
// search's nodes) in a third of the space; Game::unpack computes the masks again.
struct PackedGame {
    std::array<Agent, NUM_AGENTS> agents;
    const ActionSet* action_set = nullptr;
    std::uint32_t agent_selection = 0;
    std::uint32_t num_agents = NUM_AGENTS;
    std::array<ActionId, NUM_AGENTS> witness{};

    bool is_over() const {
        for (const Agent& a : agents) {
            if (!a.done) return false;
        }
        return true;
    }
};

static_assert(std::is_trivially_copyable_v<PackedGame>);

// A match. Beside the agents' records it keeps every seat's masks, brought up to date by
// each placement instead of recomputed from the four colours' cells: code that sets the
// agents' fields directly calls update_done (or refresh_masks) before it uses the game.
struct Game {
    std::array<Agent, NUM_AGENTS> agents;
    const ActionSet* action_set = nullptr;
    std::uint32_t agent_selection = 0;
    std::uint32_t num_agents = NUM_AGENTS;
    // Per seat, a placement (absolute id) that was legal at the last done check, or
    // NO_WITNESS. Only a hint: update_done checks it against the current masks before it
    // trusts it, so nothing ever has to invalidate it, and it is neither saved nor
    // compared. While it stays legal, a seat's done check costs one mask test instead of
    // an enumeration.
    std::array<ActionId, NUM_AGENTS> witness = {NO_WITNESS, NO_WITNESS, NO_WITNESS, NO_WITNESS};

    // A new match: every agent holds all 21 kinds, seat 0 to move.
    static Game fresh(const ActionSet& set = ActionSet::get());

    PackedGame pack() const { return {agents, action_set, agent_selection, num_agents, witness}; }
    static Game unpack(const PackedGame& packed);

    // The blocked and corners masks of a seat, in the absolute frame.
    const Masks& placement_masks(unsigned agent) const { return masks_[seat_index(agent)]; }

    // One turn for the seat agent_selection. action is an action index in the mover's
    // frame. A done mover passes whatever the action; otherwise an unknown or illegal
    // index is refused and nothing changes.
    [[nodiscard]] std::optional<InvalidAction> step(std::optional<std::uint32_t> action);

    // The same turn with the placement named by its absolute id, as the native policies
    // choose it: no turn of frames on the way. An unknown or illegal id is refused.
    [[nodiscard]] std::optional<InvalidAction> step_id(ActionId id);

    // Recomputes every seat's masks from the agents' cells.
    void refresh_masks();

    // Recomputes the masks (refresh_masks), then marks done every agent that is not done
    // yet and has no legal placement left, and keeps a witness placement for every other
    // one. A step brings the masks up to date itself and does only the second part.
    void update_done();

    // Passes every done seat that comes up, until a seat that can move is selected or the
    // match is over; returns how many seats passed. The one place of the loop "while the
    // mover is done, step with no action".
    unsigned pass_done_seats();

    // Calls visit(id) with absolute action ids for every legal placement of a seat that
    // is not done, in the enumeration order; stops early when visit returns false.
    template <class Visit>
    bool for_each_legal_placement(unsigned agent, Visit&& visit) const {
        return for_each_legal(*action_set, placement_masks(agent), seat(agent).remaining, std::forward<Visit>(visit));
    }

    // Every legal placement of a seat as absolute action ids (empty for a done seat).
    void legal_actions(unsigned agent, std::vector<ActionId>& out) const;

    // The action index by which agent names the absolute placement id in its own frame.
    std::uint32_t action_index_in_frame(unsigned agent, ActionId id) const;

    std::uint16_t ply() const;
    bool is_over() const;
    std::array<bool, NUM_AGENTS> terminations() const;

    AgentView observe(unsigned agent) const;
    // The observer's legal placements as ids in its own frame, each once.
    void observed_moves(const AgentView& view, std::vector<ActionId>& out) const;

    Scores scores() const;
    // The score of each done seat, nothing for the others.
    std::array<std::optional<std::int16_t>, NUM_AGENTS> rewards() const;
    // The final values in mode, nothing until every seat is done.
    std::optional<std::array<float, NUM_AGENTS>> outcome(RewardMode mode) const;

    StateBytes to_bytes() const;
    // A game from bytes written by to_bytes, or nothing when any check refuses them.
    static std::optional<Game> from_bytes(std::span<const std::uint8_t> data);

    // The coloured text picture of the board: 41 lines, no trailing newline.
    std::string display() const;

    // Field-wise equality; the table reference is not compared.
    friend bool operator==(const Game& a, const Game& b) {
        return a.agents == b.agents && a.agent_selection == b.agent_selection && a.num_agents == b.num_agents;
    }

private:
    // agent, once it is known to name a seat.
    static unsigned seat_index(unsigned agent) {
        if (agent >= NUM_AGENTS) out_of_range(agent);
        return agent;
    }
    [[noreturn]] static void out_of_range(unsigned agent);
    const Agent& seat(unsigned agent) const { return agents[seat_index(agent)]; }

    // The mover's placement checked against its kinds and masks, then made.
    [[nodiscard]] std::optional<InvalidAction> place(unsigned mover, ActionId id);
    // Marks done every live seat without a legal placement, from the current masks.
    void mark_done_seats();

    // Per seat, its masks for the current cells.
    std::array<Masks, NUM_AGENTS> masks_ = INITIAL_MASKS;
};

static_assert(std::is_trivially_copyable_v<Game>);

std::ostream& operator<<(std::ostream& os, const Game& game);

}  // namespace tessly
