/*
 * Searches many four-seat matches at once, one tree per root, with leaf judgements coming from a
 * caller's evaluator or from native rollouts. A batch is started, then alternates advance, which
 * leaves at most one unjudged leaf per tree, with take, until advance reports no leaves;
 * native_round does both halves itself. Within a tree a judgement becomes the leaf's edges, and
 * its values are added along the path walked by select. Node values are held by absolute seat,
 * while edge actions are indices in the frame of the node's mover. Trees are worked on in
 * parallel, each with its own random streams.
 */
#include "guided_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "errors.hpp"
#include "observation_writer.hpp"

namespace tessly {

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// A standard Gumbel draw, -log(-log(u)) for u uniform in (0, 1).
float gumbel(Rng& rng) {
    // Takes the top 53 bits of the draw. The added half keeps a draw of zero from giving u = 0,
    // where the inner logarithm would be infinite.
    const double u = (static_cast<double>(rng.next() >> 11) + 0.5) * 0x1.0p-53;
    return static_cast<float>(-std::log(-std::log(u)));
}

// The values in absolute seats of values in the frame of mover.
std::array<float, NUM_AGENTS> to_absolute(const std::array<float, NUM_AGENTS>& in_frame, unsigned mover) {
    // With mover 2, entry 0 goes to seat 2, entry 1 to seat 3 and entry 2 wraps round to seat 0.
    std::array<float, NUM_AGENTS> out{};
    for (unsigned i = 0; i < NUM_AGENTS; ++i) out[(mover + i) % NUM_AGENTS] = in_frame[i];
    return out;
}

}  // namespace

// Returns the message for the first setting out of range, or nothing when all pass. There is no
// upper limit on considered here, because judged() caps it at the number of root edges with a
// finite logit.
std::optional<const char*> guided_settings_error(const GuidedSettings& s) {
    if (s.simulations < 1 || s.simulations > MAX_GUIDED_SIMULATIONS) return "simulations must be in 1..1048576";
    if (s.considered < 1) return "considered must be at least 1";
    const auto finite_non_negative = [](float v) { return std::isfinite(v) && v >= 0.0F; };
    if (!finite_non_negative(s.gumbel_scale)) return "gumbel_scale must be a finite number >= 0";
    if (!finite_non_negative(s.c_visit)) return "c_visit must be a finite number >= 0";
    if (!finite_non_negative(s.c_scale)) return "c_scale must be a finite number >= 0";
    if (!finite_non_negative(s.exploration)) return "exploration must be a finite number >= 0";
    if (s.max_tree_bytes < (std::size_t{1} << 16)) return "max_tree_bytes must be at least 65536";
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(s.playout_mix >= 0.0F && s.playout_mix <= 1.0F)) return "playout_mix must be in [0, 1]";
    return std::nullopt;
}

// As sequential halving spends the simulations: in each phase every action still
// considered gets the same number of visits, and then half of them (at least two) go on.
std::vector<std::uint32_t> considered_visits(std::uint32_t considered, std::uint32_t simulations) {
    // Entry s is the visit count an action must already have to be picked by simulation s. For 4
    // considered and 8 simulations, log2max is 2: the first phase gives each of the 4 one visit
    // (0, 0, 0, 0), the second gives the remaining 2 two visits each (1, 1, 2, 2).
    std::vector<std::uint32_t> sequence;
    sequence.reserve(simulations);
    // With one action or none there is nothing to halve, and log2max would be 0 for one action and
    // so a zero divisor below. The sole action is expected to have s visits at simulation s.
    if (considered <= 1) {
        for (std::uint32_t s = 0; s < simulations; ++s) sequence.push_back(s);
        return sequence;
    }
    const auto log2max = static_cast<std::uint32_t>(std::ceil(std::log2(static_cast<double>(considered))));
    std::vector<std::uint32_t> visits(considered, 0);
    std::uint32_t now = considered;
    while (sequence.size() < simulations) {
        // An equal share of the budget per phase and action, at least one round so that the loop
        // makes progress. Both inner loops also stop at the budget, so the sequence has exactly
        // `simulations` entries even when a phase is cut short.
        const std::uint32_t extra = std::max<std::uint32_t>(1, simulations / (log2max * now));
        for (std::uint32_t r = 0; r < extra && sequence.size() < simulations; ++r) {
            for (std::uint32_t i = 0; i < now && sequence.size() < simulations; ++i) sequence.push_back(visits[i]);
            for (std::uint32_t i = 0; i < now; ++i) ++visits[i];
        }
        now = std::max<std::uint32_t>(2, now / 2);
    }
    return sequence;
}

