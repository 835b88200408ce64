// The extension module _batch: everything native that is not the game class. It holds
// GameBatch and the engine's fixed tables that the Python package (through tessly_rl.facts)
// reads instead of typing them out again: the board and seat counts, piece sizes, the piece
// and the cells of each orientation, the seats' colours, the saved state's layout, the
// channel layout of the observation tensors, and each reward mode's worst and best final
// values.
#include <Python.h>

#include <array>
#include <cstddef>

#include "binding.hpp"
#include "engine_check.hpp"
#include "game/actions.hpp"
#include "game/colours.hpp"
#include "game/observation_writer.hpp"
#include "game/policies.hpp"
#include "ref.hpp"

namespace tessly::py {

PyTypeObject* game_batch_type();
PyTypeObject* guided_search_type();
PyObject* write_planes(PyObject* module, PyObject* args);
PyObject* legal_actions_observed(PyObject* module, PyObject* args);
PyObject* legal_actions_of_state(PyObject* module, PyObject* state);
bool find_tessly_type();
PyObject* legal_actions_of_game(PyObject* module, PyObject* game);
PyObject* pass_done_seats_of_game(PyObject* module, PyObject* game);
PyObject* choose_for_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* choose_for_planes(PyObject* self, PyObject* args, PyObject* kwargs);

namespace {

template <class Values, class Convert>
PyObject* tuple_of(const Values& values, Convert&& convert) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(values))));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& v : values) {
        PyObject* item = convert(v);
        if (item == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i++, item);
    }
    return tuple.release();
}

// A dict of (name, value) entries, each value converted by convert.
template <class Entries, class Convert>
PyObject* dict_of(const Entries& entries, Convert&& convert) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, value] : entries) {
        const Ref item = Ref::steal(convert(value));
        if (!item || PyDict_SetItemString(dict.get(), name, item.get()) != 0) return nullptr;
    }
    return dict.release();
}

PyObject* from_size(std::size_t v) { return PyLong_FromSize_t(v); }

using Range = std::array<std::size_t, 2>;

PyObject* from_range(const Range& range) {
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(range[0]), static_cast<Py_ssize_t>(range[1]));
}

// Binds name to value, taking the new reference value (which may be nullptr on failure).
bool add(PyObject* module, const char* name, PyObject* value) {
    const Ref owned = Ref::steal(value);
    return owned && PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

// name -> (first channel, one past the last) of the channels-last tensors.
PyObject* channel_layout() {
    const std::array<std::pair<const char*, Range>, 5> channels = {{
        {"cells", {CELLS_CHANNEL, CORNERS_CHANNEL}},
        {"corners", {CORNERS_CHANNEL, BLOCKED_CHANNEL}},
        {"blocked", {BLOCKED_CHANNEL, PIECES_CHANNEL}},
        {"pieces", {PIECES_CHANNEL, DONE_CHANNEL}},
        {"done", {DONE_CHANNEL, FULL_CHANNELS}},
    }};
    return dict_of(channels, from_range);
}

// A dict of reward mode name -> value_of(mode), a new reference (nullptr on failure).
template <class ValueOf>
PyObject* per_mode(ValueOf&& value_of) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t m = 0; m < REWARD_MODE_NAMES.size(); ++m) {
        const Ref value = Ref::steal(value_of(static_cast<RewardMode>(m)));
        const Ref key = Ref::steal(PyUnicode_FromStringAndSize(REWARD_MODE_NAMES[m].data(),
                                                               static_cast<Py_ssize_t>(REWARD_MODE_NAMES[m].size())));
        if (!value || !key || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return dict.release();
}

// Seat 0's final value in each mode for the given scores.
PyObject* seat0_outcomes(const Scores& scores) {
    return per_mode([&](RewardMode mode) { return PyFloat_FromDouble(outcome_from_scores(scores, mode)[0]); });
}

// What each mode's four final values add up to in every match, or None where that varies.
PyObject* outcome_sums() {
    return per_mode([](RewardMode mode) {
        const std::optional<float> sum = REWARD_MODE_SUMS[static_cast<std::size_t>(mode)];
        return sum ? PyFloat_FromDouble(*sum) : Py_NewRef(Py_None);
    });
}

// The lowest final value of each mode: that of a seat holding every piece while the
// others placed everything, the monomino last.
PyObject* worst_outcomes() { return seat0_outcomes({-static_cast<std::int16_t>(TOTAL_CELLS), 20, 20, 20}); }

// The highest final value of each mode: that of the only seat that placed everything, the
// monomino last, while the others hold every piece.
PyObject* best_outcomes() {
    constexpr auto none_placed = -static_cast<std::int16_t>(TOTAL_CELLS);
    return seat0_outcomes({20, none_placed, none_placed, none_placed});
}

// The cells (row, column) of each orientation at translation (0, 0), in reading order:
// action index o * 400 + row * 20 + column covers these cells moved by (row, column).
PyObject* orientation_cells(const std::vector<Piece>& orientations) {
    return tuple_of(orientations, [](const Piece& piece) -> PyObject* {
        const Bitboard shape = piece.build_translations().at(0).second;
        Ref cells = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.count())));
        if (!cells) return nullptr;
        Py_ssize_t i = 0;
        bool ok = true;
        shape.for_each_one([&](unsigned p) {
            PyObject* cell = ok ? Py_BuildValue("(II)", p / ROW_STRIDE, p % ROW_STRIDE) : nullptr;
            if (cell == nullptr)
                ok = false;
            else
                PyTuple_SET_ITEM(cells.get(), i++, cell);
        });
        return ok ? cells.release() : nullptr;
    });
}

