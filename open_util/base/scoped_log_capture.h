// ScopedLogCapture: records every line logged through the logging library,
// from any thread, while it lives. For tests that check what was logged.

#ifndef OPEN_UTIL_BASE_SCOPED_LOG_CAPTURE_H_
#define OPEN_UTIL_BASE_SCOPED_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"

namespace talvenor {

class ScopedLogCapture : public google::LogSink {
 public:
  ScopedLogCapture() { google::AddLogSink(this); }
  ~ScopedLogCapture() override { google::RemoveLogSink(this); }

  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/,
            const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(severity, std::string(message, message_len));
  }

  // How many lines of `severity` read exactly `message`.
  int Count(google::LogSeverity severity, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& line : lines_) {
      count += line.first == severity && line.second == message;
    }
    return count;
  }

  // The lines of `severity`, in the order they were logged.
  std::vector<std::string> Lines(google::LogSeverity severity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    for (const auto& line : lines_) {
      if (line.first == severity) result.push_back(line.second);
    }
    return result;
  }

  // True when some line, of any severity, contains `text`.
  bool AnyLineContains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SCOPED_LOG_CAPTURE_H_
