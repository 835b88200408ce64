// Batch benchmarks: the observation writer into a channels-last tensor, the native
// policies' choice, the worker pool's dispatch, and batched steps against native
// opponents, per game.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "game/batch.hpp"
#include "greedy_positions.hpp"

namespace {

using namespace tessly;

// Every position with a live mover of a few greedy games.
std::vector<Game> live_positions() { return bench::greedy_positions(8, 1, 1); }

// The observation writer into `rows` output rows in turn: 1 stays in the caches, 256 is a
// batch's worth (about 19 MB in the full form), whose lines are not in the caches when
// written again. writer: 0 stores straight into the outputs, 1 composes in a scratch and
// copies out with ordinary stores, 2 the same with streaming stores.
void write_observations(benchmark::State& state, bool compact) {
    const std::vector<Game> games = live_positions();
    const auto rows = static_cast<std::size_t>(state.range(1));
    const std::size_t plane_bytes = GRID_CELLS * (compact ? COMPACT_CHANNELS : FULL_CHANNELS);
    std::vector<std::uint8_t> planes(rows * plane_bytes), mask(rows * NUM_ACTIONS), pieces(rows * PIECE_BYTES),
        done(rows * DONE_BYTES);
    ObservationScratch scratch(state.range(0) == 1 ? Stores::Cached : Stores::Streaming);
    std::size_t i = 0;
    for (auto _ : state) {
        const Game& game = games[i % games.size()];
        const std::size_t r = i++ % rows;
        const std::span<std::uint8_t> p(planes.data() + r * plane_bytes, plane_bytes),
            m(mask.data() + r * NUM_ACTIONS, NUM_ACTIONS);
        const ObservationSpans spans = compact ? spans_compact(p, {pieces.data() + r * PIECE_BYTES, PIECE_BYTES},
                                                               {done.data() + r * DONE_BYTES, DONE_BYTES}, m)
                                               : spans_channels_last(p, m);
        const AgentView view = game.observe(game.agent_selection);
        if (state.range(0) == 0) {
            write_observation(*game.action_set, view, spans);
        } else {
            write_observation(*game.action_set, view, spans, scratch);
        }
        benchmark::DoNotOptimize(planes.data());
    }
}

void BM_WriteObservationFull(benchmark::State& state) { write_observations(state, false); }
void BM_WriteObservationCompact(benchmark::State& state) { write_observations(state, true); }
BENCHMARK(BM_WriteObservationFull)->ArgsProduct({{0, 1, 2}, {1, 256}})->ArgNames({"writer", "rows"});
BENCHMARK(BM_WriteObservationCompact)->ArgsProduct({{0, 1, 2}, {1, 256}})->ArgNames({"writer", "rows"});

void BM_ChoosePolicy(benchmark::State& state, Policy policy) {
    const std::vector<Game> games = live_positions();
    std::vector<ActionId> scratch;
    Rng rng(1);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(choose_action(games[i++ % games.size()], policy, rng, scratch));
}
BENCHMARK_CAPTURE(BM_ChoosePolicy, random, Policy::Random);
BENCHMARK_CAPTURE(BM_ChoosePolicy, greedy, Policy::Greedy);
BENCHMARK_CAPTURE(BM_ChoosePolicy, lookahead, Policy::Lookahead);

// The machine's ceiling for the batch's outputs: 1,024 rows of one full observation and
// mask (76,400 bytes each, 78 MB) overwritten on `threads` pool threads, with memset
// (ordinary stores) or with streaming stores (stream:1, where the CPU has them). Reports
// bytes per second; a batch step can go no faster than its outputs' bytes at this rate.
void BM_OutputBandwidth(benchmark::State& state) {
    constexpr std::size_t row_bytes = GRID_CELLS * FULL_CHANNELS + NUM_ACTIONS, rows = 1024;
    WorkerPool pool(static_cast<unsigned>(state.range(0)));
    const bool stream = state.range(1) != 0;
    std::vector<std::uint8_t> out(rows * row_bytes + 16, 1);
    std::uint8_t* base = out.data() + (16 - reinterpret_cast<std::uintptr_t>(out.data()) % 16) % 16;
    int value = 0;
    auto task = [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            std::uint8_t* row = base + r * row_bytes;
#if defined(__SSE2__) || defined(_M_X64)
            if (stream) {
                const __m128i v = _mm_set1_epi8(static_cast<char>(value));
                for (std::size_t i = 0; i < row_bytes; i += 16)
                    _mm_stream_si128(reinterpret_cast<__m128i*>(row + i), v);
                continue;
            }
#endif
            std::memset(row, value, row_bytes);
        }
#if defined(__SSE2__) || defined(_M_X64)
        _mm_sfence();
#endif
    };
    for (auto _ : state) {
        value ^= 1;
        pool.run(rows, task);
        benchmark::DoNotOptimize(base);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * row_bytes));
}
BENCHMARK(BM_OutputBandwidth)->ArgsProduct({{1, 2, 4, 8}, {0, 1}})->ArgNames({"threads", "stream"})->UseRealTime();

