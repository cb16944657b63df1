/*
 * Runs the sbt_cleanup command. ParseCommandLine turns the words into a CommandLine,
 * RunCleanupCommand opens a CleanupSession from the parameter text, trace file and extra views,
 * and List or Remove prints what ScanLeftovers or RemoveLeftovers report for the session's views.
 * A refused command line is found before any session opens and returns kCleanupExitUsage. A
 * session that cannot start returns kCleanupExitFailed. Reports go to out, while refusals and
 * failures go to err with the program name in front.
 */
#include "plugins/sbt/tools/cleanup_command.h"

#include <map>
#include <memory>
#include <utility>

#include "open_util/base/string_util.h"
#include "plugins/sbt/tools/cleanup_session.h"
#include "plugins/sbt/tools/leftover_removal.h"
#include "plugins/sbt/tools/leftover_scan.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The prefix of every line written to err.
constexpr char kProgram[] = "sbt_cleanup";

constexpr char kCleanupHelp[] =
    "Usage: sbt_cleanup list [OPTIONS] PARMS\n"
    "       sbt_cleanup remove [OPTIONS] PARMS (--all | PATH...)\n"
    "\n"
    "Lists what failed closes, removals and killed hosts left in the views\n"
    "that PARMS names, and removes what is safe to remove. PARMS is the SBT\n"
    "parameter text the host hands to sbtinit2 (e.g.\n"
    "'vips=10.0.0.5,mount_path=cluster:/data,catalog_view=cat'); the\n"
    "environment and the configuration file apply as for the host. The\n"
    "storage service is reached as the host reaches it (gRPC, TLS or\n"
    "SunRPC), and ages are told by the service's clock.\n"
    "\n"
    "list prints one line per leftover:\n"
    "  STATE KIND AGE PATH WHY\n"
    "STATE: safe (remove may take it now), not-yet (live, young, or its\n"
    "name is claimed; WHY tells until when), if-ended (an empty temporary\n"
    "file: safe only once no session that may have made it runs), kept\n"
    "(never removed by this tool). KIND: claim, takeover-marker, probe,\n"
    "temporary-file, unrecorded-file (catalog mode: a data file no catalog\n"
    "record names). PATH is the path on the service, quoted as a shell\n"
    "word. A last line counts them.\n"
    "\n"
    "remove scans again and removes the PATHs given (as list printed them)\n"
    "or, with --all, every leftover listed safe; each under the claim of\n"
    "its name, after checking it again under that claim. It prints\n"
    "'removed KIND PATH: WHAT' or 'not-removed KIND PATH: WHY' for each.\n"
    "\n"
    "Options:\n"
    "  --view=VIEW        a view beside the data view that holds pieces,\n"
    "                     such as a coordinator job's snapshot view\n"
    "                     (data_snapshot_<n>); may be repeated\n"
    "  --trace=FILE       the session's trace file (as the host's)\n"
    "  --sessions-ended   remove: take if-ended entries too; give it only\n"
    "                     when no session that may have made them runs\n"
    "  --all              remove: every leftover listed safe\n"
    "\n"
    "Exit status: 0 done; 1 the session could not start or a view could not\n"
    "be listed; 2 the command line is refused; 3 remove: an entry asked for\n"
    "was not removed.\n";

// The parsed command line. Its command is "list" or "remove" only once ParseCommandLine has
// returned empty text.
struct CommandLine {
  std::string command;
  std::string parms;
  std::string trace;
  std::vector<std::string> views;
  std::vector<std::string> paths;
  bool all = false;
  bool sessions_ended = false;
  bool help = false;
};

// Reads `args`; the empty text, or why the command line is refused.
std::string ParseCommandLine(const std::vector<std::string>& args,
                             CommandLine* line) {
  // After "--" every word counts as positional, even one that starts with '-', so a path that
  // begins with a dash can still be given.
  bool options_end = false;
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    if (options_end || arg.empty() || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      line->help = true;
    } else if (arg == "--all") {
      line->all = true;
    } else if (arg == "--sessions-ended") {
      line->sessions_ended = true;
    } else if (arg.rfind("--view=", 0) == 0) {
      line->views.push_back(arg.substr(7));
    } else if (arg.rfind("--trace=", 0) == 0) {
      line->trace = arg.substr(8);
    } else {
      // Only the option's name: its value may be anything.
      return "unknown option " + arg.substr(0, arg.find('='));
    }
  }
  // --help skips every check that follows, so it prints the usage even when the command words are
  // missing or wrong. An unknown option is still refused first, in the loop above.
  if (line->help) return "";
  if (words.empty()) return "list or remove is required";
  line->command = words[0];
  if (line->command != "list" && line->command != "remove") {
    return "unknown command " + QuoteName(line->command);
  }
  // The words are the command, then the parameter text, then paths. For example, "remove PARMS
  // /view/a /view/b" gives two paths.
  if (words.size() < 2) return "the parameter text is required";
  line->parms = words[1];
  line->paths.assign(words.begin() + 2, words.end());
  if (line->command == "list") {
    if (!line->paths.empty()) return "list takes no paths";
    if (line->all || line->sessions_ended) {
      return "--all and --sessions-ended are options of remove";
    }
  } else if (!line->all && line->paths.empty()) {
    // remove accepts --all and paths together; it refuses only when neither is given.
    return "remove needs --all or the paths to remove";
  }
  return "";
}