// Counts capacity rather than size, since clearing the vectors for a new search keeps their
// memory.
std::size_t GuidedTree::bytes() const { return nodes_.capacity() * sizeof(Node) + edges_.capacity() * sizeof(Edge); }

// Appends a node for the position after passing any done seats, so a node's mover can move unless
// the match is over. leaf_ is left holding this position unpacked, which advance and the judging
// methods go on to read. An index is returned because a later append may move the nodes.
std::uint32_t GuidedTree::add_node(const Game& game) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& node = nodes_.emplace_back();
    leaf_ = game;
    leaf_.pass_done_seats();
    node.game = leaf_.pack();
    node.over = leaf_.is_over();
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    return index;
}

// Resets the tree for a new search, reusing its storage. Returns false for a match that is already
// over, and leaves the tree without nodes, so that advance returns false at once.
bool GuidedTree::start(const Game& root, Rng rng, const GuidedSettings& settings) {
    settings_ = settings;
    rng_ = rng;
    nodes_.clear();
    edges_.clear();
    gumbel_.clear();
    simulations_ = 0;
    full_ = false;
    pending_ = NO_NODE;
    // One node for the root and at most one per simulation, held down to what the byte budget
    // could contain.
    nodes_.reserve(std::min<std::size_t>(settings.simulations + 1, settings.max_tree_bytes / sizeof(Node)));
    add_node(root);
    if (nodes_[0].over) {
        nodes_.clear();
        return false;
    }
    return true;
}

// Runs simulations until one reaches a position that needs a judgement, and returns true with that
// position in leaf_. The caller must then call take or take_children before advancing again.
// Returns false once the simulations or the memory budget are used up.
bool GuidedTree::advance(bool lists) {
    if (nodes_.empty()) return false;
    if (pending_ != NO_NODE) throw InternalError("A search tree advanced before its leaf was judged");
    // Marks the node as waiting and lists its mover's placements. The frame indices are sorted
    // because turning ids into the mover's frame need not keep their order; logits are later
    // matched to this sorted list by position. When the list is left empty, the leaf has to be
    // judged through take_children, which works from ids.
    auto ask = [&](std::uint32_t node, std::uint32_t depth) {
        pending_ = node;
        leaf_depth_ = depth;
        const unsigned mover = leaf_.agent_selection;
        leaf_.legal_actions(mover, ids_);
        if (ids_.empty()) throw InternalError("A live seat of a search node has no placement");
        leaf_actions_.clear();
        if (!lists || depth > settings_.evaluator_depth) return true;  // judged natively, by ids
        for (ActionId id : ids_) leaf_actions_.push_back(leaf_.action_index_in_frame(mover, id));
        std::sort(leaf_actions_.begin(), leaf_actions_.end());
        return true;
    };
    // The root has no visits until judged() gives it one, so the first advance always asks for the
    // root. That judgement is not counted as a simulation.
    if (nodes_[0].visits == 0) {
        leaf_ = Game::unpack(nodes_[0].game);
        return ask(0, 0);
    }
    while (simulations_ < settings_.simulations && !full_) {
        // A node takes its Node and, in the worst case, every placement as an edge.
        if (nodes_.size() * sizeof(Node) + edges_.size() * sizeof(Edge) >= settings_.max_tree_bytes) {
            full_ = true;
            break;
        }
        const std::uint32_t edge = select();
        // The walk ended at a finished match. Its stored outcome is added once more and the visit
        // uses up a simulation, which keeps the root's visit counts in step with
        // considered_visits_.
        if (edge == NO_EDGE) {
            backup(nodes_[path_.back()].judged);
            ++simulations_;
            continue;
        }
        // Only the parent's packed form is stored, so the child position is rebuilt by unpacking
        // it and playing the edge's action.
        Game next = Game::unpack(nodes_[path_.back()].game);
        if (next.step(edges_[edge].action)) throw InternalError("A search edge holds an illegal placement");
        const std::uint32_t child = add_node(next);
        edges_[edge].child = child;
        path_.push_back(child);
        if (nodes_[child].over) {
            // add_node left the finished position in leaf_. The outcome is by absolute seat, as
            // judged requires, and is kept on the node so that later visits need not compute it
            // again.
            nodes_[child].judged = outcome_from_scores(leaf_.scores(), RewardMode::Rank);
            backup(nodes_[child].judged);
            ++simulations_;
            continue;
        }
        return ask(child, static_cast<std::uint32_t>(path_.size() - 1));
    }
    return false;
}

