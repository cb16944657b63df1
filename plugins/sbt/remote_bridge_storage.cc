#include "plugins/sbt/remote_bridge_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "bridge/snap_fs/utils/utils.h"
#include "glog/logging.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/aes_encryptor.h"
#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "open_util/thread/atomic.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/sbt_certificate.pb.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/utils.h"
#include "plugins/sbt/vip_list.h"

namespace {

// The range of --sbt_max_outstanding_find_files_calls, checked where the
// flag is set and again when FindFiles and DeleteFiles read it.
constexpr int32_t kMinOutstandingCalls = 1;
constexpr int32_t kMaxOutstandingCalls = 10000;

// 0 is meaningful (any writer still chunking sends the next block plain);
// a negative count is not.
bool ValidateChunkingRequests(const char* /*flag*/, int32_t value) {
  return value >= 0 && value <= 1000000;
}

// The calls in flight are counted with a semaphore of this many slots: with
// none the first call would wait forever.
bool ValidateFindFilesCalls(const char* /*flag*/, int32_t value) {
  return value >= kMinOutstandingCalls && value <= kMaxOutstandingCalls;
}

// Why the file at `path` cannot be read, in the system's words ("No such
// file or directory"); empty when it can be opened for reading, so that what
// it holds decides.
std::string UnreadableReason(const std::string& path) {
  char buf[256];
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return strerror_r(errno, buf, sizeof(buf));
  if (S_ISDIR(st.st_mode)) return strerror_r(EISDIR, buf, sizeof(buf));
  if (access(path.c_str(), R_OK) != 0) {
    return strerror_r(errno, buf, sizeof(buf));
  }
  return "";
}

}  // namespace

DEFINE_int32(sbt_max_inflight_chunking_requests, 25,
             "How many chunking requests should be outstanding when sbt "
             "should switch to using non-chunked writes.");
DEFINE_validator(sbt_max_inflight_chunking_requests, &ValidateChunkingRequests);

DEFINE_int32(sbt_max_outstanding_find_files_calls, 10,
             "Maximum number of outstanding calls for find files.");
DEFINE_validator(sbt_max_outstanding_find_files_calls, &ValidateFindFilesCalls);

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The largest write block: a write carries its block plus the range list
// and headers through a transport that takes messages of up to 64 MiB, so
// blocks stay at half of that (the bound the flag's own check applies).
constexpr int32_t kMaxWriteBlockBytes = 32 << 20;

// The completion a retrying call is given.
template <typename Result>
using CallCompletion = std::function<void(Error, std::shared_ptr<Result>)>;

// What a waiter and the completion of its call share. The completion
// holds it too, so that one arriving after the waiter gave up writes here,
// never into the waiter's returned frame.
template <typename Result>
struct PendingCall {
  std::mutex mu;
  std::condition_variable arrived;
  bool done = false;  // guarded by mu, as are the two below
  Error outcome;
  std::shared_ptr<Result> result;
};

// Starts one retrying call through `send`, which hands the call this
// completion (and may send it 1 + `retries` times), and waits until the
// completion has run. Returns the call's outcome; *result, when given,
// receives its result (null after a failure). Every blocking operation of
// the accessor waits this way. A transport that stops delivering cannot
// hold the caller for ever: after StorageCallWaitMsecs the wait ends with
// kTimeout, and a completion that still comes later changes nothing.
template <typename Result>
Error SendAndWait(int32_t call_timeout_msecs, int32_t retries,
                  const std::function<void(CallCompletion<Result>)>& send,
                  std::shared_ptr<Result>* result = nullptr) {
  auto pending = std::make_shared<PendingCall<Result>>();
  send([pending](Error error, std::shared_ptr<Result> answer) {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->outcome = std::move(error);
    pending->result = std::move(answer);
    pending->done = true;
    pending->arrived.notify_all();
  });
  const int64_t wait_msecs = StorageCallWaitMsecs(call_timeout_msecs, retries);
  std::unique_lock<std::mutex> lock(pending->mu);
  if (!pending->arrived.wait_for(lock, std::chrono::milliseconds(wait_msecs),
                                 [&pending] { return pending->done; })) {
    Error timeout(ErrorProto::kTimeout,
                  StringPrintf("No answer from the storage service within "
                               "%ld ms (the call may be sent %d times)",
                               static_cast<long>(wait_msecs),
                               std::max(retries, 0) + 1));
    SBT_TRACE_ERROR("%s", timeout.error_msg().c_str());
    return timeout;
  }
  if (result != nullptr) *result = std::move(pending->result);
  return pending->outcome;
}

}  // namespace

// ===========================================================================
// Construction and destruction
// ===========================================================================

RemoteBridgeStorage::Ptr RemoteBridgeStorage::CreatePtr(
    const std::string& vips, const std::string& mount_path, bool is_catalog,
    Error* error, const std::string& sbt_certificate_file,
    const StorageConnectionOptions& options, bool write_to_tmp_file) {
  const auto fail = [error](const Error& failure) {
    *error = failure;
    return Ptr();
  };
  if (vips.empty()) {
    return fail(
        Error(ErrorProto::kInvalid, "No vips to create the view accessor."));
  }
  if (mount_path.empty()) {
    return fail(Error(ErrorProto::kInvalid,
                      "No mount_path to create the view accessor."));
  }
  Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) return fail(checked);

  std::string cluster_cert;
  std::string self_cert_priv_key_encrypted;
  std::string self_cert;
  std::string grpc_server_common_name;
  if (!sbt_certificate_file.empty()) {
    const std::string unreadable = UnreadableReason(sbt_certificate_file);
    if (!unreadable.empty()) {
      return fail(Error(ErrorProto::kInvalid,
                        "cannot read certificate file " +
                            EscapeControlCharacters(sbt_certificate_file) +
                            ": " + unreadable));
    }
    SbtCertificateProto certificate;
    if (!ReadSbtCertificateProto(&certificate, sbt_certificate_file)) {
      return fail(Error(ErrorProto::kInvalid,
                        "Unable to parse sbt certificate file " +
                            EscapeControlCharacters(sbt_certificate_file)));
    }
    // Only the first entry is used; the reader refuses a file without one.
    const auto& config = certificate.connection_config_vec(0);
    cluster_cert = config.cluster_cert();
    self_cert_priv_key_encrypted = config.self_cert_priv_key_encrypted();
    self_cert = config.self_cert();
    grpc_server_common_name = config.grpc_server_common_name();
    if (grpc_server_common_name.empty()) {
      grpc_server_common_name = options.default_server_common_name;
    }
    // Client material without the cluster's certificate would give a plain
    // channel where the file asks for mutual TLS.
    checked = CheckTlsMaterialCombination(
        {cluster_cert, self_cert_priv_key_encrypted, self_cert,
         grpc_server_common_name});
    if (!checked.Ok()) return fail(checked);
    if (!cluster_cert.empty()) {
      SBT_TRACE_INFO("Enable secureGRPC with certificate file %s",
                     EscapeControlCharacters(sbt_certificate_file).c_str());
    } else {
      SBT_TRACE_INFO("The certificate file %s holds no cluster certificate: "
                     "TLS is not used.",
                     EscapeControlCharacters(sbt_certificate_file).c_str());
    }
  }

  // A new generator per accessor, so that the accessors of many processes
  // spread over the cluster's addresses.
  ACMRandom random(ACMRandom::HostnamePidTimeSeed());
  std::string chosen_vip;
  checked = ChooseVip(vips, options.use_ipv6, &random, &chosen_vip);
  if (!checked.Ok()) return fail(checked);
  std::string ip_text;
  checked = ResolveVip(chosen_vip, options.use_ipv6, &ip_text);
  if (!checked.Ok()) return fail(checked);

  Error created;
  Ptr accessor = CreateForVip(ip_text, mount_path, is_catalog, cluster_cert,
                              self_cert_priv_key_encrypted, self_cert,
                              grpc_server_common_name, write_to_tmp_file,
                              options, &created);
  if (accessor == nullptr) return fail(created);
  return accessor;
}

