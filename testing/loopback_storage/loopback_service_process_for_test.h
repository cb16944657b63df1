// Test helper: the loopback_storage_service binary as a child process, so
// that a test can kill it (SIGKILL, as a crash does) or stop it (SIGTERM)
// and start it again on the same root and port. The including target
// defines LOOPBACK_STORAGE_BINARY, the binary's path. Header-only; used by
// tests, never by the library.

#ifndef TESTING_LOOPBACK_STORAGE_LOOPBACK_SERVICE_PROCESS_FOR_TEST_H_
#define TESTING_LOOPBACK_STORAGE_LOOPBACK_SERVICE_PROCESS_FOR_TEST_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace talvenor {
namespace loopback_storage {

class LoopbackServiceProcess {
 public:
  // A service on `root` (made when missing) with `views`; `extra_args` go
  // to the first start only (a fault plan, say), so a restart serves
  // without them.
  LoopbackServiceProcess(std::string root, std::vector<std::string> views,
                         std::vector<std::string> extra_args = {})
      : root_(std::move(root)),
        views_(std::move(views)),
        extra_args_(std::move(extra_args)) {}
  ~LoopbackServiceProcess() { Kill(SIGKILL); }

  LoopbackServiceProcess(const LoopbackServiceProcess&) = delete;
  LoopbackServiceProcess& operator=(const LoopbackServiceProcess&) = delete;

  // Before the first start: the service serves storage over SunRPC too,
  // at `sunrpc_port()`, kept across restarts like the gRPC port.
  void ServeSunRpc() { sunrpc_port_ = 0; }

  // Starts the binary (on the port of the previous start, if any) and waits
  // up to 30 s for the port it prints. False, with `error()` saying why,
  // when it does not come up.
  bool Start() {
    std::vector<std::string> args = {LOOPBACK_STORAGE_BINARY, "--root", root_,
                                     "--port", std::to_string(port_)};
    if (sunrpc_port_ >= 0) {
      args.insert(args.end(),
                  {"--sunrpc-port", std::to_string(sunrpc_port_)});
    }
    for (const std::string& view : views_) args.push_back("--view=" + view);
    if (starts_ == 0) {
      args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    }
    ++starts_;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr,
                                    argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
      close(pipe_fds[0]);
      pid_ = -1;
      return Fail("cannot spawn " + args[0]);
    }
    // The first line is the port, the third "sunrpc_port <n>"; the rest of
    // the output is not needed, and the pipe is closed so the binary never
    // blocks on it.
    const std::string line = ReadLine(pipe_fds[0]);
    std::string sunrpc_line;
    if (sunrpc_port_ >= 0) {
      ReadLine(pipe_fds[0]);
      sunrpc_line = ReadLine(pipe_fds[0]);
    }
    close(pipe_fds[0]);
    const int port = atoi(line.c_str());
    if (port <= 0) {
      Kill(SIGKILL);
      return Fail("the service printed no port (\"" + line + "\")");
    }
    port_ = port;
    if (sunrpc_port_ >= 0) {
      const std::string prefix = "sunrpc_port ";
      const int sunrpc_port =
          sunrpc_line.compare(0, prefix.size(), prefix) == 0
              ? atoi(sunrpc_line.c_str() + prefix.size())
              : 0;
      if (sunrpc_port <= 0) {
        Kill(SIGKILL);
        return Fail("the service printed no SunRPC port (\"" + sunrpc_line +
                    "\")");
      }
      sunrpc_port_ = sunrpc_port;
    }
    return true;
  }

  // Sends `signal` and waits for the process to end. Nothing when it is not
  // running.
  void Kill(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  // The SunRPC port; -1 without ServeSunRpc.
  int sunrpc_port() const { return sunrpc_port_; }
  bool running() const { return pid_ > 0; }
  const std::string& root() const { return root_; }
  const std::string& error() const { return error_; }
  // "host:/<view>", the mount path of `view`.
  static std::string MountPath(const std::string& view) {
    return "127.0.0.1:/" + view;
  }

 private:
  // One line of `fd` (without its newline), waiting up to 30 s per byte.
  static std::string ReadLine(int fd) {
    std::string line;
    while (true) {
      struct pollfd pfd = {fd, POLLIN, 0};
      char c;
      if (poll(&pfd, 1, 30000) <= 0 || read(fd, &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  bool Fail(const std::string& error) {
    error_ = error;
    return false;
  }

  const std::string root_;
  const std::vector<std::string> views_;
  const std::vector<std::string> extra_args_;
  int port_ = 0;
  int sunrpc_port_ = -1;
  int starts_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_LOOPBACK_SERVICE_PROCESS_FOR_TEST_H_
