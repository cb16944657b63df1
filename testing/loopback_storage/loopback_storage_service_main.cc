// loopback_storage_service: serves a directory as the storage service (and
// its coordinator) on loopback, until SIGINT or SIGTERM.
//
//   loopback_storage_service --root DIR [--port N] [--address A]
//       [--view NAME]... [--tls-cert F --tls-key F [--tls-ca F]]
//       [--coordinator-port N] [--sunrpc-port N] [--fault-plan F.json]
//       [--no-dedup] [--min-chunk-size N --max-chunk-size N]
//       [--chunk-store-bytes N]
//
// Flags take "--flag value" or "--flag=value"; "-" and "_" are the same in
// flag names; --help prints the flags. Standard output: the storage port on
// the first line, "coordinator_port <n>" on the second and "sunrpc_port <n>"
// (-1 when off) on the third (scripts read these three), then the same in
// words, where the log goes and the chunk
// store's capacity. When the service stops, its counters go to standard
// error on one line starting "loopback storage: ".

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "google/protobuf/util/json_util.h"
#include "testing/loopback_storage/chunk_store.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace loopback_storage {
namespace {

constexpr int64_t kMaxInputFileBytes = 1 << 20;

constexpr char kUsage[] =
    "usage: loopback_storage_service --root DIR [--port N] [--address A]\n"
    "    [--view NAME]... [--tls-cert F --tls-key F [--tls-ca F]]\n"
    "    [--coordinator-port N] [--sunrpc-port N] [--fault-plan F.json]\n"
    "    [--no-dedup] [--min-chunk-size N --max-chunk-size N]\n"
    "    [--chunk-store-bytes N]\n";

// The short usage, after a refused argument.
void Usage() { std::cerr << kUsage << "(--help describes the flags)\n"; }

// --help: the usage with every flag, on standard output.
void Help() {
  std::cout
      << kUsage
      << "\n"
         "Serves the views under DIR as the storage service, its forwarding\n"
         "service and the coordinator, until SIGINT or SIGTERM. Flags take\n"
         "\"--flag value\" or \"--flag=value\".\n"
         "\n"
         "  --root DIR            directory that holds the views; made if "
         "missing\n"
         "  --port N              storage port; 0 (default): the system "
         "chooses\n"
         "  --address A           listening address (default 127.0.0.1)\n"
         "  --view NAME           makes the view NAME under the root; "
         "repeatable\n"
         "  --tls-cert F --tls-key F\n"
         "                        TLS on the storage port with this PEM "
         "certificate\n"
         "                        chain and key\n"
         "  --tls-ca F            with TLS: clients must present a "
         "certificate\n"
         "                        signed by a CA in F\n"
         "  --coordinator-port N  with TLS: the coordinator's own plain port\n"
         "                        (default 0: the system chooses); without "
         "TLS the\n"
         "                        coordinator shares the storage port\n"
         "  --sunrpc-port N       also serves storage over ProtoRPC on SunRPC "
         "on this\n"
         "                        port; 0: the system chooses (default: "
         "off)\n"
         "  --fault-plan F.json   faults to inject (JSON form of FaultPlan)\n"
         "  --no-dedup            lookups tell clients not to deduplicate\n"
         "  --min-chunk-size N --max-chunk-size N\n"
         "                        chunk sizes lookups give to clients\n"
         "  --chunk-store-bytes N most bytes of chunks kept for "
         "deduplication;\n"
         "                        beyond it the oldest chunks are evicted "
         "(default:\n"
         "                        a quarter of this machine's memory, here "
      << ChunkStore::DefaultCapacityBytes()
      << ")\n"
         "\n"
         "Standard output: the storage port, then \"coordinator_port <n>\", "
         "then\n"
         "\"sunrpc_port <n>\" (-1 when off), then the same in words. The log "
         "goes to\n"
         "glog's files (GLOG_log_dir), or to standard error with "
         "GLOG_logtostderr=1.\n"
         "On stop, one line with the counters goes to standard error:\n"
         "\"loopback storage: ...\".\n";
}

// Where glog writes this process's log, in words.
std::string LogDestination(const char* argv0) {
  if (FLAGS_logtostderr) return "standard error";
  std::string program = argv0;
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) program = program.substr(slash + 1);
  // glog writes to the first of these directories it can, and keeps a
  // link "<program>.INFO" there to the current file.
  const std::vector<std::string>& dirs = google::GetLoggingDirectories();
  std::string dir = dirs.empty() ? std::string(".") : dirs.front();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string where = dir + (dir == "/" ? "" : "/") + program + ".INFO";
  if (FLAGS_alsologtostderr) where += " and standard error";
  return where;
}

// The whole of a file of at most kMaxInputFileBytes. Reads one byte more
// than that at the most, so that an endless file (a device, a FIFO fed
// forever) is refused instead of read into memory without end.
bool ReadSmallFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data(kMaxInputFileBytes + 1, '\0');
  in.read(&data[0], static_cast<std::streamsize>(data.size()));
  if (in.bad()) return false;
  data.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<int64_t>(data.size()) > kMaxInputFileBytes) return false;
  *contents = std::move(data);
  return true;
}

