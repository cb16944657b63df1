#include "plugins/sbt/grpc_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"
#include "bridge/snap_fs/utils/utils.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/stub_interface_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"
#include "util/net/dns_resolver.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::TestCertificates;

// The name the test server certificates carry (as their common name only).
constexpr char kServerName[] = "Talvenor Inc Server";

// A new CA with a server and a client certificate it signed.
TestCertificates NewCertificates() {
  TestCertificates certs;
  std::string error;
  CHECK(TestCertificates::Make(kServerName, &certs, &error)) << error;
  return certs;
}

using ::testing::HasSubstr;
using Stub = StubInterface;
namespace ddw = bridge::ddw_portal::stub;

std::string EncryptKey(const std::string& pem) {
  const AESEncryptorInterface::PtrConst encryptor =
      AESEncryptorInterface::CreatePtr(
          bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey());
  CHECK(encryptor);
  const std::vector<iovec> pieces = {{const_cast<char*>(pem.data()), pem.size()}};
  return encryptor->Encrypt(pieces)->MakeAccessor()->FetchString(-1);
}

// The TLS material of a channel, field by field.
TlsMaterial Tls(const std::string& cluster_cert,
                const std::string& self_cert_priv_key_encrypted,
                const std::string& self_cert,
                const std::string& server_common_name) {
  TlsMaterial tls;
  tls.cluster_cert = cluster_cert;
  tls.self_cert_priv_key_encrypted = self_cert_priv_key_encrypted;
  tls.self_cert = self_cert;
  tls.server_common_name = server_common_name;
  return tls;
}

AESEncryptorInterface::PtrConst KeyEncryptor() {
  return AESEncryptorInterface::CreatePtr(
      bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey());
}

// The certificates of the whole binary, made once.
const TestCertificates& Certs() {
  static const TestCertificates* const certs =
      new TestCertificates(NewCertificates());
  return *certs;
}

// ---------------------------------------------------------------------------
// The contract suite over the loopback storage service.

class LoopbackBackend : public StubContractBackend {
 public:
  explicit LoopbackBackend(bool tls) : tls_(tls) {
    loopback_storage::ServerOptions options;
    options.views = {kView};
    if (tls_) {
      options.tls.cert_chain = Certs().server_cert;
      options.tls.private_key = Certs().server_key;
      options.tls.client_ca = Certs().ca_cert;
    }
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    CHECK(server_) << error.ToString();
  }

  Stub::Ptr NewStub(std::shared_ptr<thread::EventDriver> ed) override {
    return MakeStub(server_->port(), std::move(ed));
  }

  Stub::Ptr NewUnreachableStub(
      std::shared_ptr<thread::EventDriver> ed) override {
    return MakeStub(net::RefusingPort(), std::move(ed));
  }

  // The service ignores the host part of a mount path.
  std::string MountPath() override { return std::string("127.0.0.1:/") + kView; }

  void FailNextCall(const std::string& method, int type,
                    const std::string& detail) override {
    loopback_storage::FaultRule rule;
    rule.set_method(method);
    rule.set_call(server_->CallsOf(method).size() + 1);
    rule.set_storage_error(type);
    rule.set_error_detail(detail);
    server_->AddFault(rule);
  }

  void ReplaceNextReply(const std::string& method,
                        const std::string& bytes) override {
    loopback_storage::FaultRule rule;
    rule.set_method(method);
    rule.set_call(server_->CallsOf(method).size() + 1);
    rule.set_reply_bytes(bytes);
    server_->AddFault(rule);
  }

  // Held until the client gives the call up (gRPC tells the service).
  void LeaveUnanswered(const std::string& method) override {
    loopback_storage::FaultRule rule;
    rule.set_method(method);
    rule.set_call(Received(method) + 1);
    rule.set_times(-1);
    rule.set_hold(true);
    server_->AddFault(rule);
  }

  int64_t Received(const std::string& method) override {
    return server_->faults()->Received(method);
  }

 private:
  static constexpr char kView[] = "view";

  Stub::Ptr MakeStub(int port, std::shared_ptr<thread::EventDriver> ed) {
    if (!tls_) {
      return std::make_shared<GRpcStub>("127.0.0.1", port, ed,
                                        GRpcStubSettings());
    }
    std::shared_ptr<GRpcStub> stub;
    const Error error =
        GRpcStub::Create("127.0.0.1", port, std::move(ed),
                         Tls(Certs().ca_cert, EncryptKey(Certs().client_key),
                             Certs().client_cert, kServerName),
                         KeyEncryptor(), GRpcStubSettings(), &stub);
    CHECK(error.Ok()) << error.ToString();
    return stub;
  }

