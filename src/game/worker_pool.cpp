#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// A spin-wait step.
void pause() noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until ready() or for about `spin`; returns ready(). A thread waiting for
// something another thread does within microseconds spins a while before it sleeps: a
// woken thread runs only tens of microseconds after the wake-up, more on a virtual machine.
template <class Ready>
bool spin_until(std::chrono::microseconds spin, Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned k = 1;; ++k) {
        if (ready()) return true;
        if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
        pause();
    }
}

}  // namespace

// Claiming and finishing work takes no lock; a mutex only guards going to sleep. A task
// is its function and context, and a cursor word that holds the task's generation, its
// item count and its first unclaimed item together, so that one load reads them all
// consistently. The caller publishes the function and context first, then the cursor,
// then the generation that workers wait on. A block is claimed by advancing the cursor,
// which fails once the cursor holds another task; so a worker that wakes late claims
// nothing of a task that is over, and the caller waits only for the claimed items to be
// done, never for a worker that slept through the task.
struct WorkerPool::Crew {
    // Starts `extra` threads beside the calling one; throws ThreadStartError (after
    // stopping those it started) when the system refuses one.
    explicit Crew(unsigned extra);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // A cursor word: 16 bits of generation, 24 of item count, 24 of first unclaimed item.
    struct Cursor {
        std::uint64_t generation;
        std::size_t count;
        std::size_t next;
    };
    static constexpr std::uint64_t ITEM_BITS = 24;
    static constexpr std::uint64_t MAX_ITEMS = (std::uint64_t{1} << ITEM_BITS) - 1;
    static constexpr std::uint64_t pack(const Cursor& c) {
        return (c.generation & 0xFFFF) << (2 * ITEM_BITS) | std::uint64_t{c.count} << ITEM_BITS | c.next;
    }
    static constexpr Cursor unpack(std::uint64_t word) {
        return {word >> (2 * ITEM_BITS), (word >> ITEM_BITS) & MAX_ITEMS, word & MAX_ITEMS};
    }

    struct Block {
        std::size_t begin, end, count;  // count: the task's, to tell when it is done
    };

