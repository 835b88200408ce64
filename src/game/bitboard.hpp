// A set of board cells held as 512 bits. Cell number = 21 * row + column, rows 0..19
// top to bottom, columns 0..20 left to right; column 20 is a guard column that never
// holds a cell, so moving a whole board by one column, row or diagonal is one shift
// followed by an intersection with PLAYABLE.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

namespace tessly {

inline constexpr unsigned BOARD_SIZE = 20;   // rows and playable columns
inline constexpr unsigned ROW_STRIDE = 21;   // positions per row, guard column included
inline constexpr unsigned CELL_COUNT = 420;  // positions 0..419 lie on the 20 x 21 grid
inline constexpr unsigned BIT_COUNT = 512;
inline constexpr std::size_t IMAGE_BYTES = 64;

using CellTable = std::array<std::uint16_t, CELL_COUNT>;

namespace detail {
[[noreturn]] void set_out_of_range(unsigned p);
[[noreturn]] void get_out_of_range(unsigned p);
[[noreturn]] void invalid_translation(unsigned dx, unsigned dy);
[[noreturn]] void permute_out_of_range(unsigned p);
}  // namespace detail

// The number of set bits of one word, without the library call that std::popcount is
// where the target has no population-count instruction (a portable x86-64 build).
constexpr unsigned ones_in(std::uint64_t w) {
    w -= (w >> 1) & 0x5555555555555555ULL;
    w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((w * 0x0101010101010101ULL) >> 56);
}

// The number of set bits in the words. Bits are summed per byte first, then per 16-bit
// lane, and the lanes added by one multiplication: a portable x86-64 build has no popcount
// instruction, and std::popcount is then a library call per word, which costs more.
template <std::size_t N>
constexpr unsigned count_ones(const std::array<std::uint64_t, N>& words) {
    static_assert(N * 8 <= 255, "the per-byte sums must fit a byte");
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    std::uint64_t bytes = 0;
    for (std::uint64_t w : words) {
        w -= (w >> 1) & (0x55 * ones);
        w = (w & (0x33 * ones)) + ((w >> 2) & (0x33 * ones));
        bytes += (w + (w >> 4)) & (0x0F * ones);
    }
    // Byte pairs into 16-bit lanes, whose sum (at most 64 * N) fits 16 bits.
    constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FFULL;
    const std::uint64_t lanes = (bytes & low_bytes) + ((bytes >> 8) & low_bytes);
    return static_cast<unsigned>((lanes * 0x0001000100010001ULL) >> 48);
}

struct Bitboard {
    // words[i] holds positions 64 * i .. 64 * i + 63, position p at bit p % 64, so the
    // whole array reads as one little-endian 512-bit number whose bit p is position p.
    std::array<std::uint64_t, 8> words{};

    static constexpr Bitboard single(unsigned p) {
        Bitboard b;
        b.set(p);
        return b;
    }

    // Positions 420..511 are accepted here; only 512 and above are an error.
    constexpr void set(unsigned p) {
        if (p >= BIT_COUNT) detail::set_out_of_range(p);
        words[p / 64] |= std::uint64_t{1} << (p % 64);
    }

    constexpr bool get(unsigned p) const {
        if (p >= CELL_COUNT) detail::get_out_of_range(p);
        return (words[p / 64] >> (p % 64)) & 1U;
    }

    friend constexpr Bitboard operator|(const Bitboard& a, const Bitboard& b) {
        Bitboard r;
        for (std::size_t i = 0; i < 8; ++i) r.words[i] = a.words[i] | b.words[i];
        return r;
    }
    friend constexpr Bitboard operator&(const Bitboard& a, const Bitboard& b) {
        Bitboard r;
        for (std::size_t i = 0; i < 8; ++i) r.words[i] = a.words[i] & b.words[i];
        return r;
    }
    friend constexpr Bitboard operator~(const Bitboard& a) {
        Bitboard r;
        for (std::size_t i = 0; i < 8; ++i) r.words[i] = ~a.words[i];
        return r;
    }
    constexpr Bitboard& operator|=(const Bitboard& b) { return *this = *this | b; }
    constexpr Bitboard& operator&=(const Bitboard& b) { return *this = *this & b; }
    friend constexpr bool operator==(const Bitboard&, const Bitboard&) = default;

    // a minus b.
    constexpr Bitboard without(const Bitboard& b) const {
        Bitboard r;
        for (std::size_t i = 0; i < 8; ++i) r.words[i] = words[i] & ~b.words[i];
        return r;
    }

    // Every position p moves to p + n (0 <= n < 512); positions past 511 are dropped.
    constexpr Bitboard shifted_up(unsigned n) const {
        const unsigned w = n / 64, b = n % 64;
        Bitboard r;
        for (std::size_t i = 8; i-- > w;) {
            const std::uint64_t lo = words[i - w];
            // A zero remainder must not shift the lower word by 64, which is undefined.
            const std::uint64_t carry = (b != 0 && i > w) ? words[i - w - 1] >> (64 - b) : 0;
            r.words[i] = (lo << b) | carry;
        }
        return r;
    }

    // Every position p moves to p - n (0 <= n < 512); positions below 0 are dropped.
    constexpr Bitboard shifted_down(unsigned n) const {
        const unsigned w = n / 64, b = n % 64;
        Bitboard r;
        for (std::size_t i = 0; i + w < 8; ++i) {
            const std::uint64_t hi = words[i + w];
            const std::uint64_t carry = (b != 0 && i + w + 1 < 8) ? words[i + w + 1] << (64 - b) : 0;
            r.words[i] = (hi >> b) | carry;
        }
        return r;
    }

