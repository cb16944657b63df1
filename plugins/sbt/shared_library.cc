// The shared library's own translation unit: its check at load. Everything
// else the library holds comes from the folder libraries it links whole
// (see CMakeLists.txt), and the link script deferred_init.ld sets their
// static initialisers aside, where the loader does not run them. This
// check runs them, in the order the loader would have, once it has found
// that none of the names they register in the registries the library
// shares with its process is taken; otherwise it runs none of them and the
// copy refuses every session (copy_refusal.h).

#include <string>
#include <vector>

#include "google/protobuf/descriptor.pb.h"
#include "plugins/sbt/copy_refusal.h"
#include "plugins/sbt/library_names.h"

namespace {

// What the loader calls in .init_array: glibc passes argc, argv and the
// environment.
using Initializer = void (*)(int, char**, char**);

}  // namespace

extern "C" {
// The bounds of the static initialisers set aside (deferred_init.ld).
extern const Initializer __start_talvenor_deferred_init[]
    __attribute__((visibility("hidden")));
extern const Initializer __stop_talvenor_deferred_init[]
    __attribute__((visibility("hidden")));
}

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The first of the library's names the process holds already; an empty
// `what` when none.
RegisteredName FindRegisteredLibraryName() {
  const std::vector<std::string> flags(kLibraryFlagNames,
                                       kLibraryFlagNames + kLibraryFlagCount);
  google::protobuf::FileDescriptorSet schemas;
  if (!schemas.ParseFromArray(kLibrarySchemas,
                              static_cast<int>(kLibrarySchemasSize))) {
    // Cannot happen with the set protoc wrote; without it the check would
    // be blind, so the copy stays out of the registries.
    return {"list of schema files (which cannot be read)", ""};
  }
  return FindRegisteredName(flags, schemas);
}

// Runs while the loader holds its lock, so no other library is being
// loaded (and registering names) between the check and the registrations.
__attribute__((constructor)) void CheckNamesThenInitialize(int argc,
                                                           char** argv,
                                                           char** envp) {
  const RegisteredName registered = FindRegisteredLibraryName();
  if (!registered.what.empty()) {
    RefuseSessions(registered);
    return;
  }
  for (const Initializer* init = __start_talvenor_deferred_init;
       init != __stop_talvenor_deferred_init; ++init) {
    (*init)(argc, argv, envp);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
