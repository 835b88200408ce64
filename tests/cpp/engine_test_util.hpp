// Small helpers shared by the engine tests: boards from cell lists, the cells of a
// board, action indices from (orientation, row, column), and the text of an internal
// failure, and the mover's legal action indices.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "game/bitboard.hpp"
#include "game/errors.hpp"
#include "game/game.hpp"

namespace tessly::test {

// Whether the tests run under a sanitizer, which slows them some tenfold: the long
// randomised tests play fewer games there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool UNDER_SANITIZER = true;
#else
inline constexpr bool UNDER_SANITIZER = false;
#endif
#else
inline constexpr bool UNDER_SANITIZER = false;
#endif

inline Bitboard board_of(std::initializer_list<unsigned> cells) {
    Bitboard b;
    for (unsigned p : cells) b.set(p);
    return b;
}

inline Bitboard board_of(const std::vector<unsigned>& cells) {
    Bitboard b;
    for (unsigned p : cells) b.set(p);
    return b;
}

// Every set position, 420..511 included, ascending.
inline std::vector<unsigned> ones_of(const Bitboard& b) {
    std::vector<unsigned> v;
    for (unsigned p : b.ones()) v.push_back(p);
    return v;
}

// The action index of an orientation anchored at (row, col).
constexpr unsigned index_of(unsigned orientation, unsigned row, unsigned col) {
    return orientation * 400 + row * 20 + col;
}

// The message of the InternalError that f throws; a marker text when it throws none.
template <class F>
std::string internal_error_text(F&& f) {
    try {
        static_cast<void>(f());
    } catch (const InternalError& e) {
        return e.what();
    }
    return "<no InternalError>";
}

// Gives seat a exactly these cells, unplaced kinds and last kind; placed follows from
// remaining, and every seat's masks from the cells. Done flags are left alone, so callers
// decide whether to run update_done.
inline void set_seat(Game& g, unsigned a, std::initializer_list<unsigned> cells, std::uint32_t remaining = ALL_PIECES,
                     std::optional<PieceType> last = std::nullopt) {
    Agent& agent = g.agents[a];
    agent.cells = board_of(cells);
    agent.remaining = remaining;
    agent.placed = static_cast<std::uint8_t>(std::popcount(~remaining & ALL_PIECES));
    agent.last_piece = last;
    g.refresh_masks();
}

inline constexpr std::uint32_t kind_bit(PieceType t) { return 1U << piece_index(t); }

// The action indices (mover's frame) of every legal placement of the mover.
inline std::vector<std::uint32_t> legal_indices(const Game& game) {
    std::vector<ActionId> ids;
    game.legal_actions(game.agent_selection, ids);
    std::vector<std::uint32_t> out;
    for (ActionId id : ids) out.push_back(game.action_index_in_frame(game.agent_selection, id));
    return out;
}

}  // namespace tessly::test
