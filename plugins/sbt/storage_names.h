// Checks for the names the library sends to the storage service.
//
// Names reach the service from outside the library: piece and database
// names come from the host, mount paths from the host's options and from
// catalog records read back from storage. The service resolves them as
// paths below a view, so a name must never step out of its directory or
// carry bytes that a path or a trace line does not expect. Every check is
// pure: no state, no logging, callable from any thread. A refused name gives
// kInvalid with a text that names the rule broken and quotes the name as
// it was given; whoever writes the text on a trace or log line escapes it
// there (EscapeControlCharacters, sbt_trace_log.h).

#ifndef PLUGINS_SBT_STORAGE_NAMES_H_
#define PLUGINS_SBT_STORAGE_NAMES_H_

#include <cstddef>
#include <string>

#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A path inside a view, relative to the accessor's mount path: one or more
// components separated by single "/". Refused: an empty path, a leading "/",
// an empty component (a trailing "/" or "//"), a component "." or "..",
// and any control character (bytes 0x00-0x1f and 0x7f). `what` names the
// name in the error text ("file name", "piece name", ...).
Error ValidatePathInView(const std::string& path, const std::string& what);

// A single name component, such as a database name or the last component
// of a path: everything ValidatePathInView refuses, and any "/" as well.
Error ValidateNameComponent(const std::string& name, const std::string& what);

// The folder, beside finished files, that holds the claims of their names
// (name_claim.h). No finished file has this name.
inline constexpr char kClaimFolderName[] = ".sbt_claims";

// The longest last component a finished file may have: its temporary and
// claim names add 21 characters, and the service takes names of at most
// 255 bytes.
inline constexpr size_t kMaxFinishedNameBytes = 255 - 21;

// A path that a finished file (a backup piece, its metadata marker, a
// catalog file) may have: everything ValidatePathInView refuses (with
// `what` naming it); a component that names the claims folder; and a last
// component of the temporary form (IsTempFileName: the library's temporary
// files, claims, takeover markers and probes) or longer than
// kMaxFinishedNameBytes. Every refusal is kInvalid. The one rule of what a
// finished name may be: the backups check it before they create anything,
// the closes before they name a file, the removals before they send.
Error ValidateFinishedName(const std::string& path, const std::string& what);

// A mount path "host:/view[/dir...]": exactly one ":", a non-empty host
// without control characters, and an absolute path after the ":" whose
// components are neither "." nor ".." and hold no control character. Empty
// components (doubled or trailing "/") are accepted: the service and the
// accessor's directory walk treat them as absent.
Error ValidateMountPath(const std::string& mount_path);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_NAMES_H_
