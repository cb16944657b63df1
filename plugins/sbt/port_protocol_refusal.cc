#include "plugins/sbt/port_protocol_refusal.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The refusals whose texts FindPortProtocolRefusalText looks for.
constexpr PortProtocolRefusal kRefusals[] = {
    PortProtocolRefusal::kSunRpcPortSpeaksHttp2,
    PortProtocolRefusal::kGRpcPortSpeaksSunRpc,
    PortProtocolRefusal::kTlsPortSpeaksSunRpc,
    PortProtocolRefusal::kGRpcPortSpeaksTls,
    PortProtocolRefusal::kSunRpcPortSpeaksTls,
};

}  // namespace

const std::string& PortProtocolRefusalText(PortProtocolRefusal refusal) {
  static const std::string* const kNone = new std::string();
  static const std::string* const kSunRpcPort = new std::string(
      "Wrong port: sbt_sunrpc_server_port must be the service's SunRPC port "
      "(the port speaks HTTP/2, as gRPC does)");
  static const std::string* const kGRpcPort = new std::string(
      "Wrong port: sbt_server_port must be the service's plain gRPC port "
      "(the port speaks SunRPC)");
  static const std::string* const kTlsPort = new std::string(
      "Wrong port: sbt_secure_server_port must be the service's TLS port "
      "(the port speaks SunRPC)");
  static const std::string* const kGRpcPortTls = new std::string(
      "Wrong port: sbt_server_port must be the service's plain gRPC port "
      "(the port speaks TLS)");
  static const std::string* const kSunRpcPortTls = new std::string(
      "Wrong port: sbt_sunrpc_server_port must be the service's SunRPC port "
      "(the port speaks TLS)");
  switch (refusal) {
    case PortProtocolRefusal::kNone:
      return *kNone;
    case PortProtocolRefusal::kSunRpcPortSpeaksHttp2:
      return *kSunRpcPort;
    case PortProtocolRefusal::kGRpcPortSpeaksSunRpc:
      return *kGRpcPort;
    case PortProtocolRefusal::kTlsPortSpeaksSunRpc:
      return *kTlsPort;
    case PortProtocolRefusal::kGRpcPortSpeaksTls:
      return *kGRpcPortTls;
    case PortProtocolRefusal::kSunRpcPortSpeaksTls:
      return *kSunRpcPortTls;
  }
  return *kNone;
}

const std::string& FindPortProtocolRefusalText(const std::string& text) {
  for (const PortProtocolRefusal refusal : kRefusals) {
    const std::string& refusal_text = PortProtocolRefusalText(refusal);
    if (text.find(refusal_text) != std::string::npos) return refusal_text;
  }
  return PortProtocolRefusalText(PortProtocolRefusal::kNone);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
