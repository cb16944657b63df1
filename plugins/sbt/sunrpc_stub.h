// SunrpcStub: the StubInterface over the storage service's ProtoRPC service
// talvenor.bridge.ddw_portal.stub.RpcService, carried on SunRPC (program
// 0x23456789, version 1, procedure 1) over one TCP connection to the
// server's SunRPC port. The connection is made on demand, closed after 60 s
// idle and made again when needed.
//
// A port that closes (or resets) the connection without a word on calls
// written to it is asked, once per stub, what it speaks (PortProbe, at most
// twice kPortProbeTimeoutMsecs after the first such close); from then on a
// call whose connection fails gets its failure once the answer is in. A
// port that answers TLS fails those calls, and every later call at once,
// unsent, with the TLS refusal below.
//
// Bulk data never enters a message: a Write's payload is sent as the call's
// argument payload (the request's `data` stays as the caller left it,
// unset), and a Read's bytes are handed over as the reply's result payload,
// shared, never copied (null when the reply carried none).
//
// Each completion becomes the library's error as StubInterface says:
//  - ProtoRPC kTimeout (after the re-sends the service options allow),
//    kTransportError, kServiceError, kMethodError: kRetry with
//    "[<status name>]: <error detail>", the detail ending with
//    "(server <address>:<port>)" (server()) whatever failed: the
//    connection, a reply that does not decode, the server's status;
//  - kTransportError from a port that speaks HTTP/2 (the service's gRPC
//    port, say) or TLS (its TLS port; the response's other_protocol):
//    kTransportError, never re-sent, with the refusal's text
//    (PortProtocolRefusal::kSunRpcPortSpeaksHttp2 or
//    kSunRpcPortSpeaksTls), "; " and "[kTransportError]: <error detail>";
//  - kAppError: FromBridgeToSbtError of the application error code, with
//    "[kAppError]: <detail>, bridge_err: <storage error type name>" (the
//    name empty for a code that is no storage error type). A code that maps
//    to kNoError is kUnknownError: an application error is never success.
//    The result's `error` then holds the code and the detail, as a gRPC
//    reply carries them (left unset for a code that is no storage error
//    type);
//  - kNoError without a result message: kRetry (an empty result would read
//    as "nothing to do", for example a hashes-first Write with no chunk
//    missing), "[kNoError]: Response carries no result protobuf. (server
//    <address>:<port>)";
//  - kNoError with a result whose `error` reports a failure:
//    BridgeResultError;
//  - otherwise kNoError.
//
// One send per call. Every call is sent once: neither the ProtoRPC layer
// (whatever the service options allow after a timeout) nor the SunRPC
// layer (over a new connection, after the one it was written on ended)
// sends it again. A call that times out or whose connection ends fails
// with kRetry, and every re-send is the caller's (RetryingStub), under its
// policy's count, pause and deadline, as on gRPC; a call the caller gave up
// is sent by no layer again.
//
// Call timeout. With a call timeout above 0 (the session's
// --sbt_grpc_client_timeout_msecs, as the gRPC stub's deadline), the send
// waits that many milliseconds for its answer. 0 fails every call at once,
// unsent (kRetry "[kTimeout]: ..."), as gRPC's deadline that has already
// passed. A negative call timeout takes the service options' first timeout,
// 60000 ms, unless the stub's first timeout
// (StorageOptions::sunrpc_first_call_timeout_msecs, which tests shorten)
// gives another.
//
// Send deadline. A call with one (StubInterface::CallOptions) hands it to
// the ProtoRPC layer: no transmission of the call is written from then on,
// over any connection; the timeout that would run past it ends there, and
// no re-send follows.
//
// Ownership: each call's state lives in a context owned by the call's
// completion closure; the ProtoRPC client holds the closure until the call
// completes, and frees it unrun when it is destroyed first. Completions are
// wrapped by the stub's muter: destruction mutes them and waits for those
// running on other threads, then releases the channel, so calls still in
// flight never call back. The last reference must not be dropped on the
// stub's event driver.
#ifndef PLUGINS_SBT_SUNRPC_STUB_H_
#define PLUGINS_SBT_SUNRPC_STUB_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/ddw_portal/stub/rpc_service.pb.h"
#include "open_util/net/protorpc_client.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The SunRPC program and version that carry the storage service.
constexpr uint32_t kStorageSunRpcProgram = 0x23456789;
constexpr uint32_t kStorageSunRpcVersion = 1;

// Whether a storage call whose data (a Write's block, a Read's reply bytes)
// is `data_bytes` long fits the SunRPC transport's message limit now
// (--sunrpc_max_message_size) together with what travels with it: the
// SunRPC and ProtoRPC headers and the request or result message, a
// deduplicated write's range list included (allowed for as 64 KiB plus an
// eighth of the data). A call or reply beyond the limit never arrives: the
// call would time out and be sent again in vain. Returns kNoError, or
// kInvalid naming `flag` (the setting that asked for `data_bytes`) and
// sunrpc_max_message_size.
Error CheckSunrpcDataFits(const char* flag, int64_t data_bytes);

