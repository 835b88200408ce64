#include "game.hpp"

#include <string>

namespace tessly {

Game Game::fresh(const ActionSet& set) {
    Game game;
    game.action_set = &set;
    return game;
}

Game Game::unpack(const PackedGame& packed) {
    Game game;
    game.agents = packed.agents;
    game.action_set = packed.action_set;
    game.agent_selection = packed.agent_selection;
    game.num_agents = packed.num_agents;
    game.witness = packed.witness;
    game.refresh_masks();
    return game;
}

void Game::out_of_range(unsigned agent) {
    throw InternalError("Agent " + std::to_string(agent) + " out of range [0, 3]");
}

namespace {

// Whether a seat with these masks and unplaced kinds may make the placement: its kind is
// unplaced, and it covers at least one corner cell and no blocked one. Only the few words
// that hold the placement's cells are read.
bool is_legal(const Action& placement, const Masks& masks, std::uint32_t remaining) {
    const unsigned first = placement_word(placement), end = first + PLACEMENT_WORDS;
    std::uint64_t over_blocked = 0, on_corner = 0;
    for (unsigned w = first; w < end; ++w) {
        over_blocked |= placement.cells.words[w] & masks.blocked.words[w];
        on_corner |= placement.cells.words[w] & masks.corners.words[w];
    }
    return (remaining >> piece_index(placement.piece) & 1U) != 0 && over_blocked == 0 && on_corner != 0;
}

// A legal placement for a seat with these masks and unplaced kinds, or NO_WITNESS. The
// corners in the rows nearest the seat's start are tried first (ascending cells for the
// top seats, descending for the bottom ones): play moves away from there, so a placement
// found there tends to stay legal for longer, and later done checks find it standing
// instead of searching again.
ActionId find_witness(const ActionSet& set, const Masks& masks, std::uint32_t remaining, unsigned seat) {
    const LocalSet kinds = set.local_kinds(remaining);
    ActionId found = NO_WITNESS;
    auto keep = [&](ActionId id) {
        found = id;
        return false;
    };
    const bool top = seat < 2;  // seats 0 and 1 start in row 0, the lowest cells; 2 and 3 in row 19
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned word = top ? i : 7 - i;
        for (std::uint64_t bits = masks.corners.words[word]; bits != 0;) {
            const unsigned bit = static_cast<unsigned>(top ? std::countr_zero(bits) : 63 - std::countl_zero(bits));
            bits &= ~(std::uint64_t{1} << bit);
            const unsigned x = 64 * word + bit;
            if (!visit_local(set, sparse_fitting_placements(set, masks.blocked, x, kinds), x, keep)) return found;
        }
    }
    return NO_WITNESS;
}

}  // namespace

void Game::refresh_masks() {
    const Bitboard occupied = agents[0].cells | agents[1].cells | agents[2].cells | agents[3].cells;
    for (unsigned a = 0; a < NUM_AGENTS; ++a) masks_[a] = masks_for(agents[a].cells, occupied, START_CELLS[a]);
}

std::optional<InvalidAction> Game::step(std::optional<std::uint32_t> action) {
    const unsigned mover = seat_index(agent_selection);
    if (!agents[mover].done) {
        if (!action) return InvalidAction{ACTION_NOT_AVAILABLE};
        const std::uint32_t in_frame = action_set->lookup(*action);
        if (in_frame == NO_ACTION) return InvalidAction{ACTION_NOT_AVAILABLE};
        if (auto refused = place(mover, action_set->rotate(mover, in_frame))) return refused;
    }
    agent_selection = (mover + 1) % NUM_AGENTS;
    return std::nullopt;
}

std::optional<InvalidAction> Game::step_id(ActionId id) {
    const unsigned mover = seat_index(agent_selection);
    if (!agents[mover].done) {
        if (id >= action_set->actions.size()) return InvalidAction{ACTION_NOT_AVAILABLE};
        if (auto refused = place(mover, id)) return refused;
    }
    agent_selection = (mover + 1) % NUM_AGENTS;
    return std::nullopt;
}

std::optional<InvalidAction> Game::place(unsigned mover, ActionId id) {
    const Action& placement = action_set->action(id);
    const Bitboard& cells = placement.cells;
    const unsigned kind = piece_index(placement.piece);
    Agent& agent = agents[mover];
    Masks& own = masks_[mover];
    if (!is_legal(placement, own, agent.remaining)) return InvalidAction{ACTION_NOT_AVAILABLE};
    // Word by word over the few words that hold the placement's cells.
    const unsigned first = placement_word(placement), end = first + PLACEMENT_WORDS;
    for (unsigned w = first; w < end; ++w) agent.cells.words[w] |= cells.words[w];
    agent.placed = static_cast<std::uint8_t>(agent.placed + 1);
    agent.remaining &= ~(1U << kind);
    agent.last_piece = placement.piece;

    // The covered cells are closed to every seat, and are no one's corners any more; the
    // mover's cells also close their edge neighbours to it and offer their diagonal ones.
    for (Masks& m : masks_) {
        for (unsigned w = first; w < end; ++w) {
            m.blocked.words[w] |= cells.words[w];
            m.corners.words[w] &= ~cells.words[w];
        }
    }
    own.blocked |= action_set->edge_ring(id);
    own.corners = (own.corners | action_set->corner_ring(id)).without(own.blocked);
    mark_done_seats();
    return std::nullopt;
}

void Game::update_done() {
    refresh_masks();
    mark_done_seats();
}

void Game::mark_done_seats() {
    for (unsigned a = 0; a < NUM_AGENTS; ++a) {
        Agent& agent = agents[a];
        if (agent.done) continue;
        const Masks& masks = masks_[a];
        // Most placements leave a seat's witness legal: then it still has a move.
        const ActionId w = witness[a];
        if (w < action_set->actions.size() && is_legal(action_set->actions[w], masks, agent.remaining)) continue;
        witness[a] = find_witness(*action_set, masks, agent.remaining, a);
        if (witness[a] == NO_WITNESS) agent.done = true;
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
