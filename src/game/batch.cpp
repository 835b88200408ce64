/*
 * Steps many matches side by side for a caller who plays some of the seats while native policies
 * play the rest. Reset and step share one path: arguments are checked, a parallel pass saves each
 * game before changing it and writes its observation row, then the calling thread writes the small
 * status values from the result kept in each slot. An exception during the pass, or a later undo,
 * goes through one rollback that restores the saved games and rewrites their output rows. Slots
 * start out finished, so an episode has to begin before an action counts. Restore replaces games
 * outright and ends the chance to undo.
 */
#include "batch.hpp"

#include <algorithm>
#include <string>

namespace tessly {

namespace {

// The teacher generator's stream: far from the games' streams 0..N-1 of the same seed.
constexpr std::uint64_t TEACHER_STREAM = 0x7EAC4E5000000000ULL;

// Row i of a span holding `width` entries per game, or an empty span when it is empty.
template <class T>
std::span<T> row(std::span<T> all, std::size_t i, std::size_t width) {
    // An empty span stands for an output nobody asked for and passes through, as subspan would be
    // out of range on it. Otherwise, with width 4, game 2 gets entries 8 to 11.
    return all.empty() ? all : all.subspan(i * width, width);
}

// The number of games, once it is known to be at most MAX_GAMES.
std::size_t checked_size(std::size_t games) {
    // Called from the initialiser of slots_, so the throw comes before the vector is sized.
    if (games > MAX_GAMES) {
        throw PreconditionError("A batch of " + std::to_string(games) + " games, more than " +
                                std::to_string(MAX_GAMES));
    }
    return games;
}

}  // namespace

// A thread count of 0 is taken as 1. scratch_ and pool_ must get the same count, because for_all
// indexes scratch_ by the thread number the pool hands it.
Batch::Batch(const BatchConfig& config, const ActionSet& set)
    : config_(config),
      set_(&set),
      slots_(checked_size(config.num_games)),
      scratch_(std::max(1U, config.threads)),
      pool_(std::max(1U, config.threads)) {
    // advance hands control back only at a caller seat or at the end of the match, so without a
    // caller seat whole matches would play out inside start_episode and no action would ever be
    // used.
    if (std::find(config.controllers.begin(), config.controllers.end(), CALLER) == config.controllers.end()) {
        throw PreconditionError("A batch needs at least one seat played by the caller");
    }
    if (config.anchor_seat && *config.anchor_seat >= NUM_AGENTS) {
        throw PreconditionError("Anchor seat " + std::to_string(*config.anchor_seat) + " out of range [0, 3]");
    }
    if (config.legal_capacity < 1 || config.legal_capacity > MAX_LEGAL_CAPACITY) {
        throw PreconditionError("A legal-action capacity of " + std::to_string(config.legal_capacity) +
                                ", outside 1.." + std::to_string(MAX_LEGAL_CAPACITY));
    }
    if (const auto error = budget_error(config.budget.simulations, config.budget.threads, config.budget.milliseconds))
        throw PreconditionError(*error);
    // A move list of up to this many entries then needs no reallocation during play.
    for (Scratch& s : scratch_) s.chooser.moves().reserve(set.actions.size());
    teacher_rng_ = Rng::stream(config.seed, TEACHER_STREAM);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].game = Game::fresh(set);
        slots_[i].rng = Rng::stream(config.seed, i);
        slots_[i].finished = true;  // no episode has begun: the first call must be reset
    }
}

// Runs per_game once for each game index, with the scratch of the thread it runs on. Nothing is
// locked: per_game may write only slot i, row i of the outputs and that scratch, since other games
// are being worked on at the same time.
template <class PerGame>
void Batch::for_all(PerGame&& per_game) {
    auto task = [&](unsigned thread, std::size_t begin, std::size_t end) {
        Scratch& scratch = scratch_[thread];
        for (std::size_t i = begin; i < end; ++i) per_game(i, scratch);
    };
    pool_.run(slots_.size(), task);
}

