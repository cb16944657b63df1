#include "plugins/sbt/sunrpc_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/protorpc.pb.h"
#include "open_util/net/protorpc_server_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/net/sunrpc_for_test.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/stub_interface_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

namespace ddw = bridge::ddw_portal::stub;
using net::Answer;
using net::BigEndian32;
using net::BytesOf;
using net::ProtoRpcFrame;
using net::ProtoRpcResponseHeader;
using net::ProtoRpcStatus;
using Request = net::ReceivedRequest;

// A request of a method that takes a file handle, with one.
template <typename Arg>
std::shared_ptr<const Arg> HandleArg() {
  auto arg = std::make_shared<Arg>();
  arg->set_file_handle("h");
  return arg;
}

// A reply frame: length word, header, then `body`.
std::string Frame(const ProtoRpcResponseHeader& header,
                  const std::string& body) {
  return ProtoRpcFrame(header.SerializeAsString(), body);
}

// A kNoError reply carrying `result` and, when set, `payload`.
std::string ResultFrame(const Request& request,
                        const google::protobuf::Message& result,
                        const std::optional<std::string>& payload = {}) {
  ProtoRpcResponseHeader header = Answer(request, ProtoRpcStatus::kNoError);
  const std::string result_bytes = result.SerializeAsString();
  header.set_result_proto_size(static_cast<int32_t>(result_bytes.size()));
  if (payload) {
    header.set_result_payload_size(static_cast<int32_t>(payload->size()));
  }
  return Frame(header, result_bytes + payload.value_or(""));
}

// A ProtoRPC server on 127.0.0.1 that answers each storage call with the
// frame its script returns, and a SunrpcStub to it.
class SunrpcStubScriptedTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ed_ = std::make_shared<thread::EventDriver>(2, "scripted", 1);
    server_ = std::make_unique<net::ScriptedProtoRpcServer>(
        server_ed_, kStorageSunRpcProgram, kStorageSunRpcVersion);
    ed_ = std::make_shared<thread::EventDriver>(1, "", 1);
    ASSERT_TRUE(
        SunrpcStub::Create("127.0.0.1", server_->port(), -1, -1, ed_, &stub_)
            .Ok());
  }

  void TearDown() override {
    stub_.reset();
    server_.reset();
  }

  // From now on the calls go through a stub whose calls time out after
  // `msecs` (the session's setting).
  void UseCallTimeout(int32_t msecs) { UseTimeouts(msecs, -1); }

  // From now on the calls go through a stub without a call timeout whose
  // calls' first timeout is `msecs`.
  void UseFirstTimeout(int32_t msecs) { UseTimeouts(-1, msecs); }

  void UseTimeouts(int32_t call_timeout_msecs, int32_t first_timeout_msecs) {
    stub_.reset();
    ASSERT_TRUE(SunrpcStub::Create("127.0.0.1", server_->port(),
                                   call_timeout_msecs, first_timeout_msecs, ed_,
                                   &stub_)
                    .Ok());
  }

  void SetScript(net::ScriptedProtoRpcServer::Script script) {
    server_->SetScript(std::move(script));
  }

  std::vector<Request> Received() { return server_->Received(); }

  bool WaitForReceived(size_t count) {
    return server_->WaitForReceived(count);
  }

  // One GetFileSize call; waits for its callback.
  Error GetFileSize(std::shared_ptr<ddw::GetFileSizeResult>* result_out =
                        nullptr) {
    thread::Trigger done;
    Error error;
    std::shared_ptr<ddw::GetFileSizeResult> result;
    stub_->GetFileSize(HandleArg<ddw::GetFileSizeArg>(),
                       [&](Error e, std::shared_ptr<ddw::GetFileSizeResult> r) {
                         error = std::move(e);
                         result = std::move(r);
                         done.Invoke(1);
                       });
    done.Wait(1);
    EXPECT_TRUE(result);
    if (result_out != nullptr) *result_out = result;
    return error;
  }

  struct ReadOutcome {
    Error error;
    std::shared_ptr<ddw::ReadResult> result;
    ZeroCopyBuffer::PtrConst data;
  };
  ReadOutcome Read() {
    thread::Trigger done;
    ReadOutcome outcome;
    stub_->Read(HandleArg<ddw::ReadArg>(),
                [&](Error e, std::shared_ptr<ddw::ReadResult> r,
                    ZeroCopyBuffer::PtrConst data) {
                  outcome.error = std::move(e);
                  outcome.result = std::move(r);
                  outcome.data = std::move(data);
                  done.Invoke(1);
                });
    done.Wait(1);
    return outcome;
  }

  Error Write(ZeroCopyBuffer::PtrConst payload) {
    thread::Trigger done;
    Error error;
    auto arg = std::make_shared<ddw::WriteArg>();
    arg->set_offset(4096);
    arg->set_file_handle("h");
    stub_->Write(arg, std::move(payload),
                 [&](Error e, std::shared_ptr<ddw::WriteResult>) {
                   error = std::move(e);
                   done.Invoke(1);
                 });
    done.Wait(1);
    return error;
  }

  std::shared_ptr<thread::EventDriver> server_ed_;
  std::unique_ptr<net::ScriptedProtoRpcServer> server_;
  std::shared_ptr<thread::EventDriver> ed_;
  std::shared_ptr<SunrpcStub> stub_;
};

