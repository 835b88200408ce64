/*
 * Searches one game by Monte Carlo tree search, growing a separate tree per thread and merging the
 * statistics of their roots at the end. In a tree, each simulation walks down by PUCT score, adds
 * at most one node, judges the position it reached by an evaluator or by the outcome of a finished
 * game, and adds that value, one component per seat, to the nodes on its path. The path and the
 * newest position are members shared by these steps, so selection, expansion, judgement and backup
 * must run in that order.
 */
#include "mcts.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tessly {

// Besides storing the node, this leaves the unpacked position in leaf_, which evaluate_leaf reads;
// another add_node in between would replace it. Done seats pass before packing, so the stored
// agent_selection is the seat whose moves the node's edges will hold.
std::uint32_t SearchTree::add_node(const Game& game) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& node = nodes_.emplace_back();
    leaf_ = game;
    leaf_.pass_done_seats();
    node.game = leaf_.pack();
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    return index;
}

std::uint32_t SearchTree::visits_of(const Edge& e) const { return e.child == NO_NODE ? 0 : nodes_[e.child].visits; }

std::size_t SearchTree::root_edges() const { return nodes_.empty() ? 0 : nodes_[0].edge_count; }

// The edge of node with the highest PUCT score for the node's mover, the first of equal
// ones. An unvisited child counts at the node's own mean value for that seat.
std::uint32_t SearchTree::best_edge(std::uint32_t index, const MctsSettings& settings) const {
    // The node must have at least one edge, or the index returned would not be its own.
    // evaluate_leaf keeps to this by refusing to keep no child of a live seat.
    const Node& node = nodes_[index];
    const unsigned mover = node.game.agent_selection;
    const float parent_mean = node.visits == 0 ? 0.5F : node.value_sum[mover] / static_cast<float>(node.visits);
    // At the root's first simulation visits is still 0, and the floor of 1 lets the priors decide
    // instead of scaling them all to nothing.
    const float scale = settings.exploration * std::sqrt(static_cast<float>(std::max(node.visits, 1U)));
    std::uint32_t best = node.first_edge;
    float best_score = -1e30F;
    for (std::uint32_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
        const Edge& edge = edges_[e];
        std::uint32_t n = 0;
        float q = parent_mean;
        if (edge.child != NO_NODE) {
            const Node& child = nodes_[edge.child];
            n = child.visits;
            // The child's sum is read for the parent's mover, not for whoever moves at the child,
            // so no sign changes between levels.
            if (n > 0) q = child.value_sum[mover] / static_cast<float>(n);
        }
        // With exploration 1 and 16 visits to the node, scale is 4: a prior of 0.25 adds 1.0 to an
        // unvisited child but 0.25 to one with 3 visits.
        const float score = q + scale * edge.prior / static_cast<float>(1 + n);
        if (score > best_score) {
            best_score = score;
            best = e;
        }
    }
    return best;
}

// Walks from the root to an edge without a child and returns it, with path_ ending at the node
// that owns it. NO_EDGE means the walk ended at a finished game, which is then the last node of
// path_.
std::uint32_t SearchTree::select(const MctsSettings& settings) {
    path_.clear();
    std::uint32_t current = 0;
    path_.push_back(current);
    for (;;) {
        if (nodes_[current].game.is_over()) return NO_EDGE;
        const std::uint32_t e = best_edge(current, settings);
        if (edges_[e].child == NO_NODE) return e;
        current = edges_[e].child;
        path_.push_back(current);
    }
}

std::uint32_t SearchTree::expand(std::uint32_t edge) {
    // add_node may grow nodes_, so no reference into it is kept across the call.
    Game next = Game::unpack(nodes_[path_.back()].game);
    if (next.step(edges_[edge].action)) throw InternalError("A search edge holds an illegal placement");
    const std::uint32_t child = add_node(next);
    edges_[edge].child = child;
    // The new node joins the path before the backup, so its own judgement counts as its first
    // visit.
    path_.push_back(child);
    return child;
}

