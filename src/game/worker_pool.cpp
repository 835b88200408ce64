#include "worker_pool.hpp"

#include <algorithm>

namespace tessly {

WorkerPool::WorkerPool(unsigned threads) : errors_(threads == 0 ? 1 : threads) {
    const unsigned extra = threads == 0 ? 0 : threads - 1;
    workers_.reserve(extra);
    try {
        for (unsigned c = 1; c <= extra; ++c) workers_.emplace_back([this, c] { work(c); });
    } catch (...) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& t : workers_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::run_blocks(unsigned thread) noexcept {
    try {
        while (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t begin = next_.fetch_add(block_, std::memory_order_relaxed);
            if (begin >= count_) return;
            call_(context_, thread, begin, std::min(count_, begin + block_));
        }
    } catch (...) {
        errors_[thread] = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
}

void WorkerPool::dispatch(std::size_t count, Call call, void* context) {
    for (std::exception_ptr& e : errors_) e = nullptr;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        call_ = call;
        context_ = context;
        count_ = count;
        // About eight blocks per thread: small enough to even out slow games, large
        // enough that claiming one costs nothing next to running it.
        block_ = std::max<std::size_t>(1, count / (8 * size()));
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        pending_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    run_blocks(0);
    {
        std::unique_lock<std::mutex> hold(mutex_);
        finished_.wait(hold, [this] { return pending_ == 0; });
    }
    for (const std::exception_ptr& e : errors_) {
        if (e) std::rethrow_exception(e);
    }
}

void WorkerPool::work(unsigned thread) {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            start_.wait(hold, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        run_blocks(thread);
        bool last = false;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            last = --pending_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

}  // namespace tessly
