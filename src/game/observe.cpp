#include "game.hpp"

#include <string>

namespace tessly {

AgentView Game::observe(unsigned agent) const {
    if (agent >= NUM_AGENTS) throw InternalError("Agent " + std::to_string(agent) + " out of range [0, 3]");
    AgentView view{};
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        const auto s = static_cast<unsigned>(RELATIVE_ORDER[agent][j]);
        view.cells[j] = to_agent_frame(agents[s].cells, agent);
        view.remaining[j] = agents[s].remaining;
        view.done[j] = agents[s].done;
    }
    if (agent % 2 == 0) {
        // No turn or a half turn, which costs a few operations a word: the tracked masks
        // turned, as the cells are.
        for (unsigned j = 0; j < NUM_AGENTS; ++j) {
            const Masks& masks = masks_[static_cast<unsigned>(RELATIVE_ORDER[agent][j])];
            view.blocked[j] = to_agent_frame(masks.blocked, agent);
            view.corners[j] = to_agent_frame(masks.corners, agent);
        }
        return view;
    }
    // A quarter turn goes cell by cell, and the masks hold many more cells than the
    // pieces: they are computed again on the turned boards. In the observer's frame the
    // agent at relative position j starts where seat j starts in the absolute frame.
    const Bitboard occupied = view.cells[0] | view.cells[1] | view.cells[2] | view.cells[3];
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        const Masks masks = masks_for(view.cells[j], occupied, START_CELLS[j]);
        view.blocked[j] = masks.blocked;
        view.corners[j] = masks.corners;
    }
    return view;
}

void Game::observed_moves(const AgentView& view, std::vector<ActionId>& out) const {
    out.clear();
    for_each_legal(*action_set, Masks{view.blocked[0], view.corners[0]}, view.remaining[0], [&](ActionId id) {
        out.push_back(id);
        return true;
    });
}

}  // namespace tessly
