#include "testing/loopback_storage/loopback_storage_server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <thread>
#include <utility>

#include "boost/filesystem.hpp"
#include "glog/logging.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "plugins/base/message_descriptors.h"
#include "testing/loopback_storage/reply_bytes_interceptor.h"

namespace talvenor {
namespace loopback_storage {

namespace {

constexpr int kMaxReceiveBytes = 128 << 20;
// How long Stop lets calls in flight finish before cancelling them.
constexpr std::chrono::seconds kShutdownGrace(2);
// How long Start waits for a given port that is still taken, and the pause
// between its tries.
constexpr std::chrono::seconds kBindWait(5);
constexpr std::chrono::milliseconds kBindRetryPause(200);

plugins::Error Invalid(const std::string& message) {
  return plugins::Error(plugins::ErrorProto::kInvalid, message);
}

// "host:port", with brackets around an IPv6 host.
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos && host[0] != '[') {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

std::unique_ptr<grpc::Server> BuildServer(
    const std::string& address, int port,
    const std::shared_ptr<grpc::ServerCredentials>& credentials,
    const std::vector<grpc::Service*>& services, FaultInjector* faults,
    int* selected_port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(HostPort(address, port), credentials,
                           selected_port);
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  for (grpc::Service* service : services) builder.RegisterService(service);
  // Sends the replies of calls that a fault rule gives raw bytes.
  std::vector<
      std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(std::make_unique<ReplyBytesInterceptorFactory>(faults));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || *selected_port <= 0) return nullptr;
  return server;
}

// `start()`, tried again for up to kBindWait while it gives null and `port`
// (the port it binds) is given: a service restarted on the port of one that
// has just gone finds it still taken for a moment. A port of 0 is tried
// once: the system picks a free one.
template <typename Start>
auto StartWaitingForPort(int port, const Start& start) -> decltype(start()) {
  const auto deadline = std::chrono::steady_clock::now() + kBindWait;
  while (true) {
    auto server = start();
    if (server != nullptr || port == 0 ||
        std::chrono::steady_clock::now() >= deadline) {
      return server;
    }
    std::this_thread::sleep_for(kBindRetryPause);
  }
}

std::unique_ptr<grpc::Server> BuildServerWaiting(
    const std::string& address, int port,
    const std::shared_ptr<grpc::ServerCredentials>& credentials,
    const std::vector<grpc::Service*>& services, FaultInjector* faults,
    int* selected_port) {
  return StartWaitingForPort(port, [&] {
    return BuildServer(address, port, credentials, services, faults,
                       selected_port);
  });
}

// What a refusal to bind `port` adds: how long the port was waited for.
std::string StayedTaken(int port) {
  if (port == 0) return "";
  return ": the port stayed taken for " + std::to_string(kBindWait.count()) +
         " s";
}

// The refusal when a port could not be bound.
plugins::Error CannotListen(const std::string& host, int port) {
  return Invalid("Cannot listen on " + HostPort(host, port) +
                 StayedTaken(port));
}

}  // namespace

std::unique_ptr<LoopbackStorageServer> LoopbackStorageServer::Start(
    const ServerOptions& options, plugins::Error* error) {
  std::unique_ptr<LoopbackStorageServer> server(new LoopbackStorageServer());
  *error = server->Init(options);
  if (!error->Ok()) return nullptr;
  return server;
}

void LoopbackStorageServer::AddFault(const FaultRule& rule) {
  const plugins::Error error = faults_.AddRule(rule);
  CHECK(error.Ok()) << error.error_msg();
}

plugins::Error LoopbackStorageServer::Init(const ServerOptions& options) {
  const StorageOptions& storage = options.storage;
  if (options.port < 0 || options.port > 65535 ||
      options.coordinator_port < 0 || options.coordinator_port > 65535 ||
      options.sunrpc_port < -1 || options.sunrpc_port > 65535) {
    return Invalid("port out of range");
  }
  if (storage.chunk_store_capacity_bytes <= 0 || storage.max_read_bytes <= 0 ||
      storage.max_dedup_write_bytes <= 0 || storage.min_chunk_size < 0 ||
      storage.max_chunk_size < 0 ||
      storage.min_chunk_size > storage.max_chunk_size) {
    return Invalid("storage size options out of range");
  }
  plugins::Error plan_error = CheckFaultPlan(options.fault_plan);
  if (!plan_error.Ok()) return plan_error;
  tls_ = !options.tls.cert_chain.empty();
  if (tls_ && options.tls.private_key.empty()) {
    return Invalid("TLS certificate without a private key");
  }
  host_ = options.address;

  std::string root_dir = options.root_dir;
  if (root_dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/loopback_storage_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      return Invalid("Cannot make a temporary root: " +
                     std::string(strerror(errno)));
    }
    temp_root_ = root_dir = pattern;
  }
  FsStatus status;
  root_ = StorageRoot::Open(root_dir, &status);
  if (root_ == nullptr) return Invalid(status.detail);
  for (const std::string& view : options.views) {
    plugins::Error made = CreateView(view);
    if (!made.Ok()) return made;
  }
  // Before any thread of the service starts, so that no call meets one
  // half built by a session of the library in the same process.
  plugins::BuildAllMessageDescriptors();
  thread::ThreadPool::Params pool_params;
  pool_params.worker_name = "loopback_calls";
  pool_params.stack_bytes = 1 << 20;
  call_pool_ = std::make_unique<thread::ThreadPool>(kCallWorkers, pool_params);
  storage_.reset(new LoopbackStorageService(storage, root_.get(), &faults_,
                                            call_pool_.get()));
  jobs_.reset(new JobTable(root_.get()));
  proxy_.reset(
      new QuorvelProxyService(jobs_.get(), &faults_, call_pool_.get()));
  coordinator_.reset(
      new CoordinatorService(jobs_.get(), &faults_, call_pool_.get()));

