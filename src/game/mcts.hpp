// Monte Carlo tree search for four players: PUCT over the best placements by the
// lookahead's evaluation, with priors from a softmax of their values, uniformly random
// playouts, and every seat's rank value backed up along the path. Root-parallel
// threads search trees of their own and add their root visits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "game.hpp"
#include "policies.hpp"
#include "rng.hpp"
#include "worker_pool.hpp"

namespace tessly {

// How the search weighs and prunes; the defaults are the measured ones.
struct MctsSettings {
    float exploration = 1.0F;         // c in PUCT: Q + c * P * sqrt(N) / (1 + n)
    float prior_temperature = 3.0F;   // the softmax of lookahead values over this
    unsigned max_children = 16;       // the best placements by value kept at a node
    Policy playout = Policy::Random;  // who plays the playouts
    // Placements after which a playout stops and the position is ranked by its
    // evaluation (each seat's placed cells x 4 plus its attach corners); 0 plays to the end.
    unsigned playout_plies = 0;
};

// One search tree, grown by one thread. Its storage is kept between searches, so once it
// has grown to a budget a search allocates nothing.
class SearchTree {
public:
    struct Edge {
        std::uint32_t action = 0;  // action index in the mover's frame
        float prior = 0.0F;
        std::uint32_t child = 0;  // node index, or NO_NODE before its first visit
    };

    // Runs `simulations` simulations from root (whose mover must have a placement), or
    // fewer when the deadline (if any) passes first or the tree holds max_nodes nodes
    // (which bounds its memory whatever the budget); returns how many it ran.
    std::uint32_t search(const Game& root, Rng& rng, std::uint32_t simulations, const MctsSettings& settings,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                         std::size_t max_nodes = MAX_TREE_NODES);

    std::size_t node_count() const { return nodes_.size(); }

    // The nodes one search keeps at most, over all its trees: about 44 MB of positions
    // and up to 25 MB of edges, some seconds of search on one core.
    static constexpr std::size_t MAX_TREE_NODES = std::size_t{1} << 17;

    // After a search: the root's edges (in the order of their values, best first) and the
    // visits of each.
    std::size_t root_edges() const;
    const Edge& root_edge(std::size_t k) const { return edges_[nodes_[0].first_edge + k]; }
    std::uint32_t visits_of(const Edge& e) const;

private:
    static constexpr std::uint32_t NO_NODE = 0xFFFFFFFF;

    struct Node {
        PackedGame game;  // after the done seats have passed; without the masks, for space
        std::array<float, NUM_AGENTS> value_sum{};
        std::uint32_t visits = 0;
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
    };

    std::uint32_t add_node(const Game& game, const MctsSettings& settings);
    std::uint32_t select(std::uint32_t node, const MctsSettings& settings) const;
    std::array<float, NUM_AGENTS> playout(const Game& game, Rng& rng, const MctsSettings& settings);

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::uint32_t> path_;
    std::vector<ActionId> ids_;
    std::vector<int> values_;
    std::vector<std::uint8_t> reaches_;
    std::vector<std::uint32_t> order_;
    std::vector<ActionId> moves_;
    Game leaf_;             // the game of the latest node add_node made, masks and all
    PlacementCache cache_;  // the playouts' placements, kept up to date along each playout
};

// The search as a policy: a choice for the seat to move from one or more trees.
class Mcts {
public:
    explicit Mcts(const MctsSettings& settings = {});
    Mcts(const Mcts&) = delete;
    Mcts& operator=(const Mcts&) = delete;
    ~Mcts();

    // The action index in the mover's frame with the most root visits (summed over the
    // threads' trees; ties to the better value), or nothing when the mover has no
    // placement. A single legal placement is returned without a search. The budget must
    // be sound (budget_error); thread t's tree draws from stream t of a seed drawn from
    // rng, so without a time limit the choice depends on rng's state, the simulations
    // and the threads only.
    std::optional<std::uint32_t> choose(const Game& game, Rng& rng, const SearchBudget& budget);

    // The simulations the last choose ran, over all trees.
    std::uint64_t last_simulations() const { return last_simulations_; }

private:
    MctsSettings settings_;
    std::vector<SearchTree> trees_;
    std::vector<Rng> rngs_;
    std::vector<std::uint32_t> ran_;
    std::unique_ptr<WorkerPool> pool_;
    std::vector<ActionId> moves_;
    std::uint64_t last_simulations_ = 0;
};

}  // namespace tessly
