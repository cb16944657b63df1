#include "plugins/sbt/final_naming.h"

#include <memory>
#include <string>

#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/name_claim.h"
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
  std::string final_path;  // the final name, relative to the mount path
};

// What a failed rename turned out to be.
enum class RenameOutcome {
  kDone,        // carried out: the name holds the file
  kCannotLand,  // not carried out, and no copy of it can be any more
  kMayLand,     // not known: a copy of it may still be carried out
};

// Settles a rename of the temporary file that failed: a rename whose reply
// was lost, or that the service carries out after the close gave up on it,
// moves the temporary file, so removing that file first decides the race.
// The removal is sent again while no answer comes and the claim's send
// window lasts: the answer settles the rename's outcome, and until it comes
// the claim must stay.
RenameOutcome SettleRename(ViewNamespace* names, const BridgeFileHandle& handle,
                           const ClosePaths& paths,
                           const StubCallOptions& options) {
  bool unanswered = false;
  const Error removed = names->RemoveEntityUntilAnswered(
      paths.dir, paths.temp_name, /*max_sends=*/0, &unanswered, options);
  if (removed.Ok()) {
    SBT_ACCESSOR_TRACE_INFO(
        "Removed the temporary file %s: its rename was not carried out",
        handle.file_path.c_str());
    return RenameOutcome::kCannotLand;
  }
  if (removed.type() != ErrorProto::kNotFound) {
    SBT_ACCESSOR_TRACE_ERROR(
        "Unable to tell whether %s was renamed: the removal of the temporary "
        "file failed, error: %s",
        handle.file_path.c_str(), removed.ToString().c_str());
    return RenameOutcome::kMayLand;
  }
  // Gone: renamed, or removed by an earlier send of this removal whose
  // answer was lost. The size tells: under the claim no other backup can
  // have put a file under the name. A handle would not (a service may
  // derive handles from paths, which the rename changed).
  FileHandle::Ptr found;
  uint64_t size = 0;
  const int64_t written = handle.write_state().offset();
  if (!names->LookupPath(paths.final_path, false, &found,
                         WriteMode::kDedupAllowed, options)
           .Ok() ||
      !names->FileSize(*AsBridgeFileHandle(found), &size, options).Ok() ||
      size != static_cast<uint64_t>(written)) {
    SBT_ACCESSOR_TRACE_ERROR(
        "The temporary file %s is gone, but %s was not found holding its "
        "%ld bytes",
        handle.file_path.c_str(), paths.final_path.c_str(), written);
    return RenameOutcome::kCannotLand;
  }
  SBT_ACCESSOR_TRACE_INFO(
      "Renamed file: %s to %s, found done after a failed rename: the name "
      "holds the file's %ld bytes",
      handle.file_path.c_str(), paths.final_path.c_str(), written);
  return RenameOutcome::kDone;
}

Error Failed(const BridgeFileHandle& handle, const Error& error) {
  SBT_ACCESSOR_TRACE_ERROR("Error in renaming file: %s, error: %s",
                           handle.file_path.c_str(), error.ToString().c_str());
  return error;
}

}  // namespace

Error NameUnderClaim(ViewNamespace* names, const BridgeFileHandle& handle,
                     NameClaim* claim) {
  const StubCallOptions& options = claim->call_options();
  ClosePaths paths;
  paths.final_path = GetFileName(handle.file_path);
  paths.dir = claim->dir_on_service();
  paths.temp_name = handle.file_path.substr(handle.file_path.rfind('/') + 1);
  paths.final_name = GetFileName(paths.temp_name);

  // 2. A backup of the name that opened after this one may have closed
  // before it: a rename would replace that finished piece.
  Error error = names->CheckFinalNameIsFree(paths.final_path, options);
  if (!error.Ok()) return Failed(handle, error);

  // 3. The rename.
  error = names->RenameInDirectory(paths.dir, paths.temp_name,
                                   paths.final_name, options);
  if (error.Ok()) return error;
  switch (SettleRename(names, handle, paths, options)) {
    case RenameOutcome::kDone:
      return Error();
    case RenameOutcome::kCannotLand:
      break;
    case RenameOutcome::kMayLand:
      claim->Keep("the rename of " + handle.file_path);
      break;
  }
  return Failed(handle, error);
}

Error GiveFinalName(ViewNamespace* names, ViewListing* listing,
                    const BridgeFileHandle& handle) {
  // 1. The claim: of the closes and removals of one name, only the holder
  // goes on.
  std::unique_ptr<NameClaim> claim;
  Error error = NameClaim::Take(names, listing, GetFileName(handle.file_path),
                                &claim);
  if (error.type() == ErrorProto::kExists) {
    return Failed(handle,
                  Error(ErrorProto::kExists,
                        "File " + GetFileName(handle.file_path) +
                            " already exists"));
  }
  if (!error.Ok()) return Failed(handle, error);
  // 2 and 3.
  error = NameUnderClaim(names, handle, claim.get());
  // 4. Every call under the claim was answered unless the rename's outcome
  // is unknown (then the claim is kept).
  claim->Release();
  return error;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
