// An independent model of the game's rules for the engine tests: the 91 oriented shapes
// written as pictures, every placement derived from them, and legality decided cell by
// cell on a plain 20 x 20 owner grid. It shares nothing with the engine except the cell
// numbering (21 * row + column) used to compare results.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace ref {

inline constexpr int SIDE = 20;
inline constexpr int STRIDE = 21;
inline constexpr unsigned KINDS = 21;
inline constexpr unsigned ALL_KINDS = (1U << KINDS) - 1;

// Piece kinds in catalogue order.
// clang-format off: laid out as a table
inline constexpr std::array<std::string_view, KINDS> KIND_NAMES = {
    "I1", "I2", "V3", "I3", "T4", "O", "L4", "I4", "Z4", "F", "X",
    "P",  "W",  "Z5", "Y",  "L5", "U", "T5", "V5", "N",  "I5",
};
// clang-format on
inline constexpr std::array<std::uint8_t, KINDS> KIND_CODES = {
    1, 2, 3, 9, 10, 16, 22, 28, 34, 35, 41, 47, 53, 59, 65, 71, 77, 83, 89, 95, 101,
};

// One oriented shape: rows top to bottom separated by '/', 'X' a filled cell.
struct Shape {
    std::string_view kind;
    unsigned variant;
    std::string_view picture;
};

// The orientation list; the position is the orientation number.
// clang-format off: one orientation per line
inline constexpr std::array<Shape, 91> SHAPES = {{
    {"I1", 0, "X"},
    {"I2", 0, "XX"},
    {"I2", 1, "X/X"},
    {"V3", 0, "XX/X."},
    {"V3", 1, "X./XX"},
    {"V3", 2, ".X/XX"},
    {"V3", 3, "XX/.X"},
    {"I3", 0, "XXX"},
    {"I3", 1, "X/X/X"},
    {"T4", 0, ".X./XXX"},
    {"T4", 1, "X./XX/X."},
    {"T4", 2, "XXX/.X."},
    {"T4", 3, ".X/XX/.X"},
    {"O", 0, "XX/XX"},
    {"L4", 0, "X../XXX"},
    {"L4", 1, "XXX/X.."},
    {"L4", 2, "X./X./XX"},
    {"L4", 3, "XX/X./X."},
    {"L4", 4, "XX/.X/.X"},
    {"L4", 5, "XXX/..X"},
    {"L4", 6, "..X/XXX"},
    {"L4", 7, ".X/.X/XX"},
    {"I4", 0, "XXXX"},
    {"I4", 1, "X/X/X/X"},
    {"Z4", 0, "X./XX/.X"},
    {"Z4", 1, ".X/XX/X."},
    {"Z4", 2, ".XX/XX."},
    {"Z4", 3, "XX./.XX"},
    {"F", 0, ".X./XXX/X.."},
    {"F", 1, "X../XXX/.X."},
    {"F", 2, "XX./.XX/.X."},
    {"F", 3, ".XX/XX./.X."},
    {"F", 4, "..X/XXX/.X."},
    {"F", 5, ".X./XX./.XX"},
    {"F", 6, ".X./XXX/..X"},
    {"F", 7, ".X./.XX/XX."},
    {"X", 0, ".X./XXX/.X."},
    {"P", 0, "XX/XX/X."},
    {"P", 1, "XX/XX/.X"},
    {"P", 2, "X./XX/XX"},
    {"P", 3, ".X/XX/XX"},
    {"P", 4, "XXX/.XX"},
    {"P", 5, ".XX/XXX"},
    {"P", 6, "XXX/XX."},
    {"P", 7, "XX./XXX"},
    {"W", 0, "X../XX./.XX"},
    {"W", 1, ".XX/XX./X.."},
    {"W", 2, "..X/.XX/XX."},
    {"W", 3, "XX./.XX/..X"},
    {"Z5", 0, "X../XXX/..X"},
    {"Z5", 1, "..X/XXX/X.."},
    {"Z5", 2, ".XX/.X./XX."},
    {"Z5", 3, "XX./.X./.XX"},
    {"Y", 0, "XXXX/.X.."},
    {"Y", 1, ".X../XXXX"},
    {"Y", 2, "XXXX/..X."},
    {"Y", 3, "..X./XXXX"},
    {"Y", 4, "X./X./XX/X."},
    {"Y", 5, ".X/.X/XX/.X"},
    {"Y", 6, "X./XX/X./X."},
    {"Y", 7, ".X/XX/.X/.X"},
    {"L5", 0, "XXXX/X..."},
    {"L5", 1, "X.../XXXX"},
    {"L5", 2, "XXXX/...X"},
    {"L5", 3, "...X/XXXX"},
    {"L5", 4, "X./X./X./XX"},
    {"L5", 5, ".X/.X/.X/XX"},
    {"L5", 6, "XX/X./X./X."},
    {"L5", 7, "XX/.X/.X/.X"},
    {"U", 0, "X.X/XXX"},
    {"U", 1, "XXX/X.X"},
    {"U", 2, "XX/X./XX"},
    {"U", 3, "XX/.X/XX"},
    {"T5", 0, ".X./.X./XXX"},
    {"T5", 1, "X../XXX/X.."},
    {"T5", 2, "XXX/.X./.X."},
    {"T5", 3, "..X/XXX/..X"},
    {"V5", 0, "XXX/X../X.."},
    {"V5", 1, "X../X../XXX"},
    {"V5", 2, "..X/..X/XXX"},
    {"V5", 3, "XXX/..X/..X"},
    {"N", 0, ".XXX/XX.."},
    {"N", 1, "XX../.XXX"},
    {"N", 2, "XXX./..XX"},
    {"N", 3, "..XX/XXX."},
    {"N", 4, "X./X./XX/.X"},
    {"N", 5, ".X/.X/XX/X."},
    {"N", 6, ".X/XX/X./X."},
    {"N", 7, "X./XX/.X/.X"},
    {"I5", 0, "XXXXX"},
    {"I5", 1, "X/X/X/X/X"},
}};
// clang-format on

