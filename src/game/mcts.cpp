#include "mcts.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace tessly {

std::uint32_t SearchTree::add_node(const Game& game, const MctsSettings& settings) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& node = nodes_.emplace_back();
    leaf_ = game;
    leaf_.pass_done_seats();
    node.game = leaf_.pack();
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    if (leaf_.is_over()) return index;

    // The best placements by value and then reach, best first; equal ones keep the
    // enumeration order, so the edges do not depend on any generator.
    value_placements(leaf_, ids_, values_, reaches_);
    if (ids_.empty()) throw InternalError("A live seat of a search node has no placement");
    order_.resize(ids_.size());
    std::iota(order_.begin(), order_.end(), 0U);
    const std::size_t kept = std::min<std::size_t>(settings.max_children, order_.size());
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(kept), order_.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          if (values_[a] != values_[b]) return values_[a] > values_[b];
                          return reaches_[a] != reaches_[b] ? reaches_[a] > reaches_[b] : a < b;
                      });
    const int best = values_[order_[0]];
    float total = 0.0F;
    const unsigned mover = leaf_.agent_selection;
    for (std::size_t k = 0; k < kept; ++k) {
        const std::uint32_t j = order_[k];
        const float weight = std::exp(static_cast<float>(values_[j] - best) / settings.prior_temperature);
        edges_.push_back({leaf_.action_index_in_frame(mover, ids_[j]), weight, NO_NODE});
        total += weight;
    }
    for (std::size_t k = 0; k < kept; ++k) edges_[node.first_edge + k].prior /= total;
    node.edge_count = static_cast<std::uint32_t>(kept);
    return index;
}

std::uint32_t SearchTree::visits_of(const Edge& e) const { return e.child == NO_NODE ? 0 : nodes_[e.child].visits; }

std::size_t SearchTree::root_edges() const { return nodes_.empty() ? 0 : nodes_[0].edge_count; }

// The edge of node with the highest PUCT score for the node's mover. An unvisited child
// counts at the node's own mean value for that seat.
std::uint32_t SearchTree::select(std::uint32_t index, const MctsSettings& settings) const {
    const Node& node = nodes_[index];
    const unsigned mover = node.game.agent_selection;
    const float parent_mean = node.visits == 0 ? 0.5F : node.value_sum[mover] / static_cast<float>(node.visits);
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
            if (n > 0) q = child.value_sum[mover] / static_cast<float>(n);
        }
        const float score = q + scale * edge.prior / static_cast<float>(1 + n);
        if (score > best_score) {
            best_score = score;
            best = e;
        }
    }
    return best;
}

namespace {

// The rank values of a position cut off before its end: the seats ordered by placed cells
// x 4 plus attach corners (a done seat's corners count nothing), ties sharing.
std::array<float, NUM_AGENTS> cut_off_values(const Game& game) {
    Scores estimate{};
    const Scores scores = game.scores();
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        const int placed = static_cast<int>(TOTAL_CELLS) + std::min<int>(scores[a], 0);
        const int corners = game.agents[a].done ? 0 : static_cast<int>(game.placement_masks(a).corners.count());
        estimate[a] = static_cast<std::int16_t>(4 * placed + corners);
    }
    return outcome_from_scores(estimate, RewardMode::Rank);
}

}  // namespace

std::array<float, NUM_AGENTS> SearchTree::playout(const Game& start, Rng& rng, const MctsSettings& settings) {
    Game game = start;
    for (unsigned ply = 0;; ++ply) {
        game.pass_done_seats();
        if (game.is_over()) break;
        if (settings.playout_plies != 0 && ply == settings.playout_plies) return cut_off_values(game);
        const std::optional<ActionId> id = choose_id(game, settings.playout, rng, moves_, &cache_);
        if (!id || game.step_id(*id)) throw InternalError("A playout found no legal placement for a live seat");
    }
    return outcome_from_scores(game.scores(), RewardMode::Rank);
}

