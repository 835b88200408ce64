// GuidedSearch: the batched guided search, its rounds driven from here. The tree work of
// a round runs on the search's threads with the GIL released; between rounds the caller's
// evaluator (any Python callable) judges the round's leaves with the GIL held, and a
// pending signal (Ctrl-C) ends the search there. Roots are copied in first, so a search
// never changes the games it was given, whatever happens during it.
#include <Python.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/buffers.hpp"
#include "batch/interruptible.hpp"
#include "binding.hpp"
#include "borrow.hpp"
#include "game/guided_search.hpp"
#include "game/observation_writer.hpp"
#include "game/observed_game.hpp"
#include "game/policies.hpp"
#include "ref.hpp"

namespace tessly::py {

// The answer has three states, which parse_roots tells apart: empty means a Python error is set,
// false means obj is not a GameBatch and other forms may be tried, true means out holds the games.
std::optional<bool> copy_batch_games(PyObject* obj, PyObject* which, std::vector<Game>& out);

namespace {

// Python allocates this as raw memory and knows nothing of the C++ members, so search_new
// constructs them in place and search_dealloc destroys them by hand. A new member with a
// constructor needs a line in both.
struct SearchObject {
    PyObject_HEAD
    GuidedBatch* batch;  // owned; nullptr until __init__ succeeds
    // Written by search_init only after every check has passed, and read again by each run, which
    // hands it to the batch at the start.
    GuidedSettings settings;
    // Held exclusively by both __init__ and run. A run gives up the GIL and calls Python code, so
    // without it another thread, or the evaluator itself, could replace the batch or the roots in
    // mid-search.
    BorrowState borrow;
    // The games of the latest run. The parsers below clear the vector rather than build a new one,
    // so its storage serves again in the next run.
    std::vector<Game> roots;
};

SearchObject* as_search(PyObject* self) { return reinterpret_cast<SearchObject*>(self); }

// A new bytearray of n bytes (uninitialised) and its bytes, or nullptr with MemoryError set.
PyObject* new_bytes(std::size_t n, std::uint8_t*& data) {
    // The data pointer is set only on success and stays good while the bytearray lives and is not
    // resized. Callers therefore test the object before they write through the pointer.
    PyObject* out = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (out != nullptr) data = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(out));
    return out;
}

// The count is in elements of T, not in bytes: as_span<std::int64_t>(data, 3) covers 24 bytes.
template <class T>
std::span<T> as_span(std::uint8_t* data, std::size_t count) {
    return {reinterpret_cast<T*>(data), count};
}

// ---------------------------------------------------------------------------------------
// Life cycle

PyObject* search_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zeroes the memory but runs no constructors, so the members are built with placement
    // new below. The null batch marks an object whose __init__ has not succeeded, which run and
    // get_threads test for.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_search(self)->batch = nullptr;
    new (&as_search(self)->settings) GuidedSettings();
    new (&as_search(self)->borrow) BorrowState();
    new (&as_search(self)->roots) std::vector<Game>();
    return self;
}

// Writes out only for a known name. Any other name sets ValueError and leaves out as it was.
bool parse_root_rule(const char* name, RootRule& out) {
    const std::string_view text(name);
    if (text == "gumbel" || text == "puct") {
        out = text == "gumbel" ? RootRule::Gumbel : RootRule::Puct;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "root must be 'gumbel' or 'puct', not '%s'", name);
    return false;
}

