// N games stepped together: one caller (a learner, or every seat in self-play) against
// native opponents, each game with its own generator, spread over a fixed pool of worker
// threads in contiguous blocks of games. Outputs go straight into arrays the caller owns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "chooser.hpp"
#include "game.hpp"
#include "interrupt.hpp"
#include "observation_writer.hpp"
#include "policies.hpp"
#include "rng.hpp"
#include "worker_pool.hpp"

namespace tessly {

// Who chooses for a seat: a native policy, or the caller of step (CALLER, no policy).
using Controller = std::optional<Policy>;
inline constexpr Controller CALLER = std::nullopt;

// What a step does with a game whose episode has ended: leave it finished until reset
// (Off), start the next episode on the next step, ignoring that step's action (NextStep),
// or start it in the step that ended the episode (SameStep), writing the ended episode's
// final observation and seat to the final_* outputs and the next episode's first
// observation to the usual ones.
enum class Autoreset : std::uint8_t { Off, NextStep, SameStep };

// The default width of a batch's legal-action lists: well above the most legal actions
// seen in a position (1,057 over random self-play, 158 on average). A list costs its
// length, not its width: only the entries up to its end are written.
inline constexpr std::size_t DEFAULT_LEGAL_CAPACITY = 4096;
// The widest accepted: every action index of the grid.
inline constexpr std::size_t MAX_LEGAL_CAPACITY = NUM_ACTIONS;

struct BatchConfig {
    std::size_t num_games = 1;
    unsigned threads = 1;
    // By position from the anchor seat, in turn order: [0] plays the anchor seat itself.
    // At least one position is the caller's.
    std::array<Controller, NUM_AGENTS> controllers = {CALLER, Policy::Greedy, Policy::Greedy, Policy::Greedy};
    std::optional<unsigned> anchor_seat;  // the same seat every episode, or drawn per episode
    RewardMode reward_mode = RewardMode::Rank;
    float illegal_reward = -1.0F;
    Autoreset autoreset = Autoreset::NextStep;
    bool compact = false;  // observations as the 12 board channels plus pieces and done
    // The entries per game of the legal_actions output: a position with more legal actions
    // is refused (the call rolls back) rather than cut short.
    std::size_t legal_capacity = DEFAULT_LEGAL_CAPACITY;
    SearchBudget budget = default_budget();  // of the search seats
    std::uint64_t seed = 0;
};

// Where a call writes, game i at row i of each span (empty spans are skipped). planes
// holds (20, 20, 100) per game, or (20, 20, 12) in the compact form, where pieces (4, 21)
// and done (4,) have spans of their own. Rewards are in seat order.
struct BatchOutputs {
    std::span<std::uint8_t> planes{};
    std::span<std::uint8_t> pieces{};
    std::span<std::uint8_t> done{};
    std::span<std::uint8_t> action_mask{};  // 36400 per game
    // The same legal actions more compactly: the mask as bits (4550 bytes per game, entry
    // g at bit g % 8 of byte g / 8), or as a list of the indices in ascending order in a
    // row of legal_capacity entries, ended by a -1 where there is room (the entries after
    // it are left as they were), with their number in legal_counts.
    std::span<std::uint8_t> packed_mask{};
    std::span<std::int32_t> legal_actions{};
    std::span<std::int32_t> legal_counts{};
    std::span<float> rewards{};             // 4 per game: the final values, or the penalty
    std::span<std::uint8_t> terminated{};   // the episode ended in this call, or had ended
    std::span<std::uint8_t> illegal{};      // it ended on an illegal action
    std::span<std::uint8_t> started{};      // a new episode began in this call
    std::span<std::int8_t> observer{};      // the seat whose observation was written
    std::span<std::int8_t> anchor{};        // the anchor seat of the episode
    std::span<std::int16_t> scores{};       // 4 per game, as if the match ended now
    // With Autoreset::SameStep, the rows of the games whose episode ended in this call
    // (terminated and started both set) get the anchor seat's final observation of that
    // episode, always in the compact form, and its anchor seat; scores is then the ended
    // match's. The other rows are left as they were.
    std::span<std::uint8_t> final_board{};   // (20, 20, 12)
    std::span<std::uint8_t> final_pieces{};  // (4, 21)
    std::span<std::uint8_t> final_done{};    // (4,)
    std::span<std::int8_t> final_anchor{};
};

// How many entries per game an output takes.
enum class Width : std::uint8_t {
    Planes,       // plane_bytes(): the full or the compact tensor
    Board,        // the compact board tensor
    Pieces,       // in the compact form only, for the planes' pieces
    Done,         // in the compact form only, for the planes' done flags
    FinalPieces,  // PIECE_BYTES in either form
    FinalDone,    // DONE_BYTES in either form
    Actions,
    PackedActions,  // PACKED_MASK_BYTES
    Legal,          // legal_capacity
    Agents,
    One,
};

// One output: its name (the attribute a binding reads it from), where it lives in
// BatchOutputs, its width, and whether its bytes are 0/1 flags (a binding's bool arrays)
// rather than numbers.
template <class T>
struct OutputField {
    using element_type = T;
    const char* name;
    std::span<T> BatchOutputs::* member;
    Width width;
    bool flags;
};

// The shape of one game's entries of an output: rank dimensions, the first ones of dims.
struct OutputShape {
    std::array<std::size_t, 3> dims{};
    std::size_t rank = 0;

