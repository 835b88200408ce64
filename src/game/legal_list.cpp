#include "legal_list.hpp"

#include <bit>
#include <string>

namespace tessly {

LegalList::LegalList() : list_(NUM_ACTIONS + 4) {}

std::span<const std::int32_t> LegalList::of(const Game& game, unsigned agent) {
    if (agent >= NUM_AGENTS) throw InternalError("Agent " + std::to_string(agent) + " out of range [0, 3]");
    if (game.agents[agent].done) return {};
    try {
        collect(game, agent);
    } catch (...) {
        // Bits set before the failure may lack their summary bit: all are cleared.
        bits_.fill(0);
        summary_.fill(0);
        throw;
    }
    return {list_.data(), read_out()};
}

void LegalList::collect(const Game& game, unsigned agent) {
    const ActionSet& set = *game.action_set;
    if (set.frame_offsets[agent].size() != 64 * LOCAL_WORDS) throw InternalError("Frame offsets of the wrong length");
    const std::int32_t* const offsets = set.frame_offsets[agent].data();
    const auto [row_step, column_step] = set.frame_steps[agent];
    const Masks& masks = game.placement_masks(agent);
    const LocalSet kinds = set.local_kinds(game.agents[agent].remaining);
    // The summary is kept in a local while the placements come, so that the stores to the
    // bits cannot be taken to change it.
    std::uint64_t* const bits = bits_.data();
    std::array<std::uint64_t, SUMMARY_WORDS> summary{};
    // Each finished corner joins the blocked cells, so a placement covering several
    // corners is found once, under the lowest of them.
    Bitboard blocked = masks.blocked;
    for (unsigned x : masks.corners.ones()) {
        const LocalSet fits = fitting_placements(set, blocked, x, kinds);
        const std::int32_t at_x = static_cast<std::int32_t>(x / ROW_STRIDE) * row_step +
                                  static_cast<std::int32_t>(x % ROW_STRIDE) * column_step;
        // Four placements of a word are taken whether it holds them or not, those past
        // its last setting no bit: a loop ending at each word's last placement would
        // mispredict its end at most words, and most words hold a few placements.
        for (unsigned w = 0; w < LOCAL_WORDS; ++w) {
            std::uint64_t b = fits[w];
            if (b == 0) continue;
            const std::int32_t* const word_offsets = offsets + 64 * w;
            do {
                for (unsigned k = 0; k < 4; ++k) {
                    const std::uint32_t live = b != 0 ? 1 : 0;
                    const auto index = static_cast<std::uint32_t>(
                                           word_offsets[std::countr_zero(b | (std::uint64_t{1} << 63))] + at_x) &
                                       (0U - live);
                    if (index >= NUM_ACTIONS)
                        throw InternalError("Action index " + std::to_string(index) + " off the grid");
                    bits[index / 64] |= std::uint64_t{live} << (index % 64);
                    summary[index / 4096] |= std::uint64_t{live} << (index / 64 % 64);
                    b &= b - 1;
                }
            } while (b != 0);
        }
        blocked.set(x);
    }
    summary_ = summary;
}

std::size_t LegalList::read_out() {
    // Four positions of a word are written whether it holds them or not, and the next word
    // starts after those it holds: most words hold one or two bits, and a loop that stops
    // at each word's last bit would mispredict its end at almost every word.
    std::int32_t* at = list_.data();
    for (std::size_t s = 0; s < SUMMARY_WORDS; ++s) {
        for (std::uint64_t marked = summary_[s]; marked != 0; marked &= marked - 1) {
            const std::size_t word = 64 * s + static_cast<std::size_t>(std::countr_zero(marked));
            const auto base = static_cast<std::int32_t>(64 * word);
            std::uint64_t b = bits_[word];
            bits_[word] = 0;
            const unsigned n = ones_in(b);
            std::int32_t* const next = at + n;
            do {
                for (unsigned k = 0; k < 4; ++k) {
                    at[k] = base + std::countr_zero(b | (std::uint64_t{1} << 63));
                    b &= b - 1;
                }
                at += 4;
            } while (b != 0);
            at = next;
        }
        summary_[s] = 0;
    }
    return static_cast<std::size_t>(at - list_.data());
}

}  // namespace tessly
