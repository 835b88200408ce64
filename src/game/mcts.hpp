// Monte Carlo tree search for four players: PUCT over the children an evaluator keeps at
// each node, with its priors, and every seat's value backed up along the path. Each
// simulation runs in stages: select a path to an edge not yet expanded (or a finished
// game), expand it into a node, evaluate the node (its children and priors, and a value
// for every seat) and back the value up. The built-in evaluator (rollout_evaluator.hpp)
// plays random playouts; root-parallel threads search trees of their own and add their
// root visits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "evaluator.hpp"
#include "game.hpp"
#include "interrupt.hpp"
#include "policies.hpp"
#include "rng.hpp"
#include "rollout_evaluator.hpp"
#include "worker_pool.hpp"

namespace tessly {

// How the search weighs and prunes; the defaults are the measured ones.
struct MctsSettings {
    float exploration = 1.0F;  // c in PUCT: Q + c * P * sqrt(N) / (1 + n)
    unsigned max_children = 16;  // the children kept at a node, the evaluator's best first
    RolloutSettings rollout;     // of the built-in evaluator; unused with evaluators of the caller's
};

// One search tree, grown by one thread. Its storage is kept between searches, so once it
// has grown to a budget a search allocates nothing (nor does the built-in evaluator).
class SearchTree {
public:
    struct Edge {
        std::uint32_t action = 0;  // action index in the mover's frame
        float prior = 0.0F;
        std::uint32_t child = 0;  // node index, or NO_NODE before its first visit
    };

    // Runs `simulations` simulations from root, judged by evaluator, or fewer when the
    // deadline (if any) passes first or the tree holds max_nodes nodes (which bounds its
    // memory whatever the budget) or stop is set; returns how many it ran. Once its done
    // seats have passed, root must have a live mover (PreconditionError otherwise).
    std::uint32_t search(const Game& root, Evaluator& evaluator, Rng& rng, std::uint32_t simulations,
                         const MctsSettings& settings,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                         std::size_t max_nodes = MAX_TREE_NODES, const StopFlag* stop = nullptr);

    std::size_t node_count() const { return nodes_.size(); }
    // The bytes the tree's storage holds, kept between searches.
    std::size_t storage_bytes() const {
        return nodes_.capacity() * sizeof(Node) + edges_.capacity() * sizeof(Edge) +
               path_.capacity() * sizeof(std::uint32_t) + ids_.capacity() * sizeof(ActionId);
    }

    // The nodes one search keeps at most, over all its trees: about 44 MB of positions
    // and up to 25 MB of edges, some seconds of search on one core.
    static constexpr std::size_t MAX_TREE_NODES = std::size_t{1} << 17;

    // After a search: the root's edges (in the evaluator's order, best first), the visits
    // of each, and the root's own visits (one per simulation) and each seat's sum of the
    // values backed up through it.
    std::size_t root_edges() const;
    const Edge& root_edge(std::size_t k) const { return edges_[nodes_[0].first_edge + k]; }
    std::uint32_t visits_of(const Edge& e) const;
    std::uint32_t root_visits() const { return nodes_.empty() ? 0 : nodes_[0].visits; }
    const std::array<float, NUM_AGENTS>& root_value_sum() const { return nodes_.at(0).value_sum; }

private:
    static constexpr std::uint32_t NO_NODE = 0xFFFFFFFF;
    static constexpr std::uint32_t NO_EDGE = 0xFFFFFFFF;

    struct Node {
        PackedGame game;  // after the done seats have passed; without the masks, for space
        std::array<float, NUM_AGENTS> value_sum{};
        std::uint32_t visits = 0;
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
    };