class PortProbe;

class SunrpcStub : public StubInterface {
 public:
  // On success sets *stub to a stub for `ip_address` (a literal IPv4 or
  // IPv6 address, without brackets) at `port`, whose calls time out as
  // `call_timeout_msecs` says (see "Call timeout"; negative: the service
  // options' schedule, whose first timeout is `first_timeout_msecs`, or
  // the service options' 60000 ms when that is negative) and whose
  // completions run on `ed`, and returns
  // kNoError. Text that is no address, or a port outside 1 to 65535, is
  // kInvalid and leaves *stub unchanged. Nothing is connected yet: a server
  // that cannot be reached shows up as calls failing with kRetry. `stub`
  // must not be null.
  static Error Create(const std::string& ip_address, int32_t port,
                      int32_t call_timeout_msecs, int32_t first_timeout_msecs,
                      std::shared_ptr<thread::EventDriver> ed,
                      std::shared_ptr<SunrpcStub>* stub);

  ~SunrpcStub() override;

  const std::string& ip_address() const { return ip_address_; }
  int32_t port() const { return port_; }
  // "<address>:<port>", an IPv6 address in brackets.
  std::string server() const override;

 private:
  using RpcService_Stub = bridge::ddw_portal::stub::RpcService_Stub;

  void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                          LookupFileHandleCallback done,
                          const CallOptions& options) override;
  void DoSetFileSize(ArgPtr<SetFileSizeArg> arg, SetFileSizeCallback done,
                     const CallOptions& options) override;
  void DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                 const CallOptions& options) override;
  void DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                        CloneDirectoryCallback done,
                        const CallOptions& options) override;
  void DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                const CallOptions& options) override;
  void DoGetFileSize(ArgPtr<GetFileSizeArg> arg, GetFileSizeCallback done,
                     const CallOptions& options) override;
  void DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                    const CallOptions& options) override;
  // As every call: one send, never written again over a new connection.
  void DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                        const CallOptions& options) override;
  void DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                    CreateFileOrDirCallback done,
                    const CallOptions& options) override;
  void DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
               WriteCallback done, const CallOptions& options) override;
  void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
              const CallOptions& options) override;
  void DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                         CreateFileOrDirCallback done,
                         const CallOptions& options) override;
  // The generated stub's method for an argument and result type.
  template <typename Arg, typename Result>
  using ServiceMethod = void (RpcService_Stub::*)(
      google::protobuf::RpcController*, const Arg*, Result*,
      google::protobuf::Closure*);

  SunrpcStub(const std::string& ip_address, int32_t port,
             int32_t call_timeout_msecs, int32_t first_timeout_msecs,
             std::shared_ptr<thread::EventDriver> ed);

  // A completion callback that is also handed the reply's result payload.
  template <typename Result>
  using PayloadCallback = std::function<void(Error, std::shared_ptr<Result>,
                                             ZeroCopyBuffer::PtrConst)>;

  // Sends one call of `method` with `arg` and, when not null, `payload` as
  // the argument payload, as `options` ask; `done` receives the outcome.
  // The call reaches the service at most once (see "One send per call").
  template <typename Arg, typename Result>
  void Send(ServiceMethod<Arg, Result> method, ArgPtr<Arg> arg,
            ZeroCopyBuffer::PtrConst payload, PayloadCallback<Result> done,
            const CallOptions& options);

  // Hands `error`, a call's failed connection, to `deliver`: at once while
  // no connection of the stub ended without a word; otherwise once the
  // probe has answered, as the TLS refusal when the port speaks TLS.
  void Settle(Error error, std::function<void(Error)> deliver);

  const std::string ip_address_;
  const int32_t port_;
  // Negative: the service options' schedule.
  const int32_t call_timeout_msecs_;
  // Without a call timeout: the first timeout of the service options'
  // schedule; negative: the service options' own.
  const int32_t first_timeout_msecs_;
  // See server(); set once by the constructor.
  std::string server_;
  std::shared_ptr<thread::EventDriver> ed_;
  // Asked, once, what the port speaks when it closes connections on calls
  // without a word.
  const std::unique_ptr<PortProbe> probe_;
  // Set when a connection ended without a word after calls were written.
  std::atomic<bool> closed_unanswered_{false};
  // The connection under protorpc_client_, told when the port speaks TLS.
  std::shared_ptr<net::SunRpcClient> sunrpc_client_;
  std::shared_ptr<net::ProtoRpcClient> protorpc_client_;
  std::shared_ptr<RpcService_Stub> service_;
  thread::CallbackMuter callback_muter_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SUNRPC_STUB_H_
