// Small calls from this client to this server on 127.0.0.1, one at a time
// and pipelined, against the system ONC RPC library's own client and
// server doing the same calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/net/sunrpc_server.h"
#include "open_util/net/sunrpc_for_test.h"

namespace talvenor {
namespace net {
namespace {

// This client and server on one event driver with one worker, so a call
// measures the path (queue, write, serve, read, complete) rather than the
// hand-offs between parked workers.
struct ClientServer {
  ClientServer()
      : ed(std::make_shared<thread::EventDriver>(1, "sunrpc_bench", 1)),
        server(std::make_unique<SunRpcServer>(ed, 0, 1,
                                              SunRpcServer::Params())) {
    server->RegisterService(kTestProgram, kTestVersion,
                            [](SunRpc::Ptr call) { AnswerAddOne(call); });
    CHECK(server->StartListening(0, Ip6Address("127.0.0.1")));
    client = std::make_unique<SunRpcClient>(ed, Ip6Address("127.0.0.1"),
                                            server->listen_port(),
                                            SunRpcClient::Params());
  }
  ~ClientServer() {
    client.reset();
    server.reset();
  }
  std::shared_ptr<thread::EventDriver> ed;
  std::unique_ptr<SunRpcServer> server;
  std::unique_ptr<SunRpcClient> client;
};

// A one-shot wait for a completion.
class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

void BM_SunRpcCall(benchmark::State& state) {
  ClientServer cs;
  Waiter waiter;
  uint32_t arg = 1, result = 0;
  for (auto _ : state) {
    SunRpc::Ptr call = cs.client->CreateSunRpc(
        kTestProgram, kTestVersion, kAddOneProc, &arg, XdrU32(), &result,
        XdrU32(), cs.client->cached_none_auth());
    call->SendRequest([&waiter] { waiter.Notify(); }, 0);
    waiter.Wait();
    CHECK(call->status() == SunRpc::Status::kResponseParsed);
  }
  CHECK_EQ(result, 2U);
}
BENCHMARK(BM_SunRpcCall)->UseRealTime();

// The library's server: a socket bound on 127.0.0.1 served by svc_run on
// a thread of its own (the library's service table is process-wide).
void AddOneDispatch(svc_req* req, SVCXPRT* xprt) {
  uint32_t arg = 0;
  if (req->rq_proc != kAddOneProc ||
      !svc_getargs(xprt, XdrU32(), reinterpret_cast<caddr_t>(&arg))) {
    svcerr_decode(xprt);
    return;
  }
  uint32_t result = arg + 1;
  svc_sendreply(xprt, XdrU32(), reinterpret_cast<caddr_t>(&result));
}

uint16_t LibraryServerPort() {
  static const uint16_t port = [] {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    CHECK_EQ(listen(sock, 16), 0);
    SVCXPRT* xprt = svctcp_create(sock, 0, 0);
    CHECK(xprt != nullptr);
    CHECK(svc_register(xprt, kTestProgram, kTestVersion, AddOneDispatch, 0));
    std::thread([] { svc_run(); }).detach();
    socklen_t len = sizeof(addr);
    CHECK_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return ntohs(addr.sin_port);
  }();
  return port;
}

void BM_SunRpcCall_Baseline(benchmark::State& state) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(LibraryServerPort());
  int sock = RPC_ANYSOCK;
  CLIENT* clnt = clnttcp_create(&addr, kTestProgram, kTestVersion, &sock, 0, 0);
  CHECK(clnt != nullptr);
  uint32_t arg = 1, result = 0;
  const timeval timeout = {10, 0};
  for (auto _ : state) {
    CHECK_EQ(clnt_call(clnt, kAddOneProc, XdrU32(),
                       reinterpret_cast<caddr_t>(&arg), XdrU32(),
                       reinterpret_cast<caddr_t>(&result), timeout),
             RPC_SUCCESS);
  }
  CHECK_EQ(result, 2U);
  clnt_destroy(clnt);
}
BENCHMARK(BM_SunRpcCall_Baseline)->UseRealTime();

// 64 calls in flight: each completion sends the next until the batch of
// 6400 is done.
void BM_SunRpcPipelined(benchmark::State& state) {
  constexpr int kInFlight = 64;
  constexpr int kBatch = 6400;
  ClientServer cs;
  Waiter waiter;
  std::atomic<int> sent{0}, done{0};
  uint32_t arg = 1;
  std::vector<uint32_t> results(kInFlight);
  std::function<void(int)> send_one = [&](int slot) {
    SunRpc::Ptr call = cs.client->CreateSunRpc(
        kTestProgram, kTestVersion, kAddOneProc, &arg, XdrU32(),
        &results[slot], XdrU32(), cs.client->cached_none_auth());
    call->SendRequest(
        [&, slot] {
          if (done.fetch_add(1) + 1 == kBatch) waiter.Notify();
          if (sent.fetch_add(1) < kBatch) send_one(slot);
        },
        0);
  };
  for (auto _ : state) {
    sent = kInFlight;
    done = 0;
    for (int i = 0; i < kInFlight; ++i) send_one(i);
    waiter.Wait();
    // Completions past the batch only bumped the counter.
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SunRpcPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace net
}  // namespace talvenor
