#include "plugins/sbt/service_certificate_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/grpc_status_error.h"
#include "plugins/sbt/tls_pem.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

using Fault = ServiceCertificateFinding::Fault;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct AddrinfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// The first fault OpenSSL's check of the service's chain met.
struct CheckFault {
  bool met = false;
  int error = X509_V_OK;
  int depth = 0;
  bool dated = false;
  CertificateValidity validity;
};

// OpenSSL's check calls this for each certificate of the chain and for
// each fault; the first fault is all the probe asks, and ends the
// handshake.
int RecordFirstFault(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  CheckFault* fault = ssl != nullptr
                          ? static_cast<CheckFault*>(SSL_get_app_data(ssl))
                          : nullptr;
  if (ok || fault == nullptr || fault->met) return ok;
  fault->met = true;
  fault->error = X509_STORE_CTX_get_error(store);
  fault->depth = X509_STORE_CTX_get_error_depth(store);
  fault->dated = ReadCertificateValidity(X509_STORE_CTX_get_current_cert(store),
                                         &fault->validity);
  return ok;
}

ServiceCertificateFinding FindingOf(const CheckFault& fault) {
  ServiceCertificateFinding finding;
  if (!fault.met) return finding;
  finding.depth = fault.depth;
  finding.reason = X509_verify_cert_error_string(fault.error);
  switch (fault.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      finding.fault = fault.dated ? Fault::kExpired : Fault::kOther;
      finding.date_secs = fault.validity.not_after_secs;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      finding.fault = fault.dated ? Fault::kNotYetValid : Fault::kOther;
      finding.date_secs = fault.validity.not_before_secs;
      break;
    // No way up the chain to cluster_cert.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      finding.fault = Fault::kNotSigned;
      break;
    default:
      finding.fault = Fault::kOther;
      break;
  }
  return finding;
}

// Whether TLS sends no server name for `name`: an IP literal, or nothing.
bool SendsNoServerName(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return name.empty() || inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The trust store of the check: every PEM certificate of `pem`, as gRPC
// trusts them. False when none parses.
bool TrustCertificates(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int trusted = 0;
  for (const X509Ptr& cert : ParseCertificates(pem)) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++trusted;
  }
  return trusted > 0;
}

}  // namespace

// One TLS client handshake over a non-blocking socket, with OpenSSL
// between two memory buffers: bytes the socket brings go into one, bytes
// OpenSSL writes come out of the other and are sent with MSG_NOSIGNAL.
class ServiceCertificateProbe::Handshake {
 public:
  // What Step asks for next.
  enum class Next { kRead, kReadAndWrite, kDone };

  ~Handshake() {
    if (fd_ >= 0) close(fd_);
  }

  // A handshake begun towards `ip_address`:`port` (an IP literal), or null
  // when it cannot begin: no such address, a refused descriptor or
  // allocation, a connection refused at once.
  static std::unique_ptr<Handshake> Begin(const std::string& ip_address,
                                          int32_t port,
                                          const std::string& cluster_cert,
                                          const std::string& server_name) {
    std::unique_ptr<Handshake> handshake(new (std::nothrow) Handshake());
    const bool begun = handshake != nullptr &&
                       handshake->SetUpTls(cluster_cert, server_name) &&
                       handshake->Connect(ip_address, port);
    // Reading the trust store to its end leaves an error in OpenSSL's queue
    // of this thread, as a failure does: the probe reads none of them.
    ERR_clear_error();
    if (!begun) return nullptr;
    return handshake;
  }

  int fd() const { return fd_; }

  // Takes the handshake as far as the socket's `events` let it.
  Next Step(uint32_t events) {
    // OpenSSL's queue of this thread is shared with other work on it: an
    // error left there would make the handshake's SSL_get_error report a
    // failure, and one the handshake leaves would mislead that work.
    ERR_clear_error();
    const Next next = Advance(events);
    ERR_clear_error();
    return next;
  }

  // What the check of the service's chain found.
  ServiceCertificateFinding Finding() const { return FindingOf(fault_); }

