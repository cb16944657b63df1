// LoopbackStorageService: the storage service
// talvenor.bridge.ddw_portal.stub.GRpcService over a local directory, for
// tests and demonstrations. It keeps every file of every view under one root
// directory, so a client can be run against a real peer on loopback.
//
// Contract:
// - Views. A view is a directory directly under the root. The service never
//   creates, removes or renames one on a client's request: entities whose
//   parent is "/" get kPermissionDenied. Views are made by the service's
//   owner (the fixture, a flag of the binary, or the coordinator's snapshot
//   views).
// - Paths. A mount path is "host:/view[/dir...]"; the host part (up to the
//   first ":") is ignored. LookupFileHandle resolves `path_in_view`
//   ("a/b/c", or "." for the mount directory itself) relative to the mount
//   path. The directory fields of CreateFile, CreateDirectory, RemoveFile,
//   Rename and CloneDirectory are absolute paths "/view[/...]" resolved from
//   the root, with or without one trailing "/". Entity and file names are
//   single components. An empty component, "." or ".." anywhere (other
//   than a whole `path_in_view` of "."), a name holding "/" or NUL, or a
//   path that is not of its form, is kInvalid; a name longer than 255 bytes
//   is kNameTooLong. Symbolic links are never followed: a path through one
//   is kInvalid. A missing view, directory or entry is kNonExistent.
// - Handles are opaque to clients; they name the entity by its path under
//   the root and are checked like every path when they come back. A handle
//   whose entity is gone is kNonExistent; one the service never issued is
//   kInvalid.
// - Lookup answers the handle, `use_dedup_chunks` as configured, and
//   `dedup_algo_params` only when the options set chunk sizes.
// - CreateFile / CreateDirectory. `create_type` 2 (exclusive): a new entity
//   records the verifier (under the root, so it outlives a restart of the
//   service on the same root), all or nothing: a create refused when the
//   verifier cannot be recorded (no space) leaves no entity; if the entity
//   exists with the same verifier and kind, the create succeeds again (a
//   re-sent create), otherwise kAlreadyExists. `create_type` 1 (guarded):
//   kAlreadyExists when it exists. 0 or absent (unchecked): an existing entity
//   of the same kind is success. Permission bits are `mode` & 0777, with owner
//   read and write (and search on directories) always kept so the service can
//   go on using the entity; `uid` and `gid` are ignored. The result carries the
//   new entity's handle.
// - Read returns exactly min(count, size - offset) bytes and sets `eof`
//   when that reaches the end of the file; a read at or past the end
//   succeeds with no bytes and `eof`. A negative offset or count, or a
//   count above the configured maximum (64 MiB by default), is kInvalid.
// - Plain Write (offset and data, no ranges) writes the data at the offset
//   (sparse beyond the end). A negative offset, or one past 1 TiB, is
//   kInvalid.
// - Deduplicated Write. Ranges must be in ascending order without overlap,
//   each with offset >= 0, chunk_len > 0, 0 < length and chunk_offset +
//   length <= chunk_len (length is `range_len` when set, else `chunk_len`),
//   and a 20-byte `sha1` unless `is_zero`; the lengths may sum to at most
//   the configured maximum (256 MiB by default). Otherwise kInvalid, and
//   nothing is written.
//   * Hashes first (no range has `has_data`, no data): zero ranges are
//     written as zeros, chunks the store holds are written from it, and the
//     reply lists every other range as missing, in ascending order, as two
//     parallel lists of equal length (offset; length). Zero ranges are never
//     missing.
//   * Data (every range has `has_data`): the data holds, range after range,
//     the whole `chunk_len` bytes of each non-zero range (zero ranges carry
//     none and are written as zeros); a size that does not match, or a chunk
//     whose SHA-1 differs from its `sha1`, is kInvalid and nothing is
//     written. Each chunk is written (bytes chunk_offset to chunk_offset +
//     length at the range's offset) and added to the store.
//   * Ranges with and without `has_data` mixed, or an offset given with
//     ranges, are kInvalid.
//   The chunk store is shared by every file of the service.
// - Counters: logical bytes are bytes placed into files by Writes (plain
//   data, zero ranges, chunks from the store and from data); physical bytes
//   are data bytes received in Writes; evicted chunks are chunks the store
//   dropped to stay within its capacity (they are missing when asked for
//   again).
// - ReadDir lists a directory's entries sorted by name bytewise, without
//   "." and "..". The cookie tells the position in that order and the
//   entry just before it: absent or 0 starts at the beginning; a reply
//   carries a cookie only when more entries remain. `max_entries` must be
//   > 0 (pages hold at most 10000 entries). A negative cookie, or one whose
//   entry before the position is no longer there (the directory changed
//   before it since the cookie was given), is kBadCookie: an entry is
//   never skipped, and the client lists again from the start. With
//   `read_metadata` each entry carries its kind, ctime, mtime (microseconds)
//   and size.
// - GetFileSize answers a regular file's size; SetFileSize truncates or
//   extends it (at most 1 TiB).
// - RemoveFile removes a file, a symbolic link (not followed) or an empty
//   directory; a missing name is kNonExistent, a non-empty directory
//   kNotEmpty.
// - Rename moves an entity, replacing an existing target as rename(2) does;
//   a replaced target's create verifier goes with it.
// - CloneDirectory copies the directory tree `src_dir_name` (directories and
//   regular files; symbolic links and other kinds are skipped) to a new
//   directory `target_dir_name` in `target_parent_dir_name`; an existing
//   target is kAlreadyExists, a target inside the source kInvalid. A copy
//   that fails half-way is left as far as it got.
// - Faults and the call record: every call goes through the FaultInjector
//   (fault_injector.h); the method keys are the method names. A rule's
//   `reply_bytes` make the handler answer OK and have the server's
//   ReplyBytesInterceptor (reply_bytes_interceptor.h) send those bytes as
//   the reply message, so a reply can be one that does not decode.
//
// gRPC calls are served asynchronously (gRPC's callback API): each call's
// body runs on the runner the owner gives (a bounded pool: holds, delays
// and file I/O block), which finishes the call; gRPC's own threads never
// block and no thread is made per call. The ProtoRPC front
// end (protorpc_front_end.h) runs the same bodies through ServeCall and
// BodyOf. A Read's messages come from a pool whose data buffers are used
// again by later reads, and its reply goes out with the data as it was
// read, without a copy into a serialized message. A Write's data stays in
// the memory its transport received it in (gRPC's slices, the SunRPC
// frame): the files are written from there, and the chunk store copies
// only the new chunks into memory of its own (chunk_store.h), so that the
// receive memory goes when the call ends.
//
// The service is thread-safe: calls run on many threads at once.
// Creates are serialised; other operations on different files run in
// parallel, and concurrent writes to one file land like concurrent pwrite.
// The server the service is registered with must be shut down and waited
// for, and the runner's work run out, before the service goes.

