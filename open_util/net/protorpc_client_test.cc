/*
 * Tests a ProtoRPC client in two ways: against a scripted server reached over the SunRPC
 * transport, and against a fake transport that times out every frame. Each test fills a Call and
 * passes it through the generated EchoService stub with a CountingClosure. It then blocks on the
 * call's DoneState until the completion has run, and checks the response status, the error text
 * and what the server recorded. The fixture builds the chain from event driver to SunRpcClient to
 * transport to ProtoRpcClient, and tears it down client first, server last. A server script
 * answers a request by returning frame bytes, or returns nullopt, which leaves the request
 * unanswered. This is how tests force timeouts, malformed replies and calls dropped mid-flight.
 */
#include "open_util/net/protorpc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/net/protorpc_client_test.pb.h"
#include "open_util/net/protorpc_server_for_test.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/net/sunrpc_for_test.h"

namespace talvenor {
namespace net {
namespace {

// Program and version that the scripted server serves and the client dials.
// RefusedCallIsTransportError dials kProgram + 1 so that the server refuses the program.
constexpr uint32_t kProgram = 0x23456789;
constexpr uint32_t kVersion = 1;

// Counts how often a completion ran and whether it was deleted.
struct DoneState {
  // Guards runs and deleted, which the event driver's threads change while the test thread reads
  // them.
  std::mutex mu;
  // Notified on every change to either counter, so that WaitFor rechecks its predicate.
  std::condition_variable cv;
  int runs = 0;
  int deleted = 0;

  // Takes a pointer to one of the two counters, so one method can wait on either runs or deleted.
  // The predicate is checked under mu before any sleep, so a count reached before the wait began
  // is still seen. Returns false after timeout_ms without the count; tests wrap this in
  // ASSERT_TRUE so that a lost completion fails the test instead of hanging it.
  bool WaitFor(const int* counter, int count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return *counter >= count; });
  }
  // Locked read, since completions may still be running on other threads.
  int Runs() {
    std::lock_guard<std::mutex> lock(mu);
    return runs;
  }
  int Deleted() {
    std::lock_guard<std::mutex> lock(mu);
    return deleted;
  }
};

// One-shot completion. Run counts a run and then frees itself, and the destructor counts the free.
// A closure that ran therefore leaves runs and deleted both at 1, while one freed without running
// leaves only deleted raised. DestroyedClientDropsPendingCalls relies on that difference.
class CountingClosure : public google::protobuf::Closure {
 public:
  explicit CountingClosure(std::shared_ptr<DoneState> state)
      : state_(std::move(state)) {}
  ~CountingClosure() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->deleted;
    state_->cv.notify_all();
  }
  // The lock scope closes before delete this because the destructor takes the same non-recursive
  // mutex; holding it across the delete would deadlock.
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->runs;
      state_->cv.notify_all();
    }
    delete this;
  }

 private:
  // Shared ownership keeps the counters alive after the closure has deleted itself and after the
  // Call that made it is gone.
  const std::shared_ptr<DoneState> state_;
};

// One call through the stub: its controller, result and completion count.
struct Call {
  // Each Call gets its own controller, whose request options tests set before Echo and whose
  // response they read after Wait.
  ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(false);
  test::EchoArg arg;
  test::EchoResult result;
  // Tests that count completions across many calls swap this for one DoneState shared by all of
  // them.
  std::shared_ptr<DoneState> done = std::make_shared<DoneState>();

  // True once the completion has run once, within WaitFor's default 10 s.
  bool Wait() { return done->WaitFor(&done->runs, 1); }
};

// A script maps each request the server receives to the reply frame's bytes, or to nullopt for no
// reply.
typedef ScriptedProtoRpcServer::Script Script;

// A scripted ProtoRPC server on 127.0.0.1; the channel chain of the
// storage client (SunRPC client, transport, ProtoRPC client) talks to it.
class ProtoRpcClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Built first because the server and every client chain share this event driver.
    ed_ = std::make_shared<thread::EventDriver>(4, "protorpc_client_test", 1);
    // The server is created before the client so that its port is known when MakeClient dials it.
    server_ = std::make_unique<ScriptedProtoRpcServer>(ed_, kProgram, kVersion);
    MakeClient(kProgram, server_->port());
  }

  // Order matters: the client goes first so its pending calls are dropped while the transport and
  // connection still exist, and the server goes last.
  void TearDown() override {
    client_.reset();
    transport_.reset();
    sunrpc_client_.reset();
    server_.reset();
  }

  // A client of `program` on 127.0.0.1:`port`.
  void MakeClient(uint32_t program, uint16_t port) {
    // Replaces the whole chain. Tests that rebuild it reset client_ and transport_ first;
    // sunrpc_client_ is replaced here.
    sunrpc_client_ = std::make_shared<SunRpcClient>(
        ed_, Ip6Address("127.0.0.1"), port, SunRpcClient::Params());
    transport_ = std::make_shared<ClientProtoRpcTransportSunRpc>(
        sunrpc_client_, program, kVersion);
    // With -1 and -1, requests carry the client's own incarnation id and no cluster id.
    // RequestIdsIncreaseAcrossClients shows that explicit values such as 42 and 3 become the
    // incarnation and cluster ids.
    client_ = std::make_unique<ProtoRpcClient>(transport_, -1, -1);
  }

  void SetScript(Script script) { server_->SetScript(std::move(script)); }

  // Makes the connection with one answered call, then holds every call:
  // each attempt of a held call is then written at once, however long
  // connecting takes on a busy machine (an attempt whose deadline passes
  // before it is written never reaches the server).
  void ConnectThenHold() {
    // Shared across the server thread's invocations of the script.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    SetScript([answered](const ReceivedRequest& request)
                  -> std::optional<std::string> {
      // exchange returns the previous value, so only the first request gets a frame; every later
      // request returns nullopt and goes unanswered.
      if (answered->exchange(true)) return std::nullopt;
      return ProtoRpcFrame(
          Answer(request, ProtoRpcStatus::kNoError).SerializeAsString(), "");
    });
    Call call;
    // A long timeout keeps the connecting call from timing out while the connection is still being
    // set up on a slow machine.
    call.rpc->mutable_request()->SetTimeoutMsecs(60000);
    Echo(&call);
    ASSERT_TRUE(call.Wait());
    ASSERT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kNoError);
    // Exactly one request has now reached the server, so tests that follow count their own
    // requests from index 1.
    ASSERT_EQ(Received().size(), 1U);
  }

  std::vector<ReceivedRequest> Received() { return server_->Received(); }

  // Asynchronous over the real transport: this returns before the reply arrives, and the
  // CountingClosure frees itself when the client runs it.
  void Echo(Call* call) {
    test::EchoService_Stub stub(client_.get());
    stub.Echo(call->rpc.get(), &call->arg, &call->result,
              new CountingClosure(call->done));
  }

  // Shared by the server and the client chain; the fixture's fields keep it alive until both are
  // gone.
  std::shared_ptr<thread::EventDriver> ed_;
  std::unique_ptr<ScriptedProtoRpcServer> server_;
  std::shared_ptr<SunRpcClient> sunrpc_client_;
  std::shared_ptr<ClientProtoRpcTransportSunRpc> transport_;
  std::unique_ptr<ProtoRpcClient> client_;
};

