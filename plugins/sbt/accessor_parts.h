// AccessorParts: what one view accessor (remote_bridge_storage.h) is made
// of, over its transport and its single-worker event driver: the
// RetryingStub every storage call of the accessor goes through, the units
// its operations delegate to (the view's namespace and listing, the calls
// under the view's claims and its folders of claims, the write and read
// pipelines, the toucher of files open under temporary names), and the
// state they share (the muter of the block completions, the count of
// deduplicating writers still chunking, the writers alive). It builds them
// in the order they need one another and releases them in the one order
// that is safe (see the destructor); the accessor only delegates.
//
// Threads: made and destroyed on the accessor's caller thread, never on
// the accessor's event-driver worker; each unit states its own rules.

#ifndef PLUGINS_SBT_ACCESSOR_PARTS_H_
#define PLUGINS_SBT_ACCESSOR_PARTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/dedup_range_writer.h"
#include "plugins/sbt/file_reader.h"
#include "plugins/sbt/file_writer.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/stub_interface.h"
#include "plugins/sbt/temp_file_toucher.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class AccessorParts {
 public:
  // What the parts are built from besides the transport and its driver.
  struct Settings {
    // The storage-service address (IP text), shown in retry lines.
    std::string vip;
    // The accessor, shown as the owner in retry lines ("this: <owner>").
    const void* owner = nullptr;
    // The view's mount path ("host:/view[/dir...]"), already validated.
    std::string mount_path;
    // Files are written under temporary names (temp_file_names.h).
    bool write_to_tmp_file = false;
    // The deadline of one send: the connection options'
    // client_timeout_msecs (negative: the transport's default).
    int32_t send_deadline_msecs = -1;
    // The transport is SunRPC (storage_connection.h, UsesSunRpc).
    bool sunrpc = false;
    // The accessor's settings; every unit takes its copy.
    StorageOptions options;
  };

  // Builds the retrying stub over `transport` (whose callbacks run on
  // `ed`'s worker) and the units over it, the namespace at
  // settings.mount_path.
  // REQUIRES: `ed` and `transport` are not null.
  AccessorParts(std::shared_ptr<thread::EventDriver> ed,
                StubInterface::Ptr transport, const Settings& settings);

  // Mutes every completion and re-send of the parts and waits for those
  // running on other threads; releases the units (the retrying stub before
  // the units its completions call into); lets the deduplicating writers
  // still running stop and waits for them, so that the last references to
  // the transport and the driver go on this thread; then releases the
  // transport before the driver it delivers onto. The wait for the writers
  // lasts as long as a call given up takes to end (the storage calls'
  // policy: SettleMsecs, or WaitMsecs when shorter). Writers still alive
  // then wait for a completion their transport may never deliver (a gRPC
  // connection whose work was stranded): the transport and the driver are
  // kept instead, and a later AccessorParts releases them, on its own
  // caller's thread, once those writers are gone (ReleaseKeptForWriters).
  // REQUIRES: not called on `ed`'s worker.
  ~AccessorParts();

  AccessorParts(const AccessorParts&) = delete;
  AccessorParts& operator=(const AccessorParts&) = delete;

  // Each returns the part it names, owned here and valid while the parts
  // live.
  const std::shared_ptr<thread::EventDriver>& ed() const { return ed_; }
  const StubInterface::Ptr& transport() const { return transport_; }
  ViewNamespace* view_namespace() const { return namespace_.get(); }
  ViewListing* listing() const { return listing_.get(); }
  FileWriter* writer() const { return writer_.get(); }
  FileReader* reader() const { return reader_.get(); }
  TempFileToucher* toucher() const { return toucher_.get(); }
  // What the claims of the view work with (name_claim.h).
  ClaimView claim_view() {
    return ClaimView{claim_calls_.get(), &claim_folders_};
  }
  const std::shared_ptr<int32_t>& outstanding_chunking_count() const {
    return outstanding_chunking_count_;
  }
  const std::shared_ptr<DedupRangeWriter::LiveWriters>& live_writers() const {
    return live_writers_;
  }

  // The transports (with their drivers) that destroyed parts kept because
  // writers of theirs were still alive, and not yet released.
  static int KeptForWriters();
  // Releases, on the calling thread, each transport (then its driver) that
  // this process kept and no writer holds any more; what a process forked
  // since finds kept is never released there, as it has none of their
  // threads. Every AccessorParts made calls it first.
  // REQUIRES: not called on an event-driver worker of kept parts.
  static void ReleaseKeptForWriters();

 private:
  // One worker: completions and re-sends of the accessor run on it.
  std::shared_ptr<thread::EventDriver> ed_;
  // Delivers onto ed_.
  StubInterface::Ptr transport_;
  // Deduplicating block writers still chunking; shared with the writers,
  // changed atomically.
  const std::shared_ptr<int32_t> outstanding_chunking_count_ =
      std::make_shared<int32_t>(0);
  // Wraps the block completions the write pipeline hands out and the
  // toucher's checks.
  thread::CallbackMuter callback_muter_;
  // The deduplicating block writers alive now. They hold the transport and
  // the event driver; the destructor waits until none is left before it
  // releases them, so that no writer drops the last reference on the
  // driver's own worker.
  const std::shared_ptr<DedupRangeWriter::LiveWriters> live_writers_ =
      std::make_shared<DedupRangeWriter::LiveWriters>();
  // How long the destructor waits for them.
  int64_t writers_wait_msecs_ = 0;
  // Every storage call goes through it (retry rules, trace lines); the
  // destructor releases it, muting it, before the writers are waited for.
  std::unique_ptr<RetryingStub> calls_;
  std::unique_ptr<ViewNamespace> namespace_;
  std::unique_ptr<ViewListing> listing_;
  // The calls made under this view's claims, and its folders of claims.
  std::unique_ptr<ClaimCalls> claim_calls_;
  ClaimFolders claim_folders_;
  std::unique_ptr<FileWriter> writer_;
  std::unique_ptr<FileReader> reader_;
  std::unique_ptr<TempFileToucher> toucher_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_ACCESSOR_PARTS_H_
