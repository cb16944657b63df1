/*
 * Tests LoopbackStorageServer two ways: in process, by starting it with ServerOptions and calling
 * its services over gRPC, and as the loopback_storage_service binary, spawned with flags and read
 * through its standard output and a standard error file. The in-process tests cover TLS and the
 * plain coordinator port, mutual TLS, refused options, root ownership, and restarts on a kept
 * root, where creates re-sent across the restart are recognised and taken ports are waited for.
 * The binary tests read the port lines it prints first, call the server on those ports, then stop
 * it with a signal and check its exit status and closing counters. Each test makes its own
 * temporary directories and removes them itself.
 */
#include "testing/loopback_storage/loopback_storage_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boost/filesystem.hpp"
#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"
#include "bridge/ddw_portal/stub/quorvel_proxy_grpc_service.grpc.pb.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvel/api/grpc_service.grpc.pb.h"
#include "testing/loopback_storage/test_certificates.h"

// posix_spawn needs the environment passed in explicitly; the child gets this process's
// environment.
extern char** environ;

namespace talvenor {
namespace loopback_storage {
namespace {

using bridge::ErrorProto;
using bridge::ddw_portal::stub::CreateFileOrDirArg;
using bridge::ddw_portal::stub::CreateFileOrDirResult;
using bridge::ddw_portal::stub::GRpcService;
using bridge::ddw_portal::stub::LookupFileHandleArg;
using bridge::ddw_portal::stub::LookupFileHandleResult;
using bridge::ddw_portal::stub::QuorvelProxyGRpcService;
using ::testing::HasSubstr;

// The test certificates are made for this name, and TlsChannel overrides the target name with it,
// so the host-name check passes although clients dial an IP address.
constexpr char kServerName[] = "Talvenor Inc Server";

// One lookup of "." in `view`; the status, and the result in `*result`.
grpc::Status LookupView(const std::shared_ptr<grpc::Channel>& channel,
                        const std::string& view,
                        LookupFileHandleResult* result) {
  // A new stub on each call; the 10 s deadline makes a server that never answers fail the test
  // instead of hanging it.
  auto stub = GRpcService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(10));
  LookupFileHandleArg arg;
  arg.set_path_in_view(".");
  // The path follows the "<address>:/<view>" form of MountPath.
  arg.set_nfs_mount_path("host:/" + view);
  return stub->LookupFileHandle(&context, arg, result);
}

std::shared_ptr<grpc::Channel> TlsChannel(const std::string& address,
                                          const TestCertificates& certs,
                                          bool with_client_cert) {
  // The client trusts only the test CA. It presents the client certificate only when asked, so
  // tests can check that a server requiring one refuses calls without it.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = certs.ca_cert;
  if (with_client_cert) {
    ssl.pem_private_key = certs.client_key;
    ssl.pem_cert_chain = certs.client_cert;
  }
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(kServerName);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(ssl), args);
}

// With TLS the storage and forwarding services share the TLS port, and the coordinator's service
// gets its own plain port.
TEST(LoopbackStorageServerTest, TlsStorageWithPlainCoordinatorPort) {
  TestCertificates certs;
  std::string error_text;
  ASSERT_TRUE(TestCertificates::Make(kServerName, &certs, &error_text))
      << error_text;
  ServerOptions options;
  options.views = {"view"};
  options.tls.cert_chain = certs.server_cert;
  options.tls.private_key = certs.server_key;
  plugins::Error error;
  auto server = LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  EXPECT_TRUE(server->tls());
  EXPECT_NE(server->coordinator_port(), server->port());

  LookupFileHandleResult result;
  EXPECT_TRUE(
      LookupView(TlsChannel(server->address(), certs, false), "view", &result)
          .ok());
  EXPECT_FALSE(result.has_error());
  // Plain text does not reach the TLS port.
  EXPECT_FALSE(LookupView(grpc::CreateChannel(server->address(),
                                              grpc::InsecureChannelCredentials()),
                          "view", &result)
                   .ok());

  // The forwarding service is on the TLS port, the coordinator's own
  // service on the plain one.
  quorvel::api::StartExternallyTriggeredBackupArg start;
  // The same session id is sent through both paths below, so an equal job id shows that both reach
  // the one coordinator.
  start.set_session_id(1);
  start.set_view_name("view");
  quorvel::api::StartExternallyTriggeredBackupResult started;
  {
    grpc::ClientContext context;
    auto proxy = QuorvelProxyGRpcService::NewStub(
        TlsChannel(server->address(), certs, false));
    ASSERT_TRUE(
        proxy->StartExternallyTriggeredBackup(&context, start, &started).ok());
    EXPECT_GT(started.job_id(), 0);
  }
  {
    grpc::ClientContext context;
    auto coordinator = quorvel::api::GRpcService::NewStub(
        grpc::CreateChannel(server->coordinator_address(),
                            grpc::InsecureChannelCredentials()));
    quorvel::api::StartExternallyTriggeredBackupResult again;
    ASSERT_TRUE(
        coordinator->StartExternallyTriggeredBackup(&context, start, &again)
            .ok());
    // Starting session 1 again on the plain port returns the job the proxied call made, not a new
    // one.
    EXPECT_EQ(again.job_id(), started.job_id());
  }
}

// Setting client_ca turns on client-certificate checks: the call with a certificate signed by the
// CA passes, and calls without a certificate or with one from another CA fail.
TEST(LoopbackStorageServerTest, ClientCertificateRequiredWithCa) {
  TestCertificates certs;
  std::string error_text;
  ASSERT_TRUE(TestCertificates::Make(kServerName, &certs, &error_text));
  ServerOptions options;
  options.views = {"view"};
  options.tls.cert_chain = certs.server_cert;
  options.tls.private_key = certs.server_key;
  options.tls.client_ca = certs.ca_cert;
  plugins::Error error;
  auto server = LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  LookupFileHandleResult result;
  EXPECT_TRUE(
      LookupView(TlsChannel(server->address(), certs, true), "view", &result)
          .ok());
  EXPECT_FALSE(
      LookupView(TlsChannel(server->address(), certs, false), "view", &result)
          .ok());
  // A certificate from another authority is refused as well.
  TestCertificates strangers;
  ASSERT_TRUE(TestCertificates::Make(kServerName, &strangers, &error_text));
  // The strangers' client certificate still trusts the real server CA, so only the server's check
  // of the client certificate can fail the call.
  strangers.ca_cert = certs.ca_cert;
  EXPECT_FALSE(LookupView(TlsChannel(server->address(), strangers, true),
                          "view", &result)
                   .ok());
}

TEST(LoopbackStorageServerTest, BadOptionsAreRefused) {
  // Each row holds options that are valid except for one setting; Start must return null with
  // kInvalid for every row.
  std::vector<std::pair<const char*, ServerOptions>> rows;
  ServerOptions options;
  // Above the largest TCP port, 65535.
  options.port = 70000;
  rows.emplace_back("port", options);
  options = ServerOptions();
  // A view name that would leave the root.
  options.views = {".."};
  rows.emplace_back("view name", options);
  options = ServerOptions();
  options.views = {"a/b"};
  rows.emplace_back("view path", options);
  options = ServerOptions();
  options.tls.cert_chain = "cert";
  rows.emplace_back("certificate without key", options);
  options = ServerOptions();
  options.root_dir = "/nonexistent/loopback/root";
  rows.emplace_back("missing root", options);
  options = ServerOptions();
  // The smallest chunk size is larger than the largest.
  options.storage.min_chunk_size = 100;
  options.storage.max_chunk_size = 10;
  rows.emplace_back("chunk sizes", options);
  options = ServerOptions();
  options.storage.chunk_store_capacity_bytes = 0;
  rows.emplace_back("store capacity", options);
  options = ServerOptions();
  // The service method is LookupFileHandle; "Lookup" names none, so CheckFaultPlan refuses the
  // plan.
  options.fault_plan.add_rules()->set_method("Lookup");
  rows.emplace_back("fault rule of no method", options);
  for (const auto& row : rows) {
    plugins::Error error;
    EXPECT_EQ(LoopbackStorageServer::Start(row.second, &error), nullptr)
        << row.first;
    EXPECT_EQ(error.type(), plugins::ErrorProto::kInvalid) << row.first;
  }
}

TEST(LoopbackStorageServerTest, OwnRootIsRemovedAndGivenRootKept) {
  plugins::Error error;
  std::string own_root;
  {
    auto server = LoopbackStorageServer::Start(ServerOptions(), &error);
    ASSERT_NE(server, nullptr);
    // Empty root_dir in the options, so the server makes a temporary root; it is recorded here to
    // check its removal.
    own_root = server->root_dir();
    EXPECT_TRUE(server->CreateView("late").Ok());
    // CreateView applies the same name check to views added after start.
    EXPECT_FALSE(server->CreateView("..").Ok());
    LookupFileHandleResult result;
    EXPECT_TRUE(LookupView(grpc::CreateChannel(
                               server->address(),
                               grpc::InsecureChannelCredentials()),
                           "late", &result)
                    .ok());
    EXPECT_FALSE(result.has_error());
  }
  // The closing brace destroyed the server, which removes the root it made with everything in it.
  EXPECT_FALSE(boost::filesystem::exists(own_root));

  std::string given = ::testing::TempDir() + "given_root_XXXXXX";
  // mkdtemp fills the XXXXXX in place, so it needs the string's writable buffer.
  ASSERT_NE(mkdtemp(&given[0]), nullptr);
  {
    ServerOptions options;
    options.root_dir = given;
    options.views = {"v"};
    auto server = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server, nullptr) << error.ToString();
  }
  // A root given in the options outlives the server, and so does the view made in it; the test
  // removes it.
  EXPECT_TRUE(boost::filesystem::is_directory(given + "/v"));
  boost::filesystem::remove_all(given);
}