bool ParseInt(const std::string& text, int64_t min, int64_t max,
              int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

int Run(int argc, char** argv) {
  ServerOptions options;
  std::string cert_file, key_file, ca_file, plan_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Help();
      return 0;
    }
    if (arg.compare(0, 2, "--") != 0) {
      std::cerr << "unexpected argument: " << arg << "\n";
      Usage();
      return 2;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    if (name == "no-dedup") {
      options.storage.use_dedup_chunks = false;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::cerr << "--" << name << " needs a value\n";
        return 2;
      }
      value = argv[++i];
    }
    int64_t number = 0;
    auto need_int = [&](int64_t min, int64_t max) {
      if (ParseInt(value, min, max, &number)) return true;
      std::cerr << "--" << name << ": expected a number from " << min
                << " to " << max << ", got \"" << value << "\"\n";
      return false;
    };
    if (name == "root") {
      options.root_dir = value;
    } else if (name == "port") {
      if (!need_int(0, 65535)) return 2;
      options.port = number;
    } else if (name == "coordinator-port") {
      if (!need_int(0, 65535)) return 2;
      options.coordinator_port = number;
    } else if (name == "sunrpc-port") {
      if (!need_int(0, 65535)) return 2;
      options.sunrpc_port = number;
    } else if (name == "address") {
      options.address = value;
    } else if (name == "view") {
      options.views.push_back(value);
    } else if (name == "tls-cert") {
      cert_file = value;
    } else if (name == "tls-key") {
      key_file = value;
    } else if (name == "tls-ca") {
      ca_file = value;
    } else if (name == "fault-plan") {
      plan_file = value;
    } else if (name == "min-chunk-size") {
      if (!need_int(1, 64 << 20)) return 2;
      options.storage.min_chunk_size = number;
    } else if (name == "max-chunk-size") {
      if (!need_int(1, 64 << 20)) return 2;
      options.storage.max_chunk_size = number;
    } else if (name == "chunk-store-bytes") {
      if (!need_int(1, std::numeric_limits<int64_t>::max())) return 2;
      options.storage.chunk_store_capacity_bytes = number;
    } else {
      std::cerr << "unknown flag --" << name << "\n";
      Usage();
      return 2;
    }
  }
  if (options.root_dir.empty()) {
    std::cerr << "--root is required\n";
    Usage();
    return 2;
  }
  if ((options.storage.min_chunk_size > 0) !=
      (options.storage.max_chunk_size > 0)) {
    std::cerr << "--min-chunk-size and --max-chunk-size go together\n";
    return 2;
  }
  if (mkdir(options.root_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::cerr << "cannot make " << options.root_dir << ": " << strerror(errno)
              << "\n";
    return 1;
  }
  if (cert_file.empty() != key_file.empty() ||
      (!ca_file.empty() && cert_file.empty())) {
    std::cerr << "--tls-cert and --tls-key go together; --tls-ca needs them\n";
    return 2;
  }
  if (!cert_file.empty()) {
    if (!ReadSmallFile(cert_file, &options.tls.cert_chain) ||
        !ReadSmallFile(key_file, &options.tls.private_key) ||
        (!ca_file.empty() && !ReadSmallFile(ca_file, &options.tls.client_ca))) {
      std::cerr << "cannot read the TLS files\n";
      return 1;
    }
  }
  if (!plan_file.empty()) {
    std::string json;
    if (!ReadSmallFile(plan_file, &json)) {
      std::cerr << "cannot read " << plan_file << "\n";
      return 1;
    }
    const auto parsed =
        google::protobuf::util::JsonStringToMessage(json, &options.fault_plan);
    if (!parsed.ok()) {
      std::cerr << plan_file << ": " << parsed.ToString() << "\n";
      return 2;
    }
    const plugins::Error refused = CheckFaultPlan(options.fault_plan);
    if (!refused.Ok()) {
      std::cerr << plan_file << ": " << refused.error_msg() << "\n";
      return 2;
    }
  }

  // Block the stop signals before gRPC starts its threads, so that every
  // thread inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  plugins::Error error;
  std::unique_ptr<LoopbackStorageServer> server =
      LoopbackStorageServer::Start(options, &error);
  if (server == nullptr) {
    std::cerr << error.ToString() << "\n";
    return 1;
  }
  // The three bare lines first: scripts and tests read them as they are.
  std::cout << server->port() << "\n"
            << "coordinator_port " << server->coordinator_port() << "\n"
            << "sunrpc_port " << server->sunrpc_port() << "\n"
            << "storage on " << server->address()
            << (server->tls() ? " (TLS)" : "") << ", coordinator on "
            << server->coordinator_address() << "\n"
            << "log: " << LogDestination(argv[0]) << "\n"
            << "chunk store: up to "
            << options.storage.chunk_store_capacity_bytes
            << " bytes (--chunk-store-bytes)\n"
            << std::flush;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  LOG(INFO) << "Stopping on signal " << signal_number;
  server->Stop();
  // One line, named in words; scripts find it by its prefix.
  std::cerr << "loopback storage: " << server->Stats().ToString() << "\n";
  return 0;
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor

int main(int argc, char** argv) {
  // This process is a server of its own, not a library in someone else's,
  // so it may tune its allocator. A Write's data arrives in gRPC's receive
  // buffers, which are freed when the Write ends: by default the allocator
  // gives such memory back to the system, so that every new buffer is
  // memory never touched before and costs a page fault per 4 KiB. Kept
  // instead (and buffers of up to 32 MiB taken from the heap rather than
  // mapped one by one), the next Write receives into warm memory.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  google::InitGoogleLogging(argv[0]);
  return talvenor::loopback_storage::Run(argc, argv);
}
