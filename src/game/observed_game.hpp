// A game rebuilt from what an observer sees: the cells of the four positions, the pieces
// each holds and whether each is done. The observer's frame becomes a game of its own:
// position j of the view is seat j, whose start corner is where relative position j
// starts, and seat 0 is to move, so the game's action indices are the observer's. The
// kind each seat placed last is not observed; it only decides between the two scores of
// a seat that placed everything.
#pragma once

#include <bit>
#include <cstdint>

#include "game.hpp"

namespace tessly {

// cell(j, i): position j covers cell i (20 * row + column of the observer's frame);
// holds(j, k): position j still holds piece kind k; done(j): position j is done.
template <class Cell, class Holds, class Done>
Game observed_game(Cell&& cell, Holds&& holds, Done&& done) {
    Game game = Game::fresh();
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        Agent& agent = game.agents[j];
        agent.remaining = 0;
        for (unsigned k = 0; k < PIECE_KINDS; ++k) {
            if (holds(j, k)) agent.remaining |= 1U << k;
        }
        agent.placed = static_cast<std::uint8_t>(PIECE_KINDS - std::popcount(agent.remaining));
        agent.done = done(j);
        for (unsigned i = 0; i < GRID_CELLS; ++i) {
            if (cell(j, i)) agent.cells.set(cell_of(i / BOARD_SIZE, i % BOARD_SIZE));
        }
    }
    game.update_done();
    return game;
}

}  // namespace tessly
