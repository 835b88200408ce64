// What every entry point of the module shares: binding the one argument of a fast-call
// method, converting arguments with a note that names the parameter, and the exception
// boundary that keeps C++ exceptions from reaching the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "game/errors.hpp"
#include "ref.hpp"

namespace tessly::py {

// The internal-failure exception type of this extension module, derived directly from
// BaseException so that `except Exception` lets it through. Created once by the module's
// execution step (each module has its own, named after it) and kept for the life of the
// process; it is deliberately not a module attribute.
inline PyObject* internal_failure_type = nullptr;

inline bool ensure_internal_failure_type(const char* name, const char* doc) {
    if (internal_failure_type != nullptr) return true;
    internal_failure_type = PyErr_NewExceptionWithDoc(name, doc, PyExc_BaseException, nullptr);
    return internal_failure_type != nullptr;
}

inline void raise_internal_failure(const char* message) {
    PyErr_SetString(internal_failure_type != nullptr ? internal_failure_type : PyExc_SystemError, message);
}

// Releases the GIL for the rest of the scope.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs the body of one entry point. Every C++ exception ends here: an argument or a
// configuration the engine refused becomes ValueError with the engine's message, an engine
// invariant violation (or any other std::exception) the internal-failure exception with
// its message, std::bad_alloc MemoryError, and a thread the system refused RuntimeError.
// Borrows and other guards inside the body have been released by the time the Python
// exception is set.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const PreconditionError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ThreadStartError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        raise_internal_failure(e.what());
    } catch (...) {
        raise_internal_failure("unknown C++ exception");
    }
    return failure;
}

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    return guarded(static_cast<PyObject*>(nullptr), std::forward<Body>(body));
}

// Binds the single required, positional-or-keyword parameter of a fast-call method.
// Returns the argument (borrowed), or nullptr with TypeError set in the interpreter's
// wording for a function `method(param)`.
inline PyObject* bind_one(const char* method, const char* param, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", method, nargs);
        return nullptr;
    }
    PyObject* found = nargs == 1 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, param) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, name);
            return nullptr;
        }
        if (found != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method, param);
            return nullptr;
        }
        found = args[nargs + i];
    }
    if (found == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", method, param);
    }
    return found;
}

// Attaches the note "while processing '<param>'" to the exception being raised. If the
// note itself cannot be added, the original exception is raised without it.
inline void note_parameter(const char* param) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref exc = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    Ref exc = Ref::steal(value);
#endif
    if (!exc) return;
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
    Ref done = note ? Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get())) : Ref();
    if (!done) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* raised = exc.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised))), raised, PyException_GetTraceback(raised));
#endif
}

// An unsigned 32-bit number: an int (or subclass, so also a bool) directly, anything
// else through __index__. Negative values and values of 2**32 or more are OverflowError.
inline bool convert_u32(PyObject* obj, const char* param, std::uint32_t& out) {
    Ref index = PyLong_Check(obj) ? Ref::borrow(obj) : Ref::steal(PyNumber_Index(obj));
    if (!index) {
        note_parameter(param);
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        note_parameter(param);
        return false;
    }
    if (value > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        note_parameter(param);
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// As convert_u32, with None standing for no number at all.
inline bool convert_optional_u32(PyObject* obj, const char* param, std::optional<std::uint32_t>& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    std::uint32_t value = 0;
    if (!convert_u32(obj, param, value)) return false;
    out = value;
    return true;
}

// The contents of a bytes object (or subclass), read in place; the span lives as long
// as obj does. bytearray, memoryview and everything else are TypeError.
inline bool convert_bytes(PyObject* obj, const char* param, std::span<const std::uint8_t>& out) {
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(obj)->tp_name);
        note_parameter(param);
        return false;
    }
    out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
           static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
    return true;
}

// The UTF-8 form of a str; the view lives as long as obj does.
inline bool convert_text(PyObject* obj, const char* param, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(obj)->tp_name);
        note_parameter(param);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) {
        note_parameter(param);
        return false;
    }
    out = {text, static_cast<std::size_t>(size)};
    return true;
}

// Method-table entries take a PyCFunction whatever the calling convention; the detour
// through void (*)() keeps -Wcast-function-type quiet.
template <class F>
PyCFunction as_cfunction(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tessly::py