    std::size_t entries() const {
        std::size_t product = 1;
        for (std::size_t i = 0; i < rank; ++i) product *= dims[i];
        return product;
    }
};

// Every output of BatchOutputs, in the order of its members.
inline constexpr std::tuple OUTPUT_FIELDS = {
    OutputField<std::uint8_t>{"planes", &BatchOutputs::planes, Width::Planes, false},
    OutputField<std::uint8_t>{"pieces", &BatchOutputs::pieces, Width::Pieces, false},
    OutputField<std::uint8_t>{"done", &BatchOutputs::done, Width::Done, false},
    OutputField<std::uint8_t>{"action_mask", &BatchOutputs::action_mask, Width::Actions, true},
    OutputField<std::uint8_t>{"packed_mask", &BatchOutputs::packed_mask, Width::PackedActions, false},
    OutputField<std::int32_t>{"legal_actions", &BatchOutputs::legal_actions, Width::Legal, false},
    OutputField<std::int32_t>{"legal_counts", &BatchOutputs::legal_counts, Width::One, false},
    OutputField<float>{"rewards", &BatchOutputs::rewards, Width::Agents, false},
    OutputField<std::uint8_t>{"terminated", &BatchOutputs::terminated, Width::One, true},
    OutputField<std::uint8_t>{"illegal", &BatchOutputs::illegal, Width::One, true},
    OutputField<std::uint8_t>{"started", &BatchOutputs::started, Width::One, true},
    OutputField<std::int8_t>{"observer", &BatchOutputs::observer, Width::One, false},
    OutputField<std::int8_t>{"anchor", &BatchOutputs::anchor, Width::One, false},
    OutputField<std::int16_t>{"scores", &BatchOutputs::scores, Width::Agents, false},
    OutputField<std::uint8_t>{"final_board", &BatchOutputs::final_board, Width::Board, false},
    OutputField<std::uint8_t>{"final_pieces", &BatchOutputs::final_pieces, Width::FinalPieces, false},
    OutputField<std::uint8_t>{"final_done", &BatchOutputs::final_done, Width::FinalDone, false},
    OutputField<std::int8_t>{"final_anchor", &BatchOutputs::final_anchor, Width::One, false},
};

// Calls visit(field) for every entry of OUTPUT_FIELDS.
template <class Visit>
constexpr void for_each_output_field(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, OUTPUT_FIELDS);
}

// The most games one batch holds (about 1 GB of games); a larger request is refused
// before anything is allocated.
inline constexpr std::size_t MAX_GAMES = std::size_t{1} << 20;

class Batch {
public:
    explicit Batch(const BatchConfig& config, const ActionSet& set = ActionSet::get());