// An exclusive create of `name` in `view` with `verifier`; the storage
// error type of the answer (kNoError on success), or -1 when the call
// itself failed.
int CreateExclusive(const std::string& address, const std::string& view,
                    const std::string& name, int64_t verifier) {
  // A fresh channel per create, so a server restart between calls needs no reconnect handling
  // here.
  auto stub = GRpcService::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(10));
  CreateFileOrDirArg arg;
  arg.set_parent_dir_name("/" + view);
  arg.set_entity_name(name);
  arg.set_mode(0644);
  arg.set_uid(0);
  arg.set_gid(0);
  arg.set_create_type(2);
  // The server tells a repeated create from a competing one by this verifier: the same name and
  // verifier again count as a repeat and succeed.
  arg.set_create_verifier(verifier);
  CreateFileOrDirResult result;
  if (!stub->CreateFile(&context, arg, &result).ok()) return -1;
  // kNoError when the result has no error; -1 at 411 keeps transport failures apart from storage
  // errors.
  return result.has_error() ? result.error().type() : ErrorProto::kNoError;
}

// A root of the test's own, kept across the servers started on it.
class GivenRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root that survives between the servers it starts, so restarts see the
    // files and records left before.
    root_ = ::testing::TempDir() + "restart_root_XXXXXX";
    ASSERT_NE(mkdtemp(&root_[0]), nullptr);
  }
  // Runs after each test's servers are destroyed, since they are locals of the test body.
  void TearDown() override { boost::filesystem::remove_all(root_); }

  // With a SunRPC port (>= 0) the server serves SunRPC too.
  std::unique_ptr<LoopbackStorageServer> StartOn(int port,
                                                 plugins::Error* error,
                                                 int sunrpc_port = -1) {
    // Port 0 lets the system choose; passing the port a stopped server used makes the restart
    // reuse it.
    ServerOptions options;
    options.root_dir = root_;
    options.port = port;
    options.sunrpc_port = sunrpc_port;
    options.views = {"view"};
    return LoopbackStorageServer::Start(options, error);
  }

  std::string root_;
};

