#include "plugins/sbt/port_probe.h"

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

using Answer = PortProbe::Answer;

class PortProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    ed_ = std::make_shared<thread::EventDriver>(1, "probe_test", 1);
  }

  std::shared_ptr<thread::EventDriver> ed_;
};

// What each kind of port answers the probe, and that one probe serves every
// caller: the first Ask sends it and is answered on the event driver, never
// inside the Ask (an address with nothing to connect to included); a second
// one gets the same answer, and one after the probe ended gets it at once,
// on the calling thread.
TEST_F(PortProbeTest, AnswersWhatThePortSpeaksOnceForEveryCaller) {
  loopback_storage::ServerOptions options;
  options.views = {"view"};
  options.sunrpc_port = 0;
  Error error;
  const auto service =
      loopback_storage::LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(service, nullptr) << error.ToString();
  loopback_storage::ServerOptions tls_options;
  tls_options.views = {"view"};
  loopback_storage::TestCertificates certs;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> tls_service;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", tls_options, &certs, &tls_service, &why))
      << why;
  net::SilentPeer closing(net::SilentPeer::kCloseAtOnce);
  net::SilentPeer silent;
  const struct {
    const char* what;
    std::string address;
    int32_t port;
    Answer answer;
  } rows[] = {
      {"a SunRPC port", "127.0.0.1", service->sunrpc_port(), Answer::kSunRpc},
      {"a gRPC port", "127.0.0.1", service->port(), Answer::kHttp2},
      {"a TLS port", "127.0.0.1", tls_service->port(), Answer::kTls},
      {"a port that closes at once", "127.0.0.1", closing.port(),
       Answer::kUnknown},
      {"a port that never answers", "127.0.0.1", silent.port(),
       Answer::kUnknown},
      {"nothing listening", "127.0.0.1", net::RefusingPort(), Answer::kUnknown},
      {"no IP literal", "storage.example", service->sunrpc_port(),
       Answer::kUnknown},
      {"no port", "127.0.0.1", 0, Answer::kUnknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PortProbe probe(row.address, row.port, ed_);
    thread::Trigger answered;
    std::vector<Answer> answers(3, Answer::kUnknown);
    const std::thread::id asker = std::this_thread::get_id();
    std::atomic<bool> inside_ask{false};
    for (int i = 0; i < 2; ++i) {
      probe.Ask([&, i](Answer answer) {
        if (i == 0 && std::this_thread::get_id() == asker) inside_ask = true;
        answers[i] = answer;
        answered.Invoke(1);
      });
    }
    answered.Wait(2);
    probe.Ask([&](Answer answer) {
      EXPECT_EQ(std::this_thread::get_id(), asker);
      answers[2] = answer;
    });
    EXPECT_FALSE(inside_ask.load());
    EXPECT_EQ(answers, std::vector<Answer>(3, row.answer));
    EXPECT_EQ(probe.probes_sent(), 1);
  }
}

// A probe destroyed while it is out answers no one.
TEST_F(PortProbeTest, DestroyedWhileOutAnswersNoOne) {
  net::SilentPeer silent;
  std::atomic<int> answers{0};
  {
    PortProbe probe("127.0.0.1", silent.port(), ed_);
    probe.Ask([&](Answer) { ++answers; });
    EXPECT_EQ(probe.probes_sent(), 1);
  }
  EXPECT_EQ(answers.load(), 0);
}

// Callers on several threads ask one probe of a TLS port at once, round
// after round: one probe goes out, and every caller answered gets kTls;
// in every other round the probe is destroyed right after the asks, at
// whatever stage it is (its SunRPC call, its TLS hello, or ended), and no
// caller is answered once its destructor has returned (one running when
// destruction began is waited for; one that has not started never runs).
TEST_F(PortProbeTest, CallersOnManyThreadsShareOneProbe) {
  loopback_storage::ServerOptions options;
  options.views = {"view"};
  loopback_storage::TestCertificates certs;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> tls_service;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", options, &certs, &tls_service, &why))
      << why;
  constexpr int kRounds = 20;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool wait = round % 2 == 0;
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto wrong = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto all = std::make_shared<thread::Trigger>();
    {
      PortProbe probe("127.0.0.1", tls_service->port(), ed_);
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&probe, answered, wrong, destroyed, all] {
          probe.Ask([answered, wrong, destroyed, all](Answer answer) {
            if (answer != Answer::kTls || destroyed->load()) ++*wrong;
            ++*answered;
            all->Invoke(1);
          });
        });
      }
      for (std::thread& caller : callers) caller.join();
      if (wait) all->Wait(kCallers);
      EXPECT_EQ(probe.probes_sent(), 1);
    }
    destroyed->store(true);
    EXPECT_EQ(wrong->load(), 0);
    if (wait) {
      EXPECT_EQ(answered->load(), kCallers);
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