// The pool alone: 1,024 items of about 10 us of arithmetic each (a batch's worth of work
// a call, a few milliseconds on one thread) on `threads` threads; with gap:1 the caller
// pauses 3 ms between calls, as a training loop does, so that the workers are asleep when
// a call starts. Reports items per second: the pool's efficiency at T threads is its rate
// over T times the rate at one.
void BM_PoolDispatch(benchmark::State& state) {
    WorkerPool pool(static_cast<unsigned>(state.range(0)));
    const bool gap = state.range(1) != 0;
    std::vector<std::uint64_t> sums(1024);
    auto task = [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::uint64_t x = i;
            for (int k = 0; k < 5000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            sums[i] = x;
        }
    };
    for (auto _ : state) {
        if (gap) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            state.ResumeTiming();
        }
        pool.run(sums.size(), task);
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sums.size()));
}
BENCHMARK(BM_PoolDispatch)->ArgsProduct({{1, 2, 4, 8}, {0, 1}})->ArgNames({"threads", "gap"})->UseRealTime();

// Batched steps with random legal learner actions, drawn outside the timing; reports
// env-steps per second (items). outputs:0 writes no observation (the actions then come
// from the random teacher), which tells the games' own cost from the writing's; 1,024
// games' outputs (78 MB in the full form) are well beyond the shared cache, 256 games'
// are not.
void BM_BatchStep(benchmark::State& state) {
    BatchConfig config;
    config.num_games = static_cast<std::size_t>(state.range(3));
    config.threads = static_cast<unsigned>(state.range(0));
    config.compact = state.range(1) != 0;
    const bool observe = state.range(2) != 0;
    Batch batch(config);
    const std::size_t n = config.num_games;
    std::vector<std::uint8_t> planes(n * batch.plane_bytes()), mask(n * NUM_ACTIONS), pieces, done;
    if (config.compact) {
        pieces.resize(n * PIECE_BYTES);
        done.resize(n * DONE_BYTES);
    }
    std::vector<float> rewards(n * NUM_AGENTS);
    std::vector<std::uint8_t> terminated(n);
    BatchOutputs out{.planes = planes,
                     .pieces = pieces,
                     .done = done,
                     .action_mask = mask,
                     .rewards = rewards,
                     .terminated = terminated};
    batch.reset(7, {}, out);
    if (!observe) out.planes = out.pieces = out.done = out.action_mask = {};
    std::vector<std::int64_t> actions(n);
    Rng rng(3);
    std::vector<std::uint32_t> legal;
    for (auto _ : state) {
        state.PauseTiming();
        if (observe) {
            for (std::size_t i = 0; i < n; ++i) {
                legal.clear();
                const std::uint8_t* m = mask.data() + i * NUM_ACTIONS;
                for (std::uint32_t a = 0; a < NUM_ACTIONS; ++a) {
                    if (m[a]) legal.push_back(a);
                }
                actions[i] = legal.empty() ? 0 : legal[rng.below(static_cast<std::uint32_t>(legal.size()))];
            }
        } else {
            batch.teacher_actions(Policy::Random, default_budget(), rng.next(), actions);
            for (std::int64_t& a : actions) a = a < 0 ? 0 : a;
        }
        state.ResumeTiming();
        batch.step(actions, out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BatchStep)
    ->ArgsProduct({{1, 4}, {0, 1}, {1}, {256}})
    ->Args({1, 0, 0, 256})
    ->Args({4, 0, 0, 256})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}, {0, 1}, {1024}})
    ->ArgNames({"threads", "compact", "outputs", "games"})
    ->UseRealTime();

// Self-play steps: every seat the caller's, the compact observation with legal-action
// lists and every status output, as SelfPlayBatch writes them, 256 games. Each step's
// actions are drawn from the lists the step before wrote (a random slot below each count),
// inside the timing, as a caller's quick sampler does: the pool's workers then see the
// short gaps between steps a self-play loop gives them. Reports agent steps per second
// (items); the thread efficiency at T threads is the rate over T times the rate at one.
void BM_SelfPlayStep(benchmark::State& state) {
    BatchConfig config;
    config.num_games = 256;
    config.threads = static_cast<unsigned>(state.range(0));
    config.controllers = {CALLER, CALLER, CALLER, CALLER};
    config.anchor_seat = 0;
    config.compact = true;
    config.autoreset = Autoreset::SameStep;
    Batch batch(config);
    const std::size_t n = config.num_games, capacity = config.legal_capacity;
    std::vector<std::uint8_t> board(n * batch.plane_bytes()), pieces(n * PIECE_BYTES), done(n * DONE_BYTES);
    std::vector<std::int32_t> legal(n * capacity), counts(n);
    std::vector<float> rewards(n * NUM_AGENTS);
    std::vector<std::uint8_t> terminated(n), illegal(n), started(n);
    std::vector<std::int8_t> observer(n), anchor(n);
    std::vector<std::int16_t> scores(n * NUM_AGENTS);
    const BatchOutputs out{.planes = board,
                           .pieces = pieces,
                           .done = done,
                           .legal_actions = legal,
                           .legal_counts = counts,
                           .rewards = rewards,
                           .terminated = terminated,
                           .illegal = illegal,
                           .started = started,
                           .observer = observer,
                           .anchor = anchor,
                           .scores = scores};
    batch.reset(7, {}, out);
    std::vector<std::int64_t> actions(n);
    Rng rng(3);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto count = static_cast<std::uint32_t>(counts[i]);
            actions[i] = count == 0 ? 0 : legal[i * capacity + rng.below(count)];
        }
        batch.step(actions, out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SelfPlayStep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->UseRealTime();

}  // namespace
