#include "observation_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TESSLY_HAS_STREAMING_STORES 1
#endif

namespace tessly {

// The byte tables below are words stored as they are: bit b of a value becomes byte b in
// memory only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

// The number of bytes from a field's first entry to one past its last, which must fit
// in its span; a span too small is a bug in the caller's layout, not bad input.
std::size_t footprint(const FieldSpan& f, std::size_t items, const char* name) {
    std::size_t extent = (NUM_AGENTS - 1) * f.agent_stride + (items - 1) * f.item_stride + 1;
    if (f.repeat_stride != 0) extent += (GRID_CELLS - 1) * f.repeat_stride;
    if (extent > f.bytes.size()) {
        throw InternalError(std::string("Observation field ") + name + " needs " + std::to_string(extent) +
                            " bytes, its span has " + std::to_string(f.bytes.size()));
    }
    return extent;
}

void write_boards(const std::array<Bitboard, NUM_AGENTS>& boards, const FieldSpan& f, const char* name) {
    if (f.bytes.empty()) return;
    footprint(f, GRID_CELLS, name);
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        if (boards[j].without(PLAYABLE) != Bitboard{}) {
            throw InternalError("Observed board of agent " + std::to_string(j) + " holds a cell off the board");
        }
    }
    std::uint8_t* out = f.bytes.data();
    if (f.item_stride == 1 && f.agent_stride >= GRID_CELLS) {
        for (unsigned j = 0; j < NUM_AGENTS; ++j) boards[j].write_cell_bytes(out + j * f.agent_stride);
        return;
    }
    // Any other layout: the boards are sparse, so clear every entry and then set the few
    // cells that are on. Channels last, a cell's four agent bytes are adjacent.
    constexpr std::array<std::uint8_t, NUM_AGENTS> zeros{};
    for (std::size_t cell = 0; cell < GRID_CELLS; ++cell) {
        std::uint8_t* at = out + cell * f.item_stride;
        if (f.agent_stride == 1) {
            std::memcpy(at, zeros.data(), NUM_AGENTS);
        } else {
            for (unsigned j = 0; j < NUM_AGENTS; ++j) at[j * f.agent_stride] = 0;
        }
    }
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        boards[j].for_each_one([&](unsigned p) { out[(p - p / ROW_STRIDE) * f.item_stride + j * f.agent_stride] = 1; });
    }
}

// A field of agents x items flags, written once or repeated over the cells.
template <std::size_t Items>
void write_flags(const std::array<std::array<std::uint8_t, Items>, NUM_AGENTS>& values, const FieldSpan& f,
                 const char* name) {
    if (f.bytes.empty()) return;
    footprint(f, Items, name);
    const bool contiguous = f.item_stride == 1 && f.agent_stride == Items;
    const std::size_t copies = f.repeat_stride == 0 ? 1 : GRID_CELLS;
    for (std::size_t r = 0; r < copies; ++r) {
        std::uint8_t* out = f.bytes.data() + r * f.repeat_stride;
        if (contiguous) {
            std::memcpy(out, values.data(), NUM_AGENTS * Items);
            continue;
        }
        for (unsigned j = 0; j < NUM_AGENTS; ++j) {
            for (std::size_t i = 0; i < Items; ++i) out[j * f.agent_stride + i * f.item_stride] = values[j][i];
        }
    }
}

// Bits 0..7 of an index spread to bits 0, 4, ..., 28: one nibble per cell.
constexpr auto NIBBLE_SPREAD = [] {
    std::array<std::uint32_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned b = 0; b < 8; ++b) t[v] |= ((v >> b) & 1U) << (4 * b);
    }
    return t;
}();

// Bit b of a byte as byte b of a word, in memory order: eight 0/1 entries at once (mask
// entries, or a cell's four cells bytes and four corners bytes).
constexpr auto BYTE_SPREAD = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned b = 0; b < 8; ++b) t[v] |= std::uint64_t{(v >> b) & 1U} << (8 * b);
    }
    return t;
}();

// The four boards' bits of one board row, interleaved: nibble c holds column c, bit j
// from boards[j]. Columns 0..15 in lo, 16..19 in hi.
struct RowNibbles {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
};

RowNibbles row_nibbles(const std::array<Bitboard, NUM_AGENTS>& boards, unsigned row) {
    RowNibbles out;
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        const std::uint64_t bits = boards[j].bits_at(ROW_STRIDE * row);
        out.lo |= (std::uint64_t{NIBBLE_SPREAD[bits & 0xFF]} | std::uint64_t{NIBBLE_SPREAD[(bits >> 8) & 0xFF]} << 32)
                  << j;
        out.hi |= std::uint64_t{NIBBLE_SPREAD[(bits >> 16) & 0xF]} << j;
    }
    return out;
}