// The caller must have set teacher_backup_ before this runs, because roll_back copies it into
// teacher_rng_ whatever the pass did.
template <class PerGame>
void Batch::changing_pass(const BatchOutputs& out, PerGame&& per_game) {
    // Cleared before the old backup is touched: from here on the previous call can't be undone,
    // and this one can't be until its pass has finished.
    undoable_ = false;
    // Sized on the first call, then reused: one copy of each game, about 1 KB a game.
    if (backup_.size() != slots_.size()) backup_.resize(slots_.size());
    // Old games may stay in backup_ from earlier calls; only a flag set to 1 in this pass makes an
    // entry valid for roll_back.
    saved_.assign(slots_.size(), 0);
    for (Scratch& s : scratch_) {
        s.final_rows.clear();
        s.final_bytes.clear();
    }
    try {
        for_all([&](std::size_t i, Scratch& scratch) {
            // Checked before per_game saves or changes anything, so a game stopped here keeps its
            // flag at 0 and roll_back passes over it.
            throw_if_stopped(stop_);
            per_game(i, scratch);
        });
    } catch (...) {
        // roll_back uses for_all directly, without the stop check, so a stop flag that is still
        // set does not interrupt the restoring.
        roll_back(out);
        throw;
    }
    undoable_ = true;
}

// Appends the present bytes of row i in the fixed order board, pieces, done, anchor. No lengths
// are stored, so roll_back must read them back in the same order and with the same widths. Outputs
// that are empty add no bytes: with only final_done and final_anchor given, a row takes DONE_BYTES
// + 1 bytes.
void Batch::save_final_rows(std::size_t i, const BatchOutputs& out, Scratch& scratch) const {
    scratch.final_rows.push_back(i);
    const auto keep = [&](auto all, std::size_t width) {
        const auto part = row(all, i, width);
        scratch.final_bytes.insert(scratch.final_bytes.end(), reinterpret_cast<const std::uint8_t*>(part.data()),
                                   reinterpret_cast<const std::uint8_t*>(part.data() + part.size()));
    };
    keep(out.final_board, GRID_CELLS * COMPACT_CHANNELS);
    keep(out.final_pieces, PIECE_BYTES);
    keep(out.final_done, DONE_BYTES);
    keep(out.final_anchor, 1);
}

void Batch::roll_back(const BatchOutputs& out) {
    undoable_ = false;
    teacher_rng_ = teacher_backup_;
    // The games first, each with its observation rows written again from what it was:
    // the same bytes as the call before wrote, as an observation depends on the game and
    // its observer only.
    for_all([&](std::size_t i, Scratch& scratch) {
        if (saved_[i] == 0) return;
        slots_[i] = backup_[i];
        // The restored result may come from a call that had no scores output, so its scores are
        // counted from the restored game. A restarted result keeps the ended match's scores, which
        // that game can no longer give.
        count_scores(slots_[i], out);
        write_observation_of(i, out, scratch);
    });
    // Then the status rows of those games, from the results they held before, and last
    // the final rows as the call found them.
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].touched = saved_[i] != 0;
    // This also writes final_anchor for results marked restarted, so the saved final bytes have to
    // go back after it.
    write_status(out);
    for (const Scratch& scratch : scratch_) {
        // The read position in this thread's final_bytes. It moves on by the size of each part,
        // which works because rows and parts are visited in the order in which save_final_rows
        // appended them.
        std::size_t at = 0;
        for (const std::size_t i : scratch.final_rows) {
            const auto put = [&](auto all, std::size_t width) {
                auto part = row(all, i, width);
                auto* bytes = reinterpret_cast<std::uint8_t*>(part.data());
                const std::size_t size = part.size_bytes();
                std::copy(scratch.final_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          scratch.final_bytes.begin() + static_cast<std::ptrdiff_t>(at + size), bytes);
                at += size;
            };
            put(out.final_board, GRID_CELLS * COMPACT_CHANNELS);
            put(out.final_pieces, PIECE_BYTES);
            put(out.final_done, DONE_BYTES);
            put(out.final_anchor, 1);
        }
    }
}

void Batch::undo_last(const BatchOutputs& out) {
    // Checked before the undo is used up, so a call refused for spans of the wrong size can be
    // repeated with the right ones.
    check_outputs(out);
    if (!undoable_) throw InternalError("No batch call to undo");
    roll_back(out);
}

void Batch::set_stop(const StopFlag* stop) {
    stop_ = stop;
    for (Scratch& s : scratch_) s.chooser.set_stop(stop);
}