// Works in three steps: parse into wide locals, check and narrow them into a local GuidedSettings,
// and only then touch the object. A failed second __init__ thus leaves the earlier batch and
// settings usable.
int search_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {
        "simulations",  "root",    "considered",     "gumbel_scale", "c_visit",         "c_scale", "exploration",
        "max_children", "threads", "max_tree_bytes", "playout_mix",  "evaluator_depth", nullptr};
    // These stay long long until their ranges are checked, so that a negative or huge argument is
    // refused instead of wrapping in the narrower unsigned fields. The default tree limit is 64 *
    // 2^20 = 67108864 bytes.
    long long simulations = 64, considered = 16, max_children = 0, threads = 1, max_tree_bytes = 64LL << 20;
    long long evaluator_depth = -1;
    const char* root = "gumbel";
    double gumbel_scale = 1.0, c_visit = 50.0, c_scale = 0.1, exploration = 1.25, playout_mix = 0.0;
    // The leading |$ makes each argument optional and keyword-only. The format letters, the
    // keywords and the addresses must stay in the same order, since the parser pairs them by
    // position.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$LsLddddLLLdL:GuidedSearch", const_cast<char**>(keywords),
                                     &simulations, &root, &considered, &gumbel_scale, &c_visit, &c_scale, &exploration,
                                     &max_children, &threads, &max_tree_bytes, &playout_mix, &evaluator_depth)) {
        return -1;
    }
    return guarded(-1, [&]() -> int {
        SearchObject* obj = as_search(self);
        // Taken before the old batch can be deleted, because a run on another thread may be using
        // it with the GIL released.
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return -1;
        GuidedSettings s;
        if (!parse_root_rule(root, s.root)) return -1;
        const auto in = [](long long v, long long low, long long high) { return v >= low && v <= high; };
        if (!in(simulations, 1, MAX_GUIDED_SIMULATIONS)) {
            PyErr_Format(PyExc_ValueError, "simulations must be in 1..%u, got %lld", MAX_GUIDED_SIMULATIONS,
                         simulations);
            return -1;
        }
        // These four share one message that names the allowed ranges but not the offending value.
        // The lower limit for max_tree_bytes is 1 << 16 = 65536.
        if (!in(considered, 1, 1 << 16) || !in(max_children, 0, NUM_ACTIONS) || !in(threads, 1, MAX_SEARCH_THREADS) ||
            !in(max_tree_bytes, 1 << 16, std::numeric_limits<long long>::max())) {
            PyErr_Format(PyExc_ValueError,
                         "considered must be in 1..65536, max_children in 0..%u, threads in 1..%u and "
                         "max_tree_bytes at least 65536",
                         NUM_ACTIONS, MAX_SEARCH_THREADS);
            return -1;
        }
        // -1 is the only negative value let through. It stands for every leaf and becomes
        // ALL_DEPTHS below, while 0 and above are kept as depths.
        if (!in(evaluator_depth, -1, MAX_GUIDED_SIMULATIONS)) {
            PyErr_Format(PyExc_ValueError, "evaluator_depth must be -1 (every leaf) or in 0..%u, got %lld",
                         MAX_GUIDED_SIMULATIONS, evaluator_depth);
            return -1;
        }
        // The cast is reached only for values from 0 to MAX_GUIDED_SIMULATIONS. search_run
        // compares the field with ALL_DEPTHS to choose how a round is advanced.
        s.evaluator_depth =
            evaluator_depth < 0 ? GuidedSettings::ALL_DEPTHS : static_cast<std::uint32_t>(evaluator_depth);
        s.simulations = static_cast<std::uint32_t>(simulations);
        s.considered = static_cast<unsigned>(considered);
        s.gumbel_scale = static_cast<float>(gumbel_scale);
        s.c_visit = static_cast<float>(c_visit);
        s.c_scale = static_cast<float>(c_scale);
        s.exploration = static_cast<float>(exploration);
        s.max_children = static_cast<unsigned>(max_children);
        s.max_tree_bytes = static_cast<std::size_t>(max_tree_bytes);
        s.playout_mix = static_cast<float>(playout_mix);
        // The floating-point settings have had no range test up to here. This call sees the
        // settings as the search will, after narrowing to float, and a refusal still leaves the
        // object unchanged.
        if (const auto error = guided_settings_error(s)) {
            PyErr_SetString(PyExc_ValueError, *error);
            return -1;
        }
        // The new batch is built before the old one is deleted: if its construction throws, the
        // object still owns a working batch. On a first __init__ the old pointer is null and the
        // delete does nothing.
        auto* batch = new GuidedBatch(static_cast<unsigned>(threads));
        delete obj->batch;
        obj->batch = batch;
        obj->settings = s;
        return 0;
    });
}

