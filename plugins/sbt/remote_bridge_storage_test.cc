#include "plugins/sbt/remote_bridge_storage.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/walltime.h"
#include "open_util/net/sunrpc_connection.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/sbt_certificate.pb.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/trace_file_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"
#include "util/net/dns_resolver.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::talvenor::loopback_storage::CallRecord;
using ::talvenor::loopback_storage::FaultRule;
using ::talvenor::loopback_storage::LoopbackStorageServer;
using ::talvenor::loopback_storage::ServerOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Peer = RemoteBridgeStorageTestPeer;
using CreateFileOrDirArg = RemoteBridgeStorage::CreateFileOrDirArg;
using CreateFileOrDirResult = RemoteBridgeStorage::CreateFileOrDirResult;
using LookupFileHandleArg = RemoteBridgeStorage::LookupFileHandleArg;
using LookupFileHandleResult = RemoteBridgeStorage::LookupFileHandleResult;
using GetFileSizeArg = RemoteBridgeStorage::GetFileSizeArg;
using GetFileSizeResult = RemoteBridgeStorage::GetFileSizeResult;
using ReadArg = RemoteBridgeStorage::ReadArg;
using ReadResult = RemoteBridgeStorage::ReadResult;
using RenameArg = RemoteBridgeStorage::RenameArg;
using RenameResult = RemoteBridgeStorage::RenameResult;
using RemoveFileArg = RemoteBridgeStorage::RemoveFileArg;
using RemoveFileResult = RemoteBridgeStorage::RemoveFileResult;
using CloneDirectoryArg = RemoteBridgeStorage::CloneDirectoryArg;
using CloneDirectoryResult = RemoteBridgeStorage::CloneDirectoryResult;
using ReadDirArg = RemoteBridgeStorage::ReadDirArg;
using ReadDirResult = RemoteBridgeStorage::ReadDirResult;
using ReadDirEntry = RemoteBridgeStorage::ReadDirEntry;

constexpr char kView[] = "view1";

// A rule that answers every call of `method` from `call` on (or `times`
// calls) with a storage error or a gRPC status.
FaultRule Fault(const std::string& method, int storage_error, int grpc_status,
                int64_t times = -1, int64_t call = 1) {
  FaultRule rule;
  rule.set_method(method);
  rule.set_call(call);
  rule.set_times(times);
  rule.set_storage_error(storage_error);
  rule.set_grpc_status(grpc_status);
  if (grpc_status != 0) rule.set_grpc_message("injected");
  return rule;
}

// Counts what reaches the transport and what it calls back, and delegates
// to a real stub. `after_callback` runs after each callback has returned,
// on the accessor's worker.
class ObservingStub : public StubInterface {
 public:
  explicit ObservingStub(StubInterface::Ptr inner) : inner_(std::move(inner)) {}

  std::atomic<int> sent{0};
  std::atomic<int> called_back{0};
  std::function<void()> after_callback;

  void LookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                        LookupFileHandleCallback done) override {
    inner_->LookupFileHandle(std::move(arg), Observe(std::move(done)));
  }
  void SetFileSize(ArgPtr<SetFileSizeArg> arg,
                   SetFileSizeCallback done) override {
    inner_->SetFileSize(std::move(arg), Observe(std::move(done)));
  }
  void ReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done) override {
    inner_->ReadDir(std::move(arg), Observe(std::move(done)));
  }
  void CloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                      CloneDirectoryCallback done) override {
    inner_->CloneDirectory(std::move(arg), Observe(std::move(done)));
  }
  void Rename(ArgPtr<RenameArg> arg, RenameCallback done) override {
    inner_->Rename(std::move(arg), Observe(std::move(done)));
  }
  void GetFileSize(ArgPtr<GetFileSizeArg> arg,
                   GetFileSizeCallback done) override {
    inner_->GetFileSize(std::move(arg), Observe(std::move(done)));
  }
  void RemoveFile(ArgPtr<RemoveFileArg> arg,
                  RemoveFileCallback done) override {
    inner_->RemoveFile(std::move(arg), Observe(std::move(done)));
  }
  void CreateFile(ArgPtr<CreateFileOrDirArg> arg,
                  CreateFileOrDirCallback done) override {
    inner_->CreateFile(std::move(arg), Observe(std::move(done)));
  }
  void Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
             WriteCallback done) override {
    inner_->Write(std::move(arg), std::move(payload), Observe(std::move(done)));
  }
  void Read(ArgPtr<ReadArg> arg, ReadCallback done) override {
    ++sent;
    inner_->Read(std::move(arg),
                 [this, done = std::move(done)](
                     Error error, std::shared_ptr<ReadResult> result,
                     ZeroCopyBuffer::PtrConst data) {
                   done(std::move(error), std::move(result), std::move(data));
                   Finished();
                 });
  }
  void CreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                       CreateFileOrDirCallback done) override {
    inner_->CreateDirectory(std::move(arg), Observe(std::move(done)));
  }

 private:
  template <typename Result>
  Callback<Result> Observe(Callback<Result> done) {
    ++sent;
    return [this, done = std::move(done)](Error error,
                                          std::shared_ptr<Result> result) {
      done(std::move(error), std::move(result));
      Finished();
    };
  }

  void Finished() {
    ++called_back;
    if (after_callback) after_callback();
  }

  const StubInterface::Ptr inner_;
};

class RemoteBridgeStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {kView};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    FLAGS_sbt_server_port = server_->port();
    FLAGS_sbt_use_grpc = true;
    mount_path_ = std::string("127.0.0.1:/") + kView;
  }

  // An accessor of the view through the public factory.
  RemoteBridgeStorage::Ptr MakeAccessor() {
    Error error;
    RemoteBridgeStorage::Ptr accessor =
        RemoteBridgeStorage::CreatePtr("127.0.0.1", mount_path_, false, &error,
                                       "", StorageConnectionOptionsFromFlags());
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // An accessor whose transport, a gRPC stub with `settings`, the test
  // observes.
  RemoteBridgeStorage::Ptr MakeObservedAccessor(
      std::shared_ptr<ObservingStub>* observed,
      const GRpcStubSettings& settings = GRpcStubSettings()) {
    const int port = server_->port();
    Error error;
    RemoteBridgeStorage::Ptr accessor = Peer::Create(
        "127.0.0.1", mount_path_, false,
        [port, observed, settings](
            const std::shared_ptr<thread::EventDriver>& ed,
            StubInterface::Ptr* stub) {
          *observed = std::make_shared<ObservingStub>(
              std::make_shared<GRpcStub>("127.0.0.1", port, ed, settings));
          *stub = *observed;
          return Error();
        },
        &error);
    EXPECT_NE(accessor, nullptr) << error.ToString();
    return accessor;
  }

  // Makes `path` (a file) in the view directly on the service's disk.
  void MakeFile(const std::string& path, const std::string& contents,
                LoopbackStorageServer* server = nullptr) {
    if (server == nullptr) server = server_.get();
    const std::string local = server->LocalPath(std::string(kView) + "/" +
                                                path);
    FILE* file = fopen(local.c_str(), "wb");
    ASSERT_NE(file, nullptr) << local;
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
  }

  // Replaces the service by one that serves SunRPC too, and points the
  // flags at its SunRPC port with gRPC off (and its port nowhere).
  void ServeOverSunRpcOnly() {
    ServerOptions options;
    options.views = {kView};
    options.sunrpc_port = 0;
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    FLAGS_sbt_use_grpc = false;
    FLAGS_sbt_server_port = 1;
    FLAGS_sbt_sunrpc_server_port = server_->sunrpc_port();
  }

  size_t NumCalls(const std::string& method) const {
    return server_->CallsOf(method).size();
  }

  gflags::FlagSaver flag_saver_;
  // Re-sends in a millisecond instead of five seconds.
  ScopedStorageResendDelay fast_resends_{1};
  std::unique_ptr<LoopbackStorageServer> server_;
  std::string mount_path_;
};

