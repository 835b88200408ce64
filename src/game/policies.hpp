// The simple native players: uniform random among the legal placements, greedy (the
// largest piece, then the placement that starts farthest from the seat's own corner, then
// random) and a one-ply lookahead over an evaluation of the position after each placement.
// They choose for the seat to move of a game. The tree search is in mcts.hpp; a Chooser
// (chooser.hpp) plays any of them, the search included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game.hpp"
#include "placement_cache.hpp"
#include "rng.hpp"

namespace tessly {

enum class Policy : std::uint8_t { Random, Greedy, Lookahead, Mcts };

inline constexpr std::array<std::string_view, 4> POLICY_NAMES = {"random", "greedy", "lookahead", "mcts"};

constexpr std::optional<Policy> parse_policy(std::string_view name) {
    for (std::size_t i = 0; i < POLICY_NAMES.size(); ++i) {
        if (name == POLICY_NAMES[i]) return static_cast<Policy>(i);
    }
    return std::nullopt;
}

// What one search may spend on a choice. The search is deterministic for a seed at a
// fixed number of simulations and threads.
struct SearchBudget {
    std::uint32_t simulations = 0;  // set from DEFAULT_SIMULATIONS by default_budget
    unsigned threads = 1;           // root-parallel trees, each with its own generator
    double milliseconds = 0.0;      // when positive, also stop once this much time has passed
};

inline constexpr std::uint32_t DEFAULT_SIMULATIONS = 1400;  // about 70 ms a move on one core
inline constexpr std::uint32_t MAX_SIMULATIONS = 10'000'000;
inline constexpr unsigned MAX_SEARCH_THREADS = 256;

constexpr SearchBudget default_budget() { return {DEFAULT_SIMULATIONS, 1, 0.0}; }

inline constexpr double MAX_MILLISECONDS = 3'600'000.0;

// Why a budget is refused (simulations in 1..MAX_SIMULATIONS, threads in
// 1..MAX_SEARCH_THREADS, milliseconds 0 for none or in (0, MAX_MILLISECONDS]; NaN is
// refused), or nothing when it is sound.
std::optional<std::string> budget_error(std::int64_t simulations, std::int64_t threads, double milliseconds = 0.0);

// The lookahead's evaluation of a placement: its value, 100 x the piece's size plus the
// mover's attach corners after placing it minus twice the attach corners all opponents
// keep after it; between equal values the larger reach (row + column, in the mover's
// frame, of the corner of the piece's bounding box nearest the mover's own corner: how far
// out it starts) is better. Built once per position from the masks; each placement is
// then valued with a few bitboard operations on its cells, without a copy of the game.
class PlacementValuer {
public:
    explicit PlacementValuer(const Game& game);
    int value(ActionId id) const;
    int reach(ActionId id) const { return (*reach_)[id]; }
    // Value and reach in one number, ordered as the pair.
    int key(ActionId id) const { return REACH_SPAN * value(id) + reach(id); }

    static constexpr int REACH_SPAN = 64;  // above the largest reach, 38
    static constexpr int OPPONENT_WEIGHT = 2;

private:
    const ActionSet* set_;
    const std::vector<std::uint8_t>* reach_;
    Bitboard corners_;  // the mover's attach corners now
    Bitboard blocked_;  // the mover's blocked cells now
    std::array<std::uint8_t, CELL_COUNT> opponent_corners_{};  // opponents with a corner on each cell
    int opponent_total_ = 0;
};

// Every legal placement of the mover as absolute ids in ids, with its value and reach at
// the same positions of values and reaches (all three cleared first).
void value_placements(const Game& game, std::vector<ActionId>& ids, std::vector<int>& values,
                      std::vector<std::uint8_t>& reaches);

// The action index, in the mover's frame, that policy picks for the seat to move, or
// nothing when that seat has no legal placement. scratch is working storage the caller
// keeps between calls, so that choosing allocates nothing once it has grown. The search
// keeps trees between calls and needs a Chooser: Policy::Mcts is refused here
// (PreconditionError).
std::optional<std::uint32_t> choose_action(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch);

// The same choice as an absolute placement id, for a caller that steps with step_id. With
// a cache kept beside a game played on in a loop, the random policy lists the placements
// from it: the same placements in the same order, so the same choice.
std::optional<ActionId> choose_id(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch,
                                  PlacementCache* cache = nullptr);

}  // namespace tessly
