// GameBatch: N games stepped in one call with the GIL released, against native opponents
// or with the caller choosing for every seat. Every entry point binds its arguments,
// acquires the caller's arrays, checks them all, and only then runs the engine's batch.
#include <Python.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch/buffers.hpp"
#include "batch/interruptible.hpp"
#include "binding.hpp"
#include "borrow.hpp"
#include "game/batch.hpp"
#include "game/observed_game.hpp"
#include "ref.hpp"

namespace tessly::py {

namespace {

struct GameBatchObject {
    PyObject_HEAD
    Batch* batch;  // owned; nullptr until __init__ succeeds
    BorrowState borrow;
    std::vector<std::int64_t> actions;  // the last step's actions as int64, reused
    StopFlag stop;                      // set to stop the running call at its next check
    unsigned long long generation;      // the calls that changed the games
};

GameBatchObject* as_batch(PyObject* self) { return reinterpret_cast<GameBatchObject*>(self); }

// One output of the table, acquired from the attribute of source that it is named after
// (None or a missing attribute skips it), into buffer and its span of spans.
template <class T>
bool acquire_field(PyObject* source, const Batch& batch, const OutputField<T>& field, Buffer& buffer,
                   BatchOutputs& spans) {
    Ref value = Ref::steal(PyObject_GetAttrString(source, field.name));
    if (!value) {
        // A missing attribute means the caller does not want this output. Another error, such as
        // one raised inside a property of source, stays set and fails the call.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    // The entry count depends on the batch's form as well as on the field. No value means this
    // form has no such output, so passing an array for it is an error rather than being silently
    // ignored.
    const std::optional<std::size_t> per_row = batch.entries_per_game(field.width);
    if (!per_row) {
        PyErr_Format(PyExc_ValueError, "outputs.%s is only written in the compact form; pass None", field.name);
        return false;
    }
    const std::string name = std::string("outputs.") + field.name;
    if (!acquire_output(buffer, value.get(), name.c_str(), element_type_of<T>(), batch.size(), *per_row)) return false;
    // The member pointer in the table entry selects which span of BatchOutputs to fill. The span
    // refers to memory held by buffer, so buffer must outlive the engine call; skipped fields
    // leave their span as it was, which is empty in a new Outputs.
    spans.*field.member = buffer.span<T>();
    return true;
}

// The output arrays of one call, one per entry of OUTPUT_FIELDS, in its order.
struct Outputs {
    // Sized from the table itself, so adding an entry to OUTPUT_FIELDS needs no change here. The
    // buffers sit beside the spans that point into them and are released together when the call
    // ends.
    std::array<Buffer, std::tuple_size_v<std::remove_const_t<decltype(OUTPUT_FIELDS)>>> buffers;
    BatchOutputs spans;

    bool acquire(PyObject* source, const Batch& batch) {
        std::size_t next = 0;
        bool ok = true;
        for_each_output_field([&](const auto& field) {
            Buffer& buffer = buffers[next++];
            // The visitor has no early exit, so after a failure the remaining fields are still
            // visited. The short circuit keeps them from calling into Python while an exception is
            // pending, and the first error is the one reported.
            ok = ok && acquire_field(source, batch, field, buffer, spans);
        });
        return ok;
    }
};

// Whether a policy searches: its choices may take seconds each.
bool searches(Policy policy) { return policy == Policy::Mcts || policy == Policy::Lookahead; }

// Whether a call of this batch may run long enough that a signal should reach the caller
// before it ends: with a searching seat or chooser, or many games. Shorter calls run on the
// calling thread, with no handover to a helper: the handover costs two thread wake-ups a
// call, and a call that is back within the worker pool's spin finds its workers awake.
// chooser: the native policy that chooses in every game of the call (teacher_actions).
bool may_run_long(const Batch& batch, std::optional<Policy> chooser = std::nullopt) {
    // Some milliseconds of work when a native policy chooses in every game.
    constexpr std::size_t MANY_GAMES = 256;
    // Without one, a game makes one move and writes one observation a call, some
    // microseconds: this many games take some tens of milliseconds on one thread.
    constexpr std::size_t MANY_CALLER_GAMES = 4096;
    bool native = chooser.has_value();
    if (chooser && searches(*chooser)) return true;
    for (const Controller& who : batch.config().controllers) {
        if (who && searches(*who)) return true;
        native = native || who.has_value();
    }
    return batch.size() >= (native ? MANY_GAMES : MANY_CALLER_GAMES);
}

// The batch of a constructed instance, or nullptr with RuntimeError set.
Batch* batch_of(PyObject* self) {
    Batch* batch = as_batch(self)->batch;
    // An instance made by __new__ alone, or one whose first __init__ failed, gets here with a null
    // batch.
    if (batch == nullptr) PyErr_SetString(PyExc_RuntimeError, "GameBatch is not initialised");
    return batch;
}

// body(batch) under an exclusive borrow of the batch, with C++ exceptions turned into
// Python ones; nullptr with the error set when another call holds the batch or it is not
// initialised.
template <class Body>
PyObject* with_batch(PyObject* self, Body&& body) {
    return guarded([&]() -> PyObject* {
        // Taken before the batch pointer is read, because a repeated __init__ deletes the old
        // batch. It is held while body converts arguments, which can run Python code such as a
        // property of outputs; a call back into this object from there fails instead of changing
        // the batch underneath.
        ExclusiveBorrow borrow(as_batch(self)->borrow);
        if (!borrow) return nullptr;
        Batch* batch = batch_of(self);
        if (batch == nullptr) return nullptr;
        // The borrow is a local of this lambda, so it ends on a normal return, on a Python error
        // and on a C++ exception alike.
        return body(*batch);
    });
}

// The native policies' names, quoted and comma-separated, for messages.
std::string accepted_policies() {
    std::string out;
    for (std::string_view name : POLICY_NAMES) {
        if (!out.empty()) out += ", ";
        out += "'";
        out += name;
        out += "'";
    }
    return out;
}

// A native policy by name, or nothing with ValueError set listing the accepted ones.
std::optional<Policy> policy_named(PyObject* obj) {
    std::string_view name;
    // The type test comes first so that convert_text sees nothing but str objects. If convert_text
    // fails with its own error set, that error is kept; otherwise the TypeError below names the
    // type that was passed.
    if (!PyUnicode_Check(obj) || !convert_text(obj, "policy", name)) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "policy must be a name (str), not %.200s", Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    const std::optional<Policy> policy = parse_policy(name);
    if (!policy) PyErr_Format(PyExc_ValueError, "Unknown policy %R; accepted: %s", obj, accepted_policies().c_str());
    return policy;
}

// Who plays each position from the anchor seat: four names, "caller" or a policy's.
bool parse_controllers(PyObject* obj, std::array<Controller, NUM_AGENTS>& out) {
    Ref items = Ref::steal(PySequence_Fast(obj, "controllers must be a sequence of 4 names"));
    if (!items) return false;
    if (PySequence_Fast_GET_SIZE(items.get()) != static_cast<Py_ssize_t>(NUM_AGENTS)) {
        PyErr_SetString(PyExc_ValueError, "controllers must name 4 seats");
        return false;
    }
    bool any_caller = false;
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), j);
        std::string_view name;
        if (!PyUnicode_Check(item) || !convert_text(item, "controllers", name)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "controllers must be names (str)");
            return false;
        }
        if (name == "caller") {
            out[j] = CALLER;
            any_caller = true;
        } else if (const std::optional<Policy> policy = parse_policy(name)) {
            out[j] = *policy;
        } else {
            PyErr_Format(PyExc_ValueError, "Unknown controller %R; accepted: 'caller', %s", item,
                         accepted_policies().c_str());
            return false;
        }
    }
    if (!any_caller) {
        PyErr_SetString(PyExc_ValueError, "controllers must leave at least one seat to the caller");
        return false;
    }
    return true;
}