    // The board moved one position along each edge direction, and the four moves together:
    // not clipped, so a move off a row's end lands in a guard column or the next row.
    constexpr Bitboard edge_shifts() const {
        return shifted_up(1) | shifted_down(1) | shifted_up(ROW_STRIDE) | shifted_down(ROW_STRIDE);
    }

    // The same for the four diagonal directions.
    constexpr Bitboard corner_shifts() const {
        return shifted_up(ROW_STRIDE - 1) | shifted_up(ROW_STRIDE + 1) | shifted_down(ROW_STRIDE - 1) |
               shifted_down(ROW_STRIDE + 1);
    }

    // The board moved dy rows down and dx columns right. Not clipped: the caller keeps
    // the moved cells on the board.
    constexpr Bitboard translate(unsigned dx, unsigned dy) const {
        if (dx > BOARD_SIZE - 1 || dy > BOARD_SIZE - 1) detail::invalid_translation(dx, dy);
        return shifted_up(ROW_STRIDE * dy + dx);
    }

    // True when none of positions 0..419 is set; positions 420..511 are ignored.
    constexpr bool is_empty() const {
        std::uint64_t any = words[6] & ((std::uint64_t{1} << (CELL_COUNT - 384)) - 1);
        for (std::size_t i = 0; i < 6; ++i) any |= words[i];
        return any == 0;
    }

    constexpr bool intersects(const Bitboard& b) const { return !(*this & b).is_empty(); }

    // Number of set positions, all 512 counted.
    constexpr unsigned count() const { return count_ones(words); }

    // Calls f(p) for every set position p in ascending order, 420..511 included.
    template <class F>
    constexpr void for_each_one(F&& f) const {
        for (unsigned i = 0; i < 8; ++i) {
            for (std::uint64_t w = words[i]; w != 0; w &= w - 1) {
                f(64 * i + static_cast<unsigned>(std::countr_zero(w)));
            }
        }
    }

    // The set positions in ascending order, as an input range over a copy of the board.
    class Ones {
    public:
        class iterator {
        public:
            using value_type = unsigned;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::input_iterator_tag;

            constexpr iterator() = default;
            constexpr explicit iterator(const std::array<std::uint64_t, 8>& words) : words_(words) { settle(); }
            constexpr unsigned operator*() const {
                return 64 * index_ + static_cast<unsigned>(std::countr_zero(words_[index_]));
            }
            constexpr iterator& operator++() {
                words_[index_] &= words_[index_] - 1;
                settle();
                return *this;
            }
            constexpr void operator++(int) { ++*this; }
            friend constexpr bool operator==(const iterator& it, std::default_sentinel_t) { return it.index_ == 8; }

        private:
            constexpr void settle() {
                while (index_ < 8 && words_[index_] == 0) ++index_;
            }
            std::array<std::uint64_t, 8> words_{};
            unsigned index_ = 0;
        };

        constexpr explicit Ones(const std::array<std::uint64_t, 8>& words) : words_(words) {}
        constexpr iterator begin() const { return iterator(words_); }
        constexpr std::default_sentinel_t end() const { return {}; }

    private:
        std::array<std::uint64_t, 8> words_;
    };

    constexpr Ones ones() const { return Ones(words); }

    // The board with every set position p carried to table[p].
    constexpr Bitboard permute(const CellTable& table) const {
        Bitboard r;
        for_each_one([&](unsigned p) {
            if (p >= CELL_COUNT) detail::permute_out_of_range(p);
            r.set(table[p]);
        });
        return r;
    }

    // The 64 positions from p on (p < 512) as one number, position p at bit 0; positions
    // past 511 read as clear.
    constexpr std::uint64_t bits_at(unsigned p) const {
        const unsigned w = p / 64, s = p % 64;
        std::uint64_t v = words[w] >> s;
        if (s != 0 && w + 1 < 8) v |= words[w + 1] << (64 - s);
        return v;
    }

    // The 400 playable cells as 0/1 bytes, row by row (byte 20 * row + column). Guard
    // positions and those past the board are not read.
    void write_cell_bytes(std::uint8_t* out) const;

    // The 64-byte image: the four 128-bit groups from the highest positions (384..511)
    // to the lowest (0..127), each least significant byte first.
    std::array<std::uint8_t, IMAGE_BYTES> to_image() const;
    static Bitboard from_image(const std::uint8_t* image);
};

static_assert(sizeof(Bitboard) == 64 && std::is_trivially_copyable_v<Bitboard>);

// Exactly the 400 playable cells.
inline constexpr Bitboard PLAYABLE = [] {
    Bitboard b;
    for (unsigned p = 0; p < CELL_COUNT; ++p) {
        if (p % ROW_STRIDE != BOARD_SIZE) b.set(p);
    }
    return b;
}();

constexpr unsigned cell_of(unsigned row, unsigned column) { return ROW_STRIDE * row + column; }

struct BitboardHash {
    std::size_t operator()(const Bitboard& b) const noexcept {
        std::uint64_t h = 0;
        for (std::uint64_t w : b.words) h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
        // Fold the high bits down: the products' low bits see only the words' low bits.
        h ^= h >> 32;
        h *= 0xFF51AFD7ED558CCDULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

}  // namespace tessly
