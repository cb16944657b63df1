/*
 * Validates names before they are sent to the storage service. ValidatePathInView splits a
 * relative path on "/" and applies the shared component rule to each part. ValidateNameComponent
 * and ValidateFinishedName run that check first and then add their own refusals. ValidateMountPath
 * parses the separate "host:/path" form with its own component rule. Each check keeps no state,
 * and each refusal is a kInvalid Error whose text names the rule that was broken.
 */
#include "plugins/sbt/storage_names.h"

#include <cstddef>

#include "open_util/base/string_util.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Takes an unsigned char so that bytes 0x80 and above, such as UTF-8 multibyte parts, never count
// as control bytes; only bytes below 0x20 and 0x7f do.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(const std::string& text) {
  for (const unsigned char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

// Builds every component and mount-path refusal in the form Invalid <what> "<name>": <reason>,
// with the name quoted unescaped; the tests match on the "Invalid piece name" prefix and on the
// reason.
Error Refuse(const std::string& what, const std::string& name,
             const std::string& reason) {
  return Error(ErrorProto::kInvalid,
               "Invalid " + what + " \"" + name + "\": " + reason);
}

// The component rules shared by every check; `name` holds no "/" here.
// Empty when acceptable, else the reason.
std::string ComponentProblem(const std::string& component) {
  if (component.empty()) return "empty path component";
  if (component == "." || component == "..") {
    return "path component \"" + component + "\" is not allowed";
  }
  return std::string();
}

}  // namespace

// Control bytes and a leading "/" are checked on the whole string before splitting, so their
// reasons win: "/abs" reports the leading "/", not an empty first component.
Error ValidatePathInView(const std::string& path, const std::string& what) {
  if (path.empty()) return Refuse(what, path, "the name is empty");
  if (HasControl(path)) {
    return Refuse(what, path, "the name holds a control character");
  }
  if (path[0] == '/') {
    return Refuse(what, path, "the name must be relative (leading \"/\")");
  }
  // For "a/" the first pass takes "a" and sets start to 2; the second pass finds no slash and
  // takes the empty tail, which ComponentProblem refuses.
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string component =
        path.substr(start, slash == std::string::npos ? std::string::npos
                                                      : slash - start);
    const std::string problem = ComponentProblem(component);
    if (!problem.empty()) return Refuse(what, path, problem);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Error();
}

Error ValidateNameComponent(const std::string& name, const std::string& what) {
  // The path rules run first, so a bad name gets their reason; only a name that passes them is
  // then refused for holding "/", as "a/b/piece" is.
  Error error = ValidatePathInView(name, what);
  if (error.Ok() && name.find('/') != std::string::npos) {
    error = Refuse(what, name, "the name must be a single component");
  }
  return error;
}

Error ValidateFinishedName(const std::string& path, const std::string& what) {
  const Error checked = ValidatePathInView(path, what);
  if (!checked.Ok()) return checked;
  // Components are compared exactly, so ".sbt_claimsx" and "x.sbt_claims" pass; this test runs
  // before the temporary-form test, so a claim name inside the claims folder reports the folder.
  for (const std::string& component : Split(path, "/")) {
    if (component == kClaimFolderName) {
      return Error(ErrorProto::kInvalid,
                   "File " + path + " lies in the folder of claims " +
                       kClaimFolderName + ", not a finished file's place");
    }
  }
  if (IsTempFileName(path)) {
    return Error(ErrorProto::kInvalid,
                 "File " + path +
                     " has the form of a temporary file name, not of a "
                     "finished file");
  }
  // Measures only the last component: "dir/" plus 235 bytes has size 239 and its slash at 3, so
  // last = 239 - 3 - 1 = 235, which is above 234 and is refused.
  const size_t slash = path.rfind('/');
  const size_t last = slash == std::string::npos ? path.size()
                                                 : path.size() - slash - 1;
  if (last > kMaxFinishedNameBytes) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("File name of %zu bytes is too long: a finished "
                              "file's name holds at most %zu, so that its "
                              "temporary and claim names fit",
                              last, kMaxFinishedNameBytes));
  }
  return Error();
}

Error ValidateMountPath(const std::string& mount_path) {
  static const char kWhat[] = "mount path";
  // The control check covers the host too, because it runs on the whole string before the colon is
  // found.
  if (HasControl(mount_path)) {
    return Refuse(kWhat, mount_path, "the path holds a control character");
  }
  const size_t colon = mount_path.find(':');
  // Requires exactly one colon: "/view" fails the first find, and "host:/view:extra" fails the
  // second.
  if (colon == std::string::npos ||
      mount_path.find(':', colon + 1) != std::string::npos) {
    return Refuse(kWhat, mount_path,
                  "expected the form host:/view[/dir...]");
  }
  if (colon == 0) return Refuse(kWhat, mount_path, "the host is empty");
  // For "host:" the path after the colon is empty, so it fails the absolute test below.
  const std::string path = mount_path.substr(colon + 1);
  if (path.empty() || path[0] != '/') {
    return Refuse(kWhat, mount_path, "the path after \":\" must be absolute");
  }
  // Only "." and ".." are refused here; empty components from "//" or a trailing "/" pass, unlike
  // in ValidatePathInView.
  for (const std::string& component : Split(path, "/")) {
    if (component == "." || component == "..") {
      return Refuse(kWhat, mount_path,
                    "path component \"" + component + "\" is not allowed");
    }
  }
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
