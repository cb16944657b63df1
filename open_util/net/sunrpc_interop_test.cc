// This client and server against the system ONC RPC library's own server
// and client, run in a separate C program (sunrpc_interop_peer).
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/net/sunrpc_server.h"
#include "open_util/net/sunrpc_for_test.h"

namespace talvenor {
namespace net {
namespace {

// The peer program with `args`, its standard output read line by line.
class PeerProcess {
 public:
  // Makes a pipe, forks, and in the child runs the peer with its standard output on the pipe. If
  // pipe() fails, pid_ stays -1 and out_ stays null, so ReadLine returns "" and the destructor
  // does nothing.
  explicit PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    // Only the child takes this branch. The dup2 onto descriptor 1 sends the peer's printf lines
    // into the pipe; both original ends are then closed.
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TALVENOR_SUNRPC_INTEROP_PEER));
      for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit keeps the forked copy of the test from running
      // destructors or atexit handlers.
      _exit(127);
    }
    // The parent closes its copy of the write end so that fgets sees end of file once the child
    // exits, instead of blocking.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~PeerProcess() {
    if (out_ != nullptr) fclose(out_);
    // A serve peer would otherwise keep running for its full SECONDS. waitpid reaps it so no
    // zombie is left behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The next line without its newline; "" at the end.
  std::string ReadLine() {
    char line[256];
    // fgets stops at 255 characters, so a longer line would come back in pieces.
    if (out_ == nullptr || fgets(line, sizeof(line), out_) == nullptr) {
      return "";
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(SunRpcInteropTest, ClientCallsLibraryServer) {
  // The peer serves for 20 seconds, and its first output line is "port N".
  PeerProcess peer({"serve", std::to_string(kTestProgram), "20"});
  const std::string port_line = peer.ReadLine();
  // rfind with position 0 is a prefix test. For "port 40123", substr(5) yields "40123".
  ASSERT_EQ(port_line.rfind("port ", 0), 0U) << port_line;
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_line.substr(5)));

  CompletionRecorder recorder;
  auto ed = std::make_shared<thread::EventDriver>(2, "sunrpc_interop", 1);
  SunRpcClient client(ed, Ip6Address("127.0.0.1"), port,
                      SunRpcClient::Params());
  struct Row {
    const char* name;
    bool unix_auth;
  } rows[] = {{"AUTH_NONE", false}, {"AUTH_UNIX", true}};
  int done = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t arg = 41, result = 0;
    SunRpc::Ptr call = client.CreateSunRpc(
        kTestProgram, kTestVersion, kAddOneProc, &arg, XdrU32(), &result,
        XdrU32(), row.unix_auth ? nullptr : client.cached_none_auth());
    ASSERT_TRUE(call);
    call->SendRequest(recorder.Done(call, &result), 10000);
    // done counts completions across rows, so the first row waits for 1 and the second for 2.
    ASSERT_TRUE(recorder.WaitFor(++done));
    EXPECT_EQ(recorder.StatusOf(call->sunrpc_id()),
              SunRpc::Status::kResponseParsed);
    // The peer's procedure returns its argument plus one: 41 + 1 = 42.
    EXPECT_EQ(recorder.ResultOf(call->sunrpc_id()), 42U);
    EXPECT_EQ(call->response().header_body()->acpted_rply.ar_stat, SUCCESS);
  }
}

TEST(SunRpcInteropTest, LibraryClientCallsServer) {
  auto ed = std::make_shared<thread::EventDriver>(2, "sunrpc_interop", 1);
  SunRpcServer server(ed, 0, 1, SunRpcServer::Params());
  server.RegisterService(kTestProgram, kTestVersion,
                         [](SunRpc::Ptr call) { AnswerAddOne(call); });
  // Versions 1 and 3 of program+1 have handlers that never reply. The peer's version 2 call is
  // answered by the server itself with PROG_MISMATCH, low 1 and high 3.
  server.RegisterService(kTestProgram + 1, 1, [](SunRpc::Ptr) {});
  server.RegisterService(kTestProgram + 1, 3, [](SunRpc::Ptr) {});
  ASSERT_TRUE(server.StartListening(0, Ip6Address("127.0.0.1")));
  PeerProcess peer({"call", std::to_string(server.listen_port()),
                    std::to_string(kTestProgram)});
  // The peer prints its three cases in a fixed order, with the library's clnt_stat numbers.
  EXPECT_EQ(peer.ReadLine(), "call " + std::to_string(RPC_SUCCESS) + " 42");
  EXPECT_EQ(peer.ReadLine(), "unavail " + std::to_string(RPC_PROGUNAVAIL));
  EXPECT_EQ(peer.ReadLine(),
            "mismatch " + std::to_string(RPC_PROGVERSMISMATCH) + " 1 3");
}

}  // namespace
}  // namespace net
}  // namespace talvenor
