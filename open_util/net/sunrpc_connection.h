// SunRpcConnection: one connected, non-blocking stream socket that carries
// whole SunRPC messages in TCP record marking. A message travels as one or
// more fragments, each a 4-byte big-endian header (bit 31: last fragment of
// the message; bits 0-30: the fragment's length) and the fragment's bytes.
//
// The receive side (ReadState) reads what the socket holds and hands out
// each message once all its fragments are in; the send side (WriteState)
// frames one message at a time and writes it as the socket takes it.
// Message bytes are shared, not copied: fragments are cut from the receive
// buffer, and queued messages framed, by reference. Only pieces small
// against the receive blocks they lie in (small fragments, small reads, a
// small message in a large block) are copied into the message, so that the
// memory a message holds stays within a small multiple of its size however
// finely the peer splits it and whatever blocks it is read into.
//
// The owner (the client's event-driver component or the server's
// connection loop) calls ReadState::HandleEpollIn when the socket is
// readable and WriteState::HandleEpollOut when it is writable (and right
// after Queue), then reads terminate_reason: any value but kLive means the
// connection is finished, and the owner unregisters and destroys it. A
// connection and its states are used by one thread at a time.

#ifndef OPEN_UTIL_NET_SUNRPC_CONNECTION_H_
#define OPEN_UTIL_NET_SUNRPC_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "open_util/base/buffer_pool.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/transport_endpoint.h"

// Largest message accepted from a peer (64 KiB to 1 GiB); the client also
// refuses larger calls before sending.
DECLARE_int32(sunrpc_max_message_size);
// When > 0, each new connection asks for this send buffer size (0 to 1 GiB).
DECLARE_int32(sunrpc_connection_send_buffer_size);

namespace talvenor {
namespace net {

class SunRpcConnection {
 public:
  typedef std::shared_ptr<SunRpcConnection> Ptr;

  struct TerminateReason {
    enum Type {
      kLive = 0,
      kTerminatedByPeer = 1,
      kIdleTooLong = 2,
      kShuttingDown = 3,
      kProtocolError = 4,
      kConnRefused = 5,
      kConnTimeout = 6,
      kSyscallError = 7,
      // The peer's first bytes were an HTTP/2 server's preface
      // (http2_preface.h): the port speaks HTTP/2, not SunRPC. Set by the
      // client, which knows what its server should send.
      kPeerSpeaksHttp2 = 8,
      // The client's owner found, by a question of its own on another
      // connection, that the port speaks TLS. Set by the client.
      kPeerSpeaksTls = 9,
      // The peer reset the connection (ECONNRESET on a read or a write): it
      // aborted it, as a crashing server or a balancer without a live
      // backend does.
      kResetByPeer = 10,
    };
    // "Is live", "Terminated by peer", ...; a value outside the enum is a
    // fatal error.
    static const char* ToString(Type type);
  };

  // The receive side.
  class ReadState {
   public:
    explicit ReadState(SunRpcConnection* owner) : owner_(owner) {}
    ReadState(const ReadState&) = delete;
    ReadState& operator=(const ReadState&) = delete;

    // Reads what the socket holds (one read), then returns every message
    // that is now complete, in arrival order, or the first `max_messages`
    // of them when that is not negative (the rest stay buffered, see
    // FetchBuffered). End of file sets kTerminatedByPeer, a reset
    // kResetByPeer, another read error kSyscallError, and a fragment header
    // that would make its message larger than sunrpc_max_message_size
    // kProtocolError, before any more of that message is assembled; messages
    // completed before it are still returned. A connection that is not live
    // yields no message.
    std::vector<ZeroCopyBuffer::Ptr> HandleEpollIn(int64_t max_messages = -1);

    // The same without reading the socket: up to `max_messages` (all when
    // negative) of the messages complete in the bytes already read.
    std::vector<ZeroCopyBuffer::Ptr> FetchBuffered(int64_t max_messages);

    // The last HandleEpollIn or FetchBuffered stopped at its
    // `max_messages`: more complete messages may be buffered, and only
    // FetchBuffered hands them out (the socket may hold nothing more).
    bool maybe_buffered() const { return maybe_buffered_; }

    // Complete messages handed out so far.
    int64_t total() const { return total_; }

    // The first bytes the peer sent on this connection, up to
    // kFirstBytesKept of them, as they came (before record marking is
    // read): what tells a peer of another protocol.
    const std::string& first_bytes() const { return first_bytes_; }
    static constexpr size_t kFirstBytesKept = 16;

