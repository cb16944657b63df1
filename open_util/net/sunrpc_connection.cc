#include "open_util/net/sunrpc_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

DEFINE_int32(sunrpc_max_message_size, 20971520,
             "The maximum allowed sun rpc message size in number of bytes.");
DEFINE_int32(sunrpc_connection_send_buffer_size, 0,
             "Set the send buffer size of Sun RPC connection's if > 0. The "
             "default is left disabled to allow the Linux kernel to auto "
             "adjust the size. The sysctl net.core.wmem_max should be "
             "appropriately set though on the machine to increase the max "
             "possible value.");

namespace {

// Both flags may be set from outside the process (environment, host
// parameters). A message limit of 0 or below would refuse every message,
// one far below the storage service's 4 MiB blocks most of them; a send
// buffer size beyond 1 GiB asks the kernel for memory it will not give.
template <int32_t kMin, int32_t kMax>
bool ValidateInRange(const char* flagname, int32_t value) {
  if (value >= kMin && value <= kMax) return true;
  FORK_SAFE_LOG(ERROR) << "Invalid value for --" << flagname << ": " << value
                       << " (allowed: " << kMin << " to " << kMax << ")";
  return false;
}

constexpr int32_t kGiB = 1 << 30;

}  // namespace

DEFINE_validator(sunrpc_max_message_size,
                 (&ValidateInRange<64 * 1024, kGiB>));
DEFINE_validator(sunrpc_connection_send_buffer_size,
                 (&ValidateInRange<0, kGiB>));

