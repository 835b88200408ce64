// The process-wide table of every placement on the empty board, and the quarter turns
// that carry boards and placements between the absolute frame and an agent's frame.
// Python sees action indices (orientation * 400 + row * 20 + column, 0..36399); the
// engine works with action ids, 16-bit positions in the table (0..30432).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "agents.hpp"
#include "bitboard.hpp"
#include "pieces.hpp"

namespace tessly {

inline constexpr std::uint32_t GRID_CELLS = BOARD_SIZE * BOARD_SIZE;   // 400
inline constexpr std::uint32_t NUM_ACTIONS = ORIENTATIONS * GRID_CELLS;  // 36400
inline constexpr unsigned COVER_LISTS = CELL_COUNT * PIECE_KINDS;        // 8820
inline constexpr std::uint32_t NO_ACTION = 0xFFFFFFFF;                    // empty grid entry

using ActionId = std::uint16_t;

// A quarter turn of the playable board, clockwise: (r, c) -> (c, 19 - r). Guard cells
// map to themselves.
inline constexpr CellTable QUARTER_TURN_CW = [] {
    CellTable t{};
    for (unsigned p = 0; p < CELL_COUNT; ++p) {
        const unsigned r = p / ROW_STRIDE, c = p % ROW_STRIDE;
        t[p] = static_cast<std::uint16_t>(c == BOARD_SIZE ? p : cell_of(c, BOARD_SIZE - 1 - r));
    }
    return t;
}();

// Counter-clockwise: (r, c) -> (19 - c, r).
inline constexpr CellTable QUARTER_TURN_CCW = [] {
    CellTable t{};
    for (unsigned p = 0; p < CELL_COUNT; ++p) {
        const unsigned r = p / ROW_STRIDE, c = p % ROW_STRIDE;
        t[p] = static_cast<std::uint16_t>(c == BOARD_SIZE ? p : cell_of(BOARD_SIZE - 1 - c, r));
    }
    return t;
}();

// Row k: the seats in agent k's relative order, k first.
inline constexpr std::array<std::array<Color, NUM_AGENTS>, NUM_AGENTS> RELATIVE_ORDER = [] {
    std::array<std::array<Color, NUM_AGENTS>, NUM_AGENTS> t{};
    for (unsigned k = 0; k < NUM_AGENTS; ++k) {
        for (unsigned j = 0; j < NUM_AGENTS; ++j) t[k][j] = static_cast<Color>((k + j) % NUM_AGENTS);
    }
    return t;
}();

// The board as agent k sees it: turned k quarter turns counter-clockwise, so that
// agent k's start cell is the top-left cell. For boards of playable cells.
Bitboard to_agent_frame(const Bitboard& cells, unsigned k);

// Row + column of a board cell in seat k's frame (the board turned k quarter turns
// counter-clockwise): how far from the seat's own corner the cell lies.
constexpr int cell_reach(unsigned cell, unsigned k) {
    const int r = static_cast<int>(cell / ROW_STRIDE), c = static_cast<int>(cell % ROW_STRIDE);
    constexpr int last = BOARD_SIZE - 1;
    switch (k % NUM_AGENTS) {
        case 0: return r + c;
        case 1: return (last - c) + r;
        case 2: return (last - r) + (last - c);
        default: return c + (last - r);
    }
}

// One placement.
struct Action {
    Bitboard cells;            // the covered cells, absolute frame
    std::uint32_t grid_index;  // the action index
    PieceType piece;
};

// A placement's cells lie within four rows and four columns of the top-left cell of its
// bounding box, its anchor, so within the 89 positions from the anchor on: the
// PLACEMENT_WORDS board words from the one placement_word returns hold them all, and word
// operations on a placement's cells need not touch the others.
inline constexpr unsigned PLACEMENT_WORDS = 3;

constexpr unsigned placement_word(const Action& action) {
    const unsigned square = action.grid_index % GRID_CELLS;
    const unsigned anchor = ROW_STRIDE * (square / BOARD_SIZE) + square % BOARD_SIZE;
    return std::min(anchor / 64, 8 - PLACEMENT_WORDS);
}
static_assert(63 + cell_of(4, 4) < 64 * PLACEMENT_WORDS, "the words from the anchor's on hold its 89 positions");

// A placement seen from one of its own cells: its cells in the 9 x 9 window centred on
// that cell (bit 9 * row + column of the window; no cell of a piece lies more than four
// rows or columns from another), and its action id as a function of the board cell it is
// seen from. Every cell of the board sees the same placements of a kind, clipped by the
// board's edges, so the legality scan reads one table of a few kilobytes instead of a list
// per cell, and finds ids without a lookup.
struct LocalPlacement {
    std::array<std::uint64_t, 2> window;  // bits 0..80
    std::int32_t id_offset;               // the id seen from cell (0, 0), were it on the board
    std::uint32_t row_ids;                // ids per board row of this orientation: 21 - width

