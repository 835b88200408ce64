// The search's built-in evaluator: priors from a softmax of the one-ply lookahead's values
// over the best placements by value, and values from a playout of the leaf, to the end or
// cut off after a number of placements and ranked by an estimate.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "evaluator.hpp"
#include "placement_cache.hpp"
#include "policies.hpp"

namespace tessly {

// The defaults are the measured ones (bench/tuning/search_tuning.cpp).
struct RolloutSettings {
    float prior_temperature = 3.0F;   // the softmax of lookahead values over this
    Policy playout = Policy::Random;  // who plays the playouts; not Policy::Mcts
    // Placements after which a playout stops and the position is ranked by its
    // evaluation (each seat's placed cells x 4 plus its attach corners); 0 plays to the end.
    unsigned playout_plies = 0;
};

class RolloutEvaluator final : public Evaluator {
public:
    explicit RolloutEvaluator(const RolloutSettings& settings = {}) : settings_(settings) {}

    // The best max_children placements by value and then reach, best first (equal ones in
    // enumeration order, so the children do not depend on rng), each with prior
    // exp((value - best) / temperature), normalised; then, when the leaf wants one, the
    // rank values of a playout from it.
    void evaluate(const Leaf& leaf, Rng& rng, Evaluation& out) override;

    // Every seat's rank value at the end of a playout from start (or at its cut-off).
    std::array<float, NUM_AGENTS> playout(const Game& start, Rng& rng);

private:
    void prioritise(const Leaf& leaf, std::vector<ChildPrior>& children);

    RolloutSettings settings_;
    std::vector<int> values_;
    std::vector<std::uint8_t> reaches_;
    std::vector<std::uint32_t> order_;
    std::vector<ActionId> moves_;
    PlacementCache cache_;  // the playouts' placements, kept up to date along each playout
};

}  // namespace tessly
