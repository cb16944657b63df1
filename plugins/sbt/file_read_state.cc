/*
 * Holds a read file's fetched bytes ahead of the reader and moves its offset and transferred count
 * as they are handed over.
 */
#include "plugins/sbt/file_read_state.h"

namespace talvenor {
namespace plugins {
namespace sbt {

void FileReadState::Append(const ZeroCopyBuffer& bytes) {
  read_ahead_.Append(bytes);
}

void FileReadState::Consume(int64_t count, char* out) {
  // Returns before the copy, so a zero-byte read whose buffer is null changes nothing.
  if (count == 0) return;
  read_ahead_.CopyToBuffer(out, 0, count);
  read_ahead_.Erase(0, count);
  offset_ += count;
  transferred_bytes_ += count;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
