#include "plugins/sbt/tls_hello.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

constexpr uint8_t kAlertRecord = 21;
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kVersionMajor = 3;
constexpr uint8_t kHighestVersionMinor = 4;
// A record's fragment is at most 2^14 bytes, plus 2048 for what
// protection adds.
constexpr uint32_t kMaxRecordLength = (1u << 14) + 2048;

// OpenSSL's client hello, written into a memory buffer by a handshake that
// has nowhere to read the answer from.
std::string MakeClientHello() {
  std::string hello;
  SSL_CTX* const ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    return hello;
  }
  SSL* const ssl = SSL_new(ctx);
  BIO* const in = BIO_new(BIO_s_mem());
  BIO* const out = BIO_new(BIO_s_mem());
  if (ssl != nullptr && in != nullptr && out != nullptr) {
    // The connection owns both buffers from here on.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    // Ends wanting to read the server's answer, with the hello written.
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0 && data != nullptr) hello.assign(data, size);
  } else {
    BIO_free(in);
    BIO_free(out);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // Nothing of this handshake is left on the thread's error queue, where
  // the next TLS user of the thread would take it for its own.
  ERR_clear_error();
  return hello;
}

}  // namespace

const std::string& TlsClientHello() {
  static const std::string* const hello = new std::string(MakeClientHello());
  return *hello;
}

bool IsTlsServerRecordStart(const std::string& first_bytes) {
  if (first_bytes.size() < kTlsRecordHeaderSize) return false;
  const auto byte = [&first_bytes](size_t at) {
    return static_cast<uint8_t>(first_bytes[at]);
  };
  if (byte(0) != kAlertRecord && byte(0) != kHandshakeRecord) return false;
  if (byte(1) != kVersionMajor || byte(2) > kHighestVersionMinor) return false;
  const uint32_t length = (uint32_t{byte(3)} << 8) | byte(4);
  return length >= 1 && length <= kMaxRecordLength;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