// Dimensions past the rank are 0 and are not multiplied by entries(): {4, 21, 0} of rank 2 gives
// 84 entries, and the compact planes give 20 * 20 * 12 = 4800.
std::optional<OutputShape> Batch::shape_per_game(Width width) const {
    const auto planes = [](std::size_t channels) { return OutputShape{{BOARD_SIZE, BOARD_SIZE, channels}, 3}; };
    const OutputShape pieces{{NUM_AGENTS, PIECE_KINDS, 0}, 2};
    const OutputShape per_agent{{NUM_AGENTS, 0, 0}, 1};
    switch (width) {
        case Width::Planes: return planes(config_.compact ? COMPACT_CHANNELS : FULL_CHANNELS);
        case Width::Board: return planes(COMPACT_CHANNELS);
        case Width::Pieces: return config_.compact ? std::optional(pieces) : std::nullopt;
        case Width::Done: return config_.compact ? std::optional(per_agent) : std::nullopt;
        case Width::FinalPieces: return pieces;
        case Width::FinalDone: return per_agent;
        case Width::Actions: return OutputShape{{NUM_ACTIONS, 0, 0}, 1};
        case Width::PackedActions: return OutputShape{{PACKED_MASK_BYTES, 0, 0}, 1};
        case Width::Legal: return OutputShape{{config_.legal_capacity, 0, 0}, 1};
        case Width::Agents: return per_agent;
        // Rank 0 leaves entries() with an empty product, which is 1 entry per game.
        case Width::One: return OutputShape{};
    }
    return std::nullopt;
}

std::optional<std::size_t> Batch::entries_per_game(Width width) const {
    const std::optional<OutputShape> shape = shape_per_game(width);
    return shape ? std::optional(shape->entries()) : std::nullopt;
}

// Sizes must match exactly, because row and write_status index the spans without further checks.
void Batch::check_outputs(const BatchOutputs& out) const {
    const std::size_t n = slots_.size();
    for_each_output_field([&](const auto& field) {
        const std::size_t have = (out.*field.member).size();
        // Tested before the form, so a full-form batch accepts pieces and done as long as they are
        // left empty.
        if (have == 0) return;
        const std::optional<std::size_t> per_game = entries_per_game(field.width);
        if (!per_game)
            throw PreconditionError(std::string("Batch output ") + field.name + " is only in the compact form");
        // For 8 games, rewards needs 8 * 4 = 32 entries and terminated needs 8.
        if (have != n * *per_game) {
            throw PreconditionError(std::string("Batch output ") + field.name + " has " + std::to_string(have) +
                                    " entries, not " + std::to_string(n * *per_game));
        }
    });
}

// Plays native seats until a caller seat is to move or the match is over. It may throw halfway
// through a match, so callers in a changing pass save the slot first.
void Batch::advance(Slot& slot, Scratch& scratch) const {
    Game& game = slot.game;
    for (;;) {
        game.pass_done_seats();
        if (game.is_over()) return;
        const unsigned mover = game.agent_selection;
        // Controllers are stored by distance from the anchor in turn order. With anchor 3 and
        // mover 1 this is (1 + 4 - 3) % 4 = 2, so controllers[2] decides; adding NUM_AGENTS keeps
        // the difference from going below zero.
        const Controller who = config_.controllers[(mover + NUM_AGENTS - slot.anchor) % NUM_AGENTS];
        if (!who) return;
        // One call can play many native moves in a game, so the flag is checked for each move as
        // well as between games.
        throw_if_stopped(stop_);
        // By absolute id: the choice is made and stepped without a turn into the mover's frame.
        const std::optional<ActionId> id = scratch.chooser.choose_id(game, *who, slot.rng, config_.budget);
        // step_id reports a refused move with a true value. Seats that are done have already
        // passed, so the seat to move should have a placement, and finding none is an internal
        // error.
        if (!id || game.step_id(*id)) throw InternalError("A native policy found no legal placement for a live seat");
    }
}

void Batch::start_episode(Slot& slot, Scratch& scratch) const {
    slot.game = Game::fresh(*set_);
    // Must be set before advance, which finds each seat's controller from it. A fixed seat takes
    // no draw from the game's generator, so the later draws differ from those of a batch that
    // draws its anchor.
    slot.anchor = static_cast<std::uint8_t>(config_.anchor_seat ? *config_.anchor_seat : slot.rng.below(NUM_AGENTS));
    slot.finished = false;
    advance(slot, scratch);
    // A fresh game always reaches a caller seat: no seat can be done before its first move.
    slot.finished = slot.game.is_over();
    slot.observer = static_cast<std::uint8_t>(slot.finished ? slot.anchor : slot.game.agent_selection);
}

