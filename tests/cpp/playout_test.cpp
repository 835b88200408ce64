// Seeded random games, checked at every ply against the independent rule model: the
// legal placements of every seat, the masks, done flags, scores, every agent's view in
// every frame, the saved bytes and the picture; and the state a game keeps up to date as
// it goes, against the same state computed afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine_test_util.hpp"
#include "game/game.hpp"
#include "game/placement_cache.hpp"
#include "reference_rules.hpp"

namespace tessly {
namespace {

// The cells where flag is set, turned into agent k's frame.
Bitboard turned_board(const std::array<bool, 400>& flag, unsigned k) {
    Bitboard b;
    for (int r = 0; r < ref::SIDE; ++r) {
        for (int c = 0; c < ref::SIDE; ++c) {
            if (!flag[static_cast<std::size_t>(r * ref::SIDE + c)]) continue;
            const ref::Cell x = ref::to_frame({r, c}, k);
            b.set(ref::pos(x.r, x.c));
        }
    }
    return b;
}

std::array<bool, 400> owned_by(const ref::Board& b, int agent) {
    std::array<bool, 400> flag{};
    for (std::size_t i = 0; i < flag.size(); ++i) flag[i] = b.owner[i] == agent;
    return flag;
}

// The saved form written straight from the model.
StateBytes expected_bytes(const ref::Board& b, unsigned selection) {
    StateBytes out{};
    out[0] = 1;
    for (int a = 0; a < 4; ++a) {
        const std::size_t base = 1 + 69 * static_cast<std::size_t>(a);
        for (int r = 0; r < ref::SIDE; ++r) {
            for (int c = 0; c < ref::SIDE; ++c) {
                if (b.at(r, c) != a) continue;
                const unsigned p = ref::pos(r, c);
                out[base + 16 * (3 - p / 128) + (p % 128) / 8] |= static_cast<std::uint8_t>(1U << (p % 8));
            }
        }
        const std::uint32_t rem = b.remaining[static_cast<std::size_t>(a)];
        for (unsigned i = 0; i < 4; ++i) out[base + 64 + i] = static_cast<std::uint8_t>(rem >> (8 * i));
        const int last = b.last_kind[static_cast<std::size_t>(a)];
        out[base + 68] = last < 0 ? 0 : ref::KIND_CODES[static_cast<std::size_t>(last)];
    }
    out[277] = static_cast<std::uint8_t>(selection);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void check_position(const Game& g, const ref::Board& b) {
    const ActionSet& set = *g.action_set;
    const auto& all = ref::placements();
    std::array<ref::CellRule, 4> rules;
    std::array<std::vector<std::size_t>, 4> legal;
    unsigned placed = 0, occupied = 0;
    for (int a = 0; a < 4; ++a) {
        SCOPED_TRACE("seat " + std::to_string(a));
        const auto ua = static_cast<unsigned>(a);
        const Agent& agent = g.agents[ua];
        rules[ua] = ref::cell_rule(b, a);
        legal[ua] = ref::legal(b, a);

        EXPECT_EQ(agent.cells, turned_board(owned_by(b, a), 0));
        EXPECT_EQ(agent.remaining, b.remaining[ua]);
        const int last = b.last_kind[ua];
        EXPECT_EQ(agent.last_piece,
                  last < 0 ? std::nullopt : std::optional<PieceType>(piece_from_index(static_cast<unsigned>(last))));
        EXPECT_EQ(agent.placed, std::popcount(~b.remaining[ua] & ref::ALL_KINDS));
        EXPECT_EQ(agent.done, legal[ua].empty());
        EXPECT_EQ(g.scores()[ua], ref::score(b, a));
        placed += agent.placed;
        occupied += agent.cells.count();

        const Masks m = g.placement_masks(ua);
        EXPECT_EQ(m.blocked, turned_board(rules[ua].forbidden, 0));
        EXPECT_EQ(m.corners, turned_board(rules[ua].attach, 0));

        // Every legal placement once, ordered by the lowest corner cell it covers, then
        // kind, then id.
        std::vector<ActionId> listed;
        g.legal_actions(ua, listed);
        std::vector<std::size_t> sorted(listed.begin(), listed.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, legal[ua]);
        std::tuple<unsigned, unsigned, unsigned> previous{0, 0, 0};
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const ref::Placement& p = all[listed[i]];
            unsigned lowest = 1000;
            for (unsigned q : p.cells) {
                const ref::Cell x = ref::cell_at(q);
                if (rules[ua].attach[static_cast<std::size_t>(x.r * ref::SIDE + x.c)]) lowest = std::min(lowest, q);
            }
            const std::tuple<unsigned, unsigned, unsigned> key{lowest, p.kind, listed[i]};
            if (i > 0) {
                EXPECT_LT(previous, key) << "position " << i;
            }
            previous = key;
        }
    }
    EXPECT_EQ(g.ply(), placed);

    for (unsigned k = 0; k < 4; ++k) {
        SCOPED_TRACE("observer " + std::to_string(k));
        const AgentView v = g.observe(k);
        for (unsigned j = 0; j < 4; ++j) {
            const unsigned s = (k + j) % 4;
            EXPECT_EQ(v.cells[j], turned_board(owned_by(b, static_cast<int>(s)), k)) << j;
            EXPECT_EQ(v.blocked[j], turned_board(rules[s].forbidden, k)) << j;
            EXPECT_EQ(v.corners[j], turned_board(rules[s].attach, k)) << j;
            EXPECT_EQ(v.remaining[j], b.remaining[s]) << j;
            EXPECT_EQ(v.done[j], legal[s].empty()) << j;
        }
        std::vector<ActionId> moves;
        g.observed_moves(v, moves);
        std::vector<std::size_t> absolute;
        for (ActionId id : moves) absolute.push_back(set.rotations[k][id]);
        std::sort(absolute.begin(), absolute.end());
        EXPECT_EQ(absolute, legal[k]);

        std::vector<std::uint8_t> mask(NUM_ACTIONS, 0);
        for (std::size_t i : legal[k]) mask[ref::index_in_frame(i, k)] = 1;
        EXPECT_EQ(set.grid_mask(moves), mask);
    }

    const StateBytes bytes = g.to_bytes();
    EXPECT_EQ(bytes, expected_bytes(b, g.agent_selection));
    const auto back = Game::from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g);