TEST_F(ProtoRpcClientTest, CallCarriesArgumentPayloadAndResult) {
  // The result payload follows the result proto in the frame; 4096 bytes makes it clearly larger
  // than the proto.
  const std::string result_payload(4096, 'r');
  SetScript([&](const ReceivedRequest& request) {
    test::EchoArg arg;
    EXPECT_TRUE(arg.ParseFromString(request.arg));
    test::EchoResult result;
    result.set_data("echo:" + arg.data());
    result.set_code(7);
    const std::string result_bytes = result.SerializeAsString();
    ProtoRpcResponseHeader header = Answer(request, ProtoRpcStatus::kNoError);
    // The two sizes tell the client where the result proto ends and the payload begins within the
    // bytes after the header: here the proto's length, then 4096.
    header.set_result_proto_size(static_cast<int32_t>(result_bytes.size()));
    header.set_result_payload_size(
        static_cast<int32_t>(result_payload.size()));
    return ProtoRpcFrame(header.SerializeAsString(), result_bytes + result_payload);
  });

  Call call;
  call.arg.set_data("hello");
  // A 1000-byte argument payload that travels after the serialized argument and is announced in
  // the header as arg_payload_size.
  auto payload = std::make_shared<ZeroCopyBuffer>();
  payload->Append(std::string(1000, 'p'));
  call.rpc->mutable_request()->set_arg_payload(payload);
  call.rpc->mutable_request()->SetTimeoutMsecs(5000);
  Echo(&call);
  ASSERT_TRUE(call.Wait());

  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kNoError);
  EXPECT_FALSE(call.rpc->Failed());
  EXPECT_EQ(call.result.data(), "echo:hello");
  EXPECT_EQ(call.result.code(), 7);
  ASSERT_TRUE(call.rpc->response().result_payload());
  EXPECT_EQ(BytesOf(*call.rpc->response().result_payload()), result_payload);
  // Set once the call went over a real TCP connection.
  EXPECT_TRUE(call.rpc->tcp_conn_handle());

  const std::vector<ReceivedRequest> received = Received();
  ASSERT_EQ(received.size(), 1U);
  const ProtoRpcRequestHeader& header = received[0].header;
  EXPECT_EQ(header.service_name(), "talvenor.net.test.EchoService");
  EXPECT_EQ(header.method_name(), "Echo");
  // With the fixture's -1 incarnation the request carries the client's own incarnation id, and
  // with the -1 cluster id no cluster id at all.
  EXPECT_EQ(header.protorpc_id().incarnation_id(), client_->incarnation_id());
  EXPECT_FALSE(header.protorpc_id().has_cluster_id());
  EXPECT_EQ(header.timeout_msecs(), 5000);
  // Stamped by the client when it sends the request, so any positive time passes.
  EXPECT_GT(header.client_send_time_usecs(), 0);
  EXPECT_EQ(received[0].arg, call.arg.SerializeAsString());
  EXPECT_EQ(header.arg_payload_size(), 1000);
  EXPECT_EQ(received[0].payload, std::string(1000, 'p'));
}

TEST_F(ProtoRpcClientTest, PayloadSizeFieldOnlyWithPayload) {
  SetScript([](const ReceivedRequest& request) {
    return ProtoRpcFrame(Answer(request, ProtoRpcStatus::kNoError).SerializeAsString(),
                 "");
  });
  // Row one sends no payload; row two sends an empty payload buffer, which should still put the
  // size field in the header.
  struct Row {
    bool has_payload;
    bool expect_field;
  } rows[] = {{false, false}, {true, true}};
  for (const Row& row : rows) {
    Call call;
    call.rpc->mutable_request()->SetTimeoutMsecs(5000);
    if (row.has_payload) {
      call.rpc->mutable_request()->set_arg_payload(
          std::make_shared<ZeroCopyBuffer>());
    }
    Echo(&call);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kNoError);
    // No result size: the caller's result stays untouched.
    EXPECT_FALSE(call.result.has_code());
    // Calls run one after another, so the last request received belongs to this row.
    const ProtoRpcRequestHeader header = Received().back().header;
    EXPECT_EQ(header.has_arg_payload_size(), row.expect_field);
    // Both rows read 0: a set field holding the empty buffer's size, or an unset field's default.
    EXPECT_EQ(header.arg_payload_size(), 0);
  }
}

