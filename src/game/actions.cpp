#include "actions.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"

namespace tessly {

namespace {

// The 64 bits of x in the opposite order.
constexpr std::uint64_t reversed_bits(std::uint64_t x) {
    x = (x >> 1 & 0x5555555555555555ULL) | (x & 0x5555555555555555ULL) << 1;
    x = (x >> 2 & 0x3333333333333333ULL) | (x & 0x3333333333333333ULL) << 2;
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0FULL) | (x & 0x0F0F0F0F0F0F0F0FULL) << 4;
    x = (x >> 8 & 0x00FF00FF00FF00FFULL) | (x & 0x00FF00FF00FF00FFULL) << 8;
    x = (x >> 16 & 0x0000FFFF0000FFFFULL) | (x & 0x0000FFFF0000FFFFULL) << 16;
    return x >> 32 | x << 32;
}

// A half turn, (r, c) -> (19 - r, 19 - c): position p goes to 418 - p, so the board is its
// 512 bits reversed (p to 511 - p) and moved 93 positions down. A guard position of row r
// lands on the guard of row 18 - r, or off the board from row 19.
constexpr Bitboard half_turn(const Bitboard& cells) {
    constexpr unsigned last_cell = cell_of(BOARD_SIZE - 1, BOARD_SIZE - 1);  // 418
    Bitboard reversed;
    for (std::size_t i = 0; i < 8; ++i) reversed.words[7 - i] = reversed_bits(cells.words[i]);
    return reversed.shifted_down(BIT_COUNT - 1 - last_cell);
}

// A quarter turn by its table, cell by cell: Bitboard::permute without its checks, which
// the playable cells and the tables' values (all below CELL_COUNT) make needless.
Bitboard quarter_turn(const Bitboard& cells, const CellTable& table) {
    const Bitboard playable = cells & PLAYABLE;
    Bitboard turned;
    for (unsigned i = 0; i < 7; ++i) {  // words 0..6 hold every playable cell
        for (std::uint64_t w = playable.words[i]; w != 0; w &= w - 1) {
            const unsigned to = table[64 * i + static_cast<unsigned>(std::countr_zero(w))];
            turned.words[to / 64] |= std::uint64_t{1} << (to % 64);
        }
    }
    return turned;
}

}  // namespace

Bitboard to_agent_frame(const Bitboard& cells, unsigned k) {
    switch (k) {
        case 0: return cells;
        case 1: return quarter_turn(cells, QUARTER_TURN_CCW);
        case 2: return half_turn(cells);
        case 3: return quarter_turn(cells, QUARTER_TURN_CW);
        default: throw InternalError("Agent " + std::to_string(k) + " out of range [0, 3]");
    }
}

namespace {

// An open-addressing map from placement cells to action id, for the one-time build: the
// 30-odd thousand keys fit a flat table, with none of a node-based map's allocations.
class CellIndex {
public:
    explicit CellIndex(const std::vector<Action>& actions) : actions_(actions) {
        std::size_t size = 1;
        while (size < 2 * actions.size()) size *= 2;
        slots_.assign(size, EMPTY);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            std::size_t s = slot_of(actions[i].cells);
            while (slots_[s] != EMPTY) s = (s + 1) & (slots_.size() - 1);
            slots_[s] = static_cast<std::uint32_t>(i);
        }
    }

