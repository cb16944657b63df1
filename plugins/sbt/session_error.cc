#include "plugins/sbt/session_error.h"

#include <ctype.h>

#include <utility>

#include "open_util/base/string_util.h"
#include "plugins/sbt/tls_handshake_refusal.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

bool IsControlChar(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `text` as the host reads it from sbterror: each control character
// written as "\n", "\r", "\t" or "\x" and two hexadecimal digits, every
// other byte (a backslash too) kept. The host's texts have always had this
// form; trace lines escape outside text with EscapeControlCharacters.
std::string EscapeForHost(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!IsControlChar(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      StringPrintf(&out, "\\x%02x", c);
    }
  }
  return out;
}

// The name of the call `message` begins with: its first word (letters,
// digits, '_') when a ':' follows it ("sbtbackup: ...",
// "WriteMetadataFile: ...") or when it names an entry point ("sbtbackup
// error: ..."); empty otherwise ("Error in removing files, ...").
std::string LeadingCallName(const std::string& message) {
  size_t end = 0;
  while (end < message.size() &&
         (isalnum(static_cast<unsigned char>(message[end])) ||
          message[end] == '_')) {
    ++end;
  }
  if (end == 0) return "";
  const bool colon = end < message.size() && message[end] == ':';
  if (!colon && message.compare(0, 3, "sbt") != 0) return "";
  return message.substr(0, end);
}

// What the host reads of `message`: the refusal of a TLS handshake that
// it carries, behind the call's name, or the message itself.
std::string HostText(std::string message) {
  const std::string& refusal = FindTlsRefusalText(message);
  if (refusal.empty()) return message;
  const std::string name = LeadingCallName(message);
  return name.empty() ? refusal : name + ": " + refusal;
}

}  // namespace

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
  // A failure message is fixed text and outside values, so escaping it
  // whole escapes each value once.
  SbtTraceLog(kSbtError, file, line, EscapeControlCharacters(message));
  message = EscapeForHost(HostText(std::move(message)));
  CutForHost(&message);
  ctx->error_code = code;
  ctx->error_msg.swap(message);
  return -1;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