// ---- Creation: arguments, certificate files, address choice --------------

TEST_F(RemoteBridgeStorageTest, CreatePtrRefusesBadArguments) {
  TempDirForTest dir;
  const std::string not_a_certificate =
      dir.WriteFile("bad.cert", "this is { not text format");
  const std::string no_entry = dir.WriteFile("empty.cert", "");
  const struct {
    std::string vips;
    std::string mount_path;
    std::string certificate_file;
    std::string text;  // the whole text, or a part of it
  } cases[] = {
      {"", "", "", "No vips to create the view accessor."},
      {"", mount_path_, "", "No vips to create the view accessor."},
      {"127.0.0.1", "", "", "No mount_path to create the view accessor."},
      {" : :: ", mount_path_, "", "holds only separators and blanks"},
      {"127.0.0.1", "no-colon", "", "Invalid mount path"},
      {"127.0.0.1", "h:/view/../other", "", "Invalid mount path"},
      {"no-such-host.invalid", mount_path_, "",
       "Unable to resolve IP for no-such-host.invalid"},
      // A file that cannot be read says why; one that reads but is no
      // certificate record is refused as unparsable.
      {"127.0.0.1", mount_path_, dir.Path("missing.cert"),
       "cannot read certificate file " + dir.Path("missing.cert") +
           ": No such file or directory"},
      {"127.0.0.1", mount_path_, dir.Path(""),
       "cannot read certificate file " + dir.Path("") + ": Is a directory"},
      {"127.0.0.1", mount_path_, not_a_certificate,
       "Unable to parse sbt certificate file " + not_a_certificate},
      {"127.0.0.1", mount_path_, no_entry,
       "Unable to parse sbt certificate file " + no_entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vips + " | " + c.mount_path + " | " + c.certificate_file);
    Error error;
    EXPECT_EQ(RemoteBridgeStorage::CreatePtr(c.vips, c.mount_path, false,
                                             &error, c.certificate_file,
                                             StorageConnectionOptionsFromFlags()),
              nullptr);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(), HasSubstr(c.text));
  }
}

TEST_F(RemoteBridgeStorageTest, CreateForVipChecksTheMountPath) {
  for (const std::string& mount_path :
       {std::string(""), std::string("h:/view/../../etc"),
        std::string("h:/vi\new")}) {
    Error error;
    EXPECT_EQ(RemoteBridgeStorage::CreateForVip("127.0.0.1", mount_path, false,
                                                "", "", "", "", false,
                                                StorageConnectionOptionsFromFlags(),
                                                &error),
              nullptr);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(), HasSubstr("Invalid mount path"));
  }
  Error error;
  const auto accessor = RemoteBridgeStorage::CreateForVip(
      "127.0.0.1", "h:/view1/sub", false, "", "", "", "", true,
      StorageConnectionOptionsFromFlags(), &error);
  ASSERT_NE(accessor, nullptr) << error.ToString();
  EXPECT_EQ(accessor->GetVip(), "127.0.0.1");
  EXPECT_TRUE(Peer::write_to_tmp_file(*accessor));
}

TEST_F(RemoteBridgeStorageTest, CreatePtrLeavesErrorUntouchedOnSuccess) {
  Error error(ErrorProto::kPending, "before");
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, true, &error, "",
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr);
  EXPECT_EQ(error.type(), ErrorProto::kPending);
  EXPECT_EQ(accessor->GetVip(), "127.0.0.1");
  EXPECT_EQ(accessor->GetMountPath(), mount_path_);
  EXPECT_TRUE(accessor->IsCatalogView());
  EXPECT_TRUE(accessor->GetClusterCert().empty());
  EXPECT_FALSE(Peer::write_to_tmp_file(*accessor));
  EXPECT_EQ(*Peer::outstanding_chunking_count(*accessor), 0);
}

TEST_F(RemoteBridgeStorageTest, ChoosesOneAddressOfTheList) {
  for (int i = 0; i < 10; ++i) {
    Error error;
    const auto accessor = RemoteBridgeStorage::CreatePtr(
        " 127.0.0.1 : 127.0.0.2 ::127.0.0.3", mount_path_, false, &error, "",
        StorageConnectionOptionsFromFlags());
    ASSERT_NE(accessor, nullptr) << error.ToString();
    EXPECT_THAT(accessor->GetVip(),
                testing::AnyOf("127.0.0.1", "127.0.0.2", "127.0.0.3"));
  }
}

TEST_F(RemoteBridgeStorageTest, IPv6ListAndAddress) {
  ServerOptions options;
  options.address = "::1";
  options.views = {kView};
  Error error;
  const auto server6 = LoopbackStorageServer::Start(options, &error);
  if (server6 == nullptr) GTEST_SKIP() << "no IPv6 loopback: "
                                       << error.ToString();
  FLAGS_sbt_use_ipv6 = true;
  FLAGS_ipv6_enabled = true;
  FLAGS_sbt_server_port = server6->port();
  // An IPv6 literal cannot be the host part of a mount path (the path is
  // cut at ":"), so the mount path names a host.
  EXPECT_EQ(RemoteBridgeStorage::CreatePtr(" ::1 | ", "[::1]:/view1", false,
                                           &error, "",
                                           StorageConnectionOptionsFromFlags()),
            nullptr);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  const auto named = RemoteBridgeStorage::CreatePtr(" ::1 | ", "v6host:/view1",
                                                    false, &error, "",
                                                    StorageConnectionOptionsFromFlags());
  ASSERT_NE(named, nullptr) << error.ToString();
  EXPECT_EQ(named->GetVip(), "::1");
  MakeFile("piece6", "", server6.get());
  FileHandle::Ptr handle;
  EXPECT_TRUE(named->LookupFileHandle("piece6", false, &handle).Ok());
}

TEST_F(RemoteBridgeStorageTest, HostNameResolvesToItsAddress) {
  if (net::DnsResolver::MaybeResolve("localhost") == nullptr) {
    GTEST_SKIP() << "this machine's resolver does not know localhost";
  }
  Error error;
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "localhost", "localhost:/view1", false, &error, "",
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr) << error.ToString();
  EXPECT_EQ(accessor->GetVip(), "127.0.0.1");
}