void check_on_board(const std::array<Bitboard, NUM_AGENTS>& boards, const char* name) {
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        if (boards[j].without(PLAYABLE) != Bitboard{}) {
            throw InternalError(std::string("Observed ") + name + " board of agent " + std::to_string(j) +
                                " holds a cell off the board");
        }
    }
}

// Copies n bytes to out. Streaming, the 16-byte-aligned middle goes in non-temporal
// stores (the unaligned ends in ordinary ones); the caller fences once it is done.
void copy_out(std::uint8_t* out, const std::uint8_t* from, std::size_t n, Stores stores) {
#ifdef TESSLY_HAS_STREAMING_STORES
    if (stores == Stores::Streaming && n >= 64) {
        const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
        std::memcpy(out, from, head);
        std::size_t i = head;
        for (; i + 64 <= n; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        }
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), v);
        }
        std::memcpy(out + i, from + i, n - i);
        return;
    }
#else
    static_cast<void>(stores);
#endif
    std::memcpy(out, from, n);
}

// Makes the streaming stores so far visible before anything the thread stores after them
// (the worker pool's signal that a block is done).
void fence_streaming(Stores stores) {
#ifdef TESSLY_HAS_STREAMING_STORES
    if (stores == Stores::Streaming) _mm_sfence();
#else
    static_cast<void>(stores);
#endif
}

// The constant planes of the full tensor, the same for every cell: whether agent j holds
// piece p at 21 j + p, whether it is done at 84 + j.
std::array<std::uint8_t, FULL_CHANNELS - PIECES_CHANNEL> constant_planes(const AgentView& view) {
    std::array<std::uint8_t, FULL_CHANNELS - PIECES_CHANNEL> planes{};
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        for (unsigned p = 0; p < PIECE_KINDS; ++p) {
            planes[PIECE_KINDS * j + p] = static_cast<std::uint8_t>((view.remaining[j] >> p) & 1U);
        }
        planes[PIECE_BYTES + j] = view.done[j] ? 1 : 0;
    }
    return planes;
}

// The channels-last tensor of Channels bytes per cell, a board row at a time: each
// cell's twelve board bytes go straight from the spread table to row_at(r), eight from its
// cells and corners nibbles together and four from its blocked one; then done_row(r) is
// called. With Constants, the constant planes after them are copied into every cell too;
// without, row_at(r) already holds them.
template <std::size_t Channels, bool Constants, class RowAt, class DoneRow>
void write_tensor_of(const AgentView& view, RowAt&& row_at, DoneRow&& done_row) {
    constexpr bool copy_planes = Constants && Channels != COMPACT_CHANNELS;
    std::array<std::uint8_t, FULL_CHANNELS - PIECES_CHANNEL> planes{};
    if constexpr (copy_planes) planes = constant_planes(view);
    // One cell from the low nibbles of its three groups.
    auto put_cell = [&](std::uint8_t* at, std::uint64_t cells, std::uint64_t corners, std::uint64_t blocked) {
        const std::uint64_t first = BYTE_SPREAD[(cells & 0xF) | (corners & 0xF) << 4];
        const auto last = static_cast<std::uint32_t>(BYTE_SPREAD[blocked & 0xF]);
        std::memcpy(at, &first, 2 * NUM_AGENTS);
        std::memcpy(at + 2 * NUM_AGENTS, &last, NUM_AGENTS);
        if constexpr (copy_planes) std::memcpy(at + PIECES_CHANNEL, planes.data(), planes.size());
    };
    for (unsigned r = 0; r < BOARD_SIZE; ++r) {
        const RowNibbles cells = row_nibbles(view.cells, r), corners = row_nibbles(view.corners, r),
                         blocked = row_nibbles(view.blocked, r);
        std::uint8_t* out = row_at(r);
        for (unsigned c = 0; c < 16; ++c, out += Channels) {
            put_cell(out, cells.lo >> (4 * c), corners.lo >> (4 * c), blocked.lo >> (4 * c));
        }
        for (unsigned c = 0; c < BOARD_SIZE - 16; ++c, out += Channels) {
            put_cell(out, cells.hi >> (4 * c), corners.hi >> (4 * c), blocked.hi >> (4 * c));
        }
        done_row(r);
    }
}