std::array<float, NUM_AGENTS> SearchTree::evaluate_leaf(std::uint32_t index, Evaluator& evaluator, Rng& rng,
                                                        const MctsSettings& settings, bool wants_value) {
    if (leaf_.is_over()) return outcome_from_scores(leaf_.scores(), RewardMode::Rank);
    const unsigned mover = leaf_.agent_selection;
    leaf_.legal_actions(mover, ids_);
    if (ids_.empty()) throw InternalError("A live seat of a search node has no placement");
    std::vector<ChildPrior>& children = evaluation_.children;
    children.clear();
    evaluator.evaluate({&leaf_, mover, ids_, settings.max_children, wants_value}, rng, evaluation_);

    // An evaluator may return more children than asked for; only the first ones are kept, so its
    // order decides which placements survive.
    const std::size_t kept = std::min<std::size_t>(children.size(), settings.max_children);
    if (kept == 0) throw InternalError("An evaluator kept no child of a live seat");
    // The priors of a cut list, scaled to sum to 1 again; a whole list keeps them as given.
    float scale = 1.0F;
    if (kept < children.size()) {
        float total = 0.0F;
        for (std::size_t k = 0; k < kept; ++k) total += children[k].prior;
        if (!(total > 0.0F)) throw InternalError("An evaluator gave its first children no prior");
        // Priors 0.5, 0.3 and 0.2 cut to two children total 0.8, so scale is 1.25 and they become
        // 0.625 and 0.375.
        scale = 1.0F / total;
    }
    Node& node = nodes_[index];
    // A node's edges are appended in one go, which keeps them contiguous and lets first_edge and
    // edge_count describe them.
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    node.edge_count = static_cast<std::uint32_t>(kept);
    for (std::size_t k = 0; k < kept; ++k) {
        const float prior = kept < children.size() ? children[k].prior * scale : children[k].prior;
        edges_.push_back({leaf_.action_index_in_frame(mover, children[k].id), prior, NO_NODE});
    }
    return evaluation_.value;
}

void SearchTree::backup(const std::array<float, NUM_AGENTS>& value) {
    for (std::uint32_t n : path_) {
        Node& node = nodes_[n];
        ++node.visits;
        for (unsigned a = 0; a < NUM_AGENTS; ++a) node.value_sum[a] += value[a];
    }
}

std::uint32_t SearchTree::search(const Game& root, Evaluator& evaluator, Rng& rng, std::uint32_t simulations,
                                 const MctsSettings& settings,
                                 std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t max_nodes,
                                 const StopFlag* stop) {
    nodes_.clear();
    edges_.clear();
    add_node(root);
    if (leaf_.is_over()) throw PreconditionError("A search from a finished game");
    // The root's value is not asked for or backed up, so the root's visits equal the simulations
    // run.
    evaluate_leaf(0, evaluator, rng, settings, false);
    std::uint32_t s = 0;
    for (; s < simulations; ++s) {
        // The clock is read every few simulations; the first one always runs.
        if (deadline && s % 8 == 1 && std::chrono::steady_clock::now() >= *deadline) break;
        // A stop only ends the loop here, without throwing; Mcts::search checks the flag again
        // once the trees have returned.
        if (nodes_.size() >= max_nodes || stop_requested(stop)) break;
        const std::uint32_t edge = select(settings);
        if (edge == NO_EDGE) {
            // Reaching a finished game again adds no node but still counts as a simulation.
            backup(outcome_from_scores(Game::unpack(nodes_[path_.back()].game).scores(), RewardMode::Rank));
        } else {
            backup(evaluate_leaf(expand(edge), evaluator, rng, settings, true));
        }
    }
    return s;
}

Mcts::Mcts(const MctsSettings& settings)
    : Mcts(settings, [rollout = settings.rollout] { return std::make_unique<RolloutEvaluator>(rollout); }) {}

Mcts::Mcts(const MctsSettings& settings, EvaluatorFactory make_evaluator)
    : settings_(settings), make_evaluator_(std::move(make_evaluator)) {
    if (!make_evaluator_) throw PreconditionError("A search needs a way to make its evaluators");
}

Mcts::~Mcts() = default;

// Returns a reference to result_, which the next call overwrites. Without a legal move the action
// stays unset; a single move is returned with prior 1 and no visits, before the stop flag is read
// or rng is drawn from.
const SearchResult& Mcts::search(const Game& game, Rng& rng, const SearchBudget& budget) {
    if (const auto error = budget_error(budget.simulations, budget.threads, budget.milliseconds)) {
        throw PreconditionError(*error);
    }
    result_.action.reset();
    result_.children.clear();
    result_.values.reset();
    result_.simulations = 0;
    const unsigned mover = game.agent_selection;
    game.legal_actions(mover, moves_);
    if (moves_.empty()) return result_;
    if (moves_.size() == 1) {
        result_.action = game.action_index_in_frame(mover, moves_[0]);
        result_.children.push_back({*result_.action, 1.0F, 0});
        return result_;
    }
    throw_if_stopped(stop_);
    run_trees(game, rng, budget);
    // A stopped search ran fewer simulations than asked: its choice is not the one the
    // budget would make, so there is none.
    throw_if_stopped(stop_);
    collect_root();
    return result_;
}

