// Stopping a long call early from another thread: the caller owns a flag, hands its address
// to the objects that do the work, and sets it; the work reads it between simulations of
// a search and between games of a batch, and gives up by throwing Interrupted. A call
// that throws Interrupted has changed nothing its caller can see (each call says how).
#pragma once

#include <atomic>
#include <stdexcept>

namespace tessly {

using StopFlag = std::atomic<bool>;

class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("The call was stopped before it finished") {}
};

// Whether the caller asked the work to stop; no flag never asks.
inline bool stop_requested(const StopFlag* stop) noexcept {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

inline void throw_if_stopped(const StopFlag* stop) {
    if (stop_requested(stop)) throw Interrupted();
}

}  // namespace tessly
