// ViewListing: the names of one storage view many at a time: one page of
// a directory's listing (ReadDir) and the search for many names
// (FindFiles), the latter with many lookups in flight. It works through the
// view's ViewNamespace (view_namespace.h): its mount path, options and
// calls. The operations behave as RemoteBridgeStorage's of the same name
// describe (remote_bridge_storage.h), which delegates to them.
//
// Threads and lifetime as ViewNamespace: used by the accessor's one calling
// thread at a time, never on its event-driver worker; the namespace must
// outlive it.

#ifndef PLUGINS_SBT_VIEW_LISTING_H_
#define PLUGINS_SBT_VIEW_LISTING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class ViewListing {
 public:
  using ReadDirEntry = bridge::ddw_portal::stub::ReadDirResult_Entry;
  // Whether the piece `name`, whose catalog record a catalog view holds,
  // exists in the data view the record names (see FindFiles); sets
  // *missing when that view answered that it is missing.
  using DataViewLookup =
      std::function<Error(const std::string& name, bool* missing)>;

  // One entry of a whole listing: its name, and its change time (ctime) by
  // the service's clock, in microseconds (0 when the service gave none).
  // The modification time is not used: a client can set it to any value
  // (a copy that kept its times, `touch -d`), while the service stamps the
  // change time itself, with its own clock, at every change.
  struct TimedEntry {
    std::string name;
    int64_t changed_usecs = 0;
    // The entry is a directory, by the type the service gave (a file when
    // it gave none).
    bool is_directory = false;
    // Its size in bytes as the service gave it; -1 when it gave none.
    int64_t size = -1;
  };

  explicit ViewListing(ViewNamespace* names) : names_(names) {}

  ViewListing(const ViewListing&) = delete;
  ViewListing& operator=(const ViewListing&) = delete;

  Error ReadDir(const BridgeFileHandle& handle, const int64_t* cookie,
                int32_t max_entries, bool read_metadata,
                std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
                int64_t* new_cookie, bool* has_more_entries);

  // The most entries a whole listing of one directory may hold
  // (ClaimCalls::List): a service whose pages go on beyond it is taken for
  // one whose pages never end.
  static constexpr size_t kMaxListedEntries = 1000000;

  // FindFiles of a data view when `in_data_view` is null; of a catalog
  // view, which looks each name up here and then through `in_data_view`,
  // otherwise.
  Error FindFiles(const char* const* file_names,
                  std::vector<int32_t>* catalog_vec, bool* has_missing,
                  const DataViewLookup* in_data_view);

 private:
  ViewNamespace* const names_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIEW_LISTING_H_