  const bool tls_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
};

INSTANTIATE_TEST_SUITE_P(
    GRpc, StubInterfaceTest,
    ::testing::Values(
        StubContractParam{"Plain",
                          []() { return std::make_unique<LoopbackBackend>(false); }},
        StubContractParam{"Tls",
                          []() { return std::make_unique<LoopbackBackend>(true); }}),
    StubContractParamName);

// ---------------------------------------------------------------------------
// The gRPC stub's own behaviour, against a small service whose replies each
// test sets and which records what it receives.

class RecordingService final : public ddw::GRpcService::Service {
 public:
  grpc::Status LookupFileHandle(grpc::ServerContext* context,
                                const ddw::LookupFileHandleArg*,
                                ddw::LookupFileHandleResult* result) override {
    std::unique_lock<std::mutex> lock(mu_);
    deadlines_.push_back(context->deadline());
    peers_.push_back(context->peer());
    ++arrived_;
    cv_.notify_all();
    if (hold_) {
      // Held until released, or until the client gives up.
      while (hold_ && !context->IsCancelled()) {
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    if (!status_.ok()) return status_;
    *result = lookup_reply_;
    return grpc::Status::OK;
  }

  grpc::Status Write(grpc::ServerContext*, const ddw::WriteArg* arg,
                     ddw::WriteResult*) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back(*arg);
    return grpc::Status::OK;
  }

  grpc::Status Read(grpc::ServerContext*, const ddw::ReadArg*,
                    ddw::ReadResult* result) override {
    std::lock_guard<std::mutex> lock(mu_);
    *result = read_reply_;
    return grpc::Status::OK;
  }

  void set_status(grpc::Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = std::move(status);
  }
  void set_lookup_reply(ddw::LookupFileHandleResult reply) {
    std::lock_guard<std::mutex> lock(mu_);
    lookup_reply_ = std::move(reply);
  }
  void set_read_reply(ddw::ReadResult reply) {
    std::lock_guard<std::mutex> lock(mu_);
    read_reply_ = std::move(reply);
  }
  void set_hold(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void WaitForLookups(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&]() { return arrived_ >= n; });
  }
  std::vector<std::chrono::system_clock::time_point> deadlines() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadlines_;
  }
  std::vector<ddw::WriteArg> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // The client address of each lookup, in arrival order.
  std::vector<std::string> peers() {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::Status status_;
  ddw::LookupFileHandleResult lookup_reply_;
  ddw::ReadResult read_reply_;
  bool hold_ = false;
  int arrived_ = 0;
  std::vector<std::chrono::system_clock::time_point> deadlines_;
  std::vector<std::string> peers_;
  std::vector<ddw::WriteArg> writes_;
};

// The recording service on 127.0.0.1 at a port of the system's choice,
// plain or with TLS that requires a client certificate signed by the test
// CA.
class RecordingServer {
 public:
  explicit RecordingServer(bool tls) {
    std::shared_ptr<grpc::ServerCredentials> credentials =
        grpc::InsecureServerCredentials();
    if (tls) {
      grpc::SslServerCredentialsOptions options(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      options.pem_root_certs = Certs().ca_cert;
      options.pem_key_cert_pairs.push_back(
          {Certs().server_key, Certs().server_cert});
      credentials = grpc::SslServerCredentials(options);
    }
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    CHECK(server_ && port_ > 0);
  }
  ~RecordingServer() {
    service_.set_hold(false);
    server_->Shutdown(std::chrono::system_clock::now());
  }

  int port() const { return port_; }
  RecordingService& service() { return service_; }

 private:
  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

class GRpcStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ed_ = std::make_shared<thread::EventDriver>(1, "grpc_stub_test", 1);
  }
  void TearDown() override {
    stub_.reset();
    ed_.reset();
  }

  std::shared_ptr<GRpcStub> PlainStub(
      const RecordingServer& server,
      const GRpcStubSettings& settings = GRpcStubSettings()) {
    return std::make_shared<GRpcStub>("127.0.0.1", server.port(), ed_,
                                      settings);
  }