// A search budget's simulations: None keeps out as it is; otherwise an int accepted by
// budget_error, anything else ValueError.
bool parse_simulations(PyObject* obj, SearchBudget& out) {
    // Leaving out untouched lets the caller put the default there first: batch_init passes the
    // budget of a new BatchConfig, the others start from default_budget().
    if (obj == nullptr || obj == Py_None) return true;
    long long value = 0;
    // bool is a subclass of int in Python, so without the second test True would be taken as a
    // budget of 1.
    if (PyLong_Check(obj) && !PyBool_Check(obj)) {
        int overflow = 0;
        value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (value == -1 && PyErr_Occurred()) return false;
        // On overflow the conversion returns -1 without raising, so the sign comes from overflow.
        // For 2**70 the value becomes INT64_MAX and for -2**70 INT64_MIN, which lets the range
        // check below refuse both with the same message as other bad numbers.
        if (overflow != 0) value = overflow > 0 ? INT64_MAX : INT64_MIN;
    } else {
        PyErr_Format(PyExc_ValueError, "simulations must be an int in 1..%u, got %R", MAX_SIMULATIONS, obj);
        return false;
    }
    // The second argument is a valid thread count, there so that the outcome depends on the
    // simulations alone. The check has to precede the narrowing to 32 bits, which would turn 2**32
    // + 5 into 5.
    if (const std::optional<std::string> error = budget_error(value, 1)) {
        PyErr_Format(PyExc_ValueError, "simulations must be an int in 1..%u, got %R", MAX_SIMULATIONS, obj);
        return false;
    }
    out.simulations = static_cast<std::uint32_t>(value);
    return true;
}

// None leaves out empty, so callers can tell "no seed" from seed 0. Reset and the teacher pass
// that difference on to the engine, while batch_init and Choice replace an empty seed with 0.
bool parse_seed(PyObject* obj, std::optional<std::uint64_t>& out) {
    if (obj == nullptr || obj == Py_None) return true;
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "seed must be an int or None, not %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    // 2**64-1 has the same bits as the error marker, so the marker counts as a failure only with
    // an exception pending. Negative numbers and those from 2**64 up raise OverflowError, which is
    // replaced by a ValueError stating the range.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "seed must be an int in 0..2**64-1");
        return false;
    }
    out = value;
    return true;
}

// True or "next_step", False or "off", or "same_step".
bool parse_autoreset(PyObject* obj, Autoreset& out) {
    // Compared by identity, so just the two bool singletons match. The integer 1 is not True here
    // and ends in the ValueError below.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True ? Autoreset::NextStep : Autoreset::Off;
        return true;
    }
    std::string_view name;
    if (PyUnicode_Check(obj) && convert_text(obj, "autoreset", name)) {
        for (const auto& [text, mode] : {std::pair{"next_step", Autoreset::NextStep}, std::pair{"off", Autoreset::Off},
                                         std::pair{"same_step", Autoreset::SameStep}}) {
            if (name == text) {
                out = mode;
                return true;
            }
        }
    }
    // Reached for an unknown name and for an object of another type. An error already set by
    // convert_text is left in place.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "autoreset must be True, False, 'next_step', 'off' or 'same_step', not %R", obj);
    return false;
}

