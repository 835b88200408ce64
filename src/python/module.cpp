// The extension module _tessly: multi-phase initialisation with no module state and no
// module-level functions. Its execution step registers the two classes.
#include <Python.h>

#include "binding.hpp"
#include "engine_check.hpp"
#include "ref.hpp"
#include "types.hpp"

namespace tessly::py {

namespace {

// Appends name to the module's __all__ (created when missing) and binds it to type.
bool register_type(PyObject* module, const char* name, PyTypeObject* type) {
    if (type == nullptr) return false;
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    Ref created;
    if (all == nullptr) {
        created = Ref::steal(PyList_New(0));
        if (!created || PyDict_SetItemString(dict, "__all__", created.get()) != 0) return false;
        all = created.get();
    } else if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "__all__ of the module is not a list");
        return false;
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    return key && PyList_Append(all, key.get()) == 0 &&
           PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int module_exec(PyObject* module) {
    if (!engine_matches("tessly_rl._tessly")) return -1;
    return guarded(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "the execution step of _tessly needs a module");
            return -1;
        }
        if (!ensure_internal_failure_type(
                "tessly_rl._tessly.InternalFailure",
                "An invariant of the game engine was found broken, or writing to standard output failed.\n"
                "Derived from BaseException, not Exception: it reports a defect, not a bad input.")) {
            return -1;
        }
        if (!register_type(module, "PyTessly", tessly_type())) return -1;
        if (!register_type(module, "PyObservation", observation_type())) return -1;
        return 0;
    });
}

// The type objects and the action table are process-wide, so the module cannot be
// shared between interpreters: a second interpreter's import fails with ImportError.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_tessly", "", 0, nullptr, MODULE_SLOTS, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tessly::py

PyMODINIT_FUNC PyInit__tessly() { return PyModuleDef_Init(&tessly::py::MODULE_DEF); }
