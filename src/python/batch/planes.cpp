// write_planes: one agent's observation fields, as the single-game observation holds them
// ((4, 400) boards, (4, 21) pieces, (4,) done), written into a (20, 20, 100) channels-last
// tensor by the same writer as the batch's, so the single-game and batched planes are one
// code path. legal_actions and legal_actions_of_state: the observer's legal action
// indices as a list, without the 36,400-byte mask.
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "batch/buffers.hpp"
#include "binding.hpp"
#include "game/observation_writer.hpp"

namespace tessly::py {

namespace {

// Acquires obj as a read-only buffer of exactly `bytes` one-byte items.
bool acquire_field(Buffer& buffer, PyObject* obj, const char* name, std::size_t bytes) {
    if (!buffer.acquire(obj, false, name)) return false;
    if (buffer.itemsize() != 1 || buffer.items() != bytes) {
        PyErr_Format(PyExc_ValueError, "%s must hold %zu one-byte items", name, bytes);
        return false;
    }
    return true;
}

// The four boards of a (4, 400) field; a nonzero byte is a set cell.
std::array<Bitboard, NUM_AGENTS> boards_of(const Buffer& field) {
    const auto* bytes = static_cast<const std::uint8_t*>(field.data());
    std::array<Bitboard, NUM_AGENTS> boards{};
    for (unsigned j = 0; j < NUM_AGENTS; ++j) {
        const std::uint8_t* plane = bytes + j * GRID_CELLS;
        // Eight cells at a time, so that the empty stretches of a sparse board cost little.
        for (unsigned i = 0; i < GRID_CELLS; i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, plane + i, sizeof eight);
            if (eight == 0) continue;
            for (unsigned k = i; k < i + 8; ++k) {
                if (plane[k] != 0) boards[j].set(cell_of(k / BOARD_SIZE, k % BOARD_SIZE));
            }
        }
    }
    return boards;
}

// A list that write(list) fills, returned as the bytes of its int32s
// (numpy.frombuffer(..., numpy.int32) reads them in place).
template <class Write>
PyObject* legal_bytes(Write&& write) {
    // Room for every index of the grid, kept by the thread between calls.
    thread_local std::vector<std::int32_t> list(NUM_ACTIONS);
    const std::size_t count = write(std::span<std::int32_t>(list));
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(list.data()),
                                     static_cast<Py_ssize_t>(count * sizeof(std::int32_t)));
}

}  // namespace

PyObject* legal_actions_observed(PyObject*, PyObject* args) {
    PyObject *corners_obj, *blocked_obj, *pieces_obj;
    if (!PyArg_ParseTuple(args, "OOO:legal_actions", &corners_obj, &blocked_obj, &pieces_obj)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer corners, blocked, pieces;
        if (!acquire_field(corners, corners_obj, "corners", PLANE_BYTES) ||
            !acquire_field(blocked, blocked_obj, "blocked", PLANE_BYTES) ||
            !acquire_field(pieces, pieces_obj, "pieces", PIECE_BYTES)) {
            return nullptr;
        }
        // The observer's own boards and pieces only: position 0 of each field.
        const Bitboard own_corners = boards_of(corners)[0], own_blocked = boards_of(blocked)[0];
        if (own_corners.without(PLAYABLE) != Bitboard{} || own_blocked.without(PLAYABLE) != Bitboard{}) {
            throw InternalError("An observed board holds a cell off the board");
        }
        const auto* piece_bytes = static_cast<const std::uint8_t*>(pieces.data());
        std::uint32_t remaining = 0;
        for (unsigned p = 0; p < PIECE_KINDS; ++p) {
            if (piece_bytes[p] != 0) remaining |= 1U << p;
        }
        return legal_bytes([&](std::span<std::int32_t> list) {
            return write_legal_actions(ActionSet::get(), Masks{own_blocked, own_corners}, remaining, list);
        });
    });
}

PyObject* legal_actions_of_state(PyObject*, PyObject* arg) {
    Py_buffer state{};
    if (PyObject_GetBuffer(arg, &state, PyBUF_SIMPLE) != 0) return nullptr;
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&state};
    return guarded([&]() -> PyObject* {
        const std::optional<Game> game =
            Game::from_bytes({static_cast<const std::uint8_t*>(state.buf), static_cast<std::size_t>(state.len)});
        if (!game) {
            PyErr_SetString(PyExc_ValueError, "state must be the bytes of PyTessly.to_bytes");
            return nullptr;
        }
        if (game->is_over()) return PyBytes_FromStringAndSize(nullptr, 0);
        return legal_bytes([&](std::span<std::int32_t> list) { return write_legal_actions(*game, list); });
    });
}

PyObject* write_planes(PyObject*, PyObject* args) {
    PyObject *out_obj, *cells_obj, *corners_obj, *blocked_obj, *pieces_obj, *done_obj;
    if (!PyArg_ParseTuple(args, "OOOOOO:write_planes", &out_obj, &cells_obj, &corners_obj, &blocked_obj, &pieces_obj,
                          &done_obj)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        Buffer out, cells, corners, blocked, pieces, done;
        if (!acquire_output(out, out_obj, "out", UINT8_OR_BOOL, BOARD_SIZE, BOARD_SIZE * FULL_CHANNELS) ||
            !acquire_field(cells, cells_obj, "cells", PLANE_BYTES) ||
            !acquire_field(corners, corners_obj, "corners", PLANE_BYTES) ||
            !acquire_field(blocked, blocked_obj, "blocked", PLANE_BYTES) ||
            !acquire_field(pieces, pieces_obj, "pieces", PIECE_BYTES) ||
            !acquire_field(done, done_obj, "done", DONE_BYTES)) {
            return nullptr;
        }
        AgentView view{};
        view.cells = boards_of(cells);
        view.corners = boards_of(corners);
        view.blocked = boards_of(blocked);
        const auto* piece_bytes = static_cast<const std::uint8_t*>(pieces.data());
        const auto* done_bytes = static_cast<const std::uint8_t*>(done.data());
        for (unsigned j = 0; j < NUM_AGENTS; ++j) {
            for (unsigned p = 0; p < PIECE_KINDS; ++p) {
                if (piece_bytes[j * PIECE_KINDS + p] != 0) view.remaining[j] |= 1U << p;
            }
            view.done[j] = done_bytes[j] != 0;
        }
        write_observation(ActionSet::get(), view, spans_channels_last(out.span<std::uint8_t>(), {}));
        Py_RETURN_NONE;
    });
}

}  // namespace tessly::py