// ---------------------------------------------------------------------------------------
// Life cycle

PyObject* batch_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_batch(self)->batch = nullptr;
    new (&as_batch(self)->borrow) BorrowState();
    new (&as_batch(self)->actions) std::vector<std::int64_t>();
    new (&as_batch(self)->stop) StopFlag(false);
    as_batch(self)->generation = 0;
    return self;
}

int batch_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"num_games",      "controllers", "anchor_seat",    "reward_mode",
                                     "illegal_reward", "autoreset",   "compact",        "threads",
                                     "seed",           "simulations", "legal_capacity", nullptr};
    Py_ssize_t num_games = 0;
    PyObject* controllers = nullptr;
    PyObject* anchor = Py_None;
    const char* mode = "rank";
    float illegal = -1.0F;
    PyObject* autoreset = Py_True;
    int compact = 0;
    PyObject* threads_obj = nullptr;
    PyObject* seed_obj = Py_None;
    PyObject* simulations = Py_None;
    Py_ssize_t legal_capacity = static_cast<Py_ssize_t>(DEFAULT_LEGAL_CAPACITY);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|$OOsfOpOOOn:GameBatch", const_cast<char**>(keywords), &num_games,
                                     &controllers, &anchor, &mode, &illegal, &autoreset, &compact, &threads_obj,
                                     &seed_obj, &simulations, &legal_capacity)) {
        return -1;
    }
    long long threads = 1;
    if (threads_obj != nullptr) {
        // An int, not a bool: True is no thread count.
        if (!PyLong_Check(threads_obj) || PyBool_Check(threads_obj)) {
            PyErr_Format(PyExc_TypeError, "threads must be an int, not %.200s", Py_TYPE(threads_obj)->tp_name);
            return -1;
        }
        int overflow = 0;
        threads = PyLong_AsLongLongAndOverflow(threads_obj, &overflow);
        if (threads == -1 && PyErr_Occurred()) return -1;
        if (overflow != 0) threads = overflow > 0 ? INT64_MAX : INT64_MIN;
    }
    return guarded(-1, [&]() -> int {
        ExclusiveBorrow borrow(as_batch(self)->borrow);
        if (!borrow) return -1;
        BatchConfig config;
        if (num_games < 1 || static_cast<std::size_t>(num_games) > MAX_GAMES) {
            PyErr_Format(PyExc_ValueError, "num_games must be in 1..%zu, got %zd", MAX_GAMES, num_games);
            return -1;
        }
        config.num_games = static_cast<std::size_t>(num_games);
        if (threads < 1 || threads > 1024) {
            PyErr_Format(PyExc_ValueError, "threads must be in 1..1024, got %R", threads_obj);
            return -1;
        }
        config.threads = static_cast<unsigned>(threads);
        if (legal_capacity < 1 || static_cast<std::size_t>(legal_capacity) > MAX_LEGAL_CAPACITY) {
            PyErr_Format(PyExc_ValueError, "legal_capacity must be in 1..%zu, got %zd", MAX_LEGAL_CAPACITY,
                         legal_capacity);
            return -1;
        }
        config.legal_capacity = static_cast<std::size_t>(legal_capacity);
        if (controllers != nullptr && !parse_controllers(controllers, config.controllers)) return -1;
        if (anchor != Py_None) {
            const long seat = PyLong_Check(anchor) && !PyBool_Check(anchor) ? PyLong_AsLong(anchor) : -1;
            if (seat < 0 || seat >= static_cast<long>(NUM_AGENTS)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, "anchor_seat must be None or an int in 0..3");
                return -1;
            }
            config.anchor_seat = static_cast<unsigned>(seat);
        }
        const std::optional<RewardMode> parsed = parse_reward_mode(mode);
        if (!parsed) {
            PyErr_Format(PyExc_ValueError, "Unknown reward mode %s", mode);
            return -1;
        }
        config.reward_mode = *parsed;
        config.illegal_reward = illegal;
        if (!parse_autoreset(autoreset, config.autoreset)) return -1;
        config.compact = compact != 0;
        std::optional<std::uint64_t> seed;
        if (!parse_seed(seed_obj, seed)) return -1;
        config.seed = seed.value_or(0);
        if (!parse_simulations(simulations, config.budget)) return -1;
        auto batch = std::make_unique<Batch>(config);
        batch->set_stop(&as_batch(self)->stop);
        delete as_batch(self)->batch;
        as_batch(self)->batch = batch.release();
        return 0;
    });
}

