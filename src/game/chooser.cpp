/*
 * Routes each choice either to the plain policies, which borrow moves_ as scratch, or to a tree
 * search that is built on first use and kept until trim drops it.
 */
#include "chooser.hpp"

namespace tessly {

Chooser::Chooser() = default;
Chooser::~Chooser() = default;
Chooser::Chooser(Chooser&&) noexcept = default;
Chooser& Chooser::operator=(Chooser&&) noexcept = default;

std::optional<std::uint32_t> Chooser::choose(const Game& game, Policy policy, Rng& rng, const SearchBudget& budget) {
    if (policy != Policy::Mcts) return choose_action(game, policy, rng, moves_);
    if (!mcts_) {
        mcts_ = std::make_unique<Mcts>();
        // A flag given before the search existed, or before trim dropped the last one, lives only
        // in stop_, so each new search must be handed it here.
        mcts_->set_stop(stop_);
    }
    return mcts_->choose(game, rng, budget);
}

void Chooser::set_stop(const StopFlag* stop) {
    stop_ = stop;
    if (mcts_) mcts_->set_stop(stop);
}

bool Chooser::trim(unsigned max_threads, std::size_t max_bytes) {
    // Both limits are inclusive: a search exactly at them stays.
    if (!mcts_ || (mcts_->kept_threads() <= max_threads && mcts_->kept_bytes() <= max_bytes)) return false;
    mcts_.reset();
    return true;
}

std::optional<ActionId> Chooser::choose_id(const Game& game, Policy policy, Rng& rng, const SearchBudget& budget) {
    // Qualified because the member of the same name hides the free function.
    if (policy != Policy::Mcts) return tessly::choose_id(game, policy, rng, moves_);
    // The search names its choice in the mover's frame, as its tree's edges do.
    const std::optional<std::uint32_t> index = choose(game, policy, rng, budget);
    if (!index) return std::nullopt;
    const std::uint32_t in_frame = game.action_set->lookup(*index);
    if (in_frame == NO_ACTION) throw InternalError("The search chose an index that names no placement");
    // Seat 2's in-frame id, for example, is turned twice clockwise to become absolute.
    return game.action_set->rotate(game.agent_selection, in_frame);
}

}  // namespace tessly