    // The stages of one simulation. select follows the best edges from the root, keeping
    // the nodes it passes in path_, and returns the first edge not yet expanded, or
    // NO_EDGE when it reached a finished game. expand steps that edge's position into a new
    // node, appended to path_. evaluate_leaf judges the newest node: the outcome of a
    // finished game, or the evaluator's value, after writing the node's edges from its
    // children. backup adds a value to every node of path_.
    std::uint32_t select(const MctsSettings& settings);
    std::uint32_t expand(std::uint32_t edge);
    std::array<float, NUM_AGENTS> evaluate_leaf(std::uint32_t node, Evaluator& evaluator, Rng& rng,
                                                const MctsSettings& settings, bool wants_value);
    void backup(const std::array<float, NUM_AGENTS>& value);

    std::uint32_t add_node(const Game& game);
    std::uint32_t best_edge(std::uint32_t node, const MctsSettings& settings) const;

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::uint32_t> path_;
    std::vector<ActionId> ids_;
    Evaluation evaluation_;
    Game leaf_;  // the game of the latest node add_node made, masks and all
};

// The root of one search, for a caller that learns from it as well as for the choice.
struct SearchResult {
    struct Child {
        std::uint32_t action = 0;  // action index in the mover's frame
        float prior = 0.0F;
        std::uint64_t visits = 0;  // summed over the trees
    };
    // The choice: the child with the most visits, ties to the earlier; nothing when the
    // mover has no placement.
    std::optional<std::uint32_t> action;
    // The root's children in the evaluator's order, best first. With a single legal
    // placement there is no search: one child, prior 1 and no visits.
    std::vector<Child> children;
    // Each seat's mean value backed up through the root, on the rank scale (1 first .. 0
    // last, summing to 2 as a finished match's do); nothing when no simulation ran.
    std::optional<std::array<float, NUM_AGENTS>> values;
    std::uint64_t simulations = 0;  // over all trees; the root's visits
};

// Makes one evaluator for one search tree; called once per tree the search first uses.
using EvaluatorFactory = std::function<std::unique_ptr<Evaluator>()>;

// The search as a policy: a choice for the seat to move from one or more trees.
class Mcts {
public:
    // With the built-in evaluator, from settings.rollout.
    explicit Mcts(const MctsSettings& settings = {});
    // With evaluators of the caller's, one per tree; settings.rollout is unused.
    Mcts(const MctsSettings& settings, EvaluatorFactory make_evaluator);
    Mcts(const Mcts&) = delete;
    Mcts& operator=(const Mcts&) = delete;
    ~Mcts();

    // A search from game for its mover (unless it has one legal placement or none): the
    // choice, with its root's visits and values. The budget must be sound (budget_error;
    // PreconditionError otherwise); thread t's tree draws from stream t of a seed drawn from
    // rng, so without a time limit the result depends on rng's state, the simulations and
    // the threads only. The result stays valid until the next search.
    const SearchResult& search(const Game& game, Rng& rng, const SearchBudget& budget);

    // The action index in the mover's frame that search chooses.
    std::optional<std::uint32_t> choose(const Game& game, Rng& rng, const SearchBudget& budget) {
        return search(game, rng, budget).action;
    }

    // The simulations the last search ran, over all trees.
    std::uint64_t last_simulations() const { return result_.simulations; }

    // A flag that, once set, ends a running search early with Interrupted (nullptr: none).
    // Read by the search's threads; it must outlive the searches that use it.
    void set_stop(const StopFlag* stop) { stop_ = stop; }

    // The threads the search keeps between calls, the calling one included, and the bytes
    // its trees keep: what a caller weighs before keeping the search for its next call.
    unsigned kept_threads() const { return pool_ ? pool_->size() : 1; }
    std::size_t kept_bytes() const;

private:
    void run_trees(const Game& game, Rng& rng, const SearchBudget& budget);
    void collect_root();

    MctsSettings settings_;
    EvaluatorFactory make_evaluator_;
    std::vector<SearchTree> trees_;
    std::vector<std::unique_ptr<Evaluator>> evaluators_;
    std::vector<Rng> rngs_;
    std::vector<std::uint32_t> ran_;
    std::unique_ptr<WorkerPool> pool_;
    std::vector<ActionId> moves_;
    SearchResult result_;
    const StopFlag* stop_ = nullptr;
};

}  // namespace tessly
