// Head-to-head matches between two settings of the tree search, to choose its defaults:
// A plays seats 0 and 2 in even matches and 1 and 3 in odd ones, B the others. Prints A's
// mean rank value (B's is 1 minus it) with its standard error, and each side's mean
// simulations and milliseconds per move.
//
//   search_tuning MATCHES THREADS [a.KEY=VALUE ...] [b.KEY=VALUE ...]
//
// Keys: exploration, temperature, children, playout (random, greedy, lookahead), plies
// (playout cut-off, 0 = to the end), simulations, ms (per move; 0 = none), policy (mcts,
// or a baseline: random, greedy, lookahead, for A or B to play instead of the search).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "game/mcts.hpp"

namespace {

using namespace tessly;

// One contestant's setup. The search settings and the budget matter only while policy is Mcts; a
// baseline policy is called without them.
struct Side {
    MctsSettings settings;
    SearchBudget budget = default_budget();
    Policy policy = Policy::Mcts;
};

// Stores one setting in the side and returns false for an unknown key or a policy name that does
// not parse, which main turns into a usage error.
bool apply(Side& side, const std::string& key, const std::string& value) {
    if (key == "exploration") {
        side.settings.exploration = std::stof(value);
    } else if (key == "temperature") {
        side.settings.rollout.prior_temperature = std::stof(value);
    } else if (key == "children") {
        side.settings.max_children = static_cast<unsigned>(std::stoul(value));
    } else if (key == "playout" || key == "policy") {
        // Both keys take a policy name, but playout changes only the moves inside the search's
        // rollouts, while policy replaces the search itself.
        const std::optional<Policy> p = parse_policy(value);
        if (!p) return false;
        (key == "playout" ? side.settings.rollout.playout : side.policy) = *p;
    } else if (key == "plies") {
        side.settings.rollout.playout_plies = static_cast<unsigned>(std::stoul(value));
    } else if (key == "simulations") {
        side.budget.simulations = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "ms") {
        side.budget.milliseconds = std::stod(value);
    } else {
        return false;
    }
    return true;
}

// Running sums of one worker, added up after the join. Value and squares sum A's result per match
// and its square; the arrays are indexed by side, 0 for A and 1 for B.
struct Totals {
    double value = 0.0;
    double squares = 0.0;
    std::array<std::uint64_t, 2> moves{}, simulations{};
    std::array<double, 2> seconds{};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MATCHES THREADS [a.KEY=VALUE ...] [b.KEY=VALUE ...]\n", argv[0]);
        return 2;
    }
    const int matches = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    std::array<Side, 2> sides{};
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        // The tests run left to right, so apply sees only well-formed text: with '.' at index 1,
        // '=' is at 2 or later and eq - 2 cannot wrap. For "a.plies=20", eq is 7, the key is the 5
        // characters from index 2, and the value is "20".
        if (arg.size() < 3 || (arg[0] != 'a' && arg[0] != 'b') || arg[1] != '.' || eq == std::string::npos ||
            !apply(sides[arg[0] == 'a' ? 0 : 1], arg.substr(2, eq - 2), arg.substr(eq + 1))) {
            std::fprintf(stderr, "bad setting %s\n", argv[i]);
            return 2;
        }
    }
    // Sized before the threads start, so each worker can hold a reference to its own element and
    // add to it without a lock.
    std::vector<Totals> totals(static_cast<std::size_t>(threads));
    std::atomic<int> next{0};
    auto worker = [&](int t) {
        Totals& mine = totals[static_cast<std::size_t>(t)];
        std::array<Mcts, 2> searches{Mcts(sides[0].settings), Mcts(sides[1].settings)};
        std::vector<ActionId> scratch;
        // The shared counter hands each match number to one worker; a number at or past matches
        // ends that worker's loop.
        for (int m; (m = next.fetch_add(1)) < matches;) {
            // Seeded by match number, so the random stream does not depend on which thread takes
            // the match.
            Rng rng = Rng::stream(12345, static_cast<std::uint64_t>(m));
            Game game = Game::fresh();
            while (!game.is_over()) {
                game.pass_done_seats();
                // Passing the done seats can end the game, leaving no mover to ask.
                if (game.is_over()) break;
                const unsigned seat = game.agent_selection;
                // Swaps seats by match parity: in match 0 seats 0 and 2 give side 0 (A), in match
                // 1 seat 1 gives (1 + 1) % 2 = 0, so A has seats 1 and 3.
                const int s = static_cast<int>((seat + static_cast<unsigned>(m)) % 2);
                const Side& side = sides[static_cast<std::size_t>(s)];
                const auto start = std::chrono::steady_clock::now();
                std::optional<std::uint32_t> action;
                if (side.policy == Policy::Mcts) {
                    action = searches[static_cast<std::size_t>(s)].choose(game, rng, side.budget);
                    mine.simulations[static_cast<std::size_t>(s)] +=
                        searches[static_cast<std::size_t>(s)].last_simulations();
                } else {
                    action = choose_action(game, side.policy, rng, scratch);
                }
                // The clock covers the choice alone, not the step that applies it.
                mine.seconds[static_cast<std::size_t>(s)] +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                ++mine.moves[static_cast<std::size_t>(s)];
                if (!action || game.step(*action)) std::abort();
            }
            const auto values = *game.outcome(RewardMode::Rank);
            // Must pick the same seats as the parity rule for s above. The two seats are averaged
            // first, so one match counts as one sample in the standard error.
            const double a = m % 2 == 0 ? (values[0] + values[2]) / 2.0 : (values[1] + values[3]) / 2.0;
            mine.value += a;
            mine.squares += a * a;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    for (std::thread& t : pool) t.join();
    Totals all;
    for (const Totals& t : totals) {
        all.value += t.value;
        all.squares += t.squares;
        for (int s = 0; s < 2; ++s) {
            all.moves[s] += t.moves[s];
            all.simulations[s] += t.simulations[s];
            all.seconds[s] += t.seconds[s];
        }
    }
    const double mean = all.value / matches;
    // Variance as mean square minus squared mean, clamped because rounding can take it just below
    // zero. Results 0.25 and 0.75 give 0.3125 - 0.25 = 0.0625, then sqrt(0.0625 / 2), about 0.177.
    const double se = std::sqrt(std::max(0.0, all.squares / matches - mean * mean) / matches);
    std::printf("A mean rank value %.4f +- %.4f over %d matches\n", mean, se, matches);
    for (int s = 0; s < 2; ++s) {
        // Averages over moves, not matches, so longer games weigh more. A baseline side adds no
        // simulations and shows 0.
        std::printf("%c: %.0f simulations, %.1f ms per move\n", "AB"[s],
                    static_cast<double>(all.simulations[s]) / static_cast<double>(all.moves[s]),
                    1000.0 * all.seconds[s] / static_cast<double>(all.moves[s]));
    }
    return 0;
}