    // The id of this placement seen from the cell in row, column.
    constexpr std::uint32_t id_at(unsigned row, unsigned column) const {
        return static_cast<std::uint32_t>(id_offset + static_cast<std::int32_t>(row * row_ids + column));
    }
};

inline constexpr unsigned WINDOW_BITS = 81;  // 9 x 9

// The window bit at which a cell lies, seen from the window's centre cell; both cells
// are playable and at most four rows and four columns apart.
constexpr unsigned window_bit(unsigned centre, unsigned cell) {
    return 9 * (cell / ROW_STRIDE + 4 - centre / ROW_STRIDE) + (cell % ROW_STRIDE + 4 - centre % ROW_STRIDE);
}

inline constexpr unsigned LOCAL_WORDS = 7;  // 64-bit words for one bit per local placement

// One bit per local placement, in the order of ActionSet::local.
using LocalSet = std::array<std::uint64_t, LOCAL_WORDS>;

// A local placement seen from cell x starts at reach cell_reach(x) - depth in a seat's
// frame, for a depth fixed by its shape and the seat: the row + column, in that frame, from
// its bounding-box corner nearest the seat's own corner to x. The greedy scan reads the
// best reach at a corner off the sets of placements of each depth instead of looking up
// every fitting placement.
inline constexpr unsigned MAX_DEPTH = 8;  // four rows and four columns from the window's centre

// One seat's local placements of each depth, 0..MAX_DEPTH.
using SeatDepths = std::array<LocalSet, MAX_DEPTH + 1>;

// How many times this process built the shared table (ActionSet::get): at most 1 in a
// process that holds one copy of the engine, whichever of its users asks.
std::uint64_t action_table_builds();

class ActionSet {
public:
    std::vector<Action> actions;                         // position = action id
    std::vector<std::uint32_t> grid;                     // action index -> id, or NO_ACTION
    std::array<std::vector<ActionId>, NUM_AGENTS> rotations;  // [k][id]: id turned k times clockwise
    std::vector<ActionId> cover_ids;                     // the cover lists, concatenated
    std::vector<std::uint32_t> cover_offsets;            // list L is cover_ids[off[L] .. off[L+1])
    std::vector<LocalPlacement> local;                   // by kind, then orientation, then cell
    std::array<std::uint32_t, PIECE_KINDS + 1> local_offsets{};  // kind k is local[off[k] .. off[k+1])
    std::array<LocalSet, WINDOW_BITS> window_cover{};     // the local placements covering each window bit
    // Per window row, the local placements covering any cell of a pattern of its first
    // five cells (row_start) or of its last four (row_end): a whole window's cover in 18
    // lookups.
    std::array<std::array<LocalSet, 32>, 9> row_start{};
    std::array<std::array<LocalSet, 16>, 9> row_end{};
    // Per board row (column), the local placements seen from a cell in it that reach off
    // the board's top or bottom (left or right) edge.
    std::array<LocalSet, BOARD_SIZE> off_rows{};
    std::array<LocalSet, BOARD_SIZE> off_columns{};
    std::array<LocalSet, PIECE_KINDS> kind_sets{};       // the local placements of each kind
    std::vector<std::uint16_t> grid_indices;             // per id: its action index, packed for the mask
    // The action index by which seat k names, in its own frame, local placement i seen from
    // the cell in row, column: frame_offsets[k][i] + row * frame_steps[k][0] + column *
    // frame_steps[k][1]. A turn of the board moves a row or column step of the cell to a
    // fixed step of the turned anchor, so the lists of a seat's legal actions need neither
    // the id nor a table indexed by it. Each seat's offsets run on to 64 * LOCAL_WORDS
    // entries, 0 past the last local placement.
    std::array<std::vector<std::int32_t>, NUM_AGENTS> frame_offsets;
    std::array<std::array<std::int32_t, 2>, NUM_AGENTS> frame_steps{};
    // Per orientation, the cells next to its placement at the top-left cell along an edge
    // ([0]) and at a corner ([1]), all moved RING_ORIGIN positions on so that none falls
    // off the board's top or left.
    std::vector<std::array<Bitboard, 2>> rings;
    static constexpr unsigned RING_ORIGIN = ROW_STRIDE + 1;
    // Per seat and id: the placement's reach, row + column of its bounding-box corner
    // nearest the seat's own corner in the seat's frame (how far out it starts), 0..38.
    std::array<std::vector<std::uint8_t>, NUM_AGENTS> reaches;
    // Per seat, the local placements of each depth, measured at the board's centre cell,
    // from which every local placement stays on the board.
    std::array<SeatDepths, NUM_AGENTS> depths{};

