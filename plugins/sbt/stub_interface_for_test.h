// The contract suite of StubInterface, written once and run over every
// transport: a transport's test binary compiles stub_interface_test.cc and
// instantiates StubInterfaceTest with one StubContractParam per setting
// (plain, TLS, ...), each making a StubContractBackend: a storage service and
// stubs of that transport to it.

#ifndef PLUGINS_SBT_STUB_INTERFACE_FOR_TEST_H_
#define PLUGINS_SBT_STUB_INTERFACE_FOR_TEST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_id.h"
#include "open_util/thread/trigger.h"
#include "plugins/base/error.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A storage service with stubs of one transport to it.
class StubContractBackend {
 public:
  virtual ~StubContractBackend() = default;

  // A stub to the service whose callbacks run on `ed`.
  virtual StubInterface::Ptr NewStub(
      std::shared_ptr<thread::EventDriver> ed) = 0;

  // A stub to a local port where nothing listens: every call fails in the
  // transport with a failure a later attempt may cure.
  virtual StubInterface::Ptr NewUnreachableStub(
      std::shared_ptr<thread::EventDriver> ed) = 0;

  // The mount path ("<host>:/<view>") of an empty view of the service.
  virtual std::string MountPath() = 0;

  // The next call of the service method `method` ("Write", ...) answers
  // with the storage error type number `type` and `detail`, without doing
  // the operation.
  virtual void FailNextCall(const std::string& method, int type,
                            const std::string& detail) = 0;

  // The next call of `method` is answered, without doing the operation,
  // with a reply message made of exactly `bytes`.
  virtual void ReplaceNextReply(const std::string& method,
                                const std::string& bytes) = 0;

  // From the next call of `method` on, each send of it arrives and is
  // neither carried out nor answered, and the service forgets it (a send
  // again of the same call counts anew).
  virtual void LeaveUnanswered(const std::string& method) = 0;

  // The sends of `method` that have reached the service so far.
  virtual int64_t Received(const std::string& method) = 0;

  // How the error text of a call whose reply message did not decode
  // begins, on this transport.
  virtual std::string UndecodableReplyTextPrefix() {
    return "[13]:Reply did not decode as ";
  }
};

struct StubContractParam {
  std::string name;
  std::function<std::unique_ptr<StubContractBackend>()> make_backend;
};

// The test name suffix of a parameter.
inline std::string StubContractParamName(
    const ::testing::TestParamInfo<StubContractParam>& info) {
  return info.param.name;
}

class StubInterfaceTest : public ::testing::TestWithParam<StubContractParam> {
 protected:
  // What one call's callback received and where it ran.
  template <typename Result>
  struct Outcome {
    Error error;
    std::shared_ptr<Result> result;
    ZeroCopyBuffer::PtrConst data;
    // The callback ran on a worker of the stub's event driver, on another
    // thread than the one that made the call.
    bool on_event_driver = false;
  };

  void SetUp() override;
  void TearDown() override;

  // Makes the call `issue` (which hands its argument to one stub
  // operation as the completion callback) and waits for its callback. Every
  // callback's run count is checked to be exactly one in TearDown.
  template <typename Result>
  Outcome<Result> Call(
      const std::function<void(StubInterface::Callback<Result>)>& issue);
  Outcome<StubInterface::ReadResult> CallRead(
      const std::function<void(StubInterface::ReadCallback)>& issue);
  // Call of the operation `op` of stub_ with a copy of `arg`.
  template <typename Arg, typename Result>
  Outcome<Result> CallOp(
      void (StubInterface::*op)(StubInterface::ArgPtr<Arg>,
                                StubInterface::Callback<Result>,
                                const StubInterface::CallOptions&),
      const Arg& arg) {
    return Call<Result>([&](StubInterface::Callback<Result> done) {
      (stub_.get()->*op)(std::make_shared<const Arg>(arg), std::move(done),
                         StubInterface::CallOptions());
    });
  }

  // The view's export path ("/<view>"), the part of the mount path after
  // the ':'.
  std::string ExportPath() const;

  std::unique_ptr<StubContractBackend> backend_;
  std::shared_ptr<thread::EventDriver> ed_;
  StubInterface::Ptr stub_;
  std::string mount_path_;

  // Run counts of every callback handed out, checked in TearDown.
  std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<int>>> run_counts_;
};

template <typename Result>
StubInterfaceTest::Outcome<Result> StubInterfaceTest::Call(
    const std::function<void(StubInterface::Callback<Result>)>& issue) {
  auto outcome = std::make_shared<Outcome<Result>>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_counts_.push_back(runs);
  }
  thread::Trigger done;
  const thread::ThreadId caller = thread::ThreadId::Self();
  std::shared_ptr<thread::EventDriver> ed = ed_;
  issue([outcome, runs, &done, caller, ed](Error error,
                                           std::shared_ptr<Result> result) {
    const thread::ThreadId self = thread::ThreadId::Self();
    outcome->on_event_driver = self != caller && ed->IsWorkerThread(self);
    outcome->error = std::move(error);
    outcome->result = std::move(result);
    if (++*runs == 1) done.Invoke(1);
  });
  done.Wait(1);
  return *outcome;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STUB_INTERFACE_FOR_TEST_H_