 private:
  Handshake() = default;

  bool SetUpTls(const std::string& cluster_cert,
                const std::string& server_name) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (ctx_ == nullptr || !TrustCertificates(ctx_.get(), cluster_cert)) {
      return false;
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, RecordFirstFault);
    ssl_.reset(SSL_new(ctx_.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return false;
    }
    // An empty buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    SSL_set_app_data(ssl_.get(), &fault_);
    SSL_set_connect_state(ssl_.get());
    static const unsigned char kAlpnH2[] = {2, 'h', '2'};
    if (SSL_set_alpn_protos(ssl_.get(), kAlpnH2, sizeof(kAlpnH2)) != 0) {
      return false;
    }
    return SendsNoServerName(server_name) ||
           SSL_set_tlsext_host_name(ssl_.get(), server_name.c_str()) == 1;
  }

  bool Connect(const std::string& ip_address, int32_t port) {
    if (port < 1 || port > 65535) return false;
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(ip_address.c_str(), std::to_string(port).c_str(), &hints,
                    &found) != 0) {
      return false;
    }
    const std::unique_ptr<addrinfo, AddrinfoFree> address(found);
    fd_ = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 0);
    if (fd_ < 0) return false;
    // Completed or not, the connection shows as writable once it is made.
    return connect(fd_, address->ai_addr, address->ai_addrlen) == 0 ||
           errno == EINPROGRESS;
  }

  Next Advance(uint32_t events) {
    if (connecting_) {
      int error = 0;
      socklen_t size = sizeof(error);
      if ((events & EPOLLOUT) == 0 ||
          getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
          error != 0) {
        return Next::kDone;
      }
      connecting_ = false;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Receive();
    const int result = SSL_do_handshake(ssl_.get());
    // The check has run (with a fault) or the handshake got past it.
    if (fault_.met || result == 1) return Next::kDone;
    if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) {
      return Next::kDone;
    }
    TakeOutput();
    if (!Send() || closed_) return Next::kDone;
    return pending_.empty() ? Next::kRead : Next::kReadAndWrite;
  }

  // Moves what arrived on the socket into OpenSSL's input.
  void Receive() {
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
      if (got > 0) {
        if (BIO_write(in_, buffer, static_cast<int>(got)) != got) {
          closed_ = true;
          return;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The end of the stream, or a reset.
      closed_ = true;
      return;
    }
  }

  // Moves OpenSSL's output to the bytes still to send.
  void TakeOutput() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    if (size > 0) {
      pending_.append(data, static_cast<size_t>(size));
      (void)BIO_reset(out_);
    }
  }

  // Sends what it can of the pending bytes; false when the socket fails.
  bool Send() {
    while (!pending_.empty()) {
      const ssize_t sent =
          send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        pending_.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  int fd_ = -1;
  bool connecting_ = true;
  bool closed_ = false;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Owned by ssl_.
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string pending_;
  CheckFault fault_;
};

ServiceCertificateProbe::ServiceCertificateProbe(
    const std::string& ip_address, int32_t port,
    const std::string& cluster_cert, const std::string& server_name,
    std::shared_ptr<thread::EventDriver> ed)
    : ip_address_(ip_address),
      port_(port),
      cluster_cert_(cluster_cert),
      server_name_(server_name),
      ed_(std::move(ed)) {
  CHECK(ed_);
}

ServiceCertificateProbe::~ServiceCertificateProbe() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  std::unique_ptr<Handshake> handshake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handshake = std::move(handshake_);
    if (handshake != nullptr) ed_->UnregisterDescriptor(handshake->fd());
    if (timer_id_ >= 0) ed_->Cancel(timer_id_);
  }
}

int ServiceCertificateProbe::probes_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_ ? 1 : 0;
}

void ServiceCertificateProbe::Ask(Callback done) {
  CHECK(done);
  ServiceCertificateFinding finding;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) {
      waiting_.push_back(std::move(done));
      if (!started_) StartLocked();
      return;
    }
    finding = finding_;
  }
  done(finding);
}