TEST_F(ProtoRpcClientTest, RequestIdsIncreaseAcrossClients) {
  SetScript([](const ReceivedRequest& request) {
    return ProtoRpcFrame(Answer(request, ProtoRpcStatus::kNoError).SerializeAsString(),
                 "");
  });
  // A second client on the same transport, with incarnation 42 and cluster 3.
  ProtoRpcClient other(transport_, 42, 3);
  Call first, second;
  first.rpc->mutable_request()->SetTimeoutMsecs(5000);
  second.rpc->mutable_request()->SetTimeoutMsecs(5000);
  Echo(&first);
  ASSERT_TRUE(first.Wait());
  test::EchoService_Stub stub(&other);
  stub.Echo(second.rpc.get(), &second.arg, &second.result,
            new CountingClosure(second.done));
  ASSERT_TRUE(second.Wait());
  const ProtoRpcId& a = first.rpc->request().GetProtoRpcId();
  const ProtoRpcId& b = second.rpc->request().GetProtoRpcId();
  // The second client's id follows the first client's by one, so request ids are not counted per
  // client.
  EXPECT_EQ(b.request_id(), a.request_id() + 1);
  EXPECT_EQ(b.incarnation_id(), 42);
  EXPECT_EQ(b.cluster_id(), 3);
  EXPECT_EQ(second.rpc->response().Status(), ProtoRpcStatus::kNoError);
}

TEST_F(ProtoRpcClientTest, UnansweredCallIsResentWithDoubledTimeout) {
  ASSERT_NO_FATAL_FAILURE(ConnectThenHold());
  // Capture starts before the call so that each timeout warning is recorded.
  ScopedLogCapture log;
  Call call;
  // With the server holding every request, each attempt times out. The schedule traced below is
  // 250 ms, then 500, then 1000, each re-send doubling the previous timeout.
  call.rpc->mutable_request()->SetTimeoutMsecs(250);
  Echo(&call);
  ASSERT_TRUE(call.Wait());

  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTimeout);
  EXPECT_EQ(call.rpc->ErrorText(),
            "Timeout while communicating with the server. (server "
            "127.0.0.1:" +
                std::to_string(server_->port()) + ")");
  // The last re-send reaches the server on the server's own thread, which
  // a busy machine may run after the call ended.
  ASSERT_TRUE(server_->WaitForReceived(4));
  std::vector<ReceivedRequest> received = Received();
  ASSERT_EQ(received.size(), 4U);
  // Index 0 after ConnectThenHold is the connecting call, not an attempt of this one.
  received.erase(received.begin());  // the connecting call
  const int32_t expected_timeouts[] = {250, 500, 1000};
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].header.timeout_msecs(), expected_timeouts[i]);
    // The comparator must hold even for index 0 against itself, so it tests sameness: every
    // re-send carries the first attempt's id.
    EXPECT_TRUE(ProtoRpc::ProtoRpcIdComparator()(
        received[i].header.protorpc_id(), received[0].header.protorpc_id()));
  }
  // One warning per timed-out attempt, so three attempts give three.
  int warnings = 0;
  for (const std::string& line : log.Lines(google::GLOG_WARNING)) {
    if (line.find("Timeout of ") == 0 &&
        line.find("method=Echo") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 3);
  // Three attempts, yet the completion runs once.
  EXPECT_EQ(call.done->Runs(), 1);
}

// A call with a send deadline, over the SunRPC transport: one whose
// deadline has passed is never written, and one whose deadline comes
// before its first timeout is written once and ends, timed out, at the
// deadline, with no re-send. Calls that ask for an answer get one, so
// that the answer to a later call on the connection shows the server has
// read everything written before it.
TEST_F(ProtoRpcClientTest, NothingIsWrittenFromTheSendDeadlineOn) {
  SetScript([](const ReceivedRequest& request) -> std::optional<std::string> {
    test::EchoArg arg;
    if (!arg.ParseFromString(request.arg) || arg.data() != "answer") {
      return std::nullopt;
    }
    return ProtoRpcFrame(
        Answer(request, ProtoRpcStatus::kNoError).SerializeAsString(), "");
  });
  // A call the script answers, with a long timeout. It is used first to connect and last as a
  // barrier: its answer shows the server has read everything written before it.
  const auto answered_call = [this] {
    Call call;
    call.arg.set_data("answer");
    call.rpc->mutable_request()->SetTimeoutMsecs(60000);
    Echo(&call);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kNoError);
  };
  ASSERT_NO_FATAL_FAILURE(answered_call());  // connects

  Call passed;
  // A deadline 1 µs in the past. The call must end as a timeout without its frame ever being
  // written.
  passed.rpc->mutable_request()->SetTimeoutMsecs(60000);
  passed.rpc->mutable_request()->set_send_deadline_usecs(
      MonotonicTime::NowUsecs() - 1);
  Echo(&passed);
  ASSERT_TRUE(passed.Wait());
  EXPECT_EQ(passed.rpc->response().Status(), ProtoRpcStatus::kTimeout);

  Call soon;
  soon.rpc->mutable_request()->SetTimeoutMsecs(60000);
  // A 300 ms deadline against a 60 s timeout. The single attempt is written with its timeout cut
  // to the time left, then ends at the deadline.
  soon.rpc->mutable_request()->set_send_deadline_usecs(
      MonotonicTime::NowUsecs() + 300000);
  Echo(&soon);
  ASSERT_TRUE(soon.Wait());
  EXPECT_EQ(soon.rpc->response().Status(), ProtoRpcStatus::kTimeout);

  ASSERT_NO_FATAL_FAILURE(answered_call());
  const std::vector<ReceivedRequest> received = Received();
  // Three requests: the connecting call, soon, and the barrier. The passed call never arrived.
  ASSERT_EQ(received.size(), 3U);
  EXPECT_TRUE(ProtoRpc::ProtoRpcIdComparator()(
      received[1].header.protorpc_id(), soon.rpc->request().GetProtoRpcId()));
  // The timeout written is what remained of the 300 ms deadline, at least 1 ms.
  EXPECT_GE(received[1].header.timeout_msecs(), 1);
  EXPECT_LE(received[1].header.timeout_msecs(), 300);
}