namespace talvenor {
namespace net {

namespace {

constexpr int64_t kFragmentHeaderSize = 4;
constexpr uint32_t kLastFragmentBit = 0x80000000u;
// The largest fragment: what fits in the header's 31 length bits.
constexpr int64_t kMaxFragmentSize = 0x7FFFFFFF;
// A piece of a message is shared with the receive buffer only when the
// blocks it keeps alive hold at most this many bytes per byte of it.
constexpr int64_t kMaxSharedBytesPerByte = 2;

bool SetIntOption(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TerminateReason

const char* SunRpcConnection::TerminateReason::ToString(Type type) {
  switch (type) {
    case kLive:
      return "Is live";
    case kTerminatedByPeer:
      return "Terminated by peer";
    case kIdleTooLong:
      return "Idle too long";
    case kShuttingDown:
      return "Shutting down";
    case kProtocolError:
      return "Protocol error";
    case kConnRefused:
      return "Connection refused";
    case kConnTimeout:
      return "Connection timeout";
    case kSyscallError:
      return "System call error";
    case kPeerSpeaksHttp2:
      return "Peer speaks HTTP/2";
    case kPeerSpeaksTls:
      return "Peer speaks TLS";
    case kResetByPeer:
      return "Reset by peer";
  }
  LOG(FATAL) << "Unknown reason " << static_cast<int>(type);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Connection

SunRpcConnection::SunRpcConnection(int sock,
                                   TcpConnectionHandle::Ptr tcp_conn_handle,
                                   std::shared_ptr<BufferPool> receive_pool)
    : sock_(sock),
      tcp_conn_handle_(std::move(tcp_conn_handle)),
      receive_pool_(std::move(receive_pool)),
      read_state_(std::make_shared<ReadState>(this)),
      write_state_(std::make_shared<WriteState>(this)) {
  CHECK(tcp_conn_handle_);
  int protocol = 0;
  socklen_t len = sizeof(protocol);
  is_tcp_ = getsockopt(sock_, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
            protocol == IPPROTO_TCP;

  if (!SetIntOption(sock_, SOL_SOCKET, SO_KEEPALIVE, 1)) {
    FORK_SAFE_PLOG(WARNING) << "Could not enable TCP keepalives on " << sock_;
  }
  if (is_tcp_) {
    if (!SetIntOption(sock_, IPPROTO_TCP, TCP_NODELAY, 1)) {
      FORK_SAFE_PLOG(WARNING)
          << "Could not disable Nagle's algorithm on " << sock_;
    }
    MaybeEnableQuickAck();
  }
  const int32_t send_buffer_size = FLAGS_sunrpc_connection_send_buffer_size;
  // The kernel doubles what is set.
  if (send_buffer_size > 0 &&
      !SetIntOption(sock_, SOL_SOCKET, SO_SNDBUF, send_buffer_size / 2)) {
    FORK_SAFE_PLOG(WARNING)
        << "Could not set the send buffer size on " << sock_;
  }
}

SunRpcConnection::~SunRpcConnection() {
  CHECK(terminate_reason_ != TerminateReason::kLive);
  // Closed once: Linux releases the descriptor even when close fails (with
  // EINTR too), and a retry could close a descriptor that another thread
  // has just been given. A failure is worth a line, not the process.
  if (close(sock_) != 0)
    FORK_SAFE_PLOG(ERROR) << "Closing socket " << sock_ << " failed";
  tcp_conn_handle_->set_is_live(false);
}

void SunRpcConnection::MaybeEnableQuickAck() {
  if (is_tcp_ && !SetIntOption(sock_, IPPROTO_TCP, TCP_QUICKACK, 1)) {
    FORK_SAFE_PLOG(WARNING) << "Could not disable delayed acks on " << sock_;
  }
}

// ---------------------------------------------------------------------------
// Receiving

std::vector<ZeroCopyBuffer::Ptr> SunRpcConnection::ReadState::HandleEpollIn(
    int64_t max_messages) {
  if (owner_->terminate_reason_ != TerminateReason::kLive) return {};
  const int sock = owner_->sock_;

  // Read everything waiting in one call.
  int available = 0;
  if (ioctl(sock, FIONREAD, &available) != 0) {
    FORK_SAFE_PLOG(WARNING)
        << "Unable to find the amount of data that can be read from " << sock;
    available = 0;
  }
  if (available < 1) available = FLAGS_zero_copy_buffer_page_size;
  if (!zcbuf_) zcbuf_ = std::make_shared<ZeroCopyBuffer>();
  const int64_t size_before = zcbuf_->size();
  if (!zcbuf_->ReadFromDescriptor(sock, available, -1 /* file_offset */,
                                  owner_->receive_pool_.get())) {
    if (errno == ECONNRESET) {
      FORK_SAFE_LOG(WARNING) << "Connection reset by peer on socket " << sock;
      owner_->terminate_reason_ = TerminateReason::kResetByPeer;
    } else if (errno != EAGAIN) {
      FORK_SAFE_PLOG(ERROR) << "Failed to read from socket " << sock;
      owner_->terminate_reason_ = TerminateReason::kSyscallError;
    } else {
      owner_->MaybeEnableQuickAck();
    }
  } else if (zcbuf_->size() == size_before) {
    owner_->terminate_reason_ = TerminateReason::kTerminatedByPeer;
  } else {
    owner_->MaybeEnableQuickAck();
    KeepFirstBytes(size_before);
  }

  return FetchBuffered(max_messages);
}

std::vector<ZeroCopyBuffer::Ptr> SunRpcConnection::ReadState::FetchBuffered(
    int64_t max_messages) {
  std::vector<ZeroCopyBuffer::Ptr> messages;
  maybe_buffered_ = false;
  while (max_messages < 0 ||
         static_cast<int64_t>(messages.size()) < max_messages) {
    ZeroCopyBuffer::Ptr message = MaybeFetchMessage();
    if (!message) return messages;
    CHECK(reading_fragment_header_);
    messages.push_back(std::move(message));
  }
  maybe_buffered_ = true;
  return messages;
}

void SunRpcConnection::ReadState::KeepFirstBytes(int64_t read_from) {
  if (first_bytes_.size() >= kFirstBytesKept) return;
  const int64_t take = std::min<int64_t>(kFirstBytesKept - first_bytes_.size(),
                                         zcbuf_->size() - read_from);
  const size_t kept = first_bytes_.size();
  first_bytes_.resize(kept + take);
  zcbuf_->CopyToBuffer(&first_bytes_[kept], read_from, take);
}

ZeroCopyBuffer::Ptr SunRpcConnection::ReadState::MaybeFetchMessage() {
  if (!zcbuf_ || zcbuf_->size() == 0 ||
      owner_->terminate_reason_ != TerminateReason::kLive) {
    return nullptr;
  }
  std::string scratch;
  for (;;) {
    if (reading_fragment_header_) {
      if (zcbuf_->size() < kFragmentHeaderSize) return nullptr;
      uint32_t header;
      const ZeroCopyBuffer::Accessor accessor(zcbuf_.get());
      memcpy(&header, accessor.FetchData(kFragmentHeaderSize, &scratch),
             sizeof(header));
      header = ntohl(header);
      const int32_t fragment_size =
          static_cast<int32_t>(header & ~kLastFragmentBit);
      // Checked on every header, in 64 bits, before any more of the
      // message is assembled: a peer cannot make us buffer beyond the
      // limit by splitting a message into many fragments.
      const int64_t message_size =
          (partial_msg_ ? partial_msg_->size() : 0) + int64_t{fragment_size};
      if (message_size > FLAGS_sunrpc_max_message_size) {
        owner_->terminate_reason_ = TerminateReason::kProtocolError;
        FORK_SAFE_LOG(ERROR)
            << "Sun RPC message size is too long: " << message_size;
        return nullptr;
      }
      remaining_fragment_body_ = fragment_size;
      last_msg_fragment_ = (header & kLastFragmentBit) != 0;
      zcbuf_->Erase(0, kFragmentHeaderSize);
      reading_fragment_header_ = false;
    }

    if (!partial_msg_) partial_msg_ = std::make_shared<ZeroCopyBuffer>();
    const int64_t take =
        std::min<int64_t>(remaining_fragment_body_, zcbuf_->size());
    if (take > 0) {
      AppendToMessage(take, &scratch);
      zcbuf_->Erase(0, take);
      remaining_fragment_body_ -= static_cast<int32_t>(take);
    }
    if (remaining_fragment_body_ > 0) return nullptr;

    reading_fragment_header_ = true;
    if (last_msg_fragment_) {
      ++total_;
      return std::move(partial_msg_);
    }
  }
}

void SunRpcConnection::ReadState::AppendToMessage(int64_t len,
                                                  std::string* scratch) {
  // Shared by reference, a piece costs a bucket and keeps the blocks it
  // lies in alive, whatever its size. A piece goes by reference when its
  // bytes are at least half of those blocks: the pieces of a large
  // message, and a small message's first piece read into pages of its own
  // size. A smaller piece (a small fragment, the little that one read
  // brought of a large message, a small message read into a large receive
  // block) is copied into the message's own pages instead, so that a peer
  // that splits a message into tiny fragments or trickles it in small
  // reads cannot make it hold a block per piece: a message holds at most
  // twice its bytes in shared blocks, plus the pages of its copies.
  // The first piece of a message read into pages goes by reference at any
  // size, as a page is as small as a copy's own.
  const int64_t blocks = zcbuf_->BlockBytesUnder(0, len);
  const bool own_pages =
      partial_msg_->size() == 0 && blocks <= FLAGS_zero_copy_buffer_page_size;
  if (own_pages || len * kMaxSharedBytesPerByte >= blocks) {
    partial_msg_->Append(*zcbuf_, 0, len);
    return;
  }
  const ZeroCopyBuffer::Accessor accessor(zcbuf_.get());
  partial_msg_->Append(accessor.FetchData(len, scratch), len);
}

// ---------------------------------------------------------------------------
// Sending

void SunRpcConnection::WriteState::Queue(ZeroCopyBuffer::PtrConst message) {
  CHECK(!writing_);
  CHECK(!zcbuf_ || zcbuf_->size() == 0);
  CHECK(message);
  zcbuf_ = std::make_shared<ZeroCopyBuffer>();
  int64_t offset = 0;
  do {
    const int64_t fragment_size =
        std::min(kMaxFragmentSize, message->size() - offset);
    const bool last = offset + fragment_size == message->size();
    const uint32_t header = htonl(static_cast<uint32_t>(fragment_size) |
                                  (last ? kLastFragmentBit : 0));
    // A block of its own for the 4 bytes (the string's storage); the
    // message's bytes follow by reference.
    zcbuf_->Append(std::string(reinterpret_cast<const char*>(&header),
                               sizeof(header)));
    if (fragment_size > 0) zcbuf_->Append(*message, offset, fragment_size);
    offset += fragment_size;
  } while (offset < message->size());
  writing_ = true;
}

void SunRpcConnection::WriteState::HandleEpollOut() {
  CHECK(writing_);
  CHECK(zcbuf_ && zcbuf_->size() > 0);
  const int sock = owner_->sock_;
  const std::pair<bool, int64_t> result = zcbuf_->WriteToSocket(sock);
  const int saved_errno = errno;

  zcbuf_->Erase(0, result.second);
  if (zcbuf_->size() == 0) {
    ++total_;
    writing_ = false;
    zcbuf_.reset();
  }
  if (result.first) {
    owner_->MaybeEnableQuickAck();
    return;
  }
  // A full socket: the rest goes at the next writable event.
  if (saved_errno == EAGAIN) return;

  writing_ = false;
  zcbuf_.reset();
  if (saved_errno == EPIPE) {
    owner_->terminate_reason_ = TerminateReason::kTerminatedByPeer;
    return;
  }
  if (saved_errno == ECONNRESET) {
    FORK_SAFE_LOG(WARNING) << "Connection reset by peer on socket " << sock;
    owner_->terminate_reason_ = TerminateReason::kResetByPeer;
    return;
  }
  FORK_SAFE_LOG(WARNING) << "Error writing to " << sock << ": "
                         << google::StrError(saved_errno);
  owner_->terminate_reason_ = TerminateReason::kSyscallError;
}

}  // namespace net
}  // namespace talvenor