// Checks the tensor's span and the view's boards, then calls write(Channels) with the
// tensor's width as a constant; nothing when the span is empty.
template <class Write>
void with_tensor(const AgentView& view, std::span<std::uint8_t> tensor, std::size_t channels, Write&& write) {
    if (tensor.empty()) return;
    if ((channels != FULL_CHANNELS && channels != COMPACT_CHANNELS) || tensor.size() != GRID_CELLS * channels) {
        throw InternalError("Observation tensor of " + std::to_string(tensor.size()) + " bytes and " +
                            std::to_string(channels) + " channels");
    }
    check_on_board(view.cells, "cells");
    check_on_board(view.corners, "corners");
    check_on_board(view.blocked, "blocked");
    if (channels == FULL_CHANNELS) {
        write(std::integral_constant<std::size_t, FULL_CHANNELS>{});
    } else {
        write(std::integral_constant<std::size_t, COMPACT_CHANNELS>{});
    }
}

void write_tensor(const AgentView& view, std::span<std::uint8_t> tensor, std::size_t channels) {
    with_tensor(view, tensor, channels, [&](auto width) {
        constexpr std::size_t row_bytes = BOARD_SIZE * decltype(width)::value;
        write_tensor_of<decltype(width)::value, true>(
            view, [&](unsigned r) { return tensor.data() + r * row_bytes; }, [](unsigned) {});
    });
}

// Each board row composed in one of the scratch's two rows and streamed out from there
// while the next is composed in the other, so that the wide loads copying a row out read
// stores made a row earlier: right after its last small stores they would stall. The
// constant planes are stored in both rows once, and each row then gets only its cells'
// board bytes.
void stream_tensor(const AgentView& view, std::span<std::uint8_t> tensor, std::size_t channels,
                   std::span<std::uint8_t> rows) {
    constexpr Stores stores = Stores::Streaming;
    with_tensor(view, tensor, channels, [&](auto width) {
        constexpr std::size_t channels_of = decltype(width)::value, row_bytes = BOARD_SIZE * channels_of;
        if constexpr (channels_of != COMPACT_CHANNELS) {
            const auto planes = constant_planes(view);
            for (std::size_t cell = 0; cell < 2 * BOARD_SIZE; ++cell) {
                std::memcpy(rows.data() + cell * channels_of + PIECES_CHANNEL, planes.data(), planes.size());
            }
        }
        auto row_of = [&](unsigned r) { return rows.data() + (r % 2) * row_bytes; };
        auto put_row = [&](unsigned r) { copy_out(tensor.data() + r * row_bytes, row_of(r), row_bytes, stores); };
        write_tensor_of<channels_of, false>(view, row_of, [&](unsigned r) {
            if (r > 0) put_row(r - 1);
            if (r == BOARD_SIZE - 1) put_row(r);
        });
    });
}

// Calls set(g) for the mask index g of every legal action of masks and remaining.
template <class Set>
void for_each_mask_entry(const ActionSet& set, const Masks& masks, std::uint32_t remaining, Set&& set_entry) {
    for_each_legal(set, masks, remaining, [&](ActionId id) {
        if (id >= set.grid_indices.size()) set.action(id);  // throws: outside the table
        const std::uint32_t g = set.grid_indices[id];
        if (g >= NUM_ACTIONS) throw InternalError("Action index " + std::to_string(g) + " outside the mask");
        set_entry(g);
        return true;
    });
}

template <class Set>
void for_each_mask_entry(const ActionSet& set, const AgentView& view, Set&& set_entry) {
    for_each_mask_entry(set, Masks{view.blocked[0], view.corners[0]}, view.remaining[0], std::forward<Set>(set_entry));
}

// The set bits of the mask words in ascending order into out, then one -1 where there is
// room for it (the entries after it are left as they were: a list costs its length, not
// the span's); the count is returned. The whole list is counted first, so that a list
// that does not fit leaves out as it was.
template <std::size_t Words>
std::size_t store_legal_list(const std::array<std::uint64_t, Words>& bits, std::span<std::int32_t> out) {
    std::size_t count = 0;
    for (const std::uint64_t word : bits) count += ones_in(word);
    if (count > out.size()) {
        throw PreconditionError("The position has " + std::to_string(count) +
                                " legal actions, more than the legal-action list's capacity of " +
                                std::to_string(out.size()));
    }
    std::int32_t* at = out.data();
    for (std::size_t w = 0; w < Words; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            *at++ = static_cast<std::int32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(word)));
        }
    }
    if (count < out.size()) *at = -1;
    return count;
}

void check_mask_span(std::span<std::uint8_t> mask) {
    if (mask.size() != NUM_ACTIONS) {
        throw InternalError("Action mask span has " + std::to_string(mask.size()) + " bytes, not 36400");
    }
}

