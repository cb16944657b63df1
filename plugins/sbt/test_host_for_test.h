// Test helper: runs the C host program (plugins_sbt_test_host), which loads
// the shared library with dlopen as a database host does and drives one
// session scenario per process, one command per argument, or any other
// program of the build. The including target defines
// TALVENOR_SBT_TEST_HOST and TALVENOR_SBT_LIBRARY when it runs the host.

#ifndef TALVENOR_PLUGINS_SBT_TEST_HOST_FOR_TEST_H_
#define TALVENOR_PLUGINS_SBT_TEST_HOST_FOR_TEST_H_

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "plugins/sbt/temp_dir_for_test.h"

extern char** environ;

namespace talvenor {
namespace plugins {
namespace sbt {

// The lines of `text` (what the host program printed), without their
// newlines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What one run of a program left.
struct HostRun {
  std::string out;     // its standard output
  int status = 0;      // as waitpid reports it
  std::string errors;  // its standard error, when a path was given
};

// The environment of this process with the entries of `env` (NAME=VALUE)
// in place of its own of the same name, null-terminated for posix_spawn.
// The entries point into `environ` and into *env, which must outlive them.
// A child started with it keeps the sanitizers' settings of the test.
inline std::vector<char*> ProgramEnvironment(std::vector<std::string>* env) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    const size_t name_len = eq == nullptr ? strlen(*e) : eq - *e + 1;
    bool replaced = false;
    for (const std::string& mine : *env) {
      replaced |= mine.compare(0, name_len, *e, name_len) == 0;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& e : *env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  return envp;
}

// Runs the program `args[0]` with the arguments after it and the
// environment of this process plus `env` (NAME=VALUE). With a `stderr_path`
// the program's standard error goes to that file and is returned in
// `errors` (and copied to this process's standard error); otherwise it is
// inherited.
inline HostRun RunProgram(std::vector<std::string> args,
                          std::vector<std::string> env,
                          const std::string& stderr_path) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp = ProgramEnvironment(&env);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                  envp.data()) != 0) {
    abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  HostRun run;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0) run.out.append(buf, n);
  close(pipe_fds[0]);
  waitpid(pid, &run.status, 0);
  if (!stderr_path.empty()) {
    run.errors = Contents(stderr_path);
    fputs(run.errors.c_str(), stderr);
  }
  return run;
}

// Runs `host` (a host program: the test host or one built on it) on the
// library at `library` with `commands` (see RunProgram). SBT_CONFIG points
// nowhere unless `env` sets it, so no configuration file of the machine is
// read.
inline HostRun RunHostProgram(const std::string& host,
                              const std::string& library,
                              const std::vector<std::string>& commands,
                              std::vector<std::string> env = {},
                              const std::string& stderr_path = "") {
  bool has_config = false;
  for (const std::string& e : env) has_config |= e.rfind("SBT_CONFIG=", 0) == 0;
  if (!has_config) env.push_back("SBT_CONFIG=/nonexistent/sbt_config.cfg");
  std::vector<std::string> args = {host, library};
  args.insert(args.end(), commands.begin(), commands.end());
  return RunProgram(std::move(args), std::move(env), stderr_path);
}

// Runs the host program on the library with `commands` (RunHostProgram).
inline HostRun RunTestHost(const std::vector<std::string>& commands,
                           std::vector<std::string> env = {},
                           const std::string& stderr_path = "") {
  return RunHostProgram(TALVENOR_SBT_TEST_HOST, TALVENOR_SBT_LIBRARY, commands,
                        std::move(env), stderr_path);
}

inline bool ExitedWithZero(const HostRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// The lines a whole-session run printed between sbtinit2's two and
// sbtend's, after checking (as test expectations) that the program exited
// with 0 and that sbtinit2 and sbtend succeeded. A run that printed fewer
// than three lines gives all it printed.
inline std::vector<std::string> SessionBody(const HostRun& run) {
  EXPECT_TRUE(ExitedWithZero(run)) << run.out;
  std::vector<std::string> lines = Lines(run.out);
  EXPECT_GE(lines.size(), 3u) << run.out;
  if (lines.size() < 3) return lines;
  EXPECT_EQ(lines[0], "sbtinit2 0 | none");
  EXPECT_EQ(lines.back(), "sbtend 0 | none");
  return std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // TALVENOR_PLUGINS_SBT_TEST_HOST_FOR_TEST_H_