    std::size_t size() const { return slots_.size(); }
    unsigned threads() const { return pool_.size(); }
    const BatchConfig& config() const { return config_; }

    // Starts a new episode in every game where which[i] is nonzero (every game when which
    // is empty) and writes the outputs of those games only. A seed restarts the generators
    // of all games first: game i draws from stream i of the seed, whatever the number of
    // threads.
    void reset(std::optional<std::uint64_t> seed, std::span<const std::uint8_t> which, const BatchOutputs& out);

    // The index of the first action outside the action grid, if any; step refuses such
    // an array before any game moves.
    static std::optional<std::size_t> first_out_of_range(std::span<const std::int64_t> actions);

    // One action per game for the seat to move (a caller seat), then native seats play and
    // done seats pass until a caller seat is to move or the match is over. An illegal
    // action ends that game's episode with the penalty for the mover and leaves the game
    // as it was. actions must have size() entries, each inside the grid. With a nonempty
    // which, only the games where which[i] is nonzero step and have their outputs written;
    // the others stay exactly as they were, and so do their rows of the outputs.
    void step(std::span<const std::int64_t> actions, const BatchOutputs& out, std::span<const std::uint8_t> which = {});

    // Writes the observation outputs again, without moving any game.
    void observe(const BatchOutputs& out);

    // reset and step are all or nothing: one that throws (Interrupted among others) has
    // put back every game it had begun to change, with its rows of the outputs (the
    // observation, the status and the final rows; of a legal-action list, the entries up
    // to its -1, the later ones being unspecified), and the teacher generator. undo_last
    // does the same for the latest reset or step once it has returned, given the outputs
    // that call wrote: for a caller that learns only afterwards that the call must not
    // count. Nothing to undo (no such call, or it was undone) is an InternalError.
    void undo_last(const BatchOutputs& out);

    // A flag that, once set, stops reset, step and teacher_actions at the next game (and a
    // search at its next simulation) with Interrupted (nullptr: none). It must outlive the
    // calls that use it.
    void set_stop(const StopFlag* stop);

    // For every game, the action index in the mover's frame that policy would pick for the
    // seat to move now, or -1 where the game is finished or that seat has no placement.
    // The choices draw from generators of their own (game i from stream i of a mix of seed,
    // or of a seed drawn from the batch's teacher generator when none is given, which a
    // seeded reset restarts), so the games' generators and trajectories are untouched.
    // With a nonempty which, only the games where which[i] is nonzero are chosen for (the
    // others get -1), each from the same stream as without it. Moves no game.
    void teacher_actions(Policy policy, const SearchBudget& budget, std::optional<std::uint64_t> seed,
                         std::span<std::int64_t> out, std::span<const std::uint8_t> which = {});

    // The saved form of every game, STATE_BYTES per game.
    void write_states(std::span<std::uint8_t> out) const;

    // Puts saved games (STATE_BYTES each, as write_states writes them) in place of the games
    // where which[i] is nonzero (every game when which is empty), in order: one state per
    // such game, and with a nonempty anchors one anchor seat per such game (which a batch
    // with a fixed anchor seat must be given as that seat); without, each game keeps its
    // anchor. Each keeps its generator. Done seats to move pass at once; the seat to move
    // must then be a caller seat of the game's anchor, and in a same-step batch the match
    // must not be over. Everything is checked before any game changes: a refused call
    // changes nothing. Writes no output (observe does), and the latest reset or step can
    // no longer be undone.
    void restore(std::span<const std::uint8_t> states, std::span<const std::uint8_t> which,
                 std::span<const std::uint8_t> anchors = {});

    const Game& game(std::size_t i) const { return slots_.at(i).game; }

    // The bytes per game the planes need.
    std::size_t plane_bytes() const { return GRID_CELLS * (config_.compact ? COMPACT_CHANNELS : FULL_CHANNELS); }

    // The shape of one game's entries of an output of that width, or nothing where this
    // batch's form has no such output (pieces and done of the full form).
    std::optional<OutputShape> shape_per_game(Width width) const;