  // Runs issue(callback) and waits for the callback.
  template <typename Result>
  std::pair<Error, std::shared_ptr<Result>> Wait(
      const std::function<void(Stub::Callback<Result>)>& issue) {
    thread::Trigger done;
    std::pair<Error, std::shared_ptr<Result>> outcome;
    issue([&](Error error, std::shared_ptr<Result> result) {
      outcome = {std::move(error), std::move(result)};
      done.Invoke(1);
    });
    done.Wait(1);
    return outcome;
  }

  std::pair<Error, std::shared_ptr<ddw::LookupFileHandleResult>> Lookup(
      Stub* stub) {
    ddw::LookupFileHandleArg arg;
    arg.set_path_in_view("p");
    arg.set_nfs_mount_path("127.0.0.1:/view");
    const auto shared = std::make_shared<const ddw::LookupFileHandleArg>(arg);
    return Wait<ddw::LookupFileHandleResult>(
        [&](auto done) { stub->LookupFileHandle(shared, done); });
  }

  struct ReadOutcome {
    Error error;
    std::shared_ptr<ddw::ReadResult> result;
    ZeroCopyBuffer::PtrConst data;
  };
  ReadOutcome Read(Stub* stub) {
    ddw::ReadArg arg;
    arg.set_file_handle("h");
    arg.set_offset(0);
    arg.set_count(1 << 20);
    thread::Trigger done;
    ReadOutcome outcome;
    stub->Read(std::make_shared<const ddw::ReadArg>(arg),
               [&](Error error, std::shared_ptr<ddw::ReadResult> result,
                   ZeroCopyBuffer::PtrConst data) {
                 outcome = {std::move(error), std::move(result),
                            std::move(data)};
                 done.Invoke(1);
               });
    done.Wait(1);
    return outcome;
  }

  std::shared_ptr<thread::EventDriver> ed_;
  std::shared_ptr<GRpcStub> stub_;
};

TEST_F(GRpcStubTest, FailedStatusMapsWithCodeAndMessage) {
  RecordingServer server(false);
  stub_ = PlainStub(server);
  struct Row {
    grpc::StatusCode code;
    ErrorProto::Type type;
  };
  const Row rows[] = {
      {grpc::StatusCode::CANCELLED, ErrorProto::kRetry},
      {grpc::StatusCode::DEADLINE_EXCEEDED, ErrorProto::kRetry},
      {grpc::StatusCode::UNIMPLEMENTED, ErrorProto::kTransportError},
      {grpc::StatusCode::INTERNAL, ErrorProto::kRetry},
      {grpc::StatusCode::UNAVAILABLE, ErrorProto::kRetry},
  };
  for (const Row& row : rows) {
    const std::string message = "injected " + std::to_string(row.code);
    SCOPED_TRACE(message);
    server.service().set_status(grpc::Status(row.code, message));
    const auto outcome = Lookup(stub_.get());
    EXPECT_EQ(outcome.first.type(), row.type);
    EXPECT_EQ(outcome.first.error_msg(), "[" + std::to_string(row.code) +
                                             "]:" + message + " (server " +
                                             stub_->server() + ")");
    ASSERT_NE(outcome.second, nullptr);
    EXPECT_EQ(outcome.second->ByteSizeLong(), 0u);
  }
}

TEST_F(GRpcStubTest, ResultErrorFieldDecidesAfterAnOkStatus) {
  RecordingServer server(false);
  stub_ = PlainStub(server);

  // A type number this build does not know: kept among the unknown fields,
  // where `type` reads kNoError; still a failure.
  ddw::LookupFileHandleResult unknown_type;
  unknown_type.mutable_error()->set_error_detail("from a newer service");
  unknown_type.mutable_error()->mutable_unknown_fields()->AddVarint(1, 200);
  unknown_type.set_file_handle("h");
  server.service().set_lookup_reply(unknown_type);
  auto outcome = Lookup(stub_.get());
  EXPECT_EQ(outcome.first.type(), ErrorProto::kUnknownError);
  EXPECT_THAT(outcome.first.error_msg(), HasSubstr("from a newer service"));
  EXPECT_EQ(outcome.second->file_handle(), "h");

  // Present with kNoError: success, whatever its text.
  ddw::LookupFileHandleResult no_error;
  no_error.mutable_error()->set_type(bridge::ErrorProto::kNoError);
  no_error.mutable_error()->set_error_detail("all fine");
  no_error.set_file_handle("h2");
  server.service().set_lookup_reply(no_error);
  outcome = Lookup(stub_.get());
  EXPECT_TRUE(outcome.first.Ok()) << outcome.first.ToString();
  EXPECT_EQ(outcome.first.error_msg(), "");
  EXPECT_EQ(outcome.second->file_handle(), "h2");
}