void write_mask(const ActionSet& set, const AgentView& view, std::span<std::uint8_t> mask) {
    if (mask.empty()) return;
    check_mask_span(mask);
    std::memset(mask.data(), 0, mask.size());
    for_each_mask_entry(set, view, [&](std::uint32_t g) { mask[g] = 1; });
}

// Sixteen mask entries from bits 0..15 of bits, as bytes; 0 in every byte most of the time.
std::array<std::uint64_t, 2> spread16(std::uint64_t bits) {
    return {BYTE_SPREAD[bits & 0xFF], BYTE_SPREAD[(bits >> 8) & 0xFF]};
}

#ifdef TESSLY_HAS_STREAMING_STORES
// The NUM_ACTIONS mask bytes of bits, in order, sixteen at a time, in streaming or in
// ordinary stores: a template argument, so that the loop tests nothing but the words.
template <bool Stream, std::size_t Words>
void store_mask_as(const std::array<std::uint64_t, Words>& bits, std::uint8_t* out) {
    constexpr std::size_t whole = NUM_ACTIONS / 64;  // words whose 64 entries are all in the mask
    auto put = [](std::uint8_t* to, __m128i v) {
        if constexpr (Stream) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), v);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
        }
    };
    auto put16 = [&](std::uint8_t* to, std::uint64_t word) {
        const std::array<std::uint64_t, 2> half = spread16(word);
        put(to, _mm_set_epi64x(static_cast<long long>(half[1]), static_cast<long long>(half[0])));
    };
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t w = 0; w < whole; ++w, out += 64) {
        const std::uint64_t word = bits[w];
        if (word == 0) {
            for (unsigned q = 0; q < 4; ++q) put(out + 16 * q, zero);
        } else {
            for (unsigned q = 0; q < 4; ++q) put16(out + 16 * q, word >> (16 * q));
        }
    }
    for (unsigned q = 0; q < (NUM_ACTIONS % 64) / 16; ++q) put16(out + 16 * q, bits[whole] >> (16 * q));
}
#endif

// The mask bytes of bits: streaming stores when asked for and out is 16-byte aligned (as
// rows of numpy's arrays are), else ordinary ones.
template <std::size_t Words>
void store_mask(const std::array<std::uint64_t, Words>& bits, std::uint8_t* out, Stores stores) {
    static_assert(NUM_ACTIONS % 16 == 0 && Words * 64 >= NUM_ACTIONS);
#ifdef TESSLY_HAS_STREAMING_STORES
    if (stores == Stores::Streaming && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
        store_mask_as<true>(bits, out);
    } else {
        store_mask_as<false>(bits, out);
    }
#else
    static_cast<void>(stores);
    for (std::size_t at = 0; at < NUM_ACTIONS; at += 16) {
        const std::array<std::uint64_t, 2> half = spread16(bits[at / 64] >> (at % 64));
        std::memcpy(out + at, half.data(), 16);
    }
#endif
}

// The board fields of the per-field spans, the pieces and the done flags: everything but
// the tensor and the mask.
void write_fields(const AgentView& view, const ObservationSpans& out) {
    write_boards(view.cells, out.cells, "cells");
    write_boards(view.corners, out.corners, "corners");
    write_boards(view.blocked, out.blocked, "blocked");
    std::array<std::array<std::uint8_t, PIECE_KINDS>, NUM_AGENTS> pieces{};
    std::array<std::array<std::uint8_t, 1>, NUM_AGENTS> done{};
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        for (unsigned p = 0; p < PIECE_KINDS; ++p)
            pieces[j][p] = static_cast<std::uint8_t>((view.remaining[j] >> p) & 1U);
        done[j][0] = view.done[j] ? 1 : 0;
    }
    write_flags(pieces, out.pieces, "pieces");
    write_flags(done, out.done, "done");
}

}  // namespace

ObservationSpans spans_by_agent(std::span<std::uint8_t> cells, std::span<std::uint8_t> corners,
                                std::span<std::uint8_t> blocked, std::span<std::uint8_t> pieces,
                                std::span<std::uint8_t> done, std::span<std::uint8_t> action_mask) {
    return {
        .cells = {cells, GRID_CELLS, 1, 0},
        .corners = {corners, GRID_CELLS, 1, 0},
        .blocked = {blocked, GRID_CELLS, 1, 0},
        .pieces = {pieces, PIECE_KINDS, 1, 0},
        .done = {done, 1, 1, 0},
        .action_mask = action_mask,
    };
}

