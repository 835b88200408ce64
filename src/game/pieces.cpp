/*
 * Turns a table of small text pictures into the piece catalogue and works out where each shape can
 * lie on an empty board. generate() parses the pictures one by one through piece_from and
 * row_from_picture into run-length rows, then sorts the result. build_translations() goes the
 * other way: row_columns expands a piece's rows back to columns, these are set as cells of one
 * bitboard, and that board is shifted to each anchor. A piece's place in the sorted list is its
 * orientation number, so the order is part of the result.
 */
#include "pieces.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace tessly {

namespace {

// Every picture row needs at least one X, since the parser measures from the first one. A list
// shorter than ORIENTATIONS would still compile, its tail filled with empty pictures that break
// this rule.
struct Orientation {
    PieceType kind;
    std::uint32_t variant;
    std::string_view picture;  // rows top to bottom, '/' between rows, X filled
};

// The orientation list; an entry's position is its orientation number, which numbers
// the first dimension of the action grid. Variant numbers follow no turning rule.
// clang-format off: one row per kind
constexpr Orientation ORIENTATION_LIST[ORIENTATIONS] = {
    {PieceType::I1, 0, "X"},
    {PieceType::I2, 0, "XX"}, {PieceType::I2, 1, "X/X"},
    {PieceType::V3, 0, "XX/X."}, {PieceType::V3, 1, "X./XX"}, {PieceType::V3, 2, ".X/XX"}, {PieceType::V3, 3, "XX/.X"},
    {PieceType::I3, 0, "XXX"}, {PieceType::I3, 1, "X/X/X"},
    {PieceType::T4, 0, ".X./XXX"}, {PieceType::T4, 1, "X./XX/X."}, {PieceType::T4, 2, "XXX/.X."}, {PieceType::T4, 3, ".X/XX/.X"},
    {PieceType::O, 0, "XX/XX"},
    {PieceType::L4, 0, "X../XXX"}, {PieceType::L4, 1, "XXX/X.."}, {PieceType::L4, 2, "X./X./XX"}, {PieceType::L4, 3, "XX/X./X."},
    {PieceType::L4, 4, "XX/.X/.X"}, {PieceType::L4, 5, "XXX/..X"}, {PieceType::L4, 6, "..X/XXX"}, {PieceType::L4, 7, ".X/.X/XX"},
    {PieceType::I4, 0, "XXXX"}, {PieceType::I4, 1, "X/X/X/X"},
    {PieceType::Z4, 0, "X./XX/.X"}, {PieceType::Z4, 1, ".X/XX/X."}, {PieceType::Z4, 2, ".XX/XX."}, {PieceType::Z4, 3, "XX./.XX"},
    {PieceType::F, 0, ".X./XXX/X.."}, {PieceType::F, 1, "X../XXX/.X."}, {PieceType::F, 2, "XX./.XX/.X."}, {PieceType::F, 3, ".XX/XX./.X."},
    {PieceType::F, 4, "..X/XXX/.X."}, {PieceType::F, 5, ".X./XX./.XX"}, {PieceType::F, 6, ".X./XXX/..X"}, {PieceType::F, 7, ".X./.XX/XX."},
    {PieceType::X, 0, ".X./XXX/.X."},
    {PieceType::P, 0, "XX/XX/X."}, {PieceType::P, 1, "XX/XX/.X"}, {PieceType::P, 2, "X./XX/XX"}, {PieceType::P, 3, ".X/XX/XX"},
    {PieceType::P, 4, "XXX/.XX"}, {PieceType::P, 5, ".XX/XXX"}, {PieceType::P, 6, "XXX/XX."}, {PieceType::P, 7, "XX./XXX"},
    {PieceType::W, 0, "X../XX./.XX"}, {PieceType::W, 1, ".XX/XX./X.."}, {PieceType::W, 2, "..X/.XX/XX."}, {PieceType::W, 3, "XX./.XX/..X"},
    {PieceType::Z5, 0, "X../XXX/..X"}, {PieceType::Z5, 1, "..X/XXX/X.."}, {PieceType::Z5, 2, ".XX/.X./XX."}, {PieceType::Z5, 3, "XX./.X./.XX"},
    {PieceType::Y, 0, "XXXX/.X.."}, {PieceType::Y, 1, ".X../XXXX"}, {PieceType::Y, 2, "XXXX/..X."}, {PieceType::Y, 3, "..X./XXXX"},
    {PieceType::Y, 4, "X./X./XX/X."}, {PieceType::Y, 5, ".X/.X/XX/.X"}, {PieceType::Y, 6, "X./XX/X./X."}, {PieceType::Y, 7, ".X/XX/.X/.X"},
    {PieceType::L5, 0, "XXXX/X..."}, {PieceType::L5, 1, "X.../XXXX"}, {PieceType::L5, 2, "XXXX/...X"}, {PieceType::L5, 3, "...X/XXXX"},
    {PieceType::L5, 4, "X./X./X./XX"}, {PieceType::L5, 5, ".X/.X/.X/XX"}, {PieceType::L5, 6, "XX/X./X./X."}, {PieceType::L5, 7, "XX/.X/.X/.X"},
    {PieceType::U, 0, "X.X/XXX"}, {PieceType::U, 1, "XXX/X.X"}, {PieceType::U, 2, "XX/X./XX"}, {PieceType::U, 3, "XX/.X/XX"},
    {PieceType::T5, 0, ".X./.X./XXX"}, {PieceType::T5, 1, "X../XXX/X.."}, {PieceType::T5, 2, "XXX/.X./.X."}, {PieceType::T5, 3, "..X/XXX/..X"},
    {PieceType::V5, 0, "XXX/X../X.."}, {PieceType::V5, 1, "X../X../XXX"}, {PieceType::V5, 2, "..X/..X/XXX"}, {PieceType::V5, 3, "XXX/..X/..X"},
    {PieceType::N, 0, ".XXX/XX.."}, {PieceType::N, 1, "XX../.XXX"}, {PieceType::N, 2, "XXX./..XX"}, {PieceType::N, 3, "..XX/XXX."},
    {PieceType::N, 4, "X./X./XX/.X"}, {PieceType::N, 5, ".X/.X/XX/X."}, {PieceType::N, 6, ".X/XX/X./X."}, {PieceType::N, 7, "X./XX/.X/.X"},
    {PieceType::I5, 0, "XXXXX"}, {PieceType::I5, 1, "X/X/X/X/X"},
};
// clang-format on

// One picture row as a Row: the filled run after the leading dots, with at most one
// hole inside it, which becomes the gap.
Row row_from_picture(std::string_view line) {
    const std::size_t first = line.find('X');
    const std::size_t last = line.rfind('X');
    const auto filled = static_cast<std::size_t>(std::count(line.begin(), line.end(), 'X'));
    Row row{std::nullopt, first, filled};
    // The run has a hole exactly when its span exceeds its X count: "X.X" spans 3 with 2 filled,
    // so the gap is column 1. ".X." spans 1 with 1 filled; without this test its trailing dot
    // would be taken for a gap.
    if (last - first + 1 != filled) row.gap = line.find('.', first);
    return row;
}

// The pictures' dots count towards the width, so the bounding box comes from the text itself, not
// from the filled cells.
Piece piece_from(const Orientation& o) {
    Piece piece;
    piece.kind = o.kind;
    piece.variant = o.variant;
    std::size_t width = 0;
    std::string_view rest = o.picture;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view line = rest.substr(0, slash);
        piece.rows.push_back(row_from_picture(line));
        width = std::max(width, line.size());
        // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
        // and repeat the last row forever.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // The limits are inclusive: "XXXX/.X.." has 2 rows and 4 columns, giving max_row 18 and
    // max_col 16.
    piece.max_row = BOARD_SIZE - piece.rows.size();
    piece.max_col = BOARD_SIZE - width;
    return piece;
}

// The filled columns of a row on a 20-column board row.
std::array<bool, BOARD_SIZE> row_columns(const Row& row) {
    if (row.offset + row.length > BOARD_SIZE) {
        throw InternalError("Row of offset " + std::to_string(row.offset) + " and length " +
                            std::to_string(row.length) + " does not fit in " + std::to_string(BOARD_SIZE) + " columns");
    }
    // One column more than the board, because the shift for a gap writes index BOARD_SIZE.
    std::array<bool, BOARD_SIZE + 1> columns{};
    for (std::size_t c = row.offset; c < row.offset + row.length; ++c) columns[c] = true;
    if (row.gap) {
        if (*row.gap > BOARD_SIZE) {
            throw InternalError("Row gap " + std::to_string(*row.gap) + " lies beyond the end of the row");
        }
        // Runs from the right so that each column is read before it is overwritten. For "X.X",
        // columns 0 and 1 start filled; a gap of 1 moves column 1 to 2 and clears 1, leaving 0 and
        // 2.
        for (std::size_t c = BOARD_SIZE; c > *row.gap; --c) columns[c] = columns[c - 1];
        columns[*row.gap] = false;
    }
    std::array<bool, BOARD_SIZE> out{};
    std::copy_n(columns.begin(), BOARD_SIZE, out.begin());
    return out;
}

}  // namespace