// The deadline comes from the stub's settings, taken when the stub was
// made: a later change of the process's flag (another session's) does not
// reach it.
TEST_F(GRpcStubTest, TimeoutSettingSetsEachCallsDeadline) {
  RecordingServer server(false);
  gflags::FlagSaver saver;
  using std::chrono::milliseconds;
  struct Row {
    int32_t setting;
    milliseconds deadline;
  };
  const Row rows[] = {{-1, milliseconds(60000)}, {5000, milliseconds(5000)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    GRpcStubSettings settings;
    settings.calls.client_timeout_msecs = row.setting;
    stub_ = PlainStub(server, settings);
    FLAGS_sbt_grpc_client_timeout_msecs = 0;
    const auto sent = std::chrono::system_clock::now();
    const auto outcome = Lookup(stub_.get());
    ASSERT_TRUE(outcome.first.Ok()) << outcome.first.ToString();
    // The deadline lies `row.deadline` after the call started, which was
    // after `sent`; however late the call reached the server on a busy
    // machine, it lies far from the other row's (5 s against 60 s).
    const auto left = server.service().deadlines().back() - sent;
    EXPECT_GT(left, row.deadline - milliseconds(2000));
    EXPECT_LE(left, row.deadline + milliseconds(20000));
  }
  // 0: the deadline has passed when the call starts. gRPC keeps deadlines
  // to the millisecond, so a held call makes sure that no quick answer
  // comes first.
  GRpcStubSettings settings;
  settings.calls.client_timeout_msecs = 0;
  stub_ = PlainStub(server, settings);
  FLAGS_sbt_grpc_client_timeout_msecs = -1;
  server.service().set_hold(true);
  const auto sent = std::chrono::system_clock::now();
  const auto outcome = Lookup(stub_.get());
  EXPECT_EQ(outcome.first.type(), ErrorProto::kRetry);
  EXPECT_THAT(outcome.first.error_msg(), ::testing::StartsWith("[4]:"));
  const auto deadlines = server.service().deadlines();
  // The deadline is taken when the call starts, so it lies just after
  // `sent`: far below the flag's 60 s even on a loaded machine.
  if (deadlines.size() == 3) {
    EXPECT_LT(deadlines.back() - sent, milliseconds(20000));
  }
}

TEST_F(GRpcStubTest, WriteSendsACopyCarryingThePayload) {
  RecordingServer server(false);
  stub_ = PlainStub(server);
  ddw::WriteArg arg;
  arg.set_file_handle("h");
  arg.set_offset(4096);
  const auto shared = std::make_shared<const ddw::WriteArg>(arg);
  auto payload = std::make_shared<ZeroCopyBuffer>(0);
  payload->Append(std::string("first block,"));
  payload->Append(std::string(70000, 'x'));
  payload->Append(std::string(",last"));
  const std::string bytes = payload->MakeAccessor()->FetchString(-1);

  for (const ZeroCopyBuffer::PtrConst& data :
       {ZeroCopyBuffer::PtrConst(payload), ZeroCopyBuffer::PtrConst(),
        ZeroCopyBuffer::PtrConst(std::make_shared<ZeroCopyBuffer>(0))}) {
    const auto outcome = Wait<ddw::WriteResult>(
        [&](auto done) { stub_->Write(shared, data, done); });
    EXPECT_TRUE(outcome.first.Ok()) << outcome.first.ToString();
  }
  const std::vector<ddw::WriteArg> writes = server.service().writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].data(), bytes);
  EXPECT_EQ(writes[0].offset(), 4096);
  EXPECT_EQ(writes[0].file_handle(), "h");
  for (int i : {1, 2}) {
    EXPECT_FALSE(writes[i].has_data());
    EXPECT_EQ(writes[i].SerializeAsString(), arg.SerializeAsString());
  }
  // The caller's request is untouched.
  EXPECT_EQ(shared->SerializeAsString(), arg.SerializeAsString());
}