// Without gRPC and without a certificate, storage calls go over ProtoRPC to
// the SunRPC port.
TEST_F(RemoteBridgeStorageTest, SunRpcCarriesStorageCalls) {
  ASSERT_NO_FATAL_FAILURE(ServeOverSunRpcOnly());
  Error error;
  MakeFile("piece", "0123456789");
  TraceFileForTest trace;
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, false, &error, "",
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr) << error.ToString();
  FileHandle::Ptr handle;
  ASSERT_TRUE(accessor->LookupFileHandle("piece", false, &handle).Ok());
  EXPECT_THAT(trace.Contents(), HasSubstr("Using sunrpc."));
  EXPECT_EQ(server_->CallsOf("LookupFileHandle").size(), 1u);
}

// Blocks and reads the flags allow (32 MiB) but that do not fit SunRPC's
// messages (20 MiB by default) are refused up front, naming the settings:
// sent, they would only time out and be sent again.
TEST_F(RemoteBridgeStorageTest, SunRpcRefusesBlocksAndReadsItCannotCarry) {
  ASSERT_NO_FATAL_FAILURE(ServeOverSunRpcOnly());
  Error error;
  MakeFile("piece", std::string(100, 'p'));
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, false, &error, "",
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr) << error.ToString();

  FileHandle::Ptr handle;
  FLAGS_sbt_max_write_size = 32 << 20;
  error = accessor->LookupFileHandle("piece", false, &handle);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_THAT(error.error_msg(), HasSubstr("sbt_max_write_size"));
  EXPECT_THAT(error.error_msg(), HasSubstr("sunrpc_max_message_size"));
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);
  // A limit raised to hold the block with its headers lets it through.
  FLAGS_sunrpc_max_message_size = 40 << 20;
  EXPECT_TRUE(accessor->LookupFileHandle("piece", false, &handle).Ok());
  FLAGS_sunrpc_max_message_size = 20 << 20;
  FLAGS_sbt_max_write_size = 4 << 20;

  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  FLAGS_sbt_max_read_size_bytes = 32 << 20;
  char buffer[100];
  int32_t bytes_read = -1;
  error = accessor->ReadFile(handle, buffer, sizeof(buffer), &bytes_read);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_THAT(error.error_msg(), HasSubstr("sbt_max_read_size_bytes"));
  EXPECT_EQ(NumCalls("Read"), 0u);
  FLAGS_sbt_max_read_size_bytes = 1 << 20;
  ASSERT_TRUE(
      accessor->ReadFile(handle, buffer, sizeof(buffer), &bytes_read).Ok());
  EXPECT_EQ(bytes_read, 100);
}

// Over gRPC the same sizes go through: its messages take them.
TEST_F(RemoteBridgeStorageTest, GRpcCarriesTheLargestBlocks) {
  MakeFile("piece", "x");
  const auto accessor = MakeAccessor();
  ASSERT_NE(accessor, nullptr);
  FLAGS_sbt_max_write_size = 32 << 20;
  FileHandle::Ptr handle;
  EXPECT_TRUE(accessor->LookupFileHandle("piece", false, &handle).Ok());
}

TEST_F(RemoteBridgeStorageTest, AccessorFlagsAreRangeChecked) {
  const struct {
    const char* flag;
    const char* value;
    bool accepted;
  } cases[] = {
      {"sbt_max_inflight_chunking_requests", "0", true},
      {"sbt_max_inflight_chunking_requests", "26", true},
      {"sbt_max_inflight_chunking_requests", "-1", false},
      {"sbt_max_outstanding_find_files_calls", "1", true},
      {"sbt_max_outstanding_find_files_calls", "0", false},
      {"sbt_max_outstanding_find_files_calls", "-4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + "=" + c.value);
    EXPECT_EQ(!gflags::SetCommandLineOption(c.flag, c.value).empty(),
              c.accepted);
  }
  EXPECT_EQ(FLAGS_sbt_max_inflight_chunking_requests, 26);
  EXPECT_EQ(FLAGS_sbt_max_outstanding_find_files_calls, 1);
}

// ---- Certificate file selecting TLS --------------------------------------

class RemoteBridgeStorageTlsTest : public RemoteBridgeStorageTest {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(loopback_storage::TestCertificates::Make(
        "Talvenor Inc Server", &certs_, &why))
        << why;
    ServerOptions options;
    options.views = {kView};
    options.tls.cert_chain = certs_.server_cert;
    options.tls.private_key = certs_.server_key;
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    mount_path_ = std::string("127.0.0.1:/") + kView;
    // The plain port points nowhere useful: only TLS can reach the view.
    FLAGS_sbt_secure_server_port = server_->port();
    FLAGS_sbt_server_port = 1;
  }

  // A certificate file naming `common_name` and trusting `ca_cert` (empty:
  // the authority that signed the service's certificate).
  std::string CertificateFile(const std::string& common_name,
                              const std::string& ca_cert = "") {
    SbtCertificateProto proto;
    auto* config = proto.add_connection_config_vec();
    config->set_cluster_cert(ca_cert.empty() ? certs_.ca_cert : ca_cert);
    config->set_grpc_server_common_name(common_name);
    // A second entry is never read.
    proto.add_connection_config_vec()->set_cluster_cert("not a certificate");
    std::string text;
    EXPECT_TRUE(google::protobuf::TextFormat::PrintToString(proto, &text));
    return dir_.WriteFile("sbt.cert", text);
  }

  loopback_storage::TestCertificates certs_;
  TempDirForTest dir_;
};

TEST_F(RemoteBridgeStorageTlsTest, CertificateFileSelectsTls) {
  // The certificate means TLS even when gRPC is switched off; the empty
  // server name falls back to the flag.
  FLAGS_sbt_use_grpc = false;
  FLAGS_sbt_grpc_server_common_name = "Talvenor Inc Server";
  TraceFileForTest trace;
  Error error;
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, false, &error, CertificateFile(""),
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr) << error.ToString();
  EXPECT_EQ(accessor->GetClusterCert(), certs_.ca_cert);
  EXPECT_EQ(accessor->GetGrpcServerCommonName(), "Talvenor Inc Server");
  MakeFile("secure", "x");
  FileHandle::Ptr handle;
  EXPECT_TRUE(accessor->LookupFileHandle("secure", false, &handle).Ok());
  EXPECT_THAT(trace.Contents(), HasSubstr("Enable secureGRPC with "
                                          "certificate file "));
  EXPECT_THAT(trace.Contents(), HasSubstr("Using secure grpc."));
}

TEST_F(RemoteBridgeStorageTlsTest, WrongServerNameFails) {
  FLAGS_sbt_lookup_retries = 0;
  Error error;
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, false, &error,
      CertificateFile("Some Other Server"),
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr) << error.ToString();
  FileHandle::Ptr handle;
  EXPECT_FALSE(accessor->LookupFileHandle(".x", false, &handle).Ok());
  EXPECT_EQ(handle, nullptr);
}