// Applies one action and reports what happened, leaving the slot's observer at the seat whose view
// is to be written next. The caller stores the result and handles a same-step restart.
Batch::Result Batch::step_game(Slot& slot, std::int64_t action, Scratch& scratch) const {
    Result result;
    if (slot.finished) {
        // Only Autoreset::Off leaves a game finished after a step, or no reset has come yet.
        if (config_.autoreset == Autoreset::NextStep) {
            start_episode(slot, scratch);
            result.started = true;
        } else {
            // Rewards stay zero here: the final values are reported only by the call that ended
            // the episode.
            result.terminated = true;
        }
        return result;
    }
    // An ended episode is observed by its anchor seat, whichever caller seat made the last
    // move: the learner's last view of a match that another caller seat ended.
    const unsigned mover = slot.game.agent_selection;
    slot.observer = slot.anchor;
    // A true value means the action was refused. The narrowing cast loses nothing because step has
    // already refused arrays with values outside the grid.
    if (slot.game.step(static_cast<std::uint32_t>(action))) {
        // Kept apart from the game's own is_over(): after an illegal action the episode has ended
        // although the match on the board has not.
        slot.finished = true;
        result.terminated = result.illegal = true;
        result.rewards[mover] = config_.illegal_reward;
        return result;
    }
    advance(slot, scratch);
    if (const auto outcome = slot.game.outcome(config_.reward_mode)) {
        slot.finished = true;
        result.terminated = true;
        result.rewards = *outcome;
    } else {
        // The match goes on and advance stopped at a caller seat, so that seat gets the
        // observation in place of the anchor.
        slot.observer = static_cast<std::uint8_t>(slot.game.agent_selection);
    }
    return result;
}

// The order matters: the old final rows are saved before they are overwritten, and the last view,
// the anchor and the scores are taken before start_episode replaces the game and perhaps draws
// another anchor. The rewards and the terminated flag set by step_game stay in the result.
void Batch::restart_ended(std::size_t i, const BatchOutputs& out, Scratch& scratch) {
    Slot& slot = slots_[i];
    save_final_rows(i, out, scratch);
    const ObservationSpans final_spans =
        spans_compact(row(out.final_board, i, GRID_CELLS * COMPACT_CHANNELS), row(out.final_pieces, i, PIECE_BYTES),
                      row(out.final_done, i, DONE_BYTES), {});
    write_observation(*set_, slot.game.observe(slot.anchor), final_spans, scratch.observation);
    // Also tells count_scores to leave the ended match's scores alone, as slot.game will soon be
    // the next episode.
    slot.result.restarted = true;
    slot.result.final_anchor = slot.anchor;
    slot.result.scores = slot.game.scores();
    start_episode(slot, scratch);
    slot.result.started = true;
}

// Fills row i from the view of slot.observer, so the observer must be settled before this is
// called. It changes no game, which lets observe and roll_back repeat it.
void Batch::write_observation_of(std::size_t i, const BatchOutputs& out, Scratch& scratch) const {
    const Slot& slot = slots_[i];
    const AgentView view = slot.game.observe(slot.observer);
    const std::span<std::uint8_t> planes = row(out.planes, i, plane_bytes());
    const std::span<std::uint8_t> mask = row(out.action_mask, i, NUM_ACTIONS);
    ObservationSpans spans =
        config_.compact ? spans_compact(planes, row(out.pieces, i, PIECE_BYTES), row(out.done, i, DONE_BYTES), mask)
                        : spans_channels_last(planes, mask);
    // These three outputs exist in both forms, so they are attached after the form has been
    // chosen.
    spans.packed_mask = row(out.packed_mask, i, PACKED_MASK_BYTES);
    spans.legal_actions = row(out.legal_actions, i, config_.legal_capacity);
    spans.legal_count = row(out.legal_counts, i, 1);
    write_observation(*set_, view, spans, scratch.observation);
}

void Batch::write_status(const BatchOutputs& out) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (!slot.touched) continue;
        const Result& result = slot.result;
        // Seat values lie four to a game: game 3 fills entries 12 to 15.
        if (!out.rewards.empty()) std::copy(result.rewards.begin(), result.rewards.end(), out.rewards.begin() + 4 * i);
        if (!out.terminated.empty()) out.terminated[i] = result.terminated;
        if (!out.illegal.empty()) out.illegal[i] = result.illegal;
        if (!out.started.empty()) out.started[i] = result.started;
        if (!out.observer.empty()) out.observer[i] = static_cast<std::int8_t>(slot.observer);
        if (!out.anchor.empty()) out.anchor[i] = static_cast<std::int8_t>(slot.anchor);
        if (!out.scores.empty()) std::copy(result.scores.begin(), result.scores.end(), out.scores.begin() + 4 * i);
        if (result.restarted && !out.final_anchor.empty()) {
            out.final_anchor[i] = static_cast<std::int8_t>(result.final_anchor);
        }
    }
}