TEST_F(ProtoRpcClientTest, CallWithoutRetriesTimesOutAtOnce) {
  ASSERT_NO_FATAL_FAILURE(ConnectThenHold());
  Call call;
  call.rpc->mutable_request()->SetTimeoutMsecs(250);
  // EchoOnce, unlike Echo, gets no re-send after the 250 ms timeout: the server sees only the
  // connecting call plus one attempt.
  test::EchoService_Stub stub(client_.get());
  stub.EchoOnce(call.rpc.get(), &call.arg, &call.result,
                new CountingClosure(call.done));
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTimeout);
  // Waits because that attempt reaches the server on the server's own thread, possibly after the
  // call ended.
  ASSERT_TRUE(server_->WaitForReceived(2));
  EXPECT_EQ(Received().size(), 2U);
}

TEST_F(ProtoRpcClientTest, RefusedCallIsTransportError) {
  // Reset before MakeClient builds the chain for a program the server does not serve.
  client_.reset();
  transport_.reset();
  MakeClient(kProgram + 1, server_->port());
  Call call;
  call.rpc->mutable_request()->SetTimeoutMsecs(5000);
  Echo(&call);
  ASSERT_TRUE(call.Wait());
  // The server answers but refuses the program, which the client reports as a transport error
  // naming the server.
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTransportError);
  EXPECT_EQ(call.rpc->ErrorText(),
            "Server refused to accept our request. (server 127.0.0.1:" +
                std::to_string(server_->port()) + ")");
}

// A server that cannot be reached: the failure names the address and port
// dialled, after the usual text, so an operator sees which setting to check.
TEST_F(ProtoRpcClientTest, ConnectionErrorNamesTheServer) {
  // The fixture's client is dropped so the new chain can dial a port from RefusingPort instead of
  // the server.
  client_.reset();
  transport_.reset();
  const uint16_t port = RefusingPort();
  MakeClient(kProgram, port);
  Call call;
  call.rpc->mutable_request()->SetTimeoutMsecs(5000);
  Echo(&call);
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTransportError);
  EXPECT_EQ(call.rpc->ErrorText(),
            "Connection error while communicating with the server. (server "
            "127.0.0.1:" +
                std::to_string(port) + ")");
}

// A port that accepts each connection and resets it (a crashing service,
// a balancer without a live backend) fails the call at once with
// kTransportError naming the reset and the server, though its timeout is
// ten minutes and the method allows re-sends after a timeout: it is no
// timeout, and the call is not sent again.
TEST_F(ProtoRpcClientTest, ResetIsNoTimeout) {
  // Dropping the old chain first leaves the reset peer as the only endpoint this client talks to.
  client_.reset();
  transport_.reset();
  SilentPeer resetting(SilentPeer::kResetAtOnce);
  MakeClient(kProgram, resetting.port());
  Call call;
  // Ten minutes: long enough that any timeout path would still be running when the call is
  // checked.
  call.rpc->mutable_request()->SetTimeoutMsecs(600000);
  Echo(&call);
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTransportError);
  EXPECT_EQ(call.rpc->ErrorText(),
            "Connection reset by the server. (server 127.0.0.1:" +
                std::to_string(resetting.port()) + ")");
  // No re-send was counted, so the reset was not treated as a timeout.
  EXPECT_EQ(call.rpc->request().timeout_retries(), 0);
  // Only one connection was made, so the client did not reconnect to retry.
  EXPECT_EQ(resetting.connections(), 1);
}

// A port that speaks HTTP/2 (a gRPC server's, which sends its settings as
// soon as it accepts) ends the call at once with kTransportError, naming
// the server and marked as another protocol, though its timeout is long
// and allows re-sends. Other transport errors are not so marked.
TEST_F(ProtoRpcClientTest, PortThatSpeaksHttp2IsAnotherProtocol) {
  client_.reset();
  transport_.reset();
  // A bare peer that lets the test control what the server side writes after accepting.
  RawPeer peer;
  MakeClient(kProgram, peer.port());
  Call call;
  call.rpc->mutable_request()->SetTimeoutMsecs(60000);
  Echo(&call);
  // Accepted only after Echo, because the client connects when the call is sent.
  ASSERT_TRUE(peer.Accept());
  peer.WriteBytes(Http2ServerSettingsForTest());
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTransportError);
  // The response records which protocol the port spoke, in addition to the status.
  EXPECT_EQ(call.rpc->response().other_protocol(), OtherProtocol::kHttp2);
  EXPECT_EQ(call.rpc->ErrorText(),
            "The server's port speaks HTTP/2, not SunRPC. (server "
            "127.0.0.1:" +
                std::to_string(peer.port()) + ")");
  EXPECT_EQ(call.done->Runs(), 1);

  // Second half: a refused connection must leave other_protocol at kNone, showing the mark is
  // specific to the HTTP/2 case.
  client_.reset();
  transport_.reset();
  MakeClient(kProgram, RefusingPort());
  Call refused;
  refused.rpc->mutable_request()->SetTimeoutMsecs(60000);
  Echo(&refused);
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(refused.rpc->response().Status(), ProtoRpcStatus::kTransportError);
  EXPECT_EQ(refused.rpc->response().other_protocol(), OtherProtocol::kNone);
}

