#include "worker_pool.hpp"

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

void WorkerPool::run_chunk(unsigned chunk) noexcept {
    try {
        call_(context_, chunk, chunk_begin(count_, chunk), chunk_begin(count_, chunk + 1));
    } catch (...) {
        errors_[chunk] = std::current_exception();
    }
}

void WorkerPool::dispatch(std::size_t count, Call call, void* context) {
    for (std::exception_ptr& e : errors_) e = nullptr;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        call_ = call;
        context_ = context;
        count_ = count;
        pending_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    run_chunk(0);
    {
        std::unique_lock<std::mutex> hold(mutex_);
        finished_.wait(hold, [this] { return pending_ == 0; });
    }
    for (const std::exception_ptr& e : errors_) {
        if (e) std::rethrow_exception(e);
    }
}

void WorkerPool::work(unsigned chunk) {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            start_.wait(hold, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        run_chunk(chunk);
        bool last = false;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            last = --pending_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

}  // namespace tessly
