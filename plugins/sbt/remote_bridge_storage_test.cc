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
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/observing_stub_for_test.h"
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
                                                TlsMaterial(), false,
                                                StorageConnectionOptionsFromFlags(),
                                                &error),
              nullptr);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(), HasSubstr("Invalid mount path"));
  }
  Error error;
  const auto accessor = RemoteBridgeStorage::CreateForVip(
      "127.0.0.1", "h:/view1/sub", false, TlsMaterial(), true,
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
  EXPECT_TRUE(accessor->GetTlsMaterial().cluster_cert.empty());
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

TEST_F(RemoteBridgeStorageTest, SunRpcIsRefusedClearly) {
  FLAGS_sbt_use_grpc = false;
  Error error;
  EXPECT_EQ(RemoteBridgeStorage::CreatePtr("127.0.0.1", mount_path_, false,
                                           &error, "",
                                           StorageConnectionOptionsFromFlags()),
            nullptr);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_THAT(error.error_msg(), HasSubstr("SunRPC"));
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
  EXPECT_EQ(accessor->GetTlsMaterial().cluster_cert, certs_.ca_cert);
  EXPECT_EQ(accessor->GetTlsMaterial().server_common_name,
            "Talvenor Inc Server");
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

// ---- Replies ----------------------------------------------------------------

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

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