// Replies that fail the call, and what the caller receives: every failure
// of the connection or the server names the server, as gRPC's do; the
// service's own answers (an application error, a result's error) do not.
TEST_F(SunrpcStubScriptedTest, FailedRepliesMapToErrors) {
  const std::string server = " (server " + stub_->server() + ")";
  ddw::GetFileSizeResult busy;
  busy.mutable_error()->set_type(bridge::ErrorProto::kBusy);
  busy.mutable_error()->set_error_detail("later");
  // A storage error type this build does not know (250).
  ddw::GetFileSizeResult unknown_type;
  unknown_type.mutable_error()->set_error_detail("new");
  unknown_type.mutable_error()->GetReflection()->MutableUnknownFields(
      unknown_type.mutable_error())->AddVarint(
          bridge::ErrorProto::kTypeFieldNumber, 250);
  const std::string busy_text = busy.error().ShortDebugString();
  const std::string unknown_text = unknown_type.error().ShortDebugString();

  struct Row {
    const char* name;
    std::function<std::string(const Request&)> reply;
    ErrorProto::Type type;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"service error",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kServiceError);
         h.set_error_detail("x");
         return Frame(h, "");
       },
       ErrorProto::kRetry, "[kServiceError]: x" + server},
      {"service error without detail",
       [](const Request& r) {
         return Frame(Answer(r, ProtoRpcStatus::kServiceError), "");
       },
       ErrorProto::kRetry, "[kServiceError]:" + server},
      {"method error",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kMethodError);
         h.set_error_detail("x");
         return Frame(h, "");
       },
       ErrorProto::kRetry, "[kMethodError]: x" + server},
      {"timeout status",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kTimeout);
         h.set_error_detail("x");
         return Frame(h, "");
       },
       ErrorProto::kRetry, "[kTimeout]: x" + server},
      {"transport error status",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kTransportError);
         h.set_error_detail("x");
         return Frame(h, "");
       },
       ErrorProto::kRetry, "[kTransportError]: x" + server},
      {"application error kNonExistent",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kAppError);
         h.set_app_error(4);
         h.set_error_detail("gone");
         return Frame(h, "");
       },
       ErrorProto::kNotFound, "[kAppError]: gone, bridge_err: kNonExistent"},
      {"application error of no storage type",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kAppError);
         h.set_app_error(200);
         return Frame(h, "");
       },
       ErrorProto::kUnknownError, "[kAppError]: , bridge_err: "},
      {"application error 0",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kAppError);
         h.set_app_error(0);
         return Frame(h, "");
       },
       ErrorProto::kUnknownError, "[kAppError]: , bridge_err: kNoError"},
      {"status outside the enum",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kNoError);
         std::string bytes = h.SerializeAsString();
         bytes += std::string("\x08\x09", 2);  // status = 9
         return BigEndian32(static_cast<uint32_t>(bytes.size())) + bytes;
       },
       ErrorProto::kRetry,
       "[kTransportError]: Parsing of response header failed." + server},
      {"no result",
       [](const Request& r) {
         return Frame(Answer(r, ProtoRpcStatus::kNoError), "");
       },
       ErrorProto::kRetry,
       "[kNoError]: Response carries no result protobuf." + server},
      {"result that does not decode",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kNoError);
         h.set_result_proto_size(6);
         return Frame(h, std::string(6, '\xff'));
       },
       ErrorProto::kRetry,
       "[kTransportError]: Parsing of result protobuf failed." + server},
      {"result with kBusy",
       [&busy](const Request& r) { return ResultFrame(r, busy); },
       ErrorProto::kRetry, busy_text},
      {"result with an unknown type",
       [&unknown_type](const Request& r) {
         return ResultFrame(r, unknown_type);
       },
       ErrorProto::kUnknownError, unknown_text},
      {"three bytes", [](const Request&) { return std::string("\0\0\0", 3); },
       ErrorProto::kRetry,
       "[kTransportError]: Response is less than 4 bytes." + server},
      {"negative header length",
       [](const Request&) { return BigEndian32(0x80000000u) + "abcd"; },
       ErrorProto::kRetry,
       "[kTransportError]: Response header size is negative." + server},
      {"sizes not matching",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kNoError);
         h.set_result_proto_size(10);
         h.set_result_payload_size(0);
         return Frame(h, std::string(12, '\0'));
       },
       ErrorProto::kRetry,
       "[kTransportError]: Size of response buffer does not match result "
       "protobuf+payload size." +
           server},
      {"result with kServiceError",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kServiceError);
         h.set_result_proto_size(0);
         return Frame(h, "");
       },
       ErrorProto::kRetry,
       "[kTransportError]: Result proto specified even when status is "
       "kServiceError" +
           server},
      {"another call's id",
       [](const Request& r) {
         ProtoRpcResponseHeader h = Answer(r, ProtoRpcStatus::kNoError);
         h.mutable_protorpc_id()->set_request_id(
             r.header.protorpc_id().request_id() + 1);
         h.set_result_proto_size(0);
         return Frame(h, "");
       },
       ErrorProto::kRetry,
       "[kTransportError]: Response protorpc_id does not match the "
       "request's." +
           server},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetScript([&row](const Request& r) { return row.reply(r); });
    std::shared_ptr<ddw::GetFileSizeResult> result;
    const Error error = GetFileSize(&result);
    EXPECT_EQ(error.type(), row.type) << error.ToString();
    EXPECT_EQ(error.error_msg(), row.message);
  }
}