// A reply built from the request: the frame's bytes.
typedef std::function<std::string(const ReceivedRequest&)> ReplyBuilder;

// One malformed or error reply: its trace name, the frame builder, and the status and detail text
// the client must report.
struct ReplyRow {
  // Passed to SCOPED_TRACE so that a failing row is named in the output.
  const char* name;
  ReplyBuilder reply;
  ProtoRpcStatus_Type status;
  // Detail the client must report before the "(server ...)" suffix; empty means the suffix alone.
  std::string error_detail;
};

// A parseable EchoResult. Rows that need a result carry this one, because an empty proto fails to
// parse as a result.
std::string ValidResult() {
  test::EchoResult result;
  result.set_code(1);
  return result.SerializeAsString();
}

// Each row names the status the client must report and the detail text it must give. Rows cover
// frame framing, header parsing, id matching, size arithmetic, status rules, and errors the server
// reports that pass through.
std::vector<ReplyRow> ReplyRows() {
  // Used by the row whose two sizes together cannot fit in 32 bits.
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  return {
      {"three_bytes", [](const ReceivedRequest&) { return std::string(3, 0); },
       ProtoRpcStatus::kTransportError, "Response is less than 4 bytes."},
      {"negative_header_length",
       [](const ReceivedRequest&) {
         // A length word with its top bit set is negative when read as a signed 32-bit size; 8
         // bytes follow so the frame is past the 4-byte minimum.
         return BigEndian32(0x80000000u) + std::string(8, 0);
       },
       ProtoRpcStatus::kTransportError, "Response header size is negative."},
      {"header_longer_than_frame",
       [](const ReceivedRequest&) {
         // The header claims 100 bytes while only 10 follow.
         return BigEndian32(100) + std::string(10, 0);
       },
       ProtoRpcStatus::kTransportError, "Response is too short."},
      {"garbage_header",
       [](const ReceivedRequest&) { return ProtoRpcFrame("\xff\xff\xff", ""); },
       ProtoRpcStatus::kTransportError, "Parsing of response header failed."},
      {"unknown_status_number",
       [](const ReceivedRequest& r) {
         // The header's status is cleared and two raw bytes appended after it; the client must
         // reject the result as an unparseable header.
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         header.clear_status();
         return ProtoRpcFrame(header.SerializeAsString() + std::string("\x08\x09", 2),
                      "");
       },
       ProtoRpcStatus::kTransportError, "Parsing of response header failed."},
      {"id_without_required_field",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         header.mutable_protorpc_id()->clear_request_id();
         // Partial serialization lets the header go out without the required request id, which
         // normal serialization would check for.
         return ProtoRpcFrame(header.SerializePartialAsString(), "");
       },
       ProtoRpcStatus::kTransportError, "Parsing of response header failed."},
      {"another_calls_id",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         header.mutable_protorpc_id()->set_request_id(
             r.header.protorpc_id().request_id() + 1000);
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kTransportError,
       "Response protorpc_id does not match the request's."},
      {"negative_size",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         // A payload size of -1 must be refused before it is used to split the frame.
         header.set_result_payload_size(-1);
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kTransportError,
       "Negative result protobuf or payload size."},
      {"sizes_short_of_frame",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         header.set_result_proto_size(10);
         header.set_result_payload_size(0);
         // The header declares 10 + 0 bytes but 12 follow, so the sizes do not cover the frame.
         return ProtoRpcFrame(header.SerializeAsString(), std::string(12, 0));
       },
       ProtoRpcStatus::kTransportError,
       "Size of response buffer does not match result protobuf+payload "
       "size."},
      {"sizes_beyond_32_bits",
       [kMax](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         // 2147483647 twice makes 4294967294, which no 32-bit signed sum holds. With 2 bytes
         // following, the client must report a mismatch rather than accept a wrapped sum.
         header.set_result_proto_size(kMax);
         header.set_result_payload_size(kMax);
         return ProtoRpcFrame(header.SerializeAsString(), std::string(2, 0));
       },
       ProtoRpcStatus::kTransportError,
       "Size of response buffer does not match result protobuf+payload "
       "size."},
      {"result_with_service_error",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header =
             Answer(r, ProtoRpcStatus::kServiceError);
         // A service error may not carry a result proto, even a valid one.
         header.set_result_proto_size(
             static_cast<int32_t>(ValidResult().size()));
         return ProtoRpcFrame(header.SerializeAsString(), ValidResult());
       },
       ProtoRpcStatus::kTransportError,
       "Result proto specified even when status is kServiceError"},
      {"payload_with_method_error",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header =
             Answer(r, ProtoRpcStatus::kMethodError);
         // Likewise a method error may not carry a result payload.
         header.set_result_payload_size(4);
         return ProtoRpcFrame(header.SerializeAsString(), "abcd");
       },
       ProtoRpcStatus::kTransportError,
       "Result payload specified even when status is kMethodError"},
      {"result_missing_required_field",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kNoError);
         // A zero-length result proto parses as an empty EchoResult, which is missing the field
         // the proto requires.
         header.set_result_proto_size(0);
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kTransportError, "Parsing of result protobuf failed."},
      {"service_error_passes_through",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header =
             Answer(r, ProtoRpcStatus::kServiceError);
         // A service error with detail reaches the caller as is, with the server appended.
         header.set_error_detail("x");
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kServiceError, "x"},
      {"method_error_without_id",
       [](const ReceivedRequest& r) {
         ProtoRpcResponseHeader header =
             Answer(r, ProtoRpcStatus::kMethodError);
         // A method error is accepted even with no protorpc_id to match against the request.
         header.clear_protorpc_id();
         header.set_error_detail("x");
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kMethodError, "x"},
      {"service_error_without_detail",
       [](const ReceivedRequest& r) {
         // With no detail, ErrorText is the server part alone.
         return ProtoRpcFrame(
             Answer(r, ProtoRpcStatus::kServiceError).SerializeAsString(), "");
       },
       ProtoRpcStatus::kServiceError, ""},
      {"timeout_from_the_server",
       [](const ReceivedRequest& r) {
         // A timeout reported by the server passes through as the call's own kTimeout.
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kTimeout);
         header.set_error_detail("x");
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kTimeout, "x"},
      {"app_error_keeps_the_services_text",
       [](const ReceivedRequest& r) {
         // An application error keeps the service's text exactly, without the server suffix.
         ProtoRpcResponseHeader header = Answer(r, ProtoRpcStatus::kAppError);
         header.set_app_error(4);
         header.set_error_detail("x");
         return ProtoRpcFrame(header.SerializeAsString(), "");
       },
       ProtoRpcStatus::kAppError, "x"},
  };
}