// A certificate file entry without the cluster's certificate: client
// material in it is refused, since it would give a plain channel where
// mutual TLS was asked for; an entry with a server name only gives the
// plain channel, and no trace line claims TLS.
TEST_F(RemoteBridgeStorageTlsTest, EntryWithoutClusterCertificate) {
  StorageConnectionOptions options;
  options.secure_server_port = server_->port();
  options.server_port = 1;
  const struct {
    const char* name;
    bool client_cert;
    bool client_key;
    bool refused;
  } rows[] = {
      {"client certificate and key", true, true, true},
      {"client key alone", false, true, true},
      {"client certificate alone", true, false, true},
      {"server name alone", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SbtCertificateProto proto;
    auto* config = proto.add_connection_config_vec();
    config->set_grpc_server_common_name("Talvenor Inc Server");
    if (row.client_cert) config->set_self_cert(certs_.client_cert);
    if (row.client_key) {
      config->set_self_cert_priv_key_encrypted(certs_.client_key);
    }
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(proto, &text));
    const std::string path = dir_.WriteFile("no_cluster.cert", text);
    TraceFileForTest trace;
    Error error;
    const auto accessor = RemoteBridgeStorage::CreatePtr(
        "127.0.0.1", mount_path_, false, &error, path, options);
    EXPECT_THAT(trace.Contents(), Not(HasSubstr("secure")));
    if (row.refused) {
      EXPECT_EQ(accessor, nullptr);
      EXPECT_EQ(error.type(), ErrorProto::kInvalid);
      EXPECT_EQ(error.error_msg(), kClientCertWithoutClusterCert);
    } else {
      ASSERT_NE(accessor, nullptr) << error.ToString();
      EXPECT_THAT(trace.Contents(), HasSubstr("Using grpc."));
      EXPECT_THAT(trace.Contents(), HasSubstr("holds no cluster certificate"));
    }
  }
  EXPECT_EQ(server_->Calls().size(), 0u);
}

// ---- Settings come from the accessor's options, not from the flags -------

// Another session may rewrite the process's flags at any time: an accessor,
// and the data-view accessor a catalog accessor makes later, reach the
// service its own options name.
TEST_F(RemoteBridgeStorageTest, BuiltFromItsOptionsNotFromTheFlags) {
  StorageConnectionOptions options;
  options.server_port = server_->port();
  FLAGS_sbt_server_port = 1;
  FLAGS_sbt_use_grpc = false;
  MakeFile("piece", "x");
  Error error;
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, /*is_catalog=*/true, &error, "", options);
  ASSERT_NE(accessor, nullptr) << error.ToString();
  FileHandle::Ptr handle;
  EXPECT_TRUE(accessor->LookupFileHandle("piece", false, &handle).Ok());

  SbtMetadataProto record;
  record.set_mount_path(mount_path_);
  const auto data = accessor->GetDataAccessor(record, &error);
  ASSERT_NE(data, nullptr) << error.ToString();
  handle.reset();
  EXPECT_TRUE(data->LookupFileHandle("piece", false, &handle).Ok());
}

// gRPC's own line about the failed handshake (the service's certificate is
// signed by another authority) reaches the process's log as an error, where
// the log's settings and sinks decide what shows.
TEST_F(RemoteBridgeStorageTlsTest, FailedHandshakeIsLoggedThroughTheLog) {
  FLAGS_sbt_lookup_retries = 0;
  loopback_storage::TestCertificates other;
  std::string why;
  ASSERT_TRUE(loopback_storage::TestCertificates::Make("Talvenor Inc Server",
                                                       &other, &why))
      << why;
  ScopedLogCapture log;
  Error error;
  const auto accessor = RemoteBridgeStorage::CreatePtr(
      "127.0.0.1", mount_path_, false, &error,
      CertificateFile("Talvenor Inc Server", other.ca_cert),
      StorageConnectionOptionsFromFlags());
  ASSERT_NE(accessor, nullptr) << error.ToString();
  FileHandle::Ptr handle;
  EXPECT_FALSE(accessor->LookupFileHandle("x", false, &handle).Ok());
  const auto handshake_logged = [&log] {
    for (const std::string& line : log.Lines(google::GLOG_ERROR)) {
      if (line.find("Handshake failed") != std::string::npos) return true;
    }
    return false;
  };
  // gRPC may log from its own threads a moment after the call failed.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!handshake_logged() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(handshake_logged());
}

// ---- File handles ---------------------------------------------------------

TEST_F(RemoteBridgeStorageTest, LookupOpensAHandle) {
  FLAGS_sbt_max_pending_writes = 5;
  MakeFile("piece", "0123456789");
  const auto accessor = MakeAccessor();
  FileHandle::Ptr handle;
  const int64_t before = WallTime::NowUsecs();
  ASSERT_TRUE(accessor->LookupFileHandle("piece", true, &handle).Ok());
  const auto bridge_handle =
      std::dynamic_pointer_cast<const BridgeFileHandle>(handle);
  ASSERT_NE(bridge_handle, nullptr);
  EXPECT_EQ(bridge_handle->file_path, "piece");
  ASSERT_NE(bridge_handle->lookup_result, nullptr);
  EXPECT_FALSE(bridge_handle->lookup_result->file_handle().empty());
  EXPECT_TRUE(bridge_handle->lookup_result->use_dedup_chunks());
  EXPECT_TRUE(bridge_handle->is_temp_file);
  EXPECT_EQ(bridge_handle->max_pending_writes, 5);
  EXPECT_EQ(bridge_handle->offset, 0);
  EXPECT_EQ(bridge_handle->file_size, 0u);
  EXPECT_TRUE(bridge_handle->StickyError().Ok());
  EXPECT_GE(bridge_handle->open_time_usecs, before);

  // The request named the file relative to the mount path.
  const auto calls = server_->CallsOf("LookupFileHandle");
  ASSERT_EQ(calls.size(), 1u);
  const auto* arg = calls[0].request_as<LookupFileHandleArg>();
  ASSERT_NE(arg, nullptr);
  EXPECT_EQ(arg->path_in_view(), "piece");
  EXPECT_EQ(arg->nfs_mount_path(), mount_path_);
  EXPECT_FALSE(arg->has_cifs_mount_path());
  EXPECT_FALSE(arg->has_view_info());
}

TEST_F(RemoteBridgeStorageTest, LookupOfAMissingFile) {
  const auto accessor = MakeAccessor();
  FileHandle::Ptr handle;
  const Error error = accessor->LookupFileHandle("missing", false, &handle);
  EXPECT_EQ(error.type(), ErrorProto::kNotFound);
  EXPECT_THAT(error.error_msg(), StartsWith("Error in LookupFileHandle: "));
  EXPECT_EQ(handle, nullptr);
}