TEST_F(GivenRootTest, CreateResentAcrossARestartIsAnsweredAsTheFirst) {
  plugins::Error error;
  auto server = StartOn(0, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  // Kept so the second server binds the same port and the same address is reached after the
  // restart.
  const int port = server->port();
  EXPECT_EQ(CreateExclusive(server->address(), "view", "piece", 41),
            ErrorProto::kNoError);
  EXPECT_EQ(CreateExclusive(server->address(), "view", "other", 42),
            ErrorProto::kNoError);
  // Stop and reset free the port before the restart, whose Start would otherwise wait up to 5 s
  // for it.
  server->Stop();
  server.reset();

  // The create records live under the root, so this server has to know "piece"/41 from before the
  // restart.
  server = StartOn(port, &error);
  ASSERT_NE(server, nullptr) << error.ToString();
  EXPECT_EQ(server->port(), port);
  // The same create again is the first one's repeat; another verifier is
  // someone else's create of an existing name.
  EXPECT_EQ(CreateExclusive(server->address(), "view", "piece", 41),
            ErrorProto::kNoError);
  // Same name with a new verifier is someone else's create of an existing name.
  EXPECT_EQ(CreateExclusive(server->address(), "view", "piece", 42),
            ErrorProto::kAlreadyExists);
  // "other" was created with 42, so 41 does not match its record.
  EXPECT_EQ(CreateExclusive(server->address(), "view", "other", 41),
            ErrorProto::kAlreadyExists);
  // The records sit outside every view, and no client reaches them.
  EXPECT_FALSE(boost::filesystem::exists(root_ + "/view/" +
                                         StorageRoot::kStateDirName));
  EXPECT_TRUE(boost::filesystem::is_directory(
      root_ + "/" + StorageRoot::kStateDirName));
  // The RPC succeeds; the refusal comes as kPermissionDenied inside the result.
  LookupFileHandleResult result;
  ASSERT_TRUE(LookupView(grpc::CreateChannel(
                             server->address(),
                             grpc::InsecureChannelCredentials()),
                         StorageRoot::kStateDirName, &result)
                  .ok());
  EXPECT_EQ(result.error().type(), ErrorProto::kPermissionDenied);
  EXPECT_EQ(CreateExclusive(server->address(), StorageRoot::kStateDirName,
                            "x", 1),
            ErrorProto::kPermissionDenied);
  // A view by that name would expose the records, so CreateView refuses it too.
  EXPECT_FALSE(server->CreateView(StorageRoot::kStateDirName).Ok());
}

// Holds a port bound (without SO_REUSEPORT, so no server can share it)
// until released.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
                 0 &&
             listen(fd_, 1) == 0;
  }
  ~PortHolder() { Release(); }
  bool bound() const { return bound_; }
  // Sets fd_ to -1 so that a later Release, or the destructor, closes nothing a second time.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Each port of a restart, the gRPC one and the SunRPC one, is waited for
