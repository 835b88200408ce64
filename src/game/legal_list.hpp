// The legal action indices of one seat of a game, in the seat's own frame and ascending:
// the list a single-game loop picks its moves from. The placements are enumerated from the
// masks the game tracks, each carried into the seat's frame by its local placement's frame
// offset (ActionSet::frame_offsets) and set as a bit per action index; a summary bit per
// word of those bits marks the words in use, so that neither reading the list out nor
// clearing the bits for the next call walks all 569 words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "game.hpp"

namespace tessly {

class LegalList {
public:
    LegalList();

    // The legal action indices of agent (a seat of game) in its own frame, ascending; none
    // for a done seat. The span stays valid until the next call.
    std::span<const std::int32_t> of(const Game& game, unsigned agent);

private:
    static constexpr std::size_t WORDS = (NUM_ACTIONS + 63) / 64;  // 569
    static constexpr std::size_t SUMMARY_WORDS = (WORDS + 63) / 64;

    void collect(const Game& game, unsigned agent);
    std::size_t read_out();

    // All clear between calls.
    std::array<std::uint64_t, WORDS> bits_{};
    std::array<std::uint64_t, SUMMARY_WORDS> summary_{};
    // The list, with room for the few positions written past its end.
    std::vector<std::int32_t> list_;
};

}  // namespace tessly