// Also runs for objects whose __init__ failed or never ran, where batch is null and the other
// members are as search_new built them.
void search_dealloc(PyObject* self) {
    SearchObject* obj = as_search(self);
    delete obj->batch;
    // tp_free only returns the memory, so the members made by placement new are destroyed
    // explicitly before it.
    obj->settings.~GuidedSettings();
    obj->borrow.~BorrowState();
    obj->roots.~vector();
    // The type is read before self is freed. Instances of a type made by PyType_FromSpec hold a
    // reference to it, which is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------
// Roots

// The compact observations (board (n, 20, 20, 12), pieces (n, 4, 21), done (n, 4)) as
// games in their observers' frames.
bool roots_from_compact(PyObject* tuple, std::vector<Game>& out) {
    // PyTuple_GET_ITEM checks nothing, so the caller must have made sure that the argument is a
    // tuple of three; parse_roots does.
    Buffer board, pieces, done;
    if (!board.acquire(PyTuple_GET_ITEM(tuple, 0), false, "roots board") ||
        !pieces.acquire(PyTuple_GET_ITEM(tuple, 1), false, "roots pieces") ||
        !done.acquire(PyTuple_GET_ITEM(tuple, 2), false, "roots done")) {
        return false;
    }
    constexpr std::size_t BOARD = GRID_CELLS * COMPACT_CHANNELS;
    // The division rounds down, and the test below refuses a remainder: 5000 items give n = 1, and
    // 5000 is not 1 * 4800. Zero items give n = 0 and an empty list of roots.
    const std::size_t n = board.items() / BOARD;
    // Accepts bool arrays as well as uint8, since the readers below ask only whether a byte is
    // nonzero.
    const auto bytes_ok = [](const Buffer& b) { return b.itemsize() == 1 && (b.format() == 'B' || b.format() == '?'); };
    if (!bytes_ok(board) || !bytes_ok(pieces) || !bytes_ok(done) || board.items() != n * BOARD ||
        pieces.items() != n * PIECE_BYTES || done.items() != n * DONE_BYTES) {
        PyErr_SetString(PyExc_ValueError,
                        "compact roots must be uint8 arrays board (n, 20, 20, 12), pieces (n, 4, 21) and done (n, 4)");
        return false;
    }
    // Cleared only after the three arrays have passed, so refused arrays leave the previous games
    // in place.
    out.clear();
    const auto* b = static_cast<const std::uint8_t*>(board.data());
    const auto* p = static_cast<const std::uint8_t*>(pieces.data());
    const auto* d = static_cast<const std::uint8_t*>(done.data());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* bi = b + i * BOARD;
        const std::uint8_t* pi = p + i * PIECE_BYTES;
        const std::uint8_t* di = d + i * DONE_BYTES;
        // The lambdas index the flat arrays in row-major order with the channel last. Channel 2 of
        // cell 21 (row 1, column 1) is byte 12 * 21 + 2 = 254 of this root's board, and piece 5 of
        // agent 1 is byte 21 * 1 + 5 = 26 of its pieces.
        out.push_back(observed_game([&](unsigned j, unsigned cell) { return bi[COMPACT_CHANNELS * cell + j] != 0; },
                                    [&](unsigned j, unsigned k) { return pi[PIECE_KINDS * j + k] != 0; },
                                    [&](unsigned j) { return di[j] != 0; }));
    }
    return true;
}

// Saved states (PyTessly.to_bytes), one per root.
bool roots_from_states(PyObject* sequence, std::vector<Game>& out) {
    // Gives a list or tuple for any iterable, or a TypeError with this message. The reference must
    // outlive the loop, because the items fetched below are borrowed from it.
    Ref items = Ref::steal(PySequence_Fast(
        sequence, "roots must be a GameBatch, a sequence of saved states or a (board, pieces, done) tuple"));
    if (!items) return false;
    out.clear();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Buffer state;
        if (!state.acquire(PySequence_Fast_GET_ITEM(items.get(), i), false, "a saved state")) return false;
        // The length is items times item size, so it is counted in bytes whatever the buffer's
        // item type.
        const std::optional<Game> game =
            Game::from_bytes({static_cast<const std::uint8_t*>(state.data()), state.items() * state.itemsize()});
        // The games before index i are already in out at this point. That does no harm: the caller
        // gives up the run, and the next parse starts over.
        if (!game) {
            PyErr_Format(PyExc_ValueError, "roots[%zd] is not the bytes of PyTessly.to_bytes", i);
            return false;
        }
        out.push_back(*game);
    }
    return true;
}

