#include "plugins/sbt/final_removal.h"

#include <algorithm>
#include <memory>
#include <string>

#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Removes the finished file `path` under its name's claim, as the header
// says. kNotFound when it does not exist.
Error RemoveFinishedFile(ViewNamespace* names, ViewListing* listing,
                         const std::string& path) {
  std::unique_ptr<NameClaim> claim;
  const Error claimed = NameClaim::TakeForPath(
      names, listing, path, NameClaim::Present::kProbe, &claim);
  if (!claimed.Ok()) return claimed;
  bool unanswered = false;
  const Error removed = names->RemoveEntityUntilAnswered(
      claim->dir_on_service(), path.substr(path.rfind('/') + 1),
      1 + std::max(0, names->options().num_rpc_retries), &unanswered);
  // A send without an answer may still remove what the name holds later:
  // the claim keeps every close of the name away until it is stale, when
  // that send has been carried out or never will be.
  if (unanswered) claim->Keep("a removal of " + path);
  return removed;
}

}  // namespace

Error RemoveFinishedFiles(ViewNamespace* names, ViewListing* listing,
                          const char* const* file_names) {
  const size_t count = CountNames(file_names);
  if (count == 0) return Error();
  std::string dir;
  std::string name;
  if (!names->PlaceOnService(file_names[0], &dir, &name)) {
    return names->NoPlaceOnService();
  }
  Error failure;
  Error refused;
  for (size_t i = 0; i < count; ++i) {
    const std::string path = file_names[i];
    Error checked = ValidatePathInView(path, "file name");
    // Claims, takeover markers and temporary files are the library's own
    // working files: removing one could let two closes of a name both
    // succeed, or undo a close under way.
    if (checked.Ok() && IsTempFileName(path)) {
      checked = Error(ErrorProto::kInvalid,
                      "File " + path +
                          " has the form of a temporary file name, not of a "
                          "finished file: it is not removed");
    }
    if (!checked.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("%s", checked.error_msg().c_str());
      refused = checked;
      continue;
    }
    const Error error = RemoveFinishedFile(names, listing, path);
    const std::string file_name = path.substr(path.rfind('/') + 1);
    if (error.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_INFO("Unable to find the file to delete: %s",
                              file_name.c_str());
    } else if (!error.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("Error in deleting file: %s, error: %s",
                               file_name.c_str(), error.ToString().c_str());
      failure = error;
    }
  }
  return failure.Ok() ? refused : failure;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