TEST_F(RemoteBridgeStorageTest, LookupRefusesHostileNamesBeforeAnyCall) {
  const auto accessor = MakeAccessor();
  const std::vector<std::string> names = {
      "",   ".",    "..", "../view2/piece", "a/../../x", "/etc/passwd",
      "a//b", "a/", std::string("a\0b", 3), "line\nbreak"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FileHandle::Ptr handle;
    const Error error = accessor->LookupFileHandle(name, false, &handle);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);
  // The accessor's own lookup of the mount path still works.
  FileHandle::Ptr mount;
  EXPECT_TRUE(Peer::LookupPath(accessor.get(), ".", &mount).Ok());
  EXPECT_NE(mount, nullptr);
}

TEST_F(RemoteBridgeStorageTest, LookupRefusesWriteSettingsOutOfRange) {
  MakeFile("piece", "");
  const auto accessor = MakeAccessor();
  // Assigned directly, around the flags' own checks.
  const struct {
    int32_t pending_writes;
    int32_t write_size;
    std::string flag;
  } cases[] = {
      {0, 4 << 20, "sbt_max_pending_writes"},
      {-1, 4 << 20, "sbt_max_pending_writes"},
      {40, 0, "sbt_max_write_size"},
      {40, -5, "sbt_max_write_size"},
      {40, (32 << 20) + 1, "sbt_max_write_size"},
      {40, 2147483647, "sbt_max_write_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    FLAGS_sbt_max_pending_writes = c.pending_writes;
    FLAGS_sbt_max_write_size = c.write_size;
    FileHandle::Ptr handle;
    const Error error = accessor->LookupFileHandle("piece", false, &handle);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(), HasSubstr(c.flag));
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(NumCalls("LookupFileHandle"), 0u);
  FLAGS_sbt_max_pending_writes = 1;
  FLAGS_sbt_max_write_size = 32 << 20;
  FileHandle::Ptr handle;
  EXPECT_TRUE(accessor->LookupFileHandle("piece", false, &handle).Ok());
}

TEST_F(RemoteBridgeStorageTest, LookupUsesTheLookupRetryCount) {
  FLAGS_sbt_num_rpc_retries = 6;
  server_->AddFault(Fault("LookupFileHandle", /*kRetry*/ 5, 0));
  const auto accessor = MakeAccessor();
  for (const int32_t retries : {0, 1, 3}) {
    SCOPED_TRACE(retries);
    FLAGS_sbt_lookup_retries = retries;
    server_->ClearCalls();
    FileHandle::Ptr handle;
    const Error error = accessor->LookupFileHandle("piece", false, &handle);
    EXPECT_EQ(error.type(), ErrorProto::kRetry);
    EXPECT_THAT(error.error_msg(), StartsWith("Error in LookupFileHandle: "));
    EXPECT_EQ(NumCalls("LookupFileHandle"), static_cast<size_t>(retries + 1));
  }
}

// ---- Retrying calls -------------------------------------------------------

// One kind of retrying call, made through the peer with a request the
// service accepts, and what it hands on when it fails after a kRetry.
struct CallKind {
  std::string method;
  ErrorProto::Type after_retries;
  // Makes the call and waits for it.
  std::function<Error(RemoteBridgeStorage*, int32_t retries)> call;
};

template <typename Result>
Error Wait(RemoteBridgeStorage* accessor,
           const std::function<void(Peer::DoneCb<Result>)>& send,
           bool* result_null = nullptr) {
  const auto outcome = Peer::Call<Result>(accessor, send);
  EXPECT_TRUE(outcome.on_worker);
  if (result_null != nullptr) *result_null = outcome.result == nullptr;
  // A failure never hands a result on.
  if (!outcome.error.Ok()) {
    EXPECT_EQ(outcome.result, nullptr);
  }
  return outcome.error;
}

std::vector<CallKind> AllCallKinds() {
  const auto create_arg = [] {
    auto arg = std::make_shared<CreateFileOrDirArg>();
    arg->set_parent_dir_name(std::string("/") + kView);
    arg->set_entity_name("made");
    arg->set_mode(0644);
    arg->set_uid(getuid());
    arg->set_gid(getgid());
    arg->set_create_type(2);
    arg->set_create_verifier(42);
    return arg;
  };
  std::vector<CallKind> kinds;
  kinds.push_back({"CreateFile", ErrorProto::kIOError,
                   [create_arg](RemoteBridgeStorage* a, int32_t retries) {
                     return Wait<CreateFileOrDirResult>(a, [&](auto done) {
                       Peer::SendCreateFileRpc(a, create_arg(), done, retries);
                     });
                   }});
  kinds.push_back({"CreateDirectory", ErrorProto::kIOError,
                   [create_arg](RemoteBridgeStorage* a, int32_t retries) {
                     return Wait<CreateFileOrDirResult>(a, [&](auto done) {
                       Peer::SendCreateDirectoryRpc(a, create_arg(), done,
                                                    retries);
                     });
                   }});
  kinds.push_back({"LookupFileHandle", ErrorProto::kRetry,
                   [](RemoteBridgeStorage* a, int32_t retries) {
                     auto arg = std::make_shared<LookupFileHandleArg>();
                     arg->set_path_in_view(".");
                     arg->set_nfs_mount_path(a->GetMountPath());
                     return Wait<LookupFileHandleResult>(a, [&](auto done) {
                       Peer::SendLookupFileHandleRpc(a, arg, done, retries);
                     });
                   }});
  kinds.push_back({"GetFileSize", ErrorProto::kRetry,
                   [](RemoteBridgeStorage* a, int32_t retries) {
                     auto arg = std::make_shared<GetFileSizeArg>();
                     arg->set_file_handle("not a handle");
                     return Wait<GetFileSizeResult>(a, [&](auto done) {
                       Peer::SendGetFileSizeRpc(a, arg, done, retries);
                     });
                   }});
  kinds.push_back(
      {"Read", ErrorProto::kIOError,
       [](RemoteBridgeStorage* a, int32_t retries) {
         auto arg = std::make_shared<ReadArg>();
         arg->set_file_handle("not a handle");
         arg->set_offset(0);
         arg->set_count(16);
         using Result = ReadResult;
         return Wait<Result>(a, [&](Peer::DoneCb<Result> done) {
           Peer::SendReadRpc(
               a, arg,
               [done](Error error, std::shared_ptr<Result> result,
                      ZeroCopyBuffer::PtrConst data) {
                 if (!error.Ok()) {
                   EXPECT_EQ(data, nullptr);
                 }
                 done(std::move(error), std::move(result));
               },
               retries);
         });
       }});
  kinds.push_back({"Rename", ErrorProto::kIOError,
                   [](RemoteBridgeStorage* a, int32_t retries) {
                     auto arg = std::make_shared<RenameArg>();
                     arg->set_src_parent_dir_name(std::string("/") + kView +
                                                  "/");
                     arg->set_src_entity_name("a");
                     arg->set_target_parent_dir_name(std::string("/") + kView +
                                                     "/");
                     arg->set_target_entity_name("b");
                     return Wait<RenameResult>(a, [&](auto done) {
                       Peer::SendRenameRpc(a, arg, done, retries);
                     });
                   }});
  kinds.push_back({"RemoveFile", ErrorProto::kRetry,
                   [](RemoteBridgeStorage* a, int32_t retries) {
                     auto arg = std::make_shared<RemoveFileArg>();
                     arg->set_parent_dir_name(std::string("/") + kView + "/");
                     arg->set_file_name("gone");
                     return Wait<RemoveFileResult>(a, [&](auto done) {
                       Peer::SendRemoveFileRpc(a, arg, done, retries);
                     });
                   }});
  kinds.push_back({"CloneDirectory", ErrorProto::kIOError,
                   [](RemoteBridgeStorage* a, int32_t retries) {
                     auto arg = std::make_shared<CloneDirectoryArg>();
                     arg->set_src_dir_name(std::string("/") + kView);
                     arg->set_target_parent_dir_name(std::string("/") + kView);
                     arg->set_target_dir_name("clone");
                     arg->set_mode(0755);
                     arg->set_uid(getuid());
                     arg->set_gid(getgid());
                     return Wait<CloneDirectoryResult>(a, [&](auto done) {
                       Peer::SendCloneDirectoryRpc(a, arg, done, retries);
                     });
                   }});
  kinds.push_back(
      {"ReadDir", ErrorProto::kIOError,
       [](RemoteBridgeStorage* a, int32_t retries) {
         auto arg = std::make_shared<ReadDirArg>();
         arg->set_file_handle("not a handle");
         std::vector<std::shared_ptr<ReadDirEntry>> entries;
         int64_t cookie = -7;
         bool more = true;
         using Result = ReadDirResult;
         const Error error = Wait<Result>(a, [&](Peer::DoneCb<Result> done) {
           Peer::SendReadDirRpc(a, arg, retries, &entries, &cookie, &more,
                                [done](Error error) {
                                  done(std::move(error), nullptr);
                                });
         });
         if (!error.Ok()) {
           EXPECT_TRUE(entries.empty());
           EXPECT_EQ(cookie, -7);
           EXPECT_TRUE(more);
         }
         return error;
       }});
  return kinds;
}

TEST_F(RemoteBridgeStorageTest, RetryableFailuresAreResentThenHandedOn) {
  const auto accessor = MakeAccessor();
  // The storage types that map to kRetry, and the retryable gRPC statuses.
  const struct {
    int storage_error;
    int grpc_status;
  } faults[] = {{1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {7, 0},
                {8, 0}, {12, 0}, {0, 4}, {0, 13}, {0, 14}};
  constexpr int32_t kRetries = 2;
  for (const CallKind& kind : AllCallKinds()) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(kind.method + " storage error " +
                   std::to_string(fault.storage_error) + " grpc status " +
                   std::to_string(fault.grpc_status));
      server_->faults()->ClearRules();
      server_->ClearCalls();
      server_->AddFault(
          Fault(kind.method, fault.storage_error, fault.grpc_status));
      const Error error = kind.call(accessor.get(), kRetries);
      EXPECT_EQ(error.type(), kind.after_retries) << error.ToString();
      EXPECT_EQ(NumCalls(kind.method), static_cast<size_t>(kRetries + 1));
    }
  }
}

