#include "plugins/sbt/service_certificate_probe.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using Fault = ServiceCertificateFinding::Fault;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::TestCertificates;

constexpr char kServerName[] = "Talvenor Inc Server";

class ServiceCertificateProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    ed_ = std::make_shared<thread::EventDriver>(1, "cert_probe_test", 1);
  }

  // A service that serves `served`'s certificate; with `client_ca`, it
  // takes only clients whose certificate that authority signed.
  static std::unique_ptr<LoopbackStorageServer> StartService(
      const TestCertificates& served, const std::string& client_ca = "") {
    loopback_storage::ServerOptions options;
    options.views = {"view"};
    options.tls = {served.server_cert, served.server_key, client_ca};
    Error error;
    auto service = LoopbackStorageServer::Start(options, &error);
    EXPECT_NE(service, nullptr) << error.ToString();
    return service;
  }

  static TestCertificates Certificates(TestCertificates::Validity leaves) {
    TestCertificates certs;
    std::string why;
    EXPECT_TRUE(TestCertificates::MakeWithValidity(
        kServerName, TestCertificates::Validity::kNow, leaves, &certs, &why))
        << why;
    return certs;
  }

  std::shared_ptr<thread::EventDriver> ed_;
};

// What the check finds of each service's certificate, and of ports and
// addresses that show none; one probe serves every caller: the first Ask
// starts it and is answered on the event driver, never inside the Ask (an
// address with nothing to connect to included); a second one gets the same
// finding, and one after the probe ended gets it at once, on the calling
// thread.
TEST_F(ServiceCertificateProbeTest, FindsWhatIsWrongOnceForEveryCaller) {
  using Validity = TestCertificates::Validity;
  const TestCertificates good = Certificates(Validity::kNow);
  const TestCertificates other = Certificates(Validity::kNow);
  const TestCertificates expired = Certificates(Validity::kExpired);
  const TestCertificates not_yet_valid = Certificates(Validity::kNotYetValid);
  const auto good_service = StartService(good);
  const auto expired_service = StartService(expired);
  const auto mutual_expired_service =
      StartService(expired, /*client_ca=*/expired.ca_cert);
  const auto not_yet_valid_service = StartService(not_yet_valid);
  loopback_storage::ServerOptions plain_options;
  plain_options.views = {"view"};
  Error error;
  const auto plain_service =
      LoopbackStorageServer::Start(plain_options, &error);
  ASSERT_NE(plain_service, nullptr) << error.ToString();
  net::SilentPeer closing(net::SilentPeer::kCloseAtOnce);
  net::SilentPeer silent;
  const struct {
    const char* what;
    std::string address;
    int32_t port;
    std::string cluster_cert;
    Fault fault;
    int64_t date_secs;
    std::string reason;
  } rows[] = {
      {"an expired certificate", "127.0.0.1", expired_service->port(),
       expired.ca_cert, Fault::kExpired, expired.leaf_not_after,
       "certificate has expired"},
      {"an expired certificate of a service that asks for client "
       "certificates",
       "127.0.0.1", mutual_expired_service->port(), expired.ca_cert,
       Fault::kExpired, expired.leaf_not_after, "certificate has expired"},
      {"a certificate not valid yet", "127.0.0.1",
       not_yet_valid_service->port(), not_yet_valid.ca_cert,
       Fault::kNotYetValid, not_yet_valid.leaf_not_before,
       "certificate is not yet valid"},
      {"a certificate another authority signed", "127.0.0.1",
       good_service->port(), other.ca_cert, Fault::kNotSigned, 0,
       "unable to get local issuer certificate"},
      {"a certificate that verifies", "127.0.0.1", good_service->port(),
       good.ca_cert, Fault::kUnknown, 0, ""},
      {"a port without TLS", "127.0.0.1", plain_service->port(), good.ca_cert,
       Fault::kUnknown, 0, ""},
      {"a port that closes at once", "127.0.0.1", closing.port(), good.ca_cert,
       Fault::kUnknown, 0, ""},
      {"a port that never answers", "127.0.0.1", silent.port(), good.ca_cert,
       Fault::kUnknown, 0, ""},
      {"nothing listening", "127.0.0.1", net::RefusingPort(), good.ca_cert,
       Fault::kUnknown, 0, ""},
      {"no IP literal", "storage.example", good_service->port(), good.ca_cert,
       Fault::kUnknown, 0, ""},
      {"no port", "127.0.0.1", 0, good.ca_cert, Fault::kUnknown, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ServiceCertificateProbe probe(row.address, row.port, row.cluster_cert,
                                  kServerName, ed_);
    thread::Trigger answered;
    std::vector<ServiceCertificateFinding> findings(3);
    const std::thread::id asker = std::this_thread::get_id();
    std::atomic<bool> inside_ask{false};
    for (int i = 0; i < 2; ++i) {
      probe.Ask([&, i](const ServiceCertificateFinding& finding) {
        if (i == 0 && std::this_thread::get_id() == asker) inside_ask = true;
        findings[i] = finding;
        answered.Invoke(1);
      });
    }
    answered.Wait(2);
    probe.Ask([&](const ServiceCertificateFinding& finding) {
      EXPECT_EQ(std::this_thread::get_id(), asker);
      findings[2] = finding;
    });
    EXPECT_FALSE(inside_ask.load());
    for (const ServiceCertificateFinding& finding : findings) {
      EXPECT_EQ(finding.fault, row.fault);
      EXPECT_EQ(finding.reason, row.reason);
      EXPECT_EQ(finding.date_secs, row.date_secs);
      EXPECT_EQ(finding.depth, 0);
    }
    EXPECT_EQ(probe.probes_sent(), 1);
  }
  // The probes sent no call.
  for (const LoopbackStorageServer* service :
       {good_service.get(), expired_service.get(), mutual_expired_service.get(),
        not_yet_valid_service.get(), plain_service.get()}) {
    EXPECT_TRUE(service->Calls().empty());
  }
}

// Probes out at the same time on a driver of two workers, each asked from
// its own thread and from a second one, half of them destroyed while they
// are out: every caller of a probe that lives to its end gets the one
// finding, and no caller hears anything once its probe's destruction has
// returned.
TEST_F(ServiceCertificateProbeTest, ConcurrentAsksAndDestructions) {
  const TestCertificates expired =
      Certificates(TestCertificates::Validity::kExpired);
  const auto service = StartService(expired);
  const auto ed = std::make_shared<thread::EventDriver>(2, "cert_probe_2", 2);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  std::atomic<int> late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const bool keep = (round + t) % 2 == 0;
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        thread::Trigger answered;
        const ServiceCertificateProbe::Callback done =
            [&, destroyed](const ServiceCertificateFinding& finding) {
              if (destroyed->load()) ++late;
              if (finding.fault != Fault::kExpired ||
                  finding.date_secs != expired.leaf_not_after) {
                ++wrong;
              }
              answered.Invoke(1);
            };
        {
          ServiceCertificateProbe probe("127.0.0.1", service->port(),
                                        expired.ca_cert, kServerName, ed);
          std::thread other([&] { probe.Ask(done); });
          probe.Ask(done);
          other.join();
          if (keep) answered.Wait(2);
        }
        destroyed->store(true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(late.load(), 0);
}

// A probe destroyed while it is out answers no one.
TEST_F(ServiceCertificateProbeTest, DestroyedWhileOutAnswersNoOne) {
  net::SilentPeer silent;
  const TestCertificates certs = Certificates(TestCertificates::Validity::kNow);
  std::atomic<int> answers{0};
  {
    ServiceCertificateProbe probe("127.0.0.1", silent.port(), certs.ca_cert,
                                  kServerName, ed_);
    probe.Ask([&](const ServiceCertificateFinding&) { ++answers; });
    EXPECT_EQ(probe.probes_sent(), 1);
  }
  EXPECT_EQ(answers.load(), 0);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