// while another socket still holds it.
TEST_F(GivenRootTest, RestartWaitsForItsPortAFewSecondsThenSaysSo) {
  plugins::Error error;
  // SunRPC port 0 makes this first server take a system-chosen SunRPC port too, so both ports are
  // known for the restarts below.
  auto server = StartOn(0, &error, 0);
  ASSERT_NE(server, nullptr) << error.ToString();
  const int port = server->port();
  const int sunrpc_port = server->sunrpc_port();
  server.reset();

  // `held` is the port the PortHolder blocks; `refusal` is the text expected in the error when the
  // port never comes free.
  struct Case {
    const char* name;
    int held;
    std::string refusal;
  };
  // The SunRPC text is matched only up to ": " because the bind reason follows; both refusals must
  // also carry the 5 s phrase checked below.
  const Case cases[] = {
      {"gRPC", port,
       "Cannot listen on 127.0.0.1:" + std::to_string(port) +
           ": the port stayed taken for 5 s"},
      {"SunRPC", sunrpc_port,
       "Cannot listen for SunRPC on 127.0.0.1 port " +
           std::to_string(sunrpc_port) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Freed within the wait: the restart gets it.
    {
      // Bound before the restart begins, so the restart's first bind attempt fails.
      PortHolder holder(c.held);
      ASSERT_TRUE(holder.bound());
      // Frees the port after 700 ms, well inside the 5 s retry window. Capturing `holder` by
      // reference works because the thread is joined before `holder` leaves this block.
      std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        holder.Release();
      });
      // Blocks, retrying the bind, until the release thread frees the port.
      server = StartOn(port, &error, sunrpc_port);
      release.join();
      ASSERT_NE(server, nullptr) << error.ToString();
      EXPECT_EQ(server->port(), port);
      EXPECT_EQ(server->sunrpc_port(), sunrpc_port);
      // Frees both ports before the permanent holder below takes one.
      server.reset();
    }

    // Taken for good: a clear refusal after the wait.
    PortHolder holder(c.held);
    ASSERT_TRUE(holder.bound());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(StartOn(port, &error, sunrpc_port), nullptr);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.type(), plugins::ErrorProto::kInvalid);
    EXPECT_THAT(error.ToString(), HasSubstr(c.refusal));
    EXPECT_THAT(error.ToString(), HasSubstr("the port stayed taken for 5 s"));
    // 4900 ms rather than 5 s leaves room for clock and timer rounding; the upper bound catches a
    // wait that does not end.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(20));
  }
}

