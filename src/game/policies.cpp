#include "policies.hpp"

#include <algorithm>
#include <span>

namespace tessly {

namespace {

// The kinds of each size, largest first, as masks over the remaining bits.
constexpr std::array<std::uint32_t, 5> KINDS_BY_SIZE = [] {
    std::array<std::uint32_t, 5> masks{};
    for (unsigned k = 0; k < PIECE_KINDS; ++k) masks[5 - PIECE_SIZES[k]] |= 1U << k;
    return masks;
}();

// The corner cells, farthest from the seat's own corner first, each with its reach above
// its cell number. The sort compares the reaches alone, so corners of equal reach come in
// the order std::sort leaves them in, which decides where the random pick among tied
// placements lands.
inline constexpr unsigned CELL_BITS = 9;  // cell numbers below 512
static_assert((2 * (BOARD_SIZE - 1)) << CELL_BITS <= 0xFFFF, "a corner's reach and cell fit 16 bits");

// Per seat, every position's reach above its number, as the sort takes them.
inline constexpr std::array<std::array<std::uint16_t, CELL_COUNT>, NUM_AGENTS> REACH_KEYS = [] {
    std::array<std::array<std::uint16_t, CELL_COUNT>, NUM_AGENTS> keys{};
    for (unsigned seat = 0; seat < NUM_AGENTS; ++seat) {
        for (unsigned p = 0; p < CELL_COUNT; ++p) {
            keys[seat][p] = static_cast<std::uint16_t>(static_cast<unsigned>(cell_reach(p, seat)) << CELL_BITS | p);
        }
    }
    return keys;
}();

std::span<const std::uint16_t> corners_farthest_first(const Bitboard& corners, unsigned seat,
                                                      std::array<std::uint16_t, CELL_COUNT>& buffer) {
    const std::array<std::uint16_t, CELL_COUNT>& keys = REACH_KEYS[seat];
    std::size_t n = 0;
    for (unsigned x : corners.ones()) {
        if (x >= keys.size()) throw InternalError("A corner cell off the board");
        buffer[n++] = keys[x];
    }
    std::sort(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
              [](std::uint16_t a, std::uint16_t b) { return a >> CELL_BITS > b >> CELL_BITS; });
    return {buffer.data(), n};
}

}  // namespace

PlacementValuer::PlacementValuer(const Game& game)
    : set_(game.action_set), reach_(&game.action_set->seat_reaches(game.agent_selection)) {
    const unsigned mover = game.agent_selection;
    const Masks masks = game.placement_masks(mover);
    corners_ = masks.corners;
    blocked_ = masks.blocked;
    for (unsigned j = 1; j < NUM_AGENTS; ++j) {
        const Bitboard corners = game.placement_masks((mover + j) % NUM_AGENTS).corners;
        opponent_total_ += static_cast<int>(corners.count());
        corners.for_each_one([&](unsigned p) { ++opponent_corners_[p]; });
    }
}

int PlacementValuer::value(ActionId id) const {
    const Action& action = set_->action(id);
    const Bitboard& cells = action.cells;
    // A placement's diagonal neighbours are the mover's new corner candidates; the cells
    // and their edge neighbours are closed to it from now on. An opponent loses exactly
    // the corners the placement covers, since only occupied cells join its blocked set.
    const Bitboard diagonal = set_->corner_ring(id);
    const Bitboard closed = cells | set_->edge_ring(id);
    const Bitboard mine = (corners_ | diagonal.without(blocked_)).without(closed);
    int covered = 0;
    cells.for_each_one([&](unsigned p) { covered += opponent_corners_[p]; });
    return 100 * static_cast<int>(piece_size(action.piece)) + static_cast<int>(mine.count()) -
           OPPONENT_WEIGHT * (opponent_total_ - covered);
}

void value_placements(const Game& game, std::vector<ActionId>& ids, std::vector<int>& values,
                      std::vector<std::uint8_t>& reaches) {
    ids.clear();
    values.clear();
    reaches.clear();
    const unsigned mover = game.agent_selection;
    if (game.agents.at(mover).done) return;
    const PlacementValuer valuer(game);
    game.for_each_legal_placement(mover, [&](ActionId id) {
        ids.push_back(id);
        values.push_back(valuer.value(id));
        reaches.push_back(static_cast<std::uint8_t>(valuer.reach(id)));
        return true;
    });
}

std::optional<std::string> budget_error(std::int64_t simulations, std::int64_t threads, double milliseconds) {
    if (simulations < 1 || simulations > static_cast<std::int64_t>(MAX_SIMULATIONS)) {
        return "simulations must be in 1.." + std::to_string(MAX_SIMULATIONS) + ", got " + std::to_string(simulations);
    }
    if (threads < 1 || threads > static_cast<std::int64_t>(MAX_SEARCH_THREADS)) {
        return "threads must be in 1.." + std::to_string(MAX_SEARCH_THREADS) + ", got " + std::to_string(threads);
    }
    // Written so that NaN fails both comparisons and is refused.
    if (!(milliseconds >= 0.0 && milliseconds <= MAX_MILLISECONDS)) {
        return "milliseconds must be 0 (none) or in (0, " + std::to_string(static_cast<long>(MAX_MILLISECONDS)) +
               "], got " + std::to_string(milliseconds);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> choose_action(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch) {
    const std::optional<ActionId> id = choose_id(game, policy, rng, scratch);
    if (!id) return std::nullopt;
    return game.action_index_in_frame(game.agent_selection, *id);
}

namespace {

// A uniform pick among the placements in scratch, or nothing when it is empty.
std::optional<ActionId> pick_one(const std::vector<ActionId>& scratch, Rng& rng) {
    if (scratch.empty()) return std::nullopt;
    return scratch[rng.below(static_cast<std::uint32_t>(scratch.size()))];
}

std::optional<ActionId> choose_random(const Game& game, Rng& rng, std::vector<ActionId>& scratch,
                                      PlacementCache* cache) {
    const unsigned mover = game.agent_selection;
    if (cache != nullptr) {
        // The placements are counted, not listed: only the chosen one is looked up.
        const std::uint32_t count = cache->prepare(game, mover);
        if (count == 0) return std::nullopt;
        return cache->placement(rng.below(count));
    }
    const Masks& masks = game.placement_masks(mover);
    const std::uint32_t remaining = game.agents[mover].remaining;  // mover checked by placement_masks
    scratch.clear();
    for_each_legal(*game.action_set, masks, remaining, [&](ActionId id) {
        scratch.push_back(id);
        return true;
    });
    return pick_one(scratch, rng);
}

// Uniform among the placements of the best key (value, then reach).
std::optional<ActionId> choose_lookahead(const Game& game, Rng& rng, std::vector<ActionId>& scratch) {
    const unsigned mover = game.agent_selection;
    const Masks& masks = game.placement_masks(mover);
    const std::uint32_t remaining = game.agents[mover].remaining;  // mover checked by placement_masks
    scratch.clear();
    // The best key found so far and every placement that has it.
    const PlacementValuer valuer(game);
    int best = 0;
    for_each_legal(*game.action_set, masks, remaining, [&](ActionId id) {
        const int v = valuer.key(id);
        if (scratch.empty() || v > best) {
            scratch.clear();
            best = v;
        }
        if (v == best) scratch.push_back(id);
        return true;
    });
    return pick_one(scratch, rng);
}

// Of the placements that fit at corner x (of reach `reach`), those that start farthest out:
// those of the least depth, unless even they fall short of best. Joins them to scratch
// (clearing it first when they beat best) and returns the new best.
int keep_farthest_at(const ActionSet& set, const SeatDepths& depths, const LocalSet& fits, unsigned x, int reach,
                     int best, std::vector<ActionId>& scratch) {
    std::uint64_t any_fit = 0;
    for (std::uint64_t w : fits) any_fit |= w;
    for (unsigned depth = 0; any_fit != 0 && depth <= MAX_DEPTH && reach - static_cast<int>(depth) >= best; ++depth) {
        LocalSet nearest;
        std::uint64_t any = 0;
        for (unsigned w = 0; w < LOCAL_WORDS; ++w) {
            nearest[w] = fits[w] & depths[depth][w];
            any |= nearest[w];
        }
        if (any == 0) continue;
        if (reach - static_cast<int>(depth) > best) {
            scratch.clear();
            best = reach - static_cast<int>(depth);
        }
        auto keep = [&](ActionId id) {
            scratch.push_back(id);
            return true;
        };
        visit_local(set, nearest, x, keep);
        break;
    }
    return best;
}

// Sizes from the largest down: the first size with any legal placement is the greedy one,
// so smaller kinds are never enumerated once a larger one fits. Within a size, corners
// come farthest first: a placement covering corner x starts at most as far out as x
// itself, so once the best reach found beats a corner's own reach, no later corner can
// offer a placement as good. Each finished corner joins the blocked set, so a placement
// covering two corners is counted once.
std::optional<ActionId> choose_greedy(const Game& game, Rng& rng, std::vector<ActionId>& scratch) {
    const unsigned mover = game.agent_selection;
    const Masks& masks = game.placement_masks(mover);
    const std::uint32_t remaining = game.agents[mover].remaining;  // mover checked by placement_masks
    scratch.clear();
    const ActionSet& set = *game.action_set;
    const SeatDepths& depths = set.seat_depths(mover);
    std::array<std::uint16_t, CELL_COUNT> corner_buffer;
    const std::span<const std::uint16_t> corners = corners_farthest_first(masks.corners, mover, corner_buffer);
    for (std::uint32_t kinds : KINDS_BY_SIZE) {
        if ((remaining & kinds) == 0) continue;
        const LocalSet local = set.local_kinds(remaining & kinds);
        Bitboard blocked = masks.blocked;
        int best = -1;
        for (std::uint16_t corner : corners) {
            const unsigned x = corner & ((1U << CELL_BITS) - 1);
            const int reach = corner >> CELL_BITS;
            if (reach < best) break;
            const LocalSet fits = sparse_fitting_placements(set, blocked, x, local);
            best = keep_farthest_at(set, depths, fits, x, reach, best, scratch);
            blocked.set(x);
        }
        if (!scratch.empty()) break;
    }
    return pick_one(scratch, rng);
}

}  // namespace

std::optional<ActionId> choose_id(const Game& game, Policy policy, Rng& rng, std::vector<ActionId>& scratch,
                                  PlacementCache* cache) {
    switch (policy) {
        case Policy::Random: return choose_random(game, rng, scratch, cache);
        case Policy::Greedy: return choose_greedy(game, rng, scratch);
        case Policy::Lookahead: return choose_lookahead(game, rng, scratch);
        case Policy::Mcts: break;
    }
    throw PreconditionError("The search chooses through a Chooser, which keeps its trees");
}

}  // namespace tessly
