// Engine benchmarks: the action table build, legal-placement enumeration over positions
// from seeded random playouts and the ascending lists of action indices made from it, the
// step, and complete random games, played through a placement cache kept beside the game
// and through a full listing at every turn.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "game/game.hpp"
#include "game/legal_list.hpp"
#include "game/placement_cache.hpp"

namespace {

using namespace tessly;

// Plays one game to the end: done seats pass, and every other turn step(mover) makes a
// placement, returning whether the game refused it. Returns the number of placements made.
template <class Step>
int play_to_end(Game& game, Step&& step) {
    int placed = 0;
    for (;;) {
        game.pass_done_seats();
        if (game.is_over()) return placed;
        if (step(game.agent_selection)) std::abort();
        ++placed;
    }
}

// Uniform random choices among the mover's legal placements, which the cache counts; only
// the chosen one is looked up.
template <class Rng>
int random_playout(Game& game, Rng& rng, PlacementCache& cache) {
    return play_to_end(game, [&](unsigned mover) {
        const std::uint32_t count = cache.prepare(game, mover);
        std::uniform_int_distribution<std::uint32_t> pick(0, count - 1);
        return game.step_id(cache.placement(pick(rng))).has_value();
    });
}

// A uniform random choice among every legal placement of the mover, listed, stepped by its
// action index; returns whether the game refused it.
template <class Rng>
bool step_listed(Game& game, unsigned mover, Rng& rng, std::vector<ActionId>& moves) {
    game.legal_actions(mover, moves);
    std::uniform_int_distribution<std::size_t> pick(0, moves.size() - 1);
    return game.step(game.action_index_in_frame(mover, moves[pick(rng)])).has_value();
}

// The same games as random_playout, with every legal placement listed at every turn.
template <class Rng>
int random_playout_listed(Game& game, Rng& rng, std::vector<ActionId>& moves) {
    return play_to_end(game, [&](unsigned mover) { return step_listed(game, mover, rng, moves); });
}

// Every position reached with a live mover in a few seeded random games.
const std::vector<Game>& positions() {
    static const std::vector<Game> list = [] {
        std::vector<Game> out;
        std::mt19937_64 rng(20261218);
        std::vector<ActionId> moves;
        for (int g = 0; g < 8; ++g) {
            Game game = Game::fresh();
            play_to_end(game, [&](unsigned mover) {
                out.push_back(game);
                return step_listed(game, mover, rng, moves);
            });
        }
        return out;
    }();
    return list;
}

// The number of candidate placements at a position: every placement of an unplaced kind
// that covers one of the mover's corner cells (the cover-list entries under them).
std::size_t candidate_tests(const Game& game) {
    const Masks masks = game.placement_masks(game.agent_selection);
    const std::uint32_t remaining = game.agents[game.agent_selection].remaining;
    std::size_t n = 0;
    for (unsigned x : masks.corners.ones()) {
        for (unsigned k = 0; k < PIECE_KINDS; ++k) {
            if (remaining >> k & 1U) n += game.action_set->covering(x, k).size();
        }
    }
    return n;
}

void BM_BuildActionSet(benchmark::State& state) {
    for (auto _ : state) {
        ActionSet set = ActionSet::build(generate());
        benchmark::DoNotOptimize(set.cover_ids.data());
    }
}
BENCHMARK(BM_BuildActionSet)->Unit(benchmark::kMillisecond);

// Time per position and per placement found, over `positions` positions an iteration.
void count_positions(benchmark::State& state, std::size_t positions, std::size_t found) {
    state.counters["positions"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(positions),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["placements"] =
        benchmark::Counter(static_cast<double>(found), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Enumerate(benchmark::State& state) {
    const auto& games = positions();
    std::vector<ActionId> moves;
    moves.reserve(4096);
    std::size_t found = 0, tests = 0;
    for (const Game& g : games) tests += candidate_tests(g);
    for (auto _ : state) {
        for (const Game& g : games) {
            g.legal_actions(g.agent_selection, moves);
            found += moves.size();
        }
        benchmark::ClobberMemory();
    }
    count_positions(state, games.size(), found);
    state.counters["tests_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(tests), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Enumerate)->Unit(benchmark::kMillisecond);

// The mover's legal action indices in its own frame, ascending, at each position, as the
// single-game list gives them.
void BM_LegalList(benchmark::State& state) {
    const auto& games = positions();
    LegalList list;
    std::size_t found = 0;
    for (auto _ : state) {
        for (const Game& g : games) found += list.of(g, g.agent_selection).size();
        benchmark::ClobberMemory();
    }
    count_positions(state, games.size(), found);
}
BENCHMARK(BM_LegalList)->Unit(benchmark::kMillisecond);

// One step (apply plus done recomputation) from each position, with the first legal
// placement; the copy of the game (824 bytes, its tracked masks included) is included.
void BM_Step(benchmark::State& state) {
    const auto& games = positions();
    std::vector<std::uint32_t> chosen;
    std::vector<ActionId> moves;
    for (const Game& g : games) {
        g.legal_actions(g.agent_selection, moves);
        chosen.push_back(g.action_index_in_frame(g.agent_selection, moves[moves.size() / 2]));
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < games.size(); ++i) {
            Game g = games[i];
            if (g.step(chosen[i])) std::abort();
            benchmark::DoNotOptimize(g);
        }
    }
    state.counters["steps"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(games.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Step)->Unit(benchmark::kMillisecond);

// Plays whole seeded random games with playout(game, rng, scratch) and reports games/s and
// placements per game.
template <class Scratch, class Playout>
void play_random_games(benchmark::State& state, Scratch& scratch, Playout playout) {
    std::mt19937_64 rng(7);
    std::int64_t placements = 0;
    for (auto _ : state) {
        Game game = Game::fresh();
        placements += playout(game, rng, scratch);
        benchmark::DoNotOptimize(game);
    }
    state.counters["games_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["placements_per_game"] = static_cast<double>(placements) / static_cast<double>(state.iterations());
}

void BM_RandomPlayout(benchmark::State& state) {
    PlacementCache cache;
    play_random_games(state, cache,
                      [](Game& g, std::mt19937_64& rng, PlacementCache& c) { return random_playout(g, rng, c); });
}
BENCHMARK(BM_RandomPlayout)->Unit(benchmark::kMicrosecond);

void BM_RandomPlayoutListed(benchmark::State& state) {
    std::vector<ActionId> moves;
    moves.reserve(4096);
    play_random_games(state, moves, [](Game& g, std::mt19937_64& rng, std::vector<ActionId>& m) {
        return random_playout_listed(g, rng, m);
    });
}
BENCHMARK(BM_RandomPlayoutListed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