    // The shared table, built on the first call in the process. Concurrent first callers
    // wait for the one build; a build that throws leaves nothing behind and the next call
    // builds again.
    static const ActionSet& get();

    // Builds the table from the orientation list.
    static ActionSet build(const std::vector<Piece>& orientations);

    // Ids of the placements of kind piece_index that cover cell (any of 0..419), ascending.
    std::span<const ActionId> covering(unsigned cell, unsigned piece_index) const;

    // NUM_ACTIONS bytes, 1 at the action index of every given id, 0 elsewhere.
    std::vector<std::uint8_t> grid_mask(std::span<const ActionId> ids) const;

    // The id at an action index, or NO_ACTION when the index is outside the grid or holds
    // no placement. Safe for indices that come from outside.
    std::uint32_t lookup(std::uint32_t action_index) const {
        return action_index < grid.size() ? grid[action_index] : NO_ACTION;
    }

    // The placements of kind piece_index seen from one of their cells, ordered so that
    // for a fixed cell they come in ascending id order.
    std::span<const LocalPlacement> local_placements(unsigned piece_index) const {
        if (piece_index >= PIECE_KINDS) out_of_range_kind(piece_index);
        return {local.data() + local_offsets[piece_index], local.data() + local_offsets[piece_index + 1]};
    }

    // The local placements of the kinds whose bits are set in remaining.
    LocalSet local_kinds(std::uint32_t remaining) const;

    // The local placements seen from the playable cell x that reach off the board.
    LocalSet off_board(unsigned x) const {
        const LocalSet& rows = off_rows[x / ROW_STRIDE];
        const LocalSet& columns = off_columns[x % ROW_STRIDE];
        LocalSet out;
        for (unsigned w = 0; w < LOCAL_WORDS; ++w) out[w] = rows[w] | columns[w];
        return out;
    }

    // The local placements seen from the playable cell x that cover a cell of board, among
    // those that stay on the board: a placement reaching off it may be in or out.
    LocalSet covering(const Bitboard& board, unsigned x) const {
        const unsigned row = x / ROW_STRIDE, column = x % ROW_STRIDE;
        const auto [first, last] = on_board_window_rows(row);
        LocalSet out{};
        for (unsigned r = first; r <= last; ++r) {
            const std::uint64_t bits = window_row(board, row, column, r);
            const LocalSet& start = row_start[r][bits & 31];
            const LocalSet& end = row_end[r][(bits >> 5) & 15];
            for (unsigned w = 0; w < LOCAL_WORDS; ++w) out[w] |= start[w] | end[w];
        }
        return out;
    }