// Judges the waiting leaf from one logit per entry of leaf_actions_, in the same order, and four
// values in the mover's frame. It becomes a node with edges, priors that add up to 1 over the kept
// placements, and its values turned to absolute seats.
void GuidedTree::take(std::span<const float> logits, const std::array<float, NUM_AGENTS>& mover_values) {
    if (pending_ == NO_NODE) throw InternalError("A search tree took a judgement it did not ask for");
    if (logits.size() != leaf_actions_.size()) throw InternalError("A judgement of the wrong size");
    const std::uint32_t index = pending_;
    pending_ = NO_NODE;
    const unsigned mover = leaf_.agent_selection;
    Node& node = nodes_[index];
    node.judged = to_absolute(mover_values, mover);

    // The kept placements: all of them at the root, else the best max_children by logit
    // (equal ones by action index), in ascending action order either way.
    std::vector<std::uint32_t>& order = order_;
    order.resize(leaf_actions_.size());
    std::iota(order.begin(), order.end(), 0U);
    std::size_t kept = order.size();
    if (index != 0 && settings_.max_children != 0 && settings_.max_children < kept) {
        kept = settings_.max_children;
        std::partial_sort(
            order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return logits[a] != logits[b] ? logits[a] > logits[b] : a < b; });
        order.resize(kept);
        std::sort(order.begin(), order.end());
    }
    float max_logit = NEG_INF;
    for (std::uint32_t k : order) max_logit = std::max(max_logit, logits[k]);
    if (!(max_logit > NEG_INF)) throw InternalError("A judgement without a finite logit");
    // All edges of a node are appended in one go, so first_edge and edge_count are enough to find
    // them. The range recorded by add_node was only provisional.
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    node.edge_count = static_cast<std::uint32_t>(kept);
    float total = 0.0F;
    for (std::uint32_t k : order) {
        // Subtracting the largest logit makes the largest term 1, so exp cannot overflow and the
        // total is at least 1. Logits 2 and 0 give 1 and 0.135, hence priors of about 0.88 and
        // 0.12; a logit of -inf gives a prior of 0.
        const float p = std::exp(logits[k] - max_logit);
        total += p;
        edges_.push_back({leaf_actions_[k], logits[k], p, NO_NODE});
    }
    for (std::uint32_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e) edges_[e].prior /= total;
    judged(index);
}

// The counterpart of take for judgements made by placement id. The values here are already by
// absolute seat and are stored without a turn, and the children arrive with priors instead of
// logits.
void GuidedTree::take_children(std::span<const ChildPrior> children, const std::array<float, NUM_AGENTS>& values) {
    if (pending_ == NO_NODE) throw InternalError("A search tree took a judgement it did not ask for");
    if (children.empty()) throw InternalError("A judgement without a child");
    const std::uint32_t index = pending_;
    pending_ = NO_NODE;
    const unsigned mover = leaf_.agent_selection;
    Node& node = nodes_[index];
    node.judged = values;
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    node.edge_count = static_cast<std::uint32_t>(children.size());
    for (const ChildPrior& child : children) {
        // The floor at the smallest normal float keeps the logarithm finite. An edge made here
        // therefore never carries the -inf logit that would exclude it at the root.
        const float prior = std::max(child.prior, std::numeric_limits<float>::min());
        edges_.push_back({leaf_.action_index_in_frame(mover, child.id), std::log(prior), prior, NO_NODE});
    }
    // In ascending action order, as the caller's judgements leave them.
    std::sort(edges_.begin() + node.first_edge, edges_.end(),
              [](const Edge& a, const Edge& b) { return a.action < b.action; });
    judged(index);
}

