// Scores, rewards and the three outcome modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine_test_util.hpp"
#include "game/game.hpp"

namespace tessly {
namespace {

using test::kind_bit;
using test::set_seat;

// The single-precision values the modes produce, written out exactly.
constexpr float TWO_THIRDS = 0.666666686534881591796875f;
// The modes are compared with exact equality, so these constants must match the float results to
// the last bit.
constexpr float ONE_THIRD = 0.3333333432674407958984375f;
// This is one float step above the nearest float to 5/6. The sum 1 + 2/3 falls halfway between two
// floats and rounds up, and halving keeps that error, so writing 5.0f / 6.0f here would break the
// exact comparisons.
constexpr float FIVE_SIXTHS = 0.83333337306976318359375f;  // (1 + 2/3) / 2 summed in single precision
// Exactly half of ONE_THIRD, since halving a float of this size adds no rounding.
constexpr float ONE_SIXTH = 0.16666667163372039794921875f;

TEST(Scores, FreshGame) {
    const Game g = Game::fresh();
    // Each square of an unplaced kind costs a point, and the 21 kinds have 89 squares together.
    EXPECT_EQ(g.scores(), (Scores{-89, -89, -89, -89}));
    for (const auto& r : g.rewards()) EXPECT_FALSE(r.has_value());
    for (RewardMode mode : {RewardMode::Score, RewardMode::WinShare, RewardMode::Rank}) {
        EXPECT_FALSE(g.outcome(mode).has_value());
    }
}

TEST(Scores, FromRemainingKindsAndTheLastPiece) {
    Game g = Game::fresh();
    set_seat(g, 0, {}, 0, PieceType::I1);
    set_seat(g, 1, {}, 0, PieceType::I5);
    set_seat(g, 2, {}, kind_bit(PieceType::I1), PieceType::I5);
    set_seat(g, 3, {}, kind_bit(PieceType::I5), PieceType::I1);
    // Placing everything earns 15, and 5 more if the monomino went last, so seat 0 gets 20 and
    // seat 1 gets 15. Seat 3 also has the monomino as its last piece but still holds the
    // five-square I5, so it gets no bonus and scores -5.
    EXPECT_EQ(g.scores(), (Scores{20, 15, -1, -5}));
    set_seat(g, 0, {}, kind_bit(PieceType::V3) | kind_bit(PieceType::O) | kind_bit(PieceType::X), PieceType::I1);
    set_seat(g, 1, {}, 0);  // everything placed, last kind unknown
    // The three kinds left have 3, 4 and 5 squares, which makes -12.
    EXPECT_EQ(g.scores()[0], -12);
    // An unknown last kind counts as no bonus.
    EXPECT_EQ(g.scores()[1], 15);
}

TEST(Scores, RewardsOnlyForDoneSeats) {
    Game g = Game::fresh();
    set_seat(g, 2, {}, kind_bit(PieceType::T4));
    // The flag is set by hand because seat 2 could still move. Rewards depend on each seat's own
    // flag, while an outcome needs all four, so it stays empty here.
    g.agents[2].done = true;
    const auto r = g.rewards();
    EXPECT_FALSE(r[0].has_value());
    EXPECT_FALSE(r[1].has_value());
    ASSERT_TRUE(r[2].has_value());
    EXPECT_EQ(*r[2], -4);
    EXPECT_FALSE(r[3].has_value());
    EXPECT_FALSE(g.outcome(RewardMode::Score).has_value());
}

TEST(Outcome, ModesFromScores) {
    struct Case {
        Scores scores;
        std::array<float, 4> win_share;
        std::array<float, 4> rank;
    };
    // Win share splits 1 equally among the top scores. Rank gives the places 1, 2/3, 1/3 and 0,
    // and tied seats share the mean of the places they fill: for 15, 15, -5, -5 the leaders get (1
    // + 2/3) / 2 = 5/6 and the others (1/3 + 0) / 2 = 1/6.
    const std::vector<Case> cases = {
        {{20, -3, -10, -40}, {1.0f, 0.0f, 0.0f, 0.0f}, {1.0f, TWO_THIRDS, ONE_THIRD, 0.0f}},
        {{-40, -10, -3, 20}, {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, ONE_THIRD, TWO_THIRDS, 1.0f}},
        {{15, 15, -5, -5}, {0.5f, 0.5f, 0.0f, 0.0f}, {FIVE_SIXTHS, FIVE_SIXTHS, ONE_SIXTH, ONE_SIXTH}},
        {{-7, -7, -7, -7}, {0.25f, 0.25f, 0.25f, 0.25f}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {{15, -2, -2, -2}, {1.0f, 0.0f, 0.0f, 0.0f}, {1.0f, ONE_THIRD, ONE_THIRD, ONE_THIRD}},
        {{-2, 15, 15, 15}, {0.0f, ONE_THIRD, ONE_THIRD, ONE_THIRD}, {0.0f, TWO_THIRDS, TWO_THIRDS, TWO_THIRDS}},
        {{-89, 20, -89, -1}, {0.0f, 1.0f, 0.0f, 0.0f}, {ONE_SIXTH, 1.0f, ONE_SIXTH, TWO_THIRDS}},
    };
    for (const Case& c : cases) {
        const auto score = outcome_from_scores(c.scores, RewardMode::Score);
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(score[i], static_cast<float>(c.scores[i])) << i;
        EXPECT_EQ(outcome_from_scores(c.scores, RewardMode::WinShare), c.win_share) << c.scores[0];
        EXPECT_EQ(outcome_from_scores(c.scores, RewardMode::Rank), c.rank) << c.scores[0];
    }
}

TEST(Outcome, OnlyOnceEverySeatIsDone) {
    Game g = Game::fresh();
    set_seat(g, 0, {}, 0, PieceType::I1);
    set_seat(g, 1, {}, kind_bit(PieceType::I2));
    set_seat(g, 2, {}, kind_bit(PieceType::I2));
    set_seat(g, 3, {}, kind_bit(PieceType::X));
    // Three done seats are not enough, even though seat 0's win could no longer be overtaken.
    for (unsigned a = 0; a < 3; ++a) g.agents[a].done = true;
    EXPECT_FALSE(g.outcome(RewardMode::WinShare).has_value());
    g.agents[3].done = true;
    ASSERT_TRUE(g.is_over());
    EXPECT_EQ(g.outcome(RewardMode::Score), (std::array<float, 4>{20.0f, -2.0f, -2.0f, -5.0f}));
    EXPECT_EQ(g.outcome(RewardMode::WinShare), (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
    // Seats 1 and 2 tie for the second and third places, so each gets (2/3 + 1/3) / 2 = 0.5.
    EXPECT_EQ(g.outcome(RewardMode::Rank), (std::array<float, 4>{1.0f, 0.5f, 0.5f, 0.0f}));
    EXPECT_EQ(g.rewards()[3], std::optional<std::int16_t>{-5});
}

TEST(Outcome, ModeNamesMatchExactly) {
    EXPECT_EQ(parse_reward_mode("score"), RewardMode::Score);
    EXPECT_EQ(parse_reward_mode("win_share"), RewardMode::WinShare);
    EXPECT_EQ(parse_reward_mode("rank"), RewardMode::Rank);
    for (std::string_view bad : {"", "Score", "ranking", "rank ", " rank", "win"}) {
        EXPECT_FALSE(parse_reward_mode(bad).has_value()) << bad;
    }
    // The explicit length keeps the trailing zero byte in the view. A parser that stopped at the
    // zero, as C string functions do, would wrongly accept this name.
    EXPECT_FALSE(parse_reward_mode(std::string_view("rank\0", 5)).has_value());
}

// Every vector of four scores drawn from a few values, ties of two, three and four seats
// among them: where a mode claims a fixed total, its four values add up to it; the score
// mode, which claims none, reaches more than one total.
TEST(Outcome, ModeSumsHoldForEveryTie) {
    constexpr std::array<std::int16_t, 4> values = {-89, -3, 15, 20};
    for (std::size_t m = 0; m < REWARD_MODE_NAMES.size(); ++m) {
        // The cast relies on the enum values counting up from zero in the same order as
        // REWARD_MODE_NAMES and REWARD_MODE_SUMS.
        const auto mode = static_cast<RewardMode>(m);
        std::vector<float> totals;
        for (unsigned code = 0; code < 256; ++code) {
            // Each seat takes two bits of code as its index into values, so 256 codes cover 4^4
            // vectors. Code 27 has the bit pairs 3, 2, 1, 0 from the low end and gives 20, 15, -3,
            // -89.
            const Scores scores = {values[code & 3], values[(code >> 2) & 3], values[(code >> 4) & 3],
                                   values[(code >> 6) & 3]};
            const auto out = outcome_from_scores(scores, mode);
            totals.push_back(out[0] + out[1] + out[2] + out[3]);
        }
        if (const std::optional<float> sum = REWARD_MODE_SUMS[m]) {
            // Thirds and sixths are rounded in single precision, so their sums are compared with a
            // tolerance, unlike the single values above.
            for (float total : totals) EXPECT_NEAR(total, *sum, 1e-5) << REWARD_MODE_NAMES[m];
        } else {
            // Score totals run from 4 * -89 = -356 to 4 * 20 = 80, so the smallest and largest
            // must differ.
            EXPECT_NE(std::ranges::min(totals), std::ranges::max(totals)) << REWARD_MODE_NAMES[m];
        }
    }
}

}  // namespace
}  // namespace tessly
