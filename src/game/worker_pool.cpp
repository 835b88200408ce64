#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "errors.hpp"

#if __has_include(<pthread.h>)
#include <pthread.h>
#define TESSLY_HAS_FORK 1
#endif

namespace tessly {

namespace {

// How many times this process is the child of a fork since the engine was loaded: a
// pool whose crew started at another count is in a child whose threads don't exist.
std::atomic<std::uint64_t> fork_count{0};

std::uint64_t forks() {
#ifdef TESSLY_HAS_FORK
    // Registered once, before the first pool starts a thread; the handler runs in the
    // child alone, so it only bumps the counter.
    static const bool registered = [] {
        return pthread_atfork(nullptr, nullptr, [] { fork_count.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    static_cast<void>(registered);
#endif
    return fork_count.load(std::memory_order_relaxed);
}

}  // namespace

struct WorkerPool::Crew {
    // Starts `extra` threads beside the calling one; throws ThreadStartError (after
    // stopping those it started) when the system refuses one.
    explicit Crew(unsigned extra);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    void dispatch(std::size_t count, Call call, void* context);
    // The next block [begin, end) of the current task, or nothing when none is left.
    std::optional<std::pair<std::size_t, std::size_t>> claim() noexcept;
    void run_blocks(unsigned thread) noexcept;
    void work(unsigned thread);
    void stop() noexcept;

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable finished;
    std::uint64_t generation = 0;  // bumped once per task
    unsigned pending = 0;          // workers still running the current task
    bool stopping = false;
    Call call = nullptr;
    void* context = nullptr;
    std::size_t count = 0;
    std::size_t min_block = 1;               // the fewest items a block of the current task has
    std::atomic<std::size_t> next{0};        // the first item not yet claimed
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors;  // per thread
};

WorkerPool::Crew::Crew(unsigned extra) : errors(extra + 1) {
    workers.reserve(extra);
    try {
        for (unsigned c = 1; c <= extra; ++c) workers.emplace_back([this, c] { work(c); });
    } catch (const std::system_error& error) {
        const std::size_t started = workers.size();
        stop();
        throw ThreadStartError("Could not start worker thread " + std::to_string(started + 1) + " of " +
                               std::to_string(extra) + ": " + error.what());
    } catch (...) {
        stop();
        throw;
    }
}

WorkerPool::Crew::~Crew() { stop(); }

void WorkerPool::Crew::stop() noexcept {
    {
        const std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    start.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
}

std::optional<std::pair<std::size_t, std::size_t>> WorkerPool::Crew::claim() noexcept {
    std::size_t begin = next.load(std::memory_order_relaxed);
    for (;;) {
        if (begin >= count) return std::nullopt;
        // A share of what is left: the blocks shrink towards the end of the range, so that
        // the threads run out of work at about the same time, whatever the games cost.
        const std::size_t left = count - begin;
        const std::size_t size = std::min(left, std::max(min_block, left / (2 * errors.size())));
        if (next.compare_exchange_weak(begin, begin + size, std::memory_order_relaxed)) return {{begin, begin + size}};
    }
}

void WorkerPool::Crew::run_blocks(unsigned thread) noexcept {
    try {
        while (!failed.load(std::memory_order_relaxed)) {
            const auto block = claim();
            if (!block) return;
            call(context, thread, block->first, block->second);
        }
    } catch (...) {
        errors[thread] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
    }
}

void WorkerPool::Crew::dispatch(std::size_t items, Call task, void* task_context) {
    for (std::exception_ptr& e : errors) e = nullptr;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        call = task;
        context = task_context;
        count = items;
        // Blocks of at least a quarter of the even share of eight blocks per thread: large
        // enough that claiming one costs nothing next to running it.
        min_block = std::max<std::size_t>(1, items / (32 * errors.size()));
        next.store(0, std::memory_order_relaxed);
        failed.store(false, std::memory_order_relaxed);
        pending = static_cast<unsigned>(workers.size());
        ++generation;
    }
    start.notify_all();
    run_blocks(0);
    {
        std::unique_lock<std::mutex> hold(mutex);
        finished.wait(hold, [this] { return pending == 0; });
    }
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

void WorkerPool::Crew::work(unsigned thread) {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex);
            start.wait(hold, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
        }
        run_blocks(thread);
        bool last = false;
        {
            const std::lock_guard<std::mutex> hold(mutex);
            last = --pending == 0;
        }
        if (last) finished.notify_one();
    }
}

WorkerPool::WorkerPool(unsigned threads) : threads_(std::max(1U, threads)), forks_seen_(forks()) {
    crew_ = std::make_unique<Crew>(threads_ - 1);
}

WorkerPool::~WorkerPool() {
    // In a forked child the crew's threads are gone, and one of them may have held its
    // mutex at the fork: the crew is abandoned rather than joined and destroyed.
    if (forks_seen_ != forks()) static_cast<void>(crew_.release());
}

void WorkerPool::dispatch(std::size_t count, Call call, void* context) {
    const std::uint64_t now = forks();
    if (now != forks_seen_) {
        // The crew of the parent is abandoned, never joined nor destroyed (that would wait
        // for threads that don't exist here); it costs this process one small allocation.
        // Should the new crew fail to start, forks_seen_ stays behind and the next call
        // tries again.
        static_cast<void>(crew_.release());
        crew_ = std::make_unique<Crew>(threads_ - 1);
        forks_seen_ = now;
    }
    crew_->dispatch(count, call, context);
}

}  // namespace tessly