// Finishes either kind of judgement once the node's edges are in place. The root gets its first
// visit here, along with its noise and visit schedule; any other node has its values added along
// path_ and completes a simulation.
void GuidedTree::judged(std::uint32_t index) {
    Node& node = nodes_[index];
    const std::size_t kept = node.edge_count;
    if (index == 0) {
        node.visits = 1;
        node.value_sum = node.judged;
        // One draw per root edge, made once and kept for the whole search, so between simulations
        // only the value term of an edge's score changes.
        for (std::size_t k = 0; k < kept; ++k) gumbel_.push_back(settings_.gumbel_scale * gumbel(rng_));
        std::uint32_t finite = 0;
        for (std::uint32_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
            finite += edges_[e].logit != NEG_INF ? 1 : 0;
        }
        // Edges with a -inf logit are never considered, so counting them would make the schedule
        // ask for more actions than best_considered can supply.
        considered_visits_ = considered_visits(std::min(settings_.considered, finite), settings_.simulations);
        return;
    }
    backup(node.judged);
    ++simulations_;
}

// path_ runs from the root to the new or finished node inclusive, so a new node gets its first
// visit here. Values are by seat, so no sign or frame changes between levels; each node's
// selection reads its own mover's entry.
void GuidedTree::backup(const std::array<float, NUM_AGENTS>& value) {
    for (std::uint32_t n : path_) {
        Node& node = nodes_[n];
        ++node.visits;
        for (unsigned a = 0; a < NUM_AGENTS; ++a) node.value_sum[a] += value[a];
    }
}

// Walks down from the root, recording the nodes in path_, until it meets an edge without a child
// and returns it for expansion. NO_EDGE means the walk ended at a finished match, which is then
// the last node of path_.
std::uint32_t GuidedTree::select() {
    path_.clear();
    std::uint32_t current = 0;
    path_.push_back(current);
    for (;;) {
        if (nodes_[current].over) return NO_EDGE;
        std::uint32_t e = 0;
        if (settings_.root == RootRule::Puct) {
            e = puct_edge(current);
        } else {
            e = current == 0 ? root_edge_to_visit() : interior_edge_to_visit(current);
        }
        if (edges_[e].child == NO_NODE) return e;
        current = edges_[e].child;
        path_.push_back(current);
    }
}

// Fills sigma_ with one value term per edge of the node, from its mover's point of view. sigma_ is
// shared scratch: each call overwrites it, so a caller must use it before the next call for
// another node.
void GuidedTree::completed_sigma(std::uint32_t index) const {
    const Node& node = nodes_[index];
    const unsigned mover = node.game.agent_selection;
    sigma_.resize(node.edge_count);
    // The mixed value: the node's judged value and the prior-weighted Q of its visited
    // children, weighted by their visits; unvisited children count at it.
    float visited_prior = 0.0F;
    float weighted_q = 0.0F;
    std::uint32_t total_visits = 0;
    std::uint32_t max_visits = 0;
    for (std::uint32_t k = 0; k < node.edge_count; ++k) {
        const Edge& edge = edges_[node.first_edge + k];
        if (visits_of(edge) == 0) continue;
        const Node& child = nodes_[edge.child];
        const float q = child.value_sum[mover] / static_cast<float>(child.visits);
        // Keeps visited_prior above zero when a visited edge has a prior of 0, since the mixed
        // value divides by it.
        const float prior = std::max(edge.prior, std::numeric_limits<float>::min());
        visited_prior += prior;
        weighted_q += prior * q;
        total_visits += child.visits;
        max_visits = std::max(max_visits, child.visits);
        sigma_[k] = q;
    }
    // With a judged value of 0.5 and one visited child of prior 0.4, 3 visits and mean 0.7, this
    // is (0.5 + 3 * 0.28 / 0.4) / 4 = 0.65. Without visits it is the judged value alone.
    const float mixed = total_visits == 0
                            ? node.judged[mover]
                            : (node.judged[mover] + static_cast<float>(total_visits) * weighted_q / visited_prior) /
                                  static_cast<float>(total_visits + 1);
    float low = std::numeric_limits<float>::max();
    float high = std::numeric_limits<float>::lowest();
    for (std::uint32_t k = 0; k < node.edge_count; ++k) {
        if (visits_of(edges_[node.first_edge + k]) == 0) sigma_[k] = mixed;
        low = std::min(low, sigma_[k]);
        high = std::max(high, sigma_[k]);
    }
    // When all values are equal the range is 0; the floor turns 0 / 0 into a term of 0 for every
    // edge.
    const float range = std::max(high - low, 1e-8F);
    // The terms span 0 to scale, which grows with the most visited child, so values gain weight
    // against the logits as the search goes on. With c_visit 50, c_scale 0.1 and 10 visits the
    // best edge gets 6.
    const float scale = (settings_.c_visit + static_cast<float>(max_visits)) * settings_.c_scale;
    for (float& s : sigma_) s = scale * (s - low) / range;
}

