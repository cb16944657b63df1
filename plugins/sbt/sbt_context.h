// SbtCtx: the state of one SBT session from sbtinit2 to sbtend: what has
// been called, the backup piece that is open, the session's storage
// accessors and coordinator connector, the host's output lists and the last
// error for sbterror.
//
// The host owns the memory. sbtinit reports sizeof(SbtCtx); the host
// allocates a buffer of that size (zero-filled before first use) and hands
// it to every call of the session. The session start builds the context in
// it with ConstructInPlace and the session end destroys it with
// DestroyInPlace; the library never frees the buffer. The buffer's first
// byte is `is_init2_called`: a buffer whose first byte is 0 holds no
// context, which entry points test with IsInit2Called before they treat the
// buffer as one.
//
// A context belongs to one session and no lock guards its members. The
// coordinator connector reads nothing of it: the session hands it the
// database name and, at the end, the session's outcome.
//
// The statics are the process-wide state of the entry points.

#ifndef PLUGINS_SBT_SBT_CONTEXT_H_
#define PLUGINS_SBT_SBT_CONTEXT_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "open_util/base/block_copier.h"
#include "open_util/thread/spin_lock.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/session_flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The storage accessor of one view.
class RemoteBridgeStorage;
// The connector of one session's coordinator job.
class QuorvelConnector;

// Which kind of piece the session opened last and how far its data calls
// went. Whether the piece is still open is `file_handle`; a close keeps the
// kind (kBackup or kRestore) so that sbtwrite2 and sbtread2 name the right
// missing call.
enum class PieceState : unsigned char {
  kNone,         // no piece opened yet
  kBackup,       // sbtbackup ran last; no sbtwrite2 since its open
  kWriting,      // sbtwrite2 has written to the open backup piece
  kWriteFailed,  // an sbtwrite2 of the open backup piece failed (the
                 // context's write_failure tells why): the piece is
                 // incomplete, and its close fails and names nothing
  kRestore,      // sbtrestore ran last; no sbtread2 since its open
  kReading,      // sbtread2 has read from the open piece
  kReadFailed,   // a read of the open piece failed: its position is lost,
                 // so every later sbtread2 fails until sbtclose2
};

struct SbtCtx {
  // Sets every member to the initial value given below; cannot fail.
  SbtCtx() noexcept;

  // Destroys the members in reverse order, dropping this context's
  // references to the accessors, the connector and the open piece's handle
  // (each is destroyed only if this was its last holder). Does not free
  // `bfinfo_list` and closes nothing.
  ~SbtCtx();

  SbtCtx(const SbtCtx&) = delete;
  SbtCtx& operator=(const SbtCtx&) = delete;

  // Builds a context in the host's `buffer` of at least sizeof(SbtCtx)
  // bytes and returns it; null when `buffer` is null or not aligned to
  // alignof(SbtCtx). Whatever the buffer held is overwritten.
  static SbtCtx* ConstructInPlace(void* buffer);

  // Runs the destructor of the context in place, then clears the buffer's
  // first byte and the built marker and marks the buffer as ended, so that
  // the buffer reads as not initialised: a second session end, or any call
  // after it, is refused instead of working on a destroyed context.
  static void DestroyInPlace(SbtCtx* ctx);

  // The buffer's first byte: whether it holds a context built by sbtinit2.
  // Reads the byte only, so it is valid on a zero-filled buffer and on one
  // whose context DestroyInPlace destroyed.
  static bool IsInit2Called(const void* buffer);

