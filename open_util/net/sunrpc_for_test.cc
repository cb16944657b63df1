/*
 * Test helpers for SunRPC that encode and decode single 32-bit values with XDR, record
 * completions, answer calls from worker threads, cap the descriptor limit, and play a raw TCP peer
 * on loopback. SendAddOne gives each client call a completion from CompletionRecorder::Done, which
 * stores status and result under one mutex and wakes WaitFor. Server-side calls reach AnswerAddOne
 * directly or through a RandomOrderAnswerer queue. RawPeer works with FrameInFragments,
 * EncodeRawCall, DecodeReply and XidOf to send and check wire bytes without the library's own
 * framing.
 */
#include "open_util/net/sunrpc_for_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "glog/logging.h"

namespace talvenor {
namespace net {

ZeroCopyBuffer::Ptr EncodeU32Reply(uint32_t xid, uint32_t result) {
  rpc_msg reply;
  // Zeroing clears the union members that are not set below, so they encode as zeros.
  memset(&reply, 0, sizeof(reply));
  reply.rm_xid = xid;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = SUCCESS;
  // `result` is a local, so it stays valid through xdr_replymsg, the only place that reads it.
  reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
  reply.acpted_rply.ar_results.proc = XdrU32();
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  const std::shared_ptr<XDR> xdr = zcbuf->MakeSerializerXDR();
  CHECK(xdr_replymsg(xdr.get(), &reply));
  return zcbuf;
}

uint32_t DecodeU32Argument(const SunRpc& call) {
  const std::shared_ptr<XDR> xdr =
      call.request().header_body_zcbuf()->MakeParserXDR();
  // Skipping the serialized header leaves the parser on the first argument word.
  CHECK(xdr_setpos(xdr.get(), call.request().serialized_header_len()));
  uint32_t value = 0;
  CHECK(xdr_u_int32_t(xdr.get(), &value));
  return value;
}

void AnswerAddOne(const SunRpc::Ptr& call) {
  // The reply reuses the call's xid so the client can match it; an argument of 41 yields 42, and
  // 0xFFFFFFFF wraps to 0.
  call->SendResponse(EncodeU32Reply(call->request().header()->rm_xid,
                                    DecodeU32Argument(*call) + 1));
}

std::function<void()> CompletionRecorder::Done(const SunRpc::Ptr& call,
                                               const uint32_t* result) {
  // The call is held until its completion ran, as a caller would.
  return [this, call, result] {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    ++counts_[call->sunrpc_id()];
    statuses_[call->sunrpc_id()] = call->status();
    // With a null `result`, nothing is stored and ResultOf later returns 0.
    if (result != nullptr) results_[call->sunrpc_id()] = *result;
    cv_.notify_all();
  };
}

bool CompletionRecorder::WaitFor(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is rechecked after each wakeup; the result is false if fewer than `count`
  // completions arrived before the timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return count_ >= count; });
}

int CompletionRecorder::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

int CompletionRecorder::CountOf(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

SunRpc::Status CompletionRecorder::StatusOf(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = statuses_.find(id);
  // An id with no completion yet reports kResponseAwaited.
  return it == statuses_.end() ? SunRpc::Status::kResponseAwaited
                               : it->second;
}

uint32_t CompletionRecorder::ResultOf(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = results_.find(id);
  return it == results_.end() ? 0 : it->second;
}

SunRpc::Ptr SendAddOne(SunRpcClient* client, CompletionRecorder* recorder,
                       uint32_t* arg, uint32_t* result, int32_t timeout_msecs,
                       bool at_most_once) {
  SunRpc::Ptr call = client->CreateSunRpc(
      kTestProgram, kTestVersion, kAddOneProc, arg, XdrU32(), result,
      XdrU32(), client->cached_none_auth());
  // The flag must be set before SendRequest, so the request is sent with it.
  call->mutable_request()->set_at_most_once(at_most_once);
  // `arg` and `result` are raw pointers, so they must stay valid until the completion has run.
  call->SendRequest(recorder->Done(call, result), timeout_msecs);
  return call;
}

RandomOrderAnswerer::RandomOrderAnswerer(
    int threads, std::function<void(const SunRpc::Ptr&)> answer)
    : answer_(std::move(answer)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      // Each thread gets a distinct fixed seed from its index, so picks repeat from run to run
      // only if thread timing does too.
      uint32_t seed = 12345 + i;
      while (!stop_.load()) {
        SunRpc::Ptr call;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!waiting_.empty()) {
            seed = seed * 1103515245 + 12345;
            // The low 8 bits are dropped before the modulo, which keeps the index below
            // waiting_.size().
            const size_t index = (seed >> 8) % waiting_.size();
            call = waiting_[index];
            // Moving the last element into the hole removes the pick in constant time; the
            // reordering does not matter because picks are random.
            waiting_[index] = waiting_.back();
            waiting_.pop_back();
          }
        }
        if (call) {
          // Answering outside the lock lets Add and other threads proceed while an answer runs.
          answer_(call);
        } else {
          // Idle threads spin with yield until a call arrives or stop_ is set; there is no
          // condition variable to wait on.
          std::this_thread::yield();
        }
      }
    });
  }
}

