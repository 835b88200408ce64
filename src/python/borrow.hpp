// The access state of one instance: free, shared by a count of calls, or held by one
// call exclusively. A conflicting request fails at once with RuntimeError; nothing waits,
// so a call that re-enters the same instance (through a Python __index__, say) is refused
// instead of seeing the game half-changed.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace tessly::py {

class BorrowState {
public:
    bool try_shared() noexcept {
        std::int32_t s = state_.load(std::memory_order_relaxed);
        do {
            if (s == EXCLUSIVE) return false;
        } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        std::int32_t expected = FREE;
        return state_.compare_exchange_strong(expected, EXCLUSIVE, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(FREE, std::memory_order_release); }

private:
    // FREE, a positive count of shared holders, or EXCLUSIVE.
    static constexpr std::int32_t FREE = 0;
    static constexpr std::int32_t EXCLUSIVE = -1;
    std::atomic<std::int32_t> state_{FREE};
};

// Holds a borrow for the rest of the enclosing scope and gives it back on every way out,
// C++ exceptions included. Test it after construction: false means the borrow was
// refused and RuntimeError is set.
template <bool Exclusive>
class Borrow {
public:
    explicit Borrow(BorrowState& state) noexcept : state_(acquire(state)) {}
    ~Borrow() {
        if (state_ == nullptr) return;
        if constexpr (Exclusive) {
            state_->release_exclusive();
        } else {
            state_->release_shared();
        }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    static BorrowState* acquire(BorrowState& state) noexcept {
        if (Exclusive ? state.try_exclusive() : state.try_shared()) return &state;
        PyErr_SetString(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
        return nullptr;
    }
    BorrowState* state_;
};

using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

}  // namespace tessly::py
