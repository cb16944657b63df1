#include "plugins/sbt/final_naming.h"

#include <string>

#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The places of one close, as the service names them.
struct ClosePaths {
  std::string dir;         // absolute directory of the file on the service
  std::string temp_name;   // the temporary name's last component
  std::string final_name;  // the final name's last component
  std::string claim_name;  // the claim's last component
  std::string final_path;  // the final name, relative to the mount path
};

// After a failed rename of the temporary file `handle` names to
// `final_path`: true when it was carried out all the same, as lookups and
// the size of the final name show.
bool RenameFoundDone(ViewNamespace* view, const BridgeFileHandle& handle,
                     const std::string& final_path) {
  // A rename whose reply was lost is sent again and then finds its source
  // gone. A handle proves nothing here (a service may derive handles from
  // paths, which the rename changed); the size does, since under the claim
  // no other backup can have put a file under the name.
  FileHandle::Ptr unused;
  if (view->LookupPath(handle.file_path, false, &unused).type() !=
      ErrorProto::kNotFound) {
    return false;
  }
  FileHandle::Ptr found;
  if (!view->LookupPath(final_path, false, &found).Ok()) return false;
  uint64_t size = 0;
  if (!view->FileSize(*AsBridgeFileHandle(found), &size).Ok()) return false;
  const int64_t written = handle.write_state().offset();
  if (size != static_cast<uint64_t>(written)) return false;
  SBT_ACCESSOR_TRACE_INFO(
      "Renamed file: %s to %s, found done after a failed rename: the name "
      "holds the file's %ld bytes",
      handle.file_path.c_str(), final_path.c_str(), written);
  return true;
}

// Step 4, and the end of every failure after step 1: the claim goes. Only
// a failure is traced; a claim left behind makes later closes of the name
// fail until the name's removal takes it.
void ReleaseClaim(ViewNamespace* view, const ClosePaths& paths) {
  const Error removed = view->RemoveEntity(paths.dir, paths.claim_name);
  if (!removed.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("Unable to remove the claim %s/%s, error: %s",
                             paths.dir.c_str(), paths.claim_name.c_str(),
                             removed.ToString().c_str());
  }
}

}  // namespace

Error GiveFinalName(ViewNamespace* view, const BridgeFileHandle& handle) {
  ClosePaths paths;
  if (!view->PlaceOnService(handle.file_path, &paths.dir, &paths.temp_name)) {
    SBT_ACCESSOR_TRACE_ERROR("Invalid mount_path param: %s",
                             view->mount_path().c_str());
    return Error(ErrorProto::kInvalid, "");
  }
  paths.final_path = GetFileName(handle.file_path);
  paths.final_name = GetFileName(paths.temp_name);
  paths.claim_name = GetClaimFileName(paths.final_name);
  const auto failed = [&handle](const Error& error) {
    SBT_ACCESSOR_TRACE_ERROR("Error in renaming file: %s, error: %s",
                             handle.file_path.c_str(),
                             error.ToString().c_str());
    return error;
  };

  // 1. The claim: of the closes of one name, only the one whose exclusive
  // create succeeds goes on.
  Error error = view->CreateExclusive(paths.dir, paths.claim_name,
                                      /*is_dir=*/false);
  if (error.type() == ErrorProto::kExists) {
    return failed(Error(ErrorProto::kExists,
                        "File " + paths.final_path + " already exists"));
  }
  if (!error.Ok()) return failed(error);

  // 2. A backup of the name that opened after this one may have closed
  // before it: a rename would replace that finished piece.
  error = view->CheckFinalNameIsFree(paths.final_path);
  if (!error.Ok()) {
    ReleaseClaim(view, paths);
    return failed(error);
  }

  // 3. The rename.
  error = view->RenameInDirectory(paths.dir, paths.temp_name,
                                  paths.final_name);
  if (!error.Ok() && !RenameFoundDone(view, handle, paths.final_path)) {
    // The close fails: the name, free under the claim, holds nothing or
    // (when the rename's outcome could not be told) this file, and none of
    // it may stay.
    view->RemoveLeftover(paths.final_path,
                         "file " + paths.final_path + " of " +
                             handle.file_path +
                             ", whose rename could not be told done");
    ReleaseClaim(view, paths);
    return failed(error);
  }

  // 4. Released: the name is taken by the piece now.
  ReleaseClaim(view, paths);
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