// A call the service refused with an application error of a storage type
// carries that error in its result, as a gRPC reply would, so that a
// refusal is told from a call without an answer; a failure the service's
// code does not name, or one of the transport, carries none.
TEST_F(SunrpcStubScriptedTest, ApplicationErrorReachesTheResult) {
  struct Row {
    const char* name;
    ProtoRpcStatus::Type status;
    int32_t app_error;
    bool carried;
    bridge::ErrorProto::Type type;
    const char* detail;
    bool unanswered;
  };
  const Row rows[] = {
      {"kNonExistent", ProtoRpcStatus::kAppError, 4, true,
       bridge::ErrorProto::kNonExistent, "gone", false},
      {"kTimeout inside the service", ProtoRpcStatus::kAppError,
       bridge::ErrorProto::kTimeout, true, bridge::ErrorProto::kTimeout,
       "gone", true},
      {"no storage type", ProtoRpcStatus::kAppError, 200, false,
       bridge::ErrorProto::kNoError, "", true},
      {"service error", ProtoRpcStatus::kServiceError, 0, false,
       bridge::ErrorProto::kNoError, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetScript([&row](const Request& r) {
      ProtoRpcResponseHeader h = Answer(r, row.status);
      if (row.status == ProtoRpcStatus::kAppError) {
        h.set_app_error(row.app_error);
      }
      h.set_error_detail("gone");
      return Frame(h, "");
    });
    std::shared_ptr<ddw::GetFileSizeResult> result;
    const Error error = GetFileSize(&result);
    ASSERT_FALSE(error.Ok());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->has_error(), row.carried);
    if (row.carried) {
      EXPECT_EQ(result->error().type(), row.type);
      EXPECT_EQ(result->error().error_detail(), row.detail);
    }
    EXPECT_EQ(LeftUnanswered(error, result), row.unanswered);
  }
}