RemoteBridgeStorage::Ptr RemoteBridgeStorage::CreateForVip(
    const std::string& remote_vip, const std::string& mount_path,
    bool is_catalog, const std::string& cluster_cert,
    const std::string& self_cert_priv_key_encrypted,
    const std::string& self_cert, const std::string& grpc_server_common_name,
    bool write_to_tmp_file, const StorageConnectionOptions& options,
    Error* error) {
  // The mount path may come from a catalog record read back from storage.
  const Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) {
    *error = checked;
    return Ptr();
  }
  const StubFactory factory =
      [&](const std::shared_ptr<thread::EventDriver>& ed,
          StubInterface::Ptr* stub) {
        return MakeStub(remote_vip, cluster_cert, self_cert_priv_key_encrypted,
                        self_cert, grpc_server_common_name, options, ed, stub);
      };
  return Create(remote_vip, mount_path, is_catalog, cluster_cert,
                self_cert_priv_key_encrypted, self_cert,
                grpc_server_common_name, write_to_tmp_file, options, factory,
                error);
}

RemoteBridgeStorage::Ptr RemoteBridgeStorage::Create(
    const std::string& remote_vip, const std::string& mount_path,
    bool is_catalog, const std::string& cluster_cert,
    const std::string& self_cert_priv_key_encrypted,
    const std::string& self_cert, const std::string& grpc_server_common_name,
    bool write_to_tmp_file, const StorageConnectionOptions& options,
    const StubFactory& stub_factory, Error* error) {
  Ptr accessor(new RemoteBridgeStorage(
      remote_vip, mount_path, is_catalog, cluster_cert,
      self_cert_priv_key_encrypted, self_cert, grpc_server_common_name,
      write_to_tmp_file, options));
  StubInterface::Ptr stub;
  const Error made = stub_factory(accessor->ed_, &stub);
  if (!made.Ok()) {
    SBT_TRACE_ERROR("Unable to create the transport to vip %s: %s",
                    remote_vip.c_str(), made.ToString().c_str());
    *error = made;
    return Ptr();
  }
  CHECK(stub != nullptr) << "a transport factory reported success without "
                            "a transport";
  accessor->stub_interface_ = std::move(stub);
  RetryingStub::Options call_options;
  call_options.vip = accessor->vip_;
  call_options.owner = accessor.get();
  accessor->calls_ = std::make_unique<RetryingStub>(
      accessor->stub_interface_, accessor->ed_, std::move(call_options));
  return accessor;
}

RemoteBridgeStorage::RemoteBridgeStorage(
    const std::string& remote_vip, const std::string& mount_path,
    bool is_catalog, const std::string& cluster_cert,
    const std::string& self_cert_priv_key_encrypted,
    const std::string& self_cert, const std::string& grpc_server_common_name,
    bool write_to_tmp_file, const StorageConnectionOptions& options)
    : vip_(remote_vip),
      mount_path_(mount_path),
      is_catalog_view_(is_catalog),
      ed_(std::make_shared<thread::EventDriver>(1, "", 1)),
      outstanding_chunking_count_(std::make_shared<int32_t>(0)),
      cluster_cert_(cluster_cert),
      self_cert_priv_key_encrypted_(self_cert_priv_key_encrypted),
      self_cert_(self_cert),
      grpc_server_common_name_(grpc_server_common_name),
      write_to_tmp_file_(write_to_tmp_file),
      connection_options_(options) {
  SBT_TRACE_INFO("Connecting to vip: %s", vip_.c_str());
}

Error RemoteBridgeStorage::MakeStub(
    const std::string& vip, const std::string& cluster_cert,
    const std::string& self_cert_priv_key_encrypted,
    const std::string& self_cert, const std::string& grpc_server_common_name,
    const StorageConnectionOptions& options,
    const std::shared_ptr<thread::EventDriver>& ed, StubInterface::Ptr* stub) {
  // Client material without a cluster certificate must not fall through to
  // a plain channel.
  const Error combination = CheckTlsMaterialCombination(
      {cluster_cert, self_cert_priv_key_encrypted, self_cert,
       grpc_server_common_name});
  if (!combination.Ok()) return combination;
  // A cluster certificate means TLS whatever the transport setting says.
  if (!cluster_cert.empty()) {
    SBT_TRACE_INFO("Using secure grpc.");
    // Only a client key needs the encryptor; a certificate file without one
    // asks for TLS that authenticates the server alone.
    AESEncryptorInterface::PtrConst encryptor;
    if (!self_cert_priv_key_encrypted.empty()) {
      encryptor =
          AESEncryptorInterface::CreatePtr(options.cert_priv_key_encryption_key);
    }
    std::shared_ptr<GRpcStub> grpc_stub;
    const Error made = GRpcStub::Create(
        vip, options.secure_server_port, ed, cluster_cert,
        self_cert_priv_key_encrypted, self_cert, grpc_server_common_name,
        encryptor, options.stub, &grpc_stub);
    if (!made.Ok()) return made;
    *stub = std::move(grpc_stub);
    return Error();
  }
  if (options.use_grpc) {
    SBT_TRACE_INFO("Using grpc.");
    *stub = std::make_shared<GRpcStub>(vip, options.server_port, ed,
                                       options.stub);
    return Error();
  }
  SBT_TRACE_INFO("Using sunrpc.");
  return Error(ErrorProto::kInvalid,
               "The SunRPC transport (sbt_use_grpc=false) is not available "
               "in this build; use gRPC.");
}

RemoteBridgeStorage::~RemoteBridgeStorage() {
  // From here on no completion or re-send of this accessor runs its body;
  // wait for the ones already running on the worker. Then the members go in
  // reverse order: the transport before the event driver it delivers onto,
  // which drops the re-sends still scheduled.
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // The storage calls' answers and re-sends likewise.
  calls_.reset();
  // Deduplicating writers still running stop at their next step; each
  // releases its references to the transport and the event driver before
  // it leaves the set, so the last ones go here, on this thread.
  live_writers_->Cancel();
  live_writers_->WaitForNone();
}

// ===========================================================================
// File handles
// ===========================================================================

