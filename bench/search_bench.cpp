// Search benchmarks: the lookahead's choice, and the tree search's choice at a few
// simulation budgets, over positions from greedy games (items: simulations).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "game/mcts.hpp"
#include "greedy_positions.hpp"

namespace {

using namespace tessly;

// Positions with a live mover with more than one placement, every third ply of greedy games.
std::vector<Game> search_positions() { return bench::greedy_positions(4, 3, 2); }

void BM_MctsChoose(benchmark::State& state) {
    const std::vector<Game> games = search_positions();
    const SearchBudget budget{static_cast<std::uint32_t>(state.range(0)), static_cast<unsigned>(state.range(1))};
    Mcts mcts;
    Rng rng(1);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(mcts.choose(games[i++ % games.size()], rng, budget));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MctsChoose)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->ArgNames({"simulations", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