// The binary: started with a fault plan, answers on the port it prints,
// stops cleanly on SIGTERM.
class LoopbackStorageServerBinaryTest : public ::testing::Test {
 protected:
  // Each test gets a directory for the root, input files and the binary's standard error.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "loopback_binary_XXXXXX";
    ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
  }
  void TearDown() override {
    // The binary is killed only if Wait did not reap it, which sets pid_ to -1.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    boost::filesystem::remove_all(dir_);
  }

  // Starts the binary with `args`; false when it cannot be spawned.
  bool Spawn(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives it a standard output
    // without that flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // Standard error goes to a file so tests can read the closing line and refusal messages after
    // exit.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     StderrPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // LOOPBACK_STORAGE_BINARY is the binary's path, used as argv[0] and as the program to run.
    std::vector<std::string> all = {LOOPBACK_STORAGE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn wants char*; the strings in `all` live until the spawn returns.
    for (std::string& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, LOOPBACK_STORAGE_BINARY, &actions,
                                    nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so reads see end of file once the child exits.
    close(pipe_fds[1]);
    // Overwritten on each spawn; tests that spawn more than once close the previous descriptor
    // first.
    out_fd_ = pipe_fds[0];
    return spawned == 0;
  }

  // The next line of the binary's standard output ("" on timeout or end).
  std::string ReadLine() {
    // Reads one byte at a time so nothing after the newline is consumed and the next call still
    // sees it.
    std::string line;
    while (true) {
      struct pollfd pfd = {out_fd_, POLLIN, 0};
      // 30 s without output, or a poll error, ends the line as "".
      if (poll(&pfd, 1, 30000) <= 0) return "";
      char c;
      if (read(out_fd_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  // The rest of the binary's standard output, up to its end.
  std::string ReadRest() {
    std::string rest;
    char buffer[4096];
    while (true) {
      struct pollfd pfd = {out_fd_, POLLIN, 0};
      // Reads in 4096-byte chunks until end of file, an error, or 30 s of silence.
      if (poll(&pfd, 1, 30000) <= 0) return rest;
      const ssize_t n = read(out_fd_, buffer, sizeof(buffer));
      if (n <= 0) return rest;
      rest.append(buffer, n);
    }
  }

  // Where the binary's standard error goes.
  std::string StderrPath() const { return dir_ + "/stderr.txt"; }

  // Waits for the binary to end; its exit status, or -1.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // Only a normal exit gives its code; death by a signal gives -1, like a failed waitpid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

TEST_F(LoopbackStorageServerBinaryTest, ServesUntilTerminated) {
  const std::string plan = dir_ + "/plan.json";
  // The rule faults call 1 of LookupFileHandle, so only the first lookup below fails.
  std::ofstream(plan) << R"({"rules": [{"method": "LookupFileHandle",
                                        "call": 1, "storage_error": 5}]})";
  // Flags are given as "--view=v1" and as separate words; the fault plan flag is spelled with an
  // underscore here, and the kRetry check below shows it is taken.
  ASSERT_TRUE(Spawn({"--root", dir_ + "/root", "--view=v1", "--view", "v2",
                     "--fault_plan", plan}));
  // The first line is the bare storage port, which the lines after it are built from.
  const std::string port = ReadLine();
  ASSERT_FALSE(port.empty());
  // Without TLS the coordinator shares the storage port.
  EXPECT_EQ(ReadLine(), "coordinator_port " + port);
  EXPECT_EQ(ReadLine(), "sunrpc_port -1");
  // Then the same in words, where the log goes and the store's capacity.
  EXPECT_EQ(ReadLine(), "storage on 127.0.0.1:" + port +
                            ", coordinator on 127.0.0.1:" + port);
  // Only the prefix is checked, since the log location varies.
  EXPECT_EQ(ReadLine().compare(0, 5, "log: "), 0);
  EXPECT_EQ(ReadLine(), "chunk store: up to " +
                            std::to_string(ChunkStore::DefaultCapacityBytes()) +
                            " bytes (--chunk-store-bytes)");
  auto channel = grpc::CreateChannel("127.0.0.1:" + port,
                                     grpc::InsecureChannelCredentials());
  LookupFileHandleResult result;
  ASSERT_TRUE(LookupView(channel, "v1", &result).ok());
  // The faulted first lookup returns kRetry inside a successful RPC.
  EXPECT_EQ(result.error().type(), ErrorProto::kRetry);
  ASSERT_TRUE(LookupView(channel, "v2", &result).ok());
  EXPECT_FALSE(result.has_error());
  // v3 was never created, so it does not exist.
  ASSERT_TRUE(LookupView(channel, "v3", &result).ok());
  EXPECT_EQ(result.error().type(), ErrorProto::kNonExistent);
  channel.reset();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  // SIGTERM leads to a normal exit with status 0.
  EXPECT_EQ(Wait(), 0);
  EXPECT_TRUE(boost::filesystem::is_directory(dir_ + "/root/v2"));
  // The closing line names its counters.
  std::ifstream errors(StderrPath());
  // The last stderr line with the prefix is taken. All counters are 0 because only lookups were
  // made.
  std::string line, closing;
  while (std::getline(errors, line)) {
    if (line.compare(0, 18, "loopback storage: ") == 0) closing = line;
  }
  EXPECT_EQ(closing,
            "loopback storage: logical bytes written 0, physical bytes "
            "received 0, chunks stored 0 (0 bytes), chunks evicted 0 (0 "
            "bytes)");
}

// --help (or -h) describes every flag on standard output and exits 0.
TEST_F(LoopbackStorageServerBinaryTest, HelpDescribesTheFlags) {
  for (const char* help : {"--help", "-h"}) {
    ASSERT_TRUE(Spawn({help}));
    const std::string text = ReadRest();
    EXPECT_EQ(Wait(), 0) << help;
    // Closed here because the next Spawn overwrites out_fd_.
    close(out_fd_);
    out_fd_ = -1;
    // 31 is the length of "usage: loopback_storage_service".
    EXPECT_EQ(text.compare(0, 31, "usage: loopback_storage_service"), 0)
        << text;
    for (const char* flag :
         {"--root", "--port", "--address", "--view", "--tls-cert", "--tls-key",
          "--tls-ca", "--coordinator-port", "--fault-plan", "--no-dedup",
          "--min-chunk-size", "--max-chunk-size", "--chunk-store-bytes",
          "GLOG_logtostderr"}) {
      EXPECT_NE(text.find(flag), std::string::npos) << help << " " << flag;
    }
  }
}

TEST_F(LoopbackStorageServerBinaryTest, ServesTlsWithAPlainCoordinatorPort) {
  TestCertificates certs;
  std::string error_text;
  ASSERT_TRUE(TestCertificates::Make(kServerName, &certs, &error_text));
  std::ofstream(dir_ + "/cert.pem") << certs.server_cert;
  std::ofstream(dir_ + "/key.pem") << certs.server_key;
  std::ofstream(dir_ + "/ca.pem") << certs.ca_cert;
  // --tls-ca makes the binary require client certificates, so the channel below presents one.
  ASSERT_TRUE(Spawn({"--root", dir_ + "/root", "--view", "v", "--tls-cert",
                     dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem",
                     "--tls-ca", dir_ + "/ca.pem"}));
  const std::string port = ReadLine();
  ASSERT_FALSE(port.empty());
  const std::string coordinator = ReadLine();
  // 17 is the length of "coordinator_port "; the rest of the line is the plain port.
  ASSERT_EQ(coordinator.compare(0, 17, "coordinator_port "), 0);
  EXPECT_NE(coordinator.substr(17), port);
  EXPECT_EQ(ReadLine(), "sunrpc_port -1");
  EXPECT_EQ(ReadLine(), "storage on 127.0.0.1:" + port +
                            " (TLS), coordinator on 127.0.0.1:" +
                            coordinator.substr(17));
  LookupFileHandleResult result;
  {
    auto channel = TlsChannel("127.0.0.1:" + port, certs, true);
    ASSERT_TRUE(LookupView(channel, "v", &result).ok());
    EXPECT_FALSE(result.has_error());
  }
  {
    grpc::ClientContext context;
    auto stub = quorvel::api::GRpcService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + coordinator.substr(17),
        grpc::InsecureChannelCredentials()));
    quorvel::api::StartExternallyTriggeredBackupArg start;
    start.set_session_id(3);
    start.set_view_name("v");
    quorvel::api::StartExternallyTriggeredBackupResult started;
    ASSERT_TRUE(
        stub->StartExternallyTriggeredBackup(&context, start, &started).ok());
    // The snapshot view is named after the view and the job id.
    EXPECT_EQ(started.snapshot_view_name(),
              "v_snapshot_" + std::to_string(started.job_id()));
  }
  // SIGINT also leads to exit status 0.
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);
}