TEST_F(SunrpcStubScriptedTest, SuccessCarriesTheResult) {
  SetScript([](const Request& r) {
    ddw::GetFileSizeResult result;
    result.set_file_size(12345);
    result.mutable_error()->set_type(bridge::ErrorProto::kNoError);
    result.mutable_error()->set_error_detail("ignored");
    return ResultFrame(r, result);
  });
  std::shared_ptr<ddw::GetFileSizeResult> result;
  const Error error = GetFileSize(&result);
  EXPECT_TRUE(error.Ok()) << error.ToString();
  EXPECT_EQ(error.error_msg(), "");
  EXPECT_EQ(result->file_size(), 12345);
  const std::vector<Request> received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header.service_name(),
            "talvenor.bridge.ddw_portal.stub.RpcService");
  EXPECT_EQ(received[0].header.method_name(), "GetFileSize");
  EXPECT_EQ(received[0].header.timeout_msecs(), 60000);
  EXPECT_FALSE(received[0].header.protorpc_id().has_cluster_id());
}

// Every call is one send of its timeout, the session's call timeout or,
// without one, the first timeout (though the service options allow two
// re-sends after a timeout): a call that times out fails with kRetry, and
// the ProtoRPC layer does not send it again; the caller's policy re-sends
// it, and its wait counts one timeout per send, as on gRPC.
TEST_F(SunrpcStubScriptedTest, CallIsOneSendOfItsTimeout) {
  const struct {
    const char* name;
    int32_t call_timeout_msecs;
    int32_t first_timeout_msecs;
  } rows[] = {{"call timeout", 2000, -1}, {"first timeout", -1, 2000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(
        UseTimeouts(row.call_timeout_msecs, row.first_timeout_msecs));
    const size_t before = Received().size();
    // Every call but the second is answered.
    auto calls = std::make_shared<std::atomic<int>>(0);
    SetScript([calls](const Request& r) -> std::optional<std::string> {
      if (++*calls == 2) return std::nullopt;
      return ResultFrame(r, ddw::GetFileSizeResult());
    });
    // The first call opens the connection, so the second goes out at once.
    ASSERT_TRUE(GetFileSize().Ok());
    const Error error = GetFileSize();
    EXPECT_EQ(error.type(), ErrorProto::kRetry);
    EXPECT_EQ(error.error_msg(),
              "[kTimeout]: Timeout while communicating with the server. "
              "(server " +
                  stub_->server() + ")");
    // A third call on the same connection: once its answer is here, the
    // server has read everything sent before it, re-sends included.
    ASSERT_TRUE(GetFileSize().Ok());
    const std::vector<Request> received = Received();
    ASSERT_EQ(received.size() - before, 3u);
    for (size_t i = before; i < received.size(); ++i) {
      EXPECT_EQ(received[i].header.timeout_msecs(), 2000);
    }
    EXPECT_NE(received[before + 2].header.protorpc_id().request_id(),
              received[before + 1].header.protorpc_id().request_id());
  }
}

// Every re-send of a call over SunRPC is the caller's, under its policy: a
// call the service never answers reaches it once per send the policy
// allows (each a call of its own), though the service options allow two
// re-sends after each timeout.
TEST_F(SunrpcStubScriptedTest, EverySendIsTheCallersOwn) {
  ASSERT_NO_FATAL_FAILURE(UseFirstTimeout(200));
  // The first two calls are not answered, the later ones are.
  auto calls = std::make_shared<std::atomic<int>>(0);
  SetScript([calls](const Request& r) -> std::optional<std::string> {
    if (++*calls <= 2) return std::nullopt;
    return ResultFrame(r, ddw::GetFileSizeResult());
  });
  RetryingStub::Options options;
  options.policy.refused_resends = 1;
  options.policy.pause_msecs = 1;
  options.policy.send_msecs = 200;
  RetryingStub retrying(stub_, ed_, options);
  const auto get_file_size = [&retrying] {
    thread::Trigger done;
    Error error;
    retrying.GetFileSize(HandleArg<ddw::GetFileSizeArg>(),
                         [&](Error e, std::shared_ptr<ddw::GetFileSizeResult>) {
                           error = std::move(e);
                           done.Invoke(1);
                         });
    done.Wait(1);
    return error;
  };
  const Error error = get_file_size();
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_EQ(error.error_msg(),
            "Error in GetFileSize: [kRetry]: [kTimeout]: Timeout while "
            "communicating with the server. (server " +
                stub_->server() + ")");
  // Once this call's answer is here, the server has read every send
  // before it on the connection.
  ASSERT_TRUE(get_file_size().Ok());
  const std::vector<Request> received = Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].header.timeout_msecs(), 200);
  EXPECT_EQ(received[1].header.timeout_msecs(), 200);
  EXPECT_NE(received[1].header.protorpc_id().request_id(),
            received[0].header.protorpc_id().request_id());
}

