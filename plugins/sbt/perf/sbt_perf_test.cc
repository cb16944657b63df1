/*
 * Runs one SBT channel end to end through the function table that sbtinit returns, and records
 * what happened in result_. SbtTest fixes the order: Initialize (sbtinit, a walk over its output
 * list for the table and context size, then sbtinit2), sbtbackup with block_count sbtwrite2 calls
 * of one random block, sbtinfo2, sbtrestore with sbtread2 until end of file comparing SHA-1
 * digests, an optional sbtremove2, then sbtcommand and sbtend. Each step reports failure through
 * Fail or HandleMMAPIError, and only the first failure text is kept. open_piece_span_ and
 * session_built_ tell EndSessionAfterFailure what is still due, so a piece left open is closed and
 * a built session is ended before SbtFree frees the context. EnterPhase, SetBlocksDone and
 * SetClosing publish progress to another thread only when a ChannelProgress is set.
 */
#include "plugins/sbt/perf/sbt_perf_test.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <utility>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/base/contiguous_buffer.h"
#include "open_util/base/sha1.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/sbt_lib.h"
#include "plugins/sbt/session_flags.h"
#include "testing/benchmark/fault_counter.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

namespace {

// Each page buffer is allocated at this full size, even when the last page carries fewer bytes.
constexpr int64_t kPageSize = 4096;

// Item types of the sbtinit input list, which the library ignores: the
// trace file's path and the end of the list.
constexpr unsigned long kInitInTraceFile = 2;
constexpr unsigned long kInitInEnd = 1;

// File type 1 of the object list: a data file (2 would be archived logs,
// which the library writes without deduplication).
int64_t kDataFileType = 1;

// Digest of one read-back block; the written side takes zcbuf_->Sha1Checksum() once in the
// constructor, and the comparison holds only if both give the same text for equal bytes.
std::string GetSha1(const void* buf, int64_t length) {
  return Sha1::ComputeChecksum(buf, length);
}

// The error text as the library stored it, without the newline that ends a
// cut message.
std::string TrimNewline(const char* text) {
  // A null text becomes empty, so a library that stored no message still yields a usable failure
  // string.
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ctime() text of the value an sbtinfo2 time item points to, without its
// newline.
std::string TimeText(const void* value) {
  // A missing item value prints as (none) and is never dereferenced.
  if (value == nullptr) return "(none)";
  const time_t t = *static_cast<const time_t*>(value);
  // ctime_r needs a buffer of at least 26 bytes; 32 leaves room.
  char text[32];
  // ctime_r returns null for a time it cannot represent.
  if (ctime_r(&t, text) == nullptr) return "(bad time)";
  // ctime text ends in a newline, which is trimmed here.
  return TrimNewline(text);
}

}  // namespace

std::string CheckChannelSettings(const ChannelSettings& settings) {
  // Example: block_size 0 or kMaxBlockSize + 1 is refused, while 1 and exactly kMaxBlockSize pass.
  if (settings.block_size <= 0 || settings.block_size > kMaxBlockSize) {
    return StringPrintf("block size %ld is out of range: 1 to %ld bytes",
                        static_cast<long>(settings.block_size),
                        static_cast<long>(kMaxBlockSize));
  }
  if (settings.block_count <= 0) {
    return StringPrintf("block count %ld is out of range: at least 1",
                        static_cast<long>(settings.block_count));
  }
  // The empty string is the accepted case.
  return "";
}

const char* VerifyResultName(VerifyResult verify) {
  // kOff leaves the switch and reaches the final return; the switch has no default, so the
  // compiler can warn about an enumerator left out.
  switch (verify) {
    case VerifyResult::kPassed:
      return "ok";
    case VerifyResult::kFailed:
      return "FAILED";
    case VerifyResult::kNotReached:
      return "-";
    case VerifyResult::kOff:
      break;
  }
  return "off";
}

const char* ChannelPhaseName(ChannelPhase phase) {
  // kDone leaves the switch and reaches the final return; with no default, an enumerator left out
  // can draw a compiler warning.
  switch (phase) {
    case ChannelPhase::kStarting:
      return "starting";
    case ChannelPhase::kBackup:
      return "backup";
    case ChannelPhase::kLookup:
      return "lookup";
    case ChannelPhase::kRestore:
      return "restore";
    case ChannelPhase::kRemove:
      return "remove";
    case ChannelPhase::kDone:
      break;
  }
  return "done";
}

// Example: size_bytes 10000 gives pages of 4096, 4096 and 1808 bytes; every page is filled whole
// with 512 Next64 values, so the generator advances 512 values per page regardless of the cut.
int64_t GenerateRandomData(const ZeroCopyBuffer::Ptr& zcbuf, int64_t size_bytes,
                           ACMRandom* random) {
  zcbuf->Clear();
  // A non-positive size returns before any page is drawn, leaving zcbuf cleared.
  if (size_bytes <= 0) return 0;
  for (int64_t done = 0; done < size_bytes; done += kPageSize) {
    const int64_t page_bytes = std::min(kPageSize, size_bytes - done);
    void* page = malloc(kPageSize);
    CHECK(page != nullptr) << "out of memory for the random block";
    int64_t* words = static_cast<int64_t*>(page);
    for (int64_t i = 0; i < kPageSize / static_cast<int64_t>(sizeof(int64_t));
         ++i) {
      words[i] = random->Next64();
    }
    auto cbuf = std::make_shared<ContiguousBuffer>();
    // Only page_bytes of the page are exposed, so the buffer's total size is exactly size_bytes.
    cbuf->Reset(page, page_bytes);
    zcbuf->Append(std::move(cbuf));
  }
  return size_bytes;
}

// Reads minloglevel before sbtinit and writes its old text back afterwards with SetSessionGflag;
// when the flag is unknown, the level is left as sbtinit set it.
void InitLibraryKeepingLogLevel() {
  gflags::CommandLineFlagInfo level;
  const bool known = gflags::GetCommandLineFlagInfo("minloglevel", &level);
  // The error block and output list are discarded; only sbtinit's effect on the process matters
  // here.
  bserc se = {0, 0};
  // The input list holds only its end marker.
  sbtinit_input input[] = {{kInitInEnd, nullptr}};
  sbtinit_output* output = nullptr;
  sbtinit(&se, input, &output);
  if (known) SetSessionGflag("minloglevel", level.current_value);
}

SbtPerfTest::SbtPerfTest(std::string file_name, const ChannelSettings& settings,
                         int32_t seed)
    : backup_file_str_(std::move(file_name)),
      settings_(settings),
      zcbuf_(std::make_shared<ZeroCopyBuffer>()) {
  result_.piece_name = backup_file_str_;
  // With validation off, the result reads kOff from the start and never shows kNotReached.
  if (!settings_.validate_data) result_.verify = VerifyResult::kOff;
  ACMRandom random(seed);
  // Drawing the block here, before SbtTest, keeps generation time out of the backup span.
  GenerateRandomData(zcbuf_, settings_.block_size, &random);
  // block_ holds the same bytes contiguously so that each write is one memcpy. &block_[0] needs a
  // non-empty string, which a block_size of at least 1 ensures.
  block_.resize(static_cast<size_t>(zcbuf_->size()));
  zcbuf_->CopyToBuffer(&block_[0]);
  // Every block of the piece is this block, so its digest is taken once.
  if (settings_.validate_data) block_sha1_ = zcbuf_->Sha1Checksum();
}

// Frees whatever SbtTest did not free, for example when SbtTest never ran.
SbtPerfTest::~SbtPerfTest() { SbtFree(); }

int SbtPerfTest::SbtFree() {
  // free(nullptr) does nothing and each pointer is nulled afterwards, so a second call frees
  // nothing again.
  free(sbt_ctx_);
  sbt_ctx_ = nullptr;
  free(buf_);
  buf_ = nullptr;
  free(backup_file_list_);
  backup_file_list_ = nullptr;
  return 1;
}

bool SbtPerfTest::Fail(const std::string& failure,
                       const std::string& log_text) {
  // The log line is written on every call, but result_.failure takes only the first failure.
  if (result_.failure.empty()) result_.failure = failure;
  LOG(ERROR) << backup_file_str_ << ": "
             << (log_text.empty() ? failure : log_text);
  return false;
}

// Start, count and closing are stored relaxed before the release store of phase, so a reader that
// acquires the new phase also sees them reset.
void SbtPerfTest::EnterPhase(ChannelPhase phase) {
  if (progress_ == nullptr) return;
  progress_->phase_start.store(std::chrono::steady_clock::now(),
                               std::memory_order_relaxed);
  progress_->blocks_done.store(0, std::memory_order_relaxed);
  progress_->closing.store(false, std::memory_order_relaxed);
  progress_->phase.store(phase, std::memory_order_release);
}

void SbtPerfTest::SetBlocksDone(int64_t blocks) {
  // With no progress set these calls only test the pointer.
  if (progress_ != nullptr) {
    progress_->blocks_done.store(blocks, std::memory_order_relaxed);
  }
}

void SbtPerfTest::SetClosing(bool closing) {
  if (progress_ != nullptr) {
    progress_->closing.store(closing, std::memory_order_relaxed);
  }
}

bool SbtPerfTest::HandleMMAPIError(const char* call) {
  unsigned long code = 0;
  char* native = nullptr;
  char* utf8 = nullptr;
  // Without a function table or context, or when sbterror itself fails, the failure names only the
  // call.
  if (sbt_func_ptr_ == nullptr || sbt_ctx_ == nullptr ||
      sbt_func_ptr_->sbt_mms_fptr_sbterror(sbt_ctx_, 0, &code, &native,
                                           &utf8) != 0) {
    return Fail(StringPrintf("%s failed; the library stored no error", call));
  }
  // The recorded failure gets the code and text through LibraryFailure, while the log line carries
  // the raw MMAPI form.
  return Fail(LibraryFailure(call, code, native),
              StringPrintf("MMAPI error: err_code:%lu err_msg:%s", code,
                           TrimNewline(native).c_str()));
}

std::string SbtPerfTest::LibraryFailure(const char* call, unsigned long code,
                                        const char* native) const {
  // Example: call sbtread2 with code 7501 and a text ending in a newline gives "sbtread2: [7501]
  // <text> (cut; the whole text is in <trace file>)".
  std::string failure = StringPrintf("%s: [%lu] %s", call, code,
                                     TrimNewline(native).c_str());
  // The library escapes the control characters of what it stores, so a
  // newline at the end is the mark of a message cut for the host; the
  // trace line of the failure holds it whole.
  const size_t length = native == nullptr ? 0 : strlen(native);
  // The newline test uses the untrimmed text, because TrimNewline has already removed it from the
  // message.
  if (length > 0 && native[length - 1] == '\n') {
    failure += " (cut; the whole text is in " + settings_.trace_file + ")";
  }
  return failure;
}

int SbtPerfTest::ClosePiece() {
  // closing is raised only around sbtclose2, so a reader sees the close apart from the transfer.
  SetClosing(true);
  const int rc = sbt_func_ptr_->sbt_mms_fptr_sbtclose2(sbt_ctx_, 0);
  SetClosing(false);
  // Precondition: sbtbackup or sbtrestore succeeded and set open_piece_span_. The span ends after
  // sbtclose2 returns, whatever it returned, so the close counts inside the phase.
  open_piece_span_->end = std::chrono::steady_clock::now();
  open_piece_span_->end_minor_faults = bench::ProcessMinorFaults();
  open_piece_span_->ended = true;
  // Clearing the pointer tells EndSessionAfterFailure that no piece is open any more.
  open_piece_span_ = nullptr;
  return rc;
}

void SbtPerfTest::EndSessionAfterFailure() {
  // Without a table or context no session was built, so there is nothing to close or end.
  if (sbt_func_ptr_ == nullptr || sbt_ctx_ == nullptr) return;
  if (open_piece_span_ != nullptr) {
    // The session closes what it has open before its accessors go with the
    // context; the close's own result adds nothing to the failure.
    ClosePiece();
  }
  if (session_built_) {
    // sbtend's result is ignored, so the failure already recorded stays the one reported.
    sbt_func_ptr_->sbt_mms_fptr_sbtend(sbt_ctx_, 0);
    session_built_ = false;
  }
}

bool SbtPerfTest::Initialize() {
  // Two slots: the piece's name and the null end marker.
  const size_t list_bytes = 2 * sizeof(char*);
  backup_file_list_ = static_cast<char**>(malloc(list_bytes));
  if (backup_file_list_ == nullptr) {
    return Fail(StringPrintf("Error: malloc failed, requested size:%zu",
                             list_bytes));
  }
  // The list points into backup_file_str_, so that string must stay unchanged while the list is in
  // use.
  backup_file_list_[0] = &backup_file_str_[0];
  backup_file_list_[1] = nullptr;
  // buf_ is exactly one block, the size given to sbtbackup and sbtrestore, so every sbtwrite2 and
  // sbtread2 moves block_size bytes.
  buf_ = malloc(static_cast<size_t>(settings_.block_size));
  if (buf_ == nullptr) {
    return Fail(StringPrintf("Error: malloc failed, requested size:%ld",
                             static_cast<long>(settings_.block_size)));
  }

  bserc se = {0, 0};
  sbtinit_input input[] = {
      {kInitInTraceFile, const_cast<char*>(settings_.trace_file.c_str())},
      {kInitInEnd, nullptr}};
  sbtinit_output* output = nullptr;
  const int rc = sbtinit(&se, input, &output);
  // A zero return with no output list also fails, because the walk below needs the list.
  if (rc != 0 || output == nullptr) {
    return Fail(StringPrintf("Sbtinit returned error:%d , bsercoer:%d , "
                             "bsercerrno:%d",
                             rc, se.bsercoer, se.bsercerrno));
  }
  // The walk stops at SBT_INITOUT_END; each recognised item's o_thing is read as the type its flag
  // names.
  for (sbtinit_output* item = output; item->o_flag != SBT_INITOUT_END;
       ++item) {
    switch (item->o_flag) {
      case SBT_INITOUT_SIGNALS: {
        const auto* sig = static_cast<const sbtsiginit*>(item->o_thing);
        // Installs the handler the library asks for, as a host would.
        if (sig != nullptr) signal(sig->sig, sig->sigfunc);
        break;
      }
      case SBT_INITOUT_MAX_SIZE_MIB: {
        const unsigned long mib =
            *static_cast<const unsigned long*>(item->o_thing);
        // Example: 1024 MiB gives 1073741824 bytes; block_size 1048576 with block_count 2048 makes
        // a 2147483648-byte piece, which is refused before any session is built.
        max_file_size_ = static_cast<uint64_t>(mib) << 20;
        const uint64_t piece_bytes =
            static_cast<uint64_t>(settings_.block_size) *
            static_cast<uint64_t>(settings_.block_count);
        if (max_file_size_ != 0 && max_file_size_ < piece_bytes) {
          return Fail(StringPrintf(
              "Block_size * block_count %lu exceeds max file size supported "
              "by MMAPI %lu",
              static_cast<unsigned long>(piece_bytes),
              static_cast<unsigned long>(max_file_size_)));
        }
        break;
      }
      case SBT_INITOUT_API_VERSION: {
        const unsigned long version =
            *static_cast<const unsigned long*>(item->o_thing);
        LOG(INFO) << "API major version:" << ((version >> 8) & 0xff)
                  << " API minor version:" << (version & 0xff);
        // Example: version 0x0201 logs major 2, minor 1 and passes; 0x0105 has major 1 and fails.
        if (((version >> 8) & 0xff) < 2) {
          return Fail("Major supported version is less than 2.0");
        }
        break;
      }
      case SBT_INITOUT_DESCRIPTION:
        if (item->o_thing == nullptr) {
          return Fail("Vendor description is empty.");
        }
        break;
      case SBT_INITOUT_FUNCTIONS:
        sbt_func_ptr_ = static_cast<sbt_mms_fptr*>(item->o_thing);
        if (sbt_func_ptr_ == nullptr) {
          return Fail("Function pointer array is null.");
        }
        break;
      case SBT_INITOUT_CTX_SIZE: {
        const unsigned long size =
            *static_cast<const unsigned long*>(item->o_thing);
        // A zero size leaves any earlier context in place; a repeated item frees the old context
        // before calloc gives a zeroed new one.
        if (size != 0) {
          free(sbt_ctx_);
          sbt_ctx_ = calloc(1, size);
          if (sbt_ctx_ == nullptr) {
            return Fail(StringPrintf("Error: malloc failed, requested size:%lu",
                                     size));
          }
        }
        break;
      }
      case SBT_INITOUT_MMS_VERSION: {
        const unsigned long version =
            *static_cast<const unsigned long*>(item->o_thing);
        // The four bytes are streamed with no separators between them.
        LOG(INFO) << "Media manager version:" << ((version >> 24) & 0xff)
                  << ((version >> 16) & 0xff) << ((version >> 8) & 0xff)
                  << (version & 0xff);
        break;
      }
      default:
        break;
    }
  }
  // Both items are required after the walk, because a list that omits either one would leave a
  // null pointer for sbtinit2.
  if (sbt_func_ptr_ == nullptr) return Fail("Function pointer array is null.");
  if (sbt_ctx_ == nullptr) return Fail("sbtinit reported no context size.");
  LOG(INFO) << "Sbtinit successful.";

  sbtinit2_input input2[] = {
      {SBT_INIT2IN_TRACE_FILE, const_cast<char*>(settings_.trace_file.c_str())},
      {SBT_INIT2IN_PARMS, const_cast<char*>(settings_.sbt_parms.c_str())},
      {kSbtInit2InSessionEnv, &settings_.env},
      {SBT_LIST_END, nullptr}};
  sbtinit2_output* output2 = nullptr;
  // From here on the context holds a session, built or refused, that only
  // sbtend takes apart.
  session_built_ = true;
  // A refused sbtinit2 returns through HandleMMAPIError, and because session_built_ is already
  // true, EndSessionAfterFailure then calls sbtend.
  if (sbt_func_ptr_->sbt_mms_fptr_sbtinit2(sbt_ctx_, 0, input2, &output2) !=
      0) {
    return HandleMMAPIError("sbtinit2");
  }
  LOG(INFO) << "Sbtinit2 successful.";
  return true;
}

bool SbtPerfTest::LookupSbtCatalog() {
  EnterPhase(ChannelPhase::kLookup);
  sbtbfinfo* list = nullptr;
  if (sbt_func_ptr_->sbt_mms_fptr_sbtinfo2(sbt_ctx_, 0, backup_file_list_,
                                            &list) != 0) {
    return HandleMMAPIError("sbtinfo2");
  }
  if (list == nullptr) return Fail("sbtinfo2 returned no list.");
  // The walk stops at SBT_LIST_END.
  for (const sbtbfinfo* item = list; item->sbtbfinfo_type != SBT_LIST_END;
       ++item) {
    const void* value = item->sbtbfinfo_value;
    // Integer items are read as int32_t; a null value reads as 0, which matches none of the logged
    // cases.
    const int32_t number =
        value == nullptr ? 0 : *static_cast<const int32_t*>(value);
    switch (item->sbtbfinfo_type) {
      case SBT_BFINFO_NAME:
        LOG(INFO) << "backup file name:"
                  << (value == nullptr ? "" : static_cast<const char*>(value));
        break;
      case SBT_BFINFO_METHOD:
        if (number == 1) LOG(INFO) << "SBTBFINFO_METHOD = stream.";
        if (number == 2) LOG(INFO) << "SBTBFINFO_METHOD = proxy.";
        break;
      case SBT_BFINFO_CREATION_TIME:
        LOG(INFO) << "Sbtbfinfo creation_time:" << TimeText(value);
        break;
      case SBT_BFINFO_EXPIRY_TIME:
        LOG(INFO) << "Sbtbfinfo expiry_time:" << TimeText(value);
        break;
      case SBT_BFINFO_SHARE:
        if (number == 1) LOG(INFO) << "Sbtbfinfo share single.";
        if (number == 2) LOG(INFO) << "Sbtbfinfo share multiple users.";
        break;
      case SBT_BFINFO_ORDER:
        if (number == 1) LOG(INFO) << "Sbtbfinfo order: sequential.";
        if (number == 2) LOG(INFO) << "Sbtbfinfo order: random.";
        break;
      case SBT_BFINFO_NOT_FOUND:
        // A not-found item fails the lookup even though sbtinfo2 itself returned 0.
        return Fail("sbtinfo2: Backup file not found in catalog.");
      default:
        break;
    }
  }
  LOG(INFO) << "Sbtinfo successful.";
  return true;
}

bool SbtPerfTest::RestoreAndVerify() {
  EnterPhase(ChannelPhase::kRestore);
  // The span starts before sbtrestore, so opening the piece counts inside the restore.
  result_.restore_span.start = std::chrono::steady_clock::now();
  result_.restore_span.start_minor_faults = bench::ProcessMinorFaults();
  if (sbt_func_ptr_->sbt_mms_fptr_sbtrestore(
          sbt_ctx_, 0, &backup_file_str_[0],
          static_cast<size_t>(settings_.block_size)) != 0) {
    return HandleMMAPIError("sbtrestore");
  }
  // Set only after sbtrestore succeeded, so a failed open leaves nothing for the cleanup to close.
  open_piece_span_ = &result_.restore_span;
  LOG(INFO) << "Sbtrestore call successful, reading data now.";

  int64_t ii = 0;
  // Reads until sbtread2 fails; a stored SBT_ERROR_END_OF_FILE is the normal end, and any other
  // code is a failure.
  for (;;) {
    if (sbt_func_ptr_->sbt_mms_fptr_sbtread2(sbt_ctx_, 0, buf_) == 0) {
      // Example: with block_count 2, reads 0 and 1 succeed; a third successful read finds ii == 2
      // and fails before sha1_vec_ is indexed past its end.
      if (ii >= settings_.block_count) {
        if (settings_.validate_data) result_.verify = VerifyResult::kFailed;
        return Fail("sbtread2: Read more than expected number of blocks.");
      }
      // With validation off, sha1_vec_ is empty and is never indexed.
      if (settings_.validate_data &&
          GetSha1(buf_, settings_.block_size) !=
              sha1_vec_[static_cast<size_t>(ii)]) {
        result_.verify = VerifyResult::kFailed;
        return Fail(StringPrintf("sbtread2: Sha1 mismatch for block_num:%ld",
                                 static_cast<long>(ii)));
      }
      result_.blocks_read = ++ii;
      SetBlocksDone(ii);
      continue;
    }
    unsigned long code = 0;
    char* native = nullptr;
    char* utf8 = nullptr;
    if (sbt_func_ptr_->sbt_mms_fptr_sbterror(sbt_ctx_, 0, &code, &native,
                                             &utf8) != 0) {
      return Fail("sbtread2 failed; the library stored no error");
    }
    if (code == SBT_ERROR_END_OF_FILE) break;
    LOG(INFO) << StringPrintf("MMAPI error: err_code=%lu, %s", code,
                              native == nullptr ? "" : native);
    return Fail(LibraryFailure("sbtread2", code, native));
  }
  // Reaching end of file early, for example after 1 of 2 blocks, is a count mismatch and marks
  // verification failed.
  if (ii != settings_.block_count) {
    if (settings_.validate_data) result_.verify = VerifyResult::kFailed;
    return Fail(StringPrintf(
        "sbtread2: Error in sbtread, expected block_count:%ld found:%ld",
        static_cast<long>(settings_.block_count), static_cast<long>(ii)));
  }
  // Passed is set before sbtclose2, so a failing close leaves verify at kPassed while the channel
  // fails.
  if (settings_.validate_data) result_.verify = VerifyResult::kPassed;
  LOG(INFO) << "Restore successful, num blocks read:" << settings_.block_count;

  if (ClosePiece() != 0) return HandleMMAPIError("sbtclose2 (restore)");
  LOG(INFO) << "Sbtclose2 successful.";
  return true;
}

int SbtPerfTest::SbtTest() {
  EnterPhase(ChannelPhase::kStarting);
  // The steps run in a lambda, so every early return falls through to the single cleanup path
  // below.
  const bool ok = [this] {
    if (!Initialize()) {
      LOG(ERROR) << backup_file_str_ << ": Error in sbtinit/sbtinit2.";
      return false;
    }
    EnterPhase(ChannelPhase::kBackup);

    // The file type is passed by the address of kDataFileType.
    sbtobject objects[] = {{SBT_OBJECT_DB_NAME, const_cast<char*>("stdb")},
                           {SBT_OBJECT_FILE_TYPE, &kDataFileType},
                           {SBT_OBJECT_END, nullptr}};
    result_.backup_span.start = std::chrono::steady_clock::now();
    // The backup span starts before sbtbackup, so opening the piece counts inside it.
    result_.backup_span.start_minor_faults = bench::ProcessMinorFaults();
    if (sbt_func_ptr_->sbt_mms_fptr_sbtbackup(
            sbt_ctx_, 0, &backup_file_str_[0], objects,
            static_cast<size_t>(settings_.block_size), 0, 0, 0) != 0) {
      return HandleMMAPIError("sbtbackup");
    }
    open_piece_span_ = &result_.backup_span;
    LOG(INFO) << "Sbtbackup call successful, writing data now.";

    for (int64_t i = 0; i < settings_.block_count; ++i) {
      // The host fills its buffer anew for each block.
      memcpy(buf_, block_.data(), block_.size());
      if (sbt_func_ptr_->sbt_mms_fptr_sbtwrite2(sbt_ctx_, 0, buf_) != 0) {
        return HandleMMAPIError("sbtwrite2");
      }
      result_.blocks_written = i + 1;
      SetBlocksDone(i + 1);
      if (settings_.validate_data) {
        // Digests are pushed only after a successful write, so sha1_vec_ grows with
        // blocks_written.
        sha1_vec_.push_back(block_sha1_);
        sha1_set_.insert(block_sha1_);
      }
    }
    if (ClosePiece() != 0) return HandleMMAPIError("sbtclose2 (backup)");
    // With validation off this check is skipped, because sha1_vec_ stays empty.
    if (settings_.validate_data &&
        static_cast<int64_t>(sha1_vec_.size()) != settings_.block_count) {
      return Fail("Written block_count and expected block_count does not "
                  "match.");
    }
    LOG(INFO) << "Backup successful, num blocks written:"
              << settings_.block_count << " unique sha1s:" << sha1_set_.size();

    if (!LookupSbtCatalog()) return false;
    if (!RestoreAndVerify()) return false;
    EnterPhase(ChannelPhase::kRemove);

    if (settings_.remove_file) {
      if (sbt_func_ptr_->sbt_mms_fptr_sbtremove2(sbt_ctx_, 0,
                                                  backup_file_list_) != 0) {
        return HandleMMAPIError("sbtremove2");
      }
      result_.removed = true;
      LOG(INFO) << "Successfully removed file:" << backup_file_str_;
    }
    if (sbt_func_ptr_->sbt_mms_fptr_sbtcommand(
            sbt_ctx_, 0, const_cast<char*>("test sbtcommand string")) != 0) {
      return HandleMMAPIError("sbtcommand");
    }
    LOG(INFO) << "Sbtcommand successful.";
    // Cleared before sbtend, so a failing sbtend is not followed by a second sbtend in
    // EndSessionAfterFailure.
    session_built_ = false;
    if (sbt_func_ptr_->sbt_mms_fptr_sbtend(sbt_ctx_, 0) != 0) {
      return Fail("sbtend failed");
    }
    return true;
  }();
  // Cleanup after a failure runs before SbtFree, while the context still exists.
  if (!ok) EndSessionAfterFailure();
  // Runs on both paths, after sbtend, so the context is freed only once the session is over.
  SbtFree();
  result_.succeeded = ok;
  if (progress_ != nullptr) {
    // kDone is stored with release after result_ is filled, so a reader that acquires kDone also
    // sees the final result.
    progress_->phase.store(ChannelPhase::kDone, std::memory_order_release);
  }
  return ok ? 0 : 1;
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
