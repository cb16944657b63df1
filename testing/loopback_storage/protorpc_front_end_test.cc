#include "testing/loopback_storage/protorpc_front_end.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service.pb.h"
#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/protorpc.pb.h"
#include "open_util/net/protorpc_server_for_test.h"
#include "open_util/net/protorpc_transport_sunrpc.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/net/sunrpc_connection.h"
#include "open_util/net/sunrpc_for_test.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace loopback_storage {
namespace {

namespace ddw = bridge::ddw_portal::stub;
using net::BigEndian32;
using net::BytesOf;
using net::ProtoRpcFrame;
using net::ProtoRpcRequestHeader;
using net::ProtoRpcResponseHeader;
using net::ProtoRpcStatus;

constexpr char kView[] = "v";

// A request header for `method` with call id (7, `request_id`).
ProtoRpcRequestHeader Header(const std::string& method, int64_t request_id,
                             const std::string& service =
                                 "talvenor.bridge.ddw_portal.stub.RpcService") {
  ProtoRpcRequestHeader header;
  header.set_service_name(service);
  header.set_method_name(method);
  header.mutable_protorpc_id()->set_incarnation_id(7);
  header.mutable_protorpc_id()->set_request_id(request_id);
  header.set_client_send_time_usecs(1);
  header.set_timeout_msecs(10000);
  header.set_arg_proto_size(0);
  return header;
}

// A request frame: header (with the sizes of `arg` and, when given,
// `payload`), argument, payload.
std::string RequestFrame(ProtoRpcRequestHeader header, const std::string& arg,
                         const std::string* payload = nullptr) {
  header.set_arg_proto_size(static_cast<int32_t>(arg.size()));
  if (payload != nullptr) {
    header.set_arg_payload_size(static_cast<int32_t>(payload->size()));
  }
  return ProtoRpcFrame(header.SerializeAsString(),
                       arg + (payload != nullptr ? *payload : ""));
}

// The 4 big-endian bytes at `at` of `bytes`, which must hold them.
uint32_t BigEndian32At(const std::string& bytes, size_t at) {
  return (uint32_t{uint8_t(bytes[at])} << 24) |
         (uint32_t{uint8_t(bytes[at + 1])} << 16) |
         (uint32_t{uint8_t(bytes[at + 2])} << 8) |
         uint32_t{uint8_t(bytes[at + 3])};
}

// A reply frame taken apart.
struct Reply {
  ProtoRpcResponseHeader header;
  std::string result;
  std::string payload;
};

// The loopback server with its SunRPC port on, and a raw frame transport
// to it: frames go out and come back as they are.
class ProtoRpcFrontEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {kView};
    options.sunrpc_port = 0;
    plugins::Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_TRUE(server_) << error.ToString();
    ASSERT_GT(server_->sunrpc_port(), 0);
    ed_ = std::make_shared<thread::EventDriver>(1, "", 1);
    transport_ = std::make_shared<net::ClientProtoRpcTransportSunRpc>(
        std::make_shared<net::SunRpcClient>(
            ed_, net::Ip6Address("127.0.0.1"),
            static_cast<uint16_t>(server_->sunrpc_port()),
            net::SunRpcClient::Params()),
        0x23456789, 1);
  }

  void TearDown() override {
    transport_.reset();
    ed_.reset();
    server_.reset();
  }

  // Sends `frames` at once and returns their replies, in order.
  std::vector<Reply> Exchange(const std::vector<std::string>& frames) {
    std::vector<Reply> replies(frames.size());
    thread::Trigger done;
    for (size_t i = 0; i < frames.size(); ++i) {
      auto frame = std::make_shared<ZeroCopyBuffer>();
      frame->Append(std::string(frames[i]));
      transport_->SendRequest(
          frame, 10000, /*at_most_once=*/false, /*send_deadline_usecs=*/0,
          [&, i](ProtoRpcStatus::Type status, const std::string& detail,
                 net::TcpConnectionHandle::PtrConst, ZeroCopyBuffer::Ptr reply,
                 net::OtherProtocol) {
            EXPECT_EQ(status, ProtoRpcStatus::kNoError) << detail;
            if (reply) ParseReply(BytesOf(*reply), &replies[i]);
            done.Invoke(1);
          });
    }
    done.Wait(static_cast<int>(frames.size()));
    return replies;
  }

  Reply ExchangeOne(const std::string& frame) {
    return Exchange(std::vector<std::string>{frame})[0];
  }

  static void ParseReply(const std::string& bytes, Reply* reply) {
    ASSERT_GE(bytes.size(), 4u);
    const uint32_t header_len = BigEndian32At(bytes, 0);
    ASSERT_LE(4 + header_len, bytes.size());
    ASSERT_TRUE(reply->header.ParseFromString(bytes.substr(4, header_len)));
    const std::string rest = bytes.substr(4 + header_len);
    ASSERT_EQ(rest.size(), static_cast<size_t>(
                               reply->header.result_proto_size() +
                               reply->header.result_payload_size()));
    reply->result = rest.substr(0, reply->header.result_proto_size());
    reply->payload = rest.substr(reply->header.result_proto_size());
  }

  std::string ViewHandle() {
    ddw::LookupFileHandleArg arg;
    arg.set_nfs_mount_path(server_->MountPath(kView));
    arg.set_path_in_view(".");
    const Reply reply =
        ExchangeOne(RequestFrame(Header("LookupFileHandle", 1000),
                              arg.SerializeAsString()));
    ddw::LookupFileHandleResult result;
    EXPECT_TRUE(result.ParseFromString(reply.result));
    return result.file_handle();
  }

  // Creates the file `name` in the view and writes `data` into it, with
  // call ids `id` and `id` + 1; returns its handle.
  std::string CreateAndWrite(const std::string& name, const std::string& data,
                             int64_t id) {
    const Reply created =
        ExchangeOne(RequestFrame(Header("CreateFile", id), CreateFileArg(name)));
    ddw::CreateFileOrDirResult file;
    EXPECT_TRUE(file.ParseFromString(created.result));
    EXPECT_FALSE(file.has_error()) << file.ShortDebugString();
    ddw::WriteArg write;
    write.set_file_handle(file.entity_handle());
    write.set_offset(0);
    const Reply written = ExchangeOne(RequestFrame(
        Header("Write", id + 1), write.SerializeAsString(), &data));
    ddw::WriteResult write_result;
    EXPECT_TRUE(write_result.ParseFromString(written.result));
    EXPECT_FALSE(write_result.has_error()) << write_result.ShortDebugString();
    EXPECT_FALSE(written.header.has_result_payload_size());
    return file.entity_handle();
  }

  std::string CreateFileArg(const std::string& name) {
    ddw::CreateFileOrDirArg arg;
    arg.set_parent_dir_name(std::string("/") + kView);
    arg.set_entity_name(name);
    arg.set_mode(0644);
    arg.set_uid(0);
    arg.set_gid(0);
    return arg.SerializeAsString();
  }

  std::unique_ptr<LoopbackStorageServer> server_;
  std::shared_ptr<thread::EventDriver> ed_;
  std::shared_ptr<net::ClientProtoRpcTransportSunRpc> transport_;
};