    // Takes out of fits the local placements seen from the playable cell x that cover a
    // cell of board, among those that stay on the board. Window rows are read from x's own
    // row outwards and the scan ends once fits is empty: at a corner with no room for any
    // of them, the rows next to it rule every placement out.
    void remove_covering(LocalSet& fits, const Bitboard& board, unsigned x) const {
        static constexpr std::array<std::uint8_t, 9> CENTRE_OUT = {4, 3, 5, 2, 6, 1, 7, 0, 8};
        const unsigned row = x / ROW_STRIDE, column = x % ROW_STRIDE;
        const auto [first, last] = on_board_window_rows(row);
        for (const unsigned r : CENTRE_OUT) {
            if (r < first || r > last) continue;
            const std::uint64_t bits = window_row(board, row, column, r);
            if ((bits & 0x1FF) == 0) continue;
            const LocalSet& start = row_start[r][bits & 31];
            const LocalSet& end = row_end[r][(bits >> 5) & 15];
            std::uint64_t any = 0;
            for (unsigned w = 0; w < LOCAL_WORDS; ++w) {
                fits[w] &= ~(start[w] | end[w]);
                any |= fits[w];
            }
            if (any == 0) return;
        }
    }

    // The playable cells that share an edge with a cell of placement id (edge_ring) or
    // touch one at a corner (corner_ring): its neighbours without a shift of its cells in
    // each direction, and the same cells as those shifts find, its own among them.
    Bitboard edge_ring(ActionId id) const { return ring(id, 0); }
    Bitboard corner_ring(ActionId id) const { return ring(id, 1); }

    // Bounds-checked reads for ids that come from the engine's own tables.
    const Action& action(std::uint32_t id) const;
    ActionId rotate(unsigned k, std::uint32_t id) const;

    // One seat's reaches (indexed by id) and depth sets; the seat must be 0..3.
    const std::vector<std::uint8_t>& seat_reaches(unsigned seat) const {
        if (seat >= NUM_AGENTS) out_of_range_seat(seat);
        return reaches[seat];
    }
    const SeatDepths& seat_depths(unsigned seat) const {
        if (seat >= NUM_AGENTS) out_of_range_seat(seat);
        return depths[seat];
    }

private:
    // The window rows (0..8, the centre's own row at 4) that lie on the board for a centre
    // cell in board row `row`, first to last inclusive.
    struct WindowRows {
        unsigned first, last;
    };
    static constexpr WindowRows on_board_window_rows(unsigned row) {
        return {row < 4 ? 4 - row : 0, row + 4 >= BOARD_SIZE ? BOARD_SIZE + 3 - row : 8};
    }

    // Window row r of the cell in row, column, in its low nine bits (more bits follow). The
    // window cells off the board's sides read another row's cells, which only placements
    // reaching off the board cover; r lies on the board.
    static std::uint64_t window_row(const Bitboard& board, unsigned row, unsigned column, unsigned r) {
        const int p = static_cast<int>(ROW_STRIDE * (row + r - 4) + column) - 4;
        return p < 0 ? board.bits_at(0) << -p : board.bits_at(static_cast<unsigned>(p));
    }

    Bitboard ring(ActionId id, unsigned which) const {
        const std::uint32_t index = action(id).grid_index;
        const unsigned square = index % GRID_CELLS;
        const unsigned anchor = ROW_STRIDE * (square / BOARD_SIZE) + square % BOARD_SIZE;
        const Bitboard& moved = rings[index / GRID_CELLS][which];
        // A ring cell left of column 0 lands in the guard column of the row above.
        return (anchor >= RING_ORIGIN ? moved.shifted_up(anchor - RING_ORIGIN)
                                      : moved.shifted_down(RING_ORIGIN - anchor)) &
               PLAYABLE;
    }
    [[noreturn]] void out_of_range(std::uint32_t id) const;
    [[noreturn]] static void out_of_range_kind(unsigned piece_index);
    [[noreturn]] static void out_of_range_seat(unsigned seat);
};

}  // namespace tessly
