// A fixed set of worker threads that run one task over an index range split into
// contiguous blocks, which the threads (the calling one among them) claim in order until
// none is left, so that a slow block does not hold the others up. Threads start with the
// pool and stop with it; running a task creates nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessly {

class WorkerPool {
public:
    // threads counts the calling thread: a pool of 1 starts no thread of its own.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Calls task(thread, begin, end) for contiguous blocks [begin, end) that cover
    // [0, count) once, thread (0..size()-1) naming the thread that runs the block, and
    // returns when all have finished. The first exception a block throws is rethrown here,
    // after the running blocks end; blocks not yet claimed are then skipped.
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

    void dispatch(std::size_t count, Call call, void* context);
    void run_blocks(unsigned thread) noexcept;
    void work(unsigned thread);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    std::uint64_t generation_ = 0;  // bumped once per task
    unsigned pending_ = 0;          // workers still running the current task
    bool stopping_ = false;
    Call call_ = nullptr;
    void* context_ = nullptr;
    std::size_t count_ = 0;
    std::size_t block_ = 1;                   // items per block of the current task
    std::atomic<std::size_t> next_{0};        // the first item not yet claimed
    std::atomic<bool> failed_{false};
    std::vector<std::exception_ptr> errors_;  // per thread
};

}  // namespace tessly