void ServiceCertificateProbe::StartLocked() {
  started_ = true;
  handshake_ =
      Handshake::Begin(ip_address_, port_, cluster_cert_, server_name_);
  if (handshake_ != nullptr) {
    ready_ = [this](uint32_t events) { Ready(events); };
    callback_muter_.Wrap(&ready_);
    // A watch the system refuses: nothing to ask, as for a refused socket.
    if (!ed_->RegisterDescriptor(handshake_->fd(), EPOLLOUT, ready_).Ok()) {
      handshake_.reset();
    }
  }
  if (handshake_ == nullptr) {
    // Nothing to ask: the finding is known, but the callers run after Ask
    // has returned, as for every probe.
    std::function<void()> nothing = [this] {
      const ServiceCertificateFinding none;
      std::vector<Callback> callers;
      {
        std::lock_guard<std::mutex> lock(mu_);
        EndLocked(none, &callers);
      }
      for (const Callback& done : callers) done(none);
    };
    callback_muter_.Wrap(&nothing);
    ed_->Add(std::move(nothing));
    return;
  }
  std::function<void()> timed_out = [this] { TimedOut(); };
  callback_muter_.Wrap(&timed_out);
  timer_id_ =
      ed_->Add(std::move(timed_out), kServiceCertificateProbeTimeoutMsecs);
}

void ServiceCertificateProbe::Ready(uint32_t events) {
  std::vector<Callback> callers;
  ServiceCertificateFinding finding;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || handshake_ == nullptr) return;
    // Changes made inside the descriptor's own callback, which the driver
    // makes once it returns: they report no refusal here.
    switch (handshake_->Step(events)) {
      case Handshake::Next::kRead:
        ed_->RegisterDescriptor(handshake_->fd(), EPOLLIN, ready_);
        return;
      case Handshake::Next::kReadAndWrite:
        ed_->RegisterDescriptor(handshake_->fd(), EPOLLIN | EPOLLOUT, ready_);
        return;
      case Handshake::Next::kDone:
        break;
    }
    finding = handshake_->Finding();
    EndLocked(finding, &callers);
  }
  for (const Callback& done : callers) done(finding);
}

void ServiceCertificateProbe::TimedOut() {
  const ServiceCertificateFinding none;
  std::vector<Callback> callers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer_id_ = -1;
    if (ended_) return;
    EndLocked(none, &callers);
  }
  for (const Callback& done : callers) done(none);
}

void ServiceCertificateProbe::EndLocked(
    const ServiceCertificateFinding& finding, std::vector<Callback>* callers) {
  ended_ = true;
  finding_ = finding;
  if (handshake_ != nullptr) {
    ed_->UnregisterDescriptor(handshake_->fd());
    handshake_.reset();
  }
  if (timer_id_ >= 0) {
    ed_->Cancel(timer_id_);
    timer_id_ = -1;
  }
  callers->swap(waiting_);
  FORK_SAFE_LOG(INFO) << "The check of the service's certificate at "
                      << ip_address_ << " port " << port_ << ": "
                      << (finding.fault == Fault::kUnknown
                              ? std::string("nothing found")
                              : finding.reason + " at depth " +
                                    std::to_string(finding.depth));
}

bool ExplainServiceCertRefusal(ServiceCertificateProbe* probe,
                               GRpcChannelSecurity security,
                               const grpc::Status& status,
                               const std::string& server,
                               const thread::CallbackMuter& muter,
                               std::function<void(Error)> refused) {
  if (probe == nullptr ||
      TlsRefusalOf(security, status) != TlsRefusal::kServiceCertNotVerified) {
    return false;
  }
  ServiceCertificateProbe::Callback found =
      [status, server,
       refused = std::move(refused)](const ServiceCertificateFinding& finding) {
        refused(GRpcServiceCertRefusedError(status, finding, server));
      };
  muter.Wrap(&found);
  probe->Ask(std::move(found));
  return true;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
