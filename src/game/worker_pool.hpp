// A fixed set of worker threads that run one task over an index range split into
// contiguous blocks, which the threads (the calling one among them) claim in order until
// none is left, so that a slow block does not hold the others up. Each block is a share
// of what is left, so the blocks shrink towards the end and the threads finish together.
// Threads start with the pool and stop with it; running a task creates nothing, except in
// the child of a fork, where the first task starts the pool's threads again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessly {

class WorkerPool {
public:
    // threads counts the calling thread: a pool of 1 starts no thread of its own. Throws
    // ThreadStartError when the system refuses a thread.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return threads_; }

    // Calls task(thread, begin, end) for contiguous blocks [begin, end) that cover
    // [0, count) once, thread (0..size()-1) naming the thread that runs the block, and
    // returns when all have finished. The first exception a block throws is rethrown here,
    // after the running blocks end; blocks not yet claimed are then skipped. In the child
    // of a fork the threads are started again first (ThreadStartError if that fails; the
    // next call tries again).
    template <class Task>
    void run(std::size_t count, Task& task) {
        dispatch(
            count,
            [](void* context, unsigned thread, std::size_t begin, std::size_t end) {
                (*static_cast<Task*>(context))(thread, begin, end);
            },
            &task);
    }

private:
    using Call = void (*)(void*, unsigned, std::size_t, std::size_t);
    struct Crew;

    void dispatch(std::size_t count, Call call, void* context);

    unsigned threads_;
    // The threads and what they share. A forked child has none of the threads (only the
    // one that forked), and one of them may have held the crew's mutex at the fork, so
    // the child abandons the crew without touching it and starts a new one.
    std::unique_ptr<Crew> crew_;
    std::uint64_t forks_seen_;  // the process's fork count when crew_ started
};

}  // namespace tessly
