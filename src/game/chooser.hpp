// Any native player by name, the tree search included, with the working storage each
// needs kept between choices by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "game.hpp"
#include "mcts.hpp"
#include "policies.hpp"
#include "rng.hpp"

namespace tessly {

// The working storage of every native policy, the search's trees included, kept by one
// thread between choices.
class Chooser {
public:
    Chooser();
    ~Chooser();
    Chooser(Chooser&&) noexcept;
    Chooser& operator=(Chooser&&) noexcept;

    // As choose_action, for any policy; budget applies to Policy::Mcts only.
    std::optional<std::uint32_t> choose(const Game& game, Policy policy, Rng& rng,
                                        const SearchBudget& budget = default_budget());

    // The same choice as an absolute placement id.
    std::optional<ActionId> choose_id(const Game& game, Policy policy, Rng& rng,
                                      const SearchBudget& budget = default_budget());

    std::vector<ActionId>& moves() { return moves_; }

    // A flag that, once set, ends a running search early with Interrupted (nullptr: none).
    void set_stop(const StopFlag* stop);

    // Frees the search's threads and trees when it keeps more than max_threads threads or
    // max_bytes of trees, so that one large search does not hold them for the life of
    // this chooser; the next search builds them again. Returns whether it freed them.
    bool trim(unsigned max_threads, std::size_t max_bytes);

private:
    std::vector<ActionId> moves_;
    std::unique_ptr<Mcts> mcts_;  // made on the first search
    const StopFlag* stop_ = nullptr;
};

}  // namespace tessly
