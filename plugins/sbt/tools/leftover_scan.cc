#include "plugins/sbt/tools/leftover_scan.h"

#include <time.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "open_util/base/monotonic_time.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_file_names.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// How deep the scan walks below a mount path: piece names may hold
// folders, and the library's own folders lie two deep.
constexpr int kMaxDepth = 32;
// Listings that may miss the probe before the present is not told.
constexpr int kProbeListings = 3;
// What the probes of the clean-up are named after (in a folder of claims,
// a probe of that name).
constexpr char kProbeBase[] = "sbt_cleanup";
// The 16 characters of a claim's name (GetClaimFileName).
constexpr char kClaimDigits[] = "0000000000000000";

using Entries = std::vector<ViewListing::TimedEntry>;

// The call deadline of a scan's calls: a send window from now.
int64_t ScanDeadline(RemoteBridgeStorage* view) {
  return MonotonicTime::NowUsecs() +
         view->options().claim_send_window_msecs * 1000;
}

// `dir` + "/" + `name`, `name` alone for the mount path itself.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// The folder of `path` ("." when it has none) and its last component.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "." : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The view's folder on the service ("/view[/dir...]").
std::string MountDirOnService(RemoteBridgeStorage* view) {
  const std::string& mount_path = view->GetMountPath();
  const size_t colon = mount_path.find(':');
  std::string dir =
      colon == std::string::npos ? mount_path : mount_path.substr(colon + 1);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The age from which each kind is safe, by the view's timings.
struct Ages {
  int64_t life_usecs;
  int64_t marker_usecs;
  int64_t temp_usecs;
};

Ages SafeAges(RemoteBridgeStorage* view) {
  const StorageOptions& options = view->options();
  Ages ages;
  ages.life_usecs = options.claim_life_usecs;
  ages.marker_usecs = 2 * options.claim_life_usecs;
  // An open backup's temporary file is changed at least every two touch
  // intervals (temp_file_toucher.h); its close names or removes it under
  // the name's claim, which the judge checks apart.
  ages.temp_usecs = std::max<int64_t>(
      options.claim_life_usecs,
      int64_t{2} * std::max(1, options.temp_file_touch_interval_msecs) * 1000);
  return ages;
}

// A claim of `view` whose change time is `changed_usecs` is live at the
// service's `present_usecs`.
bool ClaimIsLive(RemoteBridgeStorage* view, int64_t changed_usecs,
                 int64_t present_usecs) {
  return present_usecs - changed_usecs <= view->options().claim_life_usecs;
}

// Waits for an operation that completes on a view's worker with (Error, T).
template <typename T>
std::pair<Error, T> Await(
    const std::function<void(std::function<void(Error, T)>)>& start) {
  auto outcome = std::make_shared<std::promise<std::pair<Error, T>>>();
  std::future<std::pair<Error, T>> result = outcome->get_future();
  start([outcome](Error error, T value) {
    outcome->set_value(std::make_pair(std::move(error), std::move(value)));
  });
  return result.get();
}

// Whether `path` (relative to the mount path) has an entry, by a lookup:
// kNoError when it has, kNotFound when not, another failure otherwise.
Error LookUp(RemoteBridgeStorage* view, const std::string& path) {
  ClaimCalls* calls = view->claim_view().calls;
  return Await<std::string>([&](std::function<void(Error, std::string)> done) {
           calls->Lookup(path, ScanDeadline(view), nullptr, std::move(done));
         })
      .first;
}

// What the scan of one view found beside its leftovers: every file by its
// folder, with its listed entry, for the checks across folders.
struct ViewFiles {
  RemoteBridgeStorage* view = nullptr;
  int64_t present_usecs = 0;
  std::map<std::string, std::map<std::string, ViewListing::TimedEntry>> dirs;

  const ViewListing::TimedEntry* Find(const std::string& dir,
                                      const std::string& name) const {
    const auto folder = dirs.find(dir);
    if (folder == dirs.end()) return nullptr;
    const auto entry = folder->second.find(name);
    return entry == folder->second.end() ? nullptr : &entry->second;
  }

  // The change time of the claim of `name` in `dir` as listed; 0 none.
  int64_t ClaimChanged(const std::string& dir, const std::string& name) const {
    const ViewListing::TimedEntry* claim =
        Find(Join(dir, kClaimFolderName), GetClaimFileName(name));
    return claim == nullptr ? 0 : std::max<int64_t>(1, claim->changed_usecs);
  }
};

// Lists `dir` of the view into *files and its leftovers of the temporary
// form into *found, then the folders below it.
Error Walk(ViewFiles* files, const std::string& dir, int depth,
           std::vector<Leftover>* found) {
  Entries entries;
  Error error = ListDirectory(files->view, dir, &entries);
  if (!error.Ok()) return error;
  auto& listed = files->dirs[dir];
  std::vector<std::string> folders;
  for (ViewListing::TimedEntry& entry : entries) {
    if (entry.is_directory) {
      folders.push_back(entry.name);
    } else {
      Leftover leftover;
      if (TemporaryFormEntry(files->view, dir, entry.name, &leftover)) {
        leftover.changed_usecs = entry.changed_usecs;
        leftover.size = entry.size;
        found->push_back(std::move(leftover));
      }
    }
    listed.emplace(entry.name, std::move(entry));
  }
  if (depth >= kMaxDepth) return Error();
  for (const std::string& folder : folders) {
    error = Walk(files, Join(dir, folder), depth + 1, found);
    if (!error.Ok()) return error;
  }
  return Error();
}

// Scans one view: its present, then every folder.
Error ScanView(RemoteBridgeStorage* view, bool is_catalog, ViewFiles* files,
               std::vector<Leftover>* found) {
  files->view = view;
  Error error = ServicePresent(view, &files->present_usecs);
  if (!error.Ok()) return error;
  const size_t first = found->size();
  error = Walk(files, ".", 0, found);
  for (size_t i = first; i < found->size(); ++i) {
    Leftover& entry = (*found)[i];
    entry.in_catalog_view = is_catalog;
    JudgeTemporaryForm(view, files->present_usecs,
                       files->ClaimChanged(entry.claim_dir, entry.claim_name),
                       &entry);
  }
  return error;
}

// The catalog view names of `views` (the mount path's view).
std::vector<std::string> CatalogViewNames(const CleanupViews& views) {
  std::vector<std::string> names;
  for (RemoteBridgeStorage* view : views.catalog) {
    std::string dir = MountDirOnService(view);
    names.push_back(dir.empty() ? dir : dir.substr(1));
  }
  return names;
}

// Judges the finished file `name` at the root of the data view `files`
// against the catalog views; appends it to *found when it has no record.
void JudgeDataFile(const CleanupViews& views, const ViewFiles& files,
                   const std::vector<ViewFiles>& catalogs,
                   const std::string& unknown_catalog, const std::string& name,
                   std::vector<Leftover>* found) {
  RemoteBridgeStorage* const view = files.view;
  const ViewListing::TimedEntry* listed = files.Find(".", name);
  Leftover entry;
  entry.kind = LeftoverKind::kUnrecordedFile;
  entry.view = view;
  entry.path = name;
  entry.path_on_service = MountDirOnService(view) + "/" + name;
  entry.claim_dir = ".";
  entry.claim_name = name;
  entry.changed_usecs = listed->changed_usecs;
  entry.size = listed->size;
  entry.age_usecs = std::max<int64_t>(0, files.present_usecs - listed->changed_usecs);

  // A record of the name: the piece is catalogued, no leftover. The
  // listings may miss a record written meanwhile; a lookup tells.
  for (const ViewFiles& catalog : catalogs) {
    if (catalog.Find(".", name) != nullptr) return;
  }
  bool footprint = false;
  int64_t live_until = 0;
  std::string live;
  const auto note_claim = [&](const ViewFiles& in, const std::string& dir,
                              const std::string& what) {
    const int64_t changed = in.ClaimChanged(dir, name);
    if (changed == 0) return false;
    if (ClaimIsLive(in.view, changed, in.present_usecs)) {
      live = what;
      live_until = std::max(live_until,
                            changed + in.view->options().claim_life_usecs);
    }
    return true;
  };
  for (const ViewFiles& catalog : catalogs) {
    footprint = note_claim(catalog, ".", "its catalog file's claim") || footprint;
    const auto root = catalog.dirs.find(".");
    if (root == catalog.dirs.end()) continue;
    for (const auto& listed_entry : root->second) {
      if (IsTempFileName(listed_entry.first) &&
          GetFileName(listed_entry.first) == name) {
        footprint = true;
      }
    }
  }
  note_claim(files, ".", "its claim");
  for (const std::string& metadata_dir : views.metadata_dirs) {
    const auto databases = files.dirs.find(metadata_dir);
    if (databases == files.dirs.end()) continue;
    for (const auto& database : databases->second) {
      if (!database.second.is_directory) continue;
      const std::string folder = Join(metadata_dir, database.first);
      if (files.Find(folder, name) != nullptr) {
        entry.markers.push_back(Join(folder, name));
        footprint = true;
      }
      const auto marker_folder = files.dirs.find(folder);
      if (marker_folder != files.dirs.end()) {
        for (const auto& marker : marker_folder->second) {
          if (IsTempFileName(marker.first) && GetFileName(marker.first) == name) {
            footprint = true;
          }
        }
      }
      note_claim(files, folder, "its metadata marker's claim");
    }
  }

  if (!unknown_catalog.empty()) {
    entry.state = LeftoverState::kKept;
    entry.why = "the view is catalogued by the catalog view " +
                unknown_catalog +
                ", which the parameter text does not name: its records are "
                "not known";
  } else if (!footprint) {
    entry.state = LeftoverState::kKept;
    entry.why =
        "no catalog record names it, but no metadata marker, claim or "
        "temporary catalog file shows that a catalog-mode backup wrote it: "
        "it may be a piece of a session without a catalog view";
  } else if (!live.empty()) {
    entry.state = LeftoverState::kNotYet;
    entry.safe_from_usecs = live_until;
    entry.why = "no catalog record names it yet, but " + live +
                " is live: a close or removal of the name is at work, or a "
                "record may still land, until " +
                FormatServiceTime(live_until) + " (service clock)";
  } else {
    // Confirmed by lookups: a record or a claim the listings missed.
    for (size_t i = 0; i < views.catalog.size(); ++i) {
      const Error record = LookUp(views.catalog[i], name);
      if (record.Ok()) return;
      std::string doubt;
      if (record.type() != ErrorProto::kNotFound) {
        doubt = "whether a record names it cannot be told: " +
                record.ToString();
      } else {
        const Error claim = LookUp(
            views.catalog[i], Join(kClaimFolderName, GetClaimFileName(name)));
        if (claim.Ok() && catalogs[i].ClaimChanged(".", name) == 0) {
          doubt = "a close or removal of the name has claimed its catalog "
                  "file since the listing";
        } else if (!claim.Ok() && claim.type() != ErrorProto::kNotFound) {
          doubt = "whether a record may still name it cannot be told: " +
                  claim.ToString();
        }
      }
      if (!doubt.empty()) {
        entry.state = LeftoverState::kNotYet;
        entry.why = doubt;
        found->push_back(std::move(entry));
        return;
      }
    }
    entry.state = LeftoverState::kSafe;
    entry.why =
        "no catalog record names it, and no close or removal can still give "
        "it one (no live claim of the name)";
    if (!entry.markers.empty()) {
      entry.why += "; its metadata markers go with it:";
      for (const std::string& marker : entry.markers) {
        entry.why += " " + QuoteName(marker);
      }
    }
  }
  found->push_back(std::move(entry));
}

}  // namespace