    void dispatch(std::size_t count, Call call, void* context);
    // The next block of the task of this generation, or nothing when none is left or the
    // task is over.
    std::optional<Block> claim(std::uint32_t generation) noexcept;
    // Skips every item of the generation not yet claimed, counting them done.
    void skip_rest(std::uint32_t generation) noexcept;
    // Counts n more items of a task of `count` done, and wakes the caller when that is all.
    void count_done(std::size_t n, std::size_t count) noexcept;
    void run_blocks(unsigned thread, std::uint32_t generation) noexcept;
    void work(unsigned thread);
    void stop() noexcept;

    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> errors;  // per thread
    // The current task's function and context. Atomics, since a worker may read them
    // while the caller already writes the next task's; its claim then fails.
    std::atomic<Call> call{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<std::uint64_t> cursor{0};
    std::atomic<std::uint32_t> done{0};        // items of the task run (or skipped)
    std::atomic<std::uint32_t> generation{0};  // bumped once per task, and to stop
    // The workers the task asks for, 1..wanted: no more than it has blocks beside the
    // caller's first, so that a task of one game wakes no one.
    std::atomic<unsigned> wanted{0};
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> running{0};  // workers that have started
    // Sleeping. A thread raises its count or flag before it checks what it waits for, and
    // the one that changes that checks them after: with both sequentially consistent,
    // either the sleeper sees the change or the changer sees the sleeper and wakes it.
    // The sleeps are bounded all the same, and re-check.
    std::mutex sleep_mutex;
    std::condition_variable wake;      // workers, for a new generation
    std::condition_variable finished;  // the caller, for the task's last items
    std::atomic<unsigned> sleepers{0};
    std::atomic<bool> caller_asleep{false};
    // Wakes whoever sleeps on `on`, after taking the mutex once: a sleeper that saw the
    // old state holds it until it waits.
    void wake_all(std::condition_variable& on) {
        {
            const std::lock_guard<std::mutex> hold(sleep_mutex);
        }
        on.notify_all();
    }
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
    // The pool is ready once its threads run: a call may finish before a new thread is
    // past its start-up, and a fork then would copy whatever lock that start-up held (the
    // sanitizers' allocator, for one) into a child that can never take it. Bounded: a
    // thread that is slower than this joins the work when it runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() != extra && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

WorkerPool::Crew::~Crew() { stop(); }

void WorkerPool::Crew::stop() noexcept {
    stopping.store(true);
    generation.fetch_add(1);
    wake_all(wake);
    for (std::thread& t : workers) t.join();
    workers.clear();
}

std::optional<WorkerPool::Crew::Block> WorkerPool::Crew::claim(std::uint32_t of) noexcept {
    std::uint64_t word = cursor.load(std::memory_order_acquire);
    for (;;) {
        const Cursor now = unpack(word);
        if (now.generation != (of & 0xFFFF) || now.next >= now.count) return std::nullopt;
        // A share of what is left: the blocks shrink towards the end of the range, so that
        // the threads run out of work at about the same time, whatever the games cost. At
        // least a quarter of the even share of eight blocks per thread: large enough that
        // claiming one costs nothing next to running it.
        const std::size_t left = now.count - now.next, threads = errors.size();
        const std::size_t least = std::max<std::size_t>(1, now.count / (32 * threads));
        const std::size_t size = std::min(left, std::max(least, left / (2 * threads)));
        if (cursor.compare_exchange_weak(word, word + size, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return Block{now.next, now.next + size, now.count};
        }
    }
}

void WorkerPool::Crew::count_done(std::size_t n, std::size_t count) noexcept {
    // The release publishes this thread's error slot and outputs to the caller, which may
    // reuse both once the task is done: nothing of them is read after.
    const auto added = static_cast<std::uint32_t>(n);
    if (done.fetch_add(added) + added == count && caller_asleep.load()) wake_all(finished);
}

void WorkerPool::Crew::skip_rest(std::uint32_t of) noexcept {
    std::uint64_t word = cursor.load(std::memory_order_acquire);
    for (;;) {
        const Cursor now = unpack(word);
        if (now.generation != (of & 0xFFFF) || now.next >= now.count) return;
        if (cursor.compare_exchange_weak(word, pack({now.generation, now.count, now.count}), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            count_done(now.count - now.next, now.count);
            return;
        }
    }
}

void WorkerPool::Crew::run_blocks(unsigned thread, std::uint32_t of) noexcept {
    while (const auto block = claim(of)) {
        bool failed = false;
        try {
            call.load(std::memory_order_relaxed)(context.load(std::memory_order_relaxed), thread, block->begin,
                                                 block->end);
        } catch (...) {
            errors[thread] = std::current_exception();
            failed = true;
            skip_rest(of);
        }
        count_done(block->end - block->begin, block->count);
        if (failed) return;
    }
}

void WorkerPool::Crew::dispatch(std::size_t items, Call task, void* task_context) {
    if (items > MAX_ITEMS) {
        throw InternalError("A pool task of " + std::to_string(items) + " items is more than one call can count");
    }
    for (std::exception_ptr& e : errors) e = nullptr;
    call.store(task, std::memory_order_relaxed);
    context.store(task_context, std::memory_order_relaxed);
    done.store(0, std::memory_order_relaxed);
    const std::uint32_t of = generation.load(std::memory_order_relaxed) + 1;
    cursor.store(pack({of, items, 0}), std::memory_order_release);
    const auto helpers = static_cast<unsigned>(std::min<std::size_t>(workers.size(), items == 0 ? 0 : items - 1));
    wanted.store(helpers, std::memory_order_relaxed);
    // Sequentially consistent with the sleepers count a worker raises before it sleeps:
    // either this sees it asleep and wakes it, or it sees the new generation.
    generation.store(of);
    if (helpers != 0 && sleepers.load() != 0) wake_all(wake);
    run_blocks(0, of);
    auto all_done = [&] { return done.load() == items; };
    if (!spin_until(std::chrono::microseconds(200), all_done)) {
        std::unique_lock<std::mutex> hold(sleep_mutex);
        caller_asleep.store(true);
        while (!all_done()) finished.wait_for(hold, std::chrono::milliseconds(1));
        caller_asleep.store(false);
    }
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

void WorkerPool::Crew::work(unsigned thread) {
    running.fetch_add(1);
    std::uint32_t seen = 0;
    bool worked = false;
    for (;;) {
        // Back-to-back tasks find a thread that took part in the last one awake; one that
        // the last task did not want, or after calls far apart, sleeps (a task that wants
        // no more threads than it has blocks leaves the rest asleep).
        auto next_task = [&] { return generation.load() != seen; };
        if (!worked || !spin_until(std::chrono::microseconds(50), next_task)) {
            std::unique_lock<std::mutex> hold(sleep_mutex);
            sleepers.fetch_add(1);
            while (!next_task()) wake.wait_for(hold, std::chrono::milliseconds(100));
            sleepers.fetch_sub(1);
        }
        if (stopping.load()) return;
        seen = generation.load(std::memory_order_acquire);
        worked = thread <= wanted.load(std::memory_order_relaxed);
        if (worked) run_blocks(thread, seen);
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