void Batch::reset(std::optional<std::uint64_t> seed, std::span<const std::uint8_t> which, const BatchOutputs& out) {
    check_outputs(out);
    if (!which.empty() && which.size() != slots_.size()) throw PreconditionError("Reset mask of the wrong size");
    // Taken before the line below may reseed the generator, so that a rollback returns to the
    // state before this call.
    teacher_backup_ = teacher_rng_;
    if (seed) teacher_rng_ = Rng::stream(*seed, TEACHER_STREAM);
    changing_pass(out, [&](std::size_t i, Scratch& scratch) {
        Slot& slot = slots_[i];
        const bool touched = which.empty() || which[i] != 0;
        // A seed replaces the generator of every game, including those that start no episode, so
        // they must be saved too.
        if (seed || touched) save(i);
        // After the save, so the old generator can be put back, and before start_episode, which
        // may draw the anchor and the native moves from the new one.
        if (seed) slot.rng = Rng::stream(*seed, i);
        slot.touched = touched;
        if (!slot.touched) return;
        start_episode(slot, scratch);
        // Cleared before count_scores: a restarted flag left from an earlier step would keep the
        // old match's scores.
        slot.result = Result{};
        slot.result.started = true;
        count_scores(slot, out);
        write_observation_of(i, out, scratch);
    });
    write_status(out);
}

std::optional<std::size_t> Batch::first_out_of_range(std::span<const std::int64_t> actions) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
        // Compared as 64-bit values, before the cast in step_game could fold a large number into
        // range: 4294967301 would become 5 as a 32-bit value.
        if (actions[i] < 0 || actions[i] >= static_cast<std::int64_t>(NUM_ACTIONS)) return i;
    }
    return std::nullopt;
}

void Batch::step(std::span<const std::int64_t> actions, const BatchOutputs& out, std::span<const std::uint8_t> which) {
    check_outputs(out);
    if (actions.size() != slots_.size()) throw PreconditionError("Action array of the wrong size");
    if (!which.empty() && which.size() != slots_.size()) throw PreconditionError("Step mask of the wrong size");
    // Covers the whole array, so entries for games that are masked out or finished must lie inside
    // the grid too.
    if (first_out_of_range(actions)) throw PreconditionError("Action outside the action grid");
    // A step doesn't use this generator, but roll_back restores it regardless. Undoing the step
    // therefore also takes back a seed drawn by teacher_actions since then.
    teacher_backup_ = teacher_rng_;
    changing_pass(out, [&](std::size_t i, Scratch& scratch) {
        Slot& slot = slots_[i];
        const bool touched = which.empty() || which[i] != 0;
        if (touched) save(i);
        slot.touched = touched;
        if (!slot.touched) return;
        // Read before step_game sets finished. A game that was already finished, as before its
        // first reset, also reports terminated but has no episode that ended now, so it must not
        // be restarted.
        const bool was_live = !slot.finished;
        slot.result = step_game(slot, actions[i], scratch);
        if (was_live && slot.result.terminated && config_.autoreset == Autoreset::SameStep)
            restart_ended(i, out, scratch);
        count_scores(slot, out);
        write_observation_of(i, out, scratch);
    });
    write_status(out);
}

void Batch::observe(const BatchOutputs& out) {
    check_outputs(out);
    // Plain for_all is enough because no game changes, and the latest reset or step can still be
    // undone afterwards.
    for_all([&](std::size_t i, Scratch& scratch) { write_observation_of(i, out, scratch); });
}

void Batch::teacher_actions(Policy policy, const SearchBudget& budget, std::optional<std::uint64_t> seed,
                            std::span<std::int64_t> out, std::span<const std::uint8_t> which) {
    if (out.size() != slots_.size()) throw PreconditionError("Teacher action output of the wrong size");
    if (!which.empty() && which.size() != slots_.size()) throw PreconditionError("Teacher mask of the wrong size");
    if (const auto error = budget_error(budget.simulations, budget.threads, budget.milliseconds))
        throw PreconditionError(*error);
    // One draw serves the whole call, made before the parallel pass so that threads never share
    // teacher_rng_. A given seed leaves that generator where it was.
    const std::uint64_t call_seed = seed ? *seed : teacher_rng_.next();
    for_all([&](std::size_t i, Scratch& scratch) {
        throw_if_stopped(stop_);
        const Slot& slot = slots_[i];
        // Written first, so each early return below leaves -1 in place.
        out[i] = -1;
        if (!which.empty() && which[i] == 0) return;
        // finished is tested apart from is_over() because an illegal action ends an episode
        // without ending the match.
        if (slot.finished || slot.game.is_over() || slot.game.agents[slot.game.agent_selection].done) return;
        Rng rng = Rng::stream(call_seed ^ TEACHER_STREAM, i);
        if (const std::optional<std::uint32_t> action = scratch.chooser.choose(slot.game, policy, rng, budget)) {
            out[i] = *action;
        }
    });
}