PyObject* seat_names() {
    return tuple_of(SEAT_COLOURS, [](const SeatColour& c) {
        return PyUnicode_FromStringAndSize(c.name.data(), static_cast<Py_ssize_t>(c.name.size()));
    });
}

PyObject* from_rgb(const Rgb& rgb) { return Py_BuildValue("(BBB)", rgb[0], rgb[1], rgb[2]); }

PyObject* seat_rgb() {
    return tuple_of(SEAT_COLOURS, [](const SeatColour& c) { return from_rgb(c.rgb); });
}

PyObject* seat_inner_rgb() {
    return tuple_of(SEAT_COLOURS, [](const SeatColour& c) { return from_rgb(inner_shade(c.rgb)); });
}

// The colours of the pictures that belong to no seat.
PyObject* board_rgb() {
    const std::array<std::pair<const char*, Rgb>, 3> colours = {{
        {"empty", EMPTY_RGB},
        {"grid", GRID_RGB},
        {"outline", OUTLINE_RGB},
    }};
    return dict_of(colours, from_rgb);
}

PyObject* seat_ansi() {
    return tuple_of(SEAT_COLOURS,
                    [](const SeatColour& c) { return Py_BuildValue("(BB)", c.ansi_background, c.ansi_foreground); });
}

// name -> (offset, size) of each field of the saved state; the agent fields are seat 0's,
// and seat a's lie STATE_AGENT_STRIDE * a bytes further on.
PyObject* state_layout_fields() {
    using namespace state_layout;
    const std::array<std::pair<const char*, Range>, 5> fields = {{
        {"version", {VERSION, 1}},
        {"cells", {FIRST_AGENT + CELLS, IMAGE_BYTES}},
        {"remaining", {FIRST_AGENT + REMAINING, REMAINING_BYTES}},
        {"last_piece", {FIRST_AGENT + LAST_PIECE, 1}},
        {"to_move", {TO_MOVE, 1}},
    }};
    return dict_of(fields, from_range);
}

PyObject* names(const auto& list) {
    return tuple_of(list, [](std::string_view n) {
        return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    });
}

// The board, the seats and the pieces: sizes, and each orientation's kind and cells.
bool add_board_and_pieces(PyObject* module) {
    const std::vector<Piece> orientations = generate();
    if (orientations.size() != ORIENTATIONS) throw InternalError("Orientation list of the wrong length");
    std::array<std::size_t, ORIENTATIONS> orientation_piece{};
    for (std::size_t o = 0; o < ORIENTATIONS; ++o) orientation_piece[o] = piece_index(orientations[o].kind);
    return add(module, "BOARD_SIZE", from_size(BOARD_SIZE)) && add(module, "NUM_AGENTS", from_size(NUM_AGENTS)) &&
           add(module, "ROW_STRIDE", from_size(ROW_STRIDE)) &&
           add(module, "PIECE_SIZES", tuple_of(PIECE_SIZES, [](std::uint8_t s) { return from_size(s); })) &&
           add(module, "ORIENTATION_PIECE", tuple_of(orientation_piece, from_size)) &&
           add(module, "ORIENTATION_CELLS", orientation_cells(orientations));
}

bool add_colours(PyObject* module) {
    return add(module, "SEAT_COLOURS", seat_names()) && add(module, "SEAT_RGB", seat_rgb()) &&
           add(module, "SEAT_INNER_RGB", seat_inner_rgb()) && add(module, "SEAT_ANSI", seat_ansi()) &&
           add(module, "BOARD_RGB", board_rgb());
}

// The observation tensors' channels and the saved state's bytes.
bool add_layouts(PyObject* module) {
    return add(module, "CHANNELS", channel_layout()) && add(module, "NUM_CHANNELS", from_size(FULL_CHANNELS)) &&
           add(module, "COMPACT_CHANNELS", from_size(COMPACT_CHANNELS)) &&
           add(module, "STATE_BYTES", from_size(STATE_BYTES)) &&
           add(module, "STATE_VERSION", from_size(STATE_VERSION)) &&
           add(module, "STATE_LAYOUT", state_layout_fields()) &&
           add(module, "STATE_AGENT_STRIDE", from_size(state_layout::AGENT_BLOCK));
}

