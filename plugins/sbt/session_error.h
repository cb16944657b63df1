// How a session call reports its failure to the host: the whole message to
// the SBT trace log, a cut and escaped copy with its code into the context,
// where sbterror finds it.
//
// The session's calls and the units they call (set-up, piece operations,
// catalog steps) all report through here, and their trace lines name
// kSessionTraceFile as their source, so the trace log reads the same
// whichever unit a step lives in.

#ifndef PLUGINS_SBT_SESSION_ERROR_H_
#define PLUGINS_SBT_SESSION_ERROR_H_

#include <cstdint>
#include <string>

#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The source file the session layer's trace lines name.
inline constexpr char kSessionTraceFile[] = "plugins/sbt/sbt_lib_impl.cc";

// Longest message stored for the host, newline included.
inline constexpr uint32_t kErrorLen = 160;

// `message` cut for the host: a message longer than kErrorLen bytes keeps
// its first kErrorLen - 1 bytes, shortened to a whole UTF-8 character, and
// a newline. One that ends (before a newline) with the address a transport
// failure names, " (server <address>)", keeps that whole: the cut falls
// before it, unless that would leave fewer than 40 bytes of the cause
// (what follows the first ", error: "): the cause comes first.
void CutForHost(std::string* message);

// Reports a failure of a session call: the whole message to the trace log
// (level "E", at `file`:`line`), the host's text of it and `code` into the
// context. Returns -1. Messages carry texts from outside (addresses, view
// and piece names, the parameter text, lower layers' error texts) as they
// came: the trace line escapes the message with EscapeControlCharacters
// (its fixed text has nothing to escape); the stored text keeps the form
// the host has always read: control characters as "\n", "\r", "\t" or
// "\xNN", backslashes as they are.
//
// The host's text is the message itself when it fits kErrorLen. A longer
// one leaves out what the trace keeps for it, so that the cause, which
// comes last, fits too: the requests that failed storage and coordinator
// calls name (", arg: <request>" before ", error: "), gRPC's words around
// a failed connection's cause (GRpcFailureCauses) and the labels of the
// storage service's errors (WithoutBridgeErrorLabels); a message that
// carries the refusal of a certificate or configuration file gives that
// refusal alone, behind the call's name (naming the field where the
// parser stopped by its own name when its path does not fit,
// WithFieldNameOnly); each run of blanks becomes one blank. A message that
// names what a failed close leaves (" (leaving <names>: <what>...)", before
// its cause) keeps both what it leaves and why: as far as needed, the list
// loses its times (" until <hh:mm:ss> UTC"), then gives its names alone
// (" (leaving record, data, marker)"), then the cause keeps only its
// innermost error (what follows its last ", error: "). A line feed ends
// it, and what still does not fit is cut (CutForHost).
//
// A message that carries the text of a refused TLS handshake
// (FindTlsRefusalText), or of a port that speaks the other transport's
// protocol (FindPortProtocolRefusalText), gives the host that text alone,
// behind the call's name, whatever its length ("sbtbackup: TLS handshake
// refused: ...", "sbtbackup: Wrong port: ..."): the storage call, its
// arguments and the transport's text around it would push the cause past
// the cut.
//
// The call's name is the message's first word when a ':' follows it or
// when it is an entry point's ("sbt..."). The trace line keeps the whole
// message.
int ReportFailure(SbtCtx* ctx, uint64_t code, std::string message,
                  const char* file, int line);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

// Reports a failure of code `code` (7501 for SBT_FAIL) at this line; -1.
#define SBT_FAIL_WITH_CODE(ctx, code, message)                               \
  ::talvenor::plugins::sbt::ReportFailure(                                   \
      (ctx), (code), (message), ::talvenor::plugins::sbt::kSessionTraceFile, \
      __LINE__)
#define SBT_FAIL(ctx, message) \
  SBT_FAIL_WITH_CODE((ctx), SBT_ERROR_GENERAL, (message))

// Trace lines of the session layer, naming kSessionTraceFile.
#define SBT_SESSION_TRACE_ERROR(...)                             \
  SBT_TRACE_IN_FILE(::talvenor::plugins::sbt::kSessionTraceFile, \
                    ::talvenor::plugins::sbt::kSbtError, __VA_ARGS__)
#define SBT_SESSION_TRACE_INFO(...)                              \
  SBT_TRACE_IN_FILE(::talvenor::plugins::sbt::kSessionTraceFile, \
                    ::talvenor::plugins::sbt::kSbtInfo, __VA_ARGS__)

#endif  // PLUGINS_SBT_SESSION_ERROR_H_
