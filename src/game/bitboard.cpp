/*
 * Raises the bitboard's range errors and turns boards into bytes and back. The header's constexpr
 * checks call the throwing functions, so a failed check is a compile error in constant evaluation
 * and an InternalError at run time. Cell bytes come from a table built at compile time, while the
 * two image conversions share one byte-to-word mapping and undo each other.
 */
#include "bitboard.hpp"

#include <cstring>
#include <string>

#include "errors.hpp"

namespace tessly {

namespace detail {

void set_out_of_range(unsigned p) {
    throw InternalError("Bitboard position " + std::to_string(p) + " out of range [0, 511]");
}

// Tighter than the limit of set: positions 420..511 can be stored but not read through get.
void get_out_of_range(unsigned p) {
    throw InternalError("Bitboard index " + std::to_string(p) + " out of range [0, 419]");
}

void invalid_translation(unsigned dx, unsigned dy) {
    throw InternalError("Invalid translation of (0,0) to (" + std::to_string(dx) + "," + std::to_string(dy) + ")");
}

void permute_out_of_range(unsigned p) {
    throw InternalError("Bitboard index " + std::to_string(p) + " out of range of the 420-entry cell table");
}

}  // namespace detail

namespace {

// Byte value v as eight 0/1 bytes, bit 0 first.
constexpr auto BYTE_BITS = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned b = 0; b < 8; ++b) t[v][b] = static_cast<std::uint8_t>((v >> b) & 1U);
    }
    return t;
}();

}  // namespace

void Bitboard::write_cell_bytes(std::uint8_t* out) const {
    for (unsigned row = 0; row < BOARD_SIZE; ++row, out += BOARD_SIZE) {
        const std::uint64_t bits = bits_at(ROW_STRIDE * row);
        std::memcpy(out, BYTE_BITS[bits & 0xFF].data(), 8);
        std::memcpy(out + 8, BYTE_BITS[(bits >> 8) & 0xFF].data(), 8);
        // Four bytes cover columns 16..19 and leave out bit 20, the guard column.
        std::memcpy(out + 16, BYTE_BITS[(bits >> 16) & 0xFF].data(), 4);
    }
}

// Image byte b holds the eight positions starting at 128 * (3 - b / 16) + 8 * (b % 16),
// which in the eight 64-bit words is byte (b % 8) of word 2 * (3 - b / 16) + (b % 16) / 8.
std::array<std::uint8_t, IMAGE_BYTES> Bitboard::to_image() const {
    std::array<std::uint8_t, IMAGE_BYTES> image{};
    for (std::size_t b = 0; b < IMAGE_BYTES; ++b) {
        // For b = 16 this gives word 4, byte 0: positions 256..263.
        const std::size_t word = 2 * (3 - b / 16) + (b % 16) / 8;
        image[b] = static_cast<std::uint8_t>(words[word] >> (8 * (b % 8)));
    }
    return image;
}

Bitboard Bitboard::from_image(const std::uint8_t* image) {
    Bitboard board;
    for (std::size_t b = 0; b < IMAGE_BYTES; ++b) {
        const std::size_t word = 2 * (3 - b / 16) + (b % 16) / 8;
        // OR is enough, as the words start at zero and each image byte has its own place.
        board.words[word] |= std::uint64_t{image[b]} << (8 * (b % 8));
    }
    return board;
}

}  // namespace tessly
