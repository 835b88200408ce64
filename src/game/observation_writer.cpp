#include "observation_writer.hpp"

#include <array>
#include <cstring>
#include <string>

namespace tessly {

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

// A nibble as four 0/1 bytes, bit 0 first, in memory order.
constexpr auto NIBBLE_BYTES = [] {
    std::array<std::array<std::uint8_t, 4>, 16> t{};
    for (unsigned v = 0; v < 16; ++v) {
        for (unsigned b = 0; b < 4; ++b) t[v][b] = static_cast<std::uint8_t>((v >> b) & 1U);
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

// The channels-last tensor of Channels bytes per cell, in one pass over the cells: each
// cell's twelve board bytes go straight from the nibble tables to the output, and in the
// full width the constant planes after them are copied from a template made once. (Storing
// the board bytes into the template and copying it whole would read back fresh small stores
// with wide loads, which stalls.)
template <std::size_t Channels>
void write_tensor_of(const AgentView& view, std::uint8_t* out) {
    constexpr std::size_t constant = Channels - PIECES_CHANNEL;
    std::array<std::uint8_t, constant + 1> planes{};
    if constexpr (constant != 0) {
        for (unsigned j = 0; j < NUM_AGENTS; ++j) {
            for (unsigned p = 0; p < PIECE_KINDS; ++p) {
                planes[PIECE_KINDS * j + p] = static_cast<std::uint8_t>((view.remaining[j] >> p) & 1U);
            }
            planes[PIECE_BYTES + j] = view.done[j] ? 1 : 0;
        }
    }
    for (unsigned r = 0; r < BOARD_SIZE; ++r) {
        const std::array<RowNibbles, 3> rows = {row_nibbles(view.cells, r), row_nibbles(view.corners, r),
                                                row_nibbles(view.blocked, r)};
        for (unsigned c = 0; c < BOARD_SIZE; ++c) {
            for (unsigned g = 0; g < 3; ++g) {
                const std::uint64_t nibble = c < 16 ? rows[g].lo >> (4 * c) : rows[g].hi >> (4 * (c - 16));
                std::memcpy(out + 4 * g, NIBBLE_BYTES[nibble & 0xF].data(), NUM_AGENTS);
            }
            if constexpr (constant != 0) std::memcpy(out + PIECES_CHANNEL, planes.data(), constant);
            out += Channels;
        }
    }
}

void write_tensor(const AgentView& view, std::span<std::uint8_t> tensor, std::size_t channels) {
    if (tensor.empty()) return;
    if ((channels != FULL_CHANNELS && channels != COMPACT_CHANNELS) || tensor.size() != GRID_CELLS * channels) {
        throw InternalError("Observation tensor of " + std::to_string(tensor.size()) + " bytes and " +
                            std::to_string(channels) + " channels");
    }
    check_on_board(view.cells, "cells");
    check_on_board(view.corners, "corners");
    check_on_board(view.blocked, "blocked");
    if (channels == FULL_CHANNELS) {
        write_tensor_of<FULL_CHANNELS>(view, tensor.data());
    } else {
        write_tensor_of<COMPACT_CHANNELS>(view, tensor.data());
    }
}

void write_mask(const ActionSet& set, const AgentView& view, std::span<std::uint8_t> mask) {
    if (mask.empty()) return;
    if (mask.size() != NUM_ACTIONS) {
        throw InternalError("Action mask span has " + std::to_string(mask.size()) + " bytes, not 36400");
    }
    std::memset(mask.data(), 0, mask.size());
    for_each_legal(set, Masks{view.blocked[0], view.corners[0]}, view.remaining[0], [&](ActionId id) {
        if (id >= set.grid_indices.size()) set.action(id);  // throws: outside the table
        const std::uint32_t g = set.grid_indices[id];
        if (g >= NUM_ACTIONS) throw InternalError("Action index " + std::to_string(g) + " outside the mask");
        mask[g] = 1;
        return true;
    });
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
    write_tensor(view, out.tensor, out.tensor_channels);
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
    write_mask(set, view, out.action_mask);
}

}  // namespace tessly