// Tries the forms from the most specific to the most general: a GameBatch, then a compact tuple,
// then a sequence of saved states. Returns false with a Python error set.
bool parse_roots(PyObject* roots, PyObject* which, std::vector<Game>& out) {
    const std::optional<bool> from_batch = copy_batch_games(roots, which, out);
    if (!from_batch) return false;
    if (*from_batch) return true;
    // Only a GameBatch can be indexed by which, so it is refused here instead of being silently
    // ignored.
    if (which != Py_None) {
        PyErr_SetString(PyExc_TypeError, "which selects games of a GameBatch only");
        return false;
    }
    // A tuple of three could also be three saved states. The first item alone decides: if it is a
    // bytes object the tuple is read as states, otherwise as compact arrays.
    if (PyTuple_Check(roots) && PyTuple_GET_SIZE(roots) == 3 && !PyBytes_Check(PyTuple_GET_ITEM(roots, 0))) {
        return roots_from_compact(roots, out);
    }
    return roots_from_states(roots, out);
}

// ---------------------------------------------------------------------------------------
// Rounds

// One round judged by evaluator: the leaves' observations and legal actions handed to it
// as bytearrays, its (logits, values) read back. False with the error set.
bool judged_round(GuidedBatch& batch, PyObject* evaluator, double& evaluator_seconds) {
    const std::size_t rows = batch.leaf_trees().size();
    const std::size_t count = batch.leaf_action_count();
    std::uint8_t *board = nullptr, *pieces = nullptr, *done = nullptr, *actions = nullptr, *offsets = nullptr;
    // Each Ref owns its bytearray until the function returns, so the raw pointers stay good
    // through the writes below. The evaluator may keep the objects, as they are made afresh for
    // every round.
    const Ref board_obj = Ref::steal(new_bytes(rows * GRID_CELLS * COMPACT_CHANNELS, board));
    const Ref pieces_obj = Ref::steal(new_bytes(rows * PIECE_BYTES, pieces));
    const Ref done_obj = Ref::steal(new_bytes(rows * DONE_BYTES, done));
    const Ref actions_obj = Ref::steal(new_bytes(count * sizeof(std::int32_t), actions));
    const Ref offsets_obj = Ref::steal(new_bytes((rows + 1) * sizeof(std::int64_t), offsets));
    // One test covers all five allocations, and it must come before the first write, because a
    // failed one leaves its pointer null.
    if (!board_obj || !pieces_obj || !done_obj || !actions_obj || !offsets_obj) return false;
    std::memcpy(offsets, batch.leaf_offsets().data(), (rows + 1) * sizeof(std::int64_t));
    {
        // The bytearrays can be filled without the GIL because no Python code has seen them yet,
        // so nothing can resize them. The scope ends before the evaluator is called, which needs
        // the GIL back.
        ReleasedGil released;
        batch.write_leaves({board, rows * GRID_CELLS * COMPACT_CHANNELS}, {pieces, rows * PIECE_BYTES},
                           {done, rows * DONE_BYTES}, as_span<std::int32_t>(actions, count));
    }
    const auto began = std::chrono::steady_clock::now();
    const Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(
        evaluator, board_obj.get(), pieces_obj.get(), done_obj.get(), actions_obj.get(), offsets_obj.get(), nullptr));
    // Added before the answer is tested, and summed over the rounds of a run. It is wall time, so
    // it includes any wait inside the evaluator.
    evaluator_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!answer) return false;
    if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "the evaluator must return a tuple (logits, values)");
        return false;
    }
    // These views keep the answer's memory in place while batch.take reads it without the GIL.
    // They are declared after answer and so are released before it.
    Buffer logits, values;
    if (!logits.acquire(PyTuple_GET_ITEM(answer.get(), 0), false, "the evaluator's logits") ||
        !values.acquire(PyTuple_GET_ITEM(answer.get(), 1), false, "the evaluator's values")) {
        return false;
    }
    // Other types are refused, not converted: the spans below read the memory directly as floats,
    // so a float64 array would be misread.
    if (logits.format() != 'f' || logits.itemsize() != 4 || values.format() != 'f' || values.itemsize() != 4) {
        PyErr_SetString(PyExc_ValueError, "the evaluator's logits and values must be float32 arrays");
        return false;
    }
    const std::span<const float> l = logits.span<const float>();
    const std::span<const float> v = values.span<const float>();
    // Runs before take, so a refused answer never reaches the trees.
    if (const auto error = batch.judgement_error(l, v)) {
        PyErr_SetString(PyExc_ValueError, error->c_str());
        return false;
    }
    // Declared last so that it is destroyed first: the GIL is held again before the buffers and
    // references above are released.
    ReleasedGil released;
    batch.take(l, v);
    return true;
}