#ifndef TESTING_LOOPBACK_STORAGE_LOOPBACK_STORAGE_SERVICE_H_
#define TESTING_LOOPBACK_STORAGE_LOOPBACK_STORAGE_SERVICE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"
#include "grpcpp/support/byte_buffer.h"
#include "open_util/thread/closure_runner.h"
#include "testing/loopback_storage/chunk_store.h"
#include "testing/loopback_storage/fault_injector.h"
#include "testing/loopback_storage/file_write_locks.h"
#include "testing/loopback_storage/shared_bytes.h"
#include "testing/loopback_storage/storage_root.h"

namespace talvenor {
namespace loopback_storage {

struct StorageOptions {
  // Reported by every lookup.
  bool use_dedup_chunks = true;
  // When both are > 0, lookups carry them as dedup_algo_params; otherwise
  // the field is left out (the client's defaults apply).
  int32_t min_chunk_size = 0;
  int32_t max_chunk_size = 0;
  // Bytes of chunks the store keeps at most; by default a quarter of the
  // machine's memory (ChunkStore::DefaultCapacityBytes), so that a second
  // backup of a large piece still finds the first one's chunks.
  int64_t chunk_store_capacity_bytes = ChunkStore::DefaultCapacityBytes();
  // Largest `count` of a Read.
  int64_t max_read_bytes = int64_t{64} << 20;
  // Largest sum of range lengths of one deduplicated Write.
  int64_t max_dedup_write_bytes = int64_t{256} << 20;
};

// Byte counters of a service.
struct StorageStats {
  int64_t logical_bytes = 0;
  int64_t physical_bytes = 0;
  int64_t stored_chunks = 0;
  int64_t stored_chunk_bytes = 0;
  // Chunks the store dropped to stay within its capacity: a client that
  // sends one of them again sends its data again, through no fault of its
  // own.
  int64_t evicted_chunks = 0;
  int64_t evicted_chunk_bytes = 0;
  // The messages (with their data buffers) gRPC Reads have made so far;
  // later Reads use them again. Not in ToString.
  int64_t read_messages_made = 0;

