#include "plugins/sbt/control_stub.h"

#include <sys/uio.h>

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/snap_fs/utils/utils.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/trace_file_for_test.h"
#include "plugins/sbt/error_type_mapping.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using loopback_storage::TestCertificates;
using ::testing::HasSubstr;

constexpr char kServerName[] = "Talvenor Inc Server";
constexpr char kView[] = "view1";
constexpr char kStart[] = "StartExternallyTriggeredBackup";

const TestCertificates& Certs() {
  static const TestCertificates* const certs = [] {
    auto* made = new TestCertificates;
    std::string error;
    CHECK(TestCertificates::Make(kServerName, made, &error)) << error;
    return made;
  }();
  return *certs;
}

std::string EncryptKey(const std::string& pem) {
  const AESEncryptorInterface::PtrConst encryptor =
      AESEncryptorInterface::CreatePtr(
          bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey());
  CHECK(encryptor);
  const std::vector<iovec> pieces = {
      {const_cast<char*>(pem.data()), pem.size()}};
  return encryptor->Encrypt(pieces)->MakeAccessor()->FetchString(-1);
}

// Mutual TLS material the test servers accept.
TlsMaterial ClientTls() {
  return {Certs().ca_cert, EncryptKey(Certs().client_key), Certs().client_cert,
          kServerName};
}

std::unique_ptr<LoopbackStorageServer> StartServer(bool tls) {
  ServerOptions options;
  options.views = {kView};
  if (tls) {
    options.tls.cert_chain = Certs().server_cert;
    options.tls.private_key = Certs().server_key;
    options.tls.client_ca = Certs().ca_cert;
  }
  Error error;
  auto server = LoopbackStorageServer::Start(options, &error);
  CHECK(server) << error.ToString();
  return server;
}

// Settings that send every route to `server`, each on its own port.
ControlStubSettings SettingsFor(const LoopbackStorageServer& server) {
  ControlStubSettings settings;
  settings.server_port = server.port();
  settings.secure_server_port = server.port();
  settings.quorvel_server_port = server.coordinator_port();
  settings.cert_priv_key_encryption_key =
      bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey();
  return settings;
}

std::shared_ptr<ControlStub::StartArg> StartArgFor(const std::string& view,
                                                   int64_t session_id) {
  auto arg = std::make_shared<ControlStub::StartArg>();
  arg->set_session_id(session_id);
  arg->set_view_name(view);
  arg->set_tag("db1");
  return arg;
}