// Prints every leftover the scan found, followed by the count line, even when the scan failed, so
// entries found before the failure still show. In that case the status is kCleanupExitFailed. The
// map's operator[] makes a zero count for any state never seen, so all four counts always print.
int List(const CleanupViews& views, FILE* out, FILE* err) {
  std::vector<Leftover> found;
  const Error scanned = ScanLeftovers(views, &found);
  std::map<LeftoverState, int> counts;
  for (const Leftover& entry : found) {
    ++counts[entry.state];
    fprintf(out, "%s %s %s %s %s\n", LeftoverStateName(entry.state),
            LeftoverKindName(entry.kind), FormatAge(entry.age_usecs).c_str(),
            QuoteName(entry.path_on_service).c_str(), entry.why.c_str());
  }
  fprintf(out, "%zu leftovers: %d safe, %d not-yet, %d if-ended, %d kept\n",
          found.size(), counts[LeftoverState::kSafe],
          counts[LeftoverState::kNotYet], counts[LeftoverState::kIfEnded],
          counts[LeftoverState::kKept]);
  if (!scanned.Ok()) {
    fprintf(err, "%s: %s\n", kProgram, scanned.ToString().c_str());
    return kCleanupExitFailed;
  }
  return kCleanupExitOk;
}

// An error from RemoveLeftovers prints no result lines and returns kCleanupExitFailed at once.
// Otherwise every result is printed, and any entry that was not removed turns the status into
// kCleanupExitNotRemoved without stopping the report.
int Remove(const CleanupViews& views, const CommandLine& line, FILE* out,
           FILE* err) {
  RemovalRequest request;
  request.all = line.all;
  request.paths = line.paths;
  request.sessions_ended = line.sessions_ended;
  std::vector<RemovalResult> results;
  const Error removed = RemoveLeftovers(views, request, &results);
  if (!removed.Ok()) {
    fprintf(err, "%s: nothing removed: %s\n", kProgram,
            removed.ToString().c_str());
    return kCleanupExitFailed;
  }
  int status = kCleanupExitOk;
  for (const RemovalResult& result : results) {
    if (!result.removed) status = kCleanupExitNotRemoved;
    fprintf(out, "%s %s %s: %s\n", result.removed ? "removed" : "not-removed",
            LeftoverKindName(result.kind),
            QuoteName(result.path_on_service).c_str(), result.why.c_str());
  }
  return status;
}

}  // namespace

int RunCleanupCommand(const std::vector<std::string>& args, FILE* out,
                      FILE* err, const SessionEnv& env) {
  CommandLine line;
  const std::string refused = ParseCommandLine(args, &line);
  if (!refused.empty()) {
    fprintf(err, "%s: %s (--help shows the usage)\n", kProgram,
            refused.c_str());
    return kCleanupExitUsage;
  }
  if (line.help) {
    fputs(kCleanupHelp, out);
    return kCleanupExitOk;
  }
  Error error;
  std::unique_ptr<CleanupSession> session =
      CleanupSession::Open(line.parms, line.trace, line.views, env, &error);
  // A null session means `error` holds the reason; only its message is printed.
  if (session == nullptr) {
    fprintf(err, "%s: %s\n", kProgram, error.error_msg().c_str());
    return kCleanupExitFailed;
  }
  // A parameter text that names neither a data view nor a catalog view is a usage error, even
  // though it can only be found after the session has opened.
  if (session->views().data.empty() && session->views().catalog.empty()) {
    fprintf(err, "%s: the parameter text names no view\n", kProgram);
    return kCleanupExitUsage;
  }
  return line.command == "list" ? List(session->views(), out, err)
                                : Remove(session->views(), line, out, err);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
