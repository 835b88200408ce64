#include "batch/interruptible.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "game/errors.hpp"

#if __has_include(<unistd.h>)
#include <unistd.h>
#define TESSLY_HAS_GETPID 1
#endif

namespace tessly::py {

namespace {

long process_id() {
#ifdef TESSLY_HAS_GETPID
    return static_cast<long>(getpid());
#else
    return 0;
#endif
}

// One thread that runs one job at a time, handed over under its mutex.
class Helper {
public:
    Helper() : thread_([this] { loop(); }) {}
    ~Helper() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void start(const std::function<void()>& job) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            job_ = &job;
            done_ = false;
            error_ = nullptr;
        }
        wake_.notify_all();
    }

    // Whether the job has ended, after waiting for it at most `slice`.
    bool wait_for(std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> hold(mutex_);
        return finished_.wait_for(hold, slice, [&] { return done_; });
    }

    // The job's exception, once it has ended.
    std::exception_ptr error() const { return error_; }

private:
    void loop() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            // Bounded, re-checking: a wake-up is never waited for longer than this.
            while (!quit_ && job_ == nullptr) wake_.wait_for(hold, std::chrono::seconds(1));
            if (quit_) return;
            const std::function<void()>* job = job_;
            job_ = nullptr;
            hold.unlock();
            std::exception_ptr error;
            try {
                (*job)();
            } catch (...) {
                error = std::current_exception();
            }
            hold.lock();
            error_ = error;
            done_ = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    bool quit_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// The helpers not running a job, kept for the next calls (a few; more are let go). In the
// child of a fork their threads do not exist: the child abandons them, never joining.
class Helpers {
public:
    ~Helpers() {
        if (pid_ != process_id()) static_cast<void>(abandon());
    }

    std::unique_ptr<Helper> take() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (pid_ != process_id()) {
                abandon();
                pid_ = process_id();
            }
            if (!idle_.empty()) {
                std::unique_ptr<Helper> helper = std::move(idle_.back());
                idle_.pop_back();
                return helper;
            }
        }
        try {
            return std::make_unique<Helper>();
        } catch (const std::system_error& error) {
            throw ThreadStartError(std::string("Could not start a thread to run a long call on: ") + error.what());
        }
    }

    void give_back(std::unique_ptr<Helper> helper) {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Beyond MAX_IDLE, the helper's thread ends as the argument goes.
        if (pid_ == process_id() && idle_.size() < MAX_IDLE) idle_.push_back(std::move(helper));
    }

private:
    static constexpr std::size_t MAX_IDLE = 4;

    bool abandon() {
        for (std::unique_ptr<Helper>& helper : idle_) static_cast<void>(helper.release());
        idle_.clear();
        return true;
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Helper>> idle_;
    long pid_ = process_id();
};

Helpers& helpers() {
    static Helpers all;
    return all;
}

}  // namespace

RunEnd run_interruptible(StopFlag& stop, const std::function<void()>& work) {
    stop.store(false);
    std::unique_ptr<Helper> helper = helpers().take();
    helper->start(work);
    bool signalled = false;
    PyThreadState* state = PyEval_SaveThread();
    while (!helper->wait_for(std::chrono::milliseconds(SIGNAL_SLICE_MS))) {
        if (signalled) continue;  // the work stops at its next check
        PyEval_RestoreThread(state);
        // Only the main thread runs the handlers; elsewhere this returns 0 at once.
        signalled = PyErr_CheckSignals() != 0;
        state = PyEval_SaveThread();
        if (signalled) stop.store(true);
    }
    PyEval_RestoreThread(state);
    const std::exception_ptr error = helper->error();
    helpers().give_back(std::move(helper));
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Interrupted&) {
            if (signalled) return RunEnd::Stopped;
            throw;
        }
    }
    return signalled ? RunEnd::FinishedAfterSignal : RunEnd::Finished;
}

}  // namespace tessly::py
