// The engine library's build id: a digest of the engine's sources, the package version, the
// compiler and the build flags, made when CMake configures the build (or TESSLY_BUILD_ID,
// when given). Each extension module has the id of the engine it was compiled against
// baked in and refuses, at import, a library with another: the classes' layouts of another
// build need not match.
#pragma once

namespace tessly {

// The id, without the marker that precedes it in the library's bytes.
const char* engine_build_id() noexcept;

}  // namespace tessly