    // The entries per game an output of that width takes (the product of its shape), or
    // nothing where this batch's form has no such output.
    std::optional<std::size_t> entries_per_game(Width width) const;

private:
    // What one call did to one game, beside its observation.
    struct Result {
        std::array<float, NUM_AGENTS> rewards{};
        bool terminated = false;
        bool illegal = false;
        bool started = false;
        bool restarted = false;  // ended and started again in the same call
        std::uint8_t final_anchor = 0;
        // The scores the call reports: the ended match's once restarted, else the game's
        // when the call ended; set in the parallel pass (count_scores) where a call writes
        // scores, so that the serial write_status only copies bytes.
        Scores scores{};
    };

    struct Slot {
        Game game;
        Rng rng;
        Result result;  // of the latest call, until its few bytes of outputs are written
        std::uint8_t anchor = 0;
        std::uint8_t observer = 0;
        bool finished = false;
        bool touched = false;  // the latest call wrote this game's outputs
    };
    static_assert(sizeof(Slot) <= 1024, "a batched game should stay within about 1 KB");

    // Each thread's scratch on cache lines of its own: the choosers' move lists grow on
    // every visited placement, and neighbours sharing a line would stall each other.
    struct alignas(64) Scratch {
        Chooser chooser;
        ObservationScratch observation;
        // The final rows of the outputs as they were before this thread's games of the
        // latest call overwrote them: the rows' indices, and their bytes one after another.
        std::vector<std::size_t> final_rows;
        std::vector<std::uint8_t> final_bytes;
    };

    template <class PerGame>
    void for_all(PerGame&& per_game);
    // for_all for a call that changes games: per_game calls save(i) before it changes game
    // i; the pass stops at the next game once stop_ is set; and when it throws, everything
    // saved is put back (roll_back) before the exception goes on.
    template <class PerGame>
    void changing_pass(const BatchOutputs& out, PerGame&& per_game);
    void save(std::size_t i) {
        backup_[i] = slots_[i];
        saved_[i] = 1;
    }
    void save_final_rows(std::size_t i, const BatchOutputs& out, Scratch& scratch) const;
    void roll_back(const BatchOutputs& out);

    void check_outputs(const BatchOutputs& out) const;
    void start_episode(Slot& slot, Scratch& scratch) const;
    void advance(Slot& slot, Scratch& scratch) const;
    Result step_game(Slot& slot, std::int64_t action, Scratch& scratch) const;
    // After an episode ended in this call: its final observation and seat into the final
    // outputs of row i, then the next episode.
    void restart_ended(std::size_t i, const BatchOutputs& out, Scratch& scratch);
    // The few bytes per game of rewards, flags, seats and scores of every game the latest
    // call touched, written by the calling thread after the parallel pass: many games'
    // entries share a cache line, which threads writing them side by side would contend for.
    // Only bytes are copied here: what takes counting (the scores) is done in the pass.
    void write_status(const BatchOutputs& out) const;
    // Sets the scores of a game's result that was not restarted from its game, where out
    // has scores.
    static void count_scores(Slot& slot, const BatchOutputs& out) {
        if (!out.scores.empty() && !slot.result.restarted) slot.result.scores = slot.game.scores();
    }
    void write_observation_of(std::size_t i, const BatchOutputs& out, Scratch& scratch) const;

    BatchConfig config_;
    const ActionSet* set_;
    std::vector<Slot> slots_;
    std::vector<Scratch> scratch_;  // one per thread
    Rng teacher_rng_;               // the seeds of teacher_actions calls given none
    // What the latest reset or step changed, as it was before: the games it saved (where
    // saved_ is 1) and the teacher generator; undoable_ while that call may be undone.
    std::vector<Slot> backup_;
    std::vector<std::uint8_t> saved_;
    Rng teacher_backup_;
    bool undoable_ = false;
    const StopFlag* stop_ = nullptr;
    WorkerPool pool_;
};

}  // namespace tessly