// The root edge with the best Gumbel score among those with considered_visit visits and a
// finite logit (the lowest index of equal ones), from sigma_ as completed_sigma(0) left it.
std::size_t GuidedTree::best_considered(std::uint32_t considered_visit) const {
    float max_logit = NEG_INF;
    for (std::size_t k = 0; k < root_edges(); ++k) max_logit = std::max(max_logit, root_edge(k).logit);
    std::optional<std::size_t> best;
    float best_score = NEG_INF;
    for (std::size_t k = 0; k < root_edges(); ++k) {
        const Edge& edge = root_edge(k);
        // An action dropped by an earlier halving has fewer visits than the current phase expects,
        // so the equality test is what leaves it out.
        if (visits_of(edge) != considered_visit || edge.logit == NEG_INF) continue;
        const float score = std::max(-1e9F, gumbel_[k] + (edge.logit - max_logit) + sigma_[k]);
        if (!best || score > best_score) {
            best = k;
            best_score = score;
        }
    }
    if (!best) throw InternalError("Sequential halving found no action with the visits it expected");
    return *best;
}

// Reads the schedule at the current simulation. In the sequence 0, 0, 0, 0, 1, 1, 2, 2, simulation
// 4 counted from zero picks among the root edges with one visit.
std::uint32_t GuidedTree::root_edge_to_visit() const {
    completed_sigma(0);
    return nodes_[0].first_edge + static_cast<std::uint32_t>(best_considered(considered_visits_.at(simulations_)));
}

// Picks the edge whose share of visits lags most behind the policy exp(logit + sigma), normalised;
// no noise is involved. With policy 0.7 and 0.3, child visits 2 and 0 and 3 node visits, the
// scores are about 0.03 and 0.3, so the second edge is taken.
std::uint32_t GuidedTree::interior_edge_to_visit(std::uint32_t index) const {
    const Node& node = nodes_[index];
    completed_sigma(index);
    float top = NEG_INF;
    for (std::uint32_t k = 0; k < node.edge_count; ++k)
        top = std::max(top, edges_[node.first_edge + k].logit + sigma_[k]);
    float total = 0.0F;
    for (std::uint32_t k = 0; k < node.edge_count; ++k) {
        // Reuses sigma_ for the unnormalised policy. Taking off the largest sum first keeps exp at
        // 1 or below.
        sigma_[k] = std::exp(edges_[node.first_edge + k].logit + sigma_[k] - top);
        total += sigma_[k];
    }
    const float visits = static_cast<float>(node.visits);  // 1 + the children's visits
    std::uint32_t best = 0;
    float best_score = NEG_INF;
    for (std::uint32_t k = 0; k < node.edge_count; ++k) {
        const float score = sigma_[k] / total - static_cast<float>(visits_of(edges_[node.first_edge + k])) / visits;
        if (score > best_score) {
            best_score = score;
            best = k;
        }
    }
    return node.first_edge + best;
}

// Scores an edge by its mean value for the mover plus a bonus of exploration * sqrt(visits) *
// prior / (1 + edge visits). With exploration 1.5, 16 node visits, prior 0.2 and 2 edge visits the
// bonus is 6 * 0.2 / 3 = 0.4. The first edge wins a tie.
std::uint32_t GuidedTree::puct_edge(std::uint32_t index) const {
    const Node& node = nodes_[index];
    const unsigned mover = node.game.agent_selection;
    const float parent_mean = node.value_sum[mover] / static_cast<float>(std::max(node.visits, 1U));
    const float scale = settings_.exploration * std::sqrt(static_cast<float>(std::max(node.visits, 1U)));
    std::uint32_t best = node.first_edge;
    float best_score = NEG_INF;
    for (std::uint32_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
        const Edge& edge = edges_[e];
        const std::uint32_t n = visits_of(edge);
        // An unvisited edge is taken to be worth the node's own mean, so its prior alone decides
        // how soon it is tried.
        const float q = n == 0 ? parent_mean : nodes_[edge.child].value_sum[mover] / static_cast<float>(n);
        const float score = q + scale * edge.prior / static_cast<float>(1 + n);
        if (score > best_score) {
            best_score = score;
            best = e;
        }
    }
    return best;
}