// Frames that do not hold together, and calls of what the service does not
// have: a failure reply that runs nothing.
TEST_F(ProtoRpcFrontEndTest, MalformedRequestsAreRefused) {
  const std::string lookup = [] {
    ddw::LookupFileHandleArg arg;
    arg.set_nfs_mount_path("h:/v");
    arg.set_path_in_view(".");
    return arg.SerializeAsString();
  }();
  const std::string good = RequestFrame(Header("LookupFileHandle", 1), lookup);
  const std::string header_bytes =
      Header("LookupFileHandle", 2).SerializeAsString();
  ProtoRpcRequestHeader negative_payload = Header("Write", 3);
  negative_payload.set_arg_payload_size(-1);
  const std::string payload = "abc";
  struct Row {
    const char* name;
    std::string frame;
    ProtoRpcStatus::Type status;
    bool echoes_id;
  };
  const std::vector<Row> rows = {
      {"three bytes", std::string("\0\0\0", 3), ProtoRpcStatus::kMethodError,
       false},
      {"negative header length", BigEndian32(0x80000000u) + "abcd",
       ProtoRpcStatus::kMethodError, false},
      {"header longer than the frame",
       BigEndian32(static_cast<uint32_t>(header_bytes.size() + 1)) +
           header_bytes,
       ProtoRpcStatus::kMethodError, false},
      {"header that does not parse", BigEndian32(2) + "\xff\xff",
       ProtoRpcStatus::kMethodError, false},
      {"argument size beyond the frame", good.substr(0, good.size() - 1),
       ProtoRpcStatus::kMethodError, true},
      {"bytes after the argument", good + "x", ProtoRpcStatus::kMethodError,
       true},
      {"negative payload size", RequestFrame(negative_payload, ""),
       ProtoRpcStatus::kMethodError, true},
      {"payload size not matching",
       RequestFrame(Header("Write", 4), "", &payload) + "more",
       ProtoRpcStatus::kMethodError, true},
      {"unknown service",
       RequestFrame(Header("LookupFileHandle", 5, "talvenor.Other"), lookup),
       ProtoRpcStatus::kServiceError, true},
      {"unknown method", RequestFrame(Header("Lookup", 6), lookup),
       ProtoRpcStatus::kMethodError, true},
      {"argument that does not parse",
       RequestFrame(Header("LookupFileHandle", 8), "\xff\xff"),
       ProtoRpcStatus::kMethodError, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = ExchangeOne(row.frame);
    EXPECT_EQ(reply.header.status(), row.status);
    EXPECT_FALSE(reply.header.error_detail().empty());
    EXPECT_FALSE(reply.header.has_result_proto_size());
    EXPECT_EQ(reply.header.has_protorpc_id(), row.echoes_id);
  }
  // None of them reached the service.
  EXPECT_TRUE(server_->Calls().empty());
  // The good frame does.
  const Reply reply = ExchangeOne(good);
  EXPECT_EQ(reply.header.status(), ProtoRpcStatus::kNoError);
  EXPECT_TRUE(reply.header.has_result_proto_size());
  EXPECT_EQ(reply.header.protorpc_id().request_id(), 1);
  EXPECT_EQ(server_->CallsOf("LookupFileHandle").size(), 1u);
}

// Write's bytes are the argument payload, Read's come back as the result
// payload; the call record is the gRPC service's.
TEST_F(ProtoRpcFrontEndTest, WriteAndReadCarryPayloads) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  std::string handle;
  ASSERT_NO_FATAL_FAILURE(handle = CreateAndWrite("f", block, 10));

  ddw::ReadArg read;
  read.set_file_handle(handle);
  read.set_offset(0);
  read.set_count(2 << 20);
  const Reply got =
      ExchangeOne(RequestFrame(Header("Read", 12), read.SerializeAsString()));
  ddw::ReadResult read_result;
  ASSERT_TRUE(read_result.ParseFromString(got.result));
  EXPECT_FALSE(read_result.has_data());
  EXPECT_TRUE(read_result.eof());
  EXPECT_TRUE(got.payload == block);

  const std::vector<CallRecord> writes = server_->CallsOf("Write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].request_data_bytes, 1 << 20);
  const std::vector<CallRecord> reads = server_->CallsOf("Read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].response_data_bytes, 1 << 20);
}

// A re-sent call (same id) gets the first answer and does not run again,
// also when it arrives while the first run is still held.
TEST_F(ProtoRpcFrontEndTest, ResentCallGetsItsFirstAnswer) {
  FaultRule hold;
  hold.set_method("CreateFile");
  hold.set_call(1);
  hold.set_hold(true);
  server_->AddFault(hold);
  const std::string frame =
      RequestFrame(Header("CreateFile", 20), CreateFileArg("g"));
  std::vector<Reply> replies;
  std::thread exchange([&] { replies = Exchange({frame, frame}); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(10)));
  server_->ReleaseHeld();
  exchange.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].result, replies[1].result);
  // Again after the answer: still the first one.
  const Reply again = ExchangeOne(frame);
  EXPECT_EQ(again.result, replies[0].result);
  ddw::CreateFileOrDirResult result;
  ASSERT_TRUE(result.ParseFromString(again.result));
  EXPECT_FALSE(result.has_error()) << result.ShortDebugString();
  EXPECT_EQ(server_->CallsOf("CreateFile").size(), 1u);
}

