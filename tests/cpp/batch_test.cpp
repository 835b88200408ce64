// The batch's parts: the native policies against a brute-force reading of their rules,
// the worker pool, the observation writer's layouts against one another, and batched
// games against the same games played one by one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine_test_util.hpp"
#include "game/batch.hpp"

namespace tessly {
namespace {

using test::legal_indices;

// Positions with a live mover from a few games of random play.
std::vector<Game> random_positions(int games) {
    std::vector<Game> out;
    std::vector<ActionId> scratch;
    for (int g = 0; g < games; ++g) {
        Rng rng(static_cast<std::uint64_t>(g));
        Game game = Game::fresh();
        for (;;) {
            game.pass_done_seats();
            if (game.is_over()) break;
            out.push_back(game);
            const auto action = choose_action(game, Policy::Random, rng, scratch);
            EXPECT_TRUE(action.has_value());
            EXPECT_FALSE(game.step(*action).has_value());
        }
    }
    return out;
}

TEST(Policies, ChooseLegalActionsAndGreedyPrefersLargestThenFarthest) {
    std::vector<ActionId> scratch;
    Rng rng(9);
    for (const Game& game : random_positions(6)) {
        const std::vector<std::uint32_t> legal = legal_indices(game);
        ASSERT_FALSE(legal.empty());
        const auto random = choose_action(game, Policy::Random, rng, scratch);
        ASSERT_TRUE(random);
        EXPECT_NE(std::find(legal.begin(), legal.end(), *random), legal.end());

        // The greedy rule from scratch: largest piece, then the largest row + column of
        // the bounding box in the mover's frame.
        static const std::vector<Piece> orientations = generate();
        const auto key = [&](std::uint32_t index) {
            const unsigned orientation = index / GRID_CELLS, cell = index % GRID_CELLS;
            const unsigned size = piece_size(orientations[orientation].kind);
            return std::pair{size, cell / BOARD_SIZE + cell % BOARD_SIZE};
        };
        std::pair<unsigned, unsigned> best{0, 0};
        for (std::uint32_t index : legal) best = std::max(best, key(index));
        const auto greedy = choose_action(game, Policy::Greedy, rng, scratch);
        ASSERT_TRUE(greedy);
        EXPECT_NE(std::find(legal.begin(), legal.end(), *greedy), legal.end());
        EXPECT_EQ(key(*greedy), best);
    }
}

TEST(Policies, GreedyBreaksTiesAtRandomAndNothingForADoneSeat) {
    // Seat 0's first move: every first placement of a pentomino starts at (0, 0) or
    // reaches out from it, so there are ties to break.
    Game game = Game::fresh();
    std::vector<ActionId> scratch;
    std::set<std::uint32_t> picks;
    Rng rng(1);
    for (int i = 0; i < 200; ++i) picks.insert(*choose_action(game, Policy::Greedy, rng, scratch));
    EXPECT_GT(picks.size(), 1U);
    game.agents[0].done = true;
    game.agents[0].remaining = 0;
    EXPECT_FALSE(choose_action(game, Policy::Random, rng, scratch).has_value());
}

TEST(WorkerPool, CoversTheRangeOnceInContiguousBlocksAndRethrows) {
    for (unsigned threads : {1U, 3U, 8U}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (std::size_t count : {std::size_t{0}, std::size_t{5}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> hits(count);
            std::atomic<bool> thread_in_range{true};
            auto task = [&](unsigned thread, std::size_t begin, std::size_t end) {
                if (thread >= threads || begin >= end || end > count) thread_in_range = false;
                for (std::size_t i = begin; i < end; ++i) ++hits[i];
            };
            for (int round = 0; round < 3; ++round) pool.run(count, task);
            for (const auto& h : hits) EXPECT_EQ(h.load(), 3);
            EXPECT_TRUE(thread_in_range.load());
        }
        auto failing = [](unsigned, std::size_t begin, std::size_t) {
            if (begin == 0) throw InternalError("block failed");
        };
        EXPECT_THROW(pool.run(10, failing), InternalError);
        std::atomic<int> after{0};
        auto counting = [&](unsigned, std::size_t begin, std::size_t end) { after += static_cast<int>(end - begin); };
        pool.run(10, counting);  // still usable after a failure
        EXPECT_EQ(after.load(), 10);
    }
}

// Thousands of tiny tasks back to back, each with its own counters and task object on the
// stack: a worker that wakes late, or spins on from the task before, must claim nothing
// of a task that is over (its counters and task are gone; the sanitizers see any touch)
// and must not miss the next. Every item of every task runs exactly once.
TEST(WorkerPool, BackToBackTasksRunEachItemOnceWhateverWorkersWakeLate) {
    WorkerPool pool(8);
    for (std::size_t task_index = 0; task_index < 3000; ++task_index) {
        const std::size_t count = task_index % 19;
        std::vector<std::atomic<int>> hits(count);
        auto task = [&hits](unsigned, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
        };
        if (task_index % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let workers sleep
        pool.run(count, task);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "task " << task_index << " item " << i;
    }
}

// The exit status of a child, or -1 when it has not ended within 30 s (it is killed).
int child_status(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child forked while the pool's threads wait for work has none of those threads: its
// first task starts new ones instead of waiting for the old ones for ever, and dropping
// the pool doesn't join them. (Not among the ThreadSanitizer tests: TSan does not support
// starting threads in the child of a threaded process.)
TEST(WorkerPoolFork, ChildRunsTasksAndDropsThePoolWhileTheParentKeepsWorking) {
    auto pool = std::make_unique<WorkerPool>(4);
    std::atomic<std::size_t> items{0};
    auto count = [&](unsigned, std::size_t begin, std::size_t end) { items += end - begin; };
    pool->run(100, count);
    for (const bool run_first : {true, false}) {
        const std::size_t before = items;
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (run_first) {
                for (int round = 0; round < 3; ++round) pool->run(1000, count);
            }
            pool.reset();
            _exit(items == before + (run_first ? 3000U : 0U) ? 0 : 1);
        }
        pool->run(1000, count);
        EXPECT_EQ(child_status(child), 0) << (run_first ? "child that ran tasks" : "child that only dropped the pool");
    }
    EXPECT_EQ(items.load(), 2100U);
}

TEST(ObservationWriter, LayoutsHoldTheSameBytes) {
    for (const Game& game : random_positions(2)) {
        const AgentView view = game.observe((game.agent_selection + 1) % NUM_AGENTS);
        std::vector<std::uint8_t> cells(PLANE_BYTES), corners(PLANE_BYTES), blocked(PLANE_BYTES), pieces(PIECE_BYTES),
            done(DONE_BYTES), mask(NUM_ACTIONS);
        write_observation(*game.action_set, view, spans_by_agent(cells, corners, blocked, pieces, done, mask));
        std::vector<std::uint8_t> full(GRID_CELLS * FULL_CHANNELS, 7), full_mask(NUM_ACTIONS, 7);
        write_observation(*game.action_set, view, spans_channels_last(full, full_mask));
        std::vector<std::uint8_t> board(GRID_CELLS * COMPACT_CHANNELS, 7), cpieces(PIECE_BYTES, 7), cdone(4, 7);
        write_observation(*game.action_set, view, spans_compact(board, cpieces, cdone, {}));
        EXPECT_EQ(full_mask, mask);
        EXPECT_EQ(cpieces, pieces);
        EXPECT_EQ(cdone, done);
        for (std::size_t cell = 0; cell < GRID_CELLS; ++cell) {
            for (std::size_t j = 0; j < NUM_AGENTS; ++j) {
                const std::size_t plane = j * GRID_CELLS + cell;
                const std::uint8_t* at = full.data() + cell * FULL_CHANNELS;
                ASSERT_EQ(at[CELLS_CHANNEL + j], cells[plane]);
                ASSERT_EQ(at[CORNERS_CHANNEL + j], corners[plane]);
                ASSERT_EQ(at[BLOCKED_CHANNEL + j], blocked[plane]);
                ASSERT_EQ(at[DONE_CHANNEL + j], done[j]);
                for (std::size_t p = 0; p < PIECE_KINDS; ++p)
                    ASSERT_EQ(at[PIECES_CHANNEL + 21 * j + p], pieces[21 * j + p]);
                for (std::size_t c = 0; c < COMPACT_CHANNELS; ++c) ASSERT_EQ(board[cell * COMPACT_CHANNELS + c], at[c]);
            }
        }
        // The mask marks exactly the observed moves.
        std::vector<ActionId> moves;
        game.observed_moves(view, moves);
        EXPECT_EQ(static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1)), moves.size());
    }
}

// The scratch writer, either way of storing, against the direct one: every byte of the
// tensor and the mask, with the output rows at every offset from a 16-byte boundary, one
// scratch reused throughout (so that a bit left set by one position would show in the next),
// and the outputs filled with a stale value beforehand.
TEST(ObservationWriter, ScratchWriterStoresTheDirectWritersBytes) {
    for (const Stores stores : {Stores::Cached, Stores::Streaming}) {
        ObservationScratch scratch(stores);
        std::size_t offset = 0;
        for (const Game& game : random_positions(2)) {
            const AgentView view = game.observe(game.agent_selection);
            for (const bool compact : {false, true}) {
                const std::size_t plane_bytes = GRID_CELLS * (compact ? COMPACT_CHANNELS : FULL_CHANNELS);
                std::vector<std::uint8_t> planes(plane_bytes), mask(NUM_ACTIONS), pieces(PIECE_BYTES), done(DONE_BYTES);
                const auto spans_of = [&](std::span<std::uint8_t> p, std::span<std::uint8_t> m,
                                          std::span<std::uint8_t> pc, std::span<std::uint8_t> d) {
                    return compact ? spans_compact(p, pc, d, m) : spans_channels_last(p, m);
                };
                write_observation(*game.action_set, view, spans_of(planes, mask, pieces, done));
                // Rows at offset 0..15 past a 64-byte boundary, in turn over the positions.
                alignas(64) static std::array<std::uint8_t, GRID_CELLS * FULL_CHANNELS + NUM_ACTIONS + 256> arena;
                arena.fill(7);
                const std::span<std::uint8_t> p(arena.data() + offset % 16, plane_bytes);
                const std::span<std::uint8_t> m(p.data() + plane_bytes + 64 + offset % 3, NUM_ACTIONS);
                std::vector<std::uint8_t> spieces(PIECE_BYTES, 7), sdone(DONE_BYTES, 7);
                write_observation(*game.action_set, view, spans_of(p, m, spieces, sdone), scratch);
                ++offset;
                ASSERT_TRUE(std::equal(planes.begin(), planes.end(), p.begin())) << "planes, compact " << compact;
                ASSERT_TRUE(std::equal(mask.begin(), mask.end(), m.begin())) << "mask, compact " << compact;
                if (compact) {
                    EXPECT_EQ(spieces, pieces);
                    EXPECT_EQ(sdone, done);
                }
                // Nothing outside the spans was written.
                const auto stale = [](const std::uint8_t* from, const std::uint8_t* to) {
                    return std::all_of(from, to, [](std::uint8_t b) { return b == 7; });
                };
                EXPECT_TRUE(stale(arena.data(), p.data()));
                EXPECT_TRUE(stale(p.data() + p.size(), m.data()));
                EXPECT_TRUE(stale(m.data() + m.size(), arena.data() + arena.size()));
            }
        }
        EXPECT_GE(offset, 32U);  // every alignment seen, in both forms
    }
}

TEST(ObservationWriter, RefusesASpanTooSmall) {
    const Game game = Game::fresh();
    std::vector<std::uint8_t> planes(GRID_CELLS * FULL_CHANNELS - 1);
    EXPECT_THROW(write_observation(*game.action_set, game.observe(0), spans_channels_last(planes, {})), InternalError);
}

// Replays batch game i one by one: the learner's actions from the batch's masks, the
// native seats through the same policies on a copy of the game's generator stream.
TEST(Batch, GamesEqualTheirOneByOneReplayWhateverTheThreads) {
    for (unsigned threads : {1U, 4U}) {
        BatchConfig config;
        config.num_games = 6;
        config.threads = threads;
        config.controllers = {CALLER, Policy::Greedy, Policy::Random, Policy::Greedy};
        config.anchor_seat = 1;
        config.reward_mode = RewardMode::Score;
        Batch batch(config);
        const std::size_t n = config.num_games;
        std::vector<std::uint8_t> planes(n * batch.plane_bytes()), mask(n * NUM_ACTIONS), terminated(n);
        std::vector<float> rewards(n * NUM_AGENTS);
        const BatchOutputs out{.planes = planes, .action_mask = mask, .rewards = rewards, .terminated = terminated};
        batch.reset(5, {}, out);

        std::vector<Game> games(n, Game::fresh());
        std::vector<Rng> rngs;
        std::vector<ActionId> scratch;
        const auto replay_opponents = [&](std::size_t i) {
            Game& g = games[i];
            for (;;) {
                g.pass_done_seats();
                if (g.is_over() || g.agent_selection == 1) return;
                const unsigned position = (g.agent_selection + NUM_AGENTS - 1) % NUM_AGENTS;
                const Policy policy = position == 2 ? Policy::Random : Policy::Greedy;
                ASSERT_FALSE(g.step(*choose_action(g, policy, rngs[i], scratch)).has_value());
            }
        };
        for (std::size_t i = 0; i < n; ++i) {
            rngs.push_back(Rng::stream(5, i));
            replay_opponents(i);
        }
        Rng learner(11);
        for (int step = 0; step < 40; ++step) {
            std::vector<std::int64_t> actions(n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(batch.game(i), games[i]) << "game " << i << " step " << step;
                const std::vector<std::uint32_t> legal = legal_indices(games[i]);
                actions[i] = legal.empty() ? 0 : legal[learner.below(static_cast<std::uint32_t>(legal.size()))];
            }
            batch.step(actions, out);
            for (std::size_t i = 0; i < n; ++i) {
                if (games[i].is_over()) {  // the batch started game i again in this step
                    games[i] = Game::fresh();
                    ASSERT_FALSE(terminated[i]);
                    replay_opponents(i);
                    continue;
                }
                ASSERT_FALSE(games[i].step(static_cast<std::uint32_t>(actions[i])).has_value());
                replay_opponents(i);
                ASSERT_EQ(terminated[i] != 0, games[i].is_over());
                if (games[i].is_over()) {
                    EXPECT_EQ(rewards[4 * i + 1], games[i].outcome(RewardMode::Score)->at(1));
                }
            }
        }
    }
}

// A game that ends under Autoreset::SameStep: its final observation, seat, rewards and
// scores are what a batch left finished shows, and its next episode is the one that batch's
// reset of the ended games then starts, from the same generator.
TEST(Batch, SameStepRestartEqualsAResetOfTheEndedGames) {
    BatchConfig config;
    config.num_games = 5;
    config.controllers = {CALLER, Policy::Random, Policy::Greedy, Policy::Random};
    config.reward_mode = RewardMode::Score;
    config.compact = true;
    config.autoreset = Autoreset::Off;
    Batch off(config);
    config.autoreset = Autoreset::SameStep;
    Batch same(config);

    const std::size_t n = config.num_games;
    struct Arrays {
        std::vector<std::uint8_t> planes, pieces, done, mask, terminated, started, final_board, final_pieces,
            final_done;
        std::vector<float> rewards;
        std::vector<std::int8_t> anchor, final_anchor;
        std::vector<std::int16_t> scores;
        explicit Arrays(std::size_t n)
            : planes(n * GRID_CELLS * COMPACT_CHANNELS),
              pieces(n * PIECE_BYTES),
              done(n * DONE_BYTES),
              mask(n * NUM_ACTIONS),
              terminated(n),
              started(n),
              final_board(planes.size()),
              final_pieces(pieces.size()),
              final_done(done.size()),
              rewards(n * NUM_AGENTS),
              anchor(n),
              final_anchor(n),
              scores(n * NUM_AGENTS) {}
        BatchOutputs spans() {
            return {.planes = planes,
                    .pieces = pieces,
                    .done = done,
                    .action_mask = mask,
                    .rewards = rewards,
                    .terminated = terminated,
                    .started = started,
                    .anchor = anchor,
                    .scores = scores,
                    .final_board = final_board,
                    .final_pieces = final_pieces,
                    .final_done = final_done,
                    .final_anchor = final_anchor};
        }
    };
    Arrays a(n), b(n);
    off.reset(9, {}, a.spans());
    same.reset(9, {}, b.spans());
    const auto rows_equal = [](const auto& x, const auto& y, std::size_t i, std::size_t width) {
        return std::equal(x.begin() + i * width, x.begin() + (i + 1) * width, y.begin() + i * width);
    };
    int ended = 0;
    for (int step = 0; step < 60; ++step) {
        std::vector<std::int64_t> actions(n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(off.game(i), same.game(i)) << "game " << i << " step " << step;
            const std::vector<std::uint32_t> legal = legal_indices(same.game(i));
            actions[i] = legal.empty() ? 0 : legal[(legal.size() * 7 + static_cast<std::size_t>(step)) % legal.size()];
        }
        off.step(actions, a.spans());
        same.step(actions, b.spans());
        std::vector<std::uint8_t> which(n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(a.terminated[i], b.terminated[i]);
            EXPECT_EQ(b.started[i], b.terminated[i]);
            if (!a.terminated[i]) continue;
            which[i] = 1;
            ++ended;
            EXPECT_TRUE(rows_equal(a.planes, b.final_board, i, GRID_CELLS * COMPACT_CHANNELS));
            EXPECT_TRUE(rows_equal(a.pieces, b.final_pieces, i, PIECE_BYTES));
            EXPECT_TRUE(rows_equal(a.done, b.final_done, i, DONE_BYTES));
            EXPECT_TRUE(rows_equal(a.rewards, b.rewards, i, NUM_AGENTS));
            EXPECT_TRUE(rows_equal(a.scores, b.scores, i, NUM_AGENTS));
            EXPECT_EQ(a.anchor[i], b.final_anchor[i]);
        }
        off.reset(std::nullopt, which, a.spans());
        for (std::size_t i = 0; i < n; ++i) {
            if (!which[i]) continue;
            EXPECT_EQ(off.game(i), same.game(i));
            EXPECT_TRUE(rows_equal(a.planes, b.planes, i, GRID_CELLS * COMPACT_CHANNELS));
            EXPECT_TRUE(rows_equal(a.mask, b.mask, i, NUM_ACTIONS));
            EXPECT_EQ(a.anchor[i], b.anchor[i]);
        }
    }
    EXPECT_GE(ended, 5);
}

// Outputs are checked against the table: a wrong size names the output, and the pieces of
// the full form are refused.
TEST(Batch, OutputsAreCheckedByName) {
    BatchConfig config;
    config.num_games = 2;
    Batch batch(config);
    std::vector<std::uint8_t> short_board(GRID_CELLS * COMPACT_CHANNELS), pieces(2 * PIECE_BYTES);
    try {
        batch.reset(1, {}, {.final_board = short_board});
        FAIL() << "a short final_board was accepted";
    } catch (const PreconditionError& e) {
        EXPECT_NE(std::string(e.what()).find("final_board"), std::string::npos) << e.what();
    }
    EXPECT_THROW(batch.reset(1, {}, {.pieces = pieces}), PreconditionError);
    EXPECT_EQ(batch.entries_per_game(Width::Pieces), std::nullopt);
    EXPECT_EQ(batch.entries_per_game(Width::FinalPieces), PIECE_BYTES);
    // Every output's shape per game holds as many entries as the output takes.
    for_each_output_field([&](const auto& field) {
        const std::optional<OutputShape> shape = batch.shape_per_game(field.width);
        EXPECT_EQ(shape ? std::optional(shape->entries()) : std::nullopt, batch.entries_per_game(field.width))
            << field.name;
    });
    const std::optional<OutputShape> board = batch.shape_per_game(Width::Board);
    ASSERT_TRUE(board);
    EXPECT_EQ(board->rank, 3U);
    EXPECT_EQ(board->dims, (std::array<std::size_t, 3>{BOARD_SIZE, BOARD_SIZE, COMPACT_CHANNELS}));
}

// Every output of a batch of n games, one vector per field, and the spans over them.
struct AllOutputs {
    std::vector<std::uint8_t> planes, pieces, done, mask, packed, terminated, illegal, started, final_board,
        final_pieces, final_done;
    std::vector<std::int32_t> lists, counts;
    std::vector<float> rewards;
    std::vector<std::int8_t> observer, anchor, final_anchor;
    std::vector<std::int16_t> scores;

