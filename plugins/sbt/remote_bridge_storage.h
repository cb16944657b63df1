// RemoteBridgeStorage: the library's accessor of one view of the storage
// service. It holds the one service address it talks to, the view's mount
// path ("host:/view[/dir...]"), the transport (a StubInterface) with its TLS
// material, and a single-worker EventDriver on which every completion and
// every delayed re-send of the accessor runs. Every file operation of the
// library goes through an accessor; the session keeps one for its data
// view and one per catalog view.
//
// Threads. One accessor serves one thread at a time: its public operations
// are called by one session thread, one after the other, and sessions in
// different threads use different accessors. The blocking operations wait
// for their storage calls on that thread, so they must never be called on
// the accessor's own event-driver worker (from inside a completion), which
// would wait for itself, nor on any other worker of the thread runtime;
// builds with debug checks catch such a call (worker_mark.h). The mount path
// and the "mount path created" state are read and changed only by the calling
// thread, between operations.
//
// Storage calls. Every storage call goes through the accessor's
// RetryingStub (retrying_stub.h): a call whose answer has the type kRetry is
// sent again, the same request, after StorageOptions::resend_pause_msecs
// while re-sends are left; what the caller then receives is given there
// (StorageCallFailure). Completions and re-sends
// run on the accessor's event-driver worker. An operation that waits for one
// such call (lookups, creations, sizes, ReadDir) waits at most
// StorageCallWaitMsecs (every send's deadline, every pause, a margin) and
// then fails with kTimeout; an answer that comes later is dropped. The
// operations that keep several calls in flight bound each of their waits
// the same way: FindFiles as one call's wait, a read as
// the wait of the Read it needs next, a write or flush as the wait of one
// block (BlockWriteWaitMsecs in file_writer.h). An answer that comes after
// the wait ended lands in state the call shares with the operation, never
// in the caller's memory. The send's deadline is the connection options'
// client_timeout_msecs (negative: 60000 ms).
//
// Names. Names that reach the service from the host or from catalog
// records are checked first (storage_names.h): a refused name fails the
// operation with kInvalid before any call is sent.
//
// Lifetime. An accessor is created by CreateViewAccessor
// (view_accessor_factory.h) or CreateForVip and held
// through Ptr; the last holder destroys it. Destruction mutes the
// accessor's callbacks (a completion or re-send that starts afterwards does
// nothing, and a caller's callback is then never called) and waits for the
// ones running on other threads, then for its deduplicating block writers
// (which stop at their next step), then releases the transport before the
// event driver it delivers onto. The last reference must not be dropped on
// the accessor's own event-driver worker.
//
// Units. This class is the facade; its operations delegate to units with
// one job each, all built on the RetryingStub and the file handles
// (bridge_file_handle.h), which accessor_parts.h builds and releases:
//   storage_connection.h  address choice, TLS material, the transport;
//   view_namespace.h      lookups, creation, temporary names, removal of
//                         a temporary file;
//   view_listing.h        listing and the search for many names;
//   piece_names.h         a piece's names given or removed under their
//                         claims (name_claim.h, claim_calls.h);
//   final_removal.h       removals of many finished files in flight;
//   file_writer.h         the write pipeline (with dedup_range_writer.h);
//   temp_file_toucher.h   change times of the files open under temporary
//                         names, kept fresh on the service;
//   file_reader.h         the read pipeline (with read_ahead.h);
//   catalog_files.h       catalog records and the pieces they point to.