// A dropped reply leaves its call unanswered and forgotten, as a restart of
// the service before the answer does: the client times out, and its
// re-send with the same call id runs the call again (here a rename whose
// source the first run moved away).
TEST_F(ProtoRpcFrontEndTest, DroppedReplyIsForgottenAndItsResendRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(CreateAndWrite("a", "data", 50));
  FaultRule drop;
  drop.set_method("Rename");
  drop.set_call(1);
  drop.set_after_operation(true);
  drop.set_drop_reply(true);
  server_->AddFault(drop);
  ddw::RenameArg arg;
  arg.set_src_parent_dir_name(std::string("/") + kView + "/");
  arg.set_src_entity_name("a");
  arg.set_target_parent_dir_name(std::string("/") + kView + "/");
  arg.set_target_entity_name("b");
  const std::string frame =
      RequestFrame(Header("Rename", 60), arg.SerializeAsString());

  auto request = std::make_shared<ZeroCopyBuffer>();
  request->Append(std::string(frame));
  ProtoRpcStatus::Type status = ProtoRpcStatus::kNoError;
  thread::Trigger done;
  transport_->SendRequest(
      request, 300, /*at_most_once=*/false, /*send_deadline_usecs=*/0,
      [&](ProtoRpcStatus::Type received, const std::string&,
          net::TcpConnectionHandle::PtrConst, ZeroCopyBuffer::Ptr,
          net::OtherProtocol) {
        status = received;
        done.Invoke(1);
      });
  done.Wait(1);
  EXPECT_EQ(status, ProtoRpcStatus::kTimeout);
  struct stat st;
  EXPECT_EQ(stat(server_->LocalPath(std::string(kView) + "/b").c_str(), &st),
            0);

  const Reply again = ExchangeOne(frame);
  ddw::RenameResult result;
  ASSERT_TRUE(result.ParseFromString(again.result));
  EXPECT_EQ(result.error().type(), bridge::ErrorProto::kNonExistent)
      << result.ShortDebugString();
  const std::vector<CallRecord> renames = server_->CallsOf("Rename");
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0].grpc_message, "protorpc reply dropped");
  EXPECT_EQ(renames[1].grpc_message, "");
}