// Counts every tree kept, including those a later search with fewer threads leaves idle.
std::size_t Mcts::kept_bytes() const {
    std::size_t bytes = 0;
    for (const SearchTree& tree : trees_) bytes += tree.storage_bytes();
    return bytes;
}

void Mcts::run_trees(const Game& game, Rng& rng, const SearchBudget& budget) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (budget.milliseconds > 0.0) {
        // The deadline is fixed before evaluators and threads are made, so their setup uses up
        // part of the time.
        deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double, std::milli>(budget.milliseconds));
    }
    const unsigned threads = budget.threads;
    const std::uint32_t simulations = budget.simulations;
    if (trees_.size() < threads) trees_.resize(threads);
    while (evaluators_.size() < threads) {
        evaluators_.push_back(make_evaluator_());
        if (!evaluators_.back()) throw InternalError("An evaluator factory made no evaluator");
    }
    if (!pool_ || pool_->size() != threads) pool_ = std::make_unique<WorkerPool>(threads);
    // One draw from the caller's generator seeds all trees, whatever the number of threads.
    const std::uint64_t seed = rng.next();
    rngs_.resize(threads);
    ran_.assign(threads, 0);
    for (unsigned t = 0; t < threads; ++t) rngs_[t] = Rng::stream(seed, t);
    // The simulations split over the trees, the first ones taking the remainder, each
    // tree at least one.
    auto task = [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            // Ten simulations on four threads give shares of 3, 3, 2 and 2.
            const std::uint32_t share =
                std::max<std::uint32_t>(1, simulations / threads + (t < simulations % threads ? 1 : 0));
            ran_[t] = trees_[t].search(game, *evaluators_[t], rngs_[t], share, settings_, deadline,
                                       std::max<std::size_t>(SearchTree::MAX_TREE_NODES / threads, 1024), stop_);
        }
    };
    pool_->run(threads, task);
    result_.simulations = 0;
    for (unsigned t = 0; t < threads; ++t) result_.simulations += ran_[t];
}

void Mcts::collect_root() {
    // Every tree expands the root the same way, so edge k is the same placement in each.
    const std::size_t threads = ran_.size();
    // ran_ gives the number of trees to merge, since trees_ may still hold trees of an earlier
    // search with more threads.
    const std::size_t edges = trees_[0].root_edges();
    std::array<float, NUM_AGENTS> value_sum{};
    std::uint64_t root_visits = 0;
    for (std::size_t t = 0; t < threads; ++t) {
        const SearchTree& tree = trees_[t];
        if (tree.root_edges() != edges) throw InternalError("The search's trees expanded the root differently");
        for (unsigned a = 0; a < NUM_AGENTS; ++a) value_sum[a] += tree.root_value_sum()[a];
        root_visits += tree.root_visits();
    }
    std::size_t best = 0;
    std::uint64_t best_visits = 0;
    for (std::size_t k = 0; k < edges; ++k) {
        const SearchTree::Edge& edge = trees_[0].root_edge(k);
        std::uint64_t visits = 0;
        for (std::size_t t = 0; t < threads; ++t) {
            const SearchTree::Edge& same = trees_[t].root_edge(k);
            if (same.action != edge.action) throw InternalError("The search's trees expanded the root differently");
            visits += trees_[t].visits_of(same);
        }
        result_.children.push_back({edge.action, edge.prior, visits});
        // The strict comparison leaves ties with the earlier edge, and the first edge is chosen if
        // none was visited.
        if (visits > best_visits) {
            best_visits = visits;
            best = k;
        }
    }
    result_.action = trees_[0].root_edge(best).action;
    if (root_visits > 0) {
        std::array<float, NUM_AGENTS> mean{};
        // Dividing the summed values by the summed visits weights each tree by its simulations:
        // sums of 1.5 over 3 visits and 1.0 over 1 give 0.625.
        for (unsigned a = 0; a < NUM_AGENTS; ++a) mean[a] = value_sum[a] / static_cast<float>(root_visits);
        result_.values = mean;
    }
}

}  // namespace tessly