// The search's results per root, as bytearrays in a dict: action (int64, -1 where the
// match is over), mover (int8, the root's seat to move, -1 likewise), simulations (int32),
// values (float32 (n, 4), in the mover's frame, NaN likewise), and per root edge, in
// ascending action order with offsets (int64 n + 1): actions (int32), prior, policy
// (float32) and visits (int32).
PyObject* results(const GuidedBatch& batch, std::size_t n) {
    // Running totals of the root edges, with an unsearched root adding none. Roots with 3 edges,
    // unsearched, and 2 edges give 0, 3, 3, 5, so the third root's edges are at 3 and 4.
    std::vector<std::int64_t> offsets(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        offsets[i + 1] = offsets[i] + static_cast<std::int64_t>(batch.searched(i) ? batch.tree(i).root_edges() : 0);
    }
    const auto edges = static_cast<std::size_t>(offsets[n]);
    std::uint8_t *action = nullptr, *mover = nullptr, *sims = nullptr, *values = nullptr, *offs = nullptr,
                 *actions = nullptr, *prior = nullptr, *policy = nullptr, *visits = nullptr;
    // Building the array also sets the nine data pointers, through new_bytes. The Refs keep what
    // was made alive if a later step fails.
    const std::array<std::pair<const char*, Ref>, 9> fields = {{
        {"action", Ref::steal(new_bytes(n * 8, action))},
        {"mover", Ref::steal(new_bytes(n, mover))},
        {"simulations", Ref::steal(new_bytes(n * 4, sims))},
        {"values", Ref::steal(new_bytes(n * NUM_AGENTS * 4, values))},
        {"offsets", Ref::steal(new_bytes((n + 1) * 8, offs))},
        {"actions", Ref::steal(new_bytes(edges * 4, actions))},
        {"prior", Ref::steal(new_bytes(edges * 4, prior))},
        {"policy", Ref::steal(new_bytes(edges * 4, policy))},
        {"visits", Ref::steal(new_bytes(edges * 4, visits))},
    }};
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // A null value is an allocation that failed. Every pointer is known to be good once this loop
    // ends, so the filling waits until after it.
    for (const auto& [name, value] : fields) {
        if (!value || PyDict_SetItemString(dict.get(), name, value.get()) != 0) return nullptr;
    }
    std::memcpy(offs, offsets.data(), (n + 1) * 8);
    const auto action_of = as_span<std::int64_t>(action, n);
    const auto sims_of = as_span<std::int32_t>(sims, n);
    const auto values_of = as_span<float>(values, n * NUM_AGENTS);
    const auto actions_of = as_span<std::int32_t>(actions, edges);
    const auto prior_of = as_span<float>(prior, edges);
    const auto policy_of = as_span<float>(policy, edges);
    const auto visits_of = as_span<std::int32_t>(visits, edges);
    for (std::size_t i = 0; i < n; ++i) {
        if (!batch.searched(i)) {
            action_of[i] = -1;
            // The byte 255, which reads as -1 when the caller views the array as int8.
            mover[i] = static_cast<std::uint8_t>(-1);
            sims_of[i] = 0;
            for (unsigned a = 0; a < NUM_AGENTS; ++a) values_of[i * NUM_AGENTS + a] = std::nanf("");
            continue;
        }
        const GuidedTree& tree = batch.tree(i);
        action_of[i] = tree.choice();
        mover[i] = static_cast<std::uint8_t>(tree.root_mover());
        sims_of[i] = static_cast<std::int32_t>(tree.simulations());
        const std::array<float, NUM_AGENTS> v = tree.root_values();
        for (unsigned a = 0; a < NUM_AGENTS; ++a) values_of[i * NUM_AGENTS + a] = v[a];
        const auto first = static_cast<std::size_t>(offsets[i]);
        // Written by the tree straight into this root's slice. The slice must be exactly
        // root_edges() long, which the offsets guarantee as they were summed from the same counts.
        tree.improved_policy(policy_of.subspan(first, tree.root_edges()));
        for (std::size_t k = 0; k < tree.root_edges(); ++k) {
            const GuidedTree::Edge& edge = tree.root_edge(k);
            actions_of[first + k] = static_cast<std::int32_t>(edge.action);
            prior_of[first + k] = edge.prior;
            visits_of[first + k] = static_cast<std::int32_t>(tree.visits_of(edge));
        }
    }
    return dict.release();
}