// Returns the chosen action as an index in the root mover's frame. Under Puct it is the most
// visited edge, the lowest action index on a tie.
std::uint32_t GuidedTree::choice() const {
    if (root_edges() == 0) throw InternalError("A choice from a search that did not run");
    std::size_t best = 0;
    if (settings_.root == RootRule::Puct) {
        for (std::size_t k = 1; k < root_edges(); ++k) {
            if (visits_of(root_edge(k)) > visits_of(root_edge(best))) best = k;
        }
        return root_edge(best).action;
    }
    // The best considered action among those the halving left with the most visits.
    std::uint32_t most = 0;
    // The highest count is read from the edges instead of the schedule, so a choice is also
    // possible when the memory budget ended the search early.
    for (std::size_t k = 0; k < root_edges(); ++k) {
        if (root_edge(k).logit != NEG_INF) most = std::max(most, visits_of(root_edge(k)));
    }
    completed_sigma(0);
    return root_edge(best_considered(most)).action;
}

// Writes one probability per root edge, in ascending action order. Outside Puct it is the softmax
// of logit plus value term, without the Gumbel noise that choice uses.
void GuidedTree::improved_policy(std::span<float> out) const {
    const std::size_t edges = root_edges();
    if (out.size() != edges) throw InternalError("An improved policy of the wrong size");
    if (settings_.root == RootRule::Puct) {
        // The root's own judgement accounts for one visit; the rest went to its edges, so the
        // shares add up to 1. Before any simulation the priors stand in.
        const std::uint32_t visits = nodes_[0].visits - 1;
        for (std::size_t k = 0; k < edges; ++k) {
            out[k] = visits == 0 ? root_edge(k).prior
                                 : static_cast<float>(visits_of(root_edge(k))) / static_cast<float>(visits);
        }
        return;
    }
    completed_sigma(0);
    float top = NEG_INF;
    for (std::size_t k = 0; k < edges; ++k) top = std::max(top, root_edge(k).logit + sigma_[k]);
    float total = 0.0F;
    for (std::size_t k = 0; k < edges; ++k) {
        out[k] = std::exp(root_edge(k).logit + sigma_[k] - top);
        total += out[k];
    }
    for (float& p : out) p /= total;
}

// The mean values at the root, turned into the frame of its mover, the reverse of to_absolute.
// That mover is the seat to play after done seats have passed.
std::array<float, NUM_AGENTS> GuidedTree::root_values() const {
    const Node& root = nodes_.at(0);
    std::array<float, NUM_AGENTS> out{};
    const unsigned mover = root.game.agent_selection;
    for (unsigned i = 0; i < NUM_AGENTS; ++i) {
        out[i] = root.value_sum[(mover + i) % NUM_AGENTS] / static_cast<float>(std::max(root.visits, 1U));
    }
    return out;
}

// What one thread reuses between rounds.
struct GuidedBatch::Scratch {
    ObservationScratch observation{Stores::Cached};
    std::optional<RolloutEvaluator> rollout;  // made by the first native round of a search
    Evaluation evaluation;
};

GuidedBatch::GuidedBatch(unsigned threads) : pool_(std::make_unique<WorkerPool>(threads)) {
    // One scratch per thread, picked by the thread number a task receives, so tasks share none of
    // it.
    for (unsigned t = 0; t < threads; ++t) scratch_.push_back(std::make_unique<Scratch>());
}

// Defined here because destroying the scratch pointers needs the complete Scratch type.
GuidedBatch::~GuidedBatch() = default;

unsigned GuidedBatch::threads() const { return pool_->size(); }

std::size_t GuidedBatch::bytes() const {
    std::size_t total = 0;
    for (const GuidedTree& tree : trees_) total += tree.bytes();
    return total;
}

