// FileReadState: what the read pipeline (FileReader) keeps of a file
// opened for reading: its size, the position handed to the reader so far,
// the bytes fetched and not yet handed over, and the Read calls kept in
// flight ahead of the reader. It lives in the file's BridgeFileHandle,
// which lets only FileReader change it; everyone else reads it as const.
//
// Threads. The session's thread alone (one call at a time per file). The
// Read calls' answers never touch it: the window records them under its
// own lock (read_ahead.h) and the reader takes them out on its thread.

#ifndef PLUGINS_SBT_FILE_READ_STATE_H_
#define PLUGINS_SBT_FILE_READ_STATE_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/read_ahead.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class FileReadState {
 public:
  // Size 0, offset 0, nothing fetched, no window.
  FileReadState() = default;

  FileReadState(const FileReadState&) = delete;
  FileReadState& operator=(const FileReadState&) = delete;

  // The size GetFileSize reported when the file was opened for reading;
  // 0 until then (and for a file opened for writing).
  uint64_t file_size() const { return file_size_; }
  void set_file_size(uint64_t file_size) { file_size_ = file_size; }

  // File offset of the next byte handed to the reader.
  int64_t offset() const { return offset_; }

  // Bytes handed to the reader.
  int64_t transferred_bytes() const { return transferred_bytes_; }

  // Bytes fetched and not yet handed over; they start at offset().
  int64_t buffered_bytes() const { return read_ahead_.size(); }

  // Keeps `bytes` (shared, not copied), the file's bytes after those
  // buffered.
  void Append(const ZeroCopyBuffer& bytes);

  // Copies the first `count` buffered bytes (0 to buffered_bytes()) to
  // `out` and moves the offset and the count past them.
  void Consume(int64_t count, char* out);

  // The Read calls kept in flight ahead of the reader; null until the
  // first read that needs the service makes it.
  const std::shared_ptr<ReadWindow>& window() const { return window_; }
  void set_window(std::shared_ptr<ReadWindow> window) {
    window_ = std::move(window);
  }

 private:
  uint64_t file_size_ = 0;
  int64_t offset_ = 0;
  int64_t transferred_bytes_ = 0;
  ZeroCopyBuffer read_ahead_;
  std::shared_ptr<ReadWindow> window_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FILE_READ_STATE_H_