// run(roots, evaluator=None, *, seed=0, which=None)
PyObject* search_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"roots", "evaluator", "seed", "which", "milliseconds", nullptr};
    PyObject *roots = nullptr, *evaluator = Py_None, *which = Py_None;
    unsigned long long seed = 0;
    double milliseconds = 0.0;
    // The arguments after $ are keyword-only. K takes the seed without an overflow check, modulo
    // 2^64, so -1 becomes 18446744073709551615.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$KOd:run", const_cast<char**>(keywords), &roots, &evaluator,
                                     &seed, &which, &milliseconds)) {
        return nullptr;
    }
    // Written as a negated >= so that NaN, for which every comparison is false, is refused too.
    if (!(milliseconds >= 0.0) || milliseconds > MAX_MILLISECONDS) {
        PyErr_Format(PyExc_ValueError, "milliseconds must be 0 (no limit) or in (0, %ld]",
                     static_cast<long>(MAX_MILLISECONDS));
        return nullptr;
    }
    if (evaluator != Py_None && !PyCallable_Check(evaluator)) {
        PyErr_Format(PyExc_TypeError, "evaluator must be callable or None, not %.200s", Py_TYPE(evaluator)->tp_name);
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        SearchObject* obj = as_search(self);
        // Kept until the results are built, through every evaluator call, so an evaluator that
        // calls run on the same object gets an error.
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        // Reached when the object was made by __new__ alone or its first __init__ failed.
        if (obj->batch == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "GuidedSearch is not initialised");
            return nullptr;
        }
        GuidedBatch& batch = *obj->batch;
        if (!parse_roots(roots, which, obj->roots)) return nullptr;
        // The clock starts after the roots are copied, so neither the time limit nor the reported
        // seconds include that copy.
        const auto began = std::chrono::steady_clock::now();
        double evaluator_seconds = 0.0;
        std::vector<std::int64_t> round_rows;
        {
            ReleasedGil released;
            batch.start(obj->roots, obj->settings, seed);
        }
        // Each turn handles one round: the trees are advanced to their next leaves, the leaves are
        // judged, and the round's size is recorded. A round without leaves means the search is
        // finished.
        for (;;) {
            std::size_t rows = 0;
            if (evaluator == Py_None) {
                // The native judgement's rounds run playouts and may be long: they run where a
                // signal stops them between trees, and a stopped search is abandoned.
                StopFlag stop;
                // The batch holds a pointer to a flag local to this block, so it is cleared below
                // before the outcome is tested, which covers the early return too.
                batch.set_stop(&stop);
                const RunEnd end = run_interruptible(stop, [&] { rows = batch.native_round({}); });
                batch.set_stop(nullptr);
                if (end != RunEnd::Finished) return nullptr;
            } else {
                // Here advance does no playouts, so releasing the GIL is enough, and signals wait
                // for the check at the end of the round.
                if (obj->settings.evaluator_depth == GuidedSettings::ALL_DEPTHS) {
                    ReleasedGil released;
                    rows = batch.advance();
                } else {
                    // The leaves below the evaluator's depth are judged natively on the way,
                    // by playouts that may take long: stoppable as the native rounds are.
                    StopFlag stop;
                    batch.set_stop(&stop);
                    const RunEnd end = run_interruptible(stop, [&] { rows = batch.advance(); });
                    batch.set_stop(nullptr);
                    if (end != RunEnd::Finished) return nullptr;
                }
                // The evaluator is not called for an empty round, so it need not handle arrays
                // with zero rows.
                if (rows != 0 && !judged_round(batch, evaluator, evaluator_seconds)) return nullptr;
            }
            // Comes before the push, so round_rows holds no zero and its length is the number of
            // judged rounds.
            if (rows == 0) break;
            round_rows.push_back(static_cast<std::int64_t>(rows));
            if (PyErr_CheckSignals() != 0) return nullptr;
            // A time limit ends the search between rounds; the root has been judged by then.
            if (milliseconds > 0.0 &&
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count() >=
                    milliseconds) {
                // The limit can be passed by up to one round: with 100 ms and rounds of 40 ms, the
                // search stops after the third, at about 120 ms. The results are then built as
                // usual.
                break;
            }
        }
        Ref out = Ref::steal(results(batch, obj->roots.size()));
        if (!out) return nullptr;
        // Taken after the results are built, so it covers their copying as well as the evaluator's
        // time.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::uint8_t* rows_data = nullptr;
        const Ref rows_obj = Ref::steal(new_bytes(round_rows.size() * 8, rows_data));
        if (!rows_obj) return nullptr;
        std::memcpy(rows_data, round_rows.data(), round_rows.size() * 8);
        const Ref seconds_obj = Ref::steal(PyFloat_FromDouble(seconds));
        const Ref evaluator_obj = Ref::steal(PyFloat_FromDouble(evaluator_seconds));
        const Ref bytes_obj = Ref::steal(PyLong_FromSize_t(batch.bytes()));
        // The three objects are tested before any is stored, and the chain stops at the first
        // failure with its error still set.
        if (!seconds_obj || !evaluator_obj || !bytes_obj ||
            PyDict_SetItemString(out.get(), "round_rows", rows_obj.get()) != 0 ||
            PyDict_SetItemString(out.get(), "seconds", seconds_obj.get()) != 0 ||
            PyDict_SetItemString(out.get(), "evaluator_seconds", evaluator_obj.get()) != 0 ||
            PyDict_SetItemString(out.get(), "tree_bytes", bytes_obj.get()) != 0) {
            return nullptr;
        }
        return out.release();
    });
}