// Call ids differ in whether they name a cluster, also when the number they
// name is -1: a call naming cluster -1 is no re-send of the call without a
// cluster that has the same numbers, and its answer names its own id.
TEST_F(ProtoRpcFrontEndTest, CallIdsWithAndWithoutAClusterAreDistinct) {
  ProtoRpcRequestHeader with_cluster = Header("CreateFile", 21);
  with_cluster.mutable_protorpc_id()->set_cluster_id(-1);
  const Reply first =
      ExchangeOne(RequestFrame(Header("CreateFile", 21), CreateFileArg("g")));
  const Reply second =
      ExchangeOne(RequestFrame(with_cluster, CreateFileArg("h")));
  EXPECT_FALSE(first.header.protorpc_id().has_cluster_id());
  EXPECT_TRUE(second.header.protorpc_id().has_cluster_id());
  EXPECT_EQ(second.header.protorpc_id().cluster_id(), -1);
  EXPECT_EQ(server_->CallsOf("CreateFile").size(), 2u);
}

// The kept replies are bounded in bytes: once later Read replies have
// pushed the first one out, its re-send runs again.
TEST_F(ProtoRpcFrontEndTest, KeptRepliesAreBounded) {
  const std::string block(1 << 20, 'b');
  std::string handle;
  ASSERT_NO_FATAL_FAILURE(handle = CreateAndWrite("r", block, 40));
  ddw::ReadArg read;
  read.set_file_handle(handle);
  read.set_offset(0);
  read.set_count(1 << 20);
  const std::string read_arg = read.SerializeAsString();
  constexpr int kReads =
      static_cast<int>(ProtoRpcFrontEnd::kReplyCacheBytes >> 20) + 8;
  for (int i = 0; i < kReads; ++i) {
    ASSERT_EQ(ExchangeOne(RequestFrame(Header("Read", 100 + i), read_arg))
                  .payload.size(),
              block.size());
  }
  // The latest is still kept, the first is not.
  ExchangeOne(RequestFrame(Header("Read", 100 + kReads - 1), read_arg));
  EXPECT_EQ(server_->CallsOf("Read").size(), static_cast<size_t>(kReads));
  ExchangeOne(RequestFrame(Header("Read", 100), read_arg));
  EXPECT_EQ(server_->CallsOf("Read").size(), static_cast<size_t>(kReads + 1));
}

