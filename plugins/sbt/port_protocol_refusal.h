// The failure of a storage call whose port setting names a port that
// speaks another of the service's protocols: the SunRPC port setting naming
// the service's gRPC or TLS port, a gRPC port setting naming its SunRPC
// port, or the plain gRPC port setting naming its TLS port. Like
// a refused TLS handshake it is a mistake of the set-up that no re-send
// cures; its text names the setting to fix, and is short enough to survive
// the cut of the host's error text behind a call's name.
//
// The transports tell such a port only from the bytes it sends: an HTTP/2
// server's preface where a SunRPC reply was awaited (SunrpcStub), a SunRPC
// reply to a probe of a gRPC port whose calls fail (GRpcStub), a TLS
// server's answer to a probe of a plain gRPC or a SunRPC port that closed
// the stub's connections (GRpcStub, SunrpcStub; port_probe.h). Everything
// here is pure and may be called from any thread.

#ifndef PLUGINS_SBT_PORT_PROTOCOL_REFUSAL_H_
#define PLUGINS_SBT_PORT_PROTOCOL_REFUSAL_H_

#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {

enum class PortProtocolRefusal {
  kNone,
  // sbt_sunrpc_server_port names a port that speaks HTTP/2, as the
  // service's gRPC ports do.
  kSunRpcPortSpeaksHttp2,
  // sbt_server_port names a port that answers SunRPC.
  kGRpcPortSpeaksSunRpc,
  // sbt_secure_server_port names a port that answers SunRPC.
  kTlsPortSpeaksSunRpc,
  // sbt_server_port names a port that answers TLS, as the service's TLS
  // port does.
  kGRpcPortSpeaksTls,
  // sbt_sunrpc_server_port names a port that answers TLS.
  kSunRpcPortSpeaksTls,
};

// The refusal's text, beginning with "Wrong port: "; empty for kNone.
const std::string& PortProtocolRefusalText(PortProtocolRefusal refusal);

// The first refusal text that `text` holds (as a failure's message that
// carries a refusal holds it, whatever was put around it); empty when it
// holds none.
const std::string& FindPortProtocolRefusalText(const std::string& text);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PORT_PROTOCOL_REFUSAL_H_
