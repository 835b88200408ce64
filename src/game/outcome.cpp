#include "game.hpp"

namespace tessly {

namespace {

constexpr std::int16_t FULL_CLEAR = 15;      // every piece placed
constexpr std::int16_t MONOMINO_LAST = 20;   // every piece placed, the monomino last

std::int16_t score_of(const Agent& agent) {
    int left = 0;
    for (unsigned i = 0; i < PIECE_KINDS; ++i) {
        if (agent.remaining >> i & 1U) left += PIECE_SIZES[i];
    }
    if (left > 0) return static_cast<std::int16_t>(-left);
    return agent.last_piece == PieceType::I1 ? MONOMINO_LAST : FULL_CLEAR;
}

}  // namespace

Scores Game::scores() const {
    Scores s{};
    for (unsigned a = 0; a < NUM_AGENTS; ++a) s[a] = score_of(agents[a]);
    return s;
}

std::array<std::optional<std::int16_t>, NUM_AGENTS> Game::rewards() const {
    std::array<std::optional<std::int16_t>, NUM_AGENTS> r{};
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        if (agents[a].done) r[a] = score_of(agents[a]);
    }
    return r;
}

std::optional<std::array<float, NUM_AGENTS>> Game::outcome(RewardMode mode) const {
    if (!is_over()) return std::nullopt;
    return outcome_from_scores(scores(), mode);
}

// Every value is formed in single precision, in the order written, so that the results
// are exactly reproducible (2/3 is the float nearest to it, not the double).
std::array<float, NUM_AGENTS> outcome_from_scores(const Scores& scores, RewardMode mode) {
    std::array<float, NUM_AGENTS> out{};
    for (unsigned i = 0; i < NUM_AGENTS; ++i) {
        const std::int16_t s = scores[i];
        int higher = 0, tied = 0;
        for (std::int16_t other : scores) {
            higher += other > s;
            tied += other == s;
        }
        switch (mode) {
            case RewardMode::Score: out[i] = static_cast<float>(s); break;
            case RewardMode::WinShare: out[i] = higher > 0 ? 0.0F : 1.0F / static_cast<float>(tied); break;
            case RewardMode::Rank: {
                float x = -0.0F;
                for (int j = 0; j < tied; ++j) x += static_cast<float>(3 - higher - j) / 3.0F;
                out[i] = x / static_cast<float>(tied);
                break;
            }
        }
    }
    return out;
}

}  // namespace tessly