// Sends one start through `stub` and waits for its outcome.
Error Start(ControlStub* stub, std::shared_ptr<const ControlStub::StartArg> arg,
            std::shared_ptr<ControlStub::StartResult>* result = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error outcome;
  std::shared_ptr<ControlStub::StartResult> got;
  stub->StartExternallyTriggeredBackup(
      std::move(arg),
      [&](Error error, std::shared_ptr<ControlStub::StartResult> answer) {
        std::lock_guard<std::mutex> lock(mu);
        outcome = std::move(error);
        got = std::move(answer);
        done = true;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(mu);
  CHECK(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  CHECK(got) << "a result object comes with every outcome";
  if (result != nullptr) *result = got;
  return outcome;
}

class ControlStubTest : public ::testing::Test {
 protected:
  std::shared_ptr<thread::EventDriver> ed_ =
      std::make_shared<thread::EventDriver>(1, "", 1);
};

// Each route reaches its own service on its own port; the coordinator's own
// port speaks no TLS, so it is reached in plain text even with a
// certificate, and one trace line says so.
TEST_F(ControlStubTest, Routes) {
  const struct {
    const char* name;
    bool server_tls;
    bool disable_forwarder;
    bool client_certificate;
    const char* method_prefix;
    bool plain_text_line;
  } kCases[] = {
      {"proxy plain", false, false, false, "Proxy/", false},
      {"proxy on the TLS port", true, false, true, "Proxy/", false},
      {"coordinator direct despite a certificate", true, true, true,
       "Coordinator/", true},
      {"coordinator direct, no certificate", false, true, false,
       "Coordinator/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server_tls);
    ControlStubSettings settings = SettingsFor(*server);
    settings.disable_forwarder = c.disable_forwarder;
    if (c.server_tls) settings.server_port = 1;  // the plain port is unused
    TraceFileForTest trace;
    ControlStub::Ptr stub;
    ASSERT_TRUE(
        ControlStub::Create("127.0.0.1", ed_,
                            c.client_certificate ? ClientTls() : TlsMaterial(),
                            settings, &stub)
            .Ok());
    EXPECT_EQ(stub->forwarding(), !c.disable_forwarder);
    const int expected_port =
        c.disable_forwarder ? server->coordinator_port() : server->port();
    EXPECT_EQ(stub->port(), expected_port);

    std::shared_ptr<ControlStub::StartResult> result;
    const Error error = Start(stub.get(), StartArgFor(kView, 7), &result);
    ASSERT_TRUE(error.Ok()) << error.ToString();
    EXPECT_EQ(server->CallsOf(std::string(c.method_prefix) + kStart).size(),
              1u);
    ASSERT_EQ(server->Jobs().size(), 1u);
    EXPECT_EQ(result->job_id(), server->Jobs()[0].job_id);
    EXPECT_EQ(result->snapshot_view_name(),
              server->Jobs()[0].snapshot_view_name);

    const std::string lines = trace.Contents();
    EXPECT_THAT(lines, HasSubstr("Connecting to quorvel vip: 127.0.0.1, port " +
                                 std::to_string(expected_port)));
    EXPECT_EQ(lines.find("coordinator is reached in plain text") !=
                  std::string::npos,
              c.plain_text_line);
  }
}

// Material that cannot make a working channel fails the creation at once
// (not every call at the handshake); the direct route does not use it.
TEST_F(ControlStubTest, BadTlsMaterialFailsAtCreation) {
  const TlsMaterial good = ClientTls();
  const struct {
    const char* name;
    TlsMaterial tls;
    bool disable_forwarder;
    bool ok;
  } kCases[] = {
      {"cluster certificate not PEM",
       {"not a certificate", "", "", kServerName}, false, false},
      {"key without certificate",
       {good.cluster_cert, good.self_cert_priv_key_encrypted, "", kServerName},
       false, false},
      {"client certificate without cluster certificate",
       {"", good.self_cert_priv_key_encrypted, good.self_cert, kServerName},
       false, false},
      {"key that does not decrypt",
       {good.cluster_cert, "garbage", good.self_cert, kServerName}, false,
       false},
      {"ignored on the direct route",
       {"not a certificate", "", "", kServerName}, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlStubSettings settings;
    settings.disable_forwarder = c.disable_forwarder;
    settings.cert_priv_key_encryption_key =
        bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey();
    ControlStub::Ptr stub;
    const Error error =
        ControlStub::Create("127.0.0.1", ed_, c.tls, settings, &stub);
    EXPECT_EQ(error.Ok(), c.ok) << error.ToString();
    EXPECT_EQ(stub != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    }
  }
}

// A handshake on the proxy's TLS port refused for a certificate is no
// failure a re-send cures: the call fails with kTransportError, the
// refusal's text first (for the service's certificate, what the stub's
// check of it found), and the service sees no call.
TEST_F(ControlStubTest, RefusedHandshakeIsATransportError) {
  auto server = StartServer(true);
  TestCertificates other;
  TestCertificates expired;
  std::string why;
  ASSERT_TRUE(TestCertificates::Make(kServerName, &other, &why)) << why;
  ASSERT_TRUE(TestCertificates::MakeExpired(kServerName, &expired, &why))
      << why;
  ServerOptions expired_options;
  expired_options.views = {kView};
  expired_options.tls = {expired.server_cert, expired.server_key,
                         Certs().ca_cert};
  Error error;
  const auto expired_server =
      LoopbackStorageServer::Start(expired_options, &error);
  ASSERT_NE(expired_server, nullptr) << error.ToString();
  const TlsMaterial good = ClientTls();
  const struct {
    const char* name;
    const LoopbackStorageServer* server;
    TlsMaterial tls;
    std::string refusal;  // how the error's text begins
  } kCases[] = {
      // OpenSSL's reason depends on whether the service sends its
      // authority's certificate along with its own.
      {"another authority's cluster certificate",
       server.get(),
       {other.ca_cert, good.self_cert_priv_key_encrypted, good.self_cert,
        kServerName},
       "TLS handshake refused: the service's certificate is not signed by "
       "cluster_cert ("},
      {"the service's expired certificate",
       expired_server.get(),
       {expired.ca_cert, good.self_cert_priv_key_encrypted, good.self_cert,
        kServerName},
       "TLS handshake refused: the service's certificate expired on " +
           UtcDateText(expired.leaf_not_after) +
           " (certificate has expired); [14]:"},
      {"no client certificate",
       server.get(),
       {good.cluster_cert, "", "", kServerName},
       TlsRefusalText(TlsRefusal::kClosedWithoutClientCert) + "; [14]:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlStub::Ptr stub;
    ASSERT_TRUE(
        ControlStub::Create("127.0.0.1", ed_, c.tls, SettingsFor(*c.server),
                            &stub)
            .Ok());
    const Error error = Start(stub.get(), StartArgFor(kView, 7));
    EXPECT_EQ(error.type(), ErrorProto::kTransportError) << error.ToString();
    EXPECT_THAT(error.error_msg(), ::testing::StartsWith(c.refusal));
    EXPECT_THAT(error.error_msg(), HasSubstr("; [14]:"));
  }
  EXPECT_TRUE(server->Calls().empty());
  EXPECT_TRUE(expired_server->Calls().empty());
}

// A client certificate that expires while the stub lives: the service
// ends the handshake of the stub's first connection, made once it has
// expired, and the call fails as the storage stub's do, naming the
// certificate and its date, with kTransportError, which no re-send cures;
// the service sees no call. The certificate lives a few seconds, twice as
// long on each try whose stub could not be made before it expired.
TEST_F(ControlStubTest, ExpiredClientCertificateIsNamed) {
  for (int life_secs = 2; life_secs <= 32; life_secs *= 2) {
    SCOPED_TRACE(life_secs);
    TestCertificates certs;
    std::string why;
    ASSERT_TRUE(TestCertificates::MakeWithClientExpiry(
        kServerName, time(nullptr) + life_secs, &certs, &why))
        << why;
    ServerOptions options;
    options.views = {kView};
    options.tls = {certs.server_cert, certs.server_key, certs.ca_cert};
    Error error;
    const auto server = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server, nullptr) << error.ToString();
    ControlStub::Ptr stub;
    if (!ControlStub::Create("127.0.0.1", ed_,
                             {certs.ca_cert, EncryptKey(certs.client_key),
                              certs.client_cert, kServerName},
                             SettingsFor(*server), &stub)
             .Ok()) {
      continue;  // Expired already.
    }
    // Expired, by the second the service's check counts in.
    while (time(nullptr) <= certs.client_not_after) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = Start(stub.get(), StartArgFor(kView, 7));
    EXPECT_EQ(error.type(), ErrorProto::kTransportError) << error.ToString();
    EXPECT_THAT(error.error_msg(),
                ::testing::StartsWith(
                    "TLS handshake refused: the client certificate "
                    "(self_cert) expired on " +
                    UtcDateText(certs.client_not_after) + "; [14]:"));
    EXPECT_THAT(error.error_msg(),
                HasSubstr("(server 127.0.0.1:" +
                          std::to_string(server->port()) + ")"));
    EXPECT_TRUE(server->Calls().empty());
    return;
  }
  FAIL() << "no stub was made before its client certificate expired";
}

// The error of each reply: the gRPC status first (its text naming the
// server), then the coordinator's error type in the result, with its text
// as the message.
TEST_F(ControlStubTest, ErrorMapping) {
  const struct {
    const char* name;
    int grpc_status;
    int coordinator_error;
    const char* detail;
    ErrorProto::Type type;
    const char* message;
  } kCases[] = {
      {"deadline exceeded", 4, 0, "", ErrorProto::kRetry, "[4]:lost"},
      {"unimplemented", 12, 0, "", ErrorProto::kTransportError, "[12]:lost"},
      {"unavailable", 14, 0, "", ErrorProto::kRetry, "[14]:lost"},
      {"type 0 with a detail", 0, 0, "all is well", ErrorProto::kNoError, ""},
      {"non-existent", 0, 5, "no view", ErrorProto::kNotFound, "no view"},
      {"retry", 0, 6, "busy", ErrorProto::kRetry, "busy"},
      {"invalid request", 0, 9, "bad", ErrorProto::kInvalid, "bad"},
      {"rejected", 0, 14, "no", ErrorProto::kUnknownError, "no"},
      {"cancelled", 0, 29, "stop", ErrorProto::kCancelled, "stop"},
      {"invalid", 0, 45, "wrong", ErrorProto::kInvalid, "wrong"},
      {"unknown number", 0, 100, "odd", ErrorProto::kUnknownError, "odd"},
      {"negative number", 0, -1, "odd", ErrorProto::kUnknownError, "odd"},
  };
  auto server = StartServer(false);
  ControlStub::Ptr stub;
  ASSERT_TRUE(ControlStub::Create("127.0.0.1", ed_, TlsMaterial(),
                                  SettingsFor(*server), &stub)
                  .Ok());
  int64_t session_id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string method = std::string("Proxy/") + kStart;
    FaultRule rule;
    rule.set_method(method);
    rule.set_call(server->CallsOf(method).size() + 1);
    rule.set_grpc_status(c.grpc_status);
    rule.set_grpc_message("lost");
    rule.set_coordinator_error(c.coordinator_error);
    rule.set_error_detail(c.detail);
    server->AddFault(rule);
    const Error error = Start(stub.get(), StartArgFor(kView, ++session_id));
    EXPECT_EQ(error.type(), c.type) << error.ToString();
    EXPECT_EQ(error.error_msg(),
              c.grpc_status == 0
                  ? std::string(c.message)
                  : c.message + (" (server " + stub->server() + ")"));
  }
}

// The per-call deadline: negative leaves the generated client's 60 s, 0 is
// already past (status 4, a kRetry), a positive value is that many
// milliseconds. The calls that must fail are held by the service until
// their client gives them up, so that only the deadline can end them.
TEST_F(ControlStubTest, CallDeadline) {
  const struct {
    int32_t timeout_msecs;
    int64_t server_delay_msecs;  // -1: held until the client gives up
    ErrorProto::Type type;
  } kCases[] = {
      {-1, 300, ErrorProto::kNoError},
      // Held, so only a deadline already passed can fail the call: an
      // immediate answer may beat gRPC's own deadline check.
      {0, -1, ErrorProto::kRetry},
      {30000, 300, ErrorProto::kNoError},
      {200, -1, ErrorProto::kRetry},
  };
  auto server = StartServer(false);
  int64_t session_id = 200;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeout_msecs);
    ControlStubSettings settings = SettingsFor(*server);
    settings.client_timeout_msecs = c.timeout_msecs;
    ControlStub::Ptr stub;
    ASSERT_TRUE(
        ControlStub::Create("127.0.0.1", ed_, TlsMaterial(), settings, &stub)
            .Ok());
    const std::string method = std::string("Proxy/") + kStart;
    // Every call from now on waits: an earlier row's call the client gave
    // up on may still be in the service, not yet counted.
    server->faults()->ClearRules();
    FaultRule rule;
    rule.set_method(method);
    rule.set_call(server->CallsOf(method).size() + 1);
    rule.set_times(-1);
    if (c.server_delay_msecs < 0) {
      rule.set_hold(true);
    } else {
      rule.set_delay_msecs(c.server_delay_msecs);
    }
    server->AddFault(rule);
    const Error error = Start(stub.get(), StartArgFor(kView, ++session_id));
    EXPECT_EQ(error.type(), c.type) << error.ToString();
    if (c.type == ErrorProto::kRetry) {
      EXPECT_THAT(error.error_msg(), HasSubstr("[4]:"));
    }
  }
}

TEST(FromQuorvelApiToSbtErrorTest, EveryNumberOfTheTableAndBeyond) {
  for (int type = -2; type <= 47; ++type) {
    SCOPED_TRACE(type);
    ErrorProto::Type expected = ErrorProto::kUnknownError;
    switch (type) {
      case 0: expected = ErrorProto::kNoError; break;
      case 5: expected = ErrorProto::kNotFound; break;
      case 6: expected = ErrorProto::kRetry; break;
      case 9: case 45: expected = ErrorProto::kInvalid; break;
      case 29: expected = ErrorProto::kCancelled; break;
    }
    EXPECT_EQ(FromQuorvelApiToSbtError(
                  static_cast<quorvel::api::QuorvelErrorTypeProto_Type>(type)),
              expected);
  }
}

TEST(ControlStubFlagTest, ForwarderSwitchIsAHostSetting) {
  gflags::CommandLineFlagInfo info;
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo(
      "sbt_disable_ddw_portal_to_quorvel_forwarder", &info));
  EXPECT_EQ(info.type, "bool");
  EXPECT_EQ(info.default_value, "false");
  EXPECT_EQ(info.description,
            "If true, then won't use ddw_portal to forward theQuorvel "
            "requests.");
  EXPECT_TRUE(IsHostSettableGflag(info));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
