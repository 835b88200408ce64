/*
 * Turns one search leaf into child priors and, on request, a value for each seat. The priors come
 * from scoring the leaf's placements in place, while the value comes from playing a copy of its
 * game forward, so the leaf's own game is never advanced. Working vectors and the placement cache
 * are members reused between calls, so one evaluator cannot serve two threads at once.
 */
#include "rollout_evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tessly {

namespace {

// The rank values of a position cut off before its end: the seats ordered by placed cells
// x 4 plus attach corners (a done seat's corners count nothing), ties sharing.
std::array<float, NUM_AGENTS> cut_off_values(const Game& game) {
    Scores estimate{};
    const Scores scores = game.scores();
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        // Only a negative score lowers the count: -10 gives TOTAL_CELLS - 10, while +15 is clipped
        // to TOTAL_CELLS.
        const int placed = static_cast<int>(TOTAL_CELLS) + std::min<int>(scores[a], 0);
        const int corners = game.agents[a].done ? 0 : static_cast<int>(game.placement_masks(a).corners.count());
        estimate[a] = static_cast<std::int16_t>(4 * placed + corners);
    }
    return outcome_from_scores(estimate, RewardMode::Rank);
}

}  // namespace

void RolloutEvaluator::evaluate(const Leaf& leaf, Rng& rng, Evaluation& out) {
    prioritise(leaf, out.children);
    // Without a wanted value, out.value keeps its old contents and rng is not advanced.
    if (leaf.wants_value) out.value = playout(*leaf.game, rng);
}

void RolloutEvaluator::prioritise(const Leaf& leaf, std::vector<ChildPrior>& children) {
    const PlacementValuer valuer(*leaf.game);
    values_.clear();
    reaches_.clear();
    for (ActionId id : leaf.placements) {
        values_.push_back(valuer.value(id));
        reaches_.push_back(static_cast<std::uint8_t>(valuer.reach(id)));
    }
    order_.resize(leaf.placements.size());
    std::iota(order_.begin(), order_.end(), 0U);
    const std::size_t kept = std::min<std::size_t>(leaf.max_children, order_.size());
    if (kept == 0) return;
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(kept), order_.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          if (values_[a] != values_[b]) return values_[a] > values_[b];
                          // The index decides full ties because partial_sort is not stable.
                          return reaches_[a] != reaches_[b] ? reaches_[a] > reaches_[b] : a < b;
                      });
    const int best = values_[order_[0]];
    float total = 0.0F;
    for (std::size_t k = 0; k < kept; ++k) {
        const std::uint32_t j = order_[k];
        // The exponent is at most 0 for a positive temperature, so the first weight is 1 and total
        // cannot be zero. At temperature 3, values 10 and 7 weigh 1 and 0.37, giving priors 0.73
        // and 0.27.
        const float weight = std::exp(static_cast<float>(values_[j] - best) / settings_.prior_temperature);
        children.push_back({leaf.placements[j], weight});
        total += weight;
    }
    // This divides every element, so children must arrive empty.
    for (ChildPrior& child : children) child.prior /= total;
}

std::array<float, NUM_AGENTS> RolloutEvaluator::playout(const Game& start, Rng& rng) {
    Game game = start;
    for (unsigned ply = 0;; ++ply) {
        game.pass_done_seats();
        if (game.is_over()) break;
        // Tested after is_over, so a game that ends exactly at the limit is ranked by its real
        // scores.
        if (settings_.playout_plies != 0 && ply == settings_.playout_plies) return cut_off_values(game);
        const std::optional<ActionId> id = choose_id(game, settings_.playout, rng, moves_, &cache_);
        if (!id || game.step_id(*id)) throw InternalError("A playout found no legal placement for a live seat");
    }
    return outcome_from_scores(game.scores(), RewardMode::Rank);
}

}  // namespace tessly
