#include "plugins/sbt/sbt_lib_impl.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "open_util/base/string_util.h"
#include "plugins/sbt/build_version.h"
#include "plugins/sbt/coordinator_job.h"
#include "plugins/sbt/copy_refusal.h"
#include "plugins/base/message_descriptors.h"
#include "plugins/sbt/piece_operations.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/sbt_trace_file.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/session_error.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/session_setup.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The library's process-wide statics; filled by the first sbtinit, never
// freed.
sbt_mms_fptr function_pointer_vec;
sbtinit_output sbtinit_output_arr[6];
char lib_description[64];
unsigned long lib_version = 0x1000000;  // media manager 1.0.0.0
unsigned long api_version = 0x200;      // SBT API 2.0
unsigned long ctx_size_bytes = sizeof(SbtCtx);

// The session calls, for the checks and the fixed refusals.
enum SbtCall : int {
  kSbtInit2,
  kSbtBackup,
  kSbtWrite2,
  kSbtClose2,
  kSbtRestore,
  kSbtRead2,
  kSbtInfo2,
  kSbtRemove2,
  kSbtEnd,
  kNumSbtCalls,
};

const char* const kCallNames[kNumSbtCalls] = {
    "sbtinit2", "sbtbackup", "sbtwrite2",  "sbtclose2", "sbtrestore",
    "sbtread2", "sbtinfo2",  "sbtremove2", "sbtend",
};

// Why a call was refused on a buffer that holds no context.
enum UnbuiltKind : int {
  kNeverBuilt = 0,  // zero-filled (for sbtinit2: not suitably aligned)
  kEnded = 1,       // sbtend destroyed the context (for sbtinit2: a
                    // buffer that is not fresh)
};

// The fixed texts of refusals on unbuilt buffers. Id 0 means none; id
// 1 + 2 * call + kind names the text.
const std::vector<std::string>& UnbuiltTexts() {
  static const std::vector<std::string>* const texts = [] {
    auto* t = new std::vector<std::string>(1);
    for (int call = 0; call < kNumSbtCalls; ++call) {
      const std::string name = kCallNames[call];
      if (call == kSbtInit2) {
        t->push_back(StringPrintf(
            "sbtinit2: the context buffer is not aligned to %zu bytes.",
            alignof(SbtCtx)));
        t->push_back("sbtinit2: called more than once");
      } else {
        t->push_back(name + ": sbtinit2 was never called.");
        t->push_back(name + ": the session has already ended.");
      }
    }
    return t;
  }();
  return *texts;
}

unsigned char UnbuiltId(SbtCall call, UnbuiltKind kind) {
  return static_cast<unsigned char>(1 + 2 * call + kind);
}

UnbuiltKind KindOf(const void* buffer) {
  return *SbtCtx::UnbuiltByte(const_cast<void*>(buffer),
                              offsetof(SbtCtx, unbuilt_state)) ==
                 SbtCtx::kUnbuiltEnded
             ? kEnded
             : kNeverBuilt;
}

// Stores a fixed refusal in a buffer that holds no context; -1.
int RefuseUnbuilt(void* buffer, SbtCall call, UnbuiltKind kind,
                  const char* file, int line) {
  const unsigned char id = UnbuiltId(call, kind);
  SbtTraceLog(kSbtError, file, line, UnbuiltTexts()[id]);
  *SbtCtx::UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error)) = id;
  return -1;
}

