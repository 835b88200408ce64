/*
 * Turns a game into a fixed-size byte record and back. Writing copies each agent's cells,
 * remaining pieces and last piece into its own block, then the seat to move. Reading starts from a
 * fresh game, overwrites those fields and returns nothing as soon as a check fails, so no partly
 * restored game gets out.
 */
#include "game.hpp"

#include <algorithm>

namespace tessly {

// Saved form, 278 bytes, laid out as `state_layout` says. `placed` and `done` are not
// stored: a restore recomputes them.
using namespace state_layout;

StateBytes Game::to_bytes() const {
    StateBytes out{};
    out[VERSION] = STATE_VERSION;
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        std::uint8_t* block = out.data() + FIRST_AGENT + a * AGENT_BLOCK;
        const auto image = agents[a].cells.to_image();
        std::copy(image.begin(), image.end(), block + CELLS);
        // Lowest byte first, whatever the host's byte order: 0x0102 is stored as 02, 01.
        for (unsigned b = 0; b < REMAINING_BYTES; ++b)
            block[REMAINING + b] = static_cast<std::uint8_t>(agents[a].remaining >> (8 * b));
        block[LAST_PIECE] = agents[a].last_piece ? piece_code(*agents[a].last_piece) : 0;
    }
    out[TO_MOVE] = static_cast<std::uint8_t>(agent_selection);
    return out;
}

std::optional<Game> Game::from_bytes(std::span<const std::uint8_t> data) {
    // The order matters: data[TO_MOVE] is read only once the size is known to be exact.
    if (data.size() < 2 || data[VERSION] != STATE_VERSION || data.size() != STATE_BYTES || data[TO_MOVE] > 3) {
        return std::nullopt;
    }
    Game game = fresh(ActionSet::get());
    game.agent_selection = data[TO_MOVE];
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        const std::uint8_t* block = data.data() + FIRST_AGENT + a * AGENT_BLOCK;
        const std::uint8_t last = block[LAST_PIECE];
        const std::optional<PieceType> last_piece = piece_from_code(last);
        // Zero means no last piece; any other code must name one.
        if (last != 0 && !last_piece) return std::nullopt;

        const Bitboard cells = Bitboard::from_image(block + CELLS);
        std::uint32_t remaining = 0;
        for (unsigned b = 0; b < REMAINING_BYTES; ++b) remaining |= std::uint32_t{block[REMAINING + b]} << (8 * b);
        if (cells.without(PLAYABLE) != Bitboard{} || remaining > ALL_PIECES) return std::nullopt;

        Agent& agent = game.agents[a];
        agent.cells = cells;
        agent.remaining = remaining;
        agent.last_piece = last_piece;
        // The XOR leaves a bit for each piece no longer remaining, so a full set gives 0.
        agent.placed = static_cast<std::uint8_t>(std::popcount(remaining ^ ALL_PIECES));
    }
    game.update_done();
    return game;
}

}  // namespace tessly