// Every failure but the service's application error names the server
// after its detail, as the transport's own failures do.
TEST_F(ProtoRpcClientTest, ReplyFramesAreValidated) {
  // Suffix that every row but kAppError expects after its detail.
  const std::string server =
      "(server 127.0.0.1:" + std::to_string(server_->port()) + ")";
  for (const ReplyRow& row : ReplyRows()) {
    SCOPED_TRACE(row.name);
    // The row is captured by reference; it lives for this iteration, and the next iteration
    // replaces the script before sending again.
    SetScript([&row](const ReceivedRequest& request) {
      return std::optional<std::string>(row.reply(request));
    });
    Call call;
    call.rpc->mutable_request()->SetTimeoutMsecs(5000);
    Echo(&call);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.rpc->response().Status(), row.status);
    // An empty detail gives the suffix alone rather than a leading space.
    const std::string named =
        row.error_detail.empty() ? server : row.error_detail + " " + server;
    EXPECT_EQ(call.rpc->ErrorText(), row.status == ProtoRpcStatus::kAppError
                                         ? row.error_detail
                                         : named);
    // Each malformed reply still completes the call exactly once.
    EXPECT_EQ(call.done->Runs(), 1);
  }
}

TEST_F(ProtoRpcClientTest, AppErrorKeepsCodeAndResult) {
  SetScript([](const ReceivedRequest& request) {
    ProtoRpcResponseHeader header = Answer(request, ProtoRpcStatus::kAppError);
    header.set_app_error(7);
    // An application error that also carries a valid result, coded 7.
    header.set_result_proto_size(static_cast<int32_t>(ValidResult().size()));
    return ProtoRpcFrame(header.SerializeAsString(), ValidResult());
  });
  Call call;
  call.rpc->mutable_request()->SetTimeoutMsecs(5000);
  Echo(&call);
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kAppError);
  EXPECT_EQ(call.rpc->response().AppError(), 7);
  EXPECT_TRUE(call.rpc->response().app_error_includes_result());
  // The result is parsed into the caller's message despite the error status.
  EXPECT_EQ(call.result.code(), 1);
}

// Destroying the client (or the whole chain) with calls in flight: no
// completion runs, and every one is freed once the transport lets go of
// the call (ASan reports any that leak).
TEST_F(ProtoRpcClientTest, DestroyedClientDropsPendingCalls) {
  // Once dropping only the client, once dropping the whole chain as well.
  for (const bool destroy_chain : {false, true}) {
    SCOPED_TRACE(destroy_chain ? "whole chain" : "client only");
    constexpr int kCalls = 8;
    auto done = std::make_shared<DoneState>();
    // The server persists across iterations, so counts are taken relative to what it had already
    // received.
    const size_t already_received = Received().size();
    {
      // The Calls are destroyed at the end of this block, before any reply is sent; only the
      // closures' shared DoneState outlives them.
      std::vector<Call> calls(kCalls);
      for (Call& call : calls) {
        call.done = done;
        call.rpc->mutable_request()->SetTimeoutMsecs(5000);
        Echo(&call);
      }
      // All eight requests reached the server and are unanswered, so each is pending in the
      // transport when the client goes.
      ASSERT_TRUE(server_->WaitForReceived(already_received + kCalls));
      ASSERT_EQ(Received().size(), already_received + kCalls);
      client_.reset();
      if (destroy_chain) {
        transport_.reset();
        sunrpc_client_.reset();
      }
    }
    // Answer the held calls now: their replies reach a muted callback.
    for (auto& send : server_->TakeHeld()) {
      auto reply = std::make_shared<ZeroCopyBuffer>();
      reply->Append(BigEndian32(0));
      send(reply);
    }
    // All eight closures are freed, yet none ran.
    EXPECT_TRUE(done->WaitFor(&done->deleted, kCalls));
    EXPECT_EQ(done->Runs(), 0);
    // Rebuild for the next iteration and for TearDown: the full chain if it was dropped, otherwise
    // a new client on the kept transport.
    if (!sunrpc_client_) {
      MakeClient(kProgram, server_->port());
    } else {
      client_ = std::make_unique<ProtoRpcClient>(transport_, -1, -1);
    }
  }
}