  // Set last, once every part is built: each call takes the fault
  // injector's lock on gRPC's thread before it is handed to a worker, so
  // that lock is what publishes the parts to the workers (gRPC's own hand-
  // over from this thread is invisible to the thread checker).
  CHECK(faults_.SetPlan(options.fault_plan).Ok());

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls_) {
    grpc::SslServerCredentialsOptions ssl(
        options.tls.client_ca.empty()
            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options.tls.client_ca;
    ssl.pem_key_cert_pairs.push_back(
        {options.tls.private_key, options.tls.cert_chain});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  std::vector<grpc::Service*> services = {storage_.get(), proxy_.get()};
  if (!tls_) services.push_back(coordinator_.get());
  server_ = BuildServerWaiting(host_, options.port, credentials, services,
                               &faults_, &port_);
  if (server_ == nullptr) return CannotListen(host_, options.port);
  if (tls_) {
    coordinator_server_ = BuildServerWaiting(
        host_, options.coordinator_port, grpc::InsecureServerCredentials(),
        {coordinator_.get()}, &faults_, &coordinator_port_);
    if (coordinator_server_ == nullptr) {
      return CannotListen(host_, options.coordinator_port);
    }
  } else {
    coordinator_port_ = port_;
  }
  jobs_->set_master(host_, coordinator_port_);
  if (options.sunrpc_port >= 0) {
    plugins::Error error;
    sunrpc_ = StartWaitingForPort(options.sunrpc_port, [&] {
      return ProtoRpcFrontEnd::Start(storage_.get(), &faults_, host_,
                                     options.sunrpc_port, &error);
    });
    if (sunrpc_ == nullptr) {
      return Invalid(error.error_msg() + StayedTaken(options.sunrpc_port));
    }
    sunrpc_port_ = sunrpc_->port();
  }
  LOG(INFO) << "Loopback storage on " << address() << (tls_ ? " (TLS)" : "")
            << ", coordinator on " << coordinator_address() << ", root "
            << root_dir;
  return plugins::Error();
}

LoopbackStorageServer::~LoopbackStorageServer() {
  Stop();
  if (!temp_root_.empty()) {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(temp_root_, ignored);
  }
}

void LoopbackStorageServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  faults_.Stop();
  sunrpc_.reset();
  const auto deadline = std::chrono::system_clock::now() + kShutdownGrace;
  if (server_ != nullptr) server_->Shutdown(deadline);
  if (coordinator_server_ != nullptr) coordinator_server_->Shutdown(deadline);
  if (server_ != nullptr) server_->Wait();
  if (coordinator_server_ != nullptr) coordinator_server_->Wait();
  // Every call is finished now; what is left of the pool's work is the
  // return from Finish.
  call_pool_.reset();
  if (storage_ != nullptr) {
    LOG(INFO) << "Loopback storage stopped: " << storage_->Stats().ToString();
  }
}

std::string LoopbackStorageServer::address() const {
  return HostPort(host_, port_);
}

std::string LoopbackStorageServer::coordinator_address() const {
  return HostPort(host_, coordinator_port_);
}

std::string LoopbackStorageServer::MountPath(const std::string& view) const {
  // The host part is not looked at by the service; an IPv6 address would
  // add colons that clients split mount paths on.
  const std::string host =
      host_.find(':') == std::string::npos ? host_ : "localhost";
  return host + ":/" + view;
}

std::string LoopbackStorageServer::LocalPath(
    const std::string& relative) const {
  return root_->root_dir() + "/" + relative;
}

plugins::Error LoopbackStorageServer::CreateView(const std::string& view) {
  const FsStatus name = StorageRoot::CheckName(view);
  if (!name.ok()) return Invalid("Invalid view name: " + name.detail);
  storage::FileDescriptor::Ptr root_fd;
  FsStatus status = root_->OpenDirectory({}, &root_fd);
  if (!status.ok()) return Invalid(status.detail);
  if (mkdirat(root_fd->fd(), view.c_str(), 0755) != 0 && errno != EEXIST) {
    return Invalid(FsStatus::FromErrno(errno, view).detail);
  }
  struct stat st;
  status = root_->Stat({view}, &st);
  if (!status.ok() || !S_ISDIR(st.st_mode)) {
    return Invalid("View " + view + " is not a directory");
  }
  return plugins::Error();
}

}  // namespace loopback_storage
}  // namespace talvenor
