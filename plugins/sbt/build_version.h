// The library's version and the build's identity, as sbtinit describes the
// library, a session's start writes to the trace ("Program version:
// <commit>\tlast commit time: <time>\tsoftware version: <version>") and
// the performance driver's --version prints them.
//
// kBuildVersion is the hash of the commit the build was made from and
// kBuildLastCommitTime that commit's time (ISO 8601, with its offset from
// UTC), stamped at every build (cmake/build_stamp.cmake writes their
// definitions from build_version.cc.in), so that the trace tells which
// build a session ran; both read "unknown" for a source that is not a git
// checkout.

#ifndef PLUGINS_SBT_BUILD_VERSION_H_
#define PLUGINS_SBT_BUILD_VERSION_H_

namespace talvenor {
namespace plugins {
namespace sbt {

inline constexpr char kSoftwareVersion[] = "1.0.0";
extern const char kBuildVersion[];
extern const char kBuildLastCommitTime[];

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_BUILD_VERSION_H_
