// Per seat and attach corner, the local placements that fit there, kept beside a game that
// is played on in a loop (a playout, the search's playouts) and brought up to date from
// the game's masks instead of recomputed at every turn. A seat's blocked cells only ever
// grow, so a corner's set only loses the placements over the newly blocked cells; only
// new corners are computed from scratch. The listing is the engine's enumeration order,
// so choices by index into it are those of the plain enumeration.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "game.hpp"

namespace tessly {

class PlacementCache {
public:
    PlacementCache();

    // Brings the entries of a seat up to date with game and lists the seat's legal
    // placements; returns how many there are (0 for a done seat). Any game may come next:
    // one whose blocked cells for the seat do not contain those the entries were computed
    // for (an earlier position, another game), or that holds a kind they left out, is
    // computed from scratch.
    std::uint32_t prepare(const Game& game, unsigned seat);

    // After prepare: the legal placement at position k (k < the count) of the enumeration
    // order, by corner cell ascending, then kind, then id.
    ActionId placement(std::uint32_t k) const;

    // After prepare: visit(id) for every legal placement in the enumeration order, until
    // visit returns false; returns whether it stopped early.
    template <class Visit>
    bool for_each(Visit&& visit) const {
        for (const Corner& c : corners_) {
            if (!visit_local(*set_, c.live, c.cell, visit)) return true;
        }
        return false;
    }

private:
    // What a seat's entries were computed for.
    struct Seat {
        Bitboard blocked;
        Bitboard corners;      // the cells that have an entry
        std::uint32_t kinds = 0;  // the kinds the entries hold
        bool valid = false;
    };

    // A corner of the prepared seat, with its legal placements (those listed under it)
    // and the count of those under the corners before it.
    struct Corner {
        LocalSet live;
        std::uint32_t before;
        std::uint16_t cell;
    };

    void rebuild(const Game& game, unsigned seat);
    void update(const Game& game, unsigned seat);
    LocalSet& fit(unsigned seat, unsigned cell) { return fits_[seat * CELL_COUNT + cell]; }

    const ActionSet* set_ = nullptr;
    std::array<Seat, NUM_AGENTS> seats_{};
    std::vector<LocalSet> fits_;  // [seat * CELL_COUNT + cell], meaningful at the seat's corners
    std::vector<Corner> corners_;
};

}  // namespace tessly
