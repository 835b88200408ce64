// A search over many games at once, guided by an evaluator that judges positions in
// batches: one sparse tree per game, whose nodes keep only their legal placements (or the
// best of them by prior), grown in rounds. In a round every tree runs its simulation down
// to one position it has not judged yet and stops there; the caller judges all those
// positions in one batch (a network's forward pass, typically) and hands back each one's
// logits over its legal placements and a value for every seat; the trees then take the
// answers in and back the values up. Finished games along the way are judged by their
// outcome and need no round.
//
// At the root, actions are chosen by Gumbel-top-k with sequential halving (a few
// considered actions sampled without replacement by Gumbel noise plus logits, the
// simulations split among them in phases, the worse half dropped after each phase), and
// below it deterministically by the completed-Q policy; PUCT throughout is the other rule.
// Values are four-vectors backed up per seat; a node's Q is its mover's component.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "evaluator.hpp"
#include "game.hpp"
#include "interrupt.hpp"
#include "rng.hpp"
#include "rollout_evaluator.hpp"
#include "worker_pool.hpp"

namespace tessly {

enum class RootRule : std::uint8_t { Gumbel, Puct };

struct GuidedSettings {
    std::uint32_t simulations = 64;  // per game
    RootRule root = RootRule::Gumbel;
    unsigned considered = 16;  // the root actions Gumbel-top-k keeps
    float gumbel_scale = 1.0F;  // of the root's noise; 0 keeps the top actions by prior
    // The completed-Q transform: sigma(q) = (c_visit + max visits) * c_scale * q, q rescaled
    // to [0, 1] over the node's children.
    float c_visit = 50.0F;
    float c_scale = 0.1F;
    float exploration = 1.25F;  // c in PUCT's Q + c * P * sqrt(N) / (1 + n)
    // Below the root, a node keeps its best this many placements by logit; 0 keeps all.
    // The root always keeps every legal placement.
    unsigned max_children = 0;
    // The bytes of nodes and edges one tree may hold; a tree that reaches it stops adding
    // nodes and ends its search with the simulations it ran.
    std::size_t max_tree_bytes = std::size_t{64} << 20;
    // The share of a judged leaf's values that comes from a random playout of it instead
    // of the evaluator: 0 takes the evaluator's values as they are, 1 the playout's alone.
    float playout_mix = 0.0F;
    // Leaves at most this many moves below the root go to the caller's evaluator; deeper
    // ones are judged by the built-in evaluator (lookahead priors, a playout's values) as
    // the tree reaches them, within the same round. A network can so guide the first moves
    // of a search that runs as many simulations as the native MCTS in about its time.
    std::uint32_t evaluator_depth = ALL_DEPTHS;
    static constexpr std::uint32_t ALL_DEPTHS = 0xFFFFFFFF;
};

// Why the settings are refused, or nothing when they are sound.
std::optional<const char*> guided_settings_error(const GuidedSettings& settings);

inline constexpr std::uint32_t MAX_GUIDED_SIMULATIONS = 1U << 20;

// The visit count each simulation of sequential halving gives its chosen root action:
// entry s is the visits an action must already have to be eligible at simulation s, for
// `considered` actions and `simulations` simulations.
std::vector<std::uint32_t> considered_visits(std::uint32_t considered, std::uint32_t simulations);

class GuidedTree {
public:
    struct Edge {
        std::uint32_t action = 0;  // action index in the mover's frame
        float logit = 0.0F;
        float prior = 0.0F;
        std::uint32_t child = 0;  // node index, or NO_NODE before its first visit
    };

    // A new search from root for its mover (done seats pass first). Returns false when
    // there is nothing to search: the match is over.
    bool start(const Game& root, Rng rng, const GuidedSettings& settings);

    // Runs simulations until one reaches a position to be judged (true: leaf() is it) or
    // the tree has run its budget or filled its memory (false). The first call asks for
    // the root. With lists false the leaf's action list is left empty whatever its depth:
    // a caller that judges every leaf natively reads only leaf_ids().
    bool advance(bool lists = true);

