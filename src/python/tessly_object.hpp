// The C layout of a PyTessly instance: one match held inline, and its borrow state. Both
// extension modules see it. _tessly defines the type; _batch, which links the same engine
// library, reads the game of an instance it is handed, once the argument's type has been
// checked against the PyTessly that _tessly registered, instead of rebuilding the game from
// its saved bytes.
#pragma once

#include <Python.h>

#include "borrow.hpp"
#include "game/game.hpp"

namespace tessly::py {

struct TesslyObject {
    PyObject_HEAD
    Game game;
    BorrowState borrow;
};

inline TesslyObject* as_tessly(PyObject* self) { return reinterpret_cast<TesslyObject*>(self); }

}  // namespace tessly::py
