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
    const auto from = [&](std::size_t channel) { return planes.empty() ? planes : planes.subspan(channel); };
    return {
        .cells = {from(CELLS_CHANNEL), 1, FULL_CHANNELS, 0},
        .corners = {from(CORNERS_CHANNEL), 1, FULL_CHANNELS, 0},
        .blocked = {from(BLOCKED_CHANNEL), 1, FULL_CHANNELS, 0},
        .pieces = {from(PIECES_CHANNEL), PIECE_KINDS, 1, FULL_CHANNELS},
        .done = {from(DONE_CHANNEL), 1, 1, FULL_CHANNELS},
        .action_mask = action_mask,
    };
}

ObservationSpans spans_compact(std::span<std::uint8_t> board, std::span<std::uint8_t> pieces,
                               std::span<std::uint8_t> done, std::span<std::uint8_t> action_mask) {
    const auto from = [&](std::size_t channel) { return board.empty() ? board : board.subspan(channel); };
    return {
        .cells = {from(CELLS_CHANNEL), 1, COMPACT_CHANNELS, 0},
        .corners = {from(CORNERS_CHANNEL), 1, COMPACT_CHANNELS, 0},
        .blocked = {from(BLOCKED_CHANNEL), 1, COMPACT_CHANNELS, 0},
        .pieces = {pieces, PIECE_KINDS, 1, 0},
        .done = {done, 1, 1, 0},
        .action_mask = action_mask,
    };
}

void write_observation(const ActionSet& set, const AgentView& view, const ObservationSpans& out) {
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