    // The position waiting to be judged, with its mover's legal placements as action
    // indices in its frame, ascending (only for a leaf within the settings'
    // evaluator_depth, the ones the caller judges; empty for a deeper one), and as ids in
    // enumeration order (always).
    const Game& leaf() const { return leaf_; }
    std::span<const ActionId> leaf_ids() const { return ids_; }
    unsigned leaf_mover() const { return leaf_.agent_selection; }
    // The moves from the root to leaf(): 0 for the root itself.
    std::uint32_t leaf_depth() const { return leaf_depth_; }
    std::span<const std::uint32_t> leaf_actions() const { return leaf_actions_; }

    // The judgement of leaf(): a logit per leaf action (in leaf_actions' order; -inf
    // excludes an action, at least one must be finite) and the values of the seats in the
    // mover's frame ([0] the mover, then the seats after it in turn order).
    void take(std::span<const float> logits, const std::array<float, NUM_AGENTS>& mover_values);
    // The judgement of leaf() by the built-in evaluator instead: the children it keeps
    // (placements of leaf_ids(), priors summing to 1) and every seat's value, by seat.
    void take_children(std::span<const ChildPrior> children, const std::array<float, NUM_AGENTS>& values);

    // After the search: the choice, and the root's children in ascending action order.
    bool started() const { return !nodes_.empty(); }
    std::uint32_t simulations() const { return simulations_; }
    unsigned root_mover() const { return nodes_.at(0).game.agent_selection; }
    std::size_t root_edges() const { return nodes_.empty() ? 0 : nodes_[0].edge_count; }
    const Edge& root_edge(std::size_t k) const { return edges_[nodes_[0].first_edge + k]; }
    std::uint32_t visits_of(const Edge& e) const { return e.child == NO_NODE ? 0 : nodes_[e.child].visits; }
    // The chosen action: Gumbel's best considered action among the most visited, or PUCT's
    // most visited (ties to the lower action index).
    std::uint32_t choice() const;
    // The improved policy over the root's edges: softmax of logits plus the completed Q
    // (Gumbel), or the visit distribution (PUCT; the priors before any visit).
    void improved_policy(std::span<float> out) const;
    // The root's value for each seat, in the mover's frame: its judged value and every
    // simulation's, averaged.
    std::array<float, NUM_AGENTS> root_values() const;
    std::size_t node_count() const { return nodes_.size(); }
    std::size_t bytes() const;

    static constexpr std::uint32_t NO_NODE = 0xFFFFFFFF;

private:
    static constexpr std::uint32_t NO_EDGE = 0xFFFFFFFF;

    struct Node {
        PackedGame game;  // after the done seats have passed; without the masks, for space
        std::array<float, NUM_AGENTS> value_sum{};  // absolute seats, over the visits
        std::array<float, NUM_AGENTS> judged{};     // the evaluator's value or the outcome
        std::uint32_t visits = 0;  // simulations through the node, its own judgement included
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        bool over = false;
    };

    std::uint32_t add_node(const Game& game);
    std::uint32_t select();
    std::uint32_t root_edge_to_visit() const;
    std::uint32_t interior_edge_to_visit(std::uint32_t node) const;
    std::uint32_t puct_edge(std::uint32_t node) const;
    void backup(const std::array<float, NUM_AGENTS>& value);
    // After a judgement's edges are in place: the root's Gumbel noise and halving
    // schedule, or the backup of a node below it.
    void judged(std::uint32_t index);
    // sigma of the completed Q of every edge of node, into sigma_ (mutable scratch).
    void completed_sigma(std::uint32_t node) const;
    std::size_t best_considered(std::uint32_t considered_visit) const;

    GuidedSettings settings_;
    Rng rng_;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::uint32_t> path_;
    std::vector<float> gumbel_;  // per root edge
    std::vector<std::uint32_t> considered_visits_;
    std::vector<std::uint32_t> leaf_actions_;
    std::vector<std::uint32_t> order_;
    std::vector<ActionId> ids_;
    mutable std::vector<float> sigma_;
    Game leaf_;
    std::uint32_t pending_ = NO_NODE;  // the node leaf() is, until take()
    std::uint32_t leaf_depth_ = 0;
    std::uint32_t simulations_ = 0;
    bool full_ = false;
};

}  // namespace tessly