std::vector<std::pair<std::size_t, Bitboard>> Piece::build_translations() const {
    std::vector<std::pair<std::size_t, Bitboard>> out;
    // One placement per anchor; the flat five-cell bar has 20 * 16 = 320.
    out.reserve((max_row + 1) * (max_col + 1));

    // The shape with its bounding box's top-left corner on cell (0, 0).
    Bitboard base;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto columns = row_columns(rows[r]);
        for (std::size_t c = 0; c < BOARD_SIZE; ++c) {
            // Cells are numbered ROW_STRIDE to a row, while the anchors below count BOARD_SIZE to
            // a row; the two numberings must not be mixed.
            if (columns[c]) base.set(static_cast<unsigned>(ROW_STRIDE * r + c));
        }
    }

    // Stopping at max_row and max_col keeps the whole bounding box on the board, so no shifted
    // cell leaves it or runs into the next row.
    for (std::size_t dy = 0; dy <= max_row; ++dy) {
        for (std::size_t dx = 0; dx <= max_col; ++dx) {
            out.emplace_back(dy * BOARD_SIZE + dx,
                             base.translate(static_cast<unsigned>(dx), static_cast<unsigned>(dy)));
        }
    }
    return out;
}

std::vector<Piece> generate() {
    std::vector<Piece> list;
    list.reserve(ORIENTATIONS);
    for (const Orientation& o : ORIENTATION_LIST) list.push_back(piece_from(o));
    // Sorts by kind code, then variant. The table is already written in that order, so positions
    // match it: V3 variant 0 is number 3, after one I1 and two I2 shapes. Changing a code or
    // variant can renumber the shapes.
    std::stable_sort(list.begin(), list.end(), [](const Piece& a, const Piece& b) { return a < b; });
    return list;
}

}  // namespace tessly
