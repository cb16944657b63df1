#include "plugins/sbt/view_listing.h"

#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/calls_in_flight.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::ddw_portal::stub::LookupFileHandleArg;
using bridge::ddw_portal::stub::LookupFileHandleResult;
using bridge::ddw_portal::stub::ReadDirArg;
using bridge::ddw_portal::stub::ReadDirResult;

namespace {

// What the lookups of one FindFiles share with it: the batch and what the
// answers tell. A completion may come after FindFiles stopped waiting for
// it, so all of it lives as long as the last of them, never in the
// caller's frame.
struct LookupsInFlight {
  LookupsInFlight(RetryingStub* stub, int32_t limit,
                  int64_t send_deadline_usecs)
      : batch(stub, limit, send_deadline_usecs) {}

  CallsInFlight batch;
  std::mutex mu;
  // The positions of the names found.
  std::vector<size_t> found ABSL_GUARDED_BY(mu);
  // A name was answered other than found.
  bool missing ABSL_GUARDED_BY(mu) = false;
  // The first failure other than kNotFound.
  Error failure ABSL_GUARDED_BY(mu);
};

}  // namespace

Error ViewListing::ReadDir(
    const BridgeFileHandle& handle, const int64_t* cookie, int32_t max_entries,
    bool read_metadata,
    std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
    int64_t* new_cookie, bool* has_more_entries) {
  if (handle.lookup_result == nullptr || read_dir_entries == nullptr ||
      new_cookie == nullptr || has_more_entries == nullptr) {
    return Error(ErrorProto::kInvalid,
                 "ReadDir: not an open directory or no place for the page");
  }
  auto arg = std::make_shared<ReadDirArg>();
  arg->set_file_handle(handle.lookup_result->file_handle());
  if (cookie != nullptr) arg->set_cookie(*cookie);
  arg->set_max_entries(max_entries);
  arg->set_read_metadata(read_metadata);
  *new_cookie = -1;
  *has_more_entries = false;

  // The page lands in storage the completion shares, and reaches the
  // caller's locations only once it arrived in time.
  struct Page {
    std::vector<std::shared_ptr<ReadDirEntry>> entries;
    int64_t cookie = -1;
    bool has_more = false;
  };
  auto page = std::make_shared<Page>();
  const Error result = names_->Call<Page>(
      *names_->calls(),
      [&](RetryingStub& view, StubInterface::Callback<Page> done) {
        // The page is stored before the caller is released; a failure
        // leaves it as it was.
        view.ReadDir(std::move(arg),
                     [page, done = std::move(done)](
                         Error error, std::shared_ptr<ReadDirResult> answer) {
                       if (error.Ok() && answer != nullptr) {
                         for (const ReadDirEntry& entry : answer->entry_vec()) {
                           page->entries.push_back(
                               std::make_shared<ReadDirEntry>(entry));
                         }
                         page->has_more = answer->has_cookie();
                         if (answer->has_cookie())
                           page->cookie = answer->cookie();
                       }
                       done(std::move(error), page);
                     });
      },
      nullptr);
  if (result.Ok()) {
    read_dir_entries->insert(read_dir_entries->end(), page->entries.begin(),
                             page->entries.end());
    *new_cookie = page->cookie;
    *has_more_entries = page->has_more;
  }
  return result;
}