    // The id whose cells equal cells, if there is one.
    std::optional<std::uint32_t> find(const Bitboard& cells) const {
        for (std::size_t s = slot_of(cells); slots_[s] != EMPTY; s = (s + 1) & (slots_.size() - 1)) {
            if (actions_[slots_[s]].cells == cells) return slots_[s];
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

    std::size_t slot_of(const Bitboard& cells) const { return BitboardHash{}(cells) & (slots_.size() - 1); }

    const std::vector<Action>& actions_;
    std::vector<std::uint32_t> slots_;
};

// Builds of the shared table in this process: one engine, one build.
std::atomic<std::uint64_t> shared_table_builds{0};

// Every placement on the empty board, in orientation order, then row, then column.
std::vector<Action> place_orientations(const std::vector<Piece>& orientations) {
    std::size_t total = 0;
    for (const Piece& p : orientations) total += (p.max_row + 1) * (p.max_col + 1);
    std::vector<Action> actions;
    actions.reserve(total);
    for (std::size_t o = 0; o < orientations.size(); ++o) {
        for (const auto& [position, cells] : orientations[o].build_translations()) {
            actions.push_back({cells, static_cast<std::uint32_t>(o * GRID_CELLS + position), orientations[o].kind});
        }
    }
    return actions;
}

// The grid of every action index of the orientations, holding the id placed there or
// NO_ACTION. Action indices must fit 16 bits, for the packed copy beside the ids.
std::vector<std::uint32_t> action_grid(const std::vector<Action>& actions, std::size_t orientation_count) {
    std::vector<std::uint32_t> grid(orientation_count * GRID_CELLS, NO_ACTION);
    if (grid.size() > 65536)
        throw InternalError("An action grid of " + std::to_string(grid.size()) + " exceeds 16-bit indices");
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const std::uint32_t g = actions[i].grid_index;
        if (g >= grid.size()) {
            throw InternalError("Action index " + std::to_string(g) + " outside the grid of " +
                                std::to_string(grid.size()));
        }
        grid[g] = static_cast<std::uint32_t>(i);
    }
    return grid;
}

// Each id's action index as 16 bits, for writing masks; the grid has checked the range.
std::vector<std::uint16_t> packed_grid_indices(const std::vector<Action>& actions) {
    std::vector<std::uint16_t> indices;
    indices.reserve(actions.size());
    for (const Action& a : actions) indices.push_back(static_cast<std::uint16_t>(a.grid_index));
    return indices;
}

// The id of each placement turned a clockwise quarter turn; the table must be closed
// under turns.
std::vector<ActionId> quarter_turn_ids(const std::vector<Action>& actions) {
    const CellIndex by_cells(actions);
    std::vector<ActionId> turn(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto found = by_cells.find(actions[i].cells.permute(QUARTER_TURN_CW));
        if (!found) throw InternalError("no entry found for key");
        turn[i] = static_cast<ActionId>(*found);
    }
    return turn;
}

// Row k: every id turned k clockwise quarter turns, composed from one quarter turn.
std::array<std::vector<ActionId>, NUM_AGENTS> rotation_tables(const std::vector<ActionId>& turn) {
    const std::size_t n = turn.size();
    std::array<std::vector<ActionId>, NUM_AGENTS> rotations;
    rotations[0].resize(n);
    for (std::size_t i = 0; i < n; ++i) rotations[0][i] = static_cast<ActionId>(i);
    for (unsigned k = 1; k < NUM_AGENTS; ++k) {
        rotations[k].resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const ActionId prev = rotations[k - 1][i];
            if (prev >= n) throw InternalError("Rotation entry " + std::to_string(prev) + " out of range");
            rotations[k][i] = turn[prev];
        }
    }
    return rotations;
}

struct CoverLists {
    std::vector<ActionId> ids;
    std::vector<std::uint32_t> offsets;
};

// Cover lists: list cell * 21 + kind holds every id of that kind covering that cell, in
// ascending order. Counted first, then filled in place, so the lists are one flat array
// from the start.
CoverLists cover_lists(const std::vector<Action>& actions) {
    auto list_of = [](unsigned cell, const Action& a) {
        const unsigned list = cell * PIECE_KINDS + piece_index(a.piece);
        if (list >= COVER_LISTS) throw InternalError("Cover list " + std::to_string(list) + " out of range");
        return list;
    };
    std::vector<std::uint32_t> counts(COVER_LISTS, 0);
    for (const Action& a : actions) a.cells.for_each_one([&](unsigned c) { ++counts[list_of(c, a)]; });
    CoverLists lists;
    lists.offsets.assign(COVER_LISTS + 1, 0);
    for (unsigned l = 0; l < COVER_LISTS; ++l) lists.offsets[l + 1] = lists.offsets[l] + counts[l];
    lists.ids.resize(lists.offsets.back());
    std::vector<std::uint32_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& a = actions[i];
        a.cells.for_each_one([&](unsigned c) { lists.ids[next[list_of(c, a)]++] = static_cast<ActionId>(i); });
    }
    return lists;
}