    const std::string text = g.display();
    EXPECT_EQ(text.size(), 4263U + 9 * occupied);
    const std::array<const char*, 4> colours = {"\x1b[44mx", "\x1b[43mx", "\x1b[41mx", "\x1b[42mx"};
    for (unsigned a = 0; a < 4; ++a) EXPECT_EQ(count_of(text, colours[a]), g.agents[a].cells.count()) << a;
}

class Playout : public ::testing::TestWithParam<unsigned> {};

TEST_P(Playout, AgreesWithTheReferenceAtEveryPly) {
    std::mt19937 rng(GetParam());
    Game g = Game::fresh();
    ref::Board b;
    check_position(g, b);
    const auto& all = ref::placements();
    int steps = 0;
    while (!g.is_over() && !HasFailure()) {
        ASSERT_LT(++steps, 400) << "the game does not end";
        const unsigned mover = g.agent_selection;
        const unsigned next = (mover + 1) % 4;
        if (g.agents[mover].done) {
            const auto agents = g.agents;
            const std::optional<std::uint32_t> junk =
                rng() % 2 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(rng()));
            ASSERT_FALSE(g.step(junk).has_value());
            EXPECT_EQ(g.agents, agents);
            EXPECT_EQ(g.agent_selection, next);
            continue;
        }
        const std::vector<std::size_t> legal = ref::legal(b, static_cast<int>(mover));
        ASSERT_FALSE(legal.empty());
        std::set<std::uint32_t> legal_indices;
        for (std::size_t i : legal) legal_indices.insert(ref::index_in_frame(i, mover));

        if (rng() % 3 == 0) {  // an illegal index first: refused, nothing changes
            std::uint32_t wrong;
            do {
                wrong = static_cast<std::uint32_t>(rng() % (NUM_ACTIONS + 1));
            } while (legal_indices.count(wrong) != 0);
            const Game before = g;
            const auto err = g.step(wrong);
            ASSERT_TRUE(err.has_value()) << wrong;
            EXPECT_EQ(err->message, "Action index not available");
            EXPECT_EQ(g, before);
        }

        const std::size_t choice = legal[rng() % legal.size()];
        const std::uint32_t index = ref::index_in_frame(choice, mover);
        EXPECT_EQ(g.action_index_in_frame(mover, static_cast<ActionId>(choice)), index);
        ASSERT_FALSE(g.step(index).has_value()) << "seat " << mover << " index " << index;
        b.apply(static_cast<int>(mover), all[choice]);
        EXPECT_EQ(g.agent_selection, next);
        check_position(g, b);
    }
    if (HasFailure()) return;

    const Scores scores = g.scores();
    for (unsigned i = 0; i < 8; ++i) {
        ASSERT_FALSE(g.step(std::nullopt).has_value());
        ASSERT_FALSE(g.step(0).has_value());
    }
    for (RewardMode mode : {RewardMode::Score, RewardMode::WinShare, RewardMode::Rank}) {
        EXPECT_EQ(g.outcome(mode), outcome_from_scores(scores, mode));
    }
    for (unsigned a = 0; a < 4; ++a) EXPECT_EQ(g.rewards()[a], std::optional<std::int16_t>(scores[a]));
    EXPECT_EQ(Game::from_bytes(g.to_bytes()), g);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Playout, ::testing::Range(1U, 25U));