void batch_dealloc(PyObject* self) {
    // Read before the memory is freed, because the type is still needed for tp_free and for the
    // last DECREF.
    PyTypeObject* type = Py_TYPE(self);
    delete as_batch(self)->batch;
    // The vector was built with placement new, and tp_free returns raw memory without running
    // destructors, so its storage has to be given up here.
    as_batch(self)->actions.~vector();
    type->tp_free(self);
    // Instances of a type made by PyType_FromSpec own a reference to that type, taken by tp_alloc.
    // Without this the count would grow with each object destroyed.
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------
// Methods

// The optional bool mask of the games a call touches: an empty span for None, else a
// read-only view of a (N,) bool or uint8 array (ValueError for any other).
// Reads an optional (N,) bool mask of games into copy (left empty for None). A copy, taken
// before any game moves: the mask may share memory with an output (a row of the last mask,
// say), which the games write while others still read it. Only read, so a read-only mask is
// fine.
bool acquire_which(PyObject* which_obj, const Batch& batch, std::vector<std::uint8_t>& copy) {
    copy.clear();
    if (which_obj == Py_None) return true;
    Buffer which;
    if (!which.acquire(which_obj, false, "which")) return false;
    // '?' is the struct code for bool and 'B' for unsigned byte, both one byte wide. The dimension
    // is tested as well as the count, so for 6 games a (2, 3) mask is refused although it holds 6
    // items.
    if ((which.format() != '?' && which.format() != 'B') || which.itemsize() != 1 || which.ndim() != 1 ||
        which.items() != batch.size()) {
        PyErr_Format(PyExc_ValueError, "which must be a bool array of shape (%zu,)", batch.size());
        return false;
    }
    const std::span<const std::uint8_t> flags = which.span<const std::uint8_t>();
    copy.assign(flags.begin(), flags.end());
    return true;
}

// Runs work with the GIL released: on the calling thread when it is short, else on a
// helper while this thread runs the signal handlers every few milliseconds. Returns false
// with the handler's exception set when one raised (the work stopped; undo puts back what
// it did if it finished all the same).
template <class Work, class Undo>
bool run_released(GameBatchObject* self, bool long_call, Work&& work, Undo&& undo) {
    if (!long_call) {
        ReleasedGil released;
        work();
        return true;
    }
    switch (run_interruptible(self->stop, std::function<void()>(std::forward<Work>(work)))) {
        case RunEnd::Finished: return true;
        case RunEnd::Stopped: return false;
        case RunEnd::FinishedAfterSignal: {
            ReleasedGil released;
            undo();
            return false;
        }
    }
    return false;
}

// Acquires the mask of the games a call touches and its outputs, then runs
// call(which, spans) with the GIL released. A call that changes the games (changes)
// counts in the batch's generation once it has returned; one that a signal stopped has
// changed nothing.
template <class Call>
PyObject* run_on_outputs(GameBatchObject* self, Batch& batch, PyObject* which_obj, PyObject* outputs, bool changes,
                         Call&& call) {
    std::vector<std::uint8_t> which_copy;
    if (!acquire_which(which_obj, batch, which_copy)) return nullptr;
    Outputs out;
    if (!out.acquire(outputs, batch)) return nullptr;
    const bool ran = run_released(
        self, changes && may_run_long(batch), [&] { call(std::span<const std::uint8_t>(which_copy), out.spans); },
        [&] { batch.undo_last(out.spans); });
    if (!ran) return nullptr;
    if (changes) ++self->generation;
    Py_RETURN_NONE;
}

PyObject* batch_reset(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"outputs", "seed", "which", nullptr};
    PyObject* outputs = nullptr;
    PyObject* seed_obj = Py_None;
    PyObject* which_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:reset", const_cast<char**>(keywords), &outputs, &seed_obj,
                                     &which_obj)) {
        return nullptr;
    }
    return with_batch(self, [&](Batch& batch) -> PyObject* {
        std::optional<std::uint64_t> seed;
        if (!parse_seed(seed_obj, seed)) return nullptr;
        return run_on_outputs(as_batch(self), batch, which_obj, outputs, true,
                              [&](auto which, const BatchOutputs& spans) { batch.reset(seed, which, spans); });
    });
}

PyObject* batch_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"actions", "outputs", "which", nullptr};
    PyObject* actions_obj = nullptr;
    PyObject* outputs = nullptr;
    PyObject* which_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:step", const_cast<char**>(keywords), &actions_obj, &outputs,
                                     &which_obj)) {
        return nullptr;
    }
    return with_batch(self, [&](Batch& batch) -> PyObject* {
        std::vector<std::int64_t>& actions = as_batch(self)->actions;
        if (!read_int_array(actions_obj, "actions", batch.size(), actions)) return nullptr;
        if (const std::optional<std::size_t> bad = Batch::first_out_of_range(actions)) {
            PyErr_Format(PyExc_ValueError, "actions[%zu] is %lld, outside the action indices 0..%u", *bad,
                         static_cast<long long>(actions[*bad]), NUM_ACTIONS - 1);
            return nullptr;
        }
        return run_on_outputs(as_batch(self), batch, which_obj, outputs, true,
                              [&](auto which, const BatchOutputs& spans) { batch.step(actions, spans, which); });
    });
}

PyObject* batch_observe(PyObject* self, PyObject* outputs) {
    return with_batch(self, [&](Batch& batch) -> PyObject* {
        return run_on_outputs(as_batch(self), batch, Py_None, outputs, false,
                              [&](auto, const BatchOutputs& spans) { batch.observe(spans); });
    });
}