// A call timeout of 0 is a deadline that has passed: the call fails at once,
// unsent (a ProtoRPC timeout of 0 would mean none at all).
TEST_F(SunrpcStubScriptedTest, ZeroCallTimeoutFailsTheCallUnsent) {
  ASSERT_NO_FATAL_FAILURE(UseCallTimeout(0));
  SetScript([](const Request& r) {
    return ResultFrame(r, ddw::GetFileSizeResult());
  });
  const Error error = GetFileSize();
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_EQ(error.error_msg(),
            "[kTimeout]: The call's deadline of 0 ms passed before it was "
            "sent (server " +
                stub_->server() + ")");
  // The re-send trace line adds its own full stop.
  EXPECT_EQ(StorageCallRetryLine(StorageCall::kGetFileSize, error, 3, nullptr),
            "Retry GetFileSize, error: [kRetry]: [kTimeout]: The call's "
            "deadline of 0 ms passed before it was sent (server " +
                stub_->server() + "). Retry :3");
  EXPECT_TRUE(Received().empty());
}

TEST_F(SunrpcStubScriptedTest, WritePayloadFollowsTheRequest) {
  SetScript([](const Request& r) {
    return ResultFrame(r, ddw::WriteResult());
  });
  std::string block(4 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);

  // Null payload: no payload size at all.
  ASSERT_TRUE(Write(nullptr).Ok());
  // Empty payload: size 0.
  ASSERT_TRUE(Write(std::make_shared<ZeroCopyBuffer>(0)).Ok());
  // 4 MiB: after the request message, which keeps no data.
  auto payload = std::make_shared<ZeroCopyBuffer>();
  payload->Append(std::string(block));
  ASSERT_TRUE(Write(payload).Ok());

  const std::vector<Request> received = Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_FALSE(received[0].header.has_arg_payload_size());
  EXPECT_EQ(received[0].payload, "");
  EXPECT_TRUE(received[1].header.has_arg_payload_size());
  EXPECT_EQ(received[1].header.arg_payload_size(), 0);
  EXPECT_EQ(received[2].header.arg_payload_size(), 4 << 20);
  EXPECT_TRUE(received[2].payload == block);
  for (const Request& request : received) {
    EXPECT_EQ(request.header.method_name(), "Write");
    ddw::WriteArg arg;
    ASSERT_TRUE(arg.ParseFromString(request.arg));
    EXPECT_FALSE(arg.has_data());
    EXPECT_EQ(arg.offset(), 4096);
    EXPECT_EQ(arg.file_handle(), "h");
  }
}

// The payload is sent as the caller's buffer, shared, not a copy of it:
// while the call is out, the call holds the very buffer.
TEST_F(SunrpcStubScriptedTest, WritePayloadIsSharedNotCopied) {
  auto payload = std::make_shared<ZeroCopyBuffer>();
  payload->Append(std::string(1 << 20, 'p'));
  auto arg = HandleArg<ddw::WriteArg>();
  stub_->Write(arg, payload, [](Error, std::shared_ptr<ddw::WriteResult>) {});
  ASSERT_TRUE(WaitForReceived(1));
  EXPECT_GE(payload.use_count(), 2);
}

TEST_F(SunrpcStubScriptedTest, ReadHandsOverTheResultPayload) {
  const std::string bytes(1 << 20, 'r');
  SetScript([&bytes](const Request& r) {
    ddw::ReadResult result;
    result.set_eof(true);
    return ResultFrame(r, result, bytes);
  });
  ReadOutcome with_data = Read();
  ASSERT_TRUE(with_data.error.Ok()) << with_data.error.ToString();
  ASSERT_TRUE(with_data.data);
  EXPECT_TRUE(BytesOf(*with_data.data) == bytes);
  EXPECT_TRUE(with_data.result->eof());
  EXPECT_FALSE(with_data.result->has_data());

  SetScript([](const Request& r) {
    ddw::ReadResult result;
    result.set_eof(true);
    return ResultFrame(r, result);
  });
  ReadOutcome without = Read();
  ASSERT_TRUE(without.error.Ok());
  EXPECT_EQ(without.data, nullptr);
  EXPECT_TRUE(without.result->eof());
}