ObservationSpans spans_channels_last(std::span<std::uint8_t> planes, std::span<std::uint8_t> action_mask) {
    return {.action_mask = action_mask, .tensor = planes, .tensor_channels = FULL_CHANNELS};
}

ObservationSpans spans_compact(std::span<std::uint8_t> board, std::span<std::uint8_t> pieces,
                               std::span<std::uint8_t> done, std::span<std::uint8_t> action_mask) {
    return {
        .pieces = {pieces, PIECE_KINDS, 1, 0},
        .done = {done, 1, 1, 0},
        .action_mask = action_mask,
        .tensor = board,
        .tensor_channels = COMPACT_CHANNELS,
    };
}

void write_observation(const ActionSet& set, const AgentView& view, const ObservationSpans& out) {
    if (!out.packed_mask.empty() || !out.legal_actions.empty() || !out.legal_count.empty()) {
        ObservationScratch scratch(Stores::Cached);
        write_observation(set, view, out, scratch);
        return;
    }
    write_tensor(view, out.tensor, out.tensor_channels);
    write_fields(view, out);
    write_mask(set, view, out.action_mask);
}

std::size_t write_legal_actions(const ActionSet& set, const Masks& masks, std::uint32_t remaining,
                                std::span<std::int32_t> out) {
    std::array<std::uint64_t, (NUM_ACTIONS + 63) / 64> bits{};
    for_each_mask_entry(set, masks, remaining, [&](std::uint32_t g) { bits[g / 64] |= std::uint64_t{1} << (g % 64); });
    return store_legal_list(bits, out);
}

std::size_t write_legal_actions(const Game& game, std::span<std::int32_t> out) {
    std::array<std::uint64_t, (NUM_ACTIONS + 63) / 64> bits{};
    const unsigned mover = game.agent_selection;
    game.for_each_legal_placement(mover, [&](ActionId id) {
        const std::uint32_t g = game.action_index_in_frame(mover, id);
        if (g >= NUM_ACTIONS) throw InternalError("Action index " + std::to_string(g) + " outside the mask");
        bits[g / 64] |= std::uint64_t{1} << (g % 64);
        return true;
    });
    return store_legal_list(bits, out);
}

void write_observation(const ActionSet& set, const AgentView& view, const ObservationSpans& out,
                       ObservationScratch& scratch) {
    if (scratch.stores_ == Stores::Streaming) {
        stream_tensor(view, out.tensor, out.tensor_channels, scratch.rows_);
    } else {
        write_tensor(view, out.tensor, out.tensor_channels);
    }
    write_fields(view, out);
    if (!out.packed_mask.empty() && out.packed_mask.size() != PACKED_MASK_BYTES) {
        throw InternalError("Packed mask span has " + std::to_string(out.packed_mask.size()) + " bytes, not " +
                            std::to_string(PACKED_MASK_BYTES));
    }
    if (!out.legal_count.empty() && out.legal_count.size() != 1) throw InternalError("Legal count span of one entry");
    if (!out.action_mask.empty() || !out.packed_mask.empty() || !out.legal_actions.empty() ||
        !out.legal_count.empty()) {
        if (!out.action_mask.empty()) check_mask_span(out.action_mask);
        auto& bits = scratch.mask_bits_;
        // The bits are cleared however the enumeration ends, so that they are all clear
        // again for the next call even after one that throws.
        struct Clear {
            std::array<std::uint64_t, ObservationScratch::MASK_WORDS>& bits;
            ~Clear() { bits.fill(0); }
        } clear{bits};
        for_each_mask_entry(set, view, [&](std::uint32_t g) { bits[g / 64] |= std::uint64_t{1} << (g % 64); });
        // The list first: the one part that can be refused, before any of the mask is stored.
        if (!out.legal_actions.empty() || !out.legal_count.empty()) {
            const std::size_t count =
                out.legal_actions.empty()
                    ? static_cast<std::size_t>(std::accumulate(
                          bits.begin(), bits.end(), 0,
                          [](int sum, std::uint64_t word) { return sum + static_cast<int>(ones_in(word)); }))
                    : store_legal_list(bits, out.legal_actions);
            if (!out.legal_count.empty()) out.legal_count[0] = static_cast<std::int32_t>(count);
        }
        if (!out.action_mask.empty()) store_mask(bits, out.action_mask.data(), scratch.stores_);
        // The words' bytes are the packed mask's, in memory order on a little-endian machine.
        if (!out.packed_mask.empty()) std::memcpy(out.packed_mask.data(), bits.data(), PACKED_MASK_BYTES);
    }
    fence_streaming(scratch.stores_);
}

}  // namespace tessly
