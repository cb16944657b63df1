// Fuzz target: a request frame sent to the loopback service's ProtoRPC
// front end over SunRPC on 127.0.0.1. The service serves a root with the
// view "v" holding the file "f" (handle "lbs1:v/f"), so well-formed calls
// reach the storage operations.
// The input's first byte chooses how the rest goes out:
//   0: the rest of the input as the frame, as it is;
//   1: as 0, but when the frame's header parses, its request id is replaced
//      by a fresh one, so the call runs instead of getting the kept answer
//      of an earlier call with the same id.
// Whatever the frame, the call must be answered (within 120 s) with a
// reply frame that is whole: its header parses and its sizes add up to the
// frame; a reply to a header that parses names that header's call id.
// The bound only catches a call left unanswered: an answer takes
// milliseconds, but a machine running many fuzzers at once has been seen
// to stall every process for more than 10 s.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "google/protobuf/stubs/logging.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/protorpc.pb.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/thread/event_driver.h"
#include "testing/fuzz/fuzz_environment.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace {

using talvenor::ZeroCopyBuffer;
using talvenor::net::ProtoRpcId;
using talvenor::net::ProtoRpcRequestHeader;
using talvenor::net::ProtoRpcResponseHeader;
using talvenor::net::ProtoRpcStatus;

constexpr uint32_t kProgram = 0x23456789;
constexpr uint32_t kVersion = 1;
// How long a call may go unanswered (the transport's timeout), and how long
// the target waits for the transport to report.
constexpr int32_t kCallTimeoutMsecs = 120000;
constexpr std::chrono::seconds kCompletionWait(150);

struct Fixture {
  std::unique_ptr<talvenor::loopback_storage::LoopbackStorageServer> server;
  std::shared_ptr<talvenor::thread::EventDriver> ed;
  std::shared_ptr<talvenor::net::ClientProtoRpcTransportSunRpc> transport;
  int64_t next_request_id = int64_t{1} << 40;
};
Fixture* fixture;

uint32_t WordAt(const std::string& bytes, size_t pos) {
  if (pos + 4 > bytes.size()) return 0;
  return (uint32_t{uint8_t(bytes[pos])} << 24) |
         (uint32_t{uint8_t(bytes[pos + 1])} << 16) |
         (uint32_t{uint8_t(bytes[pos + 2])} << 8) |
         uint32_t{uint8_t(bytes[pos + 3])};
}

std::string Word(uint32_t value) {
  const char bytes[4] = {char(value >> 24), char(value >> 16),
                         char(value >> 8), char(value)};
  return std::string(bytes, 4);
}

// The header of `frame` when its length word is in range and it parses
// whole (required fields set), as the front end reads it.
bool HeaderOf(const std::string& frame, ProtoRpcRequestHeader* header) {
  if (frame.size() < 4) return false;
  const uint32_t length = WordAt(frame, 0);
  if (length > 0x7fffffffu || length > frame.size() - 4) return false;
  return header->ParseFromArray(frame.data() + 4, static_cast<int>(length));
}

// `frame` with its header's request id replaced by a fresh one, when the
// header parses; else `frame`.
std::string WithFreshId(const std::string& frame) {
  ProtoRpcRequestHeader header;
  if (!HeaderOf(frame, &header)) return frame;
  header.mutable_protorpc_id()->set_request_id(fixture->next_request_id++);
  const std::string header_bytes = header.SerializeAsString();
  return Word(static_cast<uint32_t>(header_bytes.size())) + header_bytes +
         frame.substr(4 + WordAt(frame, 0));
}

