// Observations written straight into memory the caller owns, one span per field. The
// single-game observation of the Python class and the batched tensors both go through
// write_observation; only the spans differ, so the two cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "game.hpp"

namespace tessly {

inline constexpr std::size_t PLANE_BYTES = NUM_AGENTS * GRID_CELLS;  // one board field: 1600
inline constexpr std::size_t PIECE_BYTES = NUM_AGENTS * PIECE_KINDS;  // 84
inline constexpr std::size_t DONE_BYTES = NUM_AGENTS;                 // 4
// The action mask as bits, eight entries a byte: entry g at bit g % 8 of byte g / 8.
inline constexpr std::size_t PACKED_MASK_BYTES = (NUM_ACTIONS + 7) / 8;  // 4550

// The channels of the (20, 20, channels) tensor: 0-3 cells, 4-7 corners, 8-11 blocked,
// then in the full tensor the constant planes 12 + 21 j + p (agent j holds piece p) and
// 96 + j (agent j is done). The compact tensor stops after the board channels.
inline constexpr std::size_t CELLS_CHANNEL = 0;
inline constexpr std::size_t CORNERS_CHANNEL = 4;
inline constexpr std::size_t BLOCKED_CHANNEL = 8;
inline constexpr std::size_t PIECES_CHANNEL = 12;
inline constexpr std::size_t DONE_CHANNEL = PIECES_CHANNEL + PIECE_BYTES;  // 96
inline constexpr std::size_t FULL_CHANNELS = DONE_CHANNEL + DONE_BYTES;     // 100
inline constexpr std::size_t COMPACT_CHANNELS = PIECES_CHANNEL;             // 12

// Where one field goes. Entry (j, i) of the field (agent position j, and item i: a cell
// 20 * row + column of the observer's frame for the board fields, a piece index for
// pieces, 0 for done) is written to bytes[j * agent_stride + i * item_stride]. A nonzero
// repeat_stride writes the whole field again at every multiple of it, GRID_CELLS times in
// all: the constant planes of a channels-last tensor. An empty span skips the field.
struct FieldSpan {
    std::span<std::uint8_t> bytes{};
    std::size_t agent_stride = 0;
    std::size_t item_stride = 1;
    std::size_t repeat_stride = 0;
};

struct ObservationSpans {
    FieldSpan cells{};
    FieldSpan corners{};
    FieldSpan blocked{};
    FieldSpan pieces{};
    FieldSpan done{};
    std::span<std::uint8_t> action_mask{};  // NUM_ACTIONS bytes, or empty
    std::span<std::uint8_t> packed_mask{};  // PACKED_MASK_BYTES, or empty
    // The observer's legal action indices, ascending, then one -1 unless they fill the
    // span (the entries after it are not written); legal_count (one entry) gets their
    // number. A position with more legal actions than
    // legal_actions holds is a PreconditionError, with nothing written to either.
    std::span<std::int32_t> legal_actions{};
    std::span<std::int32_t> legal_count{};
    // A (20, 20, tensor_channels) channels-last tensor, COMPACT_CHANNELS or FULL_CHANNELS
    // wide, written cell by cell in one pass with each cell's bytes stored together: the
    // board fields as channels 0-11, and in the full width the constant pieces and done
    // planes after them. Empty when unused; the field spans above write the rest.
    std::span<std::uint8_t> tensor{};
    std::size_t tensor_channels = 0;
};

// The layout of the Python observation class: each field in its own buffer, (agent, row,
// column), (agent, piece) and (agent,).
ObservationSpans spans_by_agent(std::span<std::uint8_t> cells, std::span<std::uint8_t> corners,
                                std::span<std::uint8_t> blocked, std::span<std::uint8_t> pieces,
                                std::span<std::uint8_t> done, std::span<std::uint8_t> action_mask);

// One (20, 20, FULL_CHANNELS) channels-last tensor holding every field but the mask.
ObservationSpans spans_channels_last(std::span<std::uint8_t> planes, std::span<std::uint8_t> action_mask);

// The compact form: the (20, 20, COMPACT_CHANNELS) board tensor, with pieces (4, 21) and
// done (4,) in buffers of their own; any of them may be empty.
ObservationSpans spans_compact(std::span<std::uint8_t> board, std::span<std::uint8_t> pieces,
                               std::span<std::uint8_t> done, std::span<std::uint8_t> action_mask);

// Writes the view, and the mask of its observer's legal actions, into the spans. Every
// byte a field covers is written (0 or 1), so the buffers need no clearing beforehand.
void write_observation(const ActionSet& set, const AgentView& view, const ObservationSpans& out);

// The observer's legal action indices of masks and remaining (its pieces), ascending,
// into out, then -1 where there is room; their number is returned. More than out holds
// is a PreconditionError.
std::size_t write_legal_actions(const ActionSet& set, const Masks& masks, std::uint32_t remaining,
                                std::span<std::int32_t> out);

// The same for the seat to move of game, in its own frame, enumerated in the absolute
// frame and carried into the mover's: no observation is built.
std::size_t write_legal_actions(const Game& game, std::span<std::int32_t> out);

// How the scratch writer below stores: ordinary stores (Cached), or stores that bypass
// the cache (Streaming, where the CPU has them; ordinary ones elsewhere, and for the
// unaligned ends of a span). A batch's outputs are far larger than the caches and are
// overwritten whole: ordinary stores read each line in before overwriting it and push
// the games' own tables out of the shared cache.
enum class Stores : std::uint8_t { Cached, Streaming };

// Memory one thread reuses so that each output byte is stored once, in wide stores, in
// address order: the mask is gathered as one bit per entry and expanded to bytes as it is
// stored (in place of clearing 36,400 bytes and then setting the legal entries), and when
// streaming, the tensor is composed a board row at a time here, in two rows that take
// turns, and copied out. The bits are all clear between calls (a call clears what it set,
// even when it throws), which is safe because nothing outside the writer ever sees them.
class ObservationScratch {
public:
    explicit ObservationScratch(Stores stores = Stores::Streaming) : stores_(stores) {}

private:
    friend void write_observation(const ActionSet&, const AgentView&, const ObservationSpans&, ObservationScratch&);

    static constexpr std::size_t MASK_WORDS = (NUM_ACTIONS + 63) / 64;

    Stores stores_;
    alignas(64) std::array<std::uint64_t, MASK_WORDS> mask_bits_{};
    alignas(64) std::array<std::uint8_t, 2 * BOARD_SIZE * FULL_CHANNELS> rows_{};
};

// The same bytes as write_observation above, through the scratch, stored its way.
void write_observation(const ActionSet& set, const AgentView& view, const ObservationSpans& out,
                       ObservationScratch& scratch);

}  // namespace tessly