Error RemoteBridgeStorage::LookupFileHandle(std::string file_path_in_view,
                                            bool is_temp_file,
                                            FileHandle::Ptr* file_handle) {
  const Error checked = ValidatePathInView(file_path_in_view, "file name");
  if (!checked.Ok()) {
    SBT_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  return LookupPath(file_path_in_view, is_temp_file, file_handle);
}

Error RemoteBridgeStorage::LookupPath(const std::string& path_in_view,
                                      bool is_temp_file,
                                      FileHandle::Ptr* file_handle) {
  // The write settings a handle works with are checked where the flags are
  // set; a value assigned around those checks must not reach a handle (no
  // write slot hangs the first block, a block size of 0 or beyond the
  // transport's message limit loops or fails every write).
  const int32_t max_pending_writes = FLAGS_sbt_max_pending_writes;
  const int32_t max_write_size = FLAGS_sbt_max_write_size;
  Error refused;
  if (max_pending_writes < 1) {
    refused = Error(ErrorProto::kInvalid,
                    StringPrintf("Invalid sbt_max_pending_writes %d: must be "
                                 "at least 1",
                                 max_pending_writes));
  } else if (max_write_size < 1 || max_write_size > kMaxWriteBlockBytes) {
    refused = Error(ErrorProto::kInvalid,
                    StringPrintf("Invalid sbt_max_write_size %d: must be 1 "
                                 "to %d",
                                 max_write_size, kMaxWriteBlockBytes));
  }
  if (!refused.Ok()) {
    SBT_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }

  auto arg = std::make_shared<LookupFileHandleArg>();
  arg->set_path_in_view(path_in_view);
  arg->set_nfs_mount_path(mount_path_);

  std::shared_ptr<LookupFileHandleResult> lookup_result;
  const int32_t retries = FLAGS_sbt_lookup_retries;
  const Error result = SendAndWait<LookupFileHandleResult>(
      connection_options_.stub.client_timeout_msecs, retries,
      [&](CallCompletion<LookupFileHandleResult> done) {
        calls_->WithRetries(retries).LookupFileHandle(std::move(arg), std::move(done));
      },
      &lookup_result);
  if (result.Ok()) {
    *file_handle = std::make_shared<BridgeFileHandle>(
        path_in_view, std::move(lookup_result), is_temp_file,
        max_pending_writes);
  }
  return result;
}

// ===========================================================================
// Write pipeline
// ===========================================================================

namespace {

// Throughput unit: bytes per microsecond to 2^20 bytes per second.
constexpr double kMBpsMult = 1000000.0 / 1048576.0;

// Permission bits of created entries.
constexpr uint32_t kDirectoryMode = 0755;
constexpr uint32_t kFileMode = 0644;
// Exclusive create (NFS version 3): the verifier identifies the create, so
// a re-sent create of the same entry succeeds again.
constexpr uint32_t kExclusiveCreate = 2;

BridgeFileHandle::PtrConst AsBridgeFileHandle(
    const FileHandle::PtrConst& file_handle) {
  return std::dynamic_pointer_cast<const BridgeFileHandle>(file_handle);
}

Error NotABridgeFileHandle() {
  return Error(ErrorProto::kInvalid, "Not an open storage file handle");
}

// Returns once no block write of the file is in flight: every slot the
// handle was opened with, whatever the flag says now, is free again.
void WaitForBlockWrites(const BridgeFileHandle& handle) {
  handle.trigger->Wait(handle.max_pending_writes);
  handle.trigger->Invoke(handle.max_pending_writes);
}

// A name of the temporary form asked for as a finished file (accessors
// that write under temporary names): it is not one.
Error NotAFinishedFile(const std::string& path) {
  return Error(ErrorProto::kNotFound,
               "File " + EscapeControlCharacters(path) +
                   " has the form of a temporary file name, not of a "
                   "finished file");
}

// The handle bytes of the file, sent with every Write.
const std::string& HandleBytes(const BridgeFileHandle& handle) {
  return handle.lookup_result != nullptr
             ? handle.lookup_result->file_handle()
             : StubInterface::LookupFileHandleResult::default_instance()
                   .file_handle();
}

// The path part of a mount path "host:/path", without trailing "/"; false
// unless the mount path splits at ":" into exactly two non-blank items.
bool MountPathDirectory(const std::string& mount_path, std::string* dir) {
  const std::vector<std::string> items = Split(mount_path, ":", true, true);
  if (items.size() != 2) return false;
  std::string path = items[1];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  *dir = path;
  return true;
}

// The request that creates `entity_name` in `parent_dir_name` (an absolute
// path on the service) with permission bits `mode`, owned by the process's
// user and group.
std::shared_ptr<RemoteBridgeStorage::CreateFileOrDirArg> NewCreateArg(
    const std::string& parent_dir_name, const std::string& entity_name,
    uint32_t mode) {
  auto arg = std::make_shared<RemoteBridgeStorage::CreateFileOrDirArg>();
  arg->set_parent_dir_name(parent_dir_name);
  arg->set_entity_name(entity_name);
  arg->set_mode(mode);
  arg->set_uid(getuid());
  arg->set_gid(getgid());
  arg->set_create_type(kExclusiveCreate);
  arg->set_create_verifier(
      ACMRandom(ACMRandom::HostnamePidTimeSeed()).Next64());
  return arg;
}

// Stores `error` as the file's sticky error unless one is there already:
// the first failure is the one the file reports. Completions run one at a
// time on the accessor's worker, so the test and the store do not race.
void KeepFirstError(const BridgeFileHandle& handle, const Error& error) {
  if (handle.StickyError().Ok()) handle.SetStickyError(error);
}

}  // namespace

Error RemoteBridgeStorage::OpenForWrite(std::string file_path_in_view,
                                        FileHandle::Ptr* file_handle,
                                        bool is_dir) {
  if (file_path_in_view.empty()) {
    SBT_TRACE_ERROR("Empty file name");
    return Error(ErrorProto::kInvalid, "");
  }
  const Error checked = ValidatePathInView(file_path_in_view, "file name");
  if (!checked.Ok()) {
    SBT_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  // Only the file itself is written under a temporary name; the
  // directories on its path keep their own names.
  const bool temp_name = write_to_tmp_file_ && !is_dir;
  std::string dir_path_with_fs;
  if (!MountPathDirectory(mount_path_, &dir_path_with_fs)) {
    SBT_TRACE_ERROR("Invalid mount_path param: %s",
                    EscapeControlCharacters(mount_path_).c_str());
    return Error(ErrorProto::kInvalid, "");
  }
  if (temp_name) {
    const Error free_name = CheckFinalNameIsFree(file_path_in_view);
    if (!free_name.Ok()) return free_name;
  }
  const std::string name =
      temp_name ? GetTempFileName(file_path_in_view) : file_path_in_view;
  std::string entity_name = name;
  const size_t last_slash = name.rfind('/');
  if (last_slash != std::string::npos) {
    // The parent's own parents are made first by the recursion.
    const std::string parent = name.substr(0, last_slash);
    FileHandle::Ptr parent_handle;
    const Error parent_error = OpenForWrite(parent, &parent_handle, true);
    if (!parent_error.Ok()) {
      SBT_TRACE_ERROR("Unable to create parent dir for %s",
                      EscapeControlCharacters(name).c_str());
      return parent_error;
    }
    dir_path_with_fs += "/" + parent;
    entity_name = name.substr(last_slash + 1);
  }

  auto arg = NewCreateArg(dir_path_with_fs, entity_name,
                          is_dir ? kDirectoryMode : kFileMode);

  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  const Error create_error = SendAndWait<CreateFileOrDirResult>(
      connection_options_.stub.client_timeout_msecs, retries,
      [&](CallCompletion<CreateFileOrDirResult> done) {
        if (is_dir) {
          calls_->WithRetries(retries).CreateDirectory(std::move(arg), std::move(done));
        } else {
          calls_->WithRetries(retries).CreateFile(std::move(arg), std::move(done));
        }
      });
  if (!create_error.Ok()) {
    SBT_TRACE_ERROR("Error in creating file: %s, error: %s",
                    EscapeControlCharacters(name).c_str(),
                    create_error.ToString().c_str());
    return create_error;
  }

  SBT_TRACE_INFO("Created file, sending lookup rpc now: %s",
                 EscapeControlCharacters(name).c_str());
  const Error looked_up = LookupFileHandle(name, temp_name, file_handle);
  if (!looked_up.Ok() && temp_name) {
    // Nobody else knows the temporary name: the empty file would only
    // stay behind.
    const char* names[] = {name.c_str(), nullptr};
    const Error removed = DeleteFiles(names);
    if (removed.Ok()) {
      SBT_TRACE_INFO("Removed the temporary file %s that could not be opened",
                     EscapeControlCharacters(name).c_str());
    } else {
      SBT_TRACE_ERROR("Unable to remove the temporary file %s that could not "
                      "be opened, error: %s",
                      EscapeControlCharacters(name).c_str(),
                      removed.ToString().c_str());
    }
  }
  if (looked_up.Ok() && !is_dir) {
    // Told once per file: with chunk sizes that cannot be used every block
    // of it goes plain.
    const auto handle = AsBridgeFileHandle(*file_handle);
    bridge::snap_fs::DedupRangeUtil::Params params;
    const Error params_error =
        handle != nullptr ? DedupRangeWriter::ParamsForFile(*handle, &params)
                          : Error();
    if (!params_error.Ok() && handle->lookup_result != nullptr &&
        handle->lookup_result->use_dedup_chunks()) {
      SBT_TRACE_ERROR(
          "Chunking parameters of the storage service for %s cannot be used "
          "(%s); the file is written without deduplication",
          EscapeControlCharacters(name).c_str(),
          params_error.ToString().c_str());
    }
  }
  return looked_up;
}

Error RemoteBridgeStorage::CheckFinalNameIsFree(
    const std::string& file_path_in_view) {
  if (IsTempFileName(file_path_in_view)) {
    const Error refused(
        ErrorProto::kInvalid,
        "The file name " + EscapeControlCharacters(file_path_in_view) +
            " has the form of a temporary file name");
    SBT_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }
  // Without temporary names the exclusive create refuses an existing
  // name; the temporary file is new every time, so the name is looked up.
  FileHandle::Ptr existing;
  const Error found = LookupPath(file_path_in_view, false, &existing);
  if (found.type() == ErrorProto::kNotFound) return Error();
  if (!found.Ok()) return found;
  const Error exists(ErrorProto::kExists,
                     "File " + EscapeControlCharacters(file_path_in_view) +
                         " already exists");
  SBT_TRACE_ERROR("%s", exists.error_msg().c_str());
  return exists;
}

Error RemoteBridgeStorage::WriteToFile(FileHandle::PtrConst file_handle,
                                       ZeroCopyBuffer::Ptr zcbuf,
                                       int32_t* bytes_written) {
  *bytes_written = -1;
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  const Error sticky = handle->StickyError();
  if (!sticky.Ok()) return sticky;
  if (zcbuf == nullptr) {
    *bytes_written = 0;
    return Error(ErrorProto::kNoError, "");
  }
  // The count goes back in 32 bits: a larger buffer would report a wrong
  // (possibly negative) number of bytes taken.
  if (zcbuf->size() > std::numeric_limits<int32_t>::max()) {
    const Error refused(
        ErrorProto::kInvalid,
        StringPrintf("WriteToFile: %ld bytes in one call, more than %d",
                     zcbuf->size(), std::numeric_limits<int32_t>::max()));
    SBT_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }
  *bytes_written = static_cast<int32_t>(zcbuf->size());
  handle->zcbuf->Append(*zcbuf);
  if (handle->zcbuf->size() >= FLAGS_sbt_max_write_size) {
    StartDataBlockWrites(handle, /*force_flush=*/false);
  }
  return Error(ErrorProto::kNoError, "");
}

bool RemoteBridgeStorage::ShouldDeduplicateBlock(
    const BridgeFileHandle& handle) const {
  if (FLAGS_disable_source_side_dedup) return false;
  if (FLAGS_sbt_is_log_backup) return false;
  if (handle.lookup_result != nullptr &&
      !handle.lookup_result->use_dedup_chunks()) {
    return false;
  }
  bridge::snap_fs::DedupRangeUtil::Params params;
  if (!DedupRangeWriter::ParamsForFile(handle, &params).Ok()) return false;
  // Hashing runs on the accessor's one worker; while it is behind, blocks
  // go plain rather than queue behind it.
  return thread::Atomic::Load(outstanding_chunking_count_.get()) <=
         FLAGS_sbt_max_inflight_chunking_requests;
}

void RemoteBridgeStorage::StartDataBlockWrites(
    BridgeFileHandle::PtrConst handle, bool force_flush) {
  // The flag's checks keep it at 1 or more; a value set around them must
  // not make empty blocks.
  const int64_t max_write_size = std::max<int32_t>(1, FLAGS_sbt_max_write_size);
  for (;;) {
    const int64_t buffered = handle->zcbuf->size();
    if (buffered == 0) return;
    int64_t block_size = buffered;
    if (buffered > max_write_size) {
      block_size = max_write_size;
    } else if (buffered < max_write_size && !force_flush) {
      return;
    }
    // A failed file starts no more blocks; its bytes stay buffered.
    if (!handle->StickyError().Ok()) return;

    ZeroCopyBuffer::Ptr block = handle->zcbuf->MakeClone(0, block_size);
    handle->zcbuf->Erase(0, block_size);
    const int64_t block_offset = handle->offset;
    handle->offset += block_size;
    handle->logical_transferred_bytes += block_size;
    if ((handle->logical_transferred_bytes & 0xffffffffLL) == 0) {
      SBT_TRACE_INFO("Periodic stats: %s", GetIOStats(handle).c_str());
    }

    // Back-pressure: blocks here while every slot of the file is in use.
    handle->trigger->Wait(1);

    if (!ShouldDeduplicateBlock(*handle)) {
      auto arg = std::make_shared<WriteArg>();
      arg->set_file_handle(HandleBytes(*handle));
      arg->set_offset(block_offset);
      std::function<void(Error)> completion = [handle,
                                               block_size](Error error) {
        if (!error.Ok()) {
          KeepFirstError(*handle, error);
        } else {
          handle->physical_transferred_bytes += block_size;
          handle->non_chunked_transferred_bytes += block_size;
        }
        handle->trigger->Invoke(1);
      };
      callback_muter_.Wrap(&completion);
      RetryingStub::WriteHooks hooks;
      // Another block failed first: this one reports that failure and is
      // not re-sent.
      hooks.stop = [handle]() { return handle->StickyError(); };
      hooks.on_resend = [this, offset = arg->offset()](const Error& error,
                                                       int32_t retries_left) {
        SBT_TRACE_INFO(
            "this: %p, offset: %ld, Error: %s Retry non chunked writes: %d",
            static_cast<const void*>(this), offset, error.ToString().c_str(),
            retries_left - 1);
      };
      calls_->WithRetries(FLAGS_sbt_num_rpc_retries)
          .Write(std::move(arg), std::move(block), std::move(hooks),
                 [completion = std::move(completion)](
                     Error error, std::shared_ptr<WriteResult> /*result*/) {
                   completion(error.Ok() ? Error(ErrorProto::kNoError, "")
                                         : error);
                 });
      continue;
    }

    DedupRangeWriter* writer = DedupRangeWriter::CreatePtr(
        handle, std::move(block), block_offset, ed_, stub_interface_,
        outstanding_chunking_count_, live_writers_);
    DedupRangeWriter::DoneCb completion = [handle](Error error,
                                                   int32_t bytes) {
      if (!error.Ok()) {
        KeepFirstError(*handle, error);
      } else {
        handle->physical_transferred_bytes += bytes;
      }
      handle->trigger->Invoke(1);
    };
    callback_muter_.Wrap(&completion);
    // Not muted: a writer must run to its end (and delete itself) even
    // when the accessor is going away; it then stops with kCancelled and
    // its muted completion does nothing.
    ed_->Add([writer, completion = std::move(completion)]() mutable {
      writer->WriteToRemoteFile(std::move(completion));
    });
  }
}

Error RemoteBridgeStorage::FlushFile(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  StartDataBlockWrites(handle, /*force_flush=*/true);
  WaitForBlockWrites(*handle);
  return handle->StickyError();
}

Error RemoteBridgeStorage::SyncFile(FileHandle::PtrConst file_handle) {
  const Error error = FlushFile(std::move(file_handle));
  return error.Ok() ? Error(ErrorProto::kNoError, "") : error;
}

Error RemoteBridgeStorage::CloseFile(FileHandle::PtrConst file_handle,
                                     bool read_only) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  SBT_TRACE_INFO("Closing file: %s",
                 EscapeControlCharacters(handle->file_path).c_str());
  if (!read_only) {
    const Error synced = SyncFile(handle);
    if (!synced.Ok()) return synced;
  }
  // No block write is in flight any more (or none ever was).
  if (!handle->is_temp_file) return handle->StickyError();

  // Written under a temporary name: give the file its final name.
  std::string dir_path;
  if (!MountPathDirectory(mount_path_, &dir_path)) {
    SBT_TRACE_ERROR("Invalid mount_path param: %s",
                    EscapeControlCharacters(mount_path_).c_str());
    return Error(ErrorProto::kInvalid, "");
  }
  std::string temp_name = handle->file_path;
  const size_t last_slash = temp_name.rfind('/');
  if (last_slash != std::string::npos) {
    dir_path += "/" + temp_name.substr(0, last_slash);
    temp_name = temp_name.substr(last_slash + 1);
  }
  auto arg = std::make_shared<RenameArg>();
  arg->set_src_parent_dir_name(dir_path + "/");
  arg->set_src_entity_name(temp_name);
  arg->set_target_parent_dir_name(dir_path + "/");
  arg->set_target_entity_name(GetFileName(temp_name));

  // A rename replaces a file of the target name: one that appeared since
  // the open (another backup of the same name) stays as it is.
  Error rename_error = CheckFinalNameIsFree(GetFileName(handle->file_path));
  if (rename_error.Ok()) {
    const int32_t retries = FLAGS_sbt_num_rpc_retries;
    rename_error = SendAndWait<RenameResult>(
        connection_options_.stub.client_timeout_msecs, retries,
        [&](CallCompletion<RenameResult> done) {
          calls_->WithRetries(retries).Rename(std::move(arg), std::move(done));
        });
  }
  if (!rename_error.Ok()) {
    SBT_TRACE_ERROR("Error in renaming file: %s, error: %s",
                    EscapeControlCharacters(handle->file_path).c_str(),
                    rename_error.ToString().c_str());
  }
  return rename_error;
}

Error RemoteBridgeStorage::DiscardFile(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  // No block may land after the removal. Buffered bytes are not started.
  WaitForBlockWrites(*handle);
  const char* names[] = {handle->file_path.c_str(), nullptr};
  return DeleteFiles(names);
}

Error RemoteBridgeStorage::MaybeCreateSubdirs() {
  if (mount_path_created_) return Error(ErrorProto::kNoError, "");
  FileHandle::Ptr mount_dir;
  Error error = LookupPath(".", /*is_temp_file=*/false, &mount_dir);
  if (error.Ok()) {
    mount_path_created_ = true;
    return Error(ErrorProto::kNoError, "");
  }
  if (error.type() != ErrorProto::kNotFound) return error;

  const std::vector<std::string> items =
      Split(mount_path_, "/", /*trim_spaces=*/true,
            /*exclude_empty_string=*/true);
  if (items.size() == 2) {
    // host:/view: the view itself is missing, and views are not made here.
    const std::string text = "Non-existing view: " + items[1];
    SBT_TRACE_ERROR("%s", EscapeControlCharacters(text).c_str());
    return Error(ErrorProto::kInvalid, text);
  }
  if (mount_path_.find_first_not_of('/') == std::string::npos) {
    const std::string text = "Invalid mount_path: " + mount_path_;
    SBT_TRACE_ERROR("%s", EscapeControlCharacters(text).c_str());
    return Error(ErrorProto::kInvalid, text);
  }
  const std::string full_path =
      mount_path_.substr(0, mount_path_.find_last_not_of('/') + 1);
  const size_t last_slash = full_path.rfind('/');
  if (last_slash == std::string::npos) {
    // The mount path stays the requested one, as on every other return.
    const std::string text = "Invalid mount_path: " + full_path;
    SBT_TRACE_ERROR("%s", EscapeControlCharacters(text).c_str());
    return Error(ErrorProto::kInvalid, text);
  }
  // Walk up until a directory exists, then create the missing ones on the
  // way back down.
  mount_path_ = full_path.substr(0, last_slash);
  error = MaybeCreateSubdirs();
  if (error.Ok()) {
    FileHandle::Ptr dir;
    error = OpenForWrite(full_path.substr(last_slash + 1), &dir,
                         /*is_dir=*/true);
  }
  mount_path_created_ = error.Ok();
  mount_path_ = full_path;
  return error;
}

std::string RemoteBridgeStorage::GetIOStats(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return "";
  return FormatIOStats(handle->is_temp_file ? GetFileName(handle->file_path)
                                            : handle->file_path,
                       handle->logical_transferred_bytes,
                       handle->physical_transferred_bytes.load(),
                       handle->non_chunked_transferred_bytes.load(),
                       WallTime::NowUsecs() - handle->open_time_usecs);
}

std::string RemoteBridgeStorage::FormatIOStats(const std::string& file_path,
                                               int64_t logical,
                                               int64_t physical,
                                               int64_t non_chunked,
                                               int64_t elapsed_usecs) {
  // A clock that stepped back, or no microsecond passed: no rate.
  const double logical_mbps =
      elapsed_usecs > 0
          ? static_cast<double>(logical) / elapsed_usecs * kMBpsMult
          : 0.0;
  const double physical_mbps =
      elapsed_usecs > 0
          ? static_cast<double>(physical) / elapsed_usecs * kMBpsMult
          : 0.0;
  return StringPrintf(
      "file: %s, Transferred (Logical/Physical): %ld / %ld bytes\n"
      "Transferred Non chunked bytes %ld\n"
      "Throughput (Logical/Physical): %.2f / %.2f MB/s Elapsed: %.2f "
      "seconds.",
      file_path.c_str(), logical, physical, non_chunked, logical_mbps,
      physical_mbps, elapsed_usecs / 1000000.0);
}

// ===========================================================================
// Read pipeline
// ===========================================================================

namespace {

// Hands the first `count` bytes of the handle's read-ahead to `buffer` and
// moves the handle's position and counters past them.
void ConsumeReadAhead(const BridgeFileHandle& handle, int64_t count,
                      char* buffer) {
  if (count == 0) return;
  handle.zcbuf->CopyToBuffer(buffer, 0, count);
  handle.zcbuf->Erase(0, count);
  handle.offset += count;
  handle.logical_transferred_bytes += count;
  handle.physical_transferred_bytes += count;
}

}  // namespace

Error RemoteBridgeStorage::OpenForRead(std::string file_path_in_view,
                                       FileHandle::Ptr* file_handle) {
  if (write_to_tmp_file_ && IsTempFileName(file_path_in_view)) {
    return NotAFinishedFile(file_path_in_view);
  }
  FileHandle::Ptr opened;
  Error result = LookupFileHandle(file_path_in_view, false, &opened);
  if (!result.Ok()) return result;
  auto handle = std::static_pointer_cast<BridgeFileHandle>(opened);

  auto arg = std::make_shared<GetFileSizeArg>();
  arg->set_file_handle(handle->lookup_result->file_handle());
  std::shared_ptr<GetFileSizeResult> size_result;
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  result = SendAndWait<GetFileSizeResult>(
      connection_options_.stub.client_timeout_msecs, retries,
      [&](CallCompletion<GetFileSizeResult> done) {
        calls_->WithRetries(retries).GetFileSize(std::move(arg), std::move(done));
      },
      &size_result);
  if (!result.Ok()) return result;
  const uint64_t file_size =
      size_result != nullptr ? size_result->file_size() : 0;
  if (file_size > kMaxReadableFileSize) {
    result = Error(ErrorProto::kIOError,
                   StringPrintf("The service reports a size of %lu bytes for "
                                "file %s, more than can be read",
                                file_size,
                                EscapeControlCharacters(file_path_in_view)
                                    .c_str()));
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  handle->file_size = file_size;
  *file_handle = std::move(handle);
  return Error();
}

Error RemoteBridgeStorage::ReadFile(FileHandle::PtrConst file_handle,
                                    void* buffer, int32_t buf_size,
                                    int32_t* bytes_read) {
  if (bytes_read == nullptr) {
    return Error(ErrorProto::kInvalid, "ReadFile: no place for the count");
  }
  *bytes_read = 0;
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr || handle->lookup_result == nullptr) {
    return Error(ErrorProto::kInvalid, "ReadFile: not an open file");
  }
  if (buf_size < 0 || (buffer == nullptr && buf_size > 0)) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("ReadFile: invalid buffer of %d bytes", buf_size));
  }
  char* const out = static_cast<char*>(buffer);
  const int64_t wanted = buf_size;
  const int64_t cached = handle->zcbuf->size();
  if (cached >= wanted) {
    ConsumeReadAhead(*handle, wanted, out);
    *bytes_read = buf_size;
    return Error(ErrorProto::kNoError, "");
  }

  ReadPipelineSettings settings;
  Error result = LoadReadPipelineSettings(&settings);
  if (!result.Ok()) {
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  // The refill starts after the read-ahead. Nothing is handed over until it
  // has succeeded, so a failure leaves the position where it was and a
  // later read goes on from there.
  const ReadRefillPlan plan(handle->file_size, handle->offset + cached,
                            wanted - cached, settings);
  auto refill = std::make_shared<ReadRefill>(plan);
  auto slots = std::make_shared<thread::Trigger>();
  slots->Invoke(settings.max_pending_reads);
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  for (int64_t i = 0; i < plan.num_calls(); ++i) {
    slots->Wait(1);
    auto arg = std::make_shared<ReadArg>();
    arg->set_file_handle(handle->lookup_result->file_handle());
    arg->set_offset(plan.CallOffset(i));
    arg->set_count(settings.read_size_bytes);
    calls_->WithRetries(retries).Read(
        std::move(arg),
        [refill, slots, i](Error error, std::shared_ptr<ReadResult> /*result*/,
                           ZeroCopyBuffer::PtrConst data) {
          refill->Complete(i, error, std::move(data));
          slots->Invoke(1);
        });
  }
  // Every call has completed once all slots are back.
  slots->Wait(settings.max_pending_reads);
  result = refill->error();
  if (!result.Ok()) {
    SBT_TRACE_ERROR("Error in reading data: %s", result.ToString().c_str());
    return result;
  }
  refill->AppendTo(handle->zcbuf.get());
  const int64_t count = std::min(wanted, handle->zcbuf->size());
  ConsumeReadAhead(*handle, count, out);
  *bytes_read = static_cast<int32_t>(count);
  return Error(ErrorProto::kNoError, "");
}