std::uint32_t SearchTree::search(const Game& root, Rng& rng, std::uint32_t simulations, const MctsSettings& settings,
                                 std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t max_nodes) {
    nodes_.clear();
    edges_.clear();
    add_node(root, settings);
    if (nodes_[0].game.is_over()) throw InternalError("A search from a finished game");
    std::uint32_t s = 0;
    for (; s < simulations; ++s) {
        // The clock is read every few simulations; the first one always runs.
        if (deadline && s % 8 == 1 && std::chrono::steady_clock::now() >= *deadline) break;
        if (nodes_.size() >= max_nodes) break;
        path_.clear();
        std::uint32_t current = 0;
        path_.push_back(current);
        std::array<float, NUM_AGENTS> value{};
        for (;;) {
            const Node& node = nodes_[current];
            if (node.game.is_over()) {
                value = outcome_from_scores(Game::unpack(node.game).scores(), RewardMode::Rank);
                break;
            }
            const std::uint32_t e = select(current, settings);
            if (edges_[e].child == NO_NODE) {
                // A new leaf: step a copy of the position, then play it out. add_node may
                // grow nodes_, so no reference into it is kept across the call.
                Game next = Game::unpack(nodes_[current].game);
                if (next.step(edges_[e].action)) throw InternalError("A search edge holds an illegal placement");
                const std::uint32_t child = add_node(next, settings);
                edges_[e].child = child;
                path_.push_back(child);
                value = leaf_.is_over() ? outcome_from_scores(leaf_.scores(), RewardMode::Rank)
                                        : playout(leaf_, rng, settings);
                break;
            }
            current = edges_[e].child;
            path_.push_back(current);
        }
        for (std::uint32_t n : path_) {
            Node& node = nodes_[n];
            ++node.visits;
            for (unsigned a = 0; a < NUM_AGENTS; ++a) node.value_sum[a] += value[a];
        }
    }
    return s;
}

Mcts::Mcts(const MctsSettings& settings) : settings_(settings) {}

Mcts::~Mcts() = default;

std::optional<std::uint32_t> Mcts::choose(const Game& game, Rng& rng, const SearchBudget& budget) {
    if (const auto error = budget_error(budget.simulations, budget.threads, budget.milliseconds)) {
        throw PreconditionError(*error);
    }
    last_simulations_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (budget.milliseconds > 0.0) {
        deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double, std::milli>(budget.milliseconds));
    }
    const unsigned mover = game.agent_selection;
    game.legal_actions(mover, moves_);
    if (moves_.empty()) return std::nullopt;
    if (moves_.size() == 1) return game.action_index_in_frame(mover, moves_[0]);

    const unsigned threads = budget.threads;
    const std::uint32_t simulations = budget.simulations;
    if (trees_.size() < threads) trees_.resize(threads);
    if (!pool_ || pool_->size() != threads) pool_ = std::make_unique<WorkerPool>(threads);
    const std::uint64_t seed = rng.next();
    rngs_.resize(threads);
    ran_.assign(threads, 0);
    for (unsigned t = 0; t < threads; ++t) rngs_[t] = Rng::stream(seed, t);
    // The simulations split over the trees, the first ones taking the remainder, each
    // tree at least one.
    auto task = [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::uint32_t share =
                std::max<std::uint32_t>(1, simulations / threads + (t < simulations % threads ? 1 : 0));
            ran_[t] = trees_[t].search(game, rngs_[t], share, settings_, deadline,
                                       std::max<std::size_t>(SearchTree::MAX_TREE_NODES / threads, 1024));
        }
    };
    pool_->run(threads, task);

    // Every tree expands the root the same way, so edge k is the same placement in each.
    const std::size_t edges = trees_[0].root_edges();
    std::size_t best = 0;
    std::uint64_t best_visits = 0;
    for (std::size_t k = 0; k < edges; ++k) {
        std::uint64_t visits = 0;
        for (unsigned t = 0; t < threads; ++t) visits += trees_[t].visits_of(trees_[t].root_edge(k));
        if (visits > best_visits) {
            best_visits = visits;
            best = k;
        }
    }
    for (unsigned t = 0; t < threads; ++t) last_simulations_ += ran_[t];
    return trees_[0].root_edge(best).action;
}

}  // namespace tessly