  // "logical bytes written <n>, physical bytes received <n>, chunks stored
  // <n> (<n> bytes), chunks evicted <n> (<n> bytes)".
  std::string ToString() const;
};

// Messages of one gRPC Read, kept for later reads (the .cc).
class ReadMessagePool;

// gRPC's callback service, with Read and Write taking and answering raw
// bytes.
using StorageCallbackService =
    bridge::ddw_portal::stub::GRpcService::WithRawCallbackMethod_Read<
        bridge::ddw_portal::stub::GRpcService::WithRawCallbackMethod_Write<
            bridge::ddw_portal::stub::GRpcService::CallbackService>>;

class LoopbackStorageService final : public StorageCallbackService {
 public:
  // `root`, `faults` and `runner` must outlive the service. `runner` runs
  // the bodies of gRPC calls; a call waits while a rule holds or delays it,
  // keeping its worker.
  LoopbackStorageService(const StorageOptions& options, const StorageRoot* root,
                         FaultInjector* faults, thread::ClosureRunner* runner);
  ~LoopbackStorageService() override;

  StorageStats Stats() const;

  grpc::ServerUnaryReactor* LookupFileHandle(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::LookupFileHandleArg* arg,
      bridge::ddw_portal::stub::LookupFileHandleResult* result) override;
  grpc::ServerUnaryReactor* GetFileSize(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::GetFileSizeArg* arg,
      bridge::ddw_portal::stub::GetFileSizeResult* result) override;
  grpc::ServerUnaryReactor* SetFileSize(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::SetFileSizeArg* arg,
      bridge::ddw_portal::stub::SetFileSizeResult* result) override;
  // A ReadArg in, a ReadResult out, as bytes.
  grpc::ServerUnaryReactor* Read(grpc::CallbackServerContext* context,
                                 const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* reply) override;
  // A WriteArg in, a WriteResult out, as bytes; the data is not copied out
  // of the request (grpc_write_request.h).
  grpc::ServerUnaryReactor* Write(grpc::CallbackServerContext* context,
                                  const grpc::ByteBuffer* request,
                                  grpc::ByteBuffer* reply) override;
  grpc::ServerUnaryReactor* ReadDir(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::ReadDirArg* arg,
      bridge::ddw_portal::stub::ReadDirResult* result) override;
  grpc::ServerUnaryReactor* CloneDirectory(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::CloneDirectoryArg* arg,
      bridge::ddw_portal::stub::CloneDirectoryResult* result) override;
  grpc::ServerUnaryReactor* CreateFile(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::CreateFileOrDirArg* arg,
      bridge::ddw_portal::stub::CreateFileOrDirResult* result) override;
  grpc::ServerUnaryReactor* CreateDirectory(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::CreateFileOrDirArg* arg,
      bridge::ddw_portal::stub::CreateFileOrDirResult* result) override;
  grpc::ServerUnaryReactor* RemoveFile(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::RemoveFileArg* arg,
      bridge::ddw_portal::stub::RemoveFileResult* result) override;
  grpc::ServerUnaryReactor* Rename(
      grpc::CallbackServerContext* context,
      const bridge::ddw_portal::stub::RenameArg* arg,
      bridge::ddw_portal::stub::RenameResult* result) override;

  // The handle the service issues for the entity at `components` (below
  // the root).
  static std::string EncodeHandle(const PathComponents& components);

 private:
  FsStatus DoLookup(const bridge::ddw_portal::stub::LookupFileHandleArg& arg,
                    bridge::ddw_portal::stub::LookupFileHandleResult* result);
  FsStatus DoGetFileSize(const bridge::ddw_portal::stub::GetFileSizeArg& arg,
                         bridge::ddw_portal::stub::GetFileSizeResult* result);
  FsStatus DoSetFileSize(const bridge::ddw_portal::stub::SetFileSizeArg& arg);
  FsStatus DoRead(const bridge::ddw_portal::stub::ReadArg& arg,
                  const FaultRule& rule,
                  bridge::ddw_portal::stub::ReadResult* result);
  // `data` holds the Write's data (`arg`'s own `data` is not read): the
  // file is written from it, and the chunk store copies its new chunks.
  FsStatus DoWrite(const bridge::ddw_portal::stub::WriteArg& arg,
                   const SharedBytes::Ptr& data, const FaultRule& rule,
                   bridge::ddw_portal::stub::WriteResult* result);
  // The three kinds of Write into the open file `fd`, whose fstat is
  // `st`; the system calls that write hold the file's write lock.
  FsStatus DoPlainWrite(const bridge::ddw_portal::stub::WriteArg& arg,
                        const SharedBytes& data, int fd,
                        const struct stat& st);
  FsStatus DoHashesFirstWrite(const bridge::ddw_portal::stub::WriteArg& arg,
                              const FaultRule& rule, int fd,
                              const struct stat& st,
                              bridge::ddw_portal::stub::WriteResult* result);
  FsStatus DoDataWrite(const bridge::ddw_portal::stub::WriteArg& arg,
                       const SharedBytes::Ptr& data, int fd,
                       const struct stat& st);
  FsStatus DoReadDir(const bridge::ddw_portal::stub::ReadDirArg& arg,
                     bridge::ddw_portal::stub::ReadDirResult* result);
  FsStatus DoClone(const bridge::ddw_portal::stub::CloneDirectoryArg& arg,
                   bridge::ddw_portal::stub::CloneDirectoryResult* result);
  FsStatus DoCreate(const bridge::ddw_portal::stub::CreateFileOrDirArg& arg,
                    bool is_dir,
                    bridge::ddw_portal::stub::CreateFileOrDirResult* result);
  FsStatus DoRemove(const bridge::ddw_portal::stub::RemoveFileArg& arg);
  FsStatus DoRename(const bridge::ddw_portal::stub::RenameArg& arg);