// Checks that `reply` is a whole reply frame, answering `request`'s call
// when that header parses.
void CheckReply(const std::string& request, const std::string& reply) {
  if (reply.size() < 4) __builtin_trap();
  const uint32_t length = WordAt(reply, 0);
  if (length > reply.size() - 4) __builtin_trap();
  ProtoRpcResponseHeader header;
  if (!header.ParseFromArray(reply.data() + 4, static_cast<int>(length))) {
    __builtin_trap();
  }
  if (header.result_proto_size() < 0 || header.result_payload_size() < 0 ||
      int64_t{4} + length + header.result_proto_size() +
              header.result_payload_size() !=
          static_cast<int64_t>(reply.size())) {
    __builtin_trap();
  }
  if (header.status() == ProtoRpcStatus::kNoError &&
      !header.has_result_proto_size()) {
    __builtin_trap();
  }
  ProtoRpcRequestHeader request_header;
  if (HeaderOf(request, &request_header)) {
    const ProtoRpcId& asked = request_header.protorpc_id();
    const ProtoRpcId& answered = header.protorpc_id();
    if (asked.incarnation_id() != answered.incarnation_id() ||
        asked.request_id() != answered.request_id() ||
        asked.has_cluster_id() != answered.has_cluster_id() ||
        asked.cluster_id() != answered.cluster_id()) {
      __builtin_trap();
    }
  }
}

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  ProtoRpcStatus::Type status = ProtoRpcStatus::kNoError;
  std::string reply;
};

}  // namespace

// No leak checks in this target: the service's and the client's threads
// live across inputs, and LeakSanitizer's stop-the-world tracer faults while
// scanning their small stacks. ASan still checks every access.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  talvenor::fuzz::InitFuzzEnvironment((*argv)[0]);
  // Frames that do not parse are the common case here; their log lines
  // would only slow the run.
  google::protobuf::SetLogHandler(nullptr);
  fixture = new Fixture;
  talvenor::loopback_storage::ServerOptions options;
  options.root_dir = talvenor::fuzz::FuzzScratchDir() + "/root";
  if (mkdir(options.root_dir.c_str(), 0700) != 0) __builtin_trap();
  options.views = {"v"};
  options.sunrpc_port = 0;
  talvenor::plugins::Error error;
  fixture->server =
      talvenor::loopback_storage::LoopbackStorageServer::Start(options, &error);
  if (!fixture->server) __builtin_trap();
  std::ofstream(fixture->server->LocalPath("v/f")) << "some file data";
  fixture->ed =
      std::make_shared<talvenor::thread::EventDriver>(1, "frontend_fuzz", 1);
  fixture->transport =
      std::make_shared<talvenor::net::ClientProtoRpcTransportSunRpc>(
          std::make_shared<talvenor::net::SunRpcClient>(
              fixture->ed, talvenor::net::Ip6Address("127.0.0.1"),
              static_cast<uint16_t>(fixture->server->sunrpc_port()),
              talvenor::net::SunRpcClient::Params()),
          kProgram, kVersion);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string frame = data[0] % 2 == 1 ? WithFreshId(rest) : rest;

  auto completion = std::make_shared<Completion>();
  auto request = std::make_shared<ZeroCopyBuffer>();
  request->Append(std::string(frame));
  fixture->transport->SendRequest(
      request, kCallTimeoutMsecs, /*at_most_once=*/false, /*send_deadline_usecs=*/0,
      [completion](ProtoRpcStatus::Type status, const std::string&,
                   talvenor::net::TcpConnectionHandle::PtrConst,
                   ZeroCopyBuffer::Ptr reply, talvenor::net::OtherProtocol) {
        std::lock_guard<std::mutex> lock(completion->mu);
        ++completion->runs;
        completion->status = status;
        if (reply) {
          completion->reply.resize(reply->size());
          if (!completion->reply.empty()) {
            reply->CopyToBuffer(&completion->reply[0], 0, reply->size());
          }
        }
        completion->cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(completion->mu);
  if (!completion->cv.wait_for(lock, kCompletionWait,
                               [&] { return completion->runs > 0; })) {
    __builtin_trap();
  }
  // The transport answers every call once; the front end must answer it
  // with a reply, not leave it to time out or drop the connection.
  if (completion->runs != 1 ||
      completion->status != ProtoRpcStatus::kNoError) {
    __builtin_trap();
  }
  CheckReply(frame, completion->reply);
  return 0;
}