// The checks every session call runs first. Returns the context, or null
// when the call must return -1 (what to report is then already stored):
//  - a null buffer stores nothing;
//  - a buffer that holds no context gets the fixed refusal of its kind;
//  - sbtwrite2 and sbtread2 refuse a session whose process has another
//    parent than at sbtinit2 (re-parented, or a fork's child) with
//    "<call>: parent process id changed.";
//  - every call refuses a context built by another process (this one is a
//    fork's child) with the same text: the context's accessors, their
//    threads and their gRPC state belong to that process and do not exist
//    here;
//  - `clears`: the stored error is cleared;
//  - a context whose sbtinit2 was refused has no accessor to work with:
//    "<call>: sbtinit2 failed, the session cannot be used.".
SbtCtx* CheckSession(void* buffer, SbtCall call, bool clears) {
  if (buffer == nullptr) return nullptr;
  if (!SbtCtx::IsBuilt(buffer)) {
    RefuseUnbuilt(buffer, call, KindOf(buffer), __FILE__, __LINE__);
    return nullptr;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  const std::string name = kCallNames[call];
  if ((call == kSbtWrite2 || call == kSbtRead2) &&
      getppid() != ctx->parent_process_id) {
    SBT_FAIL(ctx, name + ": parent process id changed.");
    return nullptr;
  }
  if (getpid() != ctx->process_id) {
    SBT_FAIL(ctx, name + ": parent process id changed.");
    return nullptr;
  }
  if (clears) ctx->error_code = 0;
  if (!ctx->is_session_ready) {
    SBT_FAIL(ctx, name + ": sbtinit2 failed, the session cannot be used.");
    return nullptr;
  }
  return ctx;
}

// sbtwrite2's checks and write. -1 after storing the failure.
int WriteToSession(void* buffer, void* buf) {
  SbtCtx* const ctx = CheckSession(buffer, kSbtWrite2, true);
  if (ctx == nullptr) return -1;
  if (!ctx->is_backup_op()) {
    return SBT_FAIL(ctx, "sbtwrite2: sbtbackup was never called.");
  }
  if (ctx->file_handle == nullptr) {
    return SBT_FAIL(ctx, "sbtwrite2: no backup file is open.");
  }
  if (buf == nullptr) {
    return SBT_FAIL(ctx, "sbtwrite2: input data buffer is null.");
  }
  return WriteBlock(ctx, buf);
}

// A refused sbtwrite2 fails the backup piece the session has open, whatever
// refused it (the parent process changed, a null buffer): the host goes on
// without that block. The piece keeps the text the host got, for its close
// to name; a failed write has noted its own cause already. A context that
// another process built (this one is a fork's child) is not touched.
void FailOpenBackupPiece(void* buffer) {
  if (buffer == nullptr || !SbtCtx::IsBuilt(buffer)) return;
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  if (getpid() != ctx->process_id || ctx->error_code == 0) return;
  std::string failure = ctx->error_msg;
  // A shortened text ends with a line feed.
  if (!failure.empty() && failure.back() == '\n') failure.pop_back();
  NoteFailedWrite(ctx, failure);
}

const char* OrNull(const char* text) {
  return text == nullptr ? "(null)" : text;
}

void FillFunctionTable() {
  memset(&function_pointer_vec, 0, sizeof(function_pointer_vec));
  function_pointer_vec.sbt_mms_fptr_sbtbackup = SbtBackupImpl;
  function_pointer_vec.sbt_mms_fptr_sbtclose2 = SbtClose2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtcommand = SbtCommandImpl;
  function_pointer_vec.sbt_mms_fptr_sbtend = SbtEndImpl;
  function_pointer_vec.sbt_mms_fptr_sbterror = SbtErrorImpl;
  function_pointer_vec.sbt_mms_fptr_sbtinfo2 = SbtInfo2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtinit2 = SbtInit2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtread2 = SbtRead2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtremove2 = SbtRemove2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtrestore = SbtRestoreImpl;
  function_pointer_vec.sbt_mms_fptr_sbtwrite2 = SbtWrite2Impl;
}

// The function table and sbtinit's output list.
void FillOutputList() {
  FillFunctionTable();
  snprintf(lib_description, sizeof(lib_description), "Talvenor Oracle MMS %s",
           kSoftwareVersion);
  sbtinit_output_arr[0] = {SBT_INITOUT_DESCRIPTION, lib_description};
  sbtinit_output_arr[1] = {SBT_INITOUT_MMS_VERSION, &lib_version};
  sbtinit_output_arr[2] = {SBT_INITOUT_API_VERSION, &api_version};
  sbtinit_output_arr[3] = {SBT_INITOUT_CTX_SIZE, &ctx_size_bytes};
  sbtinit_output_arr[4] = {SBT_INITOUT_FUNCTIONS, &function_pointer_vec};
  sbtinit_output_arr[5] = {SBT_INITOUT_END, nullptr};
}

// Whether this copy of the library refuses every session (copy_refusal.h).
// Such a copy ran none of its static initialisers: its calls check this
// before anything else and touch nothing but constant data.
bool CopyRefusesSessions() { return SessionRefusal() != nullptr; }

// sbtinit of a copy that refuses every session: the same list and table,
// filled once, without the session lock (which static initialisation
// makes) and without setting any flag (the flags belong to another copy or
// to the program).
int ListForRefusingCopy(bserc* se, sbtinit_output** initout) {
  if (se != nullptr) se->bsercerrno = 0;
  if (initout == nullptr) return -1;
  static std::once_flag filled;
  std::call_once(filled, FillOutputList);
  *initout = sbtinit_output_arr;
  return 0;
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

using talvenor::plugins::sbt::SbtCtx;
namespace sbt = talvenor::plugins::sbt;

int SbtInitImpl(bserc* se, sbtinit_input* /*initin*/,
                sbtinit_output** initout) {
  if (sbt::CopyRefusesSessions()) return sbt::ListForRefusingCopy(se, initout);
  // Thread pools made from now on leave the stack size to the system, and
  // the OpenSSL wrapper uses the OpenSSL linked into the library.
  sbt::SetSessionGflag("threadpool_set_stack_attr", "false");
  sbt::SetSessionGflag("libssl_path", "");
  sbt::SetSessionGflag("libssl_non_fips_path", "");
  if (se != nullptr) se->bsercerrno = 0;
  if (initout == nullptr) return -1;
  if (!SbtCtx::is_initialized.load(std::memory_order_acquire)) {
    SbtCtx::sl.ExclusiveAcquire();
    if (!SbtCtx::is_initialized.load(std::memory_order_acquire)) {
      sbt::FillOutputList();
      // Only fatal messages of the general log from now on; the SBT trace
      // log is not affected.
      sbt::SetSessionGflag("minloglevel", "3");
      // Built while memory can be had: a limit on the process's memory met
      // later must not find protobuf building them. Those the system refuses
      // now are built on first use.
      talvenor::plugins::BuildAllMessageDescriptors();
      SbtCtx::is_initialized.store(true, std::memory_order_release);
    }
    SbtCtx::sl.Release();
  }
  *initout = sbt::sbtinit_output_arr;
  return 0;
}

int SbtInit2Impl(void* buffer, unsigned long /*flags*/, sbtinit2_input* initin,
                 sbtinit2_output** initout) {
  // sbterror gives a refusing copy's reason for any buffer.
  if (buffer == nullptr || sbt::CopyRefusesSessions()) return -1;
  if (reinterpret_cast<uintptr_t>(buffer) % alignof(SbtCtx) != 0) {
    return sbt::RefuseUnbuilt(buffer, sbt::kSbtInit2, sbt::kNeverBuilt,
                              __FILE__, __LINE__);
  }
  if (SbtCtx::IsBuilt(buffer)) {
    SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
    if (getpid() != ctx->process_id) {
      return SBT_FAIL(ctx, "sbtinit2: parent process id changed.");
    }
    return SBT_FAIL(ctx, "sbtinit2: called more than once");
  }
  // A first byte that is not 0 without a context, or a buffer whose session
  // ended: not a fresh buffer.
  if (SbtCtx::IsInit2Called(buffer) || sbt::KindOf(buffer) == sbt::kEnded) {
    return sbt::RefuseUnbuilt(buffer, sbt::kSbtInit2, sbt::kEnded, __FILE__,
                              __LINE__);
  }

  SbtCtx* const ctx = SbtCtx::ConstructInPlace(buffer);
  ctx->is_init2_called = true;
  // At once, so that every later check of this session, sbtend's included,
  // compares with this process even after a refusal below.
  ctx->process_id = getpid();
  ctx->parent_process_id = getppid();
  ctx->error_code = 0;
  // Counted before it changes any flag, its trace descriptor included, so
  // that the last session's end puts back what the process had before.
  sbt::JoinSessionFlags();
  ctx->counts_as_live_session = true;
  const int result = sbt::SetUpSession(ctx, initin, initout);
  // The session holds a reference on the trace it writes to until its end,
  // also when it did not open that trace itself.
  if (ctx->trace_fd < 0) ctx->trace_fd = sbt::RetainCurrentTraceFile();
  return result;
}

int SbtBackupImpl(void* buffer, unsigned long /*flags*/, char* backup_file_name,
                  sbtobject* file_info, size_t block_size, size_t /*max_size*/,
                  unsigned int copy_number, unsigned int /*media_pool*/) {
  if (buffer == nullptr || sbt::CopyRefusesSessions()) return -1;
  SBT_TRACE_INFO("sbtbackup: file name:%s, write block size: %zu",
                 sbt::OrNull(backup_file_name), block_size);
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtBackup, true);
  if (ctx == nullptr) return -1;
  if (ctx->file_handle != nullptr) {
    return SBT_FAIL(ctx, "sbtbackup: a backup file is already open.");
  }
  if (backup_file_name == nullptr) {
    return SBT_FAIL(ctx, "sbtbackup: the backup file name is null.");
  }
  if (file_info == nullptr) {
    return SBT_FAIL(ctx, "sbtbackup: the object list is null.");
  }
  return sbt::BackupPiece(ctx, backup_file_name, file_info, block_size,
                          copy_number);
}

int SbtWrite2Impl(void* buffer, unsigned long /*flags*/, void* buf) {
  if (sbt::CopyRefusesSessions()) return -1;
  const int result = sbt::WriteToSession(buffer, buf);
  if (result != 0) sbt::FailOpenBackupPiece(buffer);
  return result;
}

int SbtClose2Impl(void* buffer, unsigned long /*flags*/) {
  if (buffer == nullptr || sbt::CopyRefusesSessions()) return -1;
  SBT_TRACE_INFO("sbtclose2: closing file");
  // Does not clear: an earlier failure of the session stays stored.
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtClose2, false);
  if (ctx == nullptr) return -1;
  if (ctx->file_handle == nullptr) {
    return SBT_FAIL(ctx, "sbtclose2: no file is open.");
  }
  return sbt::ClosePiece(ctx);
}