void GuidedBatch::start(std::span<const Game> roots, const GuidedSettings& settings, std::uint64_t seed) {
    if (const auto error = guided_settings_error(settings)) throw PreconditionError(*error);
    // The vector only grows, so trees from a larger earlier batch keep their storage. active_ says
    // how many take part in this search.
    if (trees_.size() < roots.size()) trees_.resize(roots.size());
    active_ = roots.size();
    playout_mix_ = settings.playout_mix;
    evaluator_depth_ = settings.evaluator_depth;
    max_children_ = settings.max_children;
    has_leaf_.assign(active_, 0);
    playout_rngs_.resize(active_);
    for (auto& s : scratch_) s->rollout.reset();
    auto task = [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // Tree i uses stream 2i and its playouts stream 2i + 1, so tree 3 has streams 6 and 7.
            // The streams depend on the index, not on which thread handles the tree.
            trees_[i].start(roots[i], Rng::stream(seed, 2 * i), settings);
            playout_rngs_[i] = Rng::stream(seed, 2 * i + 1);
        }
    };
    pool_->run(active_, task);
}

// Brings every active tree to its next leaf for the evaluator and returns how many there are; 0
// means all trees have finished. Leaves deeper than evaluator_depth are judged on the spot, so a
// tree may run many simulations in one call.
std::size_t GuidedBatch::advance(bool lists) {
    const std::uint32_t depth = evaluator_depth_;
    auto task = [&](unsigned thread, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            GuidedTree& tree = trees_[i];
            bool leaf = tree.advance(lists);
            while (leaf && tree.leaf_depth() > depth) {
                throw_if_stopped(stop_);
                judge_natively(i, *scratch_[thread], RolloutSettings{});
                leaf = tree.advance(lists);
            }
            has_leaf_[i] = leaf ? 1 : 0;
        }
    };
    pool_->run(active_, task);
    leaf_trees_.clear();
    // Running totals that cut the flat action and logit arrays into rows: leaves with 3 and 5
    // actions give 0, 3, 8. Row r spans entries r to r + 1.
    leaf_offsets_.assign(1, 0);
    for (std::size_t i = 0; i < active_; ++i) {
        if (has_leaf_[i] == 0) continue;
        leaf_trees_.push_back(static_cast<std::uint32_t>(i));
        leaf_offsets_.push_back(leaf_offsets_.back() + static_cast<std::int64_t>(trees_[i].leaf_actions().size()));
    }
    return leaf_trees_.size();
}

// Writes the round's leaves as rows in leaf_trees_ order, each seen by its own mover. The buffers
// must fit exactly, and each row fills its own slices, so threads do not overlap.
void GuidedBatch::write_leaves(std::span<std::uint8_t> board, std::span<std::uint8_t> pieces,
                               std::span<std::uint8_t> done, std::span<std::int32_t> actions) {
    const std::size_t rows = leaf_trees_.size();
    constexpr std::size_t BOARD = GRID_CELLS * COMPACT_CHANNELS;
    if (board.size() != rows * BOARD || pieces.size() != rows * PIECE_BYTES || done.size() != rows * DONE_BYTES ||
        actions.size() != leaf_action_count()) {
        throw PreconditionError("The leaves' buffers do not fit the round");
    }
    auto task = [&](unsigned thread, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const GuidedTree& tree = trees_[leaf_trees_[r]];
            const Game& leaf = tree.leaf();
            const ObservationSpans spans =
                spans_compact(board.subspan(r * BOARD, BOARD), pieces.subspan(r * PIECE_BYTES, PIECE_BYTES),
                              done.subspan(r * DONE_BYTES, DONE_BYTES), {});
            write_observation(*leaf.action_set, leaf.observe(tree.leaf_mover()), spans, scratch_[thread]->observation);
            const auto first = static_cast<std::size_t>(leaf_offsets_[r]);
            const std::span<const std::uint32_t> legal = tree.leaf_actions();
            for (std::size_t k = 0; k < legal.size(); ++k) actions[first + k] = static_cast<std::int32_t>(legal[k]);
        }
    };
    pool_->run(rows, task);
}

