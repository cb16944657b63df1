// What a TLS client sends first on a connection, and how a TLS server's
// answer to it begins. A TLS server says nothing to bytes of another
// protocol (OpenSSL closes the connection on a first record that does not
// look like TLS, without an alert), so a client of another protocol that
// must tell a TLS port from its own sends it a hello of its own: a TLS
// server answers that with a record of its own, and a server of any other
// protocol never begins so (ports of this service's other protocols: an
// HTTP/2 server's settings frame, or a SunRPC server's silence or close).
//
// Callable from any thread.

#ifndef PLUGINS_SBT_TLS_HELLO_H_
#define PLUGINS_SBT_TLS_HELLO_H_

#include <cstddef>
#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {

// The bytes of a TLS record's header.
inline constexpr size_t kTlsRecordHeaderSize = 5;

// The record a TLS client sends first on a connection (its ClientHello), as
// OpenSSL's client writes it; made once per process. Empty when OpenSSL
// cannot make one.
const std::string& TlsClientHello();

// Whether `first_bytes`, the first bytes a peer sent on a connection, begin
// with the header of a record that a TLS server sends in answer to a hello:
// a handshake (22) or an alert (21) record of protocol version 3.0 to 3.4
// (SSL 3.0 to TLS 1.3 as the record layer writes them) and of a length a
// record may have (1 to 2^14 + 2048). False while fewer than
// kTlsRecordHeaderSize bytes are given.
bool IsTlsServerRecordStart(const std::string& first_bytes);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TLS_HELLO_H_
