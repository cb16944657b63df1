#include "plugins/sbt/port_probe.h"

#include <atomic>
#include <chrono>
#include <functional>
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

// Every question of a probe ends within kPortProbeTimeoutMsecs, and a probe
// asks two at most: an answer that a destroyed probe could still give has
// come by then. The second added covers the event driver's delivery.
constexpr std::chrono::milliseconds kLateAnswerBound(
    2 * kPortProbeTimeoutMsecs + 1000);

// Whether `happened` holds within `bound`, looked at every 10 ms. Used to
// watch for what must not happen: a loaded machine may make a late answer
// come later than the bound and pass a broken probe, never fail a sound one.
bool HappensWithin(const std::function<bool()>& happened,
                   std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!happened()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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

// A probe destroyed while its SunRPC call is out (the silent port has its
// connection) answers no one, neither during its destruction nor after it,
// up to the time by which any question it had asked would have ended.
TEST_F(PortProbeTest, DestroyedWhileOutAnswersNoOne) {
  net::SilentPeer silent;
  // Shared with the callback: a late answer must find it alive.
  auto answers = std::make_shared<std::atomic<int>>(0);
  {
    PortProbe probe("127.0.0.1", silent.port(), ed_);
    probe.Ask([answers](Answer) { ++*answers; });
    ASSERT_TRUE(HappensWithin([&] { return silent.connections() == 1; },
                              std::chrono::seconds(60)));
    EXPECT_EQ(probe.probes_sent(), 1);
  }
  EXPECT_FALSE(
      HappensWithin([&] { return answers->load() > 0; }, kLateAnswerBound));
}

// Callers on several threads ask one probe at once, round after round: one
// probe goes out, and every caller answered gets what the port speaks.
// The rounds take turns at how the probe goes:
//  - of a TLS port, destroyed once every caller is answered;
//  - of a TLS port, destroyed right after the asks, at whatever stage it
//    is (its SunRPC call, its TLS hello, or ended);
//  - of a SunRPC port, destroyed while it answers from its SunRPC call:
//    the first caller's callback, asked before the others, holds until the
//    destructor has had the time to return.
// No caller is answered once its probe's destructor has returned: one
// running when destruction began is waited for, one that has not started
// never runs. Late answers are watched for after the last round until any
// question of the rounds would have ended.
TEST_F(PortProbeTest, CallersOnManyThreadsShareOneProbe) {
  loopback_storage::ServerOptions options;
  options.views = {"view"};
  options.sunrpc_port = 0;
  loopback_storage::TestCertificates certs;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> tls_service;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", options, &certs, &tls_service, &why))
      << why;
  ASSERT_GT(tls_service->sunrpc_port(), 0);
  enum class Destroyed {
    kWhenAllAnswered,
    kRightAfterTheAsks,
    kWhileAnswering
  };
  constexpr int kRounds = 21;
  constexpr int kCallers = 8;
  // A destructor that does not wait for the callback running returns at
  // once; a sound one not before the callback does.
  constexpr std::chrono::milliseconds kDestructorReturnBound(500);
  // Callers answered with something else than the port speaks, or after their
  // probe's destructor had returned, in each round.
  std::vector<std::shared_ptr<std::atomic<int>>> wrongs;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const Destroyed how = static_cast<Destroyed>(round % 3);
    const bool sunrpc = how == Destroyed::kWhileAnswering;
    const Answer expected = sunrpc ? Answer::kSunRpc : Answer::kTls;
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto wrong = std::make_shared<std::atomic<int>>(0);
    wrongs.push_back(wrong);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto all = std::make_shared<thread::Trigger>();
    const auto answer_callback = [expected, answered, wrong, destroyed,
                                  all](Answer answer) {
      if (answer != expected || destroyed->load()) ++*wrong;
      ++*answered;
      all->Invoke(1);
    };
    auto probe = std::make_unique<PortProbe>(
        "127.0.0.1", sunrpc ? tls_service->sunrpc_port() : tls_service->port(),
        ed_);
    // The first caller of a round destroyed while answering: its callback
    // runs on the event driver, first of all, and holds there.
    auto answering = std::make_shared<thread::Trigger>();
    auto go_on = std::make_shared<thread::Trigger>();
    if (how == Destroyed::kWhileAnswering) {
      probe->Ask([answer_callback, answering, go_on](Answer answer) {
        answering->Invoke(1);
        go_on->Wait(1);
        answer_callback(answer);
      });
    }
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back(
          [&probe, answer_callback] { probe->Ask(answer_callback); });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(probe->probes_sent(), 1);
    switch (how) {
      case Destroyed::kWhenAllAnswered:
        all->Wait(kCallers);
        probe.reset();
        destroyed->store(true);
        EXPECT_EQ(answered->load(), kCallers);
        break;
      case Destroyed::kRightAfterTheAsks:
        probe.reset();
        destroyed->store(true);
        break;
      case Destroyed::kWhileAnswering: {
        answering->Wait(1);
        std::thread destroyer([&probe, destroyed] {
          probe.reset();
          destroyed->store(true);
        });
        HappensWithin([&] { return destroyed->load(); },
                      kDestructorReturnBound);
        go_on->Invoke(1);
        destroyer.join();
        EXPECT_EQ(answered->load(), kCallers + 1);
        break;
      }
    }
  }
  EXPECT_FALSE(HappensWithin(
      [&] {
        for (const auto& wrong : wrongs) {
          if (wrong->load() != 0) return true;
        }
        return false;
      },
      kLateAnswerBound));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
