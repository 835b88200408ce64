// Search benchmarks: the lookahead's choice, and the tree search's choice at a few
// simulation budgets, over positions from greedy games (items: simulations).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "game/mcts.hpp"

namespace {

using namespace tessly;

// Positions with a live mover with more than one placement, every third ply of greedy games.
std::vector<Game> search_positions() {
    std::vector<Game> out;
    std::vector<ActionId> scratch;
    for (std::uint64_t g = 0; g < 4; ++g) {
        Rng rng(g);
        Game game = Game::fresh();
        for (int ply = 0;; ++ply) {
            game.pass_done_seats();
            if (game.is_over()) break;
            game.legal_actions(game.agent_selection, scratch);
            if (ply % 3 == 0 && scratch.size() > 1) out.push_back(game);
            if (game.step(*choose_action(game, Policy::Greedy, rng, scratch))) std::abort();
        }
    }
    return out;
}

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