// With --sunrpc-port the third line names the SunRPC port, where the
// storage service answers too.
TEST_F(LoopbackStorageServerBinaryTest, ServesSunRpcOnRequest) {
  ASSERT_TRUE(Spawn({"--root", dir_ + "/root", "--view", "v",
                     "--sunrpc-port", "0"}));
  const std::string port = ReadLine();
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(ReadLine(), "coordinator_port " + port);
  const std::string sunrpc = ReadLine();
  // 12 is the length of "sunrpc_port ".
  ASSERT_EQ(sunrpc.compare(0, 12, "sunrpc_port "), 0) << sunrpc;
  const int sunrpc_port = std::stoi(sunrpc.substr(12));
  EXPECT_GT(sunrpc_port, 0);
  EXPECT_NE(std::to_string(sunrpc_port), port);
  // Something listens there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(sunrpc_port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(LoopbackStorageServerBinaryTest, RefusesBadFlags) {
  // Each row must make the binary exit with status 2 before serving. Missing flags, out-of-range
  // or malformed ports, an unknown flag, a certificate without a key and a flag with no value are
  // among them. The SunRPC flag takes only a port, so -1 is refused there although the option uses
  // -1 for off.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--root", dir_, "--port", "65536"},
      {"--root", dir_, "--port", "12x"},
      {"--root", dir_, "--sunrpc-port", "-1"},
      {"--root", dir_, "--sunrpc-port", "65536"},
      {"--root", dir_, "--bogus", "1"},
      {"--root", dir_, "--tls-cert", dir_ + "/cert"},
      {"--root", dir_, "--min-chunk-size", "8192"},
      {"--root"},
  };
  for (const auto& args : rows) {
    ASSERT_TRUE(Spawn(args));
    // The last argument labels the failing row; the empty row gets "".
    EXPECT_EQ(Wait(), 2) << (args.empty() ? "" : args.back());
    close(out_fd_);
    out_fd_ = -1;
  }
}