Error RemoteBridgeStorage::GetFileSize(const std::string& file_name,
                                       int64_t* size) {
  FileHandle::Ptr opened;
  const Error result = OpenForRead(file_name, &opened);
  if (!result.Ok()) {
    if (result.type() == ErrorProto::kNotFound) {
      SBT_TRACE_ERROR(
          "GetFileSize: file %sdoes not exist or cannot be accessed, error: %s",
          EscapeControlCharacters(file_name).c_str(),
          result.ToString().c_str());
    } else {
      SBT_TRACE_ERROR("GetFileSize: unable to open file %s, error: %s",
                      EscapeControlCharacters(file_name).c_str(),
                      result.ToString().c_str());
    }
    return result;
  }
  *size = static_cast<int64_t>(AsBridgeFileHandle(opened)->file_size);
  return Error();
}

// ===========================================================================
// Namespace operations
// ===========================================================================

namespace {

// The number of names before the terminating null.
size_t CountNames(const char* const* file_names) {
  size_t count = 0;
  if (file_names == nullptr) return 0;
  while (file_names[count] != nullptr) ++count;
  return count;
}

// The limit of calls in flight of FindFiles and DeleteFiles, read once.
Error LoadOutstandingCallsLimit(int32_t* limit) {
  const int32_t value = FLAGS_sbt_max_outstanding_find_files_calls;
  if (!ValidateFindFilesCalls(nullptr, value)) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("Invalid sbt_max_outstanding_find_files_calls "
                              "%d: must be between %d and %d",
                              value, kMinOutstandingCalls,
                              kMaxOutstandingCalls));
  }
  *limit = value;
  return Error();
}

