// The 21 piece kinds, their 91 oriented shapes and every position of a shape on the
// empty board. A kind has a catalogue index 0..20 (its bit in an agent's remaining
// mask) and a one-byte code, its stored form; the two are never interchangeable.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "bitboard.hpp"

namespace tessly {

// The enumerator values are the kinds' one-byte codes.
// clang-format off: laid out as a table
enum class PieceType : std::uint8_t {
    I1 = 1, I2 = 2, V3 = 3, I3 = 9, T4 = 10, O = 16, L4 = 22, I4 = 28, Z4 = 34,
    F = 35, X = 41, P = 47, W = 53, Z5 = 59, Y = 65, L5 = 71, U = 77, T5 = 83,
    V5 = 89, N = 95, I5 = 101,
};
// clang-format on

inline constexpr unsigned PIECE_KINDS = 21;
inline constexpr std::uint32_t ALL_PIECES = (1U << PIECE_KINDS) - 1;  // 0x1FFFFF
inline constexpr unsigned TOTAL_CELLS = 89;

// Kinds in catalogue order, with their names and sizes.
// clang-format off: laid out as a table
inline constexpr std::array<PieceType, PIECE_KINDS> PIECE_TYPES = {
    PieceType::I1, PieceType::I2, PieceType::V3, PieceType::I3, PieceType::T4, PieceType::O,
    PieceType::L4, PieceType::I4, PieceType::Z4, PieceType::F,  PieceType::X,  PieceType::P,
    PieceType::W,  PieceType::Z5, PieceType::Y,  PieceType::L5, PieceType::U,  PieceType::T5,
    PieceType::V5, PieceType::N,  PieceType::I5,
};
inline constexpr std::array<std::string_view, PIECE_KINDS> PIECE_NAMES = {
    "I1", "I2", "V3", "I3", "T4", "O", "L4", "I4", "Z4", "F", "X",
    "P",  "W",  "Z5", "Y",  "L5", "U", "T5", "V5", "N",  "I5",
};
// clang-format on
inline constexpr std::array<std::uint8_t, PIECE_KINDS> PIECE_SIZES = {
    1, 2, 3, 3, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
};

namespace detail {
// Catalogue index by code, 0xFF where a code names no kind.
inline constexpr auto INDEX_BY_CODE = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xFF);
    for (unsigned i = 0; i < PIECE_KINDS; ++i)
        t[static_cast<std::uint8_t>(PIECE_TYPES[i])] = static_cast<std::uint8_t>(i);
    return t;
}();
}  // namespace detail

constexpr std::uint8_t piece_code(PieceType t) { return static_cast<std::uint8_t>(t); }
constexpr unsigned piece_index(PieceType t) { return detail::INDEX_BY_CODE[piece_code(t)]; }
constexpr PieceType piece_from_index(unsigned index) { return PIECE_TYPES[index]; }
constexpr std::optional<PieceType> piece_from_code(std::uint8_t code) {
    if (detail::INDEX_BY_CODE[code] == 0xFF) return std::nullopt;
    return static_cast<PieceType>(code);
}
constexpr unsigned piece_size(PieceType t) { return PIECE_SIZES[piece_index(t)]; }
constexpr std::string_view piece_name(PieceType t) { return PIECE_NAMES[piece_index(t)]; }

inline std::ostream& operator<<(std::ostream& os, PieceType t) { return os << piece_name(t); }

// One row of an oriented shape: offset empty columns, then length filled ones; a gap,
// when present, inserts one empty column at that position (the open row of U).
struct Row {
    std::optional<std::size_t> gap;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// One oriented shape of the catalogue. Its position in generate()'s list is its
// orientation number.
struct Piece {
    std::vector<Row> rows;
    std::uint32_t variant = 0;
    std::size_t max_row = 0;  // 20 - height: the largest row offset at which it fits
    std::size_t max_col = 0;  // 20 - width
    PieceType kind = PieceType::I1;

    // Every placement on the empty board as (anchor row * 20 + anchor column, cells),
    // rows top to bottom and columns left to right within a row.
    std::vector<std::pair<std::size_t, Bitboard>> build_translations() const;

    // Ordered by kind code, then variant; nothing else takes part.
    friend constexpr std::weak_ordering operator<=>(const Piece& a, const Piece& b) {
        if (auto c = piece_code(a.kind) <=> piece_code(b.kind); c != 0) return c;
        return a.variant <=> b.variant;
    }
};

inline constexpr unsigned ORIENTATIONS = 91;

// The 91 oriented shapes in orientation-number order.
std::vector<Piece> generate();

}  // namespace tessly