namespace tessly {

// Many trees searched in lockstep rounds on a pool of threads. A round: advance every tree
// to its next leaf (in parallel), write the leaves' observations and legal actions for the
// caller's evaluator, and take its judgements back (in parallel again). Tree i draws from
// stream i of the search's seed, so a result depends on the roots, the settings, the seed
// and the evaluator only, not on the threads.
class GuidedBatch {
public:
    explicit GuidedBatch(unsigned threads);
    ~GuidedBatch();
    GuidedBatch(const GuidedBatch&) = delete;
    GuidedBatch& operator=(const GuidedBatch&) = delete;

    unsigned threads() const;

    // A new search from every root; the trees' storage is kept from earlier searches.
    void start(std::span<const Game> roots, const GuidedSettings& settings, std::uint64_t seed);

    // Advances every tree to its next leaf for the caller's evaluator, judging the leaves
    // below the settings' evaluator_depth natively on the way; returns how many trees have
    // one (the round's rows, in tree order), 0 once every search has ended. With a stop
    // flag set, the native judgements throw Interrupted between them, as native_round's.
    // With lists false (native_round) no leaf's action list is built: the rows' offsets
    // are then all 0.
    std::size_t advance(bool lists = true);
    std::span<const std::uint32_t> leaf_trees() const { return leaf_trees_; }
    // Row r's legal actions are entries [offsets[r], offsets[r + 1]) of the round's lists.
    std::span<const std::int64_t> leaf_offsets() const { return leaf_offsets_; }
    std::size_t leaf_action_count() const { return leaf_offsets_.empty() ? 0 : std::size_t(leaf_offsets_.back()); }

    // The round's leaves in the compact form, in their movers' frames: board (rows, 20,
    // 20, 12), pieces (rows, 4, 21), done (rows, 4); and their legal actions, ascending.
    void write_leaves(std::span<std::uint8_t> board, std::span<std::uint8_t> pieces, std::span<std::uint8_t> done,
                      std::span<std::int32_t> actions);

    // Why a judgement of the round is refused (sizes, NaN or +inf logits, a row without
    // a finite logit, values that are not finite), or nothing; take refuses the same.
    std::optional<std::string> judgement_error(std::span<const float> logits, std::span<const float> values) const;
    // Every row's logits (leaf_action_count entries) and values (rows x 4, in the mover's
    // frame), taken in by their trees, which back them up; with a playout_mix, each row's
    // values are first mixed with those of a playout of its leaf.
    void take(std::span<const float> logits, std::span<const float> values);

    // One round judged by the built-in evaluator instead: lookahead priors and playout
    // values, computed in the trees' threads. Returns the round's rows. With a stop flag
    // set (set_stop), it throws Interrupted between trees, leaving the search unfinished:
    // only start() makes it usable again.
    std::size_t native_round(const RolloutSettings& rollout);

    // The flag native_round reads, or nullptr for none.
    void set_stop(const StopFlag* stop) { stop_ = stop; }

    std::size_t size() const { return active_; }
    const GuidedTree& tree(std::size_t i) const { return trees_.at(i); }
    // Whether root i had a search (false: the match is over).
    bool searched(std::size_t i) const { return trees_.at(i).started(); }
    std::size_t bytes() const;

private:
    struct Scratch;

    // Judges tree i's leaf by the built-in evaluator and hands the judgement to the tree.
    void judge_natively(std::size_t i, Scratch& scratch, const RolloutSettings& rollout);

    std::vector<GuidedTree> trees_;
    std::size_t active_ = 0;
    float playout_mix_ = 0.0F;  // the search's, set by start()
    std::uint32_t evaluator_depth_ = GuidedSettings::ALL_DEPTHS;  // likewise
    unsigned max_children_ = 0;                                   // likewise
    std::vector<std::uint32_t> leaf_trees_;
    std::vector<std::int64_t> leaf_offsets_;
    std::vector<std::uint8_t> has_leaf_;
    std::vector<Rng> playout_rngs_;
    std::vector<std::unique_ptr<Scratch>> scratch_;  // one per thread
    std::unique_ptr<WorkerPool> pool_;
    const StopFlag* stop_ = nullptr;
};

}  // namespace tessly