    explicit AllOutputs(const Batch& batch) {
        const std::size_t n = batch.size();
        planes.assign(n * batch.plane_bytes(), 0);
        pieces.assign(n * PIECE_BYTES, 0);
        done.assign(n * DONE_BYTES, 0);
        mask.assign(n * NUM_ACTIONS, 0);
        packed.assign(n * PACKED_MASK_BYTES, 0);
        lists.assign(n * batch.config().legal_capacity, 0);
        counts.assign(n, 0);
        terminated.assign(n, 0);
        illegal.assign(n, 0);
        started.assign(n, 0);
        final_board.assign(n * GRID_CELLS * COMPACT_CHANNELS, 0);
        final_pieces.assign(n * PIECE_BYTES, 0);
        final_done.assign(n * DONE_BYTES, 0);
        rewards.assign(n * NUM_AGENTS, 0.0F);
        observer.assign(n, 0);
        anchor.assign(n, 0);
        final_anchor.assign(n, 0);
        scores.assign(n * NUM_AGENTS, 0);
    }
    BatchOutputs spans() {
        return {planes,  pieces,  done,     mask,   packed, lists,       counts,       rewards,    terminated,
                illegal, started, observer, anchor, scores, final_board, final_pieces, final_done, final_anchor};
    }
    // Equal outputs: every byte, but of each legal-action list only the entries up to its
    // -1, the ones a call specifies (a list row's later entries keep whatever was there).
    bool operator==(const AllOutputs& other) const {
        const auto tie = [](const AllOutputs& o) {
            return std::tie(o.planes, o.pieces, o.done, o.mask, o.packed, o.counts, o.terminated, o.illegal, o.started,
                            o.final_board, o.final_pieces, o.final_done, o.rewards, o.observer, o.anchor,
                            o.final_anchor, o.scores);
        };
        if (tie(*this) != tie(other)) return false;
        const std::size_t width = lists.size() / counts.size();
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const auto begin = static_cast<std::ptrdiff_t>(i * width);
            const auto end = begin + std::min<std::ptrdiff_t>(counts[i] + 1, static_cast<std::ptrdiff_t>(width));
            if (!std::equal(lists.begin() + begin, lists.begin() + end, other.lists.begin() + begin)) return false;
        }
        return true;
    }
};

std::vector<Game> games_of(const Batch& batch) {
    std::vector<Game> out;
    for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(batch.game(i));
    return out;
}

// A step undone after it returned, or stopped on the way, leaves the games, every output
// (the final rows of games that ended and started again included) and the generators as
// they were: the same step afterwards does what it would have done.
TEST(Batch, AStepUndoneOrStoppedChangesNothing) {
    BatchConfig config;
    config.num_games = 7;
    config.threads = 3;
    config.controllers = {CALLER, Policy::Random, Policy::Greedy, Policy::Random};
    config.compact = true;
    config.autoreset = Autoreset::SameStep;
    Batch batch(config);
    AllOutputs out(batch);
    batch.reset(8, {}, out.spans());
    Rng pick(3);
    for (int step = 0; step < 12; ++step) {
        // Mostly legal moves, and action 0 (illegal once a seat has moved) now and then, so
        // that episodes end and start again in the same step.
        std::vector<std::int64_t> actions(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::vector<std::uint32_t> legal = legal_indices(batch.game(i));
            actions[i] =
                legal.empty() || pick.below(4) == 0 ? 0 : legal[pick.below(static_cast<std::uint32_t>(legal.size()))];
        }
        const std::vector<Game> games = games_of(batch);
        const AllOutputs before = out;
        batch.step(actions, out.spans());
        const std::vector<Game> stepped = games_of(batch);
        const AllOutputs after = out;
        batch.undo_last(out.spans());
        ASSERT_EQ(games_of(batch), games) << "step " << step;
        ASSERT_TRUE(out == before) << "step " << step;
        EXPECT_THROW(batch.undo_last(out.spans()), InternalError);
        // Stopped before any game: the same.
        StopFlag stop{true};
        batch.set_stop(&stop);
        EXPECT_THROW(batch.step(actions, out.spans()), Interrupted);
        ASSERT_EQ(games_of(batch), games);
        ASSERT_TRUE(out == before);
        batch.set_stop(nullptr);
        batch.step(actions, out.spans());
        ASSERT_EQ(games_of(batch), stepped) << "step " << step;
        ASSERT_TRUE(out == after) << "step " << step;
    }
}

// A flag set while search opponents think stops the step within a simulation or so, and
// every game is as it was, whichever were done, under way or not begun.
TEST(Batch, AStopDuringSearchesPutsEveryGameBack) {
    BatchConfig config;
    config.num_games = 6;
    config.threads = 2;
    config.controllers = {CALLER, Policy::Mcts, Policy::Greedy, Policy::Mcts};
    config.anchor_seat = 0;
    config.budget.simulations = 200'000;
    config.compact = true;
    Batch batch(config);
    AllOutputs out(batch);
    batch.reset(4, {}, out.spans());
    const std::vector<Game> games = games_of(batch);
    const AllOutputs before = out;
    std::vector<std::int64_t> actions(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) actions[i] = legal_indices(batch.game(i)).at(0);
    StopFlag stop{false};
    batch.set_stop(&stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(batch.step(actions, out.spans()), Interrupted);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(games_of(batch), games);
    EXPECT_TRUE(out == before);
}

// A caller's bad configuration or argument is refused as a precondition, not as an
// internal failure, and a refused call moves no game.
TEST(Batch, RefusesACallersMistakesAsPreconditionsAndMovesNothing) {
    auto config_with = [](auto change) {
        BatchConfig config;
        config.num_games = 2;
        change(config);
        return config;
    };
    const std::vector<BatchConfig> bad_configs = {
        config_with([](BatchConfig& c) { c.num_games = MAX_GAMES + 1; }),
        config_with(
            [](BatchConfig& c) { c.controllers = {Policy::Random, Policy::Greedy, Policy::Greedy, Policy::Mcts}; }),
        config_with([](BatchConfig& c) { c.anchor_seat = NUM_AGENTS; }),
        config_with([](BatchConfig& c) { c.budget.simulations = 0; }),
        config_with([](BatchConfig& c) { c.budget.threads = MAX_SEARCH_THREADS + 1; }),
    };
    for (std::size_t i = 0; i < bad_configs.size(); ++i) {
        EXPECT_THROW(Batch{bad_configs[i]}, PreconditionError) << "config " << i;
    }

    Batch batch(config_with([](BatchConfig&) {}));
    batch.reset(3, {}, {});
    const Game before = batch.game(0);
    std::vector<std::int64_t> one(1, 0), outside(2, std::int64_t{NUM_ACTIONS}), teacher(3);
    std::vector<std::uint8_t> mask(3, 1), states(STATE_BYTES);
    const std::vector<std::function<void()>> bad_calls = {
        [&] { batch.step(one, {}); },
        [&] { batch.step(outside, {}); },
        [&] { batch.step(std::vector<std::int64_t>(2, 0), {}, mask); },
        [&] { batch.reset(std::nullopt, mask, {}); },
        [&] { batch.teacher_actions(Policy::Greedy, default_budget(), 1, teacher); },
        [&] { batch.teacher_actions(Policy::Mcts, {0, 1, 0.0}, 1, std::span(teacher).first(2)); },
        [&] { batch.teacher_actions(Policy::Greedy, default_budget(), 1, std::span(teacher).first(2), mask); },
        [&] { batch.write_states(states); },
    };
    for (std::size_t i = 0; i < bad_calls.size(); ++i) {
        EXPECT_THROW(bad_calls[i](), PreconditionError) << "call " << i;
        EXPECT_EQ(batch.game(0), before) << "call " << i;
    }
}

// Saved games put back into a batch play on as the originals: the same actions give the
// same games. A refused restore (any one bad state, a native seat to move, a count or an
// anchor that does not fit) leaves every game as it was.
TEST(Batch, RestoredGamesPlayOnAsTheOriginalsAndARefusalChangesNothing) {
    BatchConfig config;
    config.num_games = 5;
    config.threads = 2;
    config.controllers = {CALLER, CALLER, CALLER, CALLER};
    config.autoreset = Autoreset::SameStep;
    Batch original(config), copy(config);
    original.reset(4, {}, {});
    copy.reset(11, {}, {});
    Rng pick(5);
    const auto legal_actions = [&](const Batch& batch) {
        std::vector<std::int64_t> actions(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::vector<std::uint32_t> legal = legal_indices(batch.game(i));
            actions[i] = legal[pick.below(static_cast<std::uint32_t>(legal.size()))];
        }
        return actions;
    };
    for (int step = 0; step < 9; ++step) original.step(legal_actions(original), {});
    std::vector<std::uint8_t> states(original.size() * STATE_BYTES);
    original.write_states(states);
    copy.restore(states, {});
    ASSERT_EQ(games_of(copy), games_of(original));
    for (int step = 0; step < 6; ++step) {
        const std::vector<std::int64_t> actions = legal_actions(original);
        original.step(actions, {});
        copy.step(actions, {});
        ASSERT_EQ(games_of(copy), games_of(original)) << "step " << step;
    }

    // Only the games of the mask, from one state each, in order.
    std::vector<std::uint8_t> which = {0, 1, 0, 0, 1};
    std::vector<std::uint8_t> two(2 * STATE_BYTES);
    const StateBytes fresh = Game::fresh().to_bytes();
    std::copy(fresh.begin(), fresh.end(), two.begin());
    std::copy(fresh.begin(), fresh.end(), two.begin() + STATE_BYTES);
    const std::vector<Game> kept = games_of(copy);
    copy.restore(two, which);
    for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(copy.game(i), which[i] ? Game::fresh() : kept[i]) << i;

    BatchConfig against = config;
    against.controllers = {CALLER, Policy::Greedy, Policy::Greedy, Policy::Greedy};
    against.anchor_seat = 0;
    Batch natives(against);
    natives.reset(2, {}, {});
    const std::vector<Game> before = games_of(natives);
    Game second = Game::fresh();
    ASSERT_FALSE(second.step(legal_indices(second).front()).has_value());  // seat 1, a native seat, to move
    const StateBytes native_to_move = second.to_bytes();
    std::vector<std::uint8_t> good(natives.size() * STATE_BYTES), bad_one = good, native_one = good;
    natives.write_states(good);
    bad_one = good;
    bad_one[STATE_BYTES + state_layout::VERSION] = 0xff;  // the second game: no version of the saved form
    native_one = good;
    std::copy(native_to_move.begin(), native_to_move.end(), native_one.begin() + 2 * STATE_BYTES);
    const std::vector<std::uint8_t> seat_two(natives.size(), 2), no_seat(natives.size(), NUM_AGENTS);
    const std::vector<std::function<void()>> refused = {
        [&] { natives.restore(bad_one, {}); },
        [&] { natives.restore(native_one, {}); },
        [&] { natives.restore(std::span(good).first(STATE_BYTES), {}); },
        [&] { natives.restore(good, std::vector<std::uint8_t>(2, 1)); },
        [&] { natives.restore(good, {}, seat_two); },
        [&] { natives.restore(good, {}, std::span(no_seat).first(1)); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_THROW(refused[i](), PreconditionError) << "call " << i;
        EXPECT_EQ(games_of(natives), before) << "call " << i;
    }
    Batch free_seats([&] {
        BatchConfig c = against;
        c.anchor_seat.reset();
        return c;
    }());
    free_seats.reset(2, {}, {});
    free_seats.restore(native_one, {}, std::vector<std::uint8_t>{0, 0, 1, 0, 0});  // seat 1 is that game's caller
    EXPECT_EQ(free_seats.game(2), Game::from_bytes(native_to_move));
}

// The list, the count and the bits hold exactly the mask's entries, in every game and form.
TEST(Batch, LegalListsAndPackedBitsHoldTheMasksEntries) {
    for (const bool compact : {false, true}) {
        BatchConfig config;
        config.num_games = 8;
        config.threads = 2;
        config.controllers = {CALLER, CALLER, Policy::Random, CALLER};
        config.compact = compact;
        config.autoreset = Autoreset::SameStep;
        Batch batch(config);
        const std::size_t n = config.num_games, width = config.legal_capacity;
        std::vector<std::uint8_t> planes(n * batch.plane_bytes()), pieces(compact ? n * PIECE_BYTES : 0),
            done(compact ? n * DONE_BYTES : 0), mask(n * NUM_ACTIONS), packed(n * PACKED_MASK_BYTES);
        // Stale entries past a list's end stay as they were: 7 here, never a legal index.
        std::vector<std::int32_t> lists(n * width, 7), counts(n);
        const BatchOutputs out{.planes = planes,
                               .pieces = pieces,
                               .done = done,
                               .action_mask = mask,
                               .packed_mask = packed,
                               .legal_actions = lists,
                               .legal_counts = counts};
        batch.reset(9, {}, out);
        Rng rng(4);
        std::size_t longest = 0;
        for (int step = 0; step < 120; ++step) {
            std::vector<std::int64_t> actions(n, 0);
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<std::int32_t> from_mask;
                for (std::uint32_t g = 0; g < NUM_ACTIONS; ++g) {
                    if (mask[i * NUM_ACTIONS + g] != 0) from_mask.push_back(static_cast<std::int32_t>(g));
                    const bool bit = ((packed[i * PACKED_MASK_BYTES + g / 8] >> (g % 8)) & 1U) != 0;
                    ASSERT_EQ(bit, mask[i * NUM_ACTIONS + g] != 0) << "game " << i << " entry " << g;
                }
                const auto count = static_cast<std::size_t>(counts[i]);
                ASSERT_EQ(count, from_mask.size()) << "game " << i << " step " << step;
                const auto row = lists.begin() + static_cast<std::ptrdiff_t>(i * width);
                ASSERT_TRUE(std::equal(from_mask.begin(), from_mask.end(), row)) << "game " << i;
                ASSERT_EQ(row[static_cast<std::ptrdiff_t>(count)], -1);
                longest = std::max(longest, count);
                if (count > 0) actions[i] = from_mask[rng.below(static_cast<std::uint32_t>(count))];
            }
            batch.step(actions, out);
        }
        EXPECT_GT(longest, 100U);  // the lists were not all short
    }
}

// A list longer than the capacity refuses the call, which leaves every game and output
// as it was; a capacity outside 1..NUM_ACTIONS is refused at construction.
TEST(Batch, AListOverItsCapacityRefusesTheCallAndChangesNothing) {
    BatchConfig config;
    config.num_games = 3;
    config.legal_capacity = 100;
    config.controllers = {CALLER, CALLER, CALLER, CALLER};
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{NUM_ACTIONS} + 1}) {
        BatchConfig bad = config;
        bad.legal_capacity = capacity;
        EXPECT_THROW(Batch{bad}, PreconditionError) << capacity;
    }
    Batch batch(config);
    const std::size_t n = config.num_games;
    std::vector<std::uint8_t> planes(n * batch.plane_bytes());
    std::vector<std::int32_t> lists(n * config.legal_capacity), counts(n);
    const BatchOutputs out{.planes = planes, .legal_actions = lists, .legal_counts = counts};
    batch.reset(2, {}, out);  // a seat's first move has 58 placements
    ASSERT_EQ(counts, std::vector<std::int32_t>(n, 58));
    std::vector<std::int64_t> actions(n);
    for (std::size_t i = 0; i < n; ++i) actions[i] = lists[i * config.legal_capacity];
    Rng rng(1);
    // Step until a position has more than 100 legal actions, which the call refuses.
    for (int step = 0; step < 60; ++step) {
        const auto planes_before = planes;
        const auto lists_before = lists;
        const auto counts_before = counts;
        std::vector<Game> games_before;
        for (std::size_t i = 0; i < n; ++i) games_before.push_back(batch.game(i));
        try {
            batch.step(actions, out);
        } catch (const PreconditionError&) {
            EXPECT_EQ(planes, planes_before);
            EXPECT_EQ(lists, lists_before);
            EXPECT_EQ(counts, counts_before);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(batch.game(i), games_before[i]);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto count = static_cast<std::uint32_t>(counts[i]);
            actions[i] = count == 0 ? 0 : lists[i * config.legal_capacity + rng.below(count)];
        }
    }
    ADD_FAILURE() << "no position had more than 100 legal actions";
}

}  // namespace
}  // namespace tessly
