#include "open_util/thread/thread_id.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "glog/logging.h"
#include "open_util/base/scoped_runner.h"
#include "open_util/base/string_util.h"

namespace talvenor {
namespace thread {

pid_t ThreadId::KernelVal() { return syscall(SYS_gettid); }

std::vector<int> ThreadId::KernelValList() {
  const std::string proc_task_dir = "/proc/self/task";
  DIR* dir;
  PCHECK((dir = opendir(proc_task_dir.c_str())) != NULL);
  std::vector<int> result;
  for (;;) {
    struct dirent entry;
    struct dirent* dirent_result;
    // readdir_r is deprecated in favour of readdir, which is as safe for a
    // directory stream that only this call uses; keeping the re-entrant form
    // keeps the failure text. It returns the error instead of setting errno.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const int rc = readdir_r(dir, &entry, &dirent_result);
#pragma GCC diagnostic pop
    if (rc != 0) {
      errno = rc;
      PLOG(FATAL) << "Check failed: !readdir_r(dir, &entry, &dirent_result) ";
    }
    if (dirent_result == nullptr) break;
    const std::string name = entry.d_name;
    if (name == "." || name == "..") continue;
    int tid;
    if (!ToInteger<int>(name.c_str(), &tid)) {
      LOG(FATAL) << "Error parsing a valid pid from " << name;
    }
    result.push_back(tid);
  }
  CHECK_GE(result.size(), 1ULL);
  closedir(dir);
  return result;
}

pid_t ThreadGroupId::Get() {
  FILE* fp = fopen("/proc/self/status", "r");
  PCHECK(fp) << "Could not open /proc/self/status for current process.";
  // fclose releases the stream even when it fails, so it is never retried:
  // a second call would free the stream twice. An interrupted close has
  // lost nothing on a stream that was only read.
  ScopedRunner closer([fp] {
    if (fclose(fp) != 0 && errno != EINTR) {
      PLOG(FATAL) << "Check failed: !fclose(fp) ";
    }
  });
  return ParseStatus(fp);
}

pid_t ThreadGroupId::ParseStatus(FILE* fp) {
  pid_t result = -1;
  char* line = nullptr;
  size_t capacity = 0;
  ScopedRunner free_line([&line] { free(line); });
  while (getline(&line, &capacity, fp) != -1) {
    std::vector<std::string> tokens =
        Split(line, " \t", /*trim_spaces=*/true, /*exclude_empty_string=*/true);
    if (tokens.empty()) continue;
    std::string& key = tokens[0];
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (key != "tgid:") continue;
    CHECK_EQ(tokens.size(), 2ULL);
    int value;
    if (!ToInteger<int>(tokens[1].c_str(), &value)) continue;
    result = value;
    CHECK_GT(result, 0);
    break;
  }
  LOG_IF(FATAL, result <= 0)
      << "Could not find thread group id in /proc/self/status.";
  return result;
}

}  // namespace thread
}  // namespace talvenor