   private:
    // Adds to first_bytes_ from the bytes of zcbuf_ that the last read
    // brought, which begin at `read_from`.
    void KeepFirstBytes(int64_t read_from);
    // The next complete message from zcbuf_, or null.
    ZeroCopyBuffer::Ptr MaybeFetchMessage();
    // Moves the first `len` bytes of zcbuf_ to the end of partial_msg_ (by
    // reference or, for small pieces, by copy); `scratch` is working room.
    void AppendToMessage(int64_t len, std::string* scratch);

    SunRpcConnection* const owner_;
    int64_t total_ = 0;
    // The next bytes are a fragment header.
    bool reading_fragment_header_ = true;
    // The fragments of the message being assembled; null between messages.
    ZeroCopyBuffer::Ptr partial_msg_;
    // Bytes of the current fragment still to come.
    int32_t remaining_fragment_body_ = 0;
    // The current fragment is its message's last.
    bool last_msg_fragment_ = false;
    // Bytes read and not yet assigned to a message.
    ZeroCopyBuffer::Ptr zcbuf_;
    // See maybe_buffered().
    bool maybe_buffered_ = false;
    // See first_bytes().
    std::string first_bytes_;
  };

  // The send side. Holds one message at a time: the user keeps its own
  // queue and hands over the next message only when writing() is false.
  class WriteState {
   public:
    explicit WriteState(SunRpcConnection* owner) : owner_(owner) {}
    WriteState(const WriteState&) = delete;
    WriteState& operator=(const WriteState&) = delete;

    // Frames `message` (shared, not copied) in fragments of at most
    // 2^31 - 1 bytes; an empty message is the single header 0x80000000.
    // Writes nothing: the owner calls HandleEpollOut next. Fatal while a
    // message is being written.
    void Queue(ZeroCopyBuffer::PtrConst message);

    // Writes as much of the queued message as the socket takes. Once all
    // of it is written, total() grows and writing() becomes false. A full
    // socket leaves the rest for the next call; a peer that has gone sets
    // kTerminatedByPeer (never SIGPIPE), another error kSyscallError. Fatal
    // when nothing is queued.
    void HandleEpollOut();

    // Messages completely written so far.
    int64_t total() const { return total_; }
    // A message is queued and not completely written.
    bool writing() const { return writing_; }

   private:
    SunRpcConnection* const owner_;
    int64_t total_ = 0;
    bool writing_ = false;
    // The framed bytes still to be written.
    ZeroCopyBuffer::Ptr zcbuf_;
  };

  // Takes ownership of the connected, non-blocking socket `sock` and of
  // the handle, and sets keepalives, no Nagle delay, quick acks (on TCP
  // sockets) and the send buffer size (sunrpc_connection_send_buffer_size);
  // a failing option is logged and ignored. With a `receive_pool` the
  // socket is read into its blocks (which the messages handed out share
  // until their holders let go of them) instead of into fresh pages.
  SunRpcConnection(int sock, TcpConnectionHandle::Ptr tcp_conn_handle,
                   std::shared_ptr<BufferPool> receive_pool = nullptr);

  // Closes the socket (once; a failure is logged) and marks the handle not
  // live. The owner must have set a terminate reason other than kLive
  // first (fatal otherwise).
  ~SunRpcConnection();

  SunRpcConnection(const SunRpcConnection&) = delete;
  SunRpcConnection& operator=(const SunRpcConnection&) = delete;

  int sock() const { return sock_; }
  TcpConnectionHandle::PtrConst tcp_conn_handle() const {
    return tcp_conn_handle_;
  }
  const ReadState& read_state() const { return *read_state_; }
  ReadState* mutable_read_state() { return read_state_.get(); }
  const WriteState& write_state() const { return *write_state_; }
  WriteState* mutable_write_state() { return write_state_.get(); }
  TerminateReason::Type terminate_reason() const { return terminate_reason_; }
  void set_terminate_reason(TerminateReason::Type reason) {
    terminate_reason_ = reason;
  }

 private:
  // Sets TCP_QUICKACK again (Linux clears it); a failure is logged.
  void MaybeEnableQuickAck();

  const int sock_;
  // TCP options apply (the peer is a TCP socket, not a local stream).
  bool is_tcp_ = false;
  TcpConnectionHandle::Ptr tcp_conn_handle_;
  // Blocks the socket is read into; null: fresh pages.
  const std::shared_ptr<BufferPool> receive_pool_;
  std::shared_ptr<ReadState> read_state_;
  std::shared_ptr<WriteState> write_state_;
  TerminateReason::Type terminate_reason_ = TerminateReason::kLive;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_SUNRPC_CONNECTION_H_