  // Resolves a handle to its components.
  FsStatus DecodeHandle(const std::string& handle,
                        PathComponents* components) const;

  // The ProtoRPC front end serves the same calls through ServeCall and
  // BodyOf.
  friend class ProtoRpcFrontEnd;

  // The transport-neutral part of one call: counts it, fills `record` with
  // its method, number, request and rule, applies the rule's waits (giving
  // up when `cancelled` says so: then returns false), lets
  // `transport_fault` answer when the rule holds a fault of the calling
  // transport (it returns true then), else answers the rule's storage
  // error or runs `body`, whose failure becomes the result's error. Every
  // other field of `record` and recording it are the transport's.
  bool ServeCall(const char* method, const google::protobuf::Message& arg,
                 google::protobuf::Message* result,
                 const FaultInjector::CancelledTest& cancelled,
                 const std::function<bool(const FaultRule&)>& transport_fault,
                 const std::function<FsStatus(const FaultRule&)>& body,
                 CallRecord* record);

  // The service's operation for a call of `method` on `arg` into `result`
  // (messages of that method's types), as ServeCall's `body`. A Write's
  // data is `write_data` (null: none), which the transport took from the
  // request without a copy; `arg`'s own `data` is not read.
  std::function<FsStatus(const FaultRule&)> BodyOf(
      const std::string& method, const google::protobuf::Message& arg,
      SharedBytes::Ptr write_data, google::protobuf::Message* result);

  // ServeCall for a call BeginCall has numbered `call` and given `rule`.
  bool ServeBegunCall(
      const char* method, int64_t call, const FaultRule& rule,
      const google::protobuf::Message& arg, google::protobuf::Message* result,
      const FaultInjector::CancelledTest& cancelled,
      const std::function<bool(const FaultRule&)>& transport_fault,
      const std::function<FsStatus(const FaultRule&)>& body,
      CallRecord* record);

  // Starts one gRPC call: numbers it and queues it on the runner, where
  // ServeGrpc runs it and the call is finished with its status.
  grpc::ServerUnaryReactor* Serve(const char* method,
                                  grpc::CallbackServerContext* context,
                                  const google::protobuf::Message* arg,
                                  google::protobuf::Message* result);
  // Serves one gRPC call through ServeCall (the rule's `grpc_status` and
  // `reply_bytes` are gRPC's faults) and records it; a Write's data is
  // `write_data`, and the record counts its bytes.
  grpc::Status ServeGrpc(const char* method, int64_t call,
                         const FaultRule& rule,
                         grpc::CallbackServerContext* context,
                         const google::protobuf::Message& arg,
                         const SharedBytes::Ptr& write_data,
                         google::protobuf::Message* result);

  const StorageOptions options_;
  const StorageRoot* const root_;
  FaultInjector* const faults_;
  thread::ClosureRunner* const runner_;
  ChunkStore chunk_store_;
  // Writes into one file take turns (see FileWriteLocks).
  FileWriteLocks write_locks_;

  std::atomic<int64_t> logical_bytes_{0};
  std::atomic<int64_t> physical_bytes_{0};

  // Serialises creates and removals, and with them the verifier records
  // of exclusive creates the root keeps.
  std::mutex create_mu_;

  std::unique_ptr<ReadMessagePool> read_messages_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_LOOPBACK_STORAGE_SERVICE_H_
