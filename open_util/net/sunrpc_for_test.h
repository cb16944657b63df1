// Helpers for the SunRPC connection, client and server tests and
// benchmarks: a test program whose procedure adds one to a 32-bit number,
// completion recording, answering from threads in random order, record
// marking by hand, and a raw peer that plays a server or client by hand on
// 127.0.0.1.
#ifndef OPEN_UTIL_NET_SUNRPC_FOR_TEST_H_
#define OPEN_UTIL_NET_SUNRPC_FOR_TEST_H_

#include <rpc/rpc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "open_util/net/sunrpc.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/net/sunrpc_server.h"

namespace talvenor {
namespace net {

constexpr uint32_t kTestProgram = 0x20000042;
constexpr uint32_t kTestVersion = 1;
// Procedure 1: the result is the argument plus one.
constexpr uint32_t kAddOneProc = 1;

inline xdrproc_t XdrU32() { return reinterpret_cast<xdrproc_t>(xdr_u_int32_t); }

// An accepted SUCCESS reply to `xid` whose result is `result`.
ZeroCopyBuffer::Ptr EncodeU32Reply(uint32_t xid, uint32_t result);

// The argument of a call received by the server (procedure 1).
uint32_t DecodeU32Argument(const SunRpc& call);

// Answers `call` (procedure 1) with its argument plus one.
void AnswerAddOne(const SunRpc::Ptr& call);

// Counts completions and keeps each call's status, by call id.
class CompletionRecorder {
 public:
  // The completion of `call`: records its status (and result).
  std::function<void()> Done(const SunRpc::Ptr& call, const uint32_t* result);
  // Waits up to `timeout_ms` for `count` completions in all.
  bool WaitFor(int count, int timeout_ms = 10000);
  int count() const;
  // Completions seen for call id `id`.
  int CountOf(int64_t id) const;
  SunRpc::Status StatusOf(int64_t id) const;
  uint32_t ResultOf(int64_t id) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::map<int64_t, int> counts_;
  std::map<int64_t, SunRpc::Status> statuses_;
  std::map<int64_t, uint32_t> results_;
};

// Sends procedure 1 of the test program with *arg on `client`, without
// credentials, the result decoded into *result; `recorder` records the
// completion.
SunRpc::Ptr SendAddOne(SunRpcClient* client, CompletionRecorder* recorder,
                       uint32_t* arg, uint32_t* result, int32_t timeout_msecs,
                       bool at_most_once = false);

// Answers the calls handed to Add on `threads` threads of its own, picking
// a random waiting call each time, with `answer` (AnswerAddOne, say).
class RandomOrderAnswerer {
 public:
  RandomOrderAnswerer(int threads,
                      std::function<void(const SunRpc::Ptr&)> answer);
  // Stops.
  ~RandomOrderAnswerer();
  void Add(SunRpc::Ptr call);
  // Drops the calls still waiting, unanswered.
  void Clear();
  // Ends the threads; calls still waiting stay unanswered.
  void Stop();

 private:
  const std::function<void(const SunRpc::Ptr&)> answer_;
  std::mutex mu_;
  std::vector<SunRpc::Ptr> waiting_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// While it lives, this process can open no more descriptors (the limit is
// its lowest free one); the destructor or Restore puts the limit back.
class ScopedDescriptorLimit {
 public:
  ScopedDescriptorLimit();
  ~ScopedDescriptorLimit() { Restore(); }
  void Restore();

 private:
  rlimit saved_;
  bool lowered_ = false;
};

// A hand-played server on 127.0.0.1: accepts, reads whole calls, writes
// replies or closes. Blocking, for one test thread.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  uint16_t port() const { return port_; }
  // Connects to 127.0.0.1:`port` (closing the previous connection), as a
  // hand-played client.
  bool Connect(uint16_t port);
  // Accepts the next connection (closing the previous); false after
  // `timeout_ms`.
  bool Accept(int timeout_ms = 10000);
  // Reads one call and returns its bytes ("" on end of file or timeout).
  std::string ReadCall(int timeout_ms = 10000);
  // Writes `message` record-marked.
  void Write(const std::string& message);
  // Writes `bytes` as they are.
  void WriteBytes(const std::string& bytes);
  void CloseConnection();
  // Closes the connection with a reset (SO_LINGER 0): the client reads
  // "connection reset".
  void ResetConnection();

 private:
  int listen_sock_ = -1;
  int sock_ = -1;
  uint16_t port_ = 0;
};

// A call of these words: xid, CALL, `rpc_version`, program, version,
// procedure, credentials of `flavor` with an empty body, an AUTH_NONE
// verifier, then `args`.
std::string EncodeRawCall(uint32_t xid, uint32_t rpc_version,
                          uint32_t program, uint32_t version,
                          uint32_t procedure, uint32_t flavor,
                          const std::vector<uint32_t>& args);

// A reply decoded by the library; `result` receives an accepted SUCCESS
// reply's 32-bit result.
struct DecodedReply {
  bool decoded = false;
  rpc_msg msg;
  uint32_t result = 0;
};
DecodedReply DecodeReply(const std::string& message);

// `message` as one last fragment.
std::string FrameForTest(const std::string& message);
// `message` record-marked in fragments of `fragment_size` (> 0) bytes, the
// last one marked; an empty message is one empty last fragment.
std::string FrameInFragments(const std::string& message, size_t fragment_size);

// The frame a gRPC server sends as soon as it accepts a connection, before
// it reads a byte: SETTINGS with four settings, as the loopback service's
// gRPC port sent it.
std::string Http2ServerSettingsForTest();

// The xid of an encoded call or reply.
uint32_t XidOf(const std::string& message);
// The bytes of `zcbuf`.
std::string BytesOf(const ZeroCopyBuffer& zcbuf);

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_SUNRPC_FOR_TEST_H_
