// The descriptors and reflection of the library's protobuf messages,
// built ahead of their first use.
//
// protobuf builds a .proto file's descriptors, and the reflection of its
// messages, the first time one of them is needed: a message's one-line
// text in a trace line, an enum value's name in an error's text, a text-
// format file. Memory the system refuses there (a limit on the process's
// address space reached mid-session) leaves protobuf's descriptor tables
// half built, and a later use of them crashes the process. Built while the
// memory can still be had, at the library's first sbtinit, they allocate
// nothing later.
//
// A server in the same process (the loopback service of the tests) builds
// them before its threads start: protobuf's own locks, behind which a
// first use builds them, are invisible to the thread checker, and a call
// served while a session builds them would look like a race.

#ifndef PLUGINS_BASE_MESSAGE_DESCRIPTORS_H_
#define PLUGINS_BASE_MESSAGE_DESCRIPTORS_H_

namespace talvenor {
namespace plugins {

// Builds the descriptors of every .proto file of the library (its package,
// `talvenor` and those nested in it) and the reflection of each of their
// messages; the files of the host's own, or of another library in its
// process, are left as they are. True when all were built; false
// when the system refused memory for them (those not built are built on
// first use, as protobuf does by itself). Thread-safe; later calls find
// them built, and change nothing.
bool BuildAllMessageDescriptors();

}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_BASE_MESSAGE_DESCRIPTORS_H_
