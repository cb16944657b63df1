#include "plugins/sbt/session_error.h"

#include <ctype.h>

#include <algorithm>

#include "open_util/base/string_util.h"
#include "plugins/sbt/bridge_result_error.h"
#include "plugins/sbt/grpc_status_error.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/sbt_config.h"
#include "plugins/sbt/storage_connection.h"
#include "plugins/sbt/text_proto.h"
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

// The end of the one-line text form of a request (protobuf's
// ShortDebugString) that begins at `from` in `text`: where the ", error: "
// that follows it begins, outside the request's quoted strings. npos when
// the text at `from` does not begin as a request's text does (a field name
// followed by ':' or " {", or nothing at all), or when no ", error: "
// follows.
size_t RequestTextEnd(const std::string& text, size_t from) {
  static constexpr char kError[] = ", error: ";
  constexpr size_t kErrorSize = sizeof(kError) - 1;
  size_t at = from;
  while (at < text.size() &&
         (isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) {
    ++at;
  }
  if (at == from) {
    return text.compare(at, kErrorSize, kError) == 0 ? at : std::string::npos;
  }
  if (text.compare(at, 1, ":") != 0 && text.compare(at, 2, " {") != 0) {
    return std::string::npos;
  }
  bool quoted = false;
  for (; at < text.size(); ++at) {
    if (quoted) {
      // Quotes and backslashes inside a value are escaped.
      if (text[at] == '\\') {
        ++at;
      } else if (text[at] == '"') {
        quoted = false;
      }
    } else if (text[at] == '"') {
      quoted = true;
    } else if (text.compare(at, kErrorSize, kError) == 0) {
      return at;
    }
  }
  return std::string::npos;
}

// `text` without the requests that the failures of storage and coordinator
// calls name ("Error in Rename, arg: <request>, error: <error>" becomes
// "Error in Rename, error: <error>").
std::string WithoutCallArguments(const std::string& text) {
  static constexpr char kArg[] = ", arg: ";
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(kArg); at != std::string::npos;) {
    const size_t end = RequestTextEnd(text, at + sizeof(kArg) - 1);
    if (end == std::string::npos) {
      at = text.find(kArg, at + 1);
      continue;
    }
    out.append(text, copied, at - copied);
    copied = end;
    at = text.find(kArg, end);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Where the refusal of a certificate or configuration file begins in
// `message`: the refusal names the file, the place and the fault, all the
// host needs to mend it. npos when `message` carries none.
size_t FileRefusalStart(const std::string& message) {
  size_t start = std::string::npos;
  for (const char* lead : {kCertificateFileUnreadable, kCertificateFileUnparsed,
                           kConfigFileUnparsed}) {
    start = std::min(start, message.find(lead));
  }
  return start;
}

// `text` behind the call's name that `message` begins with, if any.
std::string BehindCallName(const std::string& message,
                           const std::string& text) {
  const std::string name = LeadingCallName(message);
  return name.empty() ? text : name + ": " + text;
}

// `message` without what the trace keeps for it, for a host that has no
// room for all of it, so that its cause, which comes last, fits too: the
// requests of failed calls, gRPC's words around a failed connection's
// cause and the labels of the storage service's errors; of a message that
// carries a file's refusal, the refusal alone behind the call's name, with
// the field it names by its own name when the whole path does not fit.
std::string ShortenedForHost(const std::string& message) {
  const size_t file = FileRefusalStart(message);
  if (file != std::string::npos) {
    const std::string refusal = BehindCallName(message, message.substr(file));
    return EscapeForHost(refusal).size() < kErrorLen
               ? refusal
               : WithFieldNameOnly(refusal);
  }
  return WithoutBridgeErrorLabels(
      GRpcFailureCauses(WithoutCallArguments(message)));
}

// `text` with each run of blanks made one blank: fixed texts carry runs of
// blanks of their own, which a host short of room needs least.
std::string WithSingleBlanks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(ch);
  }
  return out;
}

// Where the list of what a failed close leaves (" (leaving <names>:
// <what>[; <names>: <what>]...)") stands in `text`: from its blank to one
// past its ")", which ends the text or comes right before ", error: ".
// False when `text` has none.
bool FindLeavingList(const std::string& text, size_t* begin, size_t* end) {
  static constexpr char kLeaving[] = " (leaving ";
  static constexpr char kBeforeCause[] = "), error: ";
  const size_t at = text.find(kLeaving);
  if (at == std::string::npos) return false;
  size_t close = text.find(kBeforeCause, at);
  if (close == std::string::npos) {
    if (text.back() != ')') return false;
    close = text.size() - 1;
  }
  *begin = at;
  *end = close + 1;
  return true;
}

// The leaving list `list` (as FindLeavingList finds it) without the times
// its kinds name (" until <hh:mm:ss> UTC").
std::string WithoutUntilTimes(const std::string& list) {
  static constexpr char kUntil[] = " until ";
  static constexpr char kUtc[] = " UTC";
  std::string out;
  size_t copied = 0;
  for (size_t at = list.find(kUntil); at != std::string::npos;
       at = list.find(kUntil, copied)) {
    const size_t utc = list.find(kUtc, at);
    if (utc == std::string::npos) break;
    out.append(list, copied, at - copied);
    copied = utc + sizeof(kUtc) - 1;
  }
  out.append(list, copied, std::string::npos);
  return out;
}