// Saves the games alone: anchors, generators, results and the finished flag are not included, so a
// caller who needs the anchors must keep them and pass them to restore.
void Batch::write_states(std::span<std::uint8_t> out) const {
    if (out.size() != slots_.size() * STATE_BYTES) throw PreconditionError("State output of the wrong size");
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const StateBytes bytes = slots_[i].game.to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(i * STATE_BYTES));
    }
}

void Batch::restore(std::span<const std::uint8_t> states, std::span<const std::uint8_t> which,
                    std::span<const std::uint8_t> anchors) {
    if (!which.empty() && which.size() != slots_.size()) throw PreconditionError("Restore mask of the wrong size");
    // Maps the position of a state in the input to its game: with which = {0, 1, 0, 1} it holds
    // {1, 3}, so state 0 goes to game 1 and state 1 to game 3.
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (which.empty() || which[i] != 0) rows.push_back(i);
    }
    if (states.size() != rows.size() * STATE_BYTES) {
        throw PreconditionError("Restore needs " + std::to_string(rows.size()) + " states of " +
                                std::to_string(STATE_BYTES) + " bytes, one per game restored, not " +
                                std::to_string(states.size()) + " bytes");
    }
    if (!anchors.empty() && anchors.size() != rows.size()) {
        throw PreconditionError("Restore needs " + std::to_string(rows.size()) +
                                " anchor seats, one per game restored, not " + std::to_string(anchors.size()));
    }
    // Every game read and checked first, so that a refused call leaves every game as it was.
    std::vector<Game> games;
    games.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::size_t i = rows[k];
        const unsigned anchor = anchors.empty() ? slots_[i].anchor : anchors[k];
        // The range is tested before the anchor is used to pick a controller further down.
        if (anchor >= NUM_AGENTS || (config_.anchor_seat && anchor != *config_.anchor_seat)) {
            throw PreconditionError("Anchor seat " + std::to_string(anchor) + " for game " + std::to_string(i) +
                                    (anchor >= NUM_AGENTS ? " is no seat" : " differs from the batch's fixed seat"));
        }
        std::optional<Game> game = Game::from_bytes(states.subspan(k * STATE_BYTES, STATE_BYTES));
        const std::string which_game = "State " + std::to_string(k) + " (for game " + std::to_string(i) + ")";
        if (!game) throw PreconditionError(which_game + " is not a saved game");
        // Brings the state to where advance would have left it, so the checks below see the seat
        // that really moves next.
        game->pass_done_seats();
        if (game->is_over()) {
            if (config_.autoreset == Autoreset::SameStep)
                throw PreconditionError(which_game + " is a finished match, which a same-step batch never holds");
        } else {
            const unsigned mover = game->agent_selection;
            // The same distance from the anchor as in advance. With the default controllers,
            // anchor 0 and seat 2 to move, this finds a native policy and the state is refused.
            if (config_.controllers[(mover + NUM_AGENTS - anchor) % NUM_AGENTS]) {
                throw PreconditionError(which_game + " has seat " + std::to_string(mover) +
                                        " to move, which a native policy plays in that game");
            }
        }
        games.push_back(std::move(*game));
    }
    // The backup describes the games as they were before the latest call, and putting it back
    // would overwrite the ones restored here.
    undoable_ = false;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        Slot& slot = slots_[rows[k]];
        if (!anchors.empty()) slot.anchor = anchors[k];
        slot.game = std::move(games[k]);
        // Taken from the match alone, so a game saved after an illegal action ended its episode
        // comes back as a live one.
        slot.finished = slot.game.is_over();
        slot.observer = static_cast<std::uint8_t>(slot.finished ? slot.anchor : slot.game.agent_selection);
        slot.result = Result{};
        slot.touched = false;
    }
}

}  // namespace tessly
