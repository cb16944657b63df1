/*
 * Test helpers for ProtoRPC clients. The free functions build a frame (a 4-byte big-endian header
 * length, the header, then the body) and take a request frame apart into header, argument and
 * payload. ScriptedProtoRpcServer puts a SunRPC transport on a local SunRpcServer and installs one
 * handler that parses each frame, records it, asks the script for a reply and either sends it or
 * holds the reply sender. All of that state sits under `mu_`, and `cv_` wakes WaitForReceived on
 * each new request.
 */
#include "open_util/net/protorpc_server_for_test.h"

#include <utility>

#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/sunrpc_for_test.h"

namespace talvenor {
namespace net {

std::string BigEndian32(uint32_t value) {
  // Highest byte first: 0x01020304 gives the bytes 01 02 03 04.
  const char bytes[4] = {static_cast<char>(value >> 24),
                         static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  return std::string(bytes, 4);
}

std::string ProtoRpcFrame(const std::string& header_bytes,
                          const std::string& body) {
  // A 5-byte header gives 00 00 00 05, the 5 header bytes, then `body`.
  return BigEndian32(static_cast<uint32_t>(header_bytes.size())) +
         header_bytes + body;
}

ReceivedRequest ParseRequestFrame(const std::string& bytes) {
  ReceivedRequest request;
  const uint32_t header_len =
      (uint32_t{static_cast<uint8_t>(bytes[0])} << 24) |
      (uint32_t{static_cast<uint8_t>(bytes[1])} << 16) |
      (uint32_t{static_cast<uint8_t>(bytes[2])} << 8) |
      uint32_t{static_cast<uint8_t>(bytes[3])};
  EXPECT_TRUE(request.header.ParseFromString(bytes.substr(4, header_len)));
  const size_t arg_begin = 4 + header_len;
  // With a header length of 10 and arg_proto_size 3, the header is bytes 4..13, the argument is
  // bytes 14..16 and the payload is everything from byte 17 on.
  request.arg = bytes.substr(arg_begin, request.header.arg_proto_size());
  request.payload =
      bytes.substr(arg_begin + request.header.arg_proto_size());
  return request;
}

ProtoRpcResponseHeader Answer(const ReceivedRequest& request,
                              ProtoRpcStatus_Type status) {
  ProtoRpcResponseHeader header;
  header.set_status(status);
  *header.mutable_protorpc_id() = request.header.protorpc_id();
  return header;
}

ScriptedProtoRpcServer::ScriptedProtoRpcServer(
    std::shared_ptr<thread::EventDriver> ed, uint32_t program,
    uint32_t version) {
  server_ = std::make_shared<SunRpcServer>(std::move(ed), 0, 1,
                                           SunRpcServer::Params());
  CHECK(server_->StartListening(0, Ip6Address("127.0.0.1")));
  transport_ = std::make_unique<ServerProtoRpcTransportSunRpc>(
      server_, program, version);
  transport_->RegisterRequestHandler(
      [this](ZeroCopyBuffer::Ptr frame, TcpConnectionHandle::PtrConst,
             ProtoRpcServer::Transport::SendResponseCallback send) {
        // Parsing and checks happen before the lock is taken, so a bad frame fails the test
        // without holding `mu_`.
        const ReceivedRequest request = ParseRequestFrame(BytesOf(*frame));
        std::optional<std::string> reply;
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(request);
          // The script runs under `mu_`, so SetScript cannot swap it mid-call.
          if (script_) reply = script_(request);
          if (!reply) held_.push_back(send);
          cv_.notify_all();
        }
        if (reply) {
          auto reply_zcbuf = std::make_shared<ZeroCopyBuffer>();
          reply_zcbuf->Append(*reply);
          // The reply is sent after the lock is released, so `mu_` is not held while the transport
          // sends.
          send(std::move(reply_zcbuf));
        }
      });
}

ScriptedProtoRpcServer::~ScriptedProtoRpcServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Dropping the held senders unanswered releases the calls they keep.
    held_.clear();
  }
  // Members are destroyed in reverse order, so `mu_` and `held_` would go before `transport_`.
  // Resetting it here first waits for any running handler, which uses those members.
  transport_.reset();
  server_.reset();
}

void ScriptedProtoRpcServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

std::vector<ReceivedRequest> ScriptedProtoRpcServer::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool ScriptedProtoRpcServer::WaitForReceived(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  // This returns false when 10 seconds pass with fewer than `count` requests.
  return cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return received_.size() >= count; });
}

std::vector<ProtoRpcServer::Transport::SendResponseCallback>
ScriptedProtoRpcServer::TakeHeld() {
  std::vector<ProtoRpcServer::Transport::SendResponseCallback> held;
  std::lock_guard<std::mutex> lock(mu_);
  // The swap leaves `held_` empty, so each sender is handed out once.
  held.swap(held_);
  return held;
}

}  // namespace net
}  // namespace talvenor