// Every legal placement of a seat from masks computed afresh from the cells, in the
// enumeration order, whether or not the seat is done.
std::vector<ActionId> fresh_listing(const Game& g, unsigned seat) {
    const Bitboard occupied = g.agents[0].cells | g.agents[1].cells | g.agents[2].cells | g.agents[3].cells;
    const Masks masks = masks_for(g.agents[seat].cells, occupied, START_CELLS[seat]);
    std::vector<ActionId> out;
    for_each_legal(*g.action_set, masks, g.agents[seat].remaining, [&](ActionId id) {
        out.push_back(id);
        return true;
    });
    return out;
}

// Every seat's tracked masks against a computation from the cells, its done flag against
// a fresh enumeration, and its witness (a hint for the done check) among its placements.
void check_tracked(const Game& g) {
    const Bitboard occupied = g.agents[0].cells | g.agents[1].cells | g.agents[2].cells | g.agents[3].cells;
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        SCOPED_TRACE("seat " + std::to_string(a));
        const Masks fresh = masks_for(g.agents[a].cells, occupied, START_CELLS[a]);
        ASSERT_EQ(g.placement_masks(a).blocked, fresh.blocked);
        ASSERT_EQ(g.placement_masks(a).corners, fresh.corners);
        const std::vector<ActionId> moves = fresh_listing(g, a);
        ASSERT_EQ(g.agents[a].done, moves.empty());
        if (!moves.empty()) {
            ASSERT_NE(std::find(moves.begin(), moves.end(), g.witness[a]), moves.end()) << "witness " << g.witness[a];
        }
    }
}

// Thousands of seeded random games played through the placement cache and stepped by id,
// checked after every step against computations from scratch: the tracked masks, done
// flags and witnesses of every seat, and the cache's listing of the mover's placements,
// which must be the enumeration order itself. On the way:
// - the step by id and the step by action index make the same game;
// - a second cache is asked about seats of positions from earlier games, out of order,
//   so that it must notice when its entries do not carry over;
// - the witnesses are sometimes scrambled, since they are hints that a stale or foreign
//   value must not mislead;
// - once per game the game is replaced by its restored saved form, which must then play on
//   exactly as the original does.
TEST(TrackedState, MatchesAFreshComputationAfterEveryStep) {
    const int games = test::UNDER_SANITIZER ? 150 : 1500;
    std::mt19937 rng(99);
    PlacementCache cache, wandering;
    std::vector<Game> earlier;  // positions of earlier games, for the wandering cache
    std::size_t checked = 0;
    for (int game = 0; game < games && !HasFailure(); ++game) {
        SCOPED_TRACE("game " + std::to_string(game));
        Game g = Game::fresh();
        std::optional<Game> original;  // the game before it was restored, played alongside
        const unsigned restore_at = rng() % 70;
        for (unsigned ply = 0; !g.is_over() && !HasFailure(); ++ply) {
            if (ply == restore_at) {
                original = g;
                const std::optional<Game> back = Game::from_bytes(g.to_bytes());
                ASSERT_TRUE(back.has_value());
                g = *back;
            }
            const unsigned mover = g.agent_selection;
            std::optional<ActionId> chosen;
            if (!g.agents[mover].done) {
                const std::vector<ActionId> expected = fresh_listing(g, mover);
                ASSERT_EQ(cache.prepare(g, mover), expected.size());
                std::vector<ActionId> listed;
                cache.for_each([&](ActionId id) {
                    listed.push_back(id);
                    return true;
                });
                ASSERT_EQ(listed, expected);
                const std::uint32_t k = static_cast<std::uint32_t>(rng() % expected.size());
                ASSERT_EQ(cache.placement(k), expected[k]);
                chosen = expected[k];

                Game by_index = g;
                ASSERT_FALSE(by_index.step(g.action_index_in_frame(mover, *chosen)));
                ASSERT_FALSE(g.step_id(*chosen));
                ASSERT_EQ(g, by_index);
            } else {
                ASSERT_FALSE(g.step(std::nullopt));
            }
            if (original) {
                ASSERT_FALSE(chosen ? original->step_id(*chosen) : original->step(std::nullopt));
                ASSERT_EQ(g, *original);
            }
            if (rng() % 16 == 0) {
                for (ActionId& w : g.witness) w = static_cast<ActionId>(rng() % 0x10000);
                for (Agent& a : g.agents) a.done = false;
                g.update_done();
            }
            ASSERT_NO_FATAL_FAILURE(check_tracked(g));
            if (!earlier.empty() && rng() % 4 == 0) {
                const Game& other = earlier[rng() % earlier.size()];
                const unsigned seat = rng() % NUM_AGENTS;
                ASSERT_EQ(wandering.prepare(other, seat), fresh_listing(other, seat).size()) << "seat " << seat;
                std::vector<ActionId> listed;
                wandering.for_each([&](ActionId id) {
                    listed.push_back(id);
                    return true;
                });
                ASSERT_EQ(listed, fresh_listing(other, seat)) << "seat " << seat;
            }
            if (rng() % 8 == 0 && !g.is_over()) earlier.push_back(g);
            ++checked;
        }
    }
    EXPECT_GT(checked, static_cast<std::size_t>(games) * 60);
}

}  // namespace
}  // namespace tessly
