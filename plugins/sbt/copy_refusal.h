// Whether this copy of the library runs sessions.
//
// The library shares gflags, protobuf and glog with everything else in its
// host's process, and with them their process-wide registries: the flags
// by name, and the generated message types by schema file, by type name and
// by option number. Each name can be registered once; a second
// registration ends the process (gflags exits, protobuf aborts). A second
// copy of the library in one process (the same file in another folder, a
// new build renamed over the path of the loaded one and loaded under
// another spelling of it) would register every one of its names a second
// time, and so would a copy loaded into a program that registered one of
// them itself.
//
// So the shared library registers nothing while it is being loaded until
// it has looked its names up (shared_library.cc, with the names of
// library_names.h): when none of them is taken, its static initialisation
// runs and the copy works as any; when one is, nothing of the library's own
// is initialised or registered, and the copy refuses every session. Its
// entry points then touch nothing but what this unit keeps: sbtinit hands
// out the usual list and table, sbtinit2 and every other session call
// return -1, sbterror gives the refusal with code 7501, sbtend and
// sbtcommand return 0.

#ifndef PLUGINS_SBT_COPY_REFUSAL_H_
#define PLUGINS_SBT_COPY_REFUSAL_H_

#include <string>
#include <vector>

#include "google/protobuf/descriptor.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A name of the library that the process has registered already.
struct RegisteredName {
  // "setting <flag>", "message file <file>", "message type <full name>",
  // "enum type <full name>", "service <full name>", "option <full name>" or
  // "option <number> of <message>"; empty when none of the names is taken.
  std::string what;
  // The path of the program or library that holds what registered it, as
  // the loader names it; empty when it cannot be told.
  std::string holder;
};

// The first of `flag_names` that gflags' registry holds, else the first
// name of `schemas` that protobuf's generated pool holds: a schema file's
// name, the full name of one of its top-level messages, enums, services or
// extensions, or the number of one of its extensions (at any depth) on the
// message it extends. These are the names gflags and protobuf refuse to
// register twice. Uses only gflags and protobuf, nothing of this library
// that static initialisation makes, so it can run before that.
RegisteredName FindRegisteredName(
    const std::vector<std::string>& flag_names,
    const google::protobuf::FileDescriptorSet& schemas);

// Makes this copy refuse every session with a text that names `registered`
// (which must not be empty): "sbtinit2: this copy of the library cannot
// run: <what> is registered already in this process, by <holder>." (", by
// <holder>" only when it is known), cut for the host as session texts are. Called at most once, while the
// library is being loaded, before any entry point can run.
void RefuseSessions(const RegisteredName& registered);

// The text every session of this copy is refused with; null when the copy
// runs sessions. Valid while the library is loaded.
const char* SessionRefusal();

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_COPY_REFUSAL_H_
