/*
 * Serves a protorpc wire protocol over a SunRPC server for the loopback storage service. Start
 * checks the address and port, then builds the event driver, server, worker pool and transport,
 * and registers a handler that queues each request frame on the pool. Serve checks the frame
 * layout (a big-endian header length, then the header, the argument message and an optional
 * payload), finds the method in the RpcService descriptor, and uses a reply cache keyed by call
 * id, guarded by mu_, so that re-sends get the first answer. RunCall runs the call through the
 * service with a fault hook, records it, and builds the reply frame. Complete caches that frame
 * and answers everyone waiting for it; Forget drops the entry when a fault discards the reply.
 */
#include "testing/loopback_storage/protorpc_front_end.h"

#include <sys/uio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service.pb.h"
#include "glog/logging.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/protorpc.pb.h"

namespace talvenor {
namespace loopback_storage {

namespace {

namespace ddw = bridge::ddw_portal::stub;
using net::ProtoRpcRequestHeader;
using net::ProtoRpcResponseHeader;
using net::ProtoRpcStatus;

// kProgram and kVersion are the SunRPC program and version pair given to the transport in Start;
// clients must call the same pair.
constexpr uint32_t kProgram = 0x23456789;
constexpr uint32_t kVersion = 1;
// Size of the big-endian length word that comes before the header in both request and reply
// frames.
constexpr int kHeaderLengthBytes = 4;

// A reply frame: length word, header, result message, result payload.
// `result_bytes` null: no result message.
ZeroCopyBuffer::Ptr MakeReply(const ProtoRpcResponseHeader& header,
                              const std::string* result_bytes,
                              std::string* payload) {
  // `header` is const, so it is copied before the sizes are set; a null pointer leaves that size
  // field as the caller set it.
  ProtoRpcResponseHeader full = header;
  if (result_bytes != nullptr) {
    full.set_result_proto_size(static_cast<int32_t>(result_bytes->size()));
  }
  if (payload != nullptr) {
    full.set_result_payload_size(static_cast<int32_t>(payload->size()));
  }
  const std::string header_bytes = full.SerializePartialAsString();
  // For example, a 300-byte header gives the length word 00 00 01 2C, most significant byte first,
  // which is the order Serve decodes.
  const uint32_t length = static_cast<uint32_t>(header_bytes.size());
  const uint8_t length_bytes[kHeaderLengthBytes] = {
      static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  auto frame = std::make_shared<ZeroCopyBuffer>();
  frame->Append(length_bytes, kHeaderLengthBytes);
  frame->Append(header_bytes);
  if (result_bytes != nullptr) frame->Append(*result_bytes);
  // The payload's bytes are taken over, not copied.
  if (payload != nullptr && !payload->empty()) frame->Append(std::move(*payload));
  return frame;
}

// A failure reply answering the call `header` names (when known).
ZeroCopyBuffer::Ptr FailureReply(const ProtoRpcRequestHeader* header,
                                 ProtoRpcStatus::Type status,
                                 const std::string& detail) {
  ProtoRpcResponseHeader reply;
  reply.set_status(status);
  reply.set_error_detail(detail);
  // When the header is null or has no id, the failure goes out without a protorpc_id.
  if (header != nullptr && header->has_protorpc_id()) {
    *reply.mutable_protorpc_id() = header->protorpc_id();
  }
  return MakeReply(reply, nullptr, nullptr);
}

// A Write's data: the argument payload, `payload_size` bytes of `frame`
// from `payload_offset`, left in the frame's blocks. A `data` field the
// argument brought (no client of ours sends one) comes first, taken out of
// `write`.
SharedBytes::Ptr WriteData(ddw::WriteArg* write,
                           const ZeroCopyBuffer::Ptr& frame,
                           int64_t payload_offset, int64_t payload_size) {
  // The field is moved into a shared string so its bytes outlive `write`. When no field was sent,
  // the first piece is empty.
  auto field = std::make_shared<const std::string>(
      std::move(*write->mutable_data()));
  write->clear_data();
  std::vector<iovec> pieces = {
      {const_cast<char*>(field->data()), field->size()}};
  if (payload_size > 0) {
    const ZeroCopyBuffer::ProtoParser::Ptr payload =
        frame->MakeProtoParser(payload_offset, payload_size);
    const void* piece;
    int size;
    // Next yields the frame's blocks covering the payload range, one at a time; each becomes an
    // iovec pointing into the frame, so nothing is copied.
    while (payload->Next(&piece, &size)) {
      pieces.push_back({const_cast<void*>(piece), static_cast<size_t>(size)});
    }
  }
  using Owners = std::pair<std::shared_ptr<const std::string>,
                           ZeroCopyBuffer::Ptr>;
  // Owners keeps the moved field and the frame alive as long as the SharedBytes, because the
  // iovecs point into both.
  return std::make_shared<const SharedBytes>(
      pieces, std::make_shared<const Owners>(std::move(field), frame));
}

}  // namespace

std::unique_ptr<ProtoRpcFrontEnd> ProtoRpcFrontEnd::Start(
    LoopbackStorageService* service, FaultInjector* faults,
    const std::string& address, int port, plugins::Error* error) {
  // CHECK ends the process on a null argument rather than returning an error.
  CHECK(service != nullptr && faults != nullptr && error != nullptr);
  net::Ip6Address ip;
  if (!ip.Reset(address)) {
    *error = plugins::Error(plugins::ErrorProto::kInvalid,
                            "SunRPC address is no IP address: " + address);
    return nullptr;
  }
  if (port < 0 || port > 65535) {
    *error = plugins::Error(plugins::ErrorProto::kInvalid,
                            "SunRPC port out of range: " + std::to_string(port));
    return nullptr;
  }
  std::unique_ptr<ProtoRpcFrontEnd> front_end(
      new ProtoRpcFrontEnd(service, faults));
  front_end->ed_ = std::make_shared<thread::EventDriver>(
      kConnectionThreads, "loopback_sunrpc", 2);
  net::SunRpcServer::Params server_params;
  server_params.max_unresponded_requests = kMaxUnansweredCalls;
  server_params.max_queued_response_bytes = kMaxQueuedReplyBytes;
  server_params.num_threads = kConnectionThreads;
  front_end->server_ = std::make_shared<net::SunRpcServer>(
      front_end->ed_, 0, 1, std::move(server_params));
  std::string listen_error;
  if (!front_end->server_->StartListening(static_cast<uint16_t>(port), ip,
                                          &listen_error)) {
    *error = plugins::Error(plugins::ErrorProto::kInvalid,
                            "Cannot listen for SunRPC on " + address + " port " +
                                std::to_string(port) + ": " + listen_error);
    return nullptr;
  }
  // port_ is read back from the server rather than copied from `port`.
  front_end->port_ = front_end->server_->listen_port();
  thread::ThreadPool::Params params;
  params.worker_name = "sunrpc_calls";
  params.stack_bytes = 1 << 20;
  front_end->pool_ =
      std::make_unique<thread::ThreadPool>(kWorkers, params);
  front_end->transport_ = std::make_unique<net::ServerProtoRpcTransportSunRpc>(
      front_end->server_, kProgram, kVersion);
  // The handler holds a raw pointer to the front end, so transport_ must go before the other
  // members. The destructor resets it first.
  ProtoRpcFrontEnd* const self = front_end.get();
  front_end->transport_->RegisterRequestHandler(
      [self](ZeroCopyBuffer::Ptr frame, net::TcpConnectionHandle::PtrConst,
             SendResponse send) {
        self->HandleRequest(std::move(frame), std::move(send));
      });
  return front_end;
}

ProtoRpcFrontEnd::ProtoRpcFrontEnd(LoopbackStorageService* service,
                                   FaultInjector* faults)
    : service_(service), faults_(faults) {}

ProtoRpcFrontEnd::~ProtoRpcFrontEnd() {
  // Set first, so calls already running see it through ServeCall's stop callback and end,
  // answering "call given up".
  stopping_ = true;
  // No new request reaches the pool once the transport is gone; the pool
  // then answers what it holds ("call given up") and ends.
  transport_.reset();
  pool_.reset();
  server_.reset();
  ed_.reset();
}

void ProtoRpcFrontEnd::HandleRequest(ZeroCopyBuffer::Ptr frame,
                                     SendResponse send) {
  // The handler only queues work: parsing and the service call run on pool threads, with the frame
  // and send callback moved into the task.
  pool_->Add([this, frame = std::move(frame), send = std::move(send)] {
    Serve(frame, send);
  });
}

void ProtoRpcFrontEnd::Serve(const ZeroCopyBuffer::Ptr& frame,
                             const SendResponse& send) {
  // Frame checks, in 64 bits: nothing the peer sends may wrap.
  const int64_t frame_size = frame->size();
  // Too short to hold a header, so no id can be known and the failure carries none.
  if (frame_size < kHeaderLengthBytes) {
    send(FailureReply(nullptr, ProtoRpcStatus::kMethodError,
                      "Request is less than 4 bytes."));
    return;
  }
  uint8_t length_bytes[kHeaderLengthBytes];
  frame->CopyToBuffer(length_bytes, 0, kHeaderLengthBytes);
  // The word is built unsigned and then cast, so a word with its top bit set, such as 80 00 00 00,
  // becomes negative and is rejected below.
  const int32_t header_len = static_cast<int32_t>(
      (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
      (uint32_t{length_bytes[2]} << 8) | uint32_t{length_bytes[3]});
  // For example, with a 100-byte frame a header_len of 96 passes (4 + 96 = 100), but 97 fails.
  if (header_len < 0 || kHeaderLengthBytes + int64_t{header_len} > frame_size) {
    send(FailureReply(nullptr, ProtoRpcStatus::kMethodError,
                      "Request header size is out of range."));
    return;
  }
  ProtoRpcRequestHeader header;
  if (!header.ParseFromZeroCopyStream(
          frame->MakeProtoParser(kHeaderLengthBytes, header_len).get())) {
    send(FailureReply(nullptr, ProtoRpcStatus::kMethodError,
                      "Parsing of request header failed."));
    return;
  }
  const int64_t arg_size = header.arg_proto_size();
  const int64_t payload_size =
      header.has_arg_payload_size() ? header.arg_payload_size() : 0;
  // The sizes must account for the frame exactly. Example: a 1000-byte frame with header_len 40,
  // arg 56 and payload 900 gives 4 + 40 + 56 + 900 = 1000 and passes; any extra or missing byte
  // fails. The sums are done in 64 bits, so they cannot wrap.
  if (arg_size < 0 || payload_size < 0 ||
      kHeaderLengthBytes + int64_t{header_len} + arg_size + payload_size !=
          frame_size) {
    send(FailureReply(&header, ProtoRpcStatus::kMethodError,
                      "Request sizes do not match the frame."));
    return;
  }
  const google::protobuf::ServiceDescriptor* service =
      ddw::RpcService::descriptor();
  // Only the one RpcService descriptor is served; any other service name fails.
  if (header.service_name() != service->full_name()) {
    send(FailureReply(&header, ProtoRpcStatus::kServiceError,
                      "Unknown service " + header.service_name()));
    return;
  }
  const google::protobuf::MethodDescriptor* method =
      service->FindMethodByName(header.method_name());
  if (method == nullptr) {
    send(FailureReply(&header, ProtoRpcStatus::kMethodError,
                      "Unknown method " + header.method_name()));
    return;
  }

  const net::ProtoRpcId& id = header.protorpc_id();
  // has_cluster_id is part of the key, so an absent cluster id and a zero one count as different
  // calls.
  const CallKey key(id.incarnation_id(), id.request_id(), id.has_cluster_id(),
                    id.cluster_id());
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = cache_.find(key);
    // An entry exists from the first arrival: with a null reply while the first run is in flight,
    // and with its reply after that until evicted.
    if (found != cache_.end()) {
      // A re-send: its first answer, now or when the first run ends.
      if (found->second.reply) {
        send(found->second.reply->MakeClone());
      } else {
        found->second.waiting.push_back(send);
      }
      return;
    }
    // The first sender joins `waiting` too, so Complete answers it along with any re-sends that
    // arrive meanwhile. The lock is released before RunCall so those re-sends can queue.
    cache_[key].waiting.push_back(send);
  }
  const ZeroCopyBuffer::Ptr reply =
      RunCall(method, header, frame, kHeaderLengthBytes + int64_t{header_len});
  // A null reply means a fault dropped it.
  if (reply == nullptr) {
    Forget(key);
    return;
  }
  Complete(key, reply);
}

ZeroCopyBuffer::Ptr ProtoRpcFrontEnd::RunCall(
    const google::protobuf::MethodDescriptor* method,
    const ProtoRpcRequestHeader& header, const ZeroCopyBuffer::Ptr& frame,
    int64_t arg_offset) {
  google::protobuf::MessageFactory* factory =
      google::protobuf::MessageFactory::generated_factory();
  std::unique_ptr<google::protobuf::Message> arg(
      factory->GetPrototype(method->input_type())->New());
  std::unique_ptr<google::protobuf::Message> result(
      factory->GetPrototype(method->output_type())->New());
  if (!arg->ParseFromZeroCopyStream(
          frame->MakeProtoParser(arg_offset, header.arg_proto_size()).get())) {
    // A parse failure is still a reply, so it is cached and a re-send gets the same failure.
    return FailureReply(&header, ProtoRpcStatus::kMethodError,
                        "Parsing of argument failed.");
  }
  const int64_t payload_offset = arg_offset + header.arg_proto_size();
  SharedBytes::Ptr write_data;
  // Only a WriteArg takes the payload; for other methods the payload bytes are checked for size
  // but not used.
  if (auto* write = dynamic_cast<ddw::WriteArg*>(arg.get())) {
    write_data = WriteData(write, frame, payload_offset,
                           header.has_arg_payload_size()
                               ? header.arg_payload_size()
                               : 0);
  }

  ProtoRpcResponseHeader reply;
  *reply.mutable_protorpc_id() = header.protorpc_id();
  CallRecord record;
  std::optional<std::string> raw_result;
  bool dropped = false;
  const bool answered = service_->ServeCall(
      method->name().c_str(), *arg, result.get(),
      [this] { return stopping_.load(); },
      [&reply, &raw_result, &dropped](const FaultRule& rule) {
        if (rule.drop_reply()) {
          dropped = true;
          return true;
        }
        if (rule.has_reply_bytes()) {
          // The result message goes out as exactly these bytes.
          raw_result = rule.reply_bytes();
          return true;
        }
        // A rule without drop, reply bytes or a nonzero status returns false and leaves the reply
        // untouched.
        if (rule.protorpc_status() == 0) return false;
        // A number outside the enum goes on the wire as is.
        if (ProtoRpcStatus::Type_IsValid(rule.protorpc_status())) {
          reply.set_status(
              static_cast<ProtoRpcStatus::Type>(rule.protorpc_status()));
        } else {
          // set_status cannot hold a value outside the enum, so the value is stored as an unknown
          // varint on the status field number and is serialized as sent. status() then still reads
          // as the default.
          reply.mutable_unknown_fields()->AddVarint(
              ProtoRpcResponseHeader::kStatusFieldNumber,
              rule.protorpc_status());
        }
        if (rule.protorpc_status() == ProtoRpcStatus::kAppError) {
          reply.set_app_error(rule.app_error());
        }
        reply.set_error_detail(rule.error_detail().empty()
                                   ? "injected fault"
                                   : rule.error_detail());
        return true;
      },
      service_->BodyOf(method->name(), *arg, write_data, result.get()),
      &record);
  // The size is taken from the SharedBytes, which covers the data field and the payload.
  if (write_data != nullptr) record.request_data_bytes = write_data->size();
  // A dropped reply is recorded but no frame is built; Serve then forgets the key, so a re-send
  // runs the call anew.
  if (answered && dropped) {
    record.grpc_message = "protorpc reply dropped";
    VLOG(1) << record.ToString();
    faults_->Record(std::move(record));
    return nullptr;
  }
  if (!answered) {
    reply.set_status(ProtoRpcStatus::kServiceError);
    reply.set_error_detail("call given up");
  }
  // The error_detail test catches injected statuses outside the enum, which leave status()
  // unchanged; every status fault sets a detail. A reply-bytes rule sets neither, so it counts as
  // ok.
  const bool ok = answered && reply.status() == ProtoRpcStatus::kNoError &&
                  !reply.has_error_detail();
  if (ok) {
    record.SetResponse(*result);
  } else {
    record.grpc_message = "protorpc " + reply.ShortDebugString();
  }
  VLOG(1) << record.ToString();
  faults_->Record(std::move(record));
  // Failure replies carry no result message and no payload.
  if (!ok) return MakeReply(reply, nullptr, nullptr);
  // The injected bytes replace the serialized result, and no payload goes out even for a Read.
  if (raw_result) return MakeReply(reply, &*raw_result, nullptr);
  std::string data;
  auto* read = dynamic_cast<ddw::ReadResult*>(result.get());
  if (read != nullptr) {
    // Read's bytes go back as the result payload, outside the message.
    data = std::move(*read->mutable_data());
    read->clear_data();
  }
  // Partial: a result the operation left without a required field still
  // goes out, and the client's parse tells.
  std::string result_bytes;
  result->SerializePartialToString(&result_bytes);
  // Non-Read results pass null, so result_payload_size stays unset. A Read always gets the field,
  // 0 when its data is empty.
  return MakeReply(reply, &result_bytes, read != nullptr ? &data : nullptr);
}

void ProtoRpcFrontEnd::Forget(const CallKey& key) {
  // As after a restart: neither the call nor the sends waiting for it get
  // an answer, and a later re-send runs the call anew.
  std::vector<SendResponse> unanswered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = cache_.find(key);
    if (found == cache_.end()) return;
    // The waiting sends are swapped out and destroyed after the lock is released, without being
    // called.
    unanswered.swap(found->second.waiting);
    cache_.erase(found);
  }
}

void ProtoRpcFrontEnd::Complete(const CallKey& key,
                                const ZeroCopyBuffer::Ptr& reply) {
  std::vector<SendResponse> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The entry was made in Serve. Only answered keys enter answered_, so eviction only removes
    // finished entries.
    CacheEntry& entry = cache_[key];
    entry.reply = reply;
    waiting.swap(entry.waiting);
    answered_.push_back(key);
    answered_bytes_ += reply->size();
    // Eviction removes the oldest entries first. It keeps at most kReplyCacheEntries answered
    // replies and trims by bytes only while more than one remains, so a single reply larger than
    // kReplyCacheBytes stays cached.
    while (answered_.size() > kReplyCacheEntries ||
           (answered_bytes_ > kReplyCacheBytes && answered_.size() > 1)) {
      auto oldest = cache_.find(answered_.front());
      answered_bytes_ -= oldest->second.reply->size();
      cache_.erase(oldest);
      answered_.pop_front();
    }
  }
  // The sends run outside the lock, each with its own clone, so the cached frame stays intact for
  // later re-sends.
  for (const SendResponse& send : waiting) send(reply->MakeClone());
}

}  // namespace loopback_storage
}  // namespace talvenor