RandomOrderAnswerer::~RandomOrderAnswerer() { Stop(); }

void RandomOrderAnswerer::Add(SunRpc::Ptr call) {
  std::lock_guard<std::mutex> lock(mu_);
  waiting_.push_back(std::move(call));
}

void RandomOrderAnswerer::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  waiting_.clear();
}

void RandomOrderAnswerer::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  // Clearing the threads makes a second Stop, such as the one from the destructor, a no-op.
  threads_.clear();
}

ScopedDescriptorLimit::ScopedDescriptorLimit() {
  CHECK_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
  // dup returns the lowest free descriptor; if 0–9 are open it returns 10, so a limit of 10 makes
  // any further open fail.
  const int lowest_free = dup(0);
  CHECK_GE(lowest_free, 0);
  close(lowest_free);
  rlimit low = saved_;
  low.rlim_cur = lowest_free;
  CHECK_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Restore acts only while lowered_ is set, so calling it more than once is harmless.
  lowered_ = true;
}

void ScopedDescriptorLimit::Restore() {
  if (!lowered_) return;
  CHECK_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0);
  lowered_ = false;
}

namespace {

bool WaitReadable(int fd, int timeout_ms) {
  pollfd pfd = {fd, POLLIN, 0};
  // A timeout (0) or an error (-1) gives false.
  return poll(&pfd, 1, timeout_ms) == 1;
}

// The timeout applies to each wait, not to the whole read.
bool ReadFully(int fd, char* data, size_t len, int timeout_ms) {
  while (len > 0) {
    if (!WaitReadable(fd, timeout_ms)) return false;
    const ssize_t n = read(fd, data, len);
    // Zero (end of file) and -1 (error) both end the read with failure.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RawPeer::RawPeer() {
  listen_sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CHECK_GE(listen_sock_, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the memset, so the kernel picks a free port, which getsockname reads
  // back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK_EQ(bind(listen_sock_, reinterpret_cast<sockaddr*>(&addr),
                sizeof(addr)), 0);
  CHECK_EQ(listen(listen_sock_, 16), 0);
  socklen_t len = sizeof(addr);
  CHECK_EQ(getsockname(listen_sock_, reinterpret_cast<sockaddr*>(&addr), &len),
           0);
  port_ = ntohs(addr.sin_port);
}

RawPeer::~RawPeer() {
  CloseConnection();
  close(listen_sock_);
}

bool RawPeer::Connect(uint16_t port) {
  CloseConnection();
  sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The socket result is not checked; if it is -1, connect fails and Connect returns false.
  return connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool RawPeer::Accept(int timeout_ms) {
  CloseConnection();
  if (!WaitReadable(listen_sock_, timeout_ms)) return false;
  sock_ = accept4(listen_sock_, nullptr, nullptr, SOCK_CLOEXEC);
  return sock_ >= 0;
}

std::string RawPeer::ReadCall(int timeout_ms) {
  std::string message;
  for (;;) {
    uint32_t header;
    if (!ReadFully(sock_, reinterpret_cast<char*>(&header), 4, timeout_ms)) {
      // Partly read data is dropped, and an empty call cannot be told apart from failure.
      return "";
    }
    header = ntohl(header);
    // The low 31 bits give the fragment length and the top bit marks the last fragment; header
    // 0x80000010 means 16 bytes, last.
    std::string fragment(header & 0x7FFFFFFFu, '\0');
    if (!ReadFully(sock_, &fragment[0], fragment.size(), timeout_ms)) {
      return "";
    }
    message += fragment;
    if (header & 0x80000000u) return message;
  }
}

void RawPeer::Write(const std::string& message) {
  WriteBytes(FrameForTest(message));
}

void RawPeer::WriteBytes(const std::string& bytes) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; a
  // short send fails the CHECK.
  CHECK_EQ(send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
           static_cast<ssize_t>(bytes.size()));
}

std::string FrameForTest(const std::string& message) {
  // The max with 1 keeps fragment_size above zero for an empty message.
  return FrameInFragments(message, std::max<size_t>(message.size(), 1));
}

std::string FrameInFragments(const std::string& message,
                             size_t fragment_size) {
  CHECK_GT(fragment_size, 0u);
  std::string wire;
  wire.reserve(message.size() + 4 * (message.size() / fragment_size + 1));
  size_t offset = 0;
  // The do-while makes an empty message emit one header, 0x80000000.
  do {
    // For 10 bytes in fragments of 4, the lengths are 4, 4 and 2, and only the last header has the
    // top bit set.
    const size_t len = std::min(fragment_size, message.size() - offset);
    const bool last = offset + len == message.size();
    const uint32_t header =
        htonl(static_cast<uint32_t>(len) | (last ? 0x80000000u : 0));
    wire.append(reinterpret_cast<const char*>(&header), 4);
    wire.append(message, offset, len);
    offset += len;
  } while (offset < message.size());
  return wire;
}

void RawPeer::CloseConnection() {
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
}

void RawPeer::ResetConnection() {
  if (sock_ >= 0) {
    // A close with a zero linger time sends RST instead of FIN.
    const linger reset = {1, 0};
    setsockopt(sock_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  CloseConnection();
}

std::string EncodeRawCall(uint32_t xid, uint32_t rpc_version,
                          uint32_t program, uint32_t version,
                          uint32_t procedure, uint32_t flavor,
                          const std::vector<uint32_t>& args) {
  // The two zeros are the empty body lengths of the credential and the verifier; each word is then
  // written big-endian as XDR requires.
  std::vector<uint32_t> words = {xid,       CALL,   rpc_version, program,
                                 version,   procedure, flavor,   0,
                                 AUTH_NONE, 0};
  words.insert(words.end(), args.begin(), args.end());
  std::string bytes;
  for (uint32_t word : words) {
    const uint32_t net = htonl(word);
    bytes.append(reinterpret_cast<const char*>(&net), 4);
  }
  return bytes;
}

DecodedReply DecodeReply(const std::string& message) {
  DecodedReply reply;
  memset(&reply.msg, 0, sizeof(reply.msg));
  reply.msg.acpted_rply.ar_results.where =
      reinterpret_cast<caddr_t>(&reply.result);
  reply.msg.acpted_rply.ar_results.proc = XdrU32();
  XDR xdr;
  // xdrmem_create takes a non-const buffer, so it decodes a copy.
  std::string copy = message;
  xdrmem_create(&xdr, &copy[0], copy.size(), XDR_DECODE);
  // This is false when xdr_replymsg rejects the message, for example a truncated or malformed one.
  reply.decoded = xdr_replymsg(&xdr, &reply.msg);
  xdr_destroy(&xdr);
  return reply;
}

uint32_t XidOf(const std::string& message) {
  uint32_t xid = 0;
  // A message shorter than 4 bytes gives xid 0.
  if (message.size() >= 4) memcpy(&xid, message.data(), 4);
  return ntohl(xid);
}

std::string BytesOf(const ZeroCopyBuffer& zcbuf) {
  std::string bytes(zcbuf.size(), '\0');
  if (!bytes.empty()) zcbuf.CopyToBuffer(&bytes[0]);
  return bytes;
}

std::string Http2ServerSettingsForTest() {
  const unsigned char kBytes[] = {
      0x00, 0x00, 0x18, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
      0x00, 0x3f, 0xff, 0xff, 0x00, 0x05, 0x00, 0x3f, 0xff, 0xff, 0x00,
      0x06, 0x00, 0x00, 0x20, 0x00, 0xfe, 0x03, 0x00, 0x00, 0x00, 0x01};
  // Passing the length keeps the embedded zero bytes, which a C-string constructor would stop at.
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof(kBytes));
}

}  // namespace net
}  // namespace talvenor