// A reply that does not decode is a failure a later attempt may cure, for
// every retrying call: re-sent, then handed on, never a success.
TEST_F(RemoteBridgeStorageTest, UndecodableRepliesAreResentThenHandedOn) {
  const auto accessor = MakeAccessor();
  constexpr int32_t kRetries = 2;
  for (const CallKind& kind : AllCallKinds()) {
    SCOPED_TRACE(kind.method);
    server_->faults()->ClearRules();
    server_->ClearCalls();
    FaultRule rule = Fault(kind.method, 0, 0);
    rule.set_reply_bytes(std::string(6, '\xff'));
    server_->AddFault(rule);
    const Error error = kind.call(accessor.get(), kRetries);
    EXPECT_EQ(error.type(), kind.after_retries) << error.ToString();
    EXPECT_THAT(error.error_msg(), HasSubstr("Reply did not decode"));
    EXPECT_EQ(NumCalls(kind.method), static_cast<size_t>(kRetries + 1));
  }
}

// A lookup answered with success but without a handle found nothing it can
// use: a malformed reply, handed on at once, with no handle.
TEST_F(RemoteBridgeStorageTest, LookupReplyWithoutAHandleIsMalformed) {
  MakeFile("piece", "");
  const auto accessor = MakeAccessor();
  FaultRule rule = Fault("LookupFileHandle", 0, 0);
  rule.set_reply_bytes("");
  server_->AddFault(rule);
  FileHandle::Ptr handle;
  const Error error = accessor->LookupFileHandle("piece", false, &handle);
  EXPECT_EQ(error.type(), ErrorProto::kIOError);
  EXPECT_EQ(error.error_msg(),
            "Error in LookupFileHandle: [kIOError]: Malformed LookupFileHandle "
            "reply: no file handle");
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 1u);
}

TEST_F(RemoteBridgeStorageTest, SucceedsWhenTheFaultClearsInTime) {
  MakeFile("piece", "");
  ASSERT_EQ(mkdir(server_->LocalPath(std::string(kView) + "/dir").c_str(),
                  0755),
            0);
  const auto accessor = MakeAccessor();
  for (const CallKind& kind : AllCallKinds()) {
    if (kind.method != "LookupFileHandle" && kind.method != "CreateFile" &&
        kind.method != "CreateDirectory") {
      continue;  // the others need a real handle; the rule is the same
    }
    SCOPED_TRACE(kind.method);
    server_->faults()->ClearRules();
    server_->ClearCalls();
    // Two failures, then the service answers: the third send succeeds.
    server_->AddFault(Fault(kind.method, 0, 14, /*times=*/2));
    const Error error = kind.call(accessor.get(), 2);
    EXPECT_TRUE(error.Ok()) << error.ToString();
    const auto calls = server_->CallsOf(kind.method);
    EXPECT_EQ(calls.size(), 3u);
    // Every re-send carried the very same request (for a create, the same
    // verifier, so the service knows the create it may have done already).
    for (const CallRecord& record : calls) {
      EXPECT_EQ(record.request->SerializeAsString(),
                calls[0].request->SerializeAsString());
    }
  }
}

TEST_F(RemoteBridgeStorageTest, NonRetryableFailuresAreHandedOnAtOnce) {
  const auto accessor = MakeAccessor();
  const struct {
    int storage_error;
    int grpc_status;
  } faults[] = {{4, 0},  {9, 0},  {10, 0}, {11, 0}, {13, 0}, {17, 0},
                {18, 0}, {93, 0}, {0, 1},  {0, 12}, {0, 2}};
  for (const CallKind& kind : AllCallKinds()) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(kind.method + " storage error " +
                   std::to_string(fault.storage_error) + " grpc status " +
                   std::to_string(fault.grpc_status));
      server_->faults()->ClearRules();
      server_->ClearCalls();
      server_->AddFault(
          Fault(kind.method, fault.storage_error, fault.grpc_status));
      const Error error = kind.call(accessor.get(), 5);
      const bool existing_directory =
          kind.method == "CreateDirectory" && fault.storage_error == 9;
      EXPECT_EQ(error.Ok(), existing_directory) << error.ToString();
      EXPECT_EQ(NumCalls(kind.method), 1u);
    }
  }
}

