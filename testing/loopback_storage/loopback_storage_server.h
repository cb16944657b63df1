// LoopbackStorageServer: runs the loopback storage service, its forwarding
// service and the coordinator in this process, for tests (the in-process
// fixture) and for the loopback_storage_service binary.
//
// The storage service and the forwarding service listen on one port, with
// TLS when a certificate is given. The coordinator's own service is always
// plain text: without TLS it shares the storage port; with TLS the server
// opens a second, plain port for it. Both ports are chosen by the system
// when 0. gRPC's receive limit is raised to 128 MiB, so 4 MiB blocks and
// larger writes fit. Both servers carry the ReplyBytesInterceptor, which
// sends the replies that fault rules give as raw bytes. Calls are served
// asynchronously: gRPC hands each to the server's pool of kCallWorkers
// threads, which runs it (holds, delays and file I/O block there) and
// finishes it.
//
// Typical test use:
//   ServerOptions options;
//   options.views = {"view1"};
//   plugins::Error error;
//   auto server = LoopbackStorageServer::Start(options, &error);
//   // connect to server->address(); mount path server->MountPath("view1")
//   FaultRule rule; rule.set_method("Write"); rule.set_call(2);
//   rule.set_storage_error(5);
//   server->AddFault(rule);
//   ... server->CallsOf("Write"), server->Stats(), server->Jobs() ...
// Destroying the server stops it (held calls are let go) and, when it made
// its own temporary root, removes that directory with everything in it.

#ifndef TESTING_LOOPBACK_STORAGE_LOOPBACK_STORAGE_SERVER_H_
#define TESTING_LOOPBACK_STORAGE_LOOPBACK_STORAGE_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "grpcpp/server.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/base/error.h"
#include "testing/loopback_storage/coordinator_service.h"
#include "testing/loopback_storage/fault_injector.h"
#include "testing/loopback_storage/loopback_storage_service.h"
#include "testing/loopback_storage/protorpc_front_end.h"
#include "testing/loopback_storage/storage_root.h"

namespace talvenor {
namespace loopback_storage {

// TLS material as PEM text. TLS is on when `cert_chain` is not empty.
struct TlsOptions {
  std::string cert_chain;
  std::string private_key;
  // When set, clients must present a certificate signed by one of these.
  std::string client_ca;
};

struct ServerOptions {
  // Directory that holds the views; it must exist. Empty: a new temporary
  // directory, removed when the server goes.
  std::string root_dir;
  // Listening address: "127.0.0.1", "::1", "0.0.0.0", ...
  std::string address = "127.0.0.1";
  int port = 0;
  // The coordinator's plain port when TLS is on (0: chosen by the system).
  int coordinator_port = 0;
  // The storage service over ProtoRPC on SunRPC (protorpc_front_end.h):
  // -1 off, 0 a port chosen by the system, else that port.
  int sunrpc_port = -1;
  // Views made at start (existing ones are kept).
  std::vector<std::string> views;
  StorageOptions storage;
  TlsOptions tls;
  // Rules in force from the first call on.
  FaultPlan fault_plan;
};

class LoopbackStorageServer {
 public:
  // Threads that run the gRPC calls of all services. A held or delayed call
  // keeps its thread, so there are more than the calls a test holds at once.
  static constexpr int kCallWorkers = 64;

  // Starts serving. Returns null with `*error` filled in (kInvalid) when
  // the options are bad (a fault plan CheckFaultPlan refuses among them),
  // the root cannot be used, a view cannot be made or
  // a port cannot be bound. A port given (not 0) that is taken, the SunRPC
  // one too, is tried again for up to 5 s, so a server can be started again
  // on the root and ports of one just stopped (or killed): it serves the
  // same files, and creates re-sent across the restart are known as
  // repeats; call counters and the chunk store start empty.
  static std::unique_ptr<LoopbackStorageServer> Start(
      const ServerOptions& options, plugins::Error* error);

  ~LoopbackStorageServer();
  LoopbackStorageServer(const LoopbackStorageServer&) = delete;
  LoopbackStorageServer& operator=(const LoopbackStorageServer&) = delete;

  // Stops serving; held calls are released and end with CANCELLED.
  // Idempotent; the destructor calls it.
  void Stop();

  int port() const { return port_; }
  int coordinator_port() const { return coordinator_port_; }
  // The SunRPC port of the storage service; -1 when it is off.
  int sunrpc_port() const { return sunrpc_port_; }
  bool tls() const { return tls_; }
  // "host:port" of the storage service, as a client dials it.
  std::string address() const;
  std::string coordinator_address() const;
  // "<address>:/<view>", the mount path a client uses for the view.
  std::string MountPath(const std::string& view) const;
  const std::string& root_dir() const { return root_->root_dir(); }
  // Local path of `relative` ("view/a/b") under the root.
  std::string LocalPath(const std::string& relative) const;

  // Makes the view (a directory under the root); an existing one is kept.
  plugins::Error CreateView(const std::string& view);

  // Faults and the call record (see FaultInjector).
  FaultInjector* faults() { return &faults_; }
  // Adds a rule (FaultInjector::AddRule). A rule that names no method of
  // the service is a mistake of the test, which would otherwise run
  // without its fault: fatal, with the refusal's text.
  void AddFault(const FaultRule& rule);
  void ReleaseHeld() { faults_.ReleaseHeld(); }
  bool WaitForHeld(int n, std::chrono::milliseconds timeout) const {
    return faults_.WaitForHeld(n, timeout);
  }
  std::vector<CallRecord> Calls() const { return faults_.Calls(); }
  std::vector<CallRecord> CallsOf(const std::string& method) const {
    return faults_.CallsOf(method);
  }
  void ClearCalls() { faults_.ClearCalls(); }
  int64_t CallRecordBytes() const { return faults_.RecordedBytes(); }

  StorageStats Stats() const { return storage_->Stats(); }
  std::vector<JobRecord> Jobs() const { return jobs_->Jobs(); }

 private:
  LoopbackStorageServer() = default;

  plugins::Error Init(const ServerOptions& options);

  std::string host_;
  std::string temp_root_;  // Set when the server made the root itself.
  bool tls_ = false;
  int port_ = 0;
  int coordinator_port_ = 0;
  FaultInjector faults_;
  // Runs the gRPC calls; Stop ends it once the servers are done.
  std::unique_ptr<thread::ThreadPool> call_pool_;
  std::unique_ptr<StorageRoot> root_;
  std::unique_ptr<LoopbackStorageService> storage_;
  std::unique_ptr<JobTable> jobs_;
  std::unique_ptr<QuorvelProxyService> proxy_;
  std::unique_ptr<CoordinatorService> coordinator_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::Server> coordinator_server_;
  int sunrpc_port_ = -1;
  std::unique_ptr<ProtoRpcFrontEnd> sunrpc_;
  bool stopped_ = false;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_LOOPBACK_STORAGE_SERVER_H_