// Splits "a/b/c" into ("a/b", "c"); a name without "/" has no directory.
void SplitDirectory(const std::string& path, std::string* dir,
                    std::string* name) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = path;
    return;
  }
  *dir = path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// An absolute directory path on the service ("/view/dir...", "/" allowed
// at the end): its components, each a valid name.
Error DirectoryComponents(const std::string& path, const std::string& what,
                          std::vector<std::string>* components) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed[0] != '/' || trimmed == "/") {
    return Error(ErrorProto::kInvalid,
                 "Invalid " + what + " " + EscapeControlCharacters(path) +
                     ": must be an absolute path below a view");
  }
  const Error checked = ValidatePathInView(trimmed.substr(1), what);
  if (!checked.Ok()) return checked;
  *components = Split(trimmed.substr(1), "/", false, true);
  return Error();
}

}  // namespace

Error RemoteBridgeStorage::ReadDir(
    FileHandle::PtrConst file_handle, const int64_t* cookie,
    int32_t max_entries, bool read_metadata,
    std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
    int64_t* new_cookie, bool* has_more_entries) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr || handle->lookup_result == nullptr ||
      read_dir_entries == nullptr || new_cookie == nullptr ||
      has_more_entries == nullptr) {
    return Error(ErrorProto::kInvalid,
                 "ReadDir: not an open directory or no place for the page");
  }
  auto arg = std::make_shared<ReadDirArg>();
  arg->set_file_handle(handle->lookup_result->file_handle());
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
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  const Error result = SendAndWait<Page>(
      connection_options_.stub.client_timeout_msecs, retries,
      [&](CallCompletion<Page> done) {
        // The page is stored before the caller is released; a failure
        // leaves it as it was.
        calls_->WithRetries(retries).ReadDir(
            std::move(arg),
            [page, done = std::move(done)](
                Error error, std::shared_ptr<ReadDirResult> answer) {
              if (error.Ok() && answer != nullptr) {
                for (const ReadDirEntry& entry : answer->entry_vec()) {
                  page->entries.push_back(
                      std::make_shared<ReadDirEntry>(entry));
                }
                page->has_more = answer->has_cookie();
                if (answer->has_cookie()) page->cookie = answer->cookie();
              }
              done(std::move(error), page);
            });
      });
  if (result.Ok()) {
    read_dir_entries->insert(read_dir_entries->end(), page->entries.begin(),
                             page->entries.end());
    *new_cookie = page->cookie;
    *has_more_entries = page->has_more;
  }
  return result;
}