const char* LeftoverKindName(LeftoverKind kind) {
  switch (kind) {
    case LeftoverKind::kClaim:
      return "claim";
    case LeftoverKind::kTakeoverMarker:
      return "takeover-marker";
    case LeftoverKind::kProbe:
      return "probe";
    case LeftoverKind::kTemporaryFile:
      return "temporary-file";
    case LeftoverKind::kUnrecordedFile:
      return "unrecorded-file";
  }
  return "unknown";
}

const char* LeftoverStateName(LeftoverState state) {
  switch (state) {
    case LeftoverState::kSafe:
      return "safe";
    case LeftoverState::kNotYet:
      return "not-yet";
    case LeftoverState::kIfEnded:
      return "if-ended";
    case LeftoverState::kKept:
      return "kept";
  }
  return "unknown";
}

std::string QuoteName(const std::string& text) {
  bool plain = true;
  for (const unsigned char c : text) {
    plain = plain && c >= 0x20 && c < 0x7f;
  }
  std::string quoted;
  if (plain) {
    quoted = "'";
    for (const char c : text) {
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
  }
  quoted = "$'";
  for (const unsigned char c : text) {
    if (c == '\'' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      quoted += static_cast<char>(c);
    } else {
      quoted += StringPrintf("\\x%02x", c);
    }
  }
  return quoted + "'";
}

std::string FormatServiceTime(int64_t usecs) {
  const time_t secs = static_cast<time_t>(usecs / 1000000);
  struct tm parts;
  if (gmtime_r(&secs, &parts) == nullptr) return "(unknown time)";
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string FormatAge(int64_t usecs) {
  const int64_t secs = std::max<int64_t>(0, usecs / 1000000);
  if (secs >= 3600) {
    return StringPrintf("%ldh%02ldm", static_cast<long>(secs / 3600),
                        static_cast<long>(secs % 3600 / 60));
  }
  if (secs >= 60) {
    return StringPrintf("%ldm%02lds", static_cast<long>(secs / 60),
                        static_cast<long>(secs % 60));
  }
  return StringPrintf("%lds", static_cast<long>(secs));
}

Error ListDirectory(RemoteBridgeStorage* view, const std::string& dir,
                    Entries* entries) {
  ClaimCalls* calls = view->claim_view().calls;
  std::pair<Error, Entries> listed =
      Await<Entries>([&](std::function<void(Error, Entries)> done) {
        calls->List(dir, ScanDeadline(view), nullptr, std::move(done));
      });
  entries->clear();
  for (ViewListing::TimedEntry& entry : listed.second) {
    if (entry.name == "." || entry.name == "..") continue;
    entries->push_back(std::move(entry));
  }
  if (!listed.first.Ok()) {
    return Error(listed.first.type(), "Unable to list " +
                                          MountDirOnService(view) + "/" + dir +
                                          ": " + listed.first.error_msg());
  }
  return Error();
}

Error ServicePresent(RemoteBridgeStorage* view, int64_t* present_usecs) {
  ViewNamespace* names = view->claim_view().calls->names();
  const std::string root = MountDirOnService(view);
  const std::string folder = root + "/" + kClaimFolderName;
  Error error = names->CreateExclusive(root, kClaimFolderName, true);
  if (!error.Ok()) return error;
  for (int listing = 0; listing < kProbeListings; ++listing) {
    const std::string probe = GetTempFileName(kProbeBase);
    error = names->CreateExclusive(folder, probe, false);
    if (error.type() == ErrorProto::kExists) continue;
    if (!error.Ok()) return error;
    Entries entries;
    error = ListDirectory(view, kClaimFolderName, &entries);
    // The probe goes whatever the listing showed: its name is this
    // process's alone, so a late removal takes nothing else.
    names->RemoveEntity(folder, probe);
    if (!error.Ok()) return error;
    for (const ViewListing::TimedEntry& entry : entries) {
      if (entry.name == probe && entry.changed_usecs > 0) {
        *present_usecs = entry.changed_usecs;
        return Error();
      }
    }
  }
  return Error(ErrorProto::kRetry,
               "The service's present cannot be told: the listings of " +
                   folder + " did not show the probe made there");
}

bool TemporaryFormEntry(RemoteBridgeStorage* view, const std::string& dir,
                        const std::string& name, Leftover* entry) {
  if (!IsTempFileName(name)) return false;
  std::string folder_dir;
  std::string folder;
  SplitPath(dir, &folder_dir, &folder);
  const bool in_claims = folder == kClaimFolderName;
  // The 16 characters between the name and ".tmp".
  const std::string digits = name.substr(name.size() - 20, 16);
  entry->view = view;
  entry->path = Join(dir, name);
  entry->path_on_service = MountDirOnService(view) + "/" + entry->path;
  entry->claim_dir = in_claims ? folder_dir : dir;
  entry->claim_name = GetFileName(name);
  if (!in_claims) {
    entry->kind = LeftoverKind::kTemporaryFile;
  } else if (digits == kClaimDigits) {
    entry->kind = LeftoverKind::kClaim;
  } else if (digits[0] >= '5' && digits[0] <= '9') {
    entry->kind = LeftoverKind::kTakeoverMarker;
  } else {
    entry->kind = LeftoverKind::kProbe;
  }
  return true;
}

void JudgeTemporaryForm(RemoteBridgeStorage* view, int64_t present_usecs,
                        int64_t claim_changed_usecs, Leftover* entry) {
  const Ages ages = SafeAges(view);
  entry->age_usecs = std::max<int64_t>(0, present_usecs - entry->changed_usecs);
  int64_t safe_age = ages.life_usecs;
  std::string old_enough;
  switch (entry->kind) {
    case LeftoverKind::kClaim:
      if (entry->age_usecs > ages.life_usecs) {
        entry->state = LeftoverState::kSafe;
        entry->why =
            "stale: no close or removal holds it, and no call made under it "
            "can still be carried out";
      } else {
        entry->state = LeftoverState::kNotYet;
        entry->safe_from_usecs = entry->changed_usecs + ages.life_usecs;
        entry->why = "live: a close or removal of the name holds it, or a "
                     "call made under it may still be carried out, until " +
                     FormatServiceTime(entry->safe_from_usecs) +
                     " (service clock)";
      }
      return;
    case LeftoverKind::kTakeoverMarker:
      safe_age = ages.marker_usecs;
      old_enough = "no takeover can still act on the claim it names";
      break;
    case LeftoverKind::kProbe:
      old_enough = "the close or removal that made it has ended";
      break;
    case LeftoverKind::kTemporaryFile:
      safe_age = ages.temp_usecs;
      old_enough =
          entry->size == 0
              ? "empty: it may be the file of a backup that has not written "
                "yet, however old; safe once no session that may have made "
                "it runs"
              : "not empty and unchanged that long: its backup ended or was "
                "killed, and no close can still give it its name";
      break;
    case LeftoverKind::kUnrecordedFile:
      return;
  }
  if (claim_changed_usecs != 0 &&
      ClaimIsLive(view, claim_changed_usecs, present_usecs)) {
    entry->state = LeftoverState::kNotYet;
    entry->safe_from_usecs =
        std::max(claim_changed_usecs + ages.life_usecs,
                 entry->changed_usecs + safe_age);
    entry->why = "the claim of its name is live: a close or removal of " +
                 entry->claim_name + " may still use it, until " +
                 FormatServiceTime(claim_changed_usecs + ages.life_usecs) +
                 " (service clock)";
    return;
  }
  if (entry->age_usecs <= safe_age) {
    entry->state = LeftoverState::kNotYet;
    entry->safe_from_usecs = entry->changed_usecs + safe_age;
    entry->why = "changed " + FormatAge(entry->age_usecs) +
                 " ago: safe once unchanged for more than " +
                 FormatAge(safe_age) + ", from " +
                 FormatServiceTime(entry->safe_from_usecs) +
                 " (service clock)";
    return;
  }
  entry->state = entry->kind == LeftoverKind::kTemporaryFile && entry->size == 0
                     ? LeftoverState::kIfEnded
                     : LeftoverState::kSafe;
  entry->why = "unchanged for more than " + FormatAge(safe_age) + "; " +
               old_enough;
}

Error ScanLeftovers(const CleanupViews& views, std::vector<Leftover>* found) {
  // The data views first, then the catalog views: a close names the data
  // file before the record, under the catalog file's claim, so a data file
  // listed before the catalog views shows its record or the claim.
  std::vector<ViewFiles> data(views.data.size());
  for (size_t i = 0; i < views.data.size(); ++i) {
    const Error error = ScanView(views.data[i], false, &data[i], found);
    if (!error.Ok()) return error;
  }
  std::vector<ViewFiles> catalogs(views.catalog.size());
  for (size_t i = 0; i < views.catalog.size(); ++i) {
    const Error error = ScanView(views.catalog[i], true, &catalogs[i], found);
    if (!error.Ok()) return error;
  }
  if (views.catalog.empty()) return Error();

  const std::vector<std::string> known = CatalogViewNames(views);
  for (const ViewFiles& files : data) {
    // A view no catalog-mode backup wrote into has no marker folder: its
    // pieces are catalogued nowhere, by design.
    const auto marker_folder = files.dirs.find(views.catalog_marker_dir);
    if (marker_folder == files.dirs.end()) continue;
    std::string unknown_catalog;
    for (const auto& named : marker_folder->second) {
      if (std::find(known.begin(), known.end(), named.first) == known.end()) {
        unknown_catalog = named.first;
      }
    }
    const auto root = files.dirs.find(".");
    if (root == files.dirs.end()) continue;
    for (const auto& listed : root->second) {
      const std::string& name = listed.first;
      if (listed.second.is_directory || IsTempFileName(name)) continue;
      if (!ValidateFinishedName(name, "file name").Ok()) continue;
      JudgeDataFile(views, files, catalogs, unknown_catalog, name, found);
    }
  }
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
