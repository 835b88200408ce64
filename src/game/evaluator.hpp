// What the tree search asks of a position it adds to its tree: which of the mover's
// placements to keep as children and how likely each is to be best (the priors), and how
// the position stands for every seat (the value). The search owns selection and backup;
// an evaluator owns all judgement of positions, so a network can take the place of the
// built-in rollouts (rollout_evaluator.hpp) without a change to the tree.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "game.hpp"
#include "rng.hpp"

namespace tessly {

// A position the search is adding to its tree. Its mover is live: the done seats have
// passed and the game is not over.
struct Leaf {
    const Game* game = nullptr;  // masks up to date
    unsigned mover = 0;          // game->agent_selection
    // The mover's legal placements as absolute ids, in enumeration order; never empty.
    std::span<const ActionId> placements;
    unsigned max_children = 0;  // the tree keeps at most this many children
    bool wants_value = true;    // false at the root, whose value the search never backs up
};

// One placement a node keeps as a child, with its prior.
struct ChildPrior {
    ActionId id = 0;  // one of the leaf's placements
    float prior = 0.0F;
};

// An evaluator's answer for one leaf. The tree clears children before the call.
struct Evaluation {
    // The placements to keep, best first (the tree breaks ties between equal scores by this
    // order), with positive priors summing to 1. The tree keeps the first max_children and
    // scales their priors to sum to 1 again if it dropped any.
    std::vector<ChildPrior> children;
    // Every seat's value on the rank scale the backup uses, 1 for first place down to 0 for
    // last (a finished match's values sum to 2). Read only when the leaf wants a value.
    std::array<float, NUM_AGENTS> value{};
};

// Judges leaves for one search tree at a time: each tree (and so each search thread) has an
// evaluator of its own, which may keep working storage between calls. The children it
// gives must not depend on rng: root-parallel trees expand the root alike. A batched
// evaluator would add a call taking a span of leaves; the tree asks for one at a time.
class Evaluator {
public:
    Evaluator() = default;
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;
    virtual ~Evaluator() = default;

    virtual void evaluate(const Leaf& leaf, Rng& rng, Evaluation& out) = 0;
};

}  // namespace tessly