Error RemoteBridgeStorage::FindFiles(const char* const* file_names,
                                     std::vector<int32_t>* catalog_vec,
                                     bool* has_missing) {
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

  if (is_catalog_view_) {
    for (size_t i = 0; i < count; ++i) {
      if (marks[i] != 0) continue;
      const std::string name = file_names[i];
      FileHandle::Ptr catalog_file;
      const Error looked_up = LookupFileHandle(name, false, &catalog_file);
      if (!looked_up.Ok()) {
        note_missing();
        if (looked_up.type() != ErrorProto::kNotFound) note_failure(looked_up);
        continue;
      }
      bool missing_in_data_view = false;
      const Error in_data_view =
          LookupFileInDataView(name, &missing_in_data_view);
      if (in_data_view.Ok()) {
        marks[i] = 1;
      } else if (missing_in_data_view) {
        marks[i] = -1;
      } else {
        // No record yet (an empty catalog file) is not final: another view
        // may hold the piece. Any other failure is reported.
        note_missing();
        if (in_data_view.type() != ErrorProto::kNotFound) {
          note_failure(in_data_view);
        }
      }
    }
    return first_failure;
  }

  int32_t limit = 0;
  Error checked = LoadOutstandingCallsLimit(&limit);
  if (!checked.Ok()) {
    SBT_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  // The completions run one at a time on the event-driver worker and write
  // only `marks` entries of their own, `lookup_failure` and `lookup_missing`;
  // this thread reads those only after every slot is back.
  Error lookup_failure;
  bool lookup_missing = false;
  thread::Trigger slots;
  slots.Invoke(limit);
  for (size_t i = 0; i < count; ++i) {
    if (marks[i] != 0) continue;
    const std::string name = file_names[i];
    checked = ValidatePathInView(name, "file name");
    if (!checked.Ok()) {
      SBT_TRACE_ERROR("%s", checked.error_msg().c_str());
      note_missing();
      note_failure(checked);
      continue;
    }
    if (write_to_tmp_file_ && IsTempFileName(name)) {
      SBT_TRACE_INFO("file not found: %s, error: %s",
                     EscapeControlCharacters(name).c_str(),
                     NotAFinishedFile(name).ToString().c_str());
      note_missing();
      continue;
    }
    slots.Wait(1);
    auto arg = std::make_shared<LookupFileHandleArg>();
    arg->set_path_in_view(name);
    arg->set_nfs_mount_path(mount_path_);
    calls_->WithRetries(retries).LookupFileHandle(
        std::move(arg),
        [&marks, &lookup_failure, &lookup_missing, &slots, i, name](
            Error error, std::shared_ptr<LookupFileHandleResult>) {
          if (error.Ok()) {
            SBT_TRACE_INFO("Found file: %s",
                           EscapeControlCharacters(name).c_str());
            marks[i] = 1;
          } else {
            SBT_TRACE_INFO("file not found: %s, error: %s",
                           EscapeControlCharacters(name).c_str(),
                           error.ToString().c_str());
            lookup_missing = true;
            if (error.type() != ErrorProto::kNotFound && lookup_failure.Ok()) {
              lookup_failure = std::move(error);
            }
          }
          slots.Invoke(1);
        });
  }
  slots.Wait(limit);
  if (lookup_missing) note_missing();
  if (!lookup_failure.Ok()) note_failure(lookup_failure);
  return first_failure;
}

Error RemoteBridgeStorage::DeleteFiles(const char* const* file_names) {
  const size_t count = CountNames(file_names);
  if (count == 0) return Error();
  std::string view_dir;
  if (!MountPathDirectory(mount_path_, &view_dir)) {
    const Error invalid(ErrorProto::kInvalid,
                        "Invalid mount_path param: " +
                            EscapeControlCharacters(mount_path_));
    SBT_TRACE_ERROR("%s", invalid.error_msg().c_str());
    return invalid;
  }
  int32_t limit = 0;
  Error checked = LoadOutstandingCallsLimit(&limit);
  if (!checked.Ok()) {
    SBT_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  const int32_t retries = FLAGS_sbt_num_rpc_retries;

  // `removal_failure` is written by the completions, one at a time on the
  // event-driver worker, and read here only after every slot is back; the
  // last failure wins.
  Error removal_failure;
  Error refused;
  thread::Trigger slots;
  slots.Invoke(limit);
  for (size_t i = 0; i < count; ++i) {
    const std::string path = file_names[i];
    checked = ValidatePathInView(path, "file name");
    if (!checked.Ok()) {
      SBT_TRACE_ERROR("%s", checked.error_msg().c_str());
      refused = checked;
      continue;
    }
    slots.Wait(1);
    std::string dir;
    std::string name;
    SplitDirectory(path, &dir, &name);
    auto arg = std::make_shared<RemoveFileArg>();
    arg->set_parent_dir_name(view_dir + (dir.empty() ? "" : "/" + dir) + "/");
    arg->set_file_name(name);
    calls_->WithRetries(retries).RemoveFile(
        std::move(arg),
        [&removal_failure, &slots, name](Error error,
                                         std::shared_ptr<RemoveFileResult>) {
          if (error.type() == ErrorProto::kNotFound) {
            SBT_TRACE_INFO("Unable to find the file to delete: %s",
                           EscapeControlCharacters(name).c_str());
          } else if (!error.Ok()) {
            SBT_TRACE_ERROR("Error in deleting file: %s, error: %s",
                            EscapeControlCharacters(name).c_str(),
                            error.ToString().c_str());
            removal_failure = std::move(error);
          }
          slots.Invoke(1);
        });
  }
  slots.Wait(limit);
  return removal_failure.Ok() ? refused : removal_failure;
}

Error RemoteBridgeStorage::CreateDirectoryPath(const std::string& dir_path) {
  std::vector<std::string> components;
  Error result = DirectoryComponents(dir_path, "directory", &components);
  if (!result.Ok()) return result;
  // The first component is the view, which the service never creates.
  std::string parent = "/" + components[0];
  for (size_t i = 1; i < components.size(); ++i) {
    auto arg = NewCreateArg(parent, components[i], kDirectoryMode);
    const int32_t retries = FLAGS_sbt_num_rpc_retries;
    result = SendAndWait<CreateFileOrDirResult>(
        connection_options_.stub.client_timeout_msecs, retries,
        [&](CallCompletion<CreateFileOrDirResult> done) {
          calls_->WithRetries(retries).CreateDirectory(std::move(arg), std::move(done));
        });
    if (!result.Ok()) {
      SBT_TRACE_ERROR("Unable to create directory %s/%s: %s",
                      EscapeControlCharacters(parent).c_str(),
                      EscapeControlCharacters(components[i]).c_str(),
                      result.ToString().c_str());
      return result;
    }
    parent += "/" + components[i];
  }
  return Error();
}

Error RemoteBridgeStorage::Rename(const std::string& src_parent_dir,
                                  const std::string& src_entity,
                                  const std::string& target_parent_dir,
                                  const std::string& target_entity) {
  std::vector<std::string> unused;
  Error result =
      DirectoryComponents(src_parent_dir, "source directory", &unused);
  if (result.Ok()) {
    result = ValidateNameComponent(src_entity, "source name");
  }
  if (result.Ok()) {
    result = ValidateNameComponent(target_entity, "target name");
  }
  // Walks the target's directories by itself: the accessor's mount path
  // and its "mount path created" state belong to its own view.
  if (result.Ok()) result = CreateDirectoryPath(target_parent_dir);
  if (!result.Ok()) {
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  auto arg = std::make_shared<RenameArg>();
  arg->set_src_parent_dir_name(src_parent_dir);
  arg->set_src_entity_name(src_entity);
  arg->set_target_parent_dir_name(target_parent_dir);
  arg->set_target_entity_name(target_entity);
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  return SendAndWait<RenameResult>(
      connection_options_.stub.client_timeout_msecs, retries,
      [&](CallCompletion<RenameResult> done) {
        calls_->WithRetries(retries).Rename(std::move(arg), std::move(done));
      });
}

Error RemoteBridgeStorage::CloneDirectory(const std::string& src_dir,
                                          const std::string& target_parent_dir,
                                          const std::string& target_dir) {
  std::vector<std::string> unused;
  Error result = DirectoryComponents(src_dir, "source directory", &unused);
  if (result.Ok()) {
    result = DirectoryComponents(target_parent_dir, "target directory",
                                 &unused);
  }
  if (result.Ok()) {
    result = ValidateNameComponent(target_dir, "target name");
  }
  if (!result.Ok()) {
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  auto arg = std::make_shared<CloneDirectoryArg>();
  arg->set_src_dir_name(src_dir);
  arg->set_target_parent_dir_name(target_parent_dir);
  arg->set_target_dir_name(target_dir);
  arg->set_mode(kDirectoryMode);
  arg->set_uid(getuid());
  arg->set_gid(getgid());
  const int32_t retries = FLAGS_sbt_num_rpc_retries;
  return SendAndWait<CloneDirectoryResult>(
      connection_options_.stub.client_timeout_msecs, retries,
      [&](CallCompletion<CloneDirectoryResult> done) {
        calls_->WithRetries(retries).CloneDirectory(std::move(arg), std::move(done));
      });
}

// ===========================================================================
// Catalog records and data-view accessors
// ===========================================================================

Error RemoteBridgeStorage::GetMetadata(
    const std::string& file_name,
    const std::shared_ptr<SbtMetadataProto>& sbt_metadata_proto) {
  const std::string shown = EscapeControlCharacters(file_name);
  if (sbt_metadata_proto == nullptr) {
    return Error(ErrorProto::kInvalid, "GetMetadata: no place for the record");
  }
  FileHandle::Ptr opened;
  Error result = OpenForRead(file_name, &opened);
  if (!result.Ok()) {
    if (result.type() == ErrorProto::kNotFound) {
      SBT_TRACE_INFO(
          "GetMetadata: file %s does not exist or cannot be accessed, "
          "error: %s",
          shown.c_str(), result.ToString().c_str());
    } else {
      SBT_TRACE_ERROR("GetMetadata: unable to open file %s, error: %s",
                      shown.c_str(), result.ToString().c_str());
    }
    return result;
  }
  const uint64_t size = AsBridgeFileHandle(opened)->file_size;
  // Checked before anything is read: the size comes from storage.
  result = CheckCatalogFileSize(shown, size);
  if (!result.Ok()) {
    if (result.type() == ErrorProto::kNotFound) {
      SBT_TRACE_INFO("GetMetadata: %s", result.error_msg().c_str());
    } else {
      SBT_TRACE_ERROR("GetMetadata: %s", result.error_msg().c_str());
    }
    return result;
  }

  ReadPipelineSettings settings;
  result = LoadReadPipelineSettings(&settings);
  if (!result.Ok()) {
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  std::string text(size, '\0');
  int64_t got = 0;
  while (got < static_cast<int64_t>(size)) {
    const int32_t ask = static_cast<int32_t>(
        std::min<int64_t>(settings.read_size_bytes, size - got));
    int32_t read = 0;
    result = ReadFile(opened, &text[got], ask, &read);
    if (result.Ok() && read < ask) {
      // The file became shorter after its size was taken.
      result = Error(ErrorProto::kIOError,
                     StringPrintf("GetMetadata: file %s ended after %ld of "
                                  "%lu bytes",
                                  shown.c_str(), got + read, size));
    }
    if (!result.Ok()) {
      SBT_TRACE_ERROR("GetMetadata: unable to read file %s", shown.c_str());
      return result;
    }
    got += read;
  }

  const std::string shown_text = EscapeControlCharacters(text);
  SBT_TRACE_DEBUG("GetMetadata: metadata for file %s\n%s", shown.c_str(),
                  shown_text.c_str());
  ZeroCopyBuffer text_buffer;
  text_buffer.Append(std::move(text));
  result = ParseCatalogRecord(shown, text_buffer, sbt_metadata_proto.get());
  if (!result.Ok()) {
    SBT_TRACE_ERROR("Metadata: unable to parse protobuf from metadata:\n%s",
                    shown_text.c_str());
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  return Error();
}

RemoteBridgeStorage::Ptr RemoteBridgeStorage::GetDataAccessor(
    const SbtMetadataProto& sbt_metadata_proto, Error* error) {
  const auto fail = [error](const Error& failure) {
    SBT_TRACE_ERROR("%s", failure.error_msg().c_str());
    if (error != nullptr) *error = failure;
    return Ptr();
  };
  const std::string& mount_path = sbt_metadata_proto.mount_path();
  const Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) return fail(checked);
  if (data_view_accessor_ != nullptr) {
    if (data_view_accessor_->mount_path_ != mount_path) {
      // Its directories were made for the old path; the new one is walked
      // again when the accessor next creates them.
      data_view_accessor_->mount_path_ = mount_path;
      data_view_accessor_->mount_path_created_ = false;
    }
    return data_view_accessor_;
  }
  // The record's own address is not used: the data view is reached through
  // the address this catalog view was reached through.
  Error created;
  Ptr accessor = CreateForVip(vip_, mount_path, /*is_catalog=*/false,
                              cluster_cert_, self_cert_priv_key_encrypted_,
                              self_cert_, grpc_server_common_name_,
                              /*write_to_tmp_file=*/false, connection_options_,
                              &created);
  if (accessor == nullptr) return fail(created);
  data_view_accessor_ = accessor;
  return accessor;
}

Error RemoteBridgeStorage::WriteMetadataFile(
    const std::string& file_name, const SbtMetadataProto& sbt_metadata_proto) {
  const std::string shown = EscapeControlCharacters(file_name);
  FileHandle::Ptr handle;
  Error result = LookupFileHandle(file_name, false, &handle);
  if (!result.Ok()) return result;
  auto text = std::make_shared<ZeroCopyBuffer>();
  result = PrintCatalogRecord(shown, sbt_metadata_proto, text.get());
  if (!result.Ok()) {
    SBT_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  SBT_TRACE_INFO("sbt_metadata_proto: %s",
                 sbt_metadata_proto.ShortDebugString().c_str());
  const int64_t size = text->size();
  int32_t written = 0;
  result = WriteToFile(handle, text, &written);
  if (!result.Ok() || written != size) {
    const Error failed(
        ErrorProto::kIOError,
        StringPrintf("WriteMetadataFile: Error in writing to file %s,"
                     "          error: %s",
                     shown.c_str(), result.ToString().c_str()));
    SBT_TRACE_ERROR("%s", failed.error_msg().c_str());
    return failed;
  }
  result = CloseFile(handle, /*read_only=*/false);
  if (!result.Ok()) {
    const Error failed(
        ErrorProto::kIOError,
        StringPrintf("WriteMetadataFile: Error in closing file %s,"
                     "          error: %s",
                     shown.c_str(), result.ToString().c_str()));
    SBT_TRACE_ERROR("%s", failed.error_msg().c_str());
    return failed;
  }
  return Error();
}

Error RemoteBridgeStorage::LookupFileInDataView(std::string file_name,
                                                bool* missing_in_data_view) {
  if (!is_catalog_view_) return Error();
  auto record = std::make_shared<SbtMetadataProto>();
  Error result = GetMetadata(file_name, record);
  if (!result.Ok()) return result;
  Ptr data_accessor = GetDataAccessor(*record, &result);
  if (data_accessor == nullptr) return result;
  FileHandle::Ptr data_file;
  result = data_accessor->LookupFileHandle(file_name, false, &data_file);
  if (result.Ok()) return result;
  const std::string text =
      "Unable to find file " + EscapeControlCharacters(file_name) +
      " in mount path " + EscapeControlCharacters(record->mount_path()) +
      ", error: " + result.ToString();
  SBT_TRACE_ERROR("%s", text.c_str());
  if (result.type() == ErrorProto::kNotFound) {
    if (missing_in_data_view != nullptr) *missing_in_data_view = true;
    return Error(ErrorProto::kNotFound, text);
  }
  return Error(result.type(), text);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
