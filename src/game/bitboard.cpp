#include "bitboard.hpp"

#include <string>

#include "errors.hpp"

namespace tessly {

namespace detail {

void set_out_of_range(unsigned p) {
    throw InternalError("Bitboard position " + std::to_string(p) + " out of range [0, 511]");
}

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

// Image byte b holds the eight positions starting at 128 * (3 - b / 16) + 8 * (b % 16),
// which in the eight 64-bit words is byte (b % 8) of word 2 * (3 - b / 16) + (b % 16) / 8.
std::array<std::uint8_t, IMAGE_BYTES> Bitboard::to_image() const {
    std::array<std::uint8_t, IMAGE_BYTES> image{};
    for (std::size_t b = 0; b < IMAGE_BYTES; ++b) {
        const std::size_t word = 2 * (3 - b / 16) + (b % 16) / 8;
        image[b] = static_cast<std::uint8_t>(words[word] >> (8 * (b % 8)));
    }
    return image;
}

Bitboard Bitboard::from_image(const std::uint8_t* image) {
    Bitboard board;
    for (std::size_t b = 0; b < IMAGE_BYTES; ++b) {
        const std::size_t word = 2 * (3 - b / 16) + (b % 16) / 8;
        board.words[word] |= std::uint64_t{image[b]} << (8 * (b % 8));
    }
    return board;
}

}  // namespace tessly
