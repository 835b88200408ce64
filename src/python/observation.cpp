// PyObservation: one agent's view of the game as six 0/1 byte vectors, built by
// PyTessly.observe and never changed afterwards. Each property read copies its vector
// into a new bytes object.
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "borrow.hpp"
#include "game/observation_writer.hpp"
#include "types.hpp"

namespace tessly::py {

namespace {

// The six vectors in property order.
enum Field : std::size_t { OBSERVATION, CORNERS, BLOCKED, PIECES, DONE, ACTION_MASK, FIELD_COUNT };

// The memory comes from tp_alloc, which runs no C++ constructors, so make_observation constructs
// both members in place and observation_dealloc destroys the vectors by hand. A member added here
// with a constructor or destructor needs the same treatment in both places.
struct ObservationObject {
    PyObject_HEAD
    std::array<std::vector<std::uint8_t>, FIELD_COUNT> fields;
    // Property reads take this shared, so several reads may overlap without refusing one another.
    BorrowState borrow;
};

ObservationObject* as_observation(PyObject* self) { return reinterpret_cast<ObservationObject*>(self); }

// ---------------------------------------------------------------------------------------
// Deallocation

void observation_dealloc(PyObject* self) {
    // Read before the object is freed, because self can't be used to find its type afterwards.
    PyTypeObject* type = Py_TYPE(self);
    // tp_free releases raw memory only, so without this call the heap buffers of the six vectors
    // would leak. The borrow state is a bare atomic integer and needs no destruction.
    as_observation(self)->fields.~array();
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is dropped last, since tp_free
    // is still reached through the type.
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------
// Properties

PyObject* get_field(PyObject* self, void* closure) {
    // Serves all six properties: the closure pointer carries a Field value as an integer, not an
    // address. For "pieces" it is 3, which selects fields[3]; for "observation" it is 0, a null
    // pointer that is still a valid index.
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_observation(self)->borrow);
        if (!borrow) return nullptr;
        const auto& bytes = as_observation(self)->fields[reinterpret_cast<std::uintptr_t>(closure)];
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    });
}

void* field_closure(Field f) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(f)); }

// ---------------------------------------------------------------------------------------
// Tables

PyGetSetDef OBSERVATION_GETSET[] = {
    {"observation", get_field, nullptr, "The occupied cells in (agent, row, col) order.", field_closure(OBSERVATION)},
    {"corners", get_field, nullptr, "The cells each agent's next piece can attach to, in (agent, row, col) order.",
     field_closure(CORNERS)},
    {"blocked", get_field, nullptr, "The cells each agent can never fill, in (agent, row, col) order.",
     field_closure(BLOCKED)},
    {"pieces", get_field, nullptr, "The pieces each agent still has, in (agent, piece) order.", field_closure(PIECES)},
    {"done", get_field, nullptr, "Whether each agent is out of moves.", field_closure(DONE)},
    {"action_mask", get_field, nullptr, "The action mask over the flattened action grid.", field_closure(ACTION_MASK)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances hold plain bytes and no Python objects, so they can't form reference cycles and the
// type has no traverse or clear slot.
PyType_Slot OBSERVATION_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("An observation as bytes of 0/1, cheap to wrap with `numpy.frombuffer`. Agents "
                                  "are in\nagent-relative order, see `Observation`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(observation_dealloc)},
    {Py_tp_getset, OBSERVATION_GETSET},
    {0, nullptr},
};

// Registered without a module name, so its __module__ is "builtins". Instances come only
// from PyTessly.observe.
PyType_Spec OBSERVATION_SPEC = {
    "builtins.PyObservation",
    static_cast<int>(sizeof(ObservationObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    OBSERVATION_SLOTS,
};

PyObject* OBSERVATION_TYPE = nullptr;

}  // namespace

// Creates the type on first use and returns a borrowed pointer; the static keeps the owning
// reference. On failure it returns nullptr with the Python error set, and the next call tries
// again.
PyTypeObject* observation_type() {
    if (OBSERVATION_TYPE == nullptr) OBSERVATION_TYPE = PyType_FromSpec(&OBSERVATION_SPEC);
    return reinterpret_cast<PyTypeObject*>(OBSERVATION_TYPE);
}

// Returns a new reference, or nullptr with a Python error set. C++ exceptions such as
// std::bad_alloc pass through to the caller.
PyObject* make_observation(const ActionSet& set, const AgentView& view) {
    // The sizes follow the order of Field, so the two must change together. The vectors are filled
    // before the Python object exists: if anything here throws, no instance is left whose
    // deallocation would destroy unconstructed vectors.
    std::array<std::vector<std::uint8_t>, FIELD_COUNT> fields = {
        std::vector<std::uint8_t>(PLANE_BYTES), std::vector<std::uint8_t>(PLANE_BYTES),
        std::vector<std::uint8_t>(PLANE_BYTES), std::vector<std::uint8_t>(PIECE_BYTES),
        std::vector<std::uint8_t>(DONE_BYTES),  std::vector<std::uint8_t>(NUM_ACTIONS),
    };
    write_observation(set, view,
                      spans_by_agent(fields[OBSERVATION], fields[CORNERS], fields[BLOCKED], fields[PIECES],
                                     fields[DONE], fields[ACTION_MASK]));

    PyTypeObject* type = observation_type();
    if (type == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Moving the array only hands over the buffers and can't throw, so the object is always fully
    // constructed once allocated.
    new (&as_observation(self)->fields) std::array<std::vector<std::uint8_t>, FIELD_COUNT>(std::move(fields));
    new (&as_observation(self)->borrow) BorrowState();
    return self;
}

}  // namespace tessly::py