// One orientation seen from each of its cells, given its placement at (0, 0), in
// ascending id order at any fixed cell.
std::vector<LocalPlacement> seen_from_each_cell(const Action& origin, std::uint32_t first_id, std::uint32_t row_ids) {
    std::vector<LocalPlacement> seen;
    for (unsigned from : origin.cells.ones()) {
        const unsigned fr = from / ROW_STRIDE, fc = from % ROW_STRIDE;
        LocalPlacement local{{0, 0}, static_cast<std::int32_t>(first_id - fr * row_ids - fc), row_ids};
        for (unsigned cell : origin.cells.ones()) {
            const unsigned r = cell / ROW_STRIDE + 4 - fr, c = cell % ROW_STRIDE + 4 - fc;
            if (r > 8 || c > 8) throw InternalError("Piece wider than the 9 x 9 local window");
            const unsigned bit = 9 * r + c;
            local.window[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        seen.push_back(local);
    }
    std::sort(seen.begin(), seen.end(),
              [](const LocalPlacement& a, const LocalPlacement& b) { return a.id_offset < b.id_offset; });
    return seen;
}

struct LocalTable {
    std::vector<LocalPlacement> placements;
    std::array<std::uint32_t, PIECE_KINDS + 1> offsets{};
};

// Every orientation seen from each of its cells, grouped by kind. Orientations come in id
// order, so that the scan visits the placements covering a cell in ascending id order.
// The table must fit the local sets' bits.
LocalTable local_table(const std::vector<Piece>& orientations, const std::vector<Action>& actions,
                       const std::vector<std::uint32_t>& grid) {
    std::array<std::vector<LocalPlacement>, PIECE_KINDS> by_kind;
    for (std::size_t o = 0; o < orientations.size(); ++o) {
        const std::uint32_t first_id = grid[o * GRID_CELLS];
        if (first_id == NO_ACTION)
            throw InternalError("Orientation " + std::to_string(o) + " has no placement at (0,0)");
        const Action& origin = actions[first_id];
        const auto row_ids = static_cast<std::uint32_t>(orientations[o].max_col + 1);
        const std::vector<LocalPlacement> seen = seen_from_each_cell(origin, first_id, row_ids);
        auto& list = by_kind[piece_index(origin.piece)];
        list.insert(list.end(), seen.begin(), seen.end());
    }
    LocalTable table;
    for (unsigned k = 0; k < PIECE_KINDS; ++k) {
        table.placements.insert(table.placements.end(), by_kind[k].begin(), by_kind[k].end());
        table.offsets[k + 1] = static_cast<std::uint32_t>(table.placements.size());
    }
    if (table.placements.size() > 64 * LOCAL_WORDS) throw InternalError("Too many local placements for the local sets");
    return table;
}

// Per kind, the bits of its local placements.
std::array<LocalSet, PIECE_KINDS> kind_sets_of(const std::array<std::uint32_t, PIECE_KINDS + 1>& offsets) {
    std::array<LocalSet, PIECE_KINDS> sets{};
    for (unsigned k = 0; k < PIECE_KINDS; ++k) {
        for (std::uint32_t i = offsets[k]; i < offsets[k + 1]; ++i) sets[k][i / 64] |= std::uint64_t{1} << (i % 64);
    }
    return sets;
}

// Per window bit, the bits of the local placements covering it.
std::array<LocalSet, WINDOW_BITS> window_cover_of(const std::vector<LocalPlacement>& local) {
    std::array<LocalSet, WINDOW_BITS> sets{};
    for (std::size_t i = 0; i < local.size(); ++i) {
        for (unsigned bit = 0; bit < WINDOW_BITS; ++bit) {
            if ((local[i].window[bit / 64] >> (bit % 64)) & 1U) sets[bit][i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }
    return sets;
}

// Per window row, the union of the covers of the cells in each pattern of `width` cells
// starting at column `first`.
template <std::size_t patterns>
std::array<std::array<LocalSet, patterns>, 9> row_covers(const std::array<LocalSet, WINDOW_BITS>& cover,
                                                         unsigned first) {
    std::array<std::array<LocalSet, patterns>, 9> table{};
    for (unsigned r = 0; r < 9; ++r) {
        for (unsigned pattern = 0; pattern < patterns; ++pattern) {
            for (unsigned c = 0; (pattern >> c) != 0; ++c) {
                if (((pattern >> c) & 1U) == 0) continue;
                for (unsigned w = 0; w < LOCAL_WORDS; ++w) table[r][pattern][w] |= cover[9 * r + first + c][w];
            }
        }
    }
    return table;
}

// The placements that reach off the board from each row and each column: those covering
// a window row (column) that lies beyond the edge.
void off_board_covers(ActionSet& set) {
    for (unsigned i = 0; i < BOARD_SIZE; ++i) {
        for (unsigned k = 0; k < 9; ++k) {
            if (i + k >= 4 && i + k - 4 < BOARD_SIZE) continue;
            for (unsigned j = 0; j < 9; ++j) {
                for (unsigned w = 0; w < LOCAL_WORDS; ++w) {
                    set.off_rows[i][w] |= set.window_cover[9 * k + j][w];
                    set.off_columns[i][w] |= set.window_cover[9 * j + k][w];
                }
            }
        }
    }
}

// Per orientation, its edge and corner neighbours at the top-left cell, RING_ORIGIN on.
std::vector<std::array<Bitboard, 2>> rings_of(const std::vector<Action>& actions,
                                              const std::vector<std::uint32_t>& grid, std::size_t orientation_count) {
    std::vector<std::array<Bitboard, 2>> rings(orientation_count);
    for (std::size_t o = 0; o < orientation_count; ++o) {
        const Bitboard cells = actions.at(grid.at(o * GRID_CELLS)).cells.shifted_up(ActionSet::RING_ORIGIN);
        rings[o] = {cells.edge_shifts(), cells.corner_shifts()};
    }
    return rings;
}

// Per seat and id, the placement's reach: its action index in the seat's frame (reached
// by 4 - seat further clockwise turns, as rotations[k] turns a frame-k id into the
// absolute frame) names its bounding box's top-left cell there.
std::array<std::vector<std::uint8_t>, NUM_AGENTS> reach_tables(const ActionSet& set) {
    std::array<std::vector<std::uint8_t>, NUM_AGENTS> reaches;
    for (unsigned seat = 0; seat < NUM_AGENTS; ++seat) {
        const std::vector<ActionId>& to_frame = set.rotations.at((NUM_AGENTS - seat) % NUM_AGENTS);
        reaches[seat].resize(set.actions.size());
        for (std::size_t id = 0; id < set.actions.size(); ++id) {
            const std::uint32_t cell = set.action(to_frame.at(id)).grid_index % GRID_CELLS;
            reaches[seat][id] = static_cast<std::uint8_t>(cell / BOARD_SIZE + cell % BOARD_SIZE);
        }
    }
    return reaches;
}

// Per seat, the local placements of each depth, seen from the centre cell.
std::array<SeatDepths, NUM_AGENTS> depth_sets(const ActionSet& set) {
    constexpr unsigned centre = BOARD_SIZE / 2;
    std::array<SeatDepths, NUM_AGENTS> depths{};
    for (unsigned seat = 0; seat < NUM_AGENTS; ++seat) {
        const std::vector<std::uint8_t>& reach = set.reaches[seat];
        const int centre_reach = cell_reach(cell_of(centre, centre), seat);
        for (std::size_t i = 0; i < set.local.size(); ++i) {
            const std::uint32_t id = set.local[i].id_at(centre, centre);
            if (id >= reach.size()) throw InternalError("Local placement outside the reach table");
            const int depth = centre_reach - reach[id];
            if (depth < 0 || depth > static_cast<int>(MAX_DEPTH))
                throw InternalError("Local placement depth out of range");
            depths[seat][static_cast<unsigned>(depth)][i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }
    return depths;
}

// Each seat's frame offsets and steps of the local placements (ActionSet::frame_offsets),
// measured at the centre cell and its neighbours below and to the right, from which every
// local placement stays on the board; every placement must show the same steps.
void frame_index_tables(ActionSet& set) {
    constexpr unsigned centre = BOARD_SIZE / 2;
    for (unsigned k = 0; k < NUM_AGENTS; ++k) {
        const std::vector<ActionId>& back = set.rotations[(NUM_AGENTS - k) % NUM_AGENTS];
        const auto in_frame = [&](std::uint32_t id) -> std::int32_t {
            if (id >= back.size() || back[id] >= set.grid_indices.size())
                throw InternalError("Local placement outside the action table");
            return set.grid_indices[back[id]];
        };
        std::vector<std::int32_t>& offsets = set.frame_offsets[k];
        offsets.clear();
        for (std::size_t i = 0; i < set.local.size(); ++i) {
            const LocalPlacement& p = set.local[i];
            const std::int32_t here = in_frame(p.id_at(centre, centre));
            const std::array<std::int32_t, 2> steps = {in_frame(p.id_at(centre + 1, centre)) - here,
                                                       in_frame(p.id_at(centre, centre + 1)) - here};
            if (i == 0) set.frame_steps[k] = steps;
            if (steps != set.frame_steps[k]) throw InternalError("Local placements turn with different steps");
            offsets.push_back(here - static_cast<std::int32_t>(centre) * (steps[0] + steps[1]));
        }
        // Every bit of the local sets has an entry, so that a scan may read past the last.
        offsets.resize(64 * LOCAL_WORDS, 0);
    }
}

}  // namespace

std::uint64_t action_table_builds() { return shared_table_builds.load(std::memory_order_relaxed); }

const ActionSet& ActionSet::get() {
    // A function-local static is built once, with concurrent callers waiting for it; if
    // the build throws, the next call tries again.
    static const ActionSet set = [] {
        ActionSet built = build(generate());
        shared_table_builds.fetch_add(1, std::memory_order_relaxed);
        return built;
    }();
    return set;
}

ActionSet ActionSet::build(const std::vector<Piece>& orientations) {
    ActionSet set;
    set.actions = place_orientations(orientations);
    set.grid = action_grid(set.actions, orientations.size());
    set.grid_indices = packed_grid_indices(set.actions);
    if (set.actions.size() > 65536)
        throw InternalError(std::to_string(set.actions.size()) + " actions do not fit in 16-bit ids");
    set.rotations = rotation_tables(quarter_turn_ids(set.actions));
    set.rings = rings_of(set.actions, set.grid, orientations.size());
    CoverLists cover = cover_lists(set.actions);
    set.cover_ids = std::move(cover.ids);
    set.cover_offsets = std::move(cover.offsets);
    LocalTable local = local_table(orientations, set.actions, set.grid);
    set.local = std::move(local.placements);
    set.local_offsets = local.offsets;
    set.kind_sets = kind_sets_of(set.local_offsets);
    set.window_cover = window_cover_of(set.local);
    set.row_start = row_covers<32>(set.window_cover, 0);
    set.row_end = row_covers<16>(set.window_cover, 5);
    off_board_covers(set);
    set.reaches = reach_tables(set);
    frame_index_tables(set);
    set.depths = depth_sets(set);
    return set;
}

std::span<const ActionId> ActionSet::covering(unsigned cell, unsigned piece_index) const {
    const std::size_t list = std::size_t{cell} * PIECE_KINDS + piece_index;
    if (list + 1 >= cover_offsets.size()) {
        throw InternalError("Cover list of cell " + std::to_string(cell) + " and kind " + std::to_string(piece_index) +
                            " out of range");
    }
    const std::uint32_t begin = cover_offsets[list], end = cover_offsets[list + 1];
    if (begin > end || end > cover_ids.size()) throw InternalError("Cover list bounds out of range");
    return {cover_ids.data() + begin, cover_ids.data() + end};
}

LocalSet ActionSet::local_kinds(std::uint32_t remaining) const {
    LocalSet out{};
    for (std::uint32_t kinds = remaining & ALL_PIECES; kinds != 0; kinds &= kinds - 1) {
        const LocalSet& kind = kind_sets[static_cast<unsigned>(std::countr_zero(kinds))];
        for (unsigned w = 0; w < LOCAL_WORDS; ++w) out[w] |= kind[w];
    }
    return out;
}

void ActionSet::out_of_range_kind(unsigned piece_index) {
    throw InternalError("Piece index " + std::to_string(piece_index) + " out of range [0, 20]");
}

void ActionSet::out_of_range_seat(unsigned seat) {
    throw InternalError("Seat " + std::to_string(seat) + " out of range [0, 3]");
}

std::vector<std::uint8_t> ActionSet::grid_mask(std::span<const ActionId> ids) const {
    std::vector<std::uint8_t> mask(grid.size(), 0);
    for (ActionId id : ids) {
        if (id >= grid_indices.size()) out_of_range(id);
        const std::uint32_t g = grid_indices[id];
        if (g >= mask.size()) throw InternalError("Action index " + std::to_string(g) + " outside the mask");
        mask[g] = 1;
    }
    return mask;
}

void ActionSet::out_of_range(std::uint32_t id) const {
    throw InternalError("Action id " + std::to_string(id) + " out of range [0, " + std::to_string(actions.size()) +
                        ")");
}

const Action& ActionSet::action(std::uint32_t id) const {
    if (id >= actions.size()) out_of_range(id);
    return actions[id];
}

ActionId ActionSet::rotate(unsigned k, std::uint32_t id) const {
    if (k >= NUM_AGENTS || id >= rotations[k].size()) {
        throw InternalError("Rotation " + std::to_string(k) + " of action id " + std::to_string(id) + " out of range");
    }
    return rotations[k][id];
}

}  // namespace tessly
