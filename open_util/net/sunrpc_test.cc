#include "open_util/net/sunrpc.h"

#include <rpc/rpc.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"

namespace talvenor {
namespace net {
namespace {

constexpr uint32_t kProgram = 0x23456789;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kProcedure = 1;
constexpr uint32_t kArgument = 0xfeedface;

// A buffer holding `bytes` cut into pieces of `piece` bytes, so that the
// decoder meets region boundaries everywhere.
ZeroCopyBuffer::Ptr InPieces(const std::string& bytes, size_t piece) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    zcbuf->Append(bytes.substr(pos, piece));
  }
  return zcbuf;
}

// A call as the system's ONC RPC library encodes it: the header with the
// credentials of `auth`, then one 32-bit argument. Sets `*header_len` to
// the bytes of the header.
std::string EncodeCall(AUTH* auth, int32_t* header_len) {
  rpc_msg call;
  memset(&call, 0, sizeof(call));
  call.rm_xid = 0x1234;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = kProgram;
  call.rm_call.cb_vers = kVersion;
  call.rm_call.cb_proc = kProcedure;
  call.rm_call.cb_cred = auth->ah_cred;
  call.rm_call.cb_verf = auth->ah_verf;
  char mem[1024];
  XDR xdrs;
  xdrmem_create(&xdrs, mem, sizeof(mem), XDR_ENCODE);
  EXPECT_TRUE(xdr_callmsg(&xdrs, &call));
  *header_len = static_cast<int32_t>(xdr_getpos(&xdrs));
  u_int argument = kArgument;
  EXPECT_TRUE(xdr_u_int(&xdrs, &argument));
  const std::string bytes(mem, xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  return bytes;
}

TEST(SunRpcTest, ParsesCallsOfTheSystemLibrary) {
  AUTH* const auths[] = {authunix_create_default(), authnone_create()};
  for (AUTH* auth : auths) {
    ASSERT_NE(auth, nullptr);
    const bool is_unix = auth->ah_cred.oa_flavor == AUTH_UNIX;
    SCOPED_TRACE(is_unix ? "AUTH_UNIX" : "AUTH_NONE");
    int32_t header_len = 0;
    const std::string wire = EncodeCall(auth, &header_len);

    for (size_t piece : {wire.size(), size_t{1}, size_t{3}}) {
      SunRpc::Ptr rpc = SunRpc::CreatePtr(true /* is_server */, 5);
      ZeroCopyBuffer::Ptr zcbuf = InPieces(wire, piece);
      ASSERT_TRUE(rpc->mutable_request()->Parse(zcbuf));
      const SunRpc::Request& request = rpc->request();
      EXPECT_EQ(request.header_body_zcbuf(), zcbuf);
      EXPECT_EQ(request.GetProgramNumber(), kProgram);
      EXPECT_EQ(request.GetProgramVersion(), kVersion);
      EXPECT_EQ(request.GetProcedure(), kProcedure);
      EXPECT_EQ(request.header()->rm_xid, 0x1234u);
      EXPECT_EQ(request.serialized_header_len(), header_len);
      // The arguments start right after the header.
      uint32_t argument;
      zcbuf->CopyToBuffer(&argument, request.serialized_header_len(), 4);
      EXPECT_EQ(ntohl(argument), kArgument);
      if (is_unix) {
        ASSERT_NE(request.auth_unix(), nullptr);
        char host[MAX_MACHINE_NAME + 1] = {};
        ASSERT_EQ(gethostname(host, MAX_MACHINE_NAME), 0);
        EXPECT_STREQ(request.auth_unix()->aup_machname, host);
        EXPECT_EQ(request.auth_unix()->aup_uid, geteuid());
        EXPECT_EQ(request.auth_unix()->aup_gid, getegid());
      } else {
        EXPECT_EQ(request.auth_unix(), nullptr);
      }
    }

    // Cut anywhere inside the header (or its credentials): no call, and
    // whatever the library allocated is released (leak-checked under the
    // address sanitizer).
    for (int32_t cut = 0; cut < header_len; ++cut) {
      SunRpc::Ptr rpc = SunRpc::CreatePtr(true, 6);
      EXPECT_FALSE(rpc->mutable_request()->Parse(InPieces(wire.substr(0, cut),
                                                          5)))
          << cut;
    }
    AUTH_DESTROY(auth);
  }
}

TEST(SunRpcTest, RefusesMalformedCalls) {
  AUTH* auth = authnone_create();
  int32_t header_len = 0;
  const std::string none_call = EncodeCall(auth, &header_len);
  // Word offsets in the header: xid 0, type 1, RPC version 2, program 3,
  // version 4, procedure 5, credential flavor 6, credential length 7.
  auto with_word = [&](int index, uint32_t value) {
    std::string bytes = none_call;
    const uint32_t word = htonl(value);
    memcpy(&bytes[index * 4], &word, 4);
    return bytes;
  };
  // AUTH_UNIX credentials whose body is too short for them.
  std::string short_unix = with_word(6, AUTH_UNIX);
  short_unix = short_unix.substr(0, 28) + std::string("\0\0\0\4" "abcd", 8) +
               none_call.substr(32);
  const struct {
    const char* name;
    std::string wire;
  } kCases[] = {
      {"reply, not call", with_word(1, REPLY)},
      {"RPC version 3", with_word(2, 3)},
      {"credentials beyond the limit", with_word(7, MAX_AUTH_BYTES + 4)},
      {"short AUTH_UNIX body", short_unix},
  };
  for (const auto& c : kCases) {
    SunRpc::Ptr rpc = SunRpc::CreatePtr(true, 1);
    EXPECT_FALSE(rpc->mutable_request()->Parse(InPieces(c.wire, 7))) << c.name;
  }
  AUTH_DESTROY(auth);
}

// Prepares the client's reply structure of `rpc` to decode its result
// into `where` with `proc`, released by ReplyMsgDestroyer. Returns it.
rpc_msg* PrepareReply(SunRpc* rpc, void* where, xdrproc_t proc) {
  rpc_msg* header_body = new rpc_msg();
  header_body->acpted_rply.ar_results.where = static_cast<caddr_t>(where);
  header_body->acpted_rply.ar_results.proc = proc;
  rpc->mutable_response()->set_header_body(
      std::shared_ptr<rpc_msg>(header_body, SunRpc::ReplyMsgDestroyer()));
  return header_body;
}

// A successful reply whose result is a string, encoded here, decoded by the
// client's half into the caller's own storage.
TEST(SunRpcTest, ParsesReplyAndSparesTheCallersResult) {
  char reply_text[] = "result text";
  char* reply_result = reply_text;
  rpc_msg reply;
  memset(&reply, 0, sizeof(reply));
  reply.rm_xid = 77;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = SUCCESS;
  reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&reply_result);
  reply.acpted_rply.ar_results.proc =
      reinterpret_cast<xdrproc_t>(xdr_wrapstring);
  auto wire = std::make_shared<ZeroCopyBuffer>();
  ASSERT_TRUE(xdr_replymsg(wire->MakeSerializerXDR().get(), &reply));

  // The caller decodes into a buffer of its own (on the stack): freeing it
  // with the reply would be a fault.
  char result_storage[64] = {};
  char* result = result_storage;
  {
    SunRpc::Ptr rpc = SunRpc::CreatePtr(false /* is_server */, 1);
    const rpc_msg* header_body = PrepareReply(
        rpc.get(), &result, reinterpret_cast<xdrproc_t>(xdr_wrapstring));
    ASSERT_TRUE(rpc->mutable_response()->Parse(wire));
    EXPECT_EQ(rpc->response().header_body_zcbuf(), wire);
    EXPECT_EQ(header_body->rm_xid, 77u);
    EXPECT_EQ(header_body->rm_reply.rp_stat, MSG_ACCEPTED);
    EXPECT_EQ(header_body->acpted_rply.ar_stat, SUCCESS);
  }
  EXPECT_EQ(result, result_storage);
  EXPECT_STREQ(result_storage, "result text");

  // Cut short: no reply. (The string travels as an opaque, so a buffer
  // result reads it without the library allocating for the caller.)
  for (int64_t cut : {int64_t{0}, int64_t{10}, wire->size() - 1}) {
    SunRpc::Ptr rpc = SunRpc::CreatePtr(false, 2);
    ZeroCopyBuffer result_zcbuf;
    PrepareReply(
        rpc.get(), &result_zcbuf,
        reinterpret_cast<xdrproc_t>(&ZeroCopyBuffer::XDRZeroCopyBuffer));
    EXPECT_FALSE(rpc->mutable_response()->Parse(wire->MakeClone(0, cut)))
        << cut;
  }
}

TEST(SunRpcTest, SendRequestDeadlineOnTheMonotonicClock) {
  for (int32_t timeout_msecs : {0, 1500}) {
    SCOPED_TRACE(timeout_msecs);
    SunRpc::Ptr rpc = SunRpc::CreatePtr(false, 3);
    SunRpc::Ptr sent;
    int done_runs = 0;
    rpc->mutable_request()->set_send_func(
        [&sent](SunRpc::Ptr owner, std::function<void()> done_cb) {
          sent = std::move(owner);
          done_cb();
        });
    const int64_t before = MonotonicTime::NowUsecs();
    rpc->SendRequest([&done_runs] { ++done_runs; }, timeout_msecs);
    const int64_t after = MonotonicTime::NowUsecs();
    EXPECT_EQ(sent, rpc);
    EXPECT_EQ(done_runs, 1);
    if (timeout_msecs == 0) {
      EXPECT_EQ(rpc->request().deadline_usecs(), 0);
    } else {
      EXPECT_GE(rpc->request().deadline_usecs(), before + 1500000);
      EXPECT_LE(rpc->request().deadline_usecs(), after + 1500000);
    }
  }
}

TEST(SunRpcTest, SendResponseAndDestructorActions) {
  std::vector<int> order;
  SunRpc::Ptr rpc = SunRpc::CreatePtr(true, 9);
  EXPECT_TRUE(rpc->is_server());
  EXPECT_EQ(rpc->sunrpc_id(), 9);
  EXPECT_EQ(rpc->status(), SunRpc::Status::kResponseAwaited);
  rpc->AddDestructorAction([&order] { order.push_back(1); });
  rpc->AddDestructorAction([&order] { order.push_back(2); });

  SunRpc::Ptr sent;
  rpc->mutable_response()->set_send_func(
      [&sent](SunRpc::Ptr owner) { sent = std::move(owner); });
  auto reply = std::make_shared<ZeroCopyBuffer>();
  rpc->SendResponse(reply);
  EXPECT_EQ(rpc->response().header_body_zcbuf(), reply);
  EXPECT_EQ(sent, rpc);

  rpc.reset();
  EXPECT_TRUE(order.empty());  // `sent` still holds it.
  sent.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SunRpcDeathTest, Misuse) {
  SunRpc::Ptr client = SunRpc::CreatePtr(false, 1);
  SunRpc::Ptr server = SunRpc::CreatePtr(true, 1);
  auto empty = std::make_shared<ZeroCopyBuffer>();
  EXPECT_DEATH(client->mutable_request()->Parse(empty),
               "A call is parsed only by the server");
  EXPECT_DEATH(server->mutable_response()->Parse(empty),
               "A reply is parsed only by the client");
  EXPECT_DEATH(client->mutable_response()->Parse(empty),
               "No reply structure to decode into");
  client->mutable_request()->set_send_func(
      [](SunRpc::Ptr, std::function<void()>) {});
  client->SendRequest(nullptr, 0);
  EXPECT_DEATH(client->SendRequest(nullptr, 0), "sent already");
}

}  // namespace
}  // namespace net
}  // namespace talvenor