Error ViewListing::FindFiles(const char* const* file_names,
                             std::vector<int32_t>* catalog_vec,
                             bool* has_missing,
                             const DataViewLookup* in_data_view) {
  const size_t count = CountNames(file_names);
  if (count == 0) return Error();
  if (catalog_vec == nullptr) {
    return Error(ErrorProto::kInvalid, "FindFiles: no place for the marks");
  }
  // Sized before the first lookup: completions write into the vector while
  // later names are still being sent, so it must never move.
  if (catalog_vec->size() < count) catalog_vec->resize(count, 0);
  std::vector<int32_t>& marks = *catalog_vec;

  // The first failure other than "missing"; names go on after it.
  Error first_failure;
  const auto note_failure = [&first_failure](const Error& failure) {
    if (first_failure.Ok()) first_failure = failure;
  };
  const auto note_missing = [has_missing]() {
    if (has_missing != nullptr) *has_missing = true;
  };

  if (in_data_view != nullptr) {
    for (size_t i = 0; i < count; ++i) {
      if (marks[i] != 0) continue;
      const std::string name = file_names[i];
      // A catalog file under a temporary name belongs to a backup still
      // open: no piece yet.
      if (names_->write_to_tmp_file() && !NotAFinishedFile(name).Ok()) {
        note_missing();
        continue;
      }
      FileHandle::Ptr catalog_file;
      const Error looked_up =
          names_->LookupFileHandle(name, false, &catalog_file);
      if (!looked_up.Ok()) {
        note_missing();
        if (looked_up.type() != ErrorProto::kNotFound) note_failure(looked_up);
        continue;
      }
      bool missing_in_data_view = false;
      const Error found_in_data_view =
          (*in_data_view)(name, &missing_in_data_view);
      if (found_in_data_view.Ok()) {
        marks[i] = 1;
      } else if (missing_in_data_view) {
        marks[i] = -1;
      } else {
        // No record yet (an empty catalog file) is not final: another view
        // may hold the piece. Any other failure is reported.
        note_missing();
        if (found_in_data_view.type() != ErrorProto::kNotFound) {
          note_failure(found_in_data_view);
        }
      }
    }
    return first_failure;
  }

  int32_t limit = 0;
  Error checked = OutstandingCallsLimit(names_->options(), &limit);
  if (!checked.Ok()) return checked;
  const auto calls = std::make_shared<LookupsInFlight>(
      names_->calls(), limit, /*send_deadline_usecs=*/0);
  for (size_t i = 0; i < count; ++i) {
    if (marks[i] != 0) continue;
    const std::string name = file_names[i];
    checked = ValidatePathInView(name, "file name");
    if (!checked.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("%s", checked.error_msg().c_str());
      note_missing();
      note_failure(checked);
      continue;
    }
    // The library's working names (temporary files, claims) are no
    // finished files: never found.
    const Error working_name = NotAFinishedFile(name);
    if (names_->write_to_tmp_file() && !working_name.Ok()) {
      SBT_ACCESSOR_TRACE_INFO("file not found: %s, error: %s", name.c_str(),
                              working_name.ToString().c_str());
      note_missing();
      continue;
    }
    if (!calls->batch.Take()) break;
    auto arg = std::make_shared<LookupFileHandleArg>();
    arg->set_path_in_view(name);
    arg->set_nfs_mount_path(names_->mount_path());
    calls->batch.Stub().LookupFileHandle(
        std::move(arg),
        [calls, i, name](Error error, std::shared_ptr<LookupFileHandleResult>) {
          if (error.Ok()) {
            SBT_ACCESSOR_TRACE_INFO("Found file: %s", name.c_str());
          } else {
            SBT_ACCESSOR_TRACE_INFO("file not found: %s, error: %s",
                                    name.c_str(), error.ToString().c_str());
          }
          {
            std::lock_guard<std::mutex> lock(calls->mu);
            if (error.Ok()) {
              calls->found.push_back(i);
            } else {
              calls->missing = true;
              if (error.type() != ErrorProto::kNotFound &&
                  calls->failure.Ok()) {
                calls->failure = std::move(error);
              }
            }
          }
          calls->batch.Return();
        });
  }
  const Error timed_out = calls->batch.Finish();
  // Names still unanswered stay unmarked: missing, as far as the caller
  // knows.
  if (!timed_out.Ok()) {
    note_missing();
    note_failure(timed_out);
  }
  std::lock_guard<std::mutex> lock(calls->mu);
  for (const size_t i : calls->found) marks[i] = 1;
  if (calls->missing) note_missing();
  if (!calls->failure.Ok()) note_failure(calls->failure);
  return first_failure;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