// Checks a whole round and returns the first problem found. A logit of -inf is allowed and rules
// its action out, provided the leaf has at least one finite logit.
std::optional<std::string> GuidedBatch::judgement_error(std::span<const float> logits,
                                                        std::span<const float> values) const {
    const std::size_t rows = leaf_trees_.size();
    if (logits.size() != leaf_action_count()) {
        return "the evaluator gave " + std::to_string(logits.size()) + " logits for " +
               std::to_string(leaf_action_count()) + " legal actions";
    }
    if (values.size() != rows * NUM_AGENTS) {
        return "the evaluator gave " + std::to_string(values.size()) + " values for " + std::to_string(rows) +
               " leaves of 4 seats";
    }
    for (std::size_t r = 0; r < rows; ++r) {
        bool finite = false;
        for (auto k = static_cast<std::size_t>(leaf_offsets_[r]); k < static_cast<std::size_t>(leaf_offsets_[r + 1]);
             ++k) {
            const float logit = logits[k];
            if (std::isnan(logit) || logit == std::numeric_limits<float>::infinity()) {
                return "the evaluator gave a NaN or +inf logit (leaf " + std::to_string(r) + ", entry " +
                       std::to_string(k) + ")";
            }
            finite = finite || std::isfinite(logit);
        }
        if (!finite) return "the evaluator gave leaf " + std::to_string(r) + " no finite logit";
        for (unsigned a = 0; a < NUM_AGENTS; ++a) {
            if (!std::isfinite(values[r * NUM_AGENTS + a])) {
                return "the evaluator gave a value that is not finite (leaf " + std::to_string(r) + ")";
            }
        }
    }
    return std::nullopt;
}

void GuidedBatch::take(std::span<const float> logits, std::span<const float> values) {
    // Checked before any tree is touched, so a refused judgement leaves every leaf still waiting.
    if (const auto error = judgement_error(logits, values)) throw PreconditionError(*error);
    const float mix = playout_mix_;
    auto task = [&](unsigned thread, std::size_t begin, std::size_t end) {
        Scratch& s = *scratch_[thread];
        if (mix > 0.0F && !s.rollout) s.rollout.emplace(RolloutSettings{});
        for (std::size_t r = begin; r < end; ++r) {
            const std::uint32_t i = leaf_trees_[r];
            std::array<float, NUM_AGENTS> value{};
            for (unsigned a = 0; a < NUM_AGENTS; ++a) value[a] = values[r * NUM_AGENTS + a];
            if (mix > 0.0F) {
                // The playout's values are by seat; the row's are in its mover's frame.
                const unsigned mover = trees_[i].leaf_mover();
                const std::array<float, NUM_AGENTS> played = s.rollout->playout(trees_[i].leaf(), playout_rngs_[i]);
                for (unsigned a = 0; a < NUM_AGENTS; ++a) {
                    // With a mix of 0.25, an evaluator value of 0.8 and a playout value of 0.4 the
                    // result is 0.75 * 0.8 + 0.25 * 0.4 = 0.7. For mover 3, position 2 reads seat
                    // (3 + 2) % 4 = 1.
                    value[a] = (1.0F - mix) * value[a] + mix * played[(mover + a) % NUM_AGENTS];
                }
            }
            const auto first = static_cast<std::size_t>(leaf_offsets_[r]);
            const auto count = static_cast<std::size_t>(leaf_offsets_[r + 1]) - first;
            trees_[i].take(logits.subspan(first, count), value);
        }
    };
    pool_->run(leaf_trees_.size(), task);
}

// Judges tree i's waiting leaf with the thread's rollout evaluator and passes the result to
// take_children. The random stream belongs to the tree, not the thread.
void GuidedBatch::judge_natively(std::size_t i, Scratch& s, const RolloutSettings& rollout) {
    if (!s.rollout) s.rollout.emplace(rollout);
    GuidedTree& tree = trees_[i];
    const std::span<const ActionId> ids = tree.leaf_ids();
    // The root keeps every placement; a node below it only the ones the settings keep,
    // which the lookahead then ranks once instead of pricing them all.
    const unsigned keep = tree.leaf_depth() == 0 || max_children_ == 0
                              ? static_cast<unsigned>(ids.size())
                              : std::min(max_children_, static_cast<unsigned>(ids.size()));
    s.evaluation.children.clear();
    s.rollout->evaluate({&tree.leaf(), tree.leaf_mover(), ids, keep, true}, playout_rngs_[i], s.evaluation);
    tree.take_children(s.evaluation.children, s.evaluation.value);
}

// Runs one round without the caller's evaluator and returns the number of leaves judged after the
// advance. A caller repeats it until it returns 0. No action lists are built, since judging works
// from ids.
std::size_t GuidedBatch::native_round(const RolloutSettings& rollout) {
    const std::size_t rows = advance(false);
    auto task = [&](unsigned thread, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            throw_if_stopped(stop_);
            judge_natively(leaf_trees_[r], *scratch_[thread], rollout);
        }
    };
    pool_->run(rows, task);
    return rows;
}

}  // namespace tessly
