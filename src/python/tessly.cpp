// PyTessly: one match, held inline in the instance (laid out in tessly_object.hpp). Every
// entry point binds and converts its arguments, takes the instance's borrow, calls the
// engine and converts the result; the game logic itself lives in the engine.
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "binding.hpp"
#include "borrow.hpp"
#include "ref.hpp"
#include "tessly_object.hpp"
#include "types.hpp"

namespace tessly::py {

namespace {

const char* const INVALID_STATE = "Not a game state written by to_bytes() of this version";

// Fills freshly allocated instance memory; tp_alloc has zeroed it.
void init_instance(PyObject* self, const Game& game) {
    TesslyObject* t = as_tessly(self);
    new (&t->game) Game(game);
    new (&t->borrow) BorrowState();
}

PyObject* alloc_instance(PyTypeObject* type, const Game& game) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) init_instance(self, game);
    return self;
}

PyObject* new_list(std::size_t n) { return PyList_New(static_cast<Py_ssize_t>(n)); }

// A new list of convert(v) for every v of values, or nullptr with the exception set.
template <class Values, class Convert>
PyObject* list_of(const Values& values, Convert&& convert) {
    Ref list = Ref::steal(new_list(std::size(values)));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& value : values) {
        PyObject* item = convert(value);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

// What write_stdout returns when a signal handler raised during the write.
constexpr int SIGNAL_RAISED = -1;

// Writes all of text to file descriptor 1, resuming after partial writes, and returns 0,
// the errno of the failed write, or SIGNAL_RAISED with the handler's exception set. A
// closed descriptor (EBADF) drops the text silently. The lock keeps the texts of
// concurrent calls from interleaving.
int write_stdout(std::string_view text) {
    static std::mutex lock;
    std::unique_lock<std::mutex> hold(lock);
    // Runs the signal handlers with the lock let go, since a handler may render too.
    const auto handlers_raised = [&hold] {
        hold.unlock();
        if (PyErr_CheckSignals() != 0) return true;
        hold.lock();
        return false;
    };
    while (!text.empty()) {
#ifdef _WIN32
        const int n = ::_write(1, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 1U << 30)));
#else
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
#endif
        if (n < 0) {
            if (errno != EINTR) return errno == EBADF ? 0 : errno;
        } else {
            text.remove_prefix(static_cast<std::size_t>(n));
            if (text.empty()) break;
        }
        // Interrupted, or cut short (which a signal can also do): as the interpreter's own
        // writes do, the handlers run before the next write, so Ctrl-C ends a write that
        // blocks on a full pipe.
        if (handlers_raised()) return SIGNAL_RAISED;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Construction and deallocation

PyObject* tessly_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "PyTessly() takes no arguments");
            return nullptr;
        }
        const ActionSet& set = ActionSet::get();
        return alloc_instance(type, Game::fresh(set));
    });
}

void tessly_dealloc(PyObject* self) {
    // The game and the borrow state are trivially destructible: only the memory and
    // the instance's reference to its heap type are given back.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------
// Methods

PyObject* tessly_reset(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        ExclusiveBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        as_tessly(self)->game = Game::fresh(ActionSet::get());
        Py_RETURN_NONE;
    });
}

PyObject* copy_game(PyObject* self) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        return wrap_game(as_tessly(self)->game);
    });
}

PyObject* tessly_copy(PyObject* self, PyObject*) { return copy_game(self); }

PyObject* tessly_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The memo is bound and ignored: the copy holds no Python objects to record in it.
    if (bind_one("PyTessly.__deepcopy__", "_memo", args, nargs, kwnames) == nullptr) return nullptr;
    return copy_game(self);
}

PyObject* tessly_to_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        const StateBytes bytes = as_tessly(self)->game.to_bytes();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    });
}

// The game saved in obj, a bytes object bound to param, or nothing with TypeError or
// the ValueError for bytes that are not a saved game set.
std::optional<Game> decode_state(PyObject* obj, const char* param) {
    std::span<const std::uint8_t> data;
    if (!convert_bytes(obj, param, data)) return std::nullopt;
    std::optional<Game> decoded = Game::from_bytes(data);
    if (!decoded) PyErr_SetString(PyExc_ValueError, INVALID_STATE);
    return decoded;
}

PyObject* tessly_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* state = bind_one("PyTessly.__setstate__", "state", args, nargs, kwnames);
    if (state == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        ExclusiveBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        // Decoded into a separate value, so a refused state leaves the game as it was.
        const std::optional<Game> decoded = decode_state(state, "state");
        if (!decoded) return nullptr;
        as_tessly(self)->game = *decoded;
        Py_RETURN_NONE;
    });
}