// A call still out when the stub goes never calls back, and its state
// (request, result, callback) is freed with the channel.
TEST_F(SunrpcStubScriptedTest, DestroyedStubFreesCallsInFlight) {
  auto arg = HandleArg<ddw::GetFileSizeArg>();
  auto callback_state = std::make_shared<int>(0);
  std::weak_ptr<int> watch = callback_state;
  stub_->GetFileSize(arg, [callback_state](
                              Error, std::shared_ptr<ddw::GetFileSizeResult>) {
    ++*callback_state;
  });
  callback_state.reset();
  ASSERT_TRUE(WaitForReceived(1));
  EXPECT_GE(arg.use_count(), 2);
  stub_.reset();
  // The connection's last work may still be queued on the event driver;
  // it lets go of the request however long that takes.
  thread::WaitUntil([&] { return arg.use_count() == 1; });
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------
// The contract suite over the loopback storage service's SunRPC port.

class LoopbackSunRpcBackend : public StubContractBackend {
 public:
  LoopbackSunRpcBackend() {
    loopback_storage::ServerOptions options;
    options.views = {kView};
    options.sunrpc_port = 0;
    Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    CHECK(server_) << error.ToString();
  }

  StubInterface::Ptr NewStub(std::shared_ptr<thread::EventDriver> ed) override {
    return MakeStub(server_->sunrpc_port(), std::move(ed));
  }

  StubInterface::Ptr NewUnreachableStub(
      std::shared_ptr<thread::EventDriver> ed) override {
    return MakeStub(net::RefusingPort(), std::move(ed));
  }

  std::string MountPath() override {
    return std::string("127.0.0.1:/") + kView;
  }

  void FailNextCall(const std::string& method, int type,
                    const std::string& detail) override {
    loopback_storage::FaultRule rule = NextCall(method);
    rule.set_storage_error(type);
    rule.set_error_detail(detail);
    server_->AddFault(rule);
  }

  void ReplaceNextReply(const std::string& method,
                        const std::string& bytes) override {
    loopback_storage::FaultRule rule = NextCall(method);
    rule.set_reply_bytes(bytes);
    server_->AddFault(rule);
  }

  void LeaveUnanswered(const std::string& method) override {
    loopback_storage::FaultRule rule;
    rule.set_method(method);
    rule.set_call(Received(method) + 1);
    rule.set_times(-1);
    rule.set_drop_reply(true);
    server_->AddFault(rule);
  }

  int64_t Received(const std::string& method) override {
    return server_->faults()->Received(method);
  }

  std::string UndecodableReplyTextPrefix() override {
    return "[kTransportError]: Parsing of result protobuf failed.";
  }

 private:
  static constexpr char kView[] = "view";

  loopback_storage::FaultRule NextCall(const std::string& method) {
    loopback_storage::FaultRule rule;
    rule.set_method(method);
    rule.set_call(server_->CallsOf(method).size() + 1);
    return rule;
  }

  static StubInterface::Ptr MakeStub(int port,
                                     std::shared_ptr<thread::EventDriver> ed) {
    std::shared_ptr<SunrpcStub> stub;
    const Error error =
        SunrpcStub::Create("127.0.0.1", port, -1, -1, std::move(ed), &stub);
    CHECK(error.Ok()) << error.ToString();
    return stub;
  }

  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
};

INSTANTIATE_TEST_SUITE_P(
    SunRpc, StubInterfaceTest,
    ::testing::Values(StubContractParam{
        "SunRpc",
        [] { return std::make_unique<LoopbackSunRpcBackend>(); }}),
    StubContractParamName);

TEST(SunrpcStubCreateTest, RefusesWhatIsNoAddressOrPort) {
  auto ed = std::make_shared<thread::EventDriver>(1, "", 1);
  struct Row {
    const char* ip;
    int32_t port;
    bool ok;
  };
  const Row rows[] = {{"127.0.0.1", 11111, true}, {"::1", 1, true},
                      {"::ffff:10.0.0.1", 65535, true},
                      {"not-an-address", 11111, false},
                      {"", 11111, false}, {"[::1]", 11111, false},
                      {"127.0.0.1", 0, false}, {"127.0.0.1", 65536, false},
                      {"127.0.0.1", -1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.ip) + " " + std::to_string(row.port));
    std::shared_ptr<SunrpcStub> stub;
    const Error error = SunrpcStub::Create(row.ip, row.port, -1, -1, ed, &stub);
    EXPECT_EQ(error.Ok(), row.ok) << error.ToString();
    EXPECT_EQ(stub != nullptr, row.ok);
    if (!row.ok) {
      EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    }
  }
}