// The leaving list `list` with its names alone, in their order
// (" (leaving record, data, marker)"): what stays, without how.
std::string LeavingNamesOnly(const std::string& list) {
  static constexpr char kLeaving[] = " (leaving ";
  const std::string body =
      list.substr(sizeof(kLeaving) - 1, list.size() - sizeof(kLeaving));
  std::string names;
  for (const std::string& kind : Split(body, ";", /*trim_spaces=*/true,
                                       /*exclude_empty_string=*/true)) {
    // What a kind says of its names follows the last ": " (a time in it
    // has colons, never ": ").
    const size_t what = kind.rfind(": ");
    if (!names.empty()) names += ", ";
    names += what == std::string::npos ? kind : kind.substr(0, what);
  }
  return " (leaving " + names + ")";
}

// `text`, a message for the host that names what a failed close leaves,
// shortened so that both what it leaves and why fit kErrorLen with the
// line feed that ends it. What the list says of each name matters most to
// the DBA, then the cause, then until when: the cause keeps only its
// innermost error (what follows the last ", error: "), then the list loses
// its times. A list that ends the text, with no cause behind it, gives its
// names alone when that is what fits. Else CutForHost cuts the cause. The
// trace keeps it all. Other texts are returned as they are.
std::string WithShorterLeavingList(const std::string& text) {
  const auto fits = [](const std::string& candidate) {
    return EscapeForHost(candidate).size() < kErrorLen;
  };
  size_t begin = 0;
  size_t end = 0;
  if (fits(text) || !FindLeavingList(text, &begin, &end)) return text;
  const std::string head = text.substr(0, begin);
  const std::string list = text.substr(begin, end - begin);
  std::string cause = text.substr(end);
  static constexpr char kCause[] = ", error: ";
  const size_t innermost = cause.rfind(kCause);
  if (innermost != std::string::npos && innermost != 0) {
    cause = kCause + cause.substr(innermost + sizeof(kCause) - 1);
  }
  const std::string with_times = head + list + cause;
  if (fits(with_times)) return with_times;
  const std::string without_times = head + WithoutUntilTimes(list) + cause;
  if (fits(without_times) || !cause.empty()) return without_times;
  return head + LeavingNamesOnly(list);
}

}  // namespace

void CutForHost(std::string* message) {
  if (message->size() <= kErrorLen) return;
  // The address a transport failure names comes last, after its cause: the
  // cut falls before it, so that a session with several addresses knows
  // which one failed.
  std::string server;
  size_t body = message->size();
  if (body > 0 && (*message)[body - 1] == '\n') --body;
  static constexpr char kServer[] = " (server ";
  const size_t at = message->rfind(kServer, body);
  if (at != std::string::npos && body > 0 && (*message)[body - 1] == ')' &&
      message->find(' ', at + sizeof(kServer) - 1) >= body &&
      body - at < kErrorLen / 2) {
    server = message->substr(at, body - at);
    body = at;
  } else {
    body = message->size();
  }
  size_t keep = std::min(body, kErrorLen - 1 - server.size());
  // The cause beats the address: when keeping the address would leave
  // fewer than kMinCauseBytes of the cause (what follows the first
  // ", error: ", where a failure's chain of causes begins), and the cut
  // without it keeps more, the cut falls in the address instead.
  static constexpr char kCause[] = ", error: ";
  constexpr size_t kMinCauseBytes = 40;
  const size_t cause = message->find(kCause);
  if (!server.empty() && cause < body &&
      cause + sizeof(kCause) - 1 < kErrorLen - 1 &&
      keep < std::min(body, cause + sizeof(kCause) - 1 + kMinCauseBytes)) {
    server.clear();
    keep = std::min(message->size(), size_t{kErrorLen - 1});
  }
  while (keep > 0 &&
         (static_cast<unsigned char>((*message)[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  message->resize(keep);
  message->append(server);
  message->push_back('\n');
}

int ReportFailure(SbtCtx* ctx, uint64_t code, std::string message,
                  const char* file, int line) {
  // A failure message is fixed text and outside values, so escaping it
  // whole escapes each value once.
  SbtTraceLog(kSbtError, file, line, EscapeControlCharacters(message));
  std::string host = EscapeForHost(message);
  const std::string& tls_refusal = FindTlsRefusalText(message);
  const std::string& refusal =
      !tls_refusal.empty() ? tls_refusal : FindPortProtocolRefusalText(message);
  if (!refusal.empty()) {
    host = EscapeForHost(BehindCallName(message, refusal));
  } else if (host.size() > kErrorLen) {
    // Shortened, and cut if it still does not fit: either way the line feed
    // at its end tells the host that the trace holds the whole text.
    host = EscapeForHost(WithShorterLeavingList(
               WithSingleBlanks(ShortenedForHost(message)))) +
           "\n";
  }
  CutForHost(&host);
  ctx->error_code = code;
  ctx->error_msg.swap(host);
  return -1;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
