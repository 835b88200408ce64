// The kinds of failure the engine knows: a refused step, which is an ordinary value, a
// caller's argument or configuration that an entry point refuses, a broken internal
// invariant, which is the one exception type it throws for a defect, and the system
// refusing it a thread.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessly {

// Why a step was refused. Its display form is the message itself.
struct InvalidAction {
    std::string_view message;

    friend std::ostream& operator<<(std::ostream& os, const InvalidAction& e) { return os << e.message; }
};

inline constexpr std::string_view ACTION_NOT_AVAILABLE = "Action index not available";

// Thrown when a caller hands the engine something it refuses before doing any work: a
// batch size, seat or search budget out of range, an array of the wrong size. The fault
// is the caller's, not the engine's; the Python layer reports it as ValueError with the
// same message. Nothing has changed when it is thrown.
class PreconditionError : public std::invalid_argument {
public:
    explicit PreconditionError(const std::string& what) : std::invalid_argument(what) {}
};

// Thrown when the engine finds one of its own invariants violated: an index outside a
// table it built itself, a position outside a bitboard. No input from outside can cause
// it; the Python layer reports it as the module's internal-failure exception.
class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

// Thrown when the operating system refuses to start a worker thread (a limit on threads or
// on memory): not a defect, so the Python layer reports it as RuntimeError.
class ThreadStartError : public std::runtime_error {
public:
    explicit ThreadStartError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace tessly
