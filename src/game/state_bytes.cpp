#include "game.hpp"

#include <algorithm>

namespace tessly {

// Saved form, 278 bytes: byte 0 the format version (1); then per agent a 69-byte block
// at 1 + 69 * a holding the 64-byte cell image, `remaining` as 4 little-endian bytes and
// the code of the last placed kind (0 for none); byte 277 the seat to move. `placed`
// and `done` are not stored: a restore recomputes them.
namespace {

constexpr std::size_t AGENT_BLOCK = IMAGE_BYTES + 4 + 1;
constexpr std::size_t SELECTION_OFFSET = 1 + NUM_AGENTS * AGENT_BLOCK;
static_assert(SELECTION_OFFSET + 1 == STATE_BYTES);

}  // namespace

StateBytes Game::to_bytes() const {
    StateBytes out{};
    out[0] = STATE_VERSION;
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        std::uint8_t* block = out.data() + 1 + a * AGENT_BLOCK;
        const auto image = agents[a].cells.to_image();
        std::copy(image.begin(), image.end(), block);
        for (unsigned b = 0; b < 4; ++b)
            block[IMAGE_BYTES + b] = static_cast<std::uint8_t>(agents[a].remaining >> (8 * b));
        block[IMAGE_BYTES + 4] = agents[a].last_piece ? piece_code(*agents[a].last_piece) : 0;
    }
    out[SELECTION_OFFSET] = static_cast<std::uint8_t>(agent_selection);
    return out;
}

std::optional<Game> Game::from_bytes(std::span<const std::uint8_t> data) {
    if (data.size() < 2 || data[0] != STATE_VERSION || data.size() != STATE_BYTES || data[SELECTION_OFFSET] > 3) {
        return std::nullopt;
    }
    Game game = fresh(ActionSet::get());
    game.agent_selection = data[SELECTION_OFFSET];
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        const std::uint8_t* block = data.data() + 1 + a * AGENT_BLOCK;
        const std::uint8_t last = block[IMAGE_BYTES + 4];
        const std::optional<PieceType> last_piece = piece_from_code(last);
        if (last != 0 && !last_piece) return std::nullopt;

        const Bitboard cells = Bitboard::from_image(block);
        std::uint32_t remaining = 0;
        for (unsigned b = 0; b < 4; ++b) remaining |= std::uint32_t{block[IMAGE_BYTES + b]} << (8 * b);
        if (cells.without(PLAYABLE) != Bitboard{} || remaining > ALL_PIECES) return std::nullopt;

        Agent& agent = game.agents[a];
        agent.cells = cells;
        agent.remaining = remaining;
        agent.last_piece = last_piece;
        agent.placed = static_cast<std::uint8_t>(std::popcount(remaining ^ ALL_PIECES));
    }
    game.update_done();
    return game;
}

}  // namespace tessly