PyObject* batch_teacher_actions(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"policy", "out", "seed", "simulations", "which", nullptr};
    PyObject* policy_obj = nullptr;
    PyObject* out_obj = nullptr;
    PyObject* seed_obj = Py_None;
    PyObject* simulations = Py_None;
    PyObject* which_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:teacher_actions", const_cast<char**>(keywords), &policy_obj,
                                     &out_obj, &seed_obj, &simulations, &which_obj)) {
        return nullptr;
    }
    // Reads the games only, but shares the per-thread scratch with step and reset.
    return with_batch(self, [&](Batch& batch) -> PyObject* {
        const std::optional<Policy> policy = policy_named(policy_obj);
        if (!policy) return nullptr;
        SearchBudget budget = default_budget();
        if (simulations != Py_None && *policy != Policy::Mcts) {
            PyErr_Format(PyExc_ValueError, "simulations is a budget of 'mcts' only, not of %R", policy_obj);
            return nullptr;
        }
        if (!parse_simulations(simulations, budget)) return nullptr;
        std::optional<std::uint64_t> seed;
        if (!parse_seed(seed_obj, seed)) return nullptr;
        std::vector<std::uint8_t> which;
        if (!acquire_which(which_obj, batch, which)) return nullptr;
        Buffer out;
        if (!acquire_output(out, out_obj, "out", INT64, batch.size(), 1)) return nullptr;
        // A stopped call's choices are not all written: out is then not to be read.
        const bool ran = run_released(
            as_batch(self), may_run_long(batch, *policy),
            [&] { batch.teacher_actions(*policy, budget, seed, out.span<std::int64_t>(), which); }, [] {});
        if (!ran) return nullptr;
        Py_RETURN_NONE;
    });
}

// The shape of one game's entries of an output as a tuple of ints.
PyObject* shape_tuple(const OutputShape& shape) {
    Ref dims = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.rank)));
    if (!dims) return nullptr;
    for (std::size_t i = 0; i < shape.rank; ++i) {
        PyObject* dim = PyLong_FromSize_t(shape.dims[i]);
        if (dim == nullptr) return nullptr;
        PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), dim);
    }
    return dims.release();
}

// The output table as (name, struct format characters accepted, entries per game, shape
// per game, numpy dtype name), the last three None where this batch's form has no such
// output, in the order of the table.
PyObject* batch_output_fields(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_batch(self)->borrow);
        if (!borrow) return nullptr;
        const Batch* batch = batch_of(self);
        if (batch == nullptr) return nullptr;
        Ref fields = Ref::steal(PyTuple_New(std::tuple_size_v<std::remove_const_t<decltype(OUTPUT_FIELDS)>>));
        if (!fields) return nullptr;
        Py_ssize_t next = 0;
        bool ok = true;
        for_each_output_field([&](const auto& field) {
            if (!ok) return;
            using Element = typename std::remove_cvref_t<decltype(field)>::element_type;
            const ElementType& type = element_type_of<Element>();
            const std::optional<OutputShape> shape = batch->shape_per_game(field.width);
            PyObject* entry = nullptr;
            if (shape) {
                Ref dims = Ref::steal(shape_tuple(*shape));
                if (dims) {
                    entry =
                        Py_BuildValue("(ssnOs)", field.name, type.formats, static_cast<Py_ssize_t>(shape->entries()),
                                      dims.get(), field.flags ? "bool" : type.number);
                }
            } else {
                entry = Py_BuildValue("(ssOOO)", field.name, type.formats, Py_None, Py_None, Py_None);
            }
            ok = entry != nullptr;
            if (ok) PyTuple_SET_ITEM(fields.get(), next++, entry);
        });
        return ok ? fields.release() : nullptr;
    });
}

PyObject* batch_states(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_batch(self)->borrow);
        if (!borrow) return nullptr;
        Batch* batch = batch_of(self);
        if (batch == nullptr) return nullptr;
        // Allocated without contents and filled in place, which saves a second copy. Writing into
        // a bytes object is allowed here because no other code has a reference to it yet.
        Ref bytes =
            Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(batch->size() * STATE_BYTES)));
        if (!bytes) return nullptr;
        auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
        batch->write_states({data, batch->size() * STATE_BYTES});
        return bytes.release();
    });
}

// restore(states, *, which=None): saved games in place of all games or of those where
// which is true, one state per restored game; Batch::restore checks them all first. The
// states are copied before the batch is borrowed: they may be any bytes-like object.
PyObject* batch_restore(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"states", "which", "anchors", nullptr};
    PyObject* states_obj = nullptr;
    PyObject* which_obj = Py_None;
    PyObject* anchors_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:restore", const_cast<char**>(keywords), &states_obj,
                                     &which_obj, &anchors_obj)) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(states_obj, &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "states must be bytes (the concatenated saved games), not %.100s",
                     Py_TYPE(states_obj)->tp_name);
        return nullptr;
    }
    const auto* first = static_cast<const std::uint8_t*>(view.buf);
    std::vector<std::uint8_t> states(first, first + view.len);
    PyBuffer_Release(&view);
    return with_batch(self, [&](Batch& batch) -> PyObject* {
        std::vector<std::uint8_t> which;
        if (!acquire_which(which_obj, batch, which)) return nullptr;
        std::vector<std::uint8_t> anchors;
        if (anchors_obj != Py_None) {
            std::vector<std::int64_t> seats;
            std::size_t restored = which.empty() ? batch.size() : 0;
            for (const std::uint8_t flag : which) restored += flag != 0 ? 1 : 0;
            if (!read_int_array(anchors_obj, "anchors", restored, seats)) return nullptr;
            for (const std::int64_t seat : seats) {
                if (seat < 0 || seat >= static_cast<std::int64_t>(NUM_AGENTS)) {
                    PyErr_Format(PyExc_ValueError, "anchors holds %lld, which is no seat (0..%u)",
                                 static_cast<long long>(seat), NUM_AGENTS - 1);
                    return nullptr;
                }
                anchors.push_back(static_cast<std::uint8_t>(seat));
            }
        }
        batch.restore(states, which, anchors);
        ++as_batch(self)->generation;
        Py_RETURN_NONE;
    });
}

