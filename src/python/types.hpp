// The module's two classes as the other source files see them. Each type object is
// created once per process, on first need (normally during import), and cached.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "game/game.hpp"

namespace tessly::py {

// The cached type objects (borrowed references), or nullptr with an exception set when
// creating one fails.
PyTypeObject* tessly_type();
PyTypeObject* observation_type();

// A new PyTessly instance holding game, with a free borrow state.
PyObject* wrap_game(const Game& game);

// A new PyObservation holding the byte planes of view and the mask of its observer's
// legal actions.
PyObject* make_observation(const ActionSet& set, const AgentView& view);

}  // namespace tessly::py