// Calls from several threads at once: each completes once with its own
// result, under its own id.
TEST_F(ProtoRpcClientTest, ConcurrentCallsCompleteOnceEach) {
  // Echoes each argument's data back, so every call can check it got its own result.
  SetScript([](const ReceivedRequest& request) {
    test::EchoArg arg;
    EXPECT_TRUE(arg.ParseFromString(request.arg));
    test::EchoResult result;
    result.set_data(arg.data());
    result.set_code(0);
    const std::string result_bytes = result.SerializeAsString();
    ProtoRpcResponseHeader header = Answer(request, ProtoRpcStatus::kNoError);
    header.set_result_proto_size(static_cast<int32_t>(result_bytes.size()));
    return ProtoRpcFrame(header.SerializeAsString(), result_bytes);
  });
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 100;
  std::vector<std::vector<Call>> calls(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Sized before the threads start, so the references each thread takes stay valid; each thread
    // touches only its own row.
    calls[t].resize(kCallsPerThread);
    threads.emplace_back([this, t, &calls] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        Call& call = calls[t][i];
        call.arg.set_data(std::to_string(t) + "/" + std::to_string(i));
        call.rpc->mutable_request()->SetTimeoutMsecs(10000);
        Echo(&call);
      }
    });
  }
  // Joining only shows that every call was issued; completions are awaited below.
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> ids;
  for (std::vector<Call>& row : calls) {
    for (Call& call : row) {
      ASSERT_TRUE(call.Wait());
      EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kNoError);
      EXPECT_EQ(call.result.data(), call.arg.data());
      EXPECT_EQ(call.done->Runs(), 1);
      ids.insert(call.rpc->request().GetProtoRpcId().request_id());
    }
  }
  // 400 calls, 400 distinct request ids.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

// Calls the server transport cannot take never reach the handler: another
// procedure is PROC_UNAVAIL, an argument that is no opaque GARBAGE_ARGS.
TEST_F(ProtoRpcClientTest, ServerTransportRefusesOtherCalls) {
  struct Row {
    const char* name;
    uint32_t procedure;
    // Read as an opaque's length word with no bytes after it.
    uint32_t argument;
    // The accept status the server transport must return for the row.
    accept_stat expected;
  } rows[] = {{"other_procedure", 2, 0, PROC_UNAVAIL},
              {"truncated_opaque", kProtoRpcSunRpcProcedure, 1000,
               GARBAGE_ARGS}};
  // Records the raw SunRPC completions, bypassing the ProtoRPC client entirely.
  CompletionRecorder recorder;
  int completed = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t result = 0;
    // A raw SunRPC call on the fixture's connection, sending a single 32-bit word as the argument.
    SunRpc::Ptr call = sunrpc_client_->CreateSunRpc(
        kProgram, kVersion, row.procedure, &row.argument, XdrU32(), &result,
        XdrU32(), sunrpc_client_->cached_none_auth());
    ASSERT_TRUE(call);
    call->SendRequest(recorder.Done(call, nullptr), 5000);
    // The recorder counts all completions so far, so each row waits for one more.
    ASSERT_TRUE(recorder.WaitFor(++completed));
    // A parsed reply shows the server answered at the SunRPC level, with an accept status instead
    // of a rejection.
    ASSERT_EQ(call->status(), SunRpc::Status::kResponseParsed);
    const rpc_msg* reply = call->response().header_body().get();
    EXPECT_EQ(reply->rm_reply.rp_stat, MSG_ACCEPTED);
    EXPECT_EQ(reply->acpted_rply.ar_stat, row.expected);
  }
  // The ProtoRPC handler never saw either call.
  EXPECT_TRUE(Received().empty());
}

TEST(ClientProtoRpcTransportSunRpcTest, ServerDescription) {
  // A description needs no connection, so nothing listens on port 11111.
  auto ed = std::make_shared<thread::EventDriver>(1, "description_test", 1);
  struct Row {
    const char* ip;
    const char* text;
  } rows[] = {{"10.1.2.3", "10.1.2.3:11111"},
              {"::ffff:10.1.2.3", "10.1.2.3:11111"},
              {"fe80::1", "[fe80::1]:11111"}};
  for (const Row& row : rows) {
    auto sunrpc_client = std::make_shared<SunRpcClient>(
        ed, Ip6Address(row.ip), 11111, SunRpcClient::Params());
    ClientProtoRpcTransportSunRpc transport(sunrpc_client, kProgram, kVersion);
    EXPECT_EQ(transport.ServerDescription(), row.text);
    EXPECT_FALSE(transport.IsLocalServer());
  }
}

// Answers every frame at once with a timeout, recording each attempt's
// timeout, whether it was to reach the server at most once and its send
// deadline.
class TimeoutTransport : public ProtoRpcClient::Transport {
 public:
  // Invokes the completion inside SendRequest, so the client's whole re-send schedule runs within
  // the stub call. Tests check Runs() right after it, without waiting.
  bool IsLocalServer() const override { return false; }
  std::string ServerDescription() const override { return "nowhere:1"; }
  void SendRequest(ZeroCopyBuffer::Ptr, int32_t timeout_msecs,
                   bool at_most_once, int64_t send_deadline_usecs,
                   DoneCallback done_cb) override {
    timeouts.push_back(timeout_msecs);
    at_most_once_flags.push_back(at_most_once);
    send_deadlines.push_back(send_deadline_usecs);
    // The empty detail and null buffers give the client a bare timeout on every attempt.
    done_cb(ProtoRpcStatus::kTimeout, "", nullptr, nullptr,
            OtherProtocol::kNone);
  }
  // One entry per attempt in each vector, in send order.
  std::vector<int32_t> timeouts;
  std::vector<bool> at_most_once_flags;
  std::vector<int64_t> send_deadlines;
};