// Input files are read only up to their size limit: one that is missing,
// above 1 MiB, or endless is refused at once.
TEST_F(LoopbackStorageServerBinaryTest, RefusesUnreadableInputFiles) {
  const std::string large = dir_ + "/large.json";
  // One byte over 1 MiB, the size limit for input files.
  std::ofstream(large) << std::string((1 << 20) + 1, ' ');
  // /dev/zero never ends, so it shows the read stops at the limit.
  const std::vector<std::string> plans = {dir_ + "/missing.json", large,
                                          "/dev/zero"};
  for (const std::string& plan : plans) {
    ASSERT_TRUE(Spawn({"--root", dir_ + "/root", "--fault-plan", plan}));
    // The refusal comes before the port line, so standard output ends without a line.
    EXPECT_EQ(ReadLine(), "") << plan;
    // Unreadable input files give status 1, apart from the 2 of bad flags.
    EXPECT_EQ(Wait(), 1) << plan;
    close(out_fd_);
    out_fd_ = -1;
  }
  ASSERT_TRUE(Spawn({"--root", dir_ + "/root", "--tls-cert", "/dev/zero",
                     "--tls-key", "/dev/zero"}));
  EXPECT_EQ(Wait(), 1);
}

// A plan whose rule names no method of the service would run without its
// fault: the binary refuses it before it serves, with one line that names
// the rule and the methods it knows.
TEST_F(LoopbackStorageServerBinaryTest, RefusesAFaultPlanOfNoMethod) {
  const std::string plan = dir_ + "/plan.json";
  // Rule 2 names "Lookup", which is no method of the service; rule 1 is valid.
  std::ofstream(plan) << R"({"rules": [{"method": "Write", "call": 1},
                                       {"method": "Lookup", "call": 1}]})";
  ASSERT_TRUE(Spawn({"--root", dir_ + "/root", "--fault-plan", plan}));
  const std::string port = ReadLine();
  EXPECT_EQ(port, "");
  // A binary that took the plan serves until it is stopped.
  if (!port.empty()) kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 2);
  std::ifstream stderr_file(StderrPath());
  std::string line;
  ASSERT_TRUE(std::getline(stderr_file, line));
  // The message begins the line, with rules counted from 1, and goes on to list the known methods.
  EXPECT_EQ(line.find(plan + ": fault rule 2 names no method of the service: "
                             "\"Lookup\" (known: LookupFileHandle, "),
            0u)
      << line;
  // The known methods include the coordinator's, named with the service prefix.
  EXPECT_NE(line.find("Coordinator/LocateMaster"), std::string::npos) << line;
  // The refusal is the only line on standard error.
  EXPECT_FALSE(std::getline(stderr_file, line)) << line;
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