// Takes no borrow, so it can answer while another thread is inside a step. The GIL is held
// throughout, and batch_init swaps the batch under the GIL too. An uninitialised object raises
// RuntimeError.
PyObject* get_num_games(PyObject* self, void*) {
    Batch* batch = batch_of(self);
    return batch == nullptr ? nullptr : PyLong_FromSize_t(batch->size());
}

PyObject* get_threads(PyObject* self, void*) {
    Batch* batch = batch_of(self);
    return batch == nullptr ? nullptr : PyLong_FromUnsignedLong(batch->threads());
}

PyObject* get_generation(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_batch(self)->generation); }

PyObject* get_legal_capacity(PyObject* self, void*) {
    Batch* batch = batch_of(self);
    return batch == nullptr ? nullptr : PyLong_FromSize_t(batch->config().legal_capacity);
}

PyObject* get_compact(PyObject* self, void*) {
    Batch* batch = batch_of(self);
    return batch == nullptr ? nullptr : PyBool_FromLong(batch->config().compact);
}

// ---------------------------------------------------------------------------------------
// Tables

PyMethodDef BATCH_METHODS[] = {
    {"reset", as_cfunction(batch_reset), METH_VARARGS | METH_KEYWORDS,
     "reset($self, outputs, *, seed=None, which=None)\n--\n\n"
     "Starts new episodes (in the games where `which` is true, or all) and writes `outputs`.\n"
     "A seed restarts every game's generator: game i draws from stream i of the seed."},
    {"step", as_cfunction(batch_step), METH_VARARGS | METH_KEYWORDS,
     "step($self, actions, outputs, *, which=None)\n--\n\n"
     "One action index per game for its seat to move; native seats answer, done seats pass.\n"
     "The whole array is checked before any game moves. Writes `outputs`. With `which`, only\n"
     "the games where it is true step; the others, and their rows of `outputs`, stay as they were."},
    {"observe", as_cfunction(batch_observe), METH_O,
     "observe($self, outputs)\n--\n\nWrites the observation outputs again without moving any game."},
    {"teacher_actions", as_cfunction(batch_teacher_actions), METH_VARARGS | METH_KEYWORDS,
     "teacher_actions($self, policy, out, *, seed=None, simulations=None, which=None)\n--\n\n"
     "Writes into out (int64, one per game) the action index, in the mover's frame, that the\n"
     "native policy would pick for each game's seat to move, or -1 where the game is finished.\n"
     "Its own generators (seeded by seed, or drawn from the batch's teacher generator) leave\n"
     "the games' generators untouched. simulations is the budget of 'mcts' (None: the default).\n"
     "With `which`, only the games where it is true are chosen for (the others get -1), each as\n"
     "without it. Moves no game."},
    {"output_fields", as_cfunction(batch_output_fields), METH_NOARGS,
     "output_fields($self)\n--\n\n"
     "The outputs a call writes: (name, accepted struct format characters, entries per game,\n"
     "shape per game, numpy dtype name), the last three None where this batch's form has no\n"
     "such output, in table order."},
    {"states", as_cfunction(batch_states), METH_NOARGS,
     "states($self)\n--\n\nEvery game's saved form (PyTessly.to_bytes), concatenated: 278 bytes per game."},
    {"restore", as_cfunction(batch_restore), METH_VARARGS | METH_KEYWORDS,
     "restore($self, states, *, which=None, anchors=None)\n--\n\n"
     "Puts saved games (278 bytes each, as states() writes them, concatenated) in place of every\n"
     "game, or of the games where `which` is true, in order; `anchors` gives their anchor seats\n"
     "(else each keeps its own). Each keeps its generator; a seat to move must be a caller seat.\n"
     "All is checked before any game changes. Writes no output: observe() writes the restored\n"
     "games' observations."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef BATCH_GETSET[] = {
    {"num_games", get_num_games, nullptr, "The number of games.", nullptr},
    {"threads", get_threads, nullptr, "The number of threads a call runs on, the caller's included.", nullptr},
    {"compact", get_compact, nullptr, "Whether observations are in the compact form.", nullptr},
    {"legal_capacity", get_legal_capacity, nullptr,
     "The entries per game of the legal_actions output; a position with more legal actions is\n"
     "refused, the call leaving every game and output as it was.",
     nullptr},
    {"generation", get_generation, nullptr,
     "How many reset and step calls have changed the games. A call that raised changed no game\n"
     "and is not counted; one that returned is, even when a signal's exception is raised right\n"
     "after it, before the caller saw its result.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot BATCH_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_init, reinterpret_cast<void*>(batch_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, BATCH_METHODS},
    {Py_tp_getset, BATCH_GETSET},
    {Py_tp_doc, const_cast<char*>(
                    "GameBatch(num_games, *, controllers=('caller', 'greedy', 'greedy', 'greedy'), anchor_seat=None, "
                    "reward_mode='rank', illegal_reward=-1.0, autoreset=True, compact=False, threads=1, seed=0, "
                    "simulations=None, legal_capacity=4096)\n--\n\n"
                    "N games stepped together with the GIL released. controllers names who plays each position\n"
                    "from the anchor seat in turn order: 'caller' or a native policy ('random', 'greedy',\n"
                    "'lookahead', 'mcts'); simulations is the budget of 'mcts' seats (None: the default).\n"
                    "autoreset: True or 'next_step' (an ended game starts again on the next step, ignoring its\n"
                    "action), False or 'off' (until reset), or 'same_step' (in the step that ended it, whose\n"
                    "outputs final_board, final_pieces, final_done and final_anchor get the anchor seat's last\n"
                    "observation, in the compact form, and seat). Beside or instead of action_mask, the\n"
                    "outputs packed_mask (the mask as bits) and legal_actions (ascending indices in rows of\n"
                    "legal_capacity, ended by a -1 where there is room, later entries unspecified) with\n"
                    "legal_counts give the same legal actions in fewer bytes.")},
    {0, nullptr},
};

// The zero is the item size, as instances have a fixed size. Without the base-type flag Python
// code cannot subclass the type, and the immutable flag stops it from setting attributes on it. No
// garbage collector support is requested, which fits an object whose fields hold no Python
// references.
PyType_Spec BATCH_SPEC = {
    "tessly_rl._batch.GameBatch",
    sizeof(GameBatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    BATCH_SLOTS,
};

}  // namespace

namespace {

// Hands the memory a large search freed back to the system: the allocator keeps freed
// blocks of its per-thread arenas otherwise, and the threads that used them are gone.
void return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The policy, budget and seed of a choice for one game; the budget's arguments (None when
// not given) are refused for any policy but the search.
struct Choice {
    Policy policy = Policy::Random;
    SearchBudget budget = default_budget();
    std::uint64_t seed = 0;

    // Fills the members in order and stops at the first bad argument with the error set. A failed
    // parse can leave some members changed, so run must follow a successful one.
    bool parse(PyObject* policy_obj, PyObject* seed_obj, PyObject* simulations, PyObject* threads_obj,
               PyObject* milliseconds_obj) {
        const std::optional<Policy> named = policy_named(policy_obj);
        if (!named) return false;
        policy = *named;
        // Tested before the values are parsed, so 'greedy' with threads=4 is refused for the
        // combination, whatever the number.
        if ((simulations != Py_None || threads_obj != Py_None || milliseconds_obj != Py_None) &&
            policy != Policy::Mcts) {
            PyErr_Format(PyExc_ValueError,
                         "simulations, threads and milliseconds are a budget of 'mcts' only, not of %R", policy_obj);
            return false;
        }
        if (!parse_simulations(simulations, budget)) return false;
        if (threads_obj != Py_None) {
            const long long threads =
                PyLong_Check(threads_obj) && !PyBool_Check(threads_obj) ? PyLong_AsLongLong(threads_obj) : 0;
            if (threads == -1 && PyErr_Occurred()) PyErr_Clear();
            // The 1 stands in for a valid simulation count, so this result depends on the threads
            // alone; the simulations were checked above.
            if (budget_error(1, threads)) {
                PyErr_Format(PyExc_ValueError, "threads must be an int in 1..%u, got %R", MAX_SEARCH_THREADS,
                             threads_obj);
                return false;
            }
            budget.threads = static_cast<unsigned>(threads);
        }
        if (milliseconds_obj != Py_None) {
            const bool number =
                PyFloat_Check(milliseconds_obj) || (PyLong_Check(milliseconds_obj) && !PyBool_Check(milliseconds_obj));
            // Other types are mapped to -1.0, which the range test refuses. An int too large for a
            // double also returns -1.0, with OverflowError set, and that error is cleared so the
            // ValueError can replace it.
            const double ms = number ? PyFloat_AsDouble(milliseconds_obj) : -1.0;
            if (ms == -1.0 && PyErr_Occurred()) PyErr_Clear();
            // Written so that NaN is refused too.
            if (!(ms > 0.0) || budget_error(1, 1, ms)) {
                PyErr_Format(PyExc_ValueError, "milliseconds must be None or a number in (0, %ld], got %R",
                             static_cast<long>(MAX_MILLISECONDS), milliseconds_obj);
                return false;
            }
            budget.milliseconds = ms;
        }
        std::optional<std::uint64_t> parsed;
        if (!parse_seed(seed_obj, parsed)) return false;
        // Without a seed the generator starts from 0, so repeated calls that omit it begin with
        // the same random stream.
        seed = parsed.value_or(0);
        return true;
    }

    // The choice for the seat to move of game, with the GIL released, into action; false
    // with the exception set when a signal handler raised before it was made. A search
    // runs on a helper thread while this one runs the signal handlers.
    bool run(const Game& game, std::optional<std::uint32_t>& action) const {
        if (game.is_over() || game.agents[game.agent_selection].done) {
            action.reset();
            return true;
        }
        StopFlag stop{false};
        const auto choose = [&] {
            // Each thread keeps its own storage (and search trees) between calls, up to a
            // few threads and some megabytes: a larger search frees them as it ends.
            thread_local Chooser chooser;
            chooser.set_stop(&stop);
            Rng rng(seed);
            // Whatever the search's end: no flag of this call kept, and a large search let go.
            struct Release {
                Chooser& chooser;
                ~Release() {
                    chooser.set_stop(nullptr);
                    if (chooser.trim(KEPT_THREADS, KEPT_BYTES)) return_free_memory();
                }
            } release{chooser};
            action = chooser.choose(game, policy, rng, budget);
        };
        if (!searches(policy)) {
            ReleasedGil released;
            choose();
            return true;
        }
        return run_interruptible(stop, choose) == RunEnd::Finished;
    }

    static constexpr unsigned KEPT_THREADS = 4;
    static constexpr std::size_t KEPT_BYTES = std::size_t{16} << 20;
};

// Releases a buffer view on every way out of a scope. The destructor needs the GIL, and view must
// point to a buffer that was successfully filled.
struct ReleaseView {
    Py_buffer* view;
    ~ReleaseView() { PyBuffer_Release(view); }
};

// Tests whether a value is present, not whether it is nonzero: action 0 is a real index and comes
// back as the int 0, while None means there was no move.
PyObject* action_or_none(std::optional<std::uint32_t> action) {
    if (!action) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*action);
}

}  // namespace

PyObject* choose_for_state(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"state", "policy", "seed", "simulations", "threads", "milliseconds", nullptr};
    Py_buffer state{};
    PyObject* policy_obj = nullptr;
    PyObject *seed_obj = Py_None, *simulations = Py_None, *threads = Py_None, *milliseconds = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*O|$OOOO:choose", const_cast<char**>(keywords), &state,
                                     &policy_obj, &seed_obj, &simulations, &threads, &milliseconds)) {
        return nullptr;
    }
    const ReleaseView release{&state};
    return guarded([&]() -> PyObject* {
        Choice choice;
        if (!choice.parse(policy_obj, seed_obj, simulations, threads, milliseconds)) return nullptr;
        const std::optional<Game> game =
            Game::from_bytes({static_cast<const std::uint8_t*>(state.buf), static_cast<std::size_t>(state.len)});
        if (!game) {
            PyErr_SetString(PyExc_ValueError, "state must be the bytes of PyTessly.to_bytes");
            return nullptr;
        }
        std::optional<std::uint32_t> action;
        if (!choice.run(*game, action)) return nullptr;
        return action_or_none(action);
    });
}

