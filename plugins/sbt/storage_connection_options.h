// The settings a storage accessor and its gRPC stub are built from: which
// transport, which ports, the IPv6 switch, the TLS defaults and what every
// call of the stub is given. A session takes its copy from the process's
// flags once, while it holds the session lock (session_flags.h), and hands
// that copy to every accessor it makes; the accessor hands it on to the
// accessors it makes itself. So an accessor never reads a flag that another
// session of the process may be rewriting, and where its data goes is fixed
// by its own session's settings.
//
// Plain values: copyable, no locking, usable from any thread.

#ifndef PLUGINS_SBT_STORAGE_CONNECTION_OPTIONS_H_
#define PLUGINS_SBT_STORAGE_CONNECTION_OPTIONS_H_

#include <cstdint>
#include <string>

#include "open_util/thread/refusal_budget.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// gRPC's connection limit: how long one connection attempt (TCP's
// handshake, then TLS's and HTTP/2's opening) may last before gRPC gives it
// up and fails the calls that wait for it. gRPC's own default; it is no
// flag, and the host cannot change it.
inline constexpr int32_t kDefaultGRpcConnectTimeoutMsecs = 20000;

// What every call of a stub to the storage service is given.
struct StubCallSettings {
  // The deadline of every call in milliseconds, taken afresh when the call
  // starts; negative: the generated client's default deadline (60000 ms),
  // on SunRPC the service options' schedule (sunrpc_stub.h); 0: a deadline
  // that has already passed. From --sbt_grpc_client_timeout_msecs.
  int32_t client_timeout_msecs = -1;
  // The most data bytes a Read reply is asked to carry; a gRPC channel's
  // receive limit is made to fit it. From --sbt_max_read_size_bytes.
  int32_t max_read_size_bytes = 1 << 20;
};

// What a gRPC stub to the storage service keeps for its whole life; the
// SunRPC stub keeps the call deadline.
struct GRpcStubSettings {
  StubCallSettings calls;
  // gRPC's connection limit for the stub's channel, in milliseconds; below
  // 100 (gRPC's least) counts as 100. MakeStub takes it from the
  // accessor's StorageOptions (grpc_connect_timeout_msecs).
  int32_t connect_timeout_msecs = kDefaultGRpcConnectTimeoutMsecs;
};

// The timings of a storage accessor's units that no host sets (no flag);
// tests shorten them (session_env.h). The member defaults are the
// system's.
struct StorageTimings {
  // How often the files open under temporary names are looked at, and the
  // quiet ones touched (temp_file_toucher.h): 4 minutes. A file's change
  // time is then never more than two intervals, and a touch's delivery,
  // old while the service answers. Below 1 counts as 1.
  int32_t temp_file_touch_interval_msecs = 4 * 60 * 1000;
  // The first timeout of a SunRPC call made without a call deadline of its
  // own (sunrpc_stub.h); negative: the service options' (60000 ms).
  int32_t sunrpc_first_call_timeout_msecs = -1;
  // gRPC's connection limit (GRpcStubSettings::connect_timeout_msecs).
  int32_t grpc_connect_timeout_msecs = kDefaultGRpcConnectTimeoutMsecs;
  // The times of a name's claim (name_claim.h): how long after its send
  // window opened a holder may send calls under it, 10 minutes; and the
  // age, by the service's clock, beyond which it is stale, 30 minutes.
  int64_t claim_send_window_msecs = int64_t{10} * 60 * 1000;
  int64_t claim_life_usecs = int64_t{30} * 60 * 1000000;
  // The pause before a storage call is sent again (ResendPolicy).
  int32_t resend_pause_msecs = kDefaultStorageResendDelayMsecs;
  // When positive, every blocking wait for a storage call lasts at most
  // this long (ResendPolicy::wait_cap_msecs); 0: none, the wait
  // StorageCallWaitMsecs computes.
  int64_t call_wait_cap_msecs = 0;
};

// What a storage accessor is built from besides its addresses, mount path
// and certificate file. The member defaults are the flags' defaults, apart
// from the key-encryption key, which only StorageConnectionOptionsFromFlags
// fills in.
struct StorageConnectionOptions {
  // Plain gRPC when no cluster certificate is configured (--sbt_use_grpc);
  // false asks for the SunRPC transport.
  bool use_grpc = true;
  // The plain gRPC port (--sbt_server_port).
  int32_t server_port = 11113;
  // The TLS gRPC port, used whenever a cluster certificate is configured
  // (--sbt_secure_server_port).
  int32_t secure_server_port = 11117;
  // The SunRPC port, used when use_grpc is off and no cluster certificate
  // is configured (--sbt_sunrpc_server_port).
  int32_t sunrpc_server_port = 11111;
  // Address lists are "|"-separated and names may resolve to IPv6
  // addresses (--sbt_use_ipv6).
  bool use_ipv6 = false;
  // The server name expected in the service's certificate when the
  // certificate file names none (--sbt_grpc_server_common_name).
  std::string default_server_common_name = "Talvenor Inc Server";
  // The key the client certificate's private key is encrypted with in the
  // certificate file (--cert_priv_key_encryption_key). Secret: never
  // logged.
  std::string cert_priv_key_encryption_key;
  StubCallSettings stub;
  // The accessor's timings; no flag: tests shorten them (session_env.h).
  StorageTimings timings;
  // The budgets of the thread starts and watches of the accessor's event
  // driver and of what works for it (its gRPC poller, the compute pool it
  // makes); no flag: tests limit them (session_env.h).
  thread::RefusalBudgets budgets;
};

// The options as the process's flags hold them now. Reads each flag once;
// string flags through GetStringFlag. A session calls it under the session
// lock, where no other session changes flags.
StorageConnectionOptions StorageConnectionOptionsFromFlags();

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_CONNECTION_OPTIONS_H_
