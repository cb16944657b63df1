// Fuzz target: a server's reply bytes to one pending ProtoRPC call, through
// the storage client's channel chain (SunRpcClient over a connected socket,
// the SunRPC transport, ProtoRpcClient). The peer side of a socketpair
// reads the call, then writes what the input's first byte chooses:
//   0: the rest of the input as a raw byte stream;
//   1: an accepted SUCCESS reply to the call's xid whose body is the rest
//      of the input as the ProtoRPC reply frame;
//   2: as 1, but when the frame's header parses, it answers the call's own
//      ProtoRPC id, so the checks after the id are reached.
// The peer then closes. Whatever the bytes, the call must complete exactly
// once, promptly, and a call reported successful must carry a result that
// parsed whole, or none.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "google/protobuf/stubs/callback.h"
#include "open_util/net/protorpc.h"
#include "open_util/net/protorpc_client.h"
#include "open_util/net/protorpc_client_test.pb.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/thread/event_driver.h"

namespace {

using talvenor::net::ClientProtoRpcTransportSunRpc;
using talvenor::net::ProtoRpc;
using talvenor::net::ProtoRpcClient;
using talvenor::net::ProtoRpcId;
using talvenor::net::ProtoRpcRequestHeader;
using talvenor::net::ProtoRpcResponseHeader;
using talvenor::net::SunRpcClient;

constexpr uint32_t kProgram = 0x23456789;
constexpr uint32_t kVersion = 1;

std::shared_ptr<talvenor::thread::EventDriver>* event_driver;

void PutWord(std::string* out, uint32_t value) {
  const uint32_t big = htonl(value);
  out->append(reinterpret_cast<const char*>(&big), 4);
}

uint32_t WordAt(const std::string& bytes, size_t pos) {
  if (pos + 4 > bytes.size()) return 0;
  uint32_t big;
  memcpy(&big, bytes.data() + pos, 4);
  return ntohl(big);
}

// How long the target waits for the client's call and for its completion.
// Both take milliseconds; the bound only catches a client that never
// sends or never completes, and stays far above the stalls of a machine
// running many fuzzers at once (seen to exceed 10 s).
constexpr std::chrono::seconds kWait(120);

// Reads exactly `count` bytes from `sock`, waiting at most kWait in all.
bool ReadExactly(int sock, size_t count, std::string* out) {
  out->assign(count, '\0');
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (done < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = read(sock, &(*out)[done], count - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The whole of one record-marked message.
bool ReadMessage(int sock, std::string* message) {
  message->clear();
  for (;;) {
    std::string mark;
    if (!ReadExactly(sock, 4, &mark)) return false;
    const uint32_t word = WordAt(mark, 0);
    std::string fragment;
    if (!ReadExactly(sock, word & 0x7fffffff, &fragment)) return false;
    message->append(fragment);
    if (word & 0x80000000u) return true;
  }
}

// The ProtoRPC id in a SunRPC call carrying a request frame.
bool RequestIdOf(const std::string& call, ProtoRpcId* id) {
  // xid, CALL, RPC version, program, version, procedure; then the
  // credentials and the verifier, each a flavor and an opaque body.
  size_t pos = 24;
  for (int i = 0; i < 2; ++i) {
    const uint32_t length = WordAt(call, pos + 4);
    pos += 8 + ((length + 3) & ~3u);
  }
  const uint32_t frame_length = WordAt(call, pos);
  pos += 4;
  if (pos + frame_length > call.size() || frame_length < 4) return false;
  const uint32_t header_length = WordAt(call, pos);
  if (header_length > frame_length - 4) return false;
  ProtoRpcRequestHeader header;
  if (!header.ParseFromArray(call.data() + pos + 4, header_length)) {
    return false;
  }
  *id = header.protorpc_id();
  return true;
}

// `frame` with its header answering `id`, when the header parses.
std::string AnswerId(const std::string& frame, const ProtoRpcId& id) {
  const uint32_t header_length = WordAt(frame, 0);
  if (frame.size() < 4 || header_length > frame.size() - 4) return frame;
  ProtoRpcResponseHeader header;
  if (!header.ParseFromArray(frame.data() + 4, header_length)) return frame;
  *header.mutable_protorpc_id() = id;
  const std::string header_bytes = header.SerializeAsString();
  std::string out;
  PutWord(&out, static_cast<uint32_t>(header_bytes.size()));
  return out + header_bytes + frame.substr(4 + header_length);
}

// An accepted SUCCESS reply to `xid` whose result is the opaque `body`,
// record-marked as one last fragment.
std::string SuccessReply(uint32_t xid, const std::string& body) {
  std::string reply;
  PutWord(&reply, xid);
  PutWord(&reply, 1);  // REPLY
  PutWord(&reply, 0);  // MSG_ACCEPTED
  PutWord(&reply, 0);  // verifier AUTH_NONE
  PutWord(&reply, 0);  // empty body
  PutWord(&reply, 0);  // SUCCESS
  PutWord(&reply, static_cast<uint32_t>(body.size()));
  reply += body;
  reply.append((4 - body.size() % 4) % 4, '\0');
  std::string framed;
  PutWord(&framed, 0x80000000u | static_cast<uint32_t>(reply.size()));
  return framed + reply;
}

void WriteAll(int sock, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(sock, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // The client closed first: the rest is moot.
    done += static_cast<size_t>(n);
  }
}

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
};

}  // namespace

// No leak checks in this target: its event-driver threads live across
// inputs, and LeakSanitizer's stop-the-world tracer faults while scanning
// their small stacks. ASan still checks every access.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  event_driver = new std::shared_ptr<talvenor::thread::EventDriver>(
      std::make_shared<talvenor::thread::EventDriver>(2, "protorpc_fuzz", 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
  const int peer = fds[1];
  auto sunrpc_client = std::make_shared<SunRpcClient>(*event_driver, fds[0],
                                                      SunRpcClient::Params());
  auto transport = std::make_shared<ClientProtoRpcTransportSunRpc>(
      sunrpc_client, kProgram, kVersion);
  auto client = std::make_unique<ProtoRpcClient>(transport, -1, -1);

  Completion completion;
  ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(false);
  talvenor::net::test::EchoArg arg;
  arg.set_data("fuzz");
  talvenor::net::test::EchoResult result;
  talvenor::net::test::EchoService_Stub stub(client.get());
  stub.EchoOnce(rpc.get(), &arg, &result,
                google::protobuf::NewCallback(
                    +[](Completion* c) {
                      std::lock_guard<std::mutex> lock(c->mu);
                      ++c->runs;
                      c->cv.notify_all();
                    },
                    &completion));

  std::string call;
  if (!ReadMessage(peer, &call)) __builtin_trap();
  if (mode == 0) {
    WriteAll(peer, rest);
  } else {
    ProtoRpcId id;
    const std::string frame =
        mode == 2 && RequestIdOf(call, &id) ? AnswerId(rest, id) : rest;
    WriteAll(peer, SuccessReply(WordAt(call, 0), frame));
  }
  close(peer);

  {
    std::unique_lock<std::mutex> lock(completion.mu);
    if (!completion.cv.wait_for(lock, kWait,
                                [&] { return completion.runs > 0; })) {
      __builtin_trap();
    }
  }
  // A success hands over a result that parsed whole, or none at all (a
  // reply may carry no result; the storage stub refuses that itself).
  if (!rpc->Failed() && result.ByteSizeLong() > 0 && !result.IsInitialized()) {
    __builtin_trap();
  }
  client.reset();
  transport.reset();
  sunrpc_client.reset();
  std::lock_guard<std::mutex> lock(completion.mu);
  if (completion.runs != 1) __builtin_trap();
  return 0;
}