int SbtRestoreImpl(void* buffer, unsigned long /*flags*/,
                   char* backup_file_name, size_t block_size) {
  if (buffer == nullptr || sbt::CopyRefusesSessions()) return -1;
  SBT_TRACE_INFO("sbtrestore: restoring file %s, block_size: %zu",
                 sbt::OrNull(backup_file_name), block_size);
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtRestore, true);
  if (ctx == nullptr) return -1;
  if (ctx->file_handle != nullptr) {
    return SBT_FAIL(ctx, "sbtrestore: a file is already open.");
  }
  if (backup_file_name == nullptr) {
    return SBT_FAIL(ctx, "sbtrestore: the backup file name is null.");
  }
  return sbt::RestorePiece(ctx, backup_file_name, block_size);
}

int SbtRead2Impl(void* buffer, unsigned long /*flags*/, void* buf) {
  if (sbt::CopyRefusesSessions()) return -1;
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtRead2, true);
  if (ctx == nullptr) return -1;
  if (ctx->is_backup_op()) {
    return SBT_FAIL(ctx, "sbtread2: sbtrestore was never called.");
  }
  if (ctx->file_handle == nullptr) {
    return SBT_FAIL(ctx, "sbtread2: no file is open.");
  }
  if (buf == nullptr) {
    return SBT_FAIL(ctx, "sbtread2: input data buffer is null.");
  }
  return sbt::ReadBlock(ctx, buf);
}