// The data bytes go to the caller's buffer only; the result carries the
// reply's other fields.
TEST_F(GRpcStubTest, ReadHandsOverTheDataApartFromTheResult) {
  RecordingServer server(false);
  stub_ = PlainStub(server);
  struct Row {
    const char* name;
    ddw::ReadResult reply;
    ErrorProto::Type type;
    std::string data;
  };
  ddw::ReadResult with_data;
  with_data.set_data("some bytes");
  with_data.set_eof(true);
  ddw::ReadResult error_and_data;
  error_and_data.mutable_error()->set_type(bridge::ErrorProto::kBusy);
  error_and_data.set_data("partial");
  const Row rows[] = {
      {"data", with_data, ErrorProto::kNoError, "some bytes"},
      {"no data", ddw::ReadResult(), ErrorProto::kNoError, ""},
      {"service error with data", error_and_data, ErrorProto::kRetry,
       "partial"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.service().set_read_reply(row.reply);
    const ReadOutcome outcome = Read(stub_.get());
    EXPECT_EQ(outcome.error.type(), row.type) << outcome.error.ToString();
    ASSERT_NE(outcome.data, nullptr);
    EXPECT_EQ(outcome.data->MakeAccessor()->FetchString(-1), row.data);
    ddw::ReadResult without_data = row.reply;
    without_data.clear_data();
    EXPECT_EQ(outcome.result->SerializeAsString(),
              without_data.SerializeAsString());
  }
}

// A Read reply larger than the gRPC client's default receive limit (64 MiB,
// which refuses it with RESOURCE_EXHAUSTED) arrives once the read size asks
// for it.
TEST_F(GRpcStubTest, ReceiveLimitFollowsTheReadSize) {
  RecordingServer server(false);
  constexpr int kBytes = 66 << 20;
  ddw::ReadResult big;
  big.set_data(std::string(kBytes, 'r'));
  server.service().set_read_reply(std::move(big));

  GRpcStubSettings settings;
  settings.calls.max_read_size_bytes = kBytes;
  stub_ = PlainStub(server, settings);
  const ReadOutcome outcome = Read(stub_.get());
  EXPECT_TRUE(outcome.error.Ok()) << outcome.error.ToString();
  ASSERT_NE(outcome.data, nullptr);
  EXPECT_EQ(outcome.data->size(), kBytes);
}

// Sessions to one service each get a connection of their own, so that the
// bytes of one never wait behind another's on a shared transport; a stub's
// calls share its one connection.
TEST_F(GRpcStubTest, EachStubHasAConnectionOfItsOwn) {
  RecordingServer server(false);
  stub_ = PlainStub(server);
  const std::shared_ptr<GRpcStub> second = PlainStub(server);
  ASSERT_TRUE(Lookup(stub_.get()).first.Ok());
  ASSERT_TRUE(Lookup(second.get()).first.Ok());
  ASSERT_TRUE(Lookup(stub_.get()).first.Ok());
  const std::vector<std::string> peers = server.service().peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_NE(peers[0], peers[1]);
  EXPECT_EQ(peers[0], peers[2]);
}

// Read replies on several stubs at once, their bytes taken on the calling
// threads and some kept past the stubs' end: every buffer holds the reply's
// bytes for as long as it lives.
TEST_F(GRpcStubTest, ReadBuffersFromManyStubsStress) {
  RecordingServer server(false);
  std::string bytes(300 << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ddw::ReadResult reply;
  reply.set_data(bytes);
  server.service().set_read_reply(reply);
  constexpr int kThreads = 4;
  constexpr int kReads = 25;
  std::mutex kept_mu;
  std::vector<ZeroCopyBuffer::PtrConst> kept;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      auto ed = std::make_shared<thread::EventDriver>(1, "stress", 1);
      auto stub = std::make_shared<GRpcStub>("127.0.0.1", server.port(), ed,
                                             GRpcStubSettings());
      for (int i = 0; i < kReads; ++i) {
        const ReadOutcome outcome = Read(stub.get());
        ASSERT_TRUE(outcome.error.Ok()) << outcome.error.ToString();
        ASSERT_NE(outcome.data, nullptr);
        EXPECT_EQ(outcome.data->MakeAccessor()->FetchString(-1), bytes);
        if ((i + t) % 5 == 0) {
          std::lock_guard<std::mutex> lock(kept_mu);
          kept.push_back(outcome.data);
        }
      }
      stub.reset();
      ed.reset();
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(kept.size(), size_t{kThreads * kReads / 5});
  for (const ZeroCopyBuffer::PtrConst& data : kept) {
    EXPECT_EQ(data->MakeAccessor()->FetchString(-1), bytes);
  }
}

TEST_F(GRpcStubTest, CallbackOfACallInFlightNeverRunsOnceDestroyed) {
  RecordingServer server(false);
  server.service().set_hold(true);
  stub_ = PlainStub(server);
  std::atomic<bool> ran{false};
  ddw::LookupFileHandleArg arg;
  arg.set_path_in_view("p");
  stub_->LookupFileHandle(
      std::make_shared<const ddw::LookupFileHandleArg>(arg),
      [&ran](Error, std::shared_ptr<ddw::LookupFileHandleResult>) {
        ran = true;
      });
  server.service().WaitForLookups(1);
  stub_.reset();
  server.service().set_hold(false);
  // Whatever the driver still had queued runs before it goes.
  ed_.reset();
  EXPECT_FALSE(ran.load());
}

// Stubs destroyed while their calls complete: a callback either ran before
// the destructor returned or never runs.
TEST_F(GRpcStubTest, DestructionRacingCompletionsStress) {
  RecordingServer server(false);
  constexpr int kRounds = 20;
  constexpr int kCalls = 16;
  ddw::LookupFileHandleArg arg;
  arg.set_path_in_view("p");
  const auto shared = std::make_shared<const ddw::LookupFileHandleArg>(arg);
  for (int round = 0; round < kRounds; ++round) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto stub = PlainStub(server);
    for (int i = 0; i < kCalls; ++i) {
      stub->LookupFileHandle(
          shared, [ran](Error, std::shared_ptr<ddw::LookupFileHandleResult>) {
            ++*ran;
          });
    }
    // Let a round-dependent share of the calls finish first.
    if (round % 4 != 0) server.service().WaitForLookups(round * kCalls / 2);
    stub.reset();
    const int ran_by_destruction = ran->load();
    // Completions the poller had already handed over must not run either.
    thread::Trigger drained;
    ed_->Add([&drained]() { drained.Invoke(1); });
    drained.Wait(1);
    EXPECT_EQ(ran->load(), ran_by_destruction) << "round " << round;
    EXPECT_LE(ran_by_destruction, kCalls);
  }
}

TEST_F(GRpcStubTest, TargetBracketsOnlyIpv6Literals) {
  gflags::FlagSaver saver;
  for (const bool ipv6 : {false, true}) {
    FLAGS_ipv6_enabled = ipv6;
    EXPECT_EQ(GRpcStub("fd00::1", 11113, ed_, GRpcStubSettings()).server(),
              "[fd00::1]:11113");
    EXPECT_EQ(GRpcStub("10.2.3.4", 11113, ed_, GRpcStubSettings()).server(),
              "10.2.3.4:11113");
    EXPECT_EQ(
        GRpcStub("storage.example", 11113, ed_, GRpcStubSettings()).server(),
        "storage.example:11113");
  }
}

// Without a cluster certificate the channel is plain; client certificate
// material given with it is refused instead of being dropped silently.
TEST_F(GRpcStubTest, EmptyClusterCertificateGivesAPlainChannelOrARefusal) {
  RecordingServer server(false);
  const Error plain = GRpcStub::Create("127.0.0.1", server.port(), ed_,
                                       Tls("", "", "", kServerName), nullptr,
                                       GRpcStubSettings(), &stub_);
  ASSERT_TRUE(plain.Ok()) << plain.ToString();
  EXPECT_TRUE(Lookup(stub_.get()).first.Ok());

  std::shared_ptr<GRpcStub> refused;
  const Error error = GRpcStub::Create(
      "127.0.0.1", server.port(), ed_,
      Tls("", EncryptKey(Certs().client_key), Certs().client_cert, kServerName),
      KeyEncryptor(), GRpcStubSettings(), &refused);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(error.error_msg(), kClientCertWithoutClusterCert);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(GRpcStubTest, BadTlsMaterialFailsCreation) {
  const Error error = GRpcStub::Create(
      "127.0.0.1", 1, ed_,
      Tls(Certs().ca_cert, EncryptKey(Certs().client_key), "", kServerName),
      KeyEncryptor(), GRpcStubSettings(), &stub_);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(stub_, nullptr);
}

// The service's certificate must verify against the cluster certificate
// and carry the expected name, and a service that asks for a client
// certificate must get one: a handshake refused for any of these fails at
// once (kTransportError, not re-sent) with its refusal's text first. A
// client certificate the service does not take shows only as a closed
// connection, which a busy service gives too: that stays kRetry.
TEST_F(GRpcStubTest, TlsChecksTheServerAgainstTheClusterCertificate) {
  RecordingServer server(/*tls=*/true);
  const TestCertificates other = NewCertificates();
  struct Row {
    const char* name;
    std::string ca;
    std::string common_name;
    const TestCertificates* client;  // whose client certificate; null: none
    ErrorProto::Type type;
    std::string refusal;  // how the refusal's text begins; empty: none
  };
  const Row rows[] = {
      {"matching CA and name", Certs().ca_cert, kServerName, &Certs(),
       ErrorProto::kNoError, ""},
      // What the stub's check of the service's certificate found (OpenSSL's
      // reason, which follows, depends on whether the service sends its
      // authority's certificate along).
      {"wrong CA", other.ca_cert, kServerName, &Certs(),
       ErrorProto::kTransportError,
       "TLS handshake refused: the service's certificate is not signed by "
       "cluster_cert ("},
      {"wrong name", Certs().ca_cert, "Some Other Server", &Certs(),
       ErrorProto::kTransportError,
       TlsRefusalText(TlsRefusal::kServiceNameMismatch) +
           "; [14]:failed to connect"},
      {"no client certificate", Certs().ca_cert, kServerName, nullptr,
       ErrorProto::kTransportError,
       TlsRefusalText(TlsRefusal::kClosedWithoutClientCert) +
           "; [14]:failed to connect"},
      {"client certificate of another CA", Certs().ca_cert, kServerName,
       &other, ErrorProto::kRetry, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<GRpcStub> stub;
    const Error created = GRpcStub::Create(
        "127.0.0.1", server.port(), ed_,
        row.client != nullptr ? Tls(row.ca, EncryptKey(row.client->client_key),
                                    row.client->client_cert, row.common_name)
                              : Tls(row.ca, "", "", row.common_name),
        KeyEncryptor(), GRpcStubSettings(), &stub);
    ASSERT_TRUE(created.Ok()) << created.ToString();
    const Error error = Lookup(stub.get()).first;
    EXPECT_EQ(error.type(), row.type) << error.ToString();
    if (!row.refusal.empty()) {
      EXPECT_THAT(error.error_msg(), ::testing::StartsWith(row.refusal));
      EXPECT_THAT(error.error_msg(), HasSubstr("; [14]:failed to connect"));
    } else if (row.type == ErrorProto::kRetry) {
      EXPECT_THAT(error.error_msg(), ::testing::StartsWith("[14]:"));
    }
  }
}

// The certificate file as it is deployed: the key stored encrypted with the
// key-encryption key, read back and used for mutual TLS.
TEST_F(GRpcStubTest, CertificateFileWithEncryptedKeyRoundTrip) {
  RecordingServer server(/*tls=*/true);
  SbtCertificateProto file;
  auto* config = file.add_connection_config_vec();
  config->set_cluster_cert(Certs().ca_cert);
  config->set_self_cert_priv_key_encrypted(EncryptKey(Certs().client_key));
  config->set_self_cert(Certs().client_cert);
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(file, &text));
  TempDirForTest dir;
  const std::string path = dir.WriteFile("sbt_certificate", text);

  SbtCertificateProto read;
  ASSERT_TRUE(ReadSbtCertificateProto(&read, path));
  const auto& entry = read.connection_config_vec(0);
  EXPECT_EQ(entry.grpc_server_common_name(), kServerName);
  const Error created = GRpcStub::Create(
      "127.0.0.1", server.port(), ed_,
      Tls(entry.cluster_cert(), entry.self_cert_priv_key_encrypted(),
          entry.self_cert(), entry.grpc_server_common_name()),
      KeyEncryptor(), GRpcStubSettings(), &stub_);
  ASSERT_TRUE(created.Ok()) << created.ToString();
  const auto outcome = Lookup(stub_.get());
  EXPECT_TRUE(outcome.first.Ok()) << outcome.first.ToString();

}

// A port where nothing listens: the failure names the address and port
// that refused, after gRPC's text.
TEST_F(GRpcStubTest, RefusedConnectionNamesTheServer) {
  const uint16_t port = net::RefusingPort();
  const auto stub =
      std::make_shared<GRpcStub>("127.0.0.1", port, ed_, GRpcStubSettings());
  const Error error = Lookup(stub.get()).first;
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_THAT(error.error_msg(),
              ::testing::EndsWith("Connection refused (server 127.0.0.1:" +
                                  std::to_string(port) + ")"));
}

// ---------------------------------------------------------------------------
// Ports that do not speak gRPC. A port of another protocol closes gRPC's
// connection before its opening is through, as any service that turns
// clients away would: the stub asks the port, once, and only a port that
// answers SunRPC, or TLS to a plain channel, makes the call fail for good,
// naming the setting to fix.

TEST_F(GRpcStubTest, PortOfAnotherProtocolIsAWrongPort) {
  loopback_storage::ServerOptions options;
  options.views = {"view"};
  options.sunrpc_port = 0;
  Error error;
  const auto server =
      loopback_storage::LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  loopback_storage::ServerOptions tls_options;
  tls_options.views = {"view"};
  tls_options.tls.cert_chain = Certs().server_cert;
  tls_options.tls.private_key = Certs().server_key;
  const auto tls_server =
      loopback_storage::LoopbackStorageServer::Start(tls_options, &error);
  ASSERT_NE(tls_server, nullptr) << error.ToString();
  struct Row {
    const char* what;
    TlsMaterial tls;
    int port;
    PortProtocolRefusal refusal;
  };
  const Row rows[] = {
      {"plain on the SunRPC port", TlsMaterial(), server->sunrpc_port(),
       PortProtocolRefusal::kGRpcPortSpeaksSunRpc},
      {"TLS on the SunRPC port", Tls(Certs().ca_cert, "", "", kServerName),
       server->sunrpc_port(), PortProtocolRefusal::kTlsPortSpeaksSunRpc},
      {"plain on the TLS port", TlsMaterial(), tls_server->port(),
       PortProtocolRefusal::kGRpcPortSpeaksTls},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string target = "127.0.0.1:" + std::to_string(row.port);
    std::shared_ptr<GRpcStub> stub;
    ASSERT_TRUE(GRpcStub::Create("127.0.0.1", row.port, ed_, row.tls,
                                 KeyEncryptor(), GRpcStubSettings(), &stub)
                    .Ok());
    // Every call, the first and those after the probe, and a Read too.
    for (int call = 0; call < 2; ++call) {
      const Error looked = Lookup(stub.get()).first;
      EXPECT_EQ(looked.type(), ErrorProto::kTransportError);
      EXPECT_THAT(looked.error_msg(),
                  ::testing::StartsWith(PortProtocolRefusalText(row.refusal) +
                                        "; [14]:failed to connect"));
      // gRPC's reason is the close ("Socket closed"), or a reset when more
      // of gRPC's opening arrived after the service read it.
      EXPECT_THAT(looked.error_msg(),
                  ::testing::EndsWith(" (server " + target + ")"));
    }
    const Error read = Read(stub.get()).error;
    EXPECT_EQ(read.type(), ErrorProto::kTransportError);
    EXPECT_THAT(read.error_msg(),
                ::testing::StartsWith(PortProtocolRefusalText(row.refusal)));
    EXPECT_EQ(stub->port_probes_sent(), 1);
  }
  // The probes' calls never reached the storage service.
  EXPECT_THAT(server->Calls(), ::testing::IsEmpty());
  EXPECT_THAT(tls_server->Calls(), ::testing::IsEmpty());
}

// A port that closes every connection (gRPC reads a close or a reset) and
// answers the probe with nothing: calls stay failures a re-send may cure;
// one probe in all. A port where nothing listens is not probed, and a
// working one never.
TEST_F(GRpcStubTest, PortsThatShowNoOtherProtocolAreNotWrongPorts) {
  net::SilentPeer closing(net::SilentPeer::kCloseAtOnce);
  const uint16_t refusing = net::RefusingPort();
  RecordingServer working(false);
  const struct {
    const char* what;
    int port;
    ErrorProto::Type type;
    std::string message_end;
    int probes;
  } rows[] = {
      {"closes every connection", closing.port(), ErrorProto::kRetry,
       " (server 127.0.0.1:" + std::to_string(closing.port()) + ")", 1},
      {"nothing listening", refusing, ErrorProto::kRetry,
       "Connection refused (server 127.0.0.1:" + std::to_string(refusing) + ")",
       0},
      {"a gRPC service", working.port(), ErrorProto::kNoError, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto stub = std::make_shared<GRpcStub>("127.0.0.1", row.port, ed_,
                                                 GRpcStubSettings());
    for (int call = 0; call < 2; ++call) {
      const Error error = Lookup(stub.get()).first;
      EXPECT_EQ(error.type(), row.type) << error.ToString();
      EXPECT_THAT(error.error_msg(), ::testing::EndsWith(row.message_end));
    }
    EXPECT_EQ(stub->port_probes_sent(), row.probes);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
