// Native work that may run long, run so that a signal (Ctrl-C) reaches the caller soon: the
// work runs on a helper thread while the calling thread, with the GIL released, waits for
// it in short slices and between them takes the GIL back to run the signal handlers.
#pragma once

#include <Python.h>

#include <functional>

#include "game/interrupt.hpp"

namespace tessly::py {

// How a run ended.
enum class RunEnd {
    Finished,             // the work returned and no signal handler raised
    Stopped,              // a handler raised; the work then threw Interrupted
    FinishedAfterSignal,  // a handler raised, but the work had returned before it noticed
};

// How long the calling thread waits before it runs the signal handlers again.
inline constexpr int SIGNAL_SLICE_MS = 20;

// Runs work() on a helper thread, the calling thread (which holds the GIL) waiting for it.
// When a signal handler raises, stop is set, the work is waited for (it gives up at its
// next check of stop) and the handler's exception stays set: the caller returns nullptr
// after putting back whatever a FinishedAfterSignal work changed. Any other exception of
// the work is rethrown here, with the GIL held. stop is cleared before the work starts.
RunEnd run_interruptible(StopFlag& stop, const std::function<void()>& work);

}  // namespace tessly::py