TEST_F(RemoteBridgeStorageTest, ExistingEntities) {
  const auto accessor = MakeAccessor();
  const auto arg = std::make_shared<CreateFileOrDirArg>();
  arg->set_parent_dir_name(std::string("/") + kView);
  arg->set_entity_name("entity");
  arg->set_mode(0755);
  arg->set_uid(getuid());
  arg->set_gid(getgid());
  arg->set_create_type(2);
  arg->set_create_verifier(1);
  ASSERT_TRUE(Wait<CreateFileOrDirResult>(accessor.get(), [&](auto done) {
                Peer::SendCreateDirectoryRpc(accessor.get(), arg, done, 0);
              }).Ok());
  // Another verifier: the service answers kAlreadyExists.
  const auto again = std::make_shared<CreateFileOrDirArg>(*arg);
  again->set_create_verifier(2);
  bool result_null = true;
  TraceFileForTest trace;
  EXPECT_TRUE(Wait<CreateFileOrDirResult>(
                  accessor.get(),
                  [&](auto done) {
                    Peer::SendCreateDirectoryRpc(accessor.get(), again, done,
                                                 0);
                  },
                  &result_null)
                  .Ok());
  EXPECT_FALSE(result_null);
  EXPECT_THAT(trace.Contents(), HasSubstr("CreateDirectory result: "));
  // A file of that name: kExists with the request in the text.
  const Error error =
      Wait<CreateFileOrDirResult>(accessor.get(), [&](auto done) {
        Peer::SendCreateFileRpc(accessor.get(), again, done, 3);
      });
  EXPECT_EQ(error.type(), ErrorProto::kExists);
  EXPECT_THAT(error.error_msg(),
              StartsWith("Error in CreateFile, arg: " +
                         again->ShortDebugString() + ", error: [kExists]"));
  EXPECT_EQ(NumCalls("CreateFile"), 1u);
}

TEST_F(RemoteBridgeStorageTest, ReadAndReadDirHandOnTheirAnswers) {
  MakeFile("a", "alpha");
  MakeFile("b", "");
  MakeFile("c", "");
  const auto accessor = MakeAccessor();
  FileHandle::Ptr file;
  ASSERT_TRUE(accessor->LookupFileHandle("a", false, &file).Ok());
  const auto bridge_file = std::dynamic_pointer_cast<const BridgeFileHandle>(file);

  auto read_arg = std::make_shared<ReadArg>();
  read_arg->set_file_handle(bridge_file->lookup_result->file_handle());
  read_arg->set_offset(1);
  read_arg->set_count(3);
  std::string bytes;
  thread::Trigger read_done;
  Peer::SendReadRpc(
      accessor.get(), read_arg,
      [&](Error error, std::shared_ptr<ReadResult> result,
          ZeroCopyBuffer::PtrConst data) {
        EXPECT_TRUE(error.Ok());
        EXPECT_NE(result, nullptr);
        if (data != nullptr) bytes = data->MakeAccessor()->FetchString(-1);
        read_done.Invoke(1);
      },
      0);
  read_done.Wait(1);
  EXPECT_EQ(bytes, "lph");

  FileHandle::Ptr dir;
  ASSERT_TRUE(Peer::LookupPath(accessor.get(), ".", &dir).Ok());
  auto list_arg = std::make_shared<ReadDirArg>();
  list_arg->set_file_handle(
      std::dynamic_pointer_cast<const BridgeFileHandle>(dir)
          ->lookup_result->file_handle());
  list_arg->set_max_entries(2);
  list_arg->set_read_metadata(true);
  std::vector<std::shared_ptr<ReadDirEntry>> entries;
  int64_t cookie = -1;
  bool more = false;
  const auto list = [&](std::shared_ptr<ReadDirArg> arg) {
    return Wait<ReadDirResult>(accessor.get(), [&](auto done) {
      Peer::SendReadDirRpc(accessor.get(), arg, 0, &entries, &cookie, &more,
                           [done](Error error) { done(error, nullptr); });
    });
  };
  ASSERT_TRUE(list(list_arg).Ok());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->name(), "a");
  EXPECT_EQ(entries[1]->name(), "b");
  EXPECT_TRUE(more);
  const int64_t next = cookie;
  auto second = std::make_shared<ReadDirArg>(*list_arg);
  second->set_cookie(next);
  ASSERT_TRUE(list(second).Ok());
  // The last page: appended behind the first, no cookie.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]->name(), "c");
  EXPECT_FALSE(more);
  EXPECT_EQ(cookie, next);
}

TEST_F(RemoteBridgeStorageTest, ManyCallsInFlightAndAccessorsPerThread) {
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) MakeFile("f" + std::to_string(i), "");
  // Every third of the first lookups fails with a retryable status; a
  // call has more re-sends than there are failures.
  FaultRule rule = Fault("LookupFileHandle", 0, 14, /*times=*/1);
  for (int call = 1; call <= 4 * kFiles; call += 3) {
    rule.set_call(call);
    server_->AddFault(rule);
  }
  std::vector<std::thread> sessions;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&] {
      // One accessor per session thread; its calls all in flight at once.
      const auto accessor = MakeAccessor();
      ASSERT_NE(accessor, nullptr);
      thread::Trigger done;
      for (int i = 0; i < kFiles; ++i) {
        auto arg = std::make_shared<LookupFileHandleArg>();
        arg->set_path_in_view("f" + std::to_string(i));
        arg->set_nfs_mount_path(mount_path_);
        Peer::SendLookupFileHandleRpc(
            accessor.get(), arg,
            [&](Error error, std::shared_ptr<LookupFileHandleResult> result) {
              if (error.Ok() && result != nullptr) ++found;
              done.Invoke(1);
            },
            4 * kFiles);
      }
      done.Wait(kFiles);
    });
  }
  for (std::thread& session : sessions) session.join();
  EXPECT_EQ(found.load(), 4 * kFiles);
}

// ---- Trace lines ------------------------------------------------------------

TEST_F(RemoteBridgeStorageTest, RetryLinesCountDown) {
  TraceFileForTest trace;
  FLAGS_log_level = 1;
  const auto accessor = MakeAccessor();
  server_->AddFault(Fault("LookupFileHandle", 5, 0));
  FLAGS_sbt_lookup_retries = 2;
  FileHandle::Ptr handle;
  EXPECT_FALSE(accessor->LookupFileHandle("x", false, &handle).Ok());
  const std::string lines = trace.Contents();
  EXPECT_THAT(lines, HasSubstr("vip: 127.0.0.1 Lookup arg: "));
  EXPECT_THAT(lines, HasSubstr("Retry lookupFileHandle, error: [kRetry]"));
  EXPECT_THAT(lines, HasSubstr(". Retry :2"));
  EXPECT_THAT(lines, HasSubstr(". Retry :1"));
  EXPECT_THAT(lines, testing::Not(HasSubstr(". Retry :0")));
  EXPECT_THAT(lines, HasSubstr("Error in LookupFileHandle: [kRetry]"));
}

