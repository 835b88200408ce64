// The single-game entry points that read a PyTessly's own game: its legal-action list and
// the passes of its done seats. The type object is fetched from tessly_rl._tessly when this
// module is executed; an argument is used as a PyTessly only once its type has been checked
// against it, under the instance's borrow like the methods of PyTessly itself.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "binding.hpp"
#include "borrow.hpp"
#include "game/legal_list.hpp"
#include "ref.hpp"
#include "tessly_object.hpp"

namespace tessly::py {

namespace {

PyTypeObject* TESSLY_TYPE = nullptr;

// numpy.empty and the int32 dtype, imported on the first list: the package's import does
// not load numpy for this module.
struct Numpy {
    PyObject* empty;
    PyObject* int32;
};

std::atomic<const Numpy*> NUMPY{nullptr};

const Numpy* numpy() {
    if (const Numpy* known = NUMPY.load(std::memory_order_acquire)) return known;
    Ref module = Ref::steal(PyImport_ImportModule("numpy"));
    if (!module) return nullptr;
    Ref empty = Ref::steal(PyObject_GetAttrString(module.get(), "empty"));
    Ref int32_type = Ref::steal(empty ? PyObject_GetAttrString(module.get(), "int32") : nullptr);
    Ref dtype = Ref::steal(int32_type ? PyObject_GetAttrString(module.get(), "dtype") : nullptr);
    Ref int32 = Ref::steal(dtype ? PyObject_CallOneArg(dtype.get(), int32_type.get()) : nullptr);
    if (!int32) return nullptr;
    // Kept for the life of the process, as the module's other process-wide objects are;
    // a thread that loses the race to publish its copy gives it back.
    const Numpy* mine = new Numpy{empty.release(), int32.release()};
    const Numpy* expected = nullptr;
    if (NUMPY.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    Py_DECREF(mine->empty);
    Py_DECREF(mine->int32);
    delete mine;
    return expected;
}

// A new one-dimensional int32 numpy array holding values, written through its buffer.
PyObject* int32_array(std::span<const std::int32_t> values) {
    const Numpy* np = numpy();
    if (np == nullptr) return nullptr;
    Ref size = Ref::steal(PyLong_FromSize_t(values.size()));
    if (!size) return nullptr;
    PyObject* args[] = {size.get(), np->int32};
    Ref array = Ref::steal(PyObject_Vectorcall(np->empty, args, 2, nullptr));
    if (!array) return nullptr;
    Py_buffer view{};
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    const bool fits = view.len == static_cast<Py_ssize_t>(values.size_bytes());
    if (fits && !values.empty()) std::memcpy(view.buf, values.data(), values.size_bytes());
    PyBuffer_Release(&view);
    if (!fits) {
        raise_internal_failure("numpy.empty made an array of the wrong size");
        return nullptr;
    }
    return array.release();
}

// The game of obj, or nullptr with TypeError when obj is not a PyTessly.
TesslyObject* tessly_of(PyObject* obj, const char* function) {
    if (TESSLY_TYPE != nullptr && PyObject_TypeCheck(obj, TESSLY_TYPE)) return as_tessly(obj);
    PyErr_Format(PyExc_TypeError, "%s() needs a PyTessly, got %.200s", function, Py_TYPE(obj)->tp_name);
    return nullptr;
}

}  // namespace

bool find_tessly_type() {
    Ref module = Ref::steal(PyImport_ImportModule("tessly_rl._tessly"));
    if (!module) return false;
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "PyTessly"));
    if (!type) return false;
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize != static_cast<Py_ssize_t>(sizeof(TesslyObject))) {
        PyErr_SetString(PyExc_ImportError, "tessly_rl._tessly.PyTessly is not the type this module was built with");
        return false;
    }
    // Held for the life of the process, like the module's own type objects.
    TESSLY_TYPE = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

PyObject* legal_actions_of_game(PyObject*, PyObject* arg) {
    TesslyObject* tessly = tessly_of(arg, "legal_actions_of_game");
    if (tessly == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        // One lister a thread, its bits clear between calls; the list it returns lives
        // until that thread's next call, after the game's borrow has been given back.
        thread_local LegalList lister;
        std::span<const std::int32_t> list;
        {
            SharedBorrow borrow(tessly->borrow);
            if (!borrow) return nullptr;
            const Game& game = tessly->game;
            if (!game.is_over()) list = lister.of(game, game.agent_selection);
        }
        return int32_array(list);
    });
}

PyObject* pass_done_seats_of_game(PyObject*, PyObject* arg) {
    TesslyObject* tessly = tessly_of(arg, "pass_done_seats");
    if (tessly == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        ExclusiveBorrow borrow(tessly->borrow);
        if (!borrow) return nullptr;
        return PyLong_FromUnsignedLong(tessly->game.pass_done_seats());
    });
}

}  // namespace tessly::py