int SbtInfo2Impl(void* buffer, unsigned long flags,
                 char** backup_file_name_list, sbtbfinfo** backup_file_info) {
  if (sbt::CopyRefusesSessions()) return -1;
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtInfo2, true);
  if (ctx == nullptr) return -1;
  if (backup_file_name_list == nullptr) {
    return SBT_FAIL(ctx, "sbtinfo2: the backup file name list is null.");
  }
  if (backup_file_info == nullptr) {
    return SBT_FAIL(ctx, "sbtinfo2: the output list pointer is null.");
  }
  return sbt::ListPieces(ctx, flags, backup_file_name_list,
                         backup_file_info);
}

int SbtRemove2Impl(void* buffer, unsigned long /*flags*/,
                   char** backup_file_name_list) {
  if (buffer == nullptr || sbt::CopyRefusesSessions()) return -1;
  SBT_TRACE_INFO("sbtremove2: removing backup files.");
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtRemove2, true);
  if (ctx == nullptr) return -1;
  if (backup_file_name_list == nullptr) {
    return SBT_FAIL(ctx, "sbtremove2: the backup file name list is null.");
  }
  return sbt::RemovePieces(ctx, backup_file_name_list);
}

int SbtCommandImpl(void* /*ctx*/, unsigned long /*flags*/, char* /*command*/) {
  return 0;
}