// Static: self is the type object the method was found on, and is not used.
PyObject* tessly_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* data_obj = bind_one("PyTessly.from_bytes", "data", args, nargs, kwnames);
    if (data_obj == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        const std::optional<Game> decoded = decode_state(data_obj, "data");
        if (!decoded) return nullptr;
        return wrap_game(*decoded);
    });
}

PyObject* tessly_outcome(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* mode_obj = bind_one("PyTessly.outcome", "mode", args, nargs, kwnames);
    if (mode_obj == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        std::string_view name;
        if (!convert_text(mode_obj, "mode", name)) return nullptr;
        // The mode is checked before the game is consulted, so a wrong mode fails on an
        // unfinished game too.
        const std::optional<RewardMode> mode = parse_reward_mode(name);
        if (!mode) {
            PyErr_Format(PyExc_ValueError, "Unknown reward mode %U", mode_obj);
            return nullptr;
        }
        const auto outcome = as_tessly(self)->game.outcome(*mode);
        if (!outcome) Py_RETURN_NONE;
        return list_of(*outcome, [](float value) { return PyFloat_FromDouble(static_cast<double>(value)); });
    });
}

PyObject* tessly_observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* agent_obj = bind_one("PyTessly.observe", "agent_idx", args, nargs, kwnames);
    if (agent_obj == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        std::uint32_t agent = 0;
        if (!convert_u32(agent_obj, "agent_idx", agent)) return nullptr;
        const Game& game = as_tessly(self)->game;
        if (agent >= game.num_agents) {
            PyErr_Format(PyExc_ValueError, "Unknown agent %lu", static_cast<unsigned long>(agent));
            return nullptr;
        }
        return make_observation(*game.action_set, game.observe(agent));
    });
}