// A client that sends many large Read calls at once and takes none of the
// replies: the service stops reading its connection at its limit instead
// of queueing replies without bound, serves another client meanwhile, and
// loses none of the replies once the client reads.
TEST_F(ProtoRpcFrontEndTest, UnreadRepliesStopReadingTheirConnection) {
  gflags::FlagSaver flag_saver;
  // Socket buffers far smaller than one reply, so no reply is written
  // whole (making room for another call) while the client reads nothing.
  FLAGS_sunrpc_connection_send_buffer_size = 512 << 10;
  constexpr int kReadBytes = 2 << 20;
  constexpr int kCalls = 2 * ProtoRpcFrontEnd::kMaxUnansweredCalls;
  std::string data(kReadBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 241);
  std::string handle;
  ASSERT_NO_FATAL_FAILURE(handle = CreateAndWrite("unread", data, 50));
  ddw::ReadArg read;
  read.set_file_handle(handle);
  read.set_offset(0);
  read.set_count(kReadBytes);
  std::string calls;
  for (int i = 0; i < kCalls; ++i) {
    // A SunRPC call of the service carrying the frame as an opaque.
    std::string frame =
        RequestFrame(Header("Read", 100 + i), read.SerializeAsString());
    const size_t frame_size = frame.size();
    frame.resize((frame_size + 3) / 4 * 4, '\0');
    calls += net::FrameForTest(
        net::EncodeRawCall(i, 2, 0x23456789, 1, 1, AUTH_NONE, {}) +
        BigEndian32(static_cast<uint32_t>(frame_size)) + frame);
  }
  net::RawPeer client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(server_->sunrpc_port())));
  client.WriteBytes(calls);

  // The service answers as many calls as it takes in, then no more.
  thread::WaitUntil([&] {
    return server_->CallsOf("Read").size() >=
           static_cast<size_t>(ProtoRpcFrontEnd::kMaxUnansweredCalls);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_->CallsOf("Read").size(),
            static_cast<size_t>(ProtoRpcFrontEnd::kMaxUnansweredCalls));
  // Another client is served meanwhile.
  EXPECT_FALSE(ViewHandle().empty());

  // Replies go out as they are ready, not in call order.
  std::set<uint32_t> answered;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const std::string message = client.ReadCall(30000);
    // Accepted SUCCESS reply header (6 words), then the frame as an opaque.
    ASSERT_GE(message.size(), 28u);
    const uint32_t xid = net::XidOf(message);
    EXPECT_TRUE(answered.insert(xid).second) << xid;
    const uint32_t frame_size = BigEndian32At(message, 24);
    ASSERT_LE(28 + frame_size, message.size());
    Reply reply;
    ASSERT_NO_FATAL_FAILURE(ParseReply(message.substr(28, frame_size), &reply));
    EXPECT_EQ(reply.header.status(), ProtoRpcStatus::kNoError);
    EXPECT_EQ(reply.header.protorpc_id().request_id(), 100 + xid);
    EXPECT_TRUE(reply.payload == data);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(*answered.rbegin(), static_cast<uint32_t>(kCalls - 1));
  EXPECT_EQ(server_->CallsOf("Read").size(), static_cast<size_t>(kCalls));
}

TEST_F(ProtoRpcFrontEndTest, FaultRulesAnswerWithProtoRpcStatus) {
  const std::string handle = ViewHandle();
  ASSERT_FALSE(handle.empty());
  ddw::GetFileSizeArg arg;
  arg.set_file_handle(handle);
  const std::string arg_bytes = arg.SerializeAsString();
  struct Row {
    const char* name;
    int32_t protorpc_status;
    int32_t app_error;
    int32_t storage_error;
  };
  const Row rows[] = {{"service error", 3, 0, 0},
                      {"application error", 5, 4, 0},
                      {"status outside the enum", 9, 0, 0},
                      {"storage error", 0, 0, 7}};
  int64_t id = 30;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultRule rule;
    rule.set_method("GetFileSize");
    rule.set_call(server_->CallsOf("GetFileSize").size() + 1);
    rule.set_protorpc_status(row.protorpc_status);
    rule.set_app_error(row.app_error);
    rule.set_storage_error(row.storage_error);
    rule.set_error_detail("x");
    server_->AddFault(rule);
    const Reply reply = ExchangeOne(RequestFrame(Header("GetFileSize", ++id),
                                              arg_bytes));
    if (row.storage_error != 0) {
      ddw::GetFileSizeResult result;
      ASSERT_TRUE(result.ParseFromString(reply.result));
      EXPECT_EQ(result.error().type(), row.storage_error);
      continue;
    }
    EXPECT_FALSE(reply.header.has_result_proto_size());
    EXPECT_EQ(reply.header.error_detail(), "x");
    if (row.protorpc_status == 9) {
      // Kept as the peer sent it: the enum does not know it.
      EXPECT_EQ(reply.header.unknown_fields().field_count(), 1);
    } else {
      EXPECT_EQ(reply.header.status(), row.protorpc_status);
      EXPECT_EQ(reply.header.app_error(), row.app_error);
    }
  }
}

TEST(ProtoRpcFrontEndStartTest, OffByDefaultAndRefusesBadPorts) {
  ServerOptions options;
  plugins::Error error;
  auto server = LoopbackStorageServer::Start(options, &error);
  ASSERT_TRUE(server) << error.ToString();
  EXPECT_EQ(server->sunrpc_port(), -1);
  server.reset();
  for (int port : {-2, 65536}) {
    options.sunrpc_port = port;
    EXPECT_EQ(LoopbackStorageServer::Start(options, &error), nullptr);
    EXPECT_EQ(error.type(), plugins::ErrorProto::kInvalid);
  }
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