int SbtErrorImpl(void* buffer, unsigned long /*flags*/,
                 unsigned long* error_code, char** error_text_native,
                 char** error_text_utf8) {
  if (buffer == nullptr || error_code == nullptr ||
      error_text_native == nullptr) {
    return -1;
  }
  if (sbt::CopyRefusesSessions()) {
    *error_code = SBT_ERROR_GENERAL;
    // Valid while the library is loaded; the host only reads it.
    *error_text_native = const_cast<char*>(sbt::SessionRefusal());
    if (error_text_utf8 != nullptr) *error_text_utf8 = nullptr;
    return 0;
  }
  if (!SbtCtx::IsBuilt(buffer)) {
    const unsigned char id =
        *SbtCtx::UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error));
    if (id == 0 || id >= sbt::UnbuiltTexts().size()) return -1;
    *error_code = SBT_ERROR_GENERAL;
    // The texts are never freed; the host only reads them.
    *error_text_native = const_cast<char*>(sbt::UnbuiltTexts()[id].c_str());
    if (error_text_utf8 != nullptr) *error_text_utf8 = nullptr;
    return 0;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  if (ctx->error_code == 0) return -1;
  *error_code = ctx->error_code;
  *error_text_native = &ctx->error_msg[0];
  if (error_text_utf8 != nullptr) *error_text_utf8 = nullptr;
  return 0;
}

int SbtEndImpl(void* buffer, unsigned long /*flags*/) {
  if (buffer == nullptr) return -1;
  // A refusing copy built nothing in the buffer.
  if (sbt::CopyRefusesSessions()) return 0;
  // The entry line comes before every test. A buffer that holds no context
  // has no process id to show: 0, what a zero-filled one holds.
  const bool built = SbtCtx::IsBuilt(buffer);
  SBT_TRACE_INFO(
      "sbtend: pid %d",
      built ? static_cast<int>(static_cast<SbtCtx*>(buffer)->process_id) : 0);
  if (!built) {
    *SbtCtx::UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error)) = 0;
    // Ending a session twice is the host's mistake; ending one that never
    // started is not.
    if (sbt::KindOf(buffer) == sbt::kEnded) {
      return sbt::RefuseUnbuilt(buffer, sbt::kSbtEnd, sbt::kEnded, __FILE__,
                                __LINE__);
    }
    return 0;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  // A fork's child, whatever the flags: the context, its accessors and its
  // flags belong to the parent, whose threads and gRPC state do not exist
  // here. Touch nothing.
  if (getpid() != ctx->process_id) return 0;
  // The coordinator job ends with the session's outcome as sbtend found it.
  uint64_t error_code = ctx->error_code;
  std::string error_msg = ctx->error_msg;
  ctx->error_code = 0;
  free(ctx->bfinfo_list);
  ctx->bfinfo_list = nullptr;
  const std::string open_piece = ctx->file_name;
  if (sbt::CloseFileAtSessionEnd(ctx) &&
      (error_code == 0 || error_code == SBT_ERROR_END_OF_FILE)) {
    // A backup piece the host never closed is a failed backup.
    error_code = SBT_ERROR_GENERAL;
    error_msg = "sbtend: the backup file " + open_piece +
                " was not closed; it is incomplete.";
  }
  sbt::EndCoordinatorJobAtSessionEnd(ctx, error_code, error_msg);
  const int trace_fd = ctx->trace_fd;
  const bool counted = ctx->counts_as_live_session;
  SbtCtx::DestroyInPlace(ctx);
  // The last session's end puts every flag back, the trace descriptor flag
  // included; then the session's trace reference goes, which closes the
  // descriptor once nothing uses it.
  if (counted) sbt::LeaveSessionFlags();
  sbt::ReleaseTraceFile(trace_fd);
  return 0;
}