PyObject* tessly_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* action_obj = bind_one("PyTessly.step", "action_idx", args, nargs, kwnames);
    if (action_obj == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        ExclusiveBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        // Converted under the borrow: an __index__ that touches this game is refused.
        std::optional<std::uint32_t> action;
        if (!convert_optional_u32(action_obj, "action_idx", action)) return nullptr;
        const std::optional<InvalidAction> refused = as_tessly(self)->game.step(action);
        if (refused) {
            const std::string message = "Invalid action: " + std::string(refused->message);
            PyErr_SetString(PyExc_AssertionError, message.c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* tessly_render(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        std::string text = as_tessly(self)->game.display();
        text += '\n';
        const int err = write_stdout(text);
        if (err == SIGNAL_RAISED) return nullptr;
        if (err != 0) {
            const std::string message = "failed printing to stdout: " + std::generic_category().message(err);
            raise_internal_failure(message.c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------------------------------
// Properties

template <class Convert>
PyObject* read_game(PyObject* self, Convert&& convert) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_tessly(self)->borrow);
        if (!borrow) return nullptr;
        return convert(as_tessly(self)->game);
    });
}

PyObject* get_agents(PyObject* self, void*) {
    return read_game(self, [](const Game& game) -> PyObject* {
        Ref list = Ref::steal(new_list(game.num_agents));
        if (!list) return nullptr;
        for (std::uint32_t a = 0; a < game.num_agents; ++a) {
            PyObject* item = PyLong_FromUnsignedLong(a);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(a), item);
        }
        return list.release();
    });
}

PyObject* get_agent_selection(PyObject* self, void*) {
    return read_game(self, [](const Game& game) { return PyLong_FromUnsignedLong(game.agent_selection); });
}

PyObject* get_terminations(PyObject* self, void*) {
    return read_game(self, [](const Game& game) {
        return list_of(game.terminations(), [](bool done) { return PyBool_FromLong(done); });
    });
}

PyObject* get_rewards(PyObject* self, void*) {
    return read_game(self, [](const Game& game) {
        return list_of(game.rewards(), [](const std::optional<std::int16_t>& reward) {
            return reward ? PyLong_FromLong(*reward) : Py_NewRef(Py_None);
        });
    });
}

PyObject* get_scores(PyObject* self, void*) {
    return read_game(self, [](const Game& game) {
        return list_of(game.scores(), [](std::int16_t score) { return PyLong_FromLong(score); });
    });
}

PyObject* get_is_over(PyObject* self, void*) {
    return read_game(self, [](const Game& game) { return PyBool_FromLong(game.is_over()); });
}

PyObject* get_ply(PyObject* self, void*) {
    return read_game(self, [](const Game& game) { return PyLong_FromUnsignedLong(game.ply()); });
}

// ---------------------------------------------------------------------------------------
// Tables

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef TESSLY_METHODS[] = {
    {"reset", as_cfunction(tessly_reset), METH_NOARGS, "reset($self)\n--\n\n"},
    {"copy", as_cfunction(tessly_copy), METH_NOARGS, "copy($self)\n--\n\nAn independent copy of the game."},
    {"__copy__", as_cfunction(tessly_copy), METH_NOARGS, "__copy__($self)\n--\n\n"},
    {"__deepcopy__", as_cfunction(tessly_deepcopy), FASTCALL, "__deepcopy__($self, _memo)\n--\n\n"},
    {"__getstate__", as_cfunction(tessly_to_bytes), METH_NOARGS,
     "__getstate__($self)\n--\n\nPickles the game as its `to_bytes` state."},
    {"__setstate__", as_cfunction(tessly_setstate), FASTCALL, "__setstate__($self, state)\n--\n\n"},
    {"to_bytes", as_cfunction(tessly_to_bytes), METH_NOARGS,
     "to_bytes($self)\n--\n\nThe game state as bytes, restore it with `from_bytes`."},
    {"from_bytes", as_cfunction(tessly_from_bytes), FASTCALL | METH_STATIC, "from_bytes(data)\n--\n\n"},
    {"outcome", as_cfunction(tessly_outcome), FASTCALL,
     "outcome($self, mode)\n--\n\nThe final rewards in `mode`, one of `reward_modes`, None until the game is "
     "over."},
    {"observe", as_cfunction(tessly_observe), FASTCALL, "observe($self, agent_idx)\n--\n\n"},
    {"step", as_cfunction(tessly_step), FASTCALL, "step($self, action_idx)\n--\n\n"},
    {"render", as_cfunction(tessly_render), METH_NOARGS, "render($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef TESSLY_GETSET[] = {
    {"agents", get_agents, nullptr, nullptr, nullptr},
    {"agent_selection", get_agent_selection, nullptr, nullptr, nullptr},
    {"terminations", get_terminations, nullptr, nullptr, nullptr},
    {"rewards", get_rewards, nullptr, "The score of every agent that is done, None for the others.", nullptr},
    {"scores", get_scores, nullptr, "Every agent's official score as if the game ended now.", nullptr},
    {"is_over", get_is_over, nullptr, nullptr, nullptr},
    {"ply", get_ply, nullptr, "The number of placements made so far, by all agents.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot TESSLY_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("PyTessly()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tessly_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tessly_dealloc)},
    {Py_tp_methods, TESSLY_METHODS},
    {Py_tp_getset, TESSLY_GETSET},
    {0, nullptr},
};

// No BASETYPE (no subclasses), no HAVE_GC (an instance refers to no Python object), no
// dict or weak-reference slots.
PyType_Spec TESSLY_SPEC = {
    "tessly_rl._tessly.PyTessly", static_cast<int>(sizeof(TesslyObject)), 0, Py_TPFLAGS_DEFAULT, TESSLY_SLOTS,
};

// A tuple of str from a sequence of names.
template <class Names>
PyObject* name_tuple(const Names& names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* item = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
        if (item == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// Stores the four class attributes in the type's dictionary. They are constants of the
// program, not read back from the action table.
bool add_class_attributes(PyObject* type) {
    Ref num_actions = Ref::steal(PyLong_FromUnsignedLong(NUM_ACTIONS));
    Ref grid_shape = Ref::steal(Py_BuildValue("(III)", ORIENTATIONS, BOARD_SIZE, BOARD_SIZE));
    Ref reward_modes = Ref::steal(name_tuple(REWARD_MODE_NAMES));
    Ref piece_names = Ref::steal(name_tuple(PIECE_NAMES));
    return num_actions && grid_shape && reward_modes && piece_names &&
           PyObject_SetAttrString(type, "num_actions", num_actions.get()) == 0 &&
           PyObject_SetAttrString(type, "action_grid_shape", grid_shape.get()) == 0 &&
           PyObject_SetAttrString(type, "reward_modes", reward_modes.get()) == 0 &&
           PyObject_SetAttrString(type, "piece_names", piece_names.get()) == 0;
}

PyObject* TESSLY_TYPE = nullptr;

}  // namespace

PyTypeObject* tessly_type() {
    if (TESSLY_TYPE == nullptr) {
        Ref type = Ref::steal(PyType_FromSpec(&TESSLY_SPEC));
        if (!type || !add_class_attributes(type.get())) return nullptr;
        TESSLY_TYPE = type.release();
    }
    return reinterpret_cast<PyTypeObject*>(TESSLY_TYPE);
}

PyObject* wrap_game(const Game& game) {
    PyTypeObject* type = tessly_type();
    return type != nullptr ? alloc_instance(type, game) : nullptr;
}

}  // namespace tessly::py