PyObject* choose_for_planes(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"planes", "policy", "seed", "simulations", "threads", "milliseconds", nullptr};
    PyObject* planes_obj = nullptr;
    PyObject* policy_obj = nullptr;
    PyObject *seed_obj = Py_None, *simulations = Py_None, *threads = Py_None, *milliseconds = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:choose_observed", const_cast<char**>(keywords),
                                     &planes_obj, &policy_obj, &seed_obj, &simulations, &threads, &milliseconds)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        Choice choice;
        if (!choice.parse(policy_obj, seed_obj, simulations, threads, milliseconds)) return nullptr;
        Buffer planes;
        if (!planes.acquire(planes_obj, false, "planes")) return nullptr;
        if ((planes.format() != 'B' && planes.format() != '?') || planes.itemsize() != 1 ||
            planes.items() != GRID_CELLS * FULL_CHANNELS) {
            PyErr_Format(PyExc_ValueError, "planes must be a uint8 array of shape (20, 20, %zu)", FULL_CHANNELS);
            return nullptr;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(planes.data());
        const Game game = observed_game(
            [&](unsigned j, unsigned cell) { return bytes[FULL_CHANNELS * cell + CELLS_CHANNEL + j] != 0; },
            [&](unsigned j, unsigned k) { return bytes[PIECES_CHANNEL + PIECE_KINDS * j + k] != 0; },
            [&](unsigned j) { return bytes[DONE_CHANNEL + j] != 0; });
        std::optional<std::uint32_t> action;
        if (!choice.run(game, action)) return nullptr;
        return action_or_none(action);
    });
}