// ---- Waiting for answers --------------------------------------------------

// A held call is answered by the transport's deadline when that comes
// first; when the transport does not answer in time (its deadline is longer
// than the wait), the wait ends with kTimeout, and the answer that comes
// after the caller returned is taken by nobody.
TEST_F(RemoteBridgeStorageTest, WaitForAHeldCallIsBounded) {
  FLAGS_sbt_lookup_retries = 0;
  struct Case {
    const char* name;
    int32_t transport_deadline_msecs;
    int64_t wait_cap_msecs;  // 0: the computed wait
    ErrorProto::Type expected;
  };
  const Case kCases[] = {
      {"transport first", 200, 0, ErrorProto::kRetry},
      {"wait first", 60000, 300, ErrorProto::kTimeout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->faults()->ClearRules();
    server_->ClearCalls();
    FaultRule hold;
    hold.set_method("LookupFileHandle");
    hold.set_call(1);
    hold.set_times(-1);
    hold.set_hold(true);
    server_->AddFault(hold);
    GRpcStubSettings settings;
    settings.client_timeout_msecs = c.transport_deadline_msecs;
    std::unique_ptr<ScopedStorageCallWait> cap;
    if (c.wait_cap_msecs > 0) {
      cap = std::make_unique<ScopedStorageCallWait>(c.wait_cap_msecs);
    }
    std::shared_ptr<ObservingStub> observed;
    auto accessor = MakeObservedAccessor(&observed, settings);
    ASSERT_NE(accessor, nullptr);

    FileHandle::Ptr handle;
    const auto start = std::chrono::steady_clock::now();
    const Error error = accessor->LookupFileHandle("held", false, &handle);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.type(), c.expected) << error.ToString();
    EXPECT_EQ(handle, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(observed->sent.load(), 1);

    // The held call is answered now; its completion runs after the wait
    // gave up and must leave the accessor working.
    server_->faults()->ClearRules();
    server_->faults()->ReleaseHeld();
    thread::WaitUntil([&] { return observed->called_back.load() == 1; });
    EXPECT_EQ(accessor->LookupFileHandle("held", false, &handle).type(),
              ErrorProto::kNotFound);
  }
}

// ReadDir waits the same bounded time; a page that comes too late never
// reaches the caller's locations, which may be gone by then.
TEST_F(RemoteBridgeStorageTest, ReadDirWaitIsBoundedAndLateAnswersStayOut) {
  MakeFile("listed", "x");
  std::shared_ptr<ObservingStub> observed;
  auto accessor = MakeObservedAccessor(&observed);
  ASSERT_NE(accessor, nullptr);
  FileHandle::Ptr dir;
  ASSERT_TRUE(Peer::LookupPath(accessor.get(), ".", &dir).Ok());
  FaultRule hold;
  hold.set_method("ReadDir");
  hold.set_call(1);
  hold.set_times(-1);
  hold.set_hold(true);
  server_->AddFault(hold);
  // The transport (the stub's default deadline) would answer only after a
  // minute.
  FLAGS_sbt_num_rpc_retries = 0;
  ScopedStorageCallWait cap(300);

  auto entries = std::make_unique<std::vector<std::shared_ptr<ReadDirEntry>>>(
      1, std::make_shared<ReadDirEntry>());
  auto cookie = std::make_unique<int64_t>(7);
  auto more = std::make_unique<bool>(true);
  const Error error = accessor->ReadDir(dir, nullptr, 100, false, entries.get(),
                                        cookie.get(), more.get());
  EXPECT_EQ(error.type(), ErrorProto::kTimeout) << error.ToString();
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(*cookie, -1);
  EXPECT_FALSE(*more);
  // The caller's locations go before the answer comes.
  entries.reset();
  cookie.reset();
  more.reset();
  const int answered = observed->called_back.load();
  server_->faults()->ClearRules();
  server_->faults()->ReleaseHeld();
  thread::WaitUntil([&] { return observed->called_back.load() == answered + 1; });

  std::vector<std::shared_ptr<ReadDirEntry>> page;
  int64_t next = 0;
  bool has_more = true;
  ASSERT_TRUE(
      accessor->ReadDir(dir, nullptr, 100, false, &page, &next, &has_more)
          .Ok());
  bool found = false;
  for (const auto& entry : page) found |= entry->name() == "listed";
  EXPECT_TRUE(found);
}

// ---- Destruction ----------------------------------------------------------

TEST_F(RemoteBridgeStorageTest, DestroyWithAResendPending) {
  ScopedStorageResendDelay slow(300);
  server_->AddFault(Fault("LookupFileHandle", 5, 0));
  std::shared_ptr<ObservingStub> observed;
  auto accessor = MakeObservedAccessor(&observed);
  ASSERT_NE(accessor, nullptr);
  thread::Trigger first_answer_handled;
  observed->after_callback = [&] { first_answer_handled.Invoke(1); };
  std::atomic<bool> done_called{false};
  auto arg = std::make_shared<LookupFileHandleArg>();
  arg->set_path_in_view("x");
  arg->set_nfs_mount_path(mount_path_);
  Peer::SendLookupFileHandleRpc(
      accessor.get(), arg,
      [&](Error, std::shared_ptr<LookupFileHandleResult>) {
        done_called = true;
      },
      10);
  // The handler has scheduled the re-send (due in 300 ms) and returned.
  first_answer_handled.Wait(1);
  observed->after_callback = nullptr;
  accessor.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done_called);
  EXPECT_EQ(observed->sent.load(), 1);
  EXPECT_EQ(NumCalls("LookupFileHandle"), 1u);
}

TEST_F(RemoteBridgeStorageTest, DestroyWhileResendsRunStress) {
  server_->AddFault(Fault("GetFileSize", 5, 0));
  for (int round = 0; round < 30; ++round) {
    ScopedStorageResendDelay delay(round % 3);
    std::atomic<int> done_calls{0};
    {
      auto accessor = MakeAccessor();
      ASSERT_NE(accessor, nullptr);
      for (int i = 0; i < 4; ++i) {
        auto arg = std::make_shared<GetFileSizeArg>();
        arg->set_file_handle("h");
        Peer::SendGetFileSizeRpc(
            accessor.get(), arg,
            [&](Error, std::shared_ptr<GetFileSizeResult>) { ++done_calls; },
            1000);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    }
    // No caller's callback runs once the accessor is gone, and none ran
    // before: every call still had re-sends left.
    EXPECT_EQ(done_calls.load(), 0);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