#ifndef PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_H_
#define PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/accessor_parts.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/dedup_range_writer.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/file_reader.h"
#include "plugins/sbt/file_writer.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/sbt_metadata.pb.h"
#include "plugins/sbt/storage_connection_options.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/stub_interface.h"
#include "plugins/sbt/temp_file_toucher.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RemoteBridgeStorage {
 public:
  typedef std::shared_ptr<RemoteBridgeStorage> Ptr;

  using LookupFileHandleArg = StubInterface::LookupFileHandleArg;
  using LookupFileHandleResult = StubInterface::LookupFileHandleResult;
  using ReadDirArg = StubInterface::ReadDirArg;
  using ReadDirResult = StubInterface::ReadDirResult;
  using ReadDirEntry = bridge::ddw_portal::stub::ReadDirResult_Entry;
  using CloneDirectoryArg = StubInterface::CloneDirectoryArg;
  using CloneDirectoryResult = StubInterface::CloneDirectoryResult;
  using RenameArg = StubInterface::RenameArg;
  using RenameResult = StubInterface::RenameResult;
  using GetFileSizeArg = StubInterface::GetFileSizeArg;
  using GetFileSizeResult = StubInterface::GetFileSizeResult;
  using RemoveFileArg = StubInterface::RemoveFileArg;
  using RemoveFileResult = StubInterface::RemoveFileResult;
  using CreateFileOrDirArg = StubInterface::CreateFileOrDirArg;
  using CreateFileOrDirResult = StubInterface::CreateFileOrDirResult;
  using ReadArg = StubInterface::ReadArg;
  using ReadResult = StubInterface::ReadResult;

  // Creates an accessor that talks to `remote_vip`, an address already
  // chosen and resolved (IP text without brackets), with the given TLS
  // material `tls`; used for the data view a catalog record names. A
  // mount path ValidateMountPath refuses fails with kInvalid. The transport
  // is the one MakeStub (storage_connection.h) builds from `tls` and
  // `options`. The accessor keeps `options` and hands them to the accessors
  // it makes. Returns null with *error filled in on failure.
  static Ptr CreateForVip(const std::string& remote_vip,
                          const std::string& mount_path, bool is_catalog,
                          const TlsMaterial& tls, bool write_to_tmp_file,
                          const StorageConnectionOptions& options,
                          Error* error);

  // See "Lifetime" above.
  ~RemoteBridgeStorage();

  RemoteBridgeStorage(const RemoteBridgeStorage&) = delete;
  RemoteBridgeStorage& operator=(const RemoteBridgeStorage&) = delete;

  const std::string& GetMountPath() const;
  void SetMountPath(const std::string& mount_path);
  const std::string& GetVip() const { return vip_; }
  // The TLS material; an empty cluster certificate means no TLS.
  const TlsMaterial& GetTlsMaterial() const { return tls_; }
  bool IsCatalogView() const { return is_catalog_view_; }
  // The settings the accessor works with (storage_options.h), taken from
  // the flags when it was made; the lookup re-sends as SetLookupRetries
  // last set them.
  const StorageOptions& options() const;
  // Sets the re-sends of the accessor's lookups from now on: the session
  // derives them once it knows how many catalog views it has, after it
  // made its accessors. Not while an operation of the accessor runs.
  void SetLookupRetries(int32_t retries);

  // Looks up `file_path_in_view` (relative to the mount path; checked with
  // ValidatePathInView) with --sbt_lookup_retries re-sends and, on success,
  // stores a new BridgeFileHandle for it in *file_handle: the looked-up
  // path, the service's answer, `is_temp_file`, as many write slots as
  // the options' max_pending_writes, and `write_mode` for the blocks
  // written through it. Returns kNoError, kInvalid for a
  // refused name or write settings out of range (nothing is sent), or the
  // lookup failure (the received type, "Error in LookupFileHandle: <text>");
  // *file_handle is untouched on failure. Blocks until answered.
  Error LookupFileHandle(std::string file_path_in_view, bool is_temp_file,
                         FileHandle::Ptr* file_handle,
                         WriteMode write_mode = WriteMode::kDedupAllowed);

  // ---- Write pipeline. A written file goes: OpenForWrite, any number of
  // WriteToFile, CloseFile(handle, false), then GetIOStats for its
  // statistics line; or, when it is given up, DiscardFile. Blocks of
  // --sbt_max_write_size bytes are cut from the caller's data and written
  // asynchronously, deduplicated (a DedupRangeWriter per block) or plain, with
  // at most the handle's write slots in flight; a block's failure becomes the
  // file's sticky error, reported by the next WriteToFile, by FlushFile and by
  // CloseFile. Called by one thread at a time per handle, never on the
  // accessor's event-driver worker.
  //
  // Temporary names. An accessor created with `write_to_tmp_file` (the
  // session's data view: backup pieces; its catalog views: catalog files)
  // writes each file under GetTempFileName(name) (temp_file_names.h) and
  // gives it its name only when CloseFile (or, for a piece of several names, the
  // change of its names, piece_names.h) has written all of it, so that a
  // file whose writing failed or stopped half way (the service or the host went down) never carries
  // the name of a finished file. Only the file gets a temporary name,
  // never the directories on its path. Each open takes a new temporary
  // name, so a temporary file left by an earlier failed attempt never
  // stands in the way of a new one; a temporary name another process made
  // in the same microsecond is met by the exclusive create, and the open
  // takes another. Names of the temporary form
  // (IsTempFileName) are not finished files: such an accessor refuses to
  // create them, never reports them found (FindFiles) and does not open
  // them for reading (kNotFound).
  //
  // Change times. While a file opened here under a temporary name is open
  // (from OpenForWrite until CloseFile has flushed it, HandOverForNaming,
  // or DiscardFile), the accessor keeps its change time on the service fresh
  // (temp_file_toucher.h): when none of its block writes has finished for
  // a while, it writes the file's first byte again, which changes none of
  // its bytes. A file whose first byte is not known yet (nothing handed to
  // it, none declared with DeclareFirstByte) stays as it is.

  // Creates `file_path_in_view` (checked with ValidatePathInView) below the
  // view directory, as a directory when `is_dir`, creating missing parent
  // directories first (an existing directory counts as created), then looks
  // it up and stores a new handle in *file_handle. An empty name, or a
  // mount path that does not split at ":" into two pieces, is kInvalid with
  // an empty message and sends nothing; a refused name is kInvalid. A file
  // that exists already is kExists; other failed creates kIOError; a failed
  // lookup its own error. Directories made before a failure stay. A file
  // that was created but could not be looked up is removed again (best
  // effort, traced): the create is exclusive, so it is this call's. A
  // create whose answers were lost counts as done when a repeat of it
  // shows the file to be this call's (ViewNamespace::CreateExclusive).
  // With temporary names: the name itself must be free (kExists when a
  // file or directory has it; another failure of that lookup is
  // returned), and a name of the temporary form is kInvalid.
  // The handle's blocks go as `write_mode` says: a session opens the files
  // of an archived-log piece with WriteMode::kArchivedLog, so that what one
  // session writes never depends on another's piece.
  Error OpenForWrite(std::string file_path_in_view,
                     FileHandle::Ptr* file_handle, bool is_dir,
                     WriteMode write_mode = WriteMode::kDedupAllowed);

  // Hands the caller's bytes to the file (shared, not copied). Returns the
  // sticky error, with *bytes_written -1 and nothing buffered, when a block
  // of the file has failed; kInvalid, likewise, for a `zcbuf` of more than
  // 2^31 - 1 bytes, or for the first bytes of a file when they do not begin
  // with the byte declared (DeclareFirstByte); else kNoError with
  // *bytes_written the size of `zcbuf`. Starts every whole block
  // buffered; may block while the handle's write slots are all in use, at
  // most as long as one block may take (BlockWriteWaitMsecs): when no slot
  // comes free by then, the file fails with kTimeout (its sticky error from
  // then on), returned with *bytes_written -1.
  Error WriteToFile(FileHandle::PtrConst file_handle, ZeroCopyBuffer::Ptr zcbuf,
                    int32_t* bytes_written);

  // Starts everything buffered (the last block may be short), waits until
  // no block write of the file is in flight, and returns the sticky error.
  // Each wait lasts at most as long as one block may take; the file then
  // fails with kTimeout.
  Error FlushFile(FileHandle::PtrConst file_handle);

  // FlushFile, normalised to Error(kNoError, "") on success.
  Error SyncFile(FileHandle::PtrConst file_handle);

  // Declares `byte` as the first byte of the file `file_handle` was opened
  // for writing with, before anything is handed to it, for a file whose
  // first byte is known before its bytes are: its change time is then kept
  // fresh from the start (see "Change times"). From then on a first
  // WriteToFile whose bytes begin otherwise is refused with kInvalid
  // (*bytes_written -1, nothing taken). kInvalid for a handle of another
  // kind, or once bytes were handed to the file.
  Error DeclareFirstByte(FileHandle::PtrConst file_handle, unsigned char byte);

  // Ends the use of a handle: a written one (`read_only` false) is synced
  // first and its sync error returned; otherwise the handle's sticky error
  // (kNoError for a read handle). A file created under a temporary name is
  // then given its final name as a piece of one name (PieceNames::Close,
  // piece_names.h): under a claim of the name, so a file of the name is
  // never replaced and of two closes of one name exactly one succeeds,
  // whatever call the service carries out late. kExists, and no rename,
  // when the name is claimed ("Claimed until ...") or taken ("File <name>
  // already exists"); the claim's other failures; or the rename's failure
  // ("Error in Rename, arg: ...") when it was not done, or its outcome
  // could not be told. A rename whose reply was lost after the service did it
  // counts as done when the temporary file is gone and the final name holds the
  // bytes written. On failure the file keeps its temporary name unless the
  // close removed it to settle the rename; a rename that could not be
  // settled may still give the name the file (see PieceNames::Holds).
  // `naming` (may be null) gets the whole outcome of the naming (nothing
  // when no naming was tried). The caller drops the handle.
  // REQUIRES: not on a worker of the thread runtime: the naming may wait
  // for a whole send window.
  Error CloseFile(FileHandle::PtrConst file_handle, bool read_only,
                  PieceNames::Outcome* naming = nullptr);

  // Gives up a written file: waits until no block write of it is in
  // flight (bytes still buffered are dropped, not sent), then removes the
  // file under the name it has on the service, its temporary name when it
  // was written under one and not renamed (then as DeleteFiles). Returns
  // the removal's result (a file already gone is no failure), or the
  // wait's kTimeout, without
  // removing anything, when block writes are still in flight after as
  // long as one block may take. The caller drops the handle.
  // REQUIRES: not on a worker of the thread runtime.
  Error DiscardFile(FileHandle::PtrConst file_handle);

  // Makes sure every directory of the mount path below the view exists,
  // creating the missing ones top down; returns at once once that has
  // succeeded. A view that does not exist is kInvalid "Non-existing view:
  // <view>"; a mount path of slashes only, or without "/", kInvalid
  // "Invalid mount_path: <path>"; other failures are returned unchanged.
  // The mount path is the requested one again when it returns.
  Error MaybeCreateSubdirs();

  // Whether the view exists: looks the mount path itself up (with
  // --sbt_lookup_retries re-sends), and once it has been found (here or by
  // MaybeCreateSubdirs) answers at once; makes nothing. kNoError when it
  // exists; kInvalid "Non-existing view: <view>" when the service answers
  // that it does not, <view> being the mount path after "host:" without the
  // slashes around it (a catalog view's name); the lookup's failure
  // otherwise. Blocks until answered.
  Error CheckViewExists();

  // Returns the file's transfer statistics text (FileWriter::GetIOStats);
  // "" for a null handle.
  std::string GetIOStats(FileHandle::PtrConst file_handle);

  // ==== Read pipeline, namespace operations and the data view ==========
  //
  // Names given to these operations are paths relative to the mount path
  // (storage_names.h); a refused name fails with kInvalid before any call is
  // sent. A setting named by its flag (--sbt_...) is the accessor's value
  // of it (options()); each operation refuses values out of range with
  // kInvalid. Only kNotFound means that a
  // file is missing; every other failure keeps its own type.

  // Opens `file_path_in_view` for reading: looks it up (--sbt_lookup_retries
  // re-sends), asks for its size (--sbt_num_rpc_retries re-sends) and, when
  // both succeeded, stores the new handle, positioned at offset 0 with the
  // size in its read state's file_size(), in *file_handle. Returns the lookup's
  // failure, the size call's failure ("Error in GetFileSize: <text>"), or
  // kIOError for a size the service reports beyond kMaxReadableFileSize;
  // *file_handle is untouched on failure. Blocks until answered.
  Error OpenForRead(std::string file_path_in_view,
                    FileHandle::Ptr* file_handle);

  // Copies the next `buf_size` bytes of the file (fewer only at its end) to
  // `buffer` and sets *bytes_read to their number; 0 with kNoError means
  // the handle's position is at the end of the file. Bytes come from the
  // handle's read-ahead, then from its read window (read_ahead.h), which
  // keeps Read calls of the read size in flight ahead of the reader, at most
  // --sbt_max_pending_reads, and hands their answers out in file order as
  // they come. Every answer must hold exactly the bytes its range has in the
  // file.
  //
  // On failure nothing is consumed: *bytes_read is 0 (when given), `buffer`
  // is not written, and the handle's position and read-ahead are as before
  // the call, so a later read goes on from the same place. Failures:
  // kInvalid for a handle that is not an open handle of this library, a
  // negative `buf_size`, a null `bytes_read`, a null `buffer` with a
  // `buf_size` above 0, or read settings out of range; kIOError for a failed
  // Read call ("Error in Read: <text>") or an answer of the wrong length,
  // when the read reaches that call's range; kTimeout "No answer from the
  // storage service within <n> ms ..." when an answer it needs has not
  // come within one Read call's wait (StorageCallWaitMsecs). Blocks until
  // the answers it needs have come; later calls stay in flight for the
  // next reads.
  Error ReadFile(FileHandle::PtrConst file_handle, void* buffer,
                 int32_t buf_size, int32_t* bytes_read);

  // Opens `file_name` for reading and stores its size in *size (untouched on
  // failure). Returns OpenForRead's result.
  Error GetFileSize(const std::string& file_name, int64_t* size);

  // Lists one page of the directory `file_handle` (a handle from a lookup):
  // from `*cookie`, or from the start when `cookie` is null, at most
  // `max_entries` entries, with their metadata when `read_metadata`. The
  // entries are appended to *read_dir_entries; *has_more_entries tells
  // whether the listing goes on and *new_cookie where (-1 and false before
  // the call is answered, and after a failure). --sbt_num_rpc_retries
  // re-sends. Failures: kInvalid for a handle of another kind or a null
  // output, kIOError "Error in ReadDir rpc: <text>" for a failed listing.
  Error ReadDir(FileHandle::PtrConst file_handle, const int64_t* cookie,
                int32_t max_entries, bool read_metadata,
                std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
                int64_t* new_cookie, bool* has_more_entries);

  // Looks for the files named by `file_names` (a null-terminated array; null
  // for none) and marks them in *catalog_vec, one entry per name by position
  // (the vector is extended with 0s to the number of names before any call
  // is sent): 1 found; -1 (catalog accessor) the catalog record exists but
  // the data view it names answered that the file is missing; 0 not found
  // here or not known. Entries that are not 0 are final: their names are
  // skipped. *has_missing (when not null) is set to true when a looked-up
  // name's entry stays 0.
  //
  // A data accessor looks the names up in its view, at most
  // --sbt_max_outstanding_find_files_calls at a time, each with
  // --sbt_num_rpc_retries re-sends. A catalog accessor looks each name up in
  // its view (--sbt_lookup_retries re-sends), reads the catalog record
  // (GetMetadata) and looks the file up in the data view the record names;
  // an empty catalog file (a backup in progress) leaves the entry 0.
  //
  // Returns kNoError when every name was answered found or missing
  // (kNotFound); otherwise the first other failure (a refused name, a
  // lookup that failed otherwise, a broken catalog record), after all names
  // were handled. A failure never marks a name -1. Blocks until done; a
  // data accessor's wait for a lookup in flight lasts at most one lookup's
  // wait (StorageCallWaitMsecs), after which it sends no more and returns
  // kTimeout "No answer from the storage service within <n> ms ...", the
  // names already answered marked.
  Error FindFiles(const char* const* file_names,
                  std::vector<int32_t>* catalog_vec,
                  bool* has_missing = nullptr);

  // Removes the finished files named by `file_names` (a null-terminated
  // array; null for none) from the view, up to
  // --sbt_max_outstanding_find_files_calls at once, each under its name's
  // claim (final_removal.h, piece_names.h): a name a close or removal is at
  // work on (or may still change) is not touched (kExists, "Claimed until
  // <time> UTC (service clock) by <claim>"), and a claim stays while a removal
  // sent under it may still be carried out, so that no removal sent now lands
  // on a file a later close gives the name. On a service without room for a
  // claim a name is removed by a single send without one. Names no
  // finished file may have (temporary files, claims, takeover markers, the
  // folder of claims) are refused (kInvalid). A missing file is no failure.
  // Returns kNoError, kInvalid for a mount path that is not "host:/path"
  // (nothing is removed), or the failure of the latest name in the list
  // that failed otherwise than kNotFound (a refused name: kInvalid; a
  // failed removal: its type, "Error in RemoveFile: <text>"; no answer:
  // kTimeout "No answer from the storage service within <n> ms ...").
  // `outcomes` (when given) receives each name's own outcome, as
  // RemoveFinishedFiles gives it (final_removal.h).
  // REQUIRES: not on a worker of the thread runtime: a removal may wait
  // for a whole send window.
  Error DeleteFiles(const char* const* file_names,
                    std::vector<Error>* outcomes = nullptr);

  // Stops keeping the change time of the file `file_handle` fresh (see
  // "Change times"): written whole and flushed, it is handed to a change of
  // a piece's names (piece_names.h), which gives it its name now or
  // removes it.
  void HandOverForNaming(const FileHandle::PtrConst& file_handle);

  // What the claims of this view work with (name_claim.h): a change of a
  // piece's names (piece_names.h) that spans views, a catalog-mode close
  // or removal, builds its names on it. Valid while the accessor lives.
  ClaimView claim_view() { return parts_->claim_view(); }

  // The accessor of the data view that `sbt_metadata_proto` names (a record
  // GetMetadata returned): created on first use with this accessor's address
  // and TLS material, and re-pointed to the record's mount path on every
  // later call, so every call returns the same accessor. A re-pointed
  // accessor walks its new mount path again when it creates directories.
  // Null, with *error filled in when given, when the record's mount path is
  // refused or the accessor cannot be created. Must not be called while an
  // operation of the returned accessor runs.
  Ptr GetDataAccessor(const SbtMetadataProto& sbt_metadata_proto,
                      Error* error = nullptr);

 private:
  friend class RemoteBridgeStorageTestPeer;

  // Builds the accessor's transport on its event driver, with the
  // accessor's options.
  using StubFactory = std::function<Error(
      const std::shared_ptr<thread::EventDriver>& ed,
      const StorageOptions& options, StubInterface::Ptr* stub)>;

  // Sets the fields; the parts are built by Create.
  RemoteBridgeStorage(const std::string& remote_vip, bool is_catalog,
                      const TlsMaterial& tls, bool write_to_tmp_file,
                      const StorageConnectionOptions& options);

  // Makes an accessor, its event driver (one worker), its transport, which
  // comes from `stub_factory`, and its parts (accessor_parts.h); null with
  // *error on failure, an event driver the system refuses (a descriptor or
  // the worker) included. CreateForVip passes the factory that chooses the
  // transport from the TLS material and `options`; tests pass their own.
  static Ptr Create(const std::string& remote_vip,
                    const std::string& mount_path, bool is_catalog,
                    const TlsMaterial& tls, bool write_to_tmp_file,
                    const StorageConnectionOptions& options,
                    const StubFactory& stub_factory, Error* error);

  // The storage-service address (IP text, no brackets).
  const std::string vip_;
  // The accessor serves a catalog view.
  const bool is_catalog_view_;
  // TLS material; a non-empty cluster certificate selects TLS.
  const TlsMaterial tls_;
  // Write files under a temporary name, renamed on close.
  const bool write_to_tmp_file_;
  // What the transport was built from; the data-view accessor of a catalog
  // accessor is built from the same.
  const StorageConnectionOptions connection_options_;
  // The pipelines' and the namespace's settings, read from the flags once
  // when the accessor is made; the parts take their copies.
  const StorageOptions storage_options_;
  // On a catalog accessor: the accessor of the data view the last catalog
  // record named.
  Ptr data_view_accessor_;
  // The event driver, the transport and the units the operations delegate
  // to; released first by the destructor.
  std::unique_ptr<AccessorParts> parts_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_H_
