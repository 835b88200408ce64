#include "game.hpp"

#include <string>

namespace tessly {

Game Game::fresh(const ActionSet& set) {
    Game game;
    game.action_set = &set;
    return game;
}

const Agent& Game::seat(unsigned agent) const {
    if (agent >= NUM_AGENTS) throw InternalError("Agent " + std::to_string(agent) + " out of range [0, 3]");
    return agents[agent];
}

Masks Game::placement_masks(unsigned agent) const {
    const Bitboard& own = seat(agent).cells;
    const Bitboard occupied = agents[0].cells | agents[1].cells | agents[2].cells | agents[3].cells;
    return masks_for(own, occupied, START_CELLS[agent]);
}

std::optional<InvalidAction> Game::step(std::optional<std::uint32_t> action) {
    const unsigned mover = agent_selection;
    if (mover >= NUM_AGENTS) throw InternalError("Agent " + std::to_string(mover) + " out of range [0, 3]");
    Agent& agent = agents[mover];
    const InvalidAction refused{ACTION_NOT_AVAILABLE};

    if (!agent.done) {
        if (!action) return refused;
        const std::uint32_t in_frame = action_set->lookup(*action);
        if (in_frame == NO_ACTION) return refused;
        const Action& placement = action_set->action(action_set->rotate(mover, in_frame));
        const unsigned kind = piece_index(placement.piece);

        const Masks masks = placement_masks(mover);
        if (!(agent.remaining >> kind & 1U)) return refused;
        if (placement.cells.intersects(masks.blocked)) return refused;
        if (!placement.cells.intersects(masks.corners)) return refused;

        agent.cells |= placement.cells;
        agent.placed = static_cast<std::uint8_t>(agent.placed + 1);
        agent.remaining &= ~(1U << kind);
        agent.last_piece = placement.piece;
        update_done();
    }
    agent_selection = (mover + 1) % NUM_AGENTS;
    return std::nullopt;
}

void Game::update_done() {
    const Bitboard occupied = agents[0].cells | agents[1].cells | agents[2].cells | agents[3].cells;
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        Agent& agent = agents[a];
        if (agent.done) continue;
        const Masks masks = masks_for(agent.cells, occupied, START_CELLS[a]);
        // Most placements leave a seat's witness legal: then it still has a move.
        const ActionId w = witness[a];
        if (w < action_set->actions.size()) {
            const Action& placement = action_set->actions[w];
            if ((agent.remaining >> piece_index(placement.piece) & 1U) != 0 &&
                !placement.cells.intersects(masks.blocked) && placement.cells.intersects(masks.corners)) {
                continue;
            }
        }
        witness[a] = NO_WITNESS;
        const bool found = for_each_legal(*action_set, masks, agent.remaining, [&](ActionId id) {
            witness[a] = id;
            return false;
        });
        if (!found) agent.done = true;
    }
}

unsigned Game::pass_done_seats() {
    unsigned passes = 0;
    while (!is_over() && seat(agent_selection).done) {
        if (step(std::nullopt)) throw InternalError("A done seat refused to pass");
        ++passes;
    }
    return passes;
}

void Game::legal_actions(unsigned agent, std::vector<ActionId>& out) const {
    out.clear();
    if (seat(agent).done) return;
    for_each_legal_placement(agent, [&](ActionId id) {
        out.push_back(id);
        return true;
    });
}

std::uint32_t Game::action_index_in_frame(unsigned agent, ActionId id) const {
    // rotations[k] turns an id of agent k's frame k times clockwise into the absolute
    // frame, so 4 - k further clockwise turns carry an absolute id back into the frame.
    const ActionId in_frame = action_set->rotate((NUM_AGENTS - agent % NUM_AGENTS) % NUM_AGENTS, id);
    return action_set->action(in_frame).grid_index;
}

std::uint16_t Game::ply() const {
    unsigned total = 0;
    for (const Agent& a : agents) total += a.placed;
    return static_cast<std::uint16_t>(total);
}

bool Game::is_over() const {
    for (const Agent& a : agents) {
        if (!a.done) return false;
    }
    return true;
}

std::array<bool, NUM_AGENTS> Game::terminations() const {
    return {agents[0].done, agents[1].done, agents[2].done, agents[3].done};
}

}  // namespace tessly