  // sbtinit2 has built this context. Must stay the first member: the entry
  // points read it as the buffer's first byte.
  bool is_init2_called = false;
  // The last piece opened and its data calls.
  PieceState piece_state = PieceState::kNone;
  // The session has opened at least one piece for writing.
  bool has_backup_op = false;
  // Two bytes that mean something while the buffer holds no context (the
  // first byte is 0): they are read and written as raw bytes of the host's
  // buffer (UnbuiltByte), so they are valid in a zero-filled buffer and
  // after DestroyInPlace. The constructor sets both to 0; a built context
  // never uses them.
  //   unbuilt_state: 0 never built, kUnbuiltEnded once DestroyInPlace ran.
  //   unbuilt_error: which fixed refusal the last call on the unbuilt
  //   buffer stored (0: none), for sbterror.
  unsigned char unbuilt_state = 0;
  unsigned char unbuilt_error = 0;
  // The database id and name the host gave at sbtbackup.
  uint64_t db_id = 0;
  std::string db_name;
  // The open piece; null while none is open.
  FileHandle::PtrConst file_handle;
  // Name of the open piece.
  std::string file_name;
  // Why the first sbtwrite2 of the open backup piece that failed did (its
  // state is then kWriteFailed), for its close to name; empty otherwise.
  std::string write_failure;
  // Block size the host gave at sbtbackup or sbtrestore.
  int32_t block_size = 0;
  // Makes the copies sbtwrite2 takes of the host's blocks, in memory reused
  // once their writes are done; made for the block size of the piece being
  // written, kept for the next piece of the same size. Null until the first
  // sbtwrite2. A shared pointer, as every owning member here: a
  // std::unique_ptr member would make the record non-standard-layout under
  // clang with libstdc++.
  std::shared_ptr<BlockCopier> block_copier;
  // Copy number the host gave at sbtbackup.
  uint32_t copy_number = 0;
  // How the files of the session's backup pieces are written: kArchivedLog
  // for archived logs (no deduplication). Set from the session's settings
  // at sbtinit2; an sbtbackup whose object list gives the file type
  // replaces it, one without keeps it for this and later pieces.
  WriteMode piece_write_mode = WriteMode::kDedupAllowed;
  // Process and parent process ids at sbtinit2; a changed parent refuses
  // the session's calls.
  pid_t process_id = 0;
  pid_t parent_process_id = 0;
  // The list the last sbtinfo2 returned (calloc'ed); freed by the next
  // sbtinfo2 or by sbtend, never by the destructor.
  sbtbfinfo* bfinfo_list = nullptr;
  // The one-item output list of sbtinit2 (its type the end marker).
  sbtinit2_output init2_output = {0, nullptr};
  // The data view's storage accessor, if the session has one.
  std::shared_ptr<RemoteBridgeStorage> data_view_accessor;
  // One accessor per catalog view, in configuration order.
  std::vector<std::shared_ptr<RemoteBridgeStorage>> catalog_view_accessors;
  // The connector of the session's coordinator job; null while none runs
  // (a connector whose start failed is never kept).
  std::shared_ptr<QuorvelConnector> quorvel_connector;
  // Code and text of the last failure, for sbterror.
  uint64_t error_code = 0;
  std::string error_msg;

  // sbtinit2 completed: the session may run its calls. False after a
  // refused sbtinit2, whose context exists only to be ended.
  bool is_session_ready = false;
  // The session is counted among the process's live sessions (it has
  // applied its flags) and must leave that count at sbtend.
  bool counts_as_live_session = false;
  // The trace descriptor this session holds a reference on (-1: none).
  int trace_fd = -1;
  // The settings this session uses, copied from the process's flags while
  // no other session could change them.
  SbtSessionSettings settings;
  // The accessor the open piece was opened with (the data view's, or the
  // one a restore reads through); null while no piece is open.
  std::shared_ptr<RemoteBridgeStorage> file_accessor;
  // In catalog mode, the open backup piece's catalog file, which sbtbackup
  // made under a temporary name in the first catalog view and sbtclose2
  // fills and names with the piece; null otherwise.
  FileHandle::PtrConst catalog_file_handle;
  // kBuiltMagic while the context is built: a first byte that is not 0 in
  // a buffer the host did not zero-fill is not taken for a context.
  uint64_t built_magic = kBuiltMagic;

  // The open piece (or the last one) was opened for writing (sbtbackup)
  // rather than reading.
  bool is_backup_op() const {
    return piece_state == PieceState::kBackup ||
           piece_state == PieceState::kWriting ||
           piece_state == PieceState::kWriteFailed;
  }
  // No sbtwrite2 or sbtread2 has run since the last open.
  bool is_first_op() const {
    return piece_state == PieceState::kNone ||
           piece_state == PieceState::kBackup ||
           piece_state == PieceState::kRestore;
  }
  bool write_failed() const { return piece_state == PieceState::kWriteFailed; }
  bool read_failed() const { return piece_state == PieceState::kReadFailed; }

  static constexpr unsigned char kUnbuiltEnded = 1;
  static constexpr uint64_t kBuiltMagic = 0x5462764e53425443ULL;

  // True when `buffer` holds a context built by sbtinit2 and not destroyed.
  // Reads raw bytes only: valid on a zero-filled buffer, on a destroyed
  // context and on one whose host did not zero-fill it.
  static bool IsBuilt(const void* buffer);

  // The raw byte of the unbuilt-buffer member at `offset` (one of
  // offsetof(SbtCtx, unbuilt_state) and offsetof(SbtCtx, unbuilt_error)).
  static unsigned char* UnbuiltByte(void* buffer, size_t offset) {
    return static_cast<unsigned char*>(buffer) + offset;
  }

  // sbtinit has filled the library's function table and output list. Set
  // once, never cleared.
  static std::atomic<bool> is_initialized;
  // Held exclusively by sbtinit while it fills the table and the list, and
  // by the forking thread across fork() (let go in both processes).
  static thread::SpinLock sl;
  // Where the next search over a session's catalog views starts (taken
  // modulo their number). Shared by every session of the process, and
  // atomic since their searches read and move it at once. Each search
  // reads it once and asks every view once from there; concurrent
  // searches only change where the next one starts.
  static std::atomic<size_t> index;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SBT_CONTEXT_H_
