// The names the shared library registers in the process-wide registries of
// the libraries it shares with everything else in its host's process: every
// flag its code defines (gflags' registry) and every schema file it
// carries (protobuf's pool of generated message types). The shared
// library's load check (shared_library.cc) looks each of them up before
// anything of the library registers it (see copy_refusal.h).
//
// The definitions are generated at build time (cmake/library_names.cmake)
// from the folder archives the shared library is made of and from their
// schema files; only the shared library and the test of the list link
// them. They are constant data, ready before any static initialiser runs.

#ifndef PLUGINS_SBT_LIBRARY_NAMES_H_
#define PLUGINS_SBT_LIBRARY_NAMES_H_

#include <stddef.h>

namespace talvenor {
namespace plugins {
namespace sbt {

// The names of the flags, shortest first, then by name.
extern const char* const kLibraryFlagNames[];
extern const size_t kLibraryFlagCount;

// The schema files as protoc describes them: a serialized
// google.protobuf.FileDescriptorSet, without the files they import from
// protobuf itself.
extern const unsigned char kLibrarySchemas[];
extern const size_t kLibrarySchemasSize;

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_LIBRARY_NAMES_H_