// The type is created on the first call and the same pointer is returned afterwards. The static
// keeps the reference from PyType_FromSpec, so a caller that wants to own one has to take its own.
PyTypeObject* game_batch_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&BATCH_SPEC));
    return type;
}

std::optional<bool> copy_batch_games(PyObject* obj, PyObject* which, std::vector<Game>& out) {
    if (!PyObject_TypeCheck(obj, game_batch_type())) return false;
    const SharedBorrow borrow(as_batch(obj)->borrow);
    if (!borrow) return std::nullopt;
    const Batch* batch = batch_of(obj);
    if (batch == nullptr) return std::nullopt;
    out.clear();
    if (which == nullptr || which == Py_None) {
        for (std::size_t i = 0; i < batch->size(); ++i) out.push_back(batch->game(i));
        return true;
    }
    const Py_ssize_t count = PyObject_Length(which);
    if (count < 0) return std::nullopt;
    std::vector<std::int64_t> indices;
    if (!read_int_array(which, "which", static_cast<std::size_t>(count), indices)) return std::nullopt;
    for (std::int64_t i : indices) {
        if (i < 0 || static_cast<std::size_t>(i) >= batch->size()) {
            PyErr_Format(PyExc_IndexError, "which holds %lld, outside the batch's %zu games", static_cast<long long>(i),
                         batch->size());
            return std::nullopt;
        }
        out.push_back(batch->game(static_cast<std::size_t>(i)));
    }
    return true;
}

}  // namespace tessly::py
