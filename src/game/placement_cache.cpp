#include "placement_cache.hpp"

#include <algorithm>
#include <bit>

namespace tessly {

namespace {

// The playable cells whose column is at least `from` and at most `to`.
constexpr Bitboard columns_between(unsigned from, unsigned to) {
    Bitboard b;
    for (unsigned p = 0; p < CELL_COUNT; ++p) {
        if (p % ROW_STRIDE >= from && p % ROW_STRIDE <= to && p % ROW_STRIDE < BOARD_SIZE) b.set(p);
    }
    return b;
}

// board with every cell also moved `by` columns left and right, within its own row.
template <unsigned by>
Bitboard widened(const Bitboard& board) {
    static constexpr Bitboard can_go_right = columns_between(0, BOARD_SIZE - 1 - by);
    static constexpr Bitboard can_go_left = columns_between(by, BOARD_SIZE - 1);
    return board | (board & can_go_right).shifted_up(by) | (board & can_go_left).shifted_down(by);
}

// board with every cell also moved `by` rows up and down.
template <unsigned by>
Bitboard heightened(const Bitboard& board) {
    return board | board.shifted_up(ROW_STRIDE * by) | board.shifted_down(ROW_STRIDE * by);
}

// The cells at most four rows and four columns from a cell of board: the corners whose
// window sees one of its cells.
Bitboard within_four(const Bitboard& board) {
    const Bitboard rows = widened<1>(widened<2>(widened<1>(board)));
    return heightened<1>(heightened<2>(heightened<1>(rows))) & PLAYABLE;
}

// The index of the n-th set bit of word (n below its count).
unsigned nth_bit(std::uint64_t word, unsigned n) {
    for (; n != 0; --n) word &= word - 1;
    return static_cast<unsigned>(std::countr_zero(word));
}

}  // namespace

PlacementCache::PlacementCache() : fits_(std::size_t{NUM_AGENTS} * CELL_COUNT) { corners_.reserve(CELL_COUNT); }

void PlacementCache::rebuild(const Game& game, unsigned seat) {
    const Masks& masks = game.placement_masks(seat);
    Seat& s = seats_[seat];
    s.blocked = masks.blocked;
    s.corners = masks.corners;
    s.kinds = game.agents[seat].remaining;
    s.valid = true;
    const LocalSet kinds = set_->local_kinds(s.kinds);
    for (unsigned x : masks.corners.ones()) fit(seat, x) = fitting_placements(*set_, masks.blocked, x, kinds);
}

void PlacementCache::update(const Game& game, unsigned seat) {
    const Masks& masks = game.placement_masks(seat);
    Seat& s = seats_[seat];
    const Bitboard newly = masks.blocked.without(s.blocked);
    if (!newly.is_empty()) {
        // A corner kept from before loses the placements over the cells blocked since.
        const Bitboard near = (s.corners & masks.corners) & within_four(newly);
        for (unsigned x : near.ones()) {
            // The entry holds no placement reaching off the board, so covering's may stay.
            const LocalSet covered = set_->covering(newly, x);
            LocalSet& entry = fit(seat, x);
            for (unsigned w = 0; w < LOCAL_WORDS; ++w) entry[w] &= ~covered[w];
        }
    }
    // New corners are computed for the kinds left now, which the older entries hold too.
    s.kinds = game.agents[seat].remaining;
    const Bitboard added = masks.corners.without(s.corners);
    if (!added.is_empty()) {
        const LocalSet kinds = set_->local_kinds(s.kinds);
        for (unsigned x : added.ones()) fit(seat, x) = fitting_placements(*set_, masks.blocked, x, kinds);
    }
    s.blocked = masks.blocked;
    s.corners = masks.corners;
}

std::uint32_t PlacementCache::prepare(const Game& game, unsigned seat) {
    const Agent& agent = game.agents.at(seat);
    if (set_ != game.action_set) {
        set_ = game.action_set;
        for (Seat& s : seats_) s.valid = false;
    }
    const Seat& s = seats_[seat];
    const Masks& masks = game.placement_masks(seat);
    if (s.valid && s.blocked.without(masks.blocked).is_empty() && (agent.remaining & ~s.kinds) == 0) {
        update(game, seat);
    } else {
        rebuild(game, seat);
    }

    // Each placement is listed under the lowest corner it covers: a corner's set loses
    // those that cover one of the corners before it, which lie at most four rows above.
    const LocalSet kinds = set_->local_kinds(agent.remaining);
    corners_.clear();
    std::uint32_t total = 0;
    for (unsigned x : masks.corners.ones()) {
        LocalSet live = fit(seat, x);
        for (unsigned w = 0; w < LOCAL_WORDS; ++w) live[w] &= kinds[w];
        const unsigned row = x / ROW_STRIDE, column = x % ROW_STRIDE;
        for (auto c = corners_.rbegin(); c != corners_.rend() && row - c->cell / ROW_STRIDE <= 4; ++c) {
            const unsigned other = c->cell % ROW_STRIDE;
            if (std::max(other, column) - std::min(other, column) > 4) continue;
            const LocalSet& cover = set_->window_cover[window_bit(x, c->cell)];
            for (unsigned w = 0; w < LOCAL_WORDS; ++w) live[w] &= ~cover[w];
        }
        corners_.push_back({live, total, static_cast<std::uint16_t>(x)});
        total += count_ones(live);
    }
    return total;
}

ActionId PlacementCache::placement(std::uint32_t k) const {
    // The last corner whose placements start at or before k.
    const auto after = std::upper_bound(corners_.begin(), corners_.end(), k,
                                        [](std::uint32_t n, const Corner& c) { return n < c.before; });
    if (after == corners_.begin()) throw InternalError("Placement position before the first corner");
    const Corner& c = *(after - 1);
    unsigned n = k - c.before;
    for (unsigned w = 0; w < LOCAL_WORDS; ++w) {
        const unsigned in_word = ones_in(c.live[w]);
        if (n < in_word) {
            const std::uint32_t id =
                set_->local[64 * w + nth_bit(c.live[w], n)].id_at(c.cell / ROW_STRIDE, c.cell % ROW_STRIDE);
            if (id >= set_->actions.size()) throw InternalError("Local placement outside the action table");
            return static_cast<ActionId>(id);
        }
        n -= in_word;
    }
    throw InternalError("Placement position past the listed placements");
}

}  // namespace tessly
