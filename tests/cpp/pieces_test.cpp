/*
 * Checks the engine's piece catalogue against an independent one kept as text pictures: kind codes
 * and sizes, then the oriented shapes, then the bitboards of their placements. The orientation
 * tests call generate() and turn its row encoding back into a picture, so both sides can be
 * compared as text or as sorted cell lists. The placement tests call build_translations() and
 * compare its (grid index, bitboard) pairs with cells computed from the pictures. The position in
 * the generated list is the orientation number, so these tests depend on list order as well as
 * content.
 */
#include "game/pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "reference_rules.hpp"

namespace tessly {
namespace {

using test::board_of;
using test::internal_error_text;

TEST(PieceKinds, CodesNamesAndSizesInCatalogueOrder) {
    unsigned total = 0;
    for (unsigned i = 0; i < PIECE_KINDS; ++i) {
        const PieceType t = piece_from_index(i);
        EXPECT_EQ(piece_code(t), ref::KIND_CODES[i]) << i;
        EXPECT_EQ(piece_index(t), i);
        EXPECT_EQ(piece_name(t), ref::KIND_NAMES[i]);
        EXPECT_EQ(static_cast<int>(piece_size(t)), ref::kind_size(i)) << ref::KIND_NAMES[i];
        total += piece_size(t);
    }
    // One cell, two, two kinds of three, five of four and twelve of five: 1 + 2 + 6 + 20 + 60 =
    // 89. The mask below has one bit per kind, 21 in all.
    EXPECT_EQ(total, 89U);
    EXPECT_EQ(ALL_PIECES, 0x1FFFFFU);
}

TEST(PieceKinds, OnlyTheTwentyOneCodesNameAKind) {
    const std::set<unsigned> codes(ref::KIND_CODES.begin(), ref::KIND_CODES.end());
    // The counter is wider than the code it tests, because an 8-bit counter would wrap to 0 before
    // reaching 256 and the loop would never end.
    for (unsigned code = 0; code < 256; ++code) {
        const auto kind = piece_from_code(static_cast<std::uint8_t>(code));
        ASSERT_EQ(kind.has_value(), codes.count(code) == 1) << code;
        if (kind) {
            EXPECT_EQ(piece_code(*kind), code);
        }
    }
}

TEST(PieceKinds, TextFormIsTheName) {
    std::ostringstream os;
    os << *piece_from_code(16) << ',' << *piece_from_code(101) << ',' << PieceType::Z4;
    EXPECT_EQ(os.str(), "O,I5,Z4");
}

// The picture of a shape rebuilt from its rows: offset empty columns, length filled ones,
// and an empty column inserted at the gap.
std::string picture_of(const Piece& piece) {
    std::string out;
    // max_col is the last anchor column that still fits, so a shape w columns wide has max_col =
    // 20 - w, and the subtraction gives w back.
    const std::size_t width = 20 - piece.max_col;
    for (const Row& row : piece.rows) {
        std::string line(row.offset, '.');
        line += std::string(row.length, 'X');
        // The gap counts columns from the picture's left edge, not from the first filled cell, so
        // it is inserted after the offset is in place. For "X.X" the row is offset 0, length 2,
        // gap 1: "XX" becomes "X.X".
        if (row.gap) line.insert(*row.gap, 1, '.');
        line.resize(width, '.');
        if (!out.empty()) out += '/';
        out += line;
    }
    return out;
}

// The Row one picture row stands for: the empty columns before the first filled one,
// the number of filled cells, and a gap where the filled cells have a hole.
Row expected_row(const std::string& line) {
    Row row;
    row.offset = line.find('X');
    const std::size_t last = line.rfind('X');
    row.length = static_cast<std::size_t>(std::count(line.begin(), line.end(), 'X'));
    // The search starts at the first filled cell, so leading empties are not taken for a hole. In
    // "X." the dot at 1 lies after the last X at 0, so there is no gap; in "X.X" the dot at 1
    // comes before the X at 2, so the gap is 1. The line must contain an X.
    const std::size_t hole = line.find('.', row.offset);
    if (hole < last) row.gap = hole;
    return row;
}

TEST(PieceOrientations, GenerateMatchesThePictureList) {
    const std::vector<Piece> list = generate();
    ASSERT_EQ(list.size(), ORIENTATIONS);
    for (unsigned o = 0; o < ORIENTATIONS; ++o) {
        const ref::Shape& shape = ref::SHAPES[o];
        const Piece& piece = list[o];
        SCOPED_TRACE("orientation " + std::to_string(o) + " " + std::string(shape.picture));
        EXPECT_EQ(piece_name(piece.kind), shape.kind);
        EXPECT_EQ(piece.variant, shape.variant);
        EXPECT_EQ(piece.max_row, static_cast<std::size_t>(20 - ref::picture_height(shape.picture)));
        EXPECT_EQ(piece.max_col, static_cast<std::size_t>(20 - ref::picture_width(shape.picture)));
        EXPECT_EQ(picture_of(piece), shape.picture);

        std::stringstream lines{std::string(shape.picture)};
        std::string line;
        std::size_t r = 0;
        while (std::getline(lines, line, '/')) {
            // Stops before indexing past the end when the piece has too few rows; the size check
            // after the loop catches a piece with too many.
            ASSERT_LT(r, piece.rows.size());
            const Row want = expected_row(line);
            EXPECT_EQ(piece.rows[r].offset, want.offset) << "row " << r;
            EXPECT_EQ(piece.rows[r].length, want.length) << "row " << r;
            EXPECT_EQ(piece.rows[r].gap, want.gap) << "row " << r;
            ++r;
        }
        EXPECT_EQ(piece.rows.size(), r);
    }
}

TEST(PieceOrientations, AnchorsAndDerivedOffsets) {
    const std::vector<Piece> list = generate();
    struct Anchor {
        unsigned orientation;
        PieceType kind;
        unsigned variant;
        std::size_t max_row, max_col;
    };
    // Literal values, so a mistake shared by the picture list and generate() would still show
    // here. The last entry is five rows high and one column wide, giving 20 - 5 = 15 and 20 - 1 =
    // 19.
    for (const Anchor& a :
         {Anchor{0, PieceType::I1, 0, 19, 19}, Anchor{1, PieceType::I2, 0, 19, 18}, Anchor{2, PieceType::I2, 1, 18, 19},
          Anchor{13, PieceType::O, 0, 18, 18}, Anchor{36, PieceType::X, 0, 17, 17}, Anchor{69, PieceType::U, 0, 18, 17},
          Anchor{90, PieceType::I5, 1, 15, 19}}) {
        const Piece& p = list[a.orientation];
        EXPECT_EQ(p.kind, a.kind) << a.orientation;
        EXPECT_EQ(p.variant, a.variant) << a.orientation;
        EXPECT_EQ(p.max_row, a.max_row) << a.orientation;
        EXPECT_EQ(p.max_col, a.max_col) << a.orientation;
    }
}

std::vector<ref::Cell> cells_of_picture(std::string_view picture) {
    return ref::normalised(ref::picture_cells(picture));
}

// Each kind's variants are exactly the distinct turns and mirror images of variant 0.
TEST(PieceOrientations, VariantsAreTheDistinctSymmetriesOfEachKind) {
    const std::vector<Piece> list = generate();
    std::map<PieceType, std::vector<std::vector<ref::Cell>>> by_kind;
    for (const Piece& p : list) by_kind[p.kind].push_back(cells_of_picture(picture_of(p)));
    // A shape has 8, 4, 2 or 1 distinct forms depending on its own symmetry. The table adds up to
    // 3 * 1 + 4 * 2 + 8 * 4 + 6 * 8 = 91 orientations.
    const std::map<std::string_view, std::size_t> counts = {
        {"I1", 1}, {"O", 1},  {"X", 1},  {"I2", 2}, {"I3", 2}, {"I4", 2}, {"I5", 2},
        {"V3", 4}, {"T4", 4}, {"Z4", 4}, {"W", 4},  {"Z5", 4}, {"U", 4},  {"T5", 4},
        {"V5", 4}, {"L4", 8}, {"F", 8},  {"P", 8},  {"Y", 8},  {"L5", 8}, {"N", 8},
    };
    ASSERT_EQ(by_kind.size(), PIECE_KINDS);
    for (const auto& [kind, shapes] : by_kind) {
        SCOPED_TRACE(std::string(piece_name(kind)));
        std::set<std::vector<ref::Cell>> symmetries;
        std::vector<ref::Cell> turned = shapes[0];
        // The fourth turn brings the shape back to variant 0, so the unturned form is in the set
        // too, although each insert follows a turn.
        for (int t = 0; t < 4; ++t) {
            for (ref::Cell& x : turned) x = ref::turn_cw(x);
            // turn_cw turns about the whole board and throws a small shape to the far side:
            // (0,0),(1,0) becomes (0,19),(0,18). Normalising moves it back to (0,0),(0,1), so
            // equal shapes compare equal wherever they landed.
            turned = ref::normalised(turned);
            symmetries.insert(turned);
            // Mirrors a copy, so the next turn starts from the unmirrored shape. The negative
            // columns this produces are shifted back to zero by normalised().
            std::vector<ref::Cell> mirrored = turned;
            for (ref::Cell& x : mirrored) x.c = -x.c;
            symmetries.insert(ref::normalised(mirrored));
        }
        // A set drops repeats, so comparing it with the symmetries alone would miss a variant
        // listed twice; the size check covers that.
        const std::set<std::vector<ref::Cell>> variants(shapes.begin(), shapes.end());
        EXPECT_EQ(variants.size(), shapes.size()) << "duplicate variants";
        EXPECT_EQ(variants, symmetries);
        EXPECT_EQ(shapes.size(), counts.at(piece_name(kind)));
    }
}

TEST(PieceOrientations, SortingKeepsTheListOrder) {
    const std::vector<Piece> list = generate();
    std::vector<Piece> sorted = generate();
    std::stable_sort(sorted.begin(), sorted.end());
    std::mt19937 rng(3);
    std::vector<Piece> shuffled = generate();
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // A stable sort leaves equal keys in their shuffled order, so getting the list back depends on
    // no two orientations comparing equal.
    std::stable_sort(shuffled.begin(), shuffled.end());
    for (unsigned o = 0; o < ORIENTATIONS; ++o) {
        EXPECT_EQ(picture_of(sorted[o]), picture_of(list[o])) << o;
        EXPECT_EQ(picture_of(shuffled[o]), picture_of(list[o])) << o;
    }
}

TEST(PieceOrientations, OrderingUsesKindCodeThenVariantOnly) {
    // The fields are rows, variant, max_row, max_col and kind. The rows of the other two pieces do
    // not match their kinds, which is harmless here because only the ordering is exercised.
    const Piece i5{{Row{std::nullopt, 0, 5}}, 0, 19, 15, PieceType::I5};
    const Piece z4_late{{Row{std::nullopt, 0, 1}}, 3, 19, 19, PieceType::Z4};
    const Piece f_early{{Row{std::nullopt, 0, 1}}, 0, 19, 19, PieceType::F};
    EXPECT_LT(z4_late, f_early);  // code 34 before 35, whatever the variants
    EXPECT_LT(f_early, i5);
    Piece same_key = z4_late;
    same_key.rows = {Row{std::nullopt, 0, 2}, Row{std::nullopt, 1, 1}};
    EXPECT_TRUE((same_key <=> z4_late) == 0);  // rows take no part
}

// Every placement of every orientation, checked cell by cell against the picture.
TEST(PiecePlacements, EveryTranslationOfEveryOrientation) {
    const std::vector<Piece> list = generate();
    std::size_t total = 0;
    for (unsigned o = 0; o < ORIENTATIONS; ++o) {
        const auto shape = ref::picture_cells(ref::SHAPES[o].picture);
        // Anchor columns run from 0 to max_col inclusive, hence the extra one; the row count below
        // is formed the same way.
        const std::size_t cols = list[o].max_col + 1;
        const auto pairs = list[o].build_translations();
        ASSERT_EQ(pairs.size(), (list[o].max_row + 1) * cols) << o;
        for (std::size_t t = 0; t < pairs.size(); ++t) {
            // Placements are listed row by row. With the horizontal domino, cols is 19, so t = 19
            // means dy = 1, dx = 0: grid index 20, cells 21 and 22. The index counts 20 per row
            // while the bitboard counts 21, so the two numbers drift apart by one each row.
            const unsigned dy = static_cast<unsigned>(t / cols), dx = static_cast<unsigned>(t % cols);
            ASSERT_EQ(pairs[t].first, dy * 20 + dx) << o << " #" << t;
            Bitboard expected;
            for (const ref::Cell& x : shape)
                expected.set(21 * (dy + static_cast<unsigned>(x.r)) + dx + static_cast<unsigned>(x.c));
            ASSERT_EQ(pairs[t].second, expected) << o << " #" << t;
            // Bit 20 of each 21-bit row is no board column, and a shape running over the right
            // edge would set it.
            ASSERT_EQ(pairs[t].second.without(PLAYABLE).count(), 0U) << o << " #" << t;
        }
        total += pairs.size();
    }
    EXPECT_EQ(total, 30433U);
}

TEST(PiecePlacements, Anchors) {
    const std::vector<Piece> list = generate();
    const auto i1 = list[0].build_translations();
    ASSERT_EQ(i1.size(), 400U);
    EXPECT_EQ(i1[0].first, 0U);
    EXPECT_EQ(i1[0].second, board_of({0}));
    EXPECT_EQ(i1[1].first, 1U);
    EXPECT_EQ(i1[1].second, board_of({1}));
    EXPECT_EQ(i1[20].first, 20U);
    EXPECT_EQ(i1[20].second, board_of({21}));
    EXPECT_EQ(i1[399].first, 399U);
    EXPECT_EQ(i1[399].second, board_of({418}));

    const auto i2 = list[1].build_translations();
    ASSERT_EQ(i2.size(), 380U);
    EXPECT_EQ(i2[18].first, 18U);
    EXPECT_EQ(i2[19].first, 20U);  // column 19 does not fit a horizontal domino
    EXPECT_TRUE(std::none_of(i2.begin(), i2.end(), [](const auto& p) { return p.first % 20 == 19; }));

    const auto i5 = list[90].build_translations();
    ASSERT_EQ(i5.size(), 320U);
    EXPECT_EQ(i5.front().first, 0U);
    EXPECT_EQ(i5.front().second, board_of({0, 21, 42, 63, 84}));
    EXPECT_EQ(i5.back().first, 319U);
    // The last anchor is row 15, column 19: index 15 * 20 + 19 = 319, first cell 21 * 15 + 19 =
    // 334, then 21 more for each row down to 418.
    EXPECT_EQ(i5.back().second, board_of({334, 355, 376, 397, 418}));

    EXPECT_EQ(list[69].build_translations().front().second, board_of({0, 2, 21, 22, 23}));
}

TEST(PiecePlacements, CountsPerKind) {
    // An orientation h high and w wide fits in (21 - h) * (21 - w) places, summed over the kind's
    // variants. L4 has eight variants of 2 by 3 or 3 by 2, so 8 * 19 * 18 = 2736.
    const std::vector<std::pair<PieceType, std::size_t>> counts = {
        {PieceType::I1, 400},  {PieceType::I2, 760},  {PieceType::V3, 1444}, {PieceType::I3, 720},
        {PieceType::T4, 1368}, {PieceType::O, 361},   {PieceType::L4, 2736}, {PieceType::I4, 680},
        {PieceType::Z4, 1368}, {PieceType::F, 2592},  {PieceType::X, 324},   {PieceType::P, 2736},
        {PieceType::W, 1296},  {PieceType::Z5, 1296}, {PieceType::Y, 2584},  {PieceType::L5, 2584},
        {PieceType::U, 1368},  {PieceType::T5, 1296}, {PieceType::V5, 1296}, {PieceType::N, 2584},
        {PieceType::I5, 640},
    };
    std::map<PieceType, std::size_t> seen;
    for (const Piece& p : generate()) seen[p.kind] += p.build_translations().size();
    // Indexing the map with a kind that was never generated adds a zero, so a missing kind fails
    // its count here.
    for (const auto& [kind, n] : counts) EXPECT_EQ(seen[kind], n) << kind;
}

TEST(PiecePlacements, ShapesThatDoNotFitAreInternalErrors) {
    const Row one{std::nullopt, 0, 1};
    const Piece too_tall{{one}, 0, 20, 19, PieceType::I1};
    // The message gives column before row: one row too far down reads (0,20), one column too far
    // right reads (20,0).
    EXPECT_EQ(internal_error_text([&] { return too_tall.build_translations(); }),
              "Invalid translation of (0,0) to (0,20)");
    const Piece too_wide{{one}, 0, 19, 20, PieceType::I1};
    EXPECT_EQ(internal_error_text([&] { return too_wide.build_translations(); }),
              "Invalid translation of (0,0) to (20,0)");
    // Here the anchor limits are in range and the row itself is at fault: two cells from column 19
    // reach column 20. The wording of the error is left open, only that one is raised.
    const Piece row_too_long{{Row{std::nullopt, 19, 2}}, 0, 19, 0, PieceType::I2};
    EXPECT_NE(internal_error_text([&] { return row_too_long.build_translations(); }), "<no InternalError>");
    const Piece gap_too_far{{Row{std::size_t{21}, 0, 2}}, 0, 19, 18, PieceType::I2};
    EXPECT_NE(internal_error_text([&] { return gap_too_far.build_translations(); }), "<no InternalError>");
}

}  // namespace
}  // namespace tessly