struct Cell {
    int r;
    int c;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

inline constexpr unsigned pos(int r, int c) { return static_cast<unsigned>(STRIDE * r + c); }
inline constexpr Cell cell_at(unsigned p) { return {static_cast<int>(p) / STRIDE, static_cast<int>(p) % STRIDE}; }

inline unsigned kind_index(std::string_view name) {
    return static_cast<unsigned>(std::find(KIND_NAMES.begin(), KIND_NAMES.end(), name) - KIND_NAMES.begin());
}

// The filled cells of a picture, in reading order.
inline std::vector<Cell> picture_cells(std::string_view picture) {
    std::vector<Cell> cells;
    int r = 0, c = 0;
    for (char ch : picture) {
        if (ch == '/') {
            ++r;
            c = 0;
            continue;
        }
        if (ch == 'X') cells.push_back({r, c});
        ++c;
    }
    return cells;
}

inline int picture_height(std::string_view picture) {
    return 1 + static_cast<int>(std::count(picture.begin(), picture.end(), '/'));
}

inline int picture_width(std::string_view picture) {
    return static_cast<int>(picture.substr(0, picture.find('/')).size());
}

// Moves a cell set so that it touches row 0 and column 0, and sorts it.
inline std::vector<Cell> normalised(std::vector<Cell> cells) {
    int r0 = SIDE, c0 = SIDE;
    for (const Cell& x : cells) {
        r0 = std::min(r0, x.r);
        c0 = std::min(c0, x.c);
    }
    for (Cell& x : cells) x = {x.r - r0, x.c - c0};
    std::sort(cells.begin(), cells.end());
    return cells;
}

// Board turns on playable cells: clockwise (r, c) -> (c, 19 - r), counter-clockwise
// (r, c) -> (19 - c, r).
inline constexpr Cell turn_cw(Cell x) { return {x.c, SIDE - 1 - x.r}; }
inline constexpr Cell turn_ccw(Cell x) { return {SIDE - 1 - x.c, x.r}; }

// A playable cell as agent k sees it: k counter-clockwise quarter turns.
inline constexpr Cell to_frame(Cell x, unsigned k) {
    for (unsigned i = 0; i < k % 4; ++i) x = turn_ccw(x);
    return x;
}

inline constexpr std::array<Cell, 4> START = {{{0, 0}, {0, 19}, {19, 19}, {19, 0}}};

// One placement on the empty board.
struct Placement {
    unsigned orientation;
    int row;
    int col;
    unsigned kind;
    std::vector<unsigned> cells;  // cell numbers, ascending

    unsigned grid_index() const { return orientation * 400 + static_cast<unsigned>(row * SIDE + col); }
};

// Every placement, by orientation, then anchor row, then anchor column.
inline const std::vector<Placement>& placements() {
    static const std::vector<Placement> all = [] {
        std::vector<Placement> v;
        for (unsigned o = 0; o < SHAPES.size(); ++o) {
            const auto shape = picture_cells(SHAPES[o].picture);
            const int h = picture_height(SHAPES[o].picture), w = picture_width(SHAPES[o].picture);
            for (int dy = 0; dy + h <= SIDE; ++dy) {
                for (int dx = 0; dx + w <= SIDE; ++dx) {
                    Placement p{o, dy, dx, kind_index(SHAPES[o].kind), {}};
                    for (const Cell& x : shape) p.cells.push_back(pos(dy + x.r, dx + x.c));
                    std::sort(p.cells.begin(), p.cells.end());
                    v.push_back(std::move(p));
                }
            }
        }
        return v;
    }();
    return all;
}

// The placement (index into placements()) covering exactly these cells, or -1.
inline long find_placement(std::vector<unsigned> cells) {
    static const std::map<std::vector<unsigned>, long> by_cells = [] {
        std::map<std::vector<unsigned>, long> m;
        const auto& all = placements();
        for (std::size_t i = 0; i < all.size(); ++i) m.emplace(all[i].cells, static_cast<long>(i));
        return m;
    }();
    std::sort(cells.begin(), cells.end());
    const auto it = by_cells.find(cells);
    return it == by_cells.end() ? -1 : it->second;
}

// The action index by which agent k names placement i in its own frame.
inline unsigned index_in_frame(std::size_t i, unsigned k) {
    std::vector<unsigned> turned;
    for (unsigned p : placements()[i].cells) {
        const Cell x = to_frame(cell_at(p), k);
        turned.push_back(pos(x.r, x.c));
    }
    return placements()[static_cast<std::size_t>(find_placement(turned))].grid_index();
}

// A match as plain data: who owns each playable cell, and who still holds which kinds.
struct Board {
    std::array<int, SIDE * SIDE> owner;  // -1 for an empty cell
    std::array<std::uint32_t, 4> remaining{ALL_KINDS, ALL_KINDS, ALL_KINDS, ALL_KINDS};
    std::array<int, 4> last_kind{-1, -1, -1, -1};