// Gives 0 before a successful __init__. It takes no borrow, so it can also be read while a run is
// under way.
PyObject* get_threads(PyObject* self, void*) {
    const GuidedBatch* batch = as_search(self)->batch;
    return PyLong_FromUnsignedLong(batch == nullptr ? 0 : batch->threads());
}

PyObject* get_simulations(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(as_search(self)->settings.simulations);
}

// Python takes the part of the text before the -- line as the method's signature, so it must be
// kept in step with the keywords in search_run.
PyMethodDef SEARCH_METHODS[] = {
    {"run", as_cfunction(search_run), METH_VARARGS | METH_KEYWORDS,
     "run($self, roots, evaluator=None, *, seed=0, which=None, milliseconds=0.0)\n--\n\n"
     "Searches from every root (a GameBatch, its games at the indices of which; a sequence of\n"
     "saved states; or compact observations (board, pieces, done), each for its observer) and\n"
     "returns a dict of bytearrays per root. evaluator(board, pieces, done, actions, offsets) is\n"
     "called once a round with bytearrays of the round's leaves (compact observations in their\n"
     "movers' frames, int32 legal actions with int64 offsets) and returns float32 (logits,\n"
     "values): a logit per legal action and 4 values per leaf, the mover's first. None judges\n"
     "with the built-in lookahead priors and playouts, in native threads. A positive\n"
     "milliseconds ends the search after the first round that passes it."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so both are read-only; calling __init__ again is the way to change them.
PyGetSetDef SEARCH_GETSET[] = {
    {"threads", get_threads, nullptr, "The search's threads.", nullptr},
    {"simulations", get_simulations, nullptr, "The simulations per root.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There are no garbage collection slots: run uses the evaluator and the root arrays only during
// the call and stores neither in the object. The zero entry ends the list.
PyType_Slot SEARCH_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(search_new)},
    {Py_tp_init, reinterpret_cast<void*>(search_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(search_dealloc)},
    {Py_tp_methods, SEARCH_METHODS},
    {Py_tp_getset, SEARCH_GETSET},
    {Py_tp_doc, const_cast<char*>(
                    "GuidedSearch(*, simulations=64, root='gumbel', considered=16, gumbel_scale=1.0, c_visit=50.0,\n"
                    "             c_scale=0.1, exploration=1.25, max_children=0, threads=1, max_tree_bytes=67108864,\n"
                    "             playout_mix=0.0, evaluator_depth=-1)\n"
                    "--\n\n"
                    "A batched search of one sparse tree per root, judged in rounds by an evaluator.")},
    {0, nullptr},
};

// The basic size covers the C++ members that search_new constructs. Without Py_TPFLAGS_BASETYPE
// the type cannot be subclassed from Python.
PyType_Spec SEARCH_SPEC = {
    "tessly_rl._batch.GuidedSearch",
    sizeof(SearchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    SEARCH_SLOTS,
};

}  // namespace

PyTypeObject* guided_search_type() {
    // Created on the first call and kept for the life of the process. Every caller gets the same
    // pointer without a new reference, so one that gives a reference away must take its own first.
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&SEARCH_SPEC));
    return type;
}

}  // namespace tessly::py
