// The import-time check that an extension module and the engine library it loaded come
// from the same build: the library is found on the loader's path, which another build's
// copy may come first on (LD_LIBRARY_PATH), and the engine's classes need not have the same
// layout there.
#pragma once

#include <Python.h>

#include <cstring>

#include "game/build_id.hpp"

#ifndef TESSLY_BUILD_ID
#error "TESSLY_BUILD_ID must name the build id of the engine this module is built against"
#endif

namespace tessly::py {

// True when the loaded engine library has this module's build id; else false with
// ImportError set, naming both ids and the library the loader found.
inline bool engine_matches(const char* module) {
    const char* loaded = engine_build_id();
    if (std::strcmp(loaded, TESSLY_BUILD_ID) == 0) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s was built against the engine library of build %s, but the libtessly_game loaded is of build "
                 "%s: another build's library is found first on the library path (LD_LIBRARY_PATH?); reinstall "
                 "the package or remove that library from the path",
                 module, TESSLY_BUILD_ID, loaded);
    return false;
}

}  // namespace tessly::py
