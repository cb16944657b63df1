#include "plugins/sbt/session_error.h"

#include <utility>

namespace talvenor {
namespace plugins {
namespace sbt {

void CutForHost(std::string* message) {
  if (message->size() <= kErrorLen) return;
  size_t keep = kErrorLen - 1;
  while (keep > 0 &&
         (static_cast<unsigned char>((*message)[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  message->resize(keep);
  message->push_back('\n');
}

int ReportFailure(SbtCtx* ctx, uint64_t code, std::string message,
                  const char* file, int line) {
  SbtTraceLog(kSbtError, file, line, message);
  message = EscapeControlChars(message);
  CutForHost(&message);
  ctx->error_code = code;
  ctx->error_msg.swap(message);
  return -1;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
