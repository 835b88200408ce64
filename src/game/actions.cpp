#include "actions.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "errors.hpp"

namespace tessly {

Bitboard to_agent_frame(const Bitboard& cells, unsigned k) {
    switch (k) {
        case 0: return cells;
        case 1: return cells.permute(QUARTER_TURN_CCW);
        case 2: return cells.permute(QUARTER_TURN_CW).permute(QUARTER_TURN_CW);
        case 3: return cells.permute(QUARTER_TURN_CW);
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

// The nine positions of board from p on; p is at least -4 and positions below 0 read 0.
std::uint64_t window_row(const Bitboard& board, int p) {
    const std::uint64_t bits = p < 0 ? board.bits_at(0) << -p : board.bits_at(static_cast<unsigned>(p));
    return bits & 0x1FF;
}

}  // namespace

std::array<std::uint64_t, 2> neighbourhood(const Bitboard& board, unsigned cell) {
    const int row = static_cast<int>(cell / ROW_STRIDE), column = static_cast<int>(cell % ROW_STRIDE);
    if (row >= static_cast<int>(BOARD_SIZE) || column >= static_cast<int>(BOARD_SIZE)) {
        throw InternalError("Cell " + std::to_string(cell) + " is not a playable cell");
    }
    // Window columns that fall off the board's left or right edge.
    std::uint64_t off_columns = 0;
    for (int c = 0; c < 9; ++c) {
        const int board_column = column + c - 4;
        if (board_column < 0 || board_column >= static_cast<int>(BOARD_SIZE)) off_columns |= std::uint64_t{1} << c;
    }
    std::array<std::uint64_t, 2> window{};
    for (int r = 0; r < 9; ++r) {
        const int board_row = row + r - 4;
        const std::uint64_t bits =
            board_row < 0 || board_row >= static_cast<int>(BOARD_SIZE)
                ? 0x1FF
                : (window_row(board, static_cast<int>(ROW_STRIDE) * board_row + column - 4) | off_columns);
        const int at = 9 * r;
        if (at < 64) window[0] |= bits << at;
        if (at + 9 > 64) window[1] |= at < 64 ? bits >> (64 - at) : bits << (at - 64);
    }
    return window;
}

const ActionSet& ActionSet::get() {
    // A function-local static is built once, with concurrent callers waiting for it; if
    // the build throws, the next call tries again.
    static const ActionSet set = build(generate());
    return set;
}

ActionSet ActionSet::build(const std::vector<Piece>& orientations) {
    ActionSet set;

    // Placements, in orientation order, then row, then column.
    std::size_t total = 0;
    for (const Piece& p : orientations) total += (p.max_row + 1) * (p.max_col + 1);
    set.actions.reserve(total);
    for (std::size_t o = 0; o < orientations.size(); ++o) {
        for (const auto& [position, cells] : orientations[o].build_translations()) {
            set.actions.push_back({cells, static_cast<std::uint32_t>(o * GRID_CELLS + position), orientations[o].kind});
        }
    }

    set.grid.assign(orientations.size() * GRID_CELLS, NO_ACTION);
    if (set.grid.size() > 65536)
        throw InternalError("An action grid of " + std::to_string(set.grid.size()) + " exceeds 16-bit indices");
    set.grid_indices.reserve(set.actions.size());
    for (std::size_t i = 0; i < set.actions.size(); ++i) {
        const std::uint32_t g = set.actions[i].grid_index;
        if (g >= set.grid.size()) {
            throw InternalError("Action index " + std::to_string(g) + " outside the grid of " +
                                std::to_string(set.grid.size()));
        }
        set.grid[g] = static_cast<std::uint32_t>(i);
        set.grid_indices.push_back(static_cast<std::uint16_t>(g));
    }

    const std::size_t n = set.actions.size();
    if (n > 65536) throw InternalError(std::to_string(n) + " actions do not fit in 16-bit ids");

    const CellIndex by_cells(set.actions);

    // One clockwise quarter turn of every placement; the table is closed under turns.
    std::vector<ActionId> turn(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto found = by_cells.find(set.actions[i].cells.permute(QUARTER_TURN_CW));
        if (!found) throw InternalError("no entry found for key");
        turn[i] = static_cast<ActionId>(*found);
    }

    set.rotations[0].resize(n);
    for (std::size_t i = 0; i < n; ++i) set.rotations[0][i] = static_cast<ActionId>(i);
    for (unsigned k = 1; k < NUM_AGENTS; ++k) {
        set.rotations[k].resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const ActionId prev = set.rotations[k - 1][i];
            if (prev >= n) throw InternalError("Rotation entry " + std::to_string(prev) + " out of range");
            set.rotations[k][i] = turn[prev];
        }
    }

    // Cover lists: list cell * 21 + kind holds every id of that kind covering that cell.
    // Counted first, then filled in place, so the lists are one flat array from the start.
    std::vector<std::uint32_t> counts(COVER_LISTS, 0);
    auto list_of = [](unsigned cell, const Action& a) {
        const unsigned list = cell * PIECE_KINDS + piece_index(a.piece);
        if (list >= COVER_LISTS) throw InternalError("Cover list " + std::to_string(list) + " out of range");
        return list;
    };
    for (const Action& a : set.actions) a.cells.for_each_one([&](unsigned c) { ++counts[list_of(c, a)]; });
    set.cover_offsets.assign(COVER_LISTS + 1, 0);
    for (unsigned l = 0; l < COVER_LISTS; ++l) set.cover_offsets[l + 1] = set.cover_offsets[l] + counts[l];
    set.cover_ids.resize(set.cover_offsets.back());
    std::vector<std::uint32_t> next(set.cover_offsets.begin(), set.cover_offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const Action& a = set.actions[i];
        a.cells.for_each_one([&](unsigned c) { set.cover_ids[next[list_of(c, a)]++] = static_cast<ActionId>(i); });
    }

    // Every orientation seen from each of its cells, grouped by kind. Orientations come in
    // id order and each one's entries in ascending id order at any fixed cell, so that
    // the scan visits the placements covering a cell in ascending id order.
    std::array<std::vector<LocalPlacement>, PIECE_KINDS> by_kind;
    for (std::size_t o = 0; o < orientations.size(); ++o) {
        const std::uint32_t first_id = set.grid[o * GRID_CELLS];
        if (first_id == NO_ACTION)
            throw InternalError("Orientation " + std::to_string(o) + " has no placement at (0,0)");
        const Action& origin = set.actions[first_id];
        const auto row_ids = static_cast<std::uint32_t>(orientations[o].max_col + 1);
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
        auto& list = by_kind[piece_index(origin.piece)];
        list.insert(list.end(), seen.begin(), seen.end());
    }
    for (unsigned k = 0; k < PIECE_KINDS; ++k) {
        set.local.insert(set.local.end(), by_kind[k].begin(), by_kind[k].end());
        set.local_offsets[k + 1] = static_cast<std::uint32_t>(set.local.size());
    }
    if (set.local.size() > 64 * LOCAL_WORDS) throw InternalError("Too many local placements for the local sets");
    for (unsigned k = 0; k < PIECE_KINDS; ++k) {
        for (std::uint32_t i = set.local_offsets[k]; i < set.local_offsets[k + 1]; ++i) {
            set.kind_sets[k][i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }
    for (std::size_t i = 0; i < set.local.size(); ++i) {
        for (std::size_t n = 0; n < NEAR_CELLS.size(); ++n) {
            const unsigned bit = NEAR_CELLS[n];
            if ((set.local[i].window[bit / 64] >> (bit % 64)) & 1U) {
                set.near_cover[n][i / 64] |= std::uint64_t{1} << (i % 64);
            }
        }
    }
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