// The service's gRPC port, whose settings frame arrives where a SunRPC
// reply was awaited, and its TLS port, which closes the connection on the
// call and answers the stub's probe as a TLS server: each call fails at
// once with kTransportError, which no caller sends again, and the
// refusal's text names the setting to fix. The service sees no call. A
// port that resets every connection and answers the probe with nothing is
// no wrong port: its calls fail at once with the reset (kRetry, sent again
// by the caller), though their deadline is long.
TEST(SunrpcStubWrongPortTest, PortOfAnotherProtocolFailsEveryCallForGood) {
  loopback_storage::ServerOptions options;
  options.views = {"view"};
  Error error;
  const auto server =
      loopback_storage::LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  loopback_storage::TestCertificates certs;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> tls_server;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", options, &certs, &tls_server, &why))
      << why;
  net::SilentPeer resetting(net::SilentPeer::kResetAtOnce);
  const auto server_text = [](int port) {
    return "(server 127.0.0.1:" + std::to_string(port) + ")";
  };
  const struct {
    const char* what;
    int port;
    int32_t call_timeout_msecs;
    ErrorProto::Type type;
    std::string message;
  } rows[] = {
      {"the gRPC port", server->port(), -1, ErrorProto::kTransportError,
       PortProtocolRefusalText(PortProtocolRefusal::kSunRpcPortSpeaksHttp2) +
           "; [kTransportError]: The server's port speaks HTTP/2, not "
           "SunRPC. " +
           server_text(server->port())},
      {"the TLS port", tls_server->port(), -1, ErrorProto::kTransportError,
       PortProtocolRefusalText(PortProtocolRefusal::kSunRpcPortSpeaksTls) +
           "; [kTransportError]: The server's port speaks TLS, not SunRPC. " +
           server_text(tls_server->port())},
      {"a port that resets every connection", resetting.port(), 600000,
       ErrorProto::kRetry,
       "[kTransportError]: Connection reset by the server. " +
           server_text(resetting.port())},
  };
  auto ed = std::make_shared<thread::EventDriver>(1, "", 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::shared_ptr<SunrpcStub> stub;
    ASSERT_TRUE(SunrpcStub::Create("127.0.0.1", row.port,
                                   row.call_timeout_msecs, -1, ed, &stub)
                    .Ok());
    for (int call = 0; call < 2; ++call) {
      thread::Trigger done;
      Error failed;
      stub->GetFileSize(HandleArg<ddw::GetFileSizeArg>(),
                        [&](Error e, std::shared_ptr<ddw::GetFileSizeResult>) {
                          failed = std::move(e);
                          done.Invoke(1);
                        });
      done.Wait(1);
      EXPECT_EQ(failed.type(), row.type);
      EXPECT_EQ(failed.error_msg(), row.message);
    }
  }
  EXPECT_TRUE(server->Calls().empty());
  EXPECT_TRUE(tls_server->Calls().empty());
}

// Calls from several threads at once on the service's TLS port, while the
// stub's probe is out and after it answered: every call fails with the
// TLS refusal, none waits for its deadline (the service options' 60 s).
TEST(SunrpcStubWrongPortTest, CallsFromManyThreadsOnATlsPortAllFail) {
  loopback_storage::ServerOptions options;
  options.views = {"view"};
  loopback_storage::TestCertificates certs;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> tls_server;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", options, &certs, &tls_server, &why))
      << why;
  auto ed = std::make_shared<thread::EventDriver>(2, "", 1);
  std::shared_ptr<SunrpcStub> stub;
  ASSERT_TRUE(
      SunrpcStub::Create("127.0.0.1", tls_server->port(), -1, -1, ed, &stub)
          .Ok());
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 10;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        thread::Trigger done;
        Error failed;
        stub->GetFileSize(
            HandleArg<ddw::GetFileSizeArg>(),
            [&](Error e, std::shared_ptr<ddw::GetFileSizeResult>) {
              failed = std::move(e);
              done.Invoke(1);
            });
        done.Wait(1);
        if (failed.type() == ErrorProto::kTransportError &&
            FindPortProtocolRefusalText(failed.error_msg()) ==
                PortProtocolRefusalText(
                    PortProtocolRefusal::kSunRpcPortSpeaksTls)) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), kThreads * kCallsPerThread);
  stub.reset();
  EXPECT_TRUE(tls_server->Calls().empty());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
