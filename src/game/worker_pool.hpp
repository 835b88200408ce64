// A fixed set of worker threads that run one task over contiguous chunks of an index
// range, the calling thread taking the first chunk. Threads start with the pool and stop
// with it; running a task creates nothing.
#pragma once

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

    // The bounds of chunk c of count items split into size() chunks.
    std::size_t chunk_begin(std::size_t count, unsigned c) const { return count * c / size(); }

    // Calls task(chunk, begin, end) once per chunk of [0, count) and returns when all have
    // finished. The first exception a chunk throws is rethrown here, after the others end.
    template <class Task>
    void run(std::size_t count, Task& task) {
        dispatch(count, [](void* context, unsigned chunk, std::size_t begin, std::size_t end) {
            (*static_cast<Task*>(context))(chunk, begin, end);
        }, &task);
    }

private:
    using Call = void (*)(void*, unsigned, std::size_t, std::size_t);

    void dispatch(std::size_t count, Call call, void* context);
    void run_chunk(unsigned chunk) noexcept;
    void work(unsigned chunk);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    std::uint64_t generation_ = 0;  // bumped once per task
    unsigned pending_ = 0;          // chunks of the current task still running on workers
    bool stopping_ = false;
    Call call_ = nullptr;
    void* context_ = nullptr;
    std::size_t count_ = 0;
    std::vector<std::exception_ptr> errors_;  // per chunk
};

}  // namespace tessly
