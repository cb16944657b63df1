// The reader of the library's own files (configuration and certificate
// files), whose paths come from outside, and the certificate-file parser.
// Callable from any thread.

#ifndef PLUGINS_SBT_LIBRARY_FILES_H_
#define PLUGINS_SBT_LIBRARY_FILES_H_

#include <cstdint>
#include <string>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/sbt_certificate.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Appends the whole regular file at `path` (symbolic links followed) to
// *zcbuf. Anything else (a directory, FIFO, device or socket) is refused
// without being read: before the open, and again on the opened descriptor
// in case the path was replaced in between; the open itself never blocks.
// Every failure is logged at ERROR level and returned:
//   kIOError    "Checking path exists for path <path> failed with error:
//               <reason>" (the path's status cannot be queried)
//   kNotFound   "<file_kind> <path> does not exist"
//   kReadError  "Failed to open file <path> with error: <reason>",
//               "Failed to stat file <path> with error: <reason>",
//               "Failed to read from file <path> with error: <reason>"; the
//               last also for a path that is not a regular file, with the
//               reason "Is a directory" or "Not a regular file", for a file
//               of more than kMaxLibraryFileBytes, with the reason "File
//               too large (more than <n> bytes)", and, with
//               `require_content`, for a file that reads empty, with the
//               reason "File is empty"
// The file is read to its end, whatever size fstat reports (files of /proc
// report 0). Paths and texts in the log line have their control characters
// escaped. *zcbuf may hold part of the file after a failed read.
Error ReadRegularFile(const std::string& file_kind, const std::string& path,
                      ZeroCopyBuffer* zcbuf, bool require_content = false);

// The largest configuration or certificate file the library reads: 1 MiB.
// The path comes from outside (the parameter string may set it); the file
// is held whole in memory.
constexpr int64_t kMaxLibraryFileBytes = 1 << 20;

// Reads the certificate file at `path` (one SbtCertificateProto record in
// protobuf text format) with ReadRegularFile and parses it into *proto,
// which the parse clears first. True only when the whole file was read and
// parsed and it holds at least one `connection_config_vec` entry (its users
// read the first); false when the file cannot be read or reads empty
// (ReadRegularFile then logs why; the not-found text starts "Certificate
// file"), does not parse
// (an unknown field name, say) or holds no entry, and *proto may then hold a
// partial record. On failure `why` (when given) receives the cause in one
// line: ReadRegularFile's text (of a read that failed once the file was
// found, only its reason, e.g. "File is empty"), where the parser first
// stopped as ParseTextProto gives it ("<line>:<column>: <reason>[ in
// <field>]", never the text read, which may be key text), or "no
// connection_config_vec entry". The storage accessor reports the failure.
bool ReadSbtCertificateProto(SbtCertificateProto* proto,
                             const std::string& path,
                             std::string* why = nullptr);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_LIBRARY_FILES_H_