// A call that may reach the server at most once is sent once, whatever
// re-sends after a timeout the options allow, and tells the transport so.
TEST(ProtoRpcClientBackoffTest, AtMostOnceCallIsNeverSentAgain) {
  auto transport = std::make_shared<TimeoutTransport>();
  // Incarnation 1, no cluster id; the fake transport ignores both.
  ProtoRpcClient client(transport, 1, -1);
  Call call;
  call.rpc->mutable_request()->SetTimeoutMsecs(1000);
  // Three re-sends would be allowed, but at_most_once overrides them.
  call.rpc->mutable_request()->set_timeout_max_retries(3);
  call.rpc->mutable_request()->set_at_most_once(true);
  test::EchoService_Stub stub(&client);
  stub.Echo(call.rpc.get(), &call.arg, &call.result,
            new CountingClosure(call.done));
  ASSERT_EQ(call.done->Runs(), 1);
  EXPECT_EQ(transport->timeouts, (std::vector<int32_t>{1000}));
  EXPECT_EQ(transport->at_most_once_flags, (std::vector<bool>{true}));
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTimeout);
}

// A call with a send deadline: each transmission hands the transport that
// deadline, and ends by it; the one it cuts short is the last. Without
// one the schedule is the options' (timeouts 10 s, 20 s, 40 s, 80 s). The
// transport here answers at once, so the time left barely moves between
// transmissions.
TEST(ProtoRpcClientBackoffTest, SendDeadlineEndsTheSchedule) {
  // One row per deadline position relative to the 10, 20, 40, 80 s schedule.
  struct Row {
    const char* what;
    int64_t deadline_from_now_msecs;  // 0: no send deadline
    int32_t uncut_transmissions;      // those of the schedule, uncut
    bool last_cut;                    // then one cut short by the deadline
  };
  const Row rows[] = {
      {"none", 0, 4, false},
      {"after the schedule", 1000000, 4, false},
      {"during the third transmission", 30000, 2, true},
      {"during the first transmission", 5000, 0, true},
      {"already passed", -1000, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto transport = std::make_shared<TimeoutTransport>();
    ProtoRpcClient client(transport, 1, -1);
    Call call;
    // 0 means no deadline; otherwise a point that many milliseconds from now.
    const int64_t deadline_usecs =
        row.deadline_from_now_msecs == 0
            ? 0
            : MonotonicTime::NowUsecs() + row.deadline_from_now_msecs * 1000;
    call.rpc->mutable_request()->SetTimeoutMsecs(10000);
    call.rpc->mutable_request()->set_timeout_max_retries(3);
    call.rpc->mutable_request()->set_send_deadline_usecs(deadline_usecs);
    test::EchoService_Stub stub(&client);
    stub.Echo(call.rpc.get(), &call.arg, &call.result,
              new CountingClosure(call.done));
    ASSERT_EQ(call.done->Runs(), 1);
    EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTimeout);
    // Uncut attempts, plus the cut one when the deadline falls inside the schedule.
    const size_t sends = row.uncut_transmissions + (row.last_cut ? 1 : 0);
    ASSERT_EQ(transport->timeouts.size(), sends);
    EXPECT_EQ(transport->send_deadlines,
              std::vector<int64_t>(sends, deadline_usecs));
    for (int32_t i = 0; i < row.uncut_transmissions; ++i) {
      // Attempt i has 10 s doubled i times: 10000, 20000, 40000, 80000.
      EXPECT_EQ(transport->timeouts[i], 10000 << i);
    }
    if (row.last_cut) {
      // What was left of the time, at least 1 ms (0 would be no timeout).
      const int32_t cut = transport->timeouts.back();
      EXPECT_GE(cut, 1);
      // For the passed deadline, max with 1 makes the bound exactly the 1 ms floor.
      EXPECT_LE(cut, std::max<int64_t>(1, row.deadline_from_now_msecs));
      // The cut attempt is shorter than the one the schedule would have sent next, for example
      // under 40000 ms for the third.
      EXPECT_LT(cut, 10000 << row.uncut_transmissions);
    }
  }
}

TEST(ProtoRpcClientBackoffTest, DoubledTimeoutStopsAtInt32Max) {
  auto transport = std::make_shared<TimeoutTransport>();
  ProtoRpcClient client(transport, 1, -1);
  Call call;
  // Doubling 1500000000 gives 3000000000, past the int32 maximum of 2147483647, so the second
  // attempt and every later one is clamped to the maximum.
  call.rpc->mutable_request()->SetTimeoutMsecs(1500000000);
  call.rpc->mutable_request()->set_timeout_max_retries(3);
  test::EchoService_Stub stub(&client);
  stub.Echo(call.rpc.get(), &call.arg, &call.result,
            new CountingClosure(call.done));
  ASSERT_EQ(call.done->Runs(), 1);
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(transport->timeouts,
            (std::vector<int32_t>{1500000000, kMax, kMax, kMax}));
  EXPECT_EQ(call.rpc->response().Status(), ProtoRpcStatus::kTimeout);
  // The transport passed an empty detail, and the response records none.
  EXPECT_FALSE(call.rpc->response().HasErrorDetail());
}

}  // namespace
}  // namespace net
}  // namespace talvenor