    Board() { owner.fill(-1); }

    // -2 off the board.
    int at(int r, int c) const {
        if (r < 0 || r >= SIDE || c < 0 || c >= SIDE) return -2;
        return owner[static_cast<std::size_t>(r * SIDE + c)];
    }

    bool has_cells(int agent) const { return std::find(owner.begin(), owner.end(), agent) != owner.end(); }

    void apply(int agent, const Placement& p) {
        for (unsigned q : p.cells) {
            const Cell x = cell_at(q);
            owner[static_cast<std::size_t>(x.r * SIDE + x.c)] = agent;
        }
        remaining[static_cast<std::size_t>(agent)] &= ~(1U << p.kind);
        last_kind[static_cast<std::size_t>(agent)] = static_cast<int>(p.kind);
    }
};

// Per-cell answer of the placement rule for one agent.
struct CellRule {
    std::array<bool, SIDE * SIDE> forbidden{};  // occupied, or sharing an edge with the agent's own
    std::array<bool, SIDE * SIDE> attach{};     // free, not forbidden, and touching own only diagonally
                                             // (or the free start cell before the first piece)
};

inline CellRule cell_rule(const Board& b, int agent) {
    CellRule rule;
    const bool first = !b.has_cells(agent);
    for (int r = 0; r < SIDE; ++r) {
        for (int c = 0; c < SIDE; ++c) {
            const auto i = static_cast<std::size_t>(r * SIDE + c);
            const bool edge_own = b.at(r - 1, c) == agent || b.at(r + 1, c) == agent || b.at(r, c - 1) == agent ||
                                  b.at(r, c + 1) == agent;
            rule.forbidden[i] = b.at(r, c) != -1 || edge_own;
            const bool diag_own = b.at(r - 1, c - 1) == agent || b.at(r - 1, c + 1) == agent ||
                                  b.at(r + 1, c - 1) == agent || b.at(r + 1, c + 1) == agent;
            const bool start =
                START[static_cast<std::size_t>(agent)].r == r && START[static_cast<std::size_t>(agent)].c == c;
            rule.attach[i] = !rule.forbidden[i] && (first ? start : diag_own);
        }
    }
    return rule;
}

inline bool is_legal(const Board& b, const CellRule& rule, int agent, const Placement& p) {
    if (!(b.remaining[static_cast<std::size_t>(agent)] >> p.kind & 1U)) return false;
    bool touches = false;
    for (unsigned q : p.cells) {
        const Cell x = cell_at(q);
        const auto i = static_cast<std::size_t>(x.r * SIDE + x.c);
        if (rule.forbidden[i]) return false;
        touches = touches || rule.attach[i];
    }
    return touches;
}

// Every legal placement of an agent, as indices into placements(), ascending.
inline std::vector<std::size_t> legal(const Board& b, int agent) {
    const CellRule rule = cell_rule(b, agent);
    std::vector<std::size_t> out;
    const auto& all = placements();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (is_legal(b, rule, agent, all[i])) out.push_back(i);
    }
    return out;
}

// Cells of a kind, counted on its first picture.
inline int kind_size(unsigned k) {
    for (const Shape& s : SHAPES) {
        if (s.kind == KIND_NAMES[k]) return static_cast<int>(picture_cells(s.picture).size());
    }
    return 0;
}

// The official score: minus the cells still held, or 15 (20 with the monomino last)
// when every piece is placed.
inline int score(const Board& b, int agent) {
    int held = 0;
    for (unsigned k = 0; k < KINDS; ++k) {
        if (b.remaining[static_cast<std::size_t>(agent)] >> k & 1U) held += kind_size(k);
    }
    if (held > 0) return -held;
    return b.last_kind[static_cast<std::size_t>(agent)] == 0 ? 20 : 15;
}

}  // namespace ref
