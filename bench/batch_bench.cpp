// Batch benchmarks: the observation writer into a channels-last tensor, the native
// policies' choice, and batched steps against native opponents, per game.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "game/batch.hpp"
#include "greedy_positions.hpp"

namespace {

using namespace tessly;

// Every position with a live mover of a few greedy games.
std::vector<Game> live_positions() { return bench::greedy_positions(8, 1, 1); }

void BM_WriteObservationFull(benchmark::State& state) {
    const std::vector<Game> games = live_positions();
    std::vector<std::uint8_t> planes(GRID_CELLS * FULL_CHANNELS), mask(NUM_ACTIONS);
    std::size_t i = 0;
    for (auto _ : state) {
        const Game& game = games[i++ % games.size()];
        write_observation(*game.action_set, game.observe(game.agent_selection), spans_channels_last(planes, mask));
        benchmark::DoNotOptimize(planes.data());
    }
}
BENCHMARK(BM_WriteObservationFull);

void BM_WriteObservationCompact(benchmark::State& state) {
    const std::vector<Game> games = live_positions();
    std::vector<std::uint8_t> board(GRID_CELLS * COMPACT_CHANNELS), pieces(PIECE_BYTES), done(DONE_BYTES),
        mask(NUM_ACTIONS);
    std::size_t i = 0;
    for (auto _ : state) {
        const Game& game = games[i++ % games.size()];
        write_observation(*game.action_set, game.observe(game.agent_selection),
                          spans_compact(board, pieces, done, mask));
        benchmark::DoNotOptimize(board.data());
    }
}
BENCHMARK(BM_WriteObservationCompact);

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

// Batched steps with random legal learner actions, drawn outside the timing; reports
// env-steps per second (items).
void BM_BatchStep(benchmark::State& state) {
    BatchConfig config;
    config.num_games = 256;
    config.threads = static_cast<unsigned>(state.range(0));
    config.compact = state.range(1) != 0;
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
    std::vector<std::int64_t> actions(n);
    Rng rng(3);
    std::vector<std::uint32_t> legal;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < n; ++i) {
            legal.clear();
            const std::uint8_t* m = mask.data() + i * NUM_ACTIONS;
            for (std::uint32_t a = 0; a < NUM_ACTIONS; ++a) {
                if (m[a]) legal.push_back(a);
            }
            actions[i] = legal.empty() ? 0 : legal[rng.below(static_cast<std::uint32_t>(legal.size()))];
        }
        state.ResumeTiming();
        batch.step(actions, out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BatchStep)->ArgsProduct({{1, 4}, {0, 1}})->ArgNames({"threads", "compact"})->UseRealTime();

}  // namespace
