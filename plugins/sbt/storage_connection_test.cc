// Tests of how an accessor reaches the storage service (address, TLS
// material, transport), through the accessor's factories, against the
// loopback storage service.

#include "plugins/sbt/storage_connection.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/net/sunrpc_connection.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/accessor_fixture_for_test.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/view_accessor_factory.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// ---- Creation: arguments, certificate files, address choice --------------

TEST_F(RemoteBridgeStorageTest, CreateViewAccessorRefusesBadArguments) {
  TempDirForTest dir;
  const std::string not_a_certificate =
      dir.WriteFile("bad.cert", "this is { not text format");
  const std::string empty = dir.WriteFile("empty.cert", "");
  const std::string no_entry = dir.WriteFile("comment.cert", "# none yet\n");
  // A hand-written file whose tenant is given as a number, on its third
  // line.
  const std::string numeric_tenant = dir.WriteFile(
      "tenant.cert",
      "connection_config_vec {\n  cluster_cert: \"c\"\n  tenant_id: 7\n}\n");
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
      // certificate record is refused as unparsable, with the cause: where
      // the parser stopped and why, or what the record lacks.
      {"127.0.0.1", mount_path_, dir.Path("missing.cert"),
       "cannot read certificate file " + dir.Path("missing.cert") +
           ": No such file or directory"},
      {"127.0.0.1", mount_path_, dir.Path(""),
       "cannot read certificate file " + dir.Path("") + ": Is a directory"},
      {"127.0.0.1", mount_path_, not_a_certificate,
       "Unable to parse sbt certificate file " + not_a_certificate +
           ": 1:6: unknown field name"},
      {"127.0.0.1", mount_path_, numeric_tenant,
       "Unable to parse sbt certificate file " + numeric_tenant +
           ": 3:14: expected a quoted string in "
           "connection_config_vec.tenant_id"},
      {"127.0.0.1", mount_path_, empty,
       "Unable to parse sbt certificate file " + empty + ": File is empty"},
      {"127.0.0.1", mount_path_, no_entry,
       "Unable to parse sbt certificate file " + no_entry +
           ": no connection_config_vec entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vips + " | " + c.mount_path + " | " + c.certificate_file);
    Error error;
    EXPECT_EQ(
        CreateViewAccessor(c.vips, c.mount_path, false, c.certificate_file,
                           ConnectionOptionsForTest(), &error),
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
    EXPECT_EQ(RemoteBridgeStorage::CreateForVip(
                  "127.0.0.1", mount_path, false, TlsMaterial(), false,
                  ConnectionOptionsForTest(), &error),
              nullptr);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_THAT(error.error_msg(), HasSubstr("Invalid mount path"));
  }
  Error error;
  const auto accessor = RemoteBridgeStorage::CreateForVip(
      "127.0.0.1", "h:/view1/sub", false, TlsMaterial(), true,
      ConnectionOptionsForTest(), &error);
  ASSERT_NE(accessor, nullptr) << error.ToString();
  EXPECT_EQ(accessor->GetVip(), "127.0.0.1");
  EXPECT_TRUE(Peer::write_to_tmp_file(*accessor));
}

TEST_F(RemoteBridgeStorageTest,
       CreateViewAccessorLeavesErrorUntouchedOnSuccess) {
  Error error(ErrorProto::kPending, "before");
  const auto accessor = CreateViewAccessor("127.0.0.1", mount_path_, true, "",
                                           ConnectionOptionsForTest(), &error);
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
    const auto accessor =
        CreateViewAccessor(" 127.0.0.1 : 127.0.0.2 ::127.0.0.3", mount_path_,
                           false, "", ConnectionOptionsForTest(), &error);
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
  if (server6 == nullptr)
    GTEST_SKIP() << "no IPv6 loopback: " << error.ToString();
  FLAGS_sbt_use_ipv6 = true;
  FLAGS_ipv6_enabled = true;
  FLAGS_sbt_server_port = server6->port();
  // An IPv6 literal cannot be the host part of a mount path (the path is
  // cut at ":"), so the mount path names a host.
  EXPECT_EQ(CreateViewAccessor(" ::1 | ", "[::1]:/view1", false, "",
                               ConnectionOptionsForTest(), &error),
            nullptr);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  const auto named = CreateViewAccessor(" ::1 | ", "v6host:/view1", false, "",
                                        ConnectionOptionsForTest(), &error);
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
  const auto accessor =
      CreateViewAccessor("localhost", "localhost:/view1", false, "",
                         ConnectionOptionsForTest(), &error);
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
  const auto accessor = CreateViewAccessor("127.0.0.1", mount_path_, false, "",
                                           ConnectionOptionsForTest(), &error);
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
  // An accessor takes the flags when it is made.
  const auto make = [&] {
    Error made_error;
    RemoteBridgeStorage::Ptr made =
        CreateViewAccessor("127.0.0.1", mount_path_, false, "",
                           ConnectionOptionsForTest(), &made_error);
    EXPECT_NE(made, nullptr) << made_error.ToString();
    return made;
  };

  FileHandle::Ptr handle;
  FLAGS_sbt_max_write_size = 32 << 20;
  RemoteBridgeStorage::Ptr accessor = make();
  ASSERT_NE(accessor, nullptr);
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

  FLAGS_sbt_max_read_size_bytes = 32 << 20;
  accessor = make();
  ASSERT_NE(accessor, nullptr);
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  char buffer[100];
  int32_t bytes_read = -1;
  error = accessor->ReadFile(handle, buffer, sizeof(buffer), &bytes_read);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_THAT(error.error_msg(), HasSubstr("sbt_max_read_size_bytes"));
  EXPECT_EQ(NumCalls("Read"), 0u);
  FLAGS_sbt_max_read_size_bytes = 1 << 20;
  accessor = make();
  ASSERT_NE(accessor, nullptr);
  ASSERT_TRUE(accessor->OpenForRead("piece", &handle).Ok());
  ASSERT_TRUE(
      accessor->ReadFile(handle, buffer, sizeof(buffer), &bytes_read).Ok());
  EXPECT_EQ(bytes_read, 100);
}

// Over gRPC the same sizes go through: its messages take them.
TEST_F(RemoteBridgeStorageTest, GRpcCarriesTheLargestBlocks) {
  MakeFile("piece", "x");
  FLAGS_sbt_max_write_size = 32 << 20;
  const auto accessor = MakeAccessor();
  ASSERT_NE(accessor, nullptr);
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
    ASSERT_TRUE(loopback_storage::TestCertificates::Make("Talvenor Inc Server",
                                                         &certs_, &why))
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
  const auto accessor =
      CreateViewAccessor("127.0.0.1", mount_path_, false, CertificateFile(""),
                         ConnectionOptionsForTest(), &error);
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
  const auto accessor = CreateViewAccessor("127.0.0.1", mount_path_, false,
                                           CertificateFile("Some Other Server"),
                                           ConnectionOptionsForTest(), &error);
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
    const auto accessor = CreateViewAccessor("127.0.0.1", mount_path_, false,
                                             path, options, &error);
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
  const auto accessor = CreateViewAccessor(
      "127.0.0.1", mount_path_, /*is_catalog=*/true, "", options, &error);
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
  const auto accessor =
      CreateViewAccessor("127.0.0.1", mount_path_, false,
                         CertificateFile("Talvenor Inc Server", other.ca_cert),
                         ConnectionOptionsForTest(), &error);
  ASSERT_NE(accessor, nullptr) << error.ToString();
  FileHandle::Ptr handle;
  EXPECT_FALSE(accessor->LookupFileHandle("x", false, &handle).Ok());
  const auto handshake_logged = [&log] {
    for (const std::string& line : log.Lines(google::GLOG_ERROR)) {
      if (line.find("Handshake failed") != std::string::npos) return true;
    }
    return false;
  };
  // gRPC may log from its own threads a moment after the call failed, and
  // on a busy machine a long moment.
  thread::WaitUntil(handshake_logged);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