// The reward modes' bounds, the native policies and the search's budget limits.
bool add_rewards_and_policies(PyObject* module) {
    return add(module, "WORST_OUTCOME", worst_outcomes()) && add(module, "BEST_OUTCOME", best_outcomes()) &&
           add(module, "OUTCOME_SUM", outcome_sums()) && add(module, "POLICIES", names(POLICY_NAMES)) &&
           add(module, "DEFAULT_SIMULATIONS", from_size(DEFAULT_SIMULATIONS)) &&
           add(module, "MAX_SIMULATIONS", from_size(MAX_SIMULATIONS)) &&
           add(module, "MAX_SEARCH_THREADS", from_size(MAX_SEARCH_THREADS)) &&
           add(module, "MAX_MILLISECONDS", PyFloat_FromDouble(MAX_MILLISECONDS));
}

// How many times the process built the engine's action table: 1 once PyTessly or
// GameBatch has used it, as _tessly and this module share one engine library.
PyObject* action_table_builds_of(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(action_table_builds()); }

int module_exec(PyObject* module) {
    if (!engine_matches("tessly_rl._batch")) return -1;
    return guarded(-1, [&]() -> int {
        if (!ensure_internal_failure_type(
                "tessly_rl._batch.InternalFailure",
                "An invariant of the game engine was found broken in a batched call.\n"
                "Derived from BaseException, not Exception: it reports a defect, not a bad input.")) {
            return -1;
        }
        // PyTessly, whose instances the single-game functions read in place.
        if (!find_tessly_type()) return -1;
        PyTypeObject* type = game_batch_type();
        if (type == nullptr) return -1;
        if (PyModule_AddObjectRef(module, "GameBatch", reinterpret_cast<PyObject*>(type)) != 0) return -1;
        PyTypeObject* search = guided_search_type();
        if (search == nullptr) return -1;
        if (PyModule_AddObjectRef(module, "GuidedSearch", reinterpret_cast<PyObject*>(search)) != 0) return -1;
        const bool ok = add_board_and_pieces(module) && add_colours(module) && add_layouts(module) &&
                        add_rewards_and_policies(module);
        return ok ? 0 : -1;
    });
}

// The type object is process-wide, like those of _tessly, and so is the engine library
// with its tables that both modules link, so the module refuses to be shared between
// isolated interpreters.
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

PyMethodDef MODULE_METHODS[] = {
    {"write_planes", write_planes, METH_VARARGS,
     "write_planes(out, cells, corners, blocked, pieces, done, /)\n--\n\n"
     "Writes one observation's (4, 400) boards, (4, 21) pieces and (4,) done flags into the\n"
     "(20, 20, 100) uint8 array out, channels last, as the batch writes its planes."},
    {"legal_actions", legal_actions_observed, METH_VARARGS,
     "legal_actions(corners, blocked, pieces, /)\n--\n\n"
     "The observer's legal action indices, ascending, from its observation's (4, 400) corners and\n"
     "blocked boards and (4, 21) pieces (position 0 of each), as the bytes of int32s."},
    {"legal_actions_of_state", legal_actions_of_state, METH_O,
     "legal_actions_of_state(state, /)\n--\n\n"
     "The legal action indices, in the mover's frame and ascending, of the seat to move of the game\n"
     "saved in state (PyTessly.to_bytes), as the bytes of int32s; empty once the game is over."},
    {"legal_actions_of_game", legal_actions_of_game, METH_O,
     "legal_actions_of_game(game, /)\n--\n\n"
     "The legal action indices, in the mover's frame and ascending, of the seat to move of the\n"
     "PyTessly game, as a new int32 numpy array; empty for a done seat and once the game is over.\n"
     "Read from the game's own state, with no saved bytes in between."},
    {"pass_done_seats", pass_done_seats_of_game, METH_O,
     "pass_done_seats(game, /)\n--\n\n"
     "Steps every done seat of the PyTessly game that comes up with no action, until a seat that\n"
     "can move is selected or the game is over; returns the number of passes."},
    {"choose", as_cfunction(choose_for_state), METH_VARARGS | METH_KEYWORDS,
     "choose(state, policy, *, seed=None, simulations=None, threads=None, milliseconds=None)\n--\n\n"
     "The action index, in the mover's frame, that the native policy picks for the seat to move\n"
     "of the game saved in state (PyTessly.to_bytes), or None when that seat is done or the\n"
     "game is over. simulations, threads and milliseconds are the budget of 'mcts'; without\n"
     "milliseconds the choice is deterministic for a seed."},
    {"choose_observed", as_cfunction(choose_for_planes), METH_VARARGS | METH_KEYWORDS,
     "choose_observed(planes, policy, *, seed=None, simulations=None, threads=None, milliseconds=None)\n--\n\n"
     "As choose, for the observer of a (20, 20, 100) uint8 observation (Observation.planes):\n"
     "the position is read from its cells, pieces and done planes, the observer to move, and the\n"
     "action index is in the observer's frame. The kind each seat placed last is not in the\n"
     "planes, so a seat that placed everything counts 15 whatever its last piece."},
    {"_action_table_builds", action_table_builds_of, METH_NOARGS,
     "_action_table_builds()\n--\n\nHow many times this process built the engine's action table."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_batch",
    "Batched native stepping of many games, and the engine's fixed tables.",
    0,
    MODULE_METHODS,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tessly::py

PyMODINIT_FUNC PyInit__batch() { return PyModuleDef_Init(&tessly::py::MODULE_DEF); }
