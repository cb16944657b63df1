/*
 * Tests SunRpcConnection with the test acting as the peer on the other end of a non-blocking local
 * socket pair, plus TCP loopback and free-standing cases. SetUp sets the message limit to kLimit,
 * and Reopen builds a fresh connection after a test changes a flag or pool_, because the send
 * buffer flag and the pool are used when the connection is built. Close marks a still-live
 * connection kShuttingDown before destroying it, as the destructor requires. Receive tests cover
 * reassembly, the limit, buffering and the memory a message holds; send tests cover framing,
 * partial writes and a vanished peer; the rest cover the handle, closing, reason texts and flag
 * ranges.
 */
#include "open_util/net/sunrpc_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/zero_copy_buffer_for_test.h"
#include "open_util/net/sunrpc_for_test.h"

namespace talvenor {
namespace net {
namespace {

using Reason = SunRpcConnection::TerminateReason;
using ReadState = SunRpcConnection::ReadState;

constexpr int32_t kLimit = 64 * 1024;  // The smallest allowed message limit.

// One record-marking fragment: header and body.
std::string Fragment(const std::string& body, bool last) {
  // The length fills bits 0-30 and bit 31 marks the last fragment; htonl puts it in network order,
  // so "hello" as a last fragment becomes 80 00 00 05 followed by the body, as FramesMessages
  // expects.
  const uint32_t header =
      htonl(static_cast<uint32_t>(body.size()) | (last ? 0x80000000u : 0));
  return std::string(reinterpret_cast<const char*>(&header), 4) + body;
}

std::string Contents(const ZeroCopyBuffer& zcbuf) {
  // The string is sized first so the copy fills it in place.
  std::string bytes(zcbuf.size(), '\0');
  zcbuf.CopyToBuffer(&bytes[0]);
  return bytes;
}

void WaitFor(int fd, int16_t events) {
  pollfd pfd = {fd, events, 0};
  // Exactly one descriptor must be ready; a timeout (0) or an error (-1) fails the test instead of
  // hanging. Being an ASSERT in a void helper, a failure returns only from this helper, not from
  // its caller.
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "socket not ready within 10 s";
}

// A connection over one end of a non-blocking local stream socket pair; the
// test plays the peer on the other end.
class SunRpcConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    FLAGS_sunrpc_max_message_size = kLimit;
    Open();
  }

  void TearDown() override {
    Close();
    // peer_ is -1 when a test has closed the peer itself, so it is not closed twice.
    if (peer_ >= 0) close(peer_);
  }

  void Open() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    handle_ = std::make_shared<TcpConnectionHandle>(1, TcpEndpoint(),
                                                    TcpEndpoint());
    // The connection owns fds[0] from here on; handle_ keeps its own reference so tests can see
    // the handle after the connection is gone.
    conn_ = std::make_unique<SunRpcConnection>(fds[0], handle_, pool_);
    peer_ = fds[1];
  }

  // A fresh connection and peer, after the flags of the test are set.
  void Reopen() {
    Close();
    if (peer_ >= 0) close(peer_);
    Open();
  }

  void Close() {
    if (!conn_) return;
    // A reason the connection or the test has already set, such as kProtocolError or
    // kTerminatedByPeer, is left as it is.
    if (conn_->terminate_reason() == Reason::kLive) {
      conn_->set_terminate_reason(Reason::kShuttingDown);
    }
    conn_.reset();
  }

  void PeerWrite(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(peer_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        // A full socket buffer makes write fail with EAGAIN, and any other error fails the test.
        // The wait does not read the connection's side, so the bytes written before the next read
        // must fit in the socket's buffers.
        ASSERT_EQ(errno, EAGAIN);
        WaitFor(peer_, POLLOUT);
      } else {
        done += n;
      }
    }
  }

  // What the peer can read now.
  std::string PeerReadAvailable() {
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = read(peer_, chunk, sizeof(chunk))) > 0) bytes.append(chunk, n);
    return bytes;
  }

  // One HandleEpollIn, its messages as strings.
  std::vector<std::string> ReadOnce() {
    std::vector<std::string> messages;
    // The messages are copied to strings and the returned buffers are dropped at the end of the
    // loop, which releases any pool blocks they shared; ReadsIntoThePoolsBlocksAgain relies on
    // this.
    for (const ZeroCopyBuffer::Ptr& message :
         conn_->mutable_read_state()->HandleEpollIn()) {
      messages.push_back(Contents(*message));
    }
    return messages;
  }

  gflags::FlagSaver flag_saver_;
  // The connection's receive pool (Open); null: fresh pages.
  std::shared_ptr<BufferPool> pool_;
  TcpConnectionHandle::Ptr handle_;
  std::unique_ptr<SunRpcConnection> conn_;
  int peer_ = -1;
};

TEST_F(SunRpcConnectionTest, ReadsRecordMarkedMessages) {
  const std::string at_limit(kLimit, 'x');
  // The limit counts a whole message across fragments: 65535 + 1 bytes is exactly kLimit and is
  // accepted, while 65536 + 1 = 65537 is refused at the second header, so that message is never
  // handed out.
  const struct {
    const char* name;
    std::string wire;
    std::vector<std::string> messages;
    Reason::Type reason;
    const char* error_line;  // nullptr: none
  } kCases[] = {
      {"three fragments",
       Fragment("abc", false) + Fragment("defg", false) + Fragment("hi", true),
       {"abcdefghi"},
       Reason::kLive,
       nullptr},
      {"empty fragment first", Fragment("", false) + Fragment("abc", true),
       {"abc"},
       Reason::kLive,
       nullptr},
      {"empty fragment in the middle",
       Fragment("ab", false) + Fragment("", false) + Fragment("c", true),
       {"abc"},
       Reason::kLive,
       nullptr},
      {"empty fragment last", Fragment("abc", false) + Fragment("", true),
       {"abc"},
       Reason::kLive,
       nullptr},
      {"empty message", Fragment("", true), {""}, Reason::kLive, nullptr},
      {"two messages in one read",
       Fragment("one", true) + Fragment("two", true),
       {"one", "two"},
       Reason::kLive,
       nullptr},
      {"exactly the limit", Fragment(at_limit, true),
       {at_limit},
       Reason::kLive,
       nullptr},
      {"exactly the limit in two fragments",
       Fragment(at_limit.substr(1), false) + Fragment("y", true),
       {at_limit.substr(1) + "y"},
       Reason::kLive,
       nullptr},
      {"one byte over after a complete message",
       Fragment("ok", true) + Fragment(at_limit + "x", true),
       {"ok"},
       Reason::kProtocolError,
       "Sun RPC message size is too long: 65537"},
      {"one byte over in a later fragment",
       Fragment(at_limit, false) + Fragment("y", true),
       {},
       Reason::kProtocolError,
       "Sun RPC message size is too long: 65537"},
      // Only the header arrives: refused before any body is buffered.
      {"largest fragment header", std::string("\xff\xff\xff\xff", 4),
       {},
       Reason::kProtocolError,
       "Sun RPC message size is too long: 2147483647"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, so total, first bytes and a terminated state do not carry over
    // from an earlier case.
    Reopen();
    ScopedLogCapture log;
    PeerWrite(c.wire);
    // Everything waiting is read at once, so one call returns it all.
    EXPECT_EQ(ReadOnce(), c.messages);
    EXPECT_EQ(conn_->terminate_reason(), c.reason);
    EXPECT_EQ(conn_->read_state().total(),
              static_cast<int64_t>(c.messages.size()));
    if (c.error_line != nullptr) {
      // Each refused message logs its error line exactly once.
      EXPECT_EQ(log.Count(google::GLOG_ERROR, c.error_line), 1);
      // A finished connection yields nothing more.
      PeerWrite(Fragment("late", true));
      EXPECT_TRUE(ReadOnce().empty());
    } else {
      EXPECT_TRUE(log.Lines(google::GLOG_ERROR).empty());
    }
  }
}

// The same messages whatever the boundaries at which bytes arrive.
TEST_F(SunRpcConnectionTest, ReassemblesAcrossEverySplit) {
  const std::string wire =
      Fragment("abc", false) + Fragment("", false) + Fragment("defgh", true) +
      Fragment("", true) + Fragment("ijklmnop", true);
  const std::vector<std::string> expected = {"abcdefgh", "", "ijklmnop"};
  // Every cut of the 36-byte wire: 0 and 36 put it all in one read, and the others fall inside a
  // header, inside a body or between fragments.
  for (size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    Reopen();
    // At split 0 nothing is written, so the first read finds the socket empty and must still leave
    // the connection live.
    PeerWrite(wire.substr(0, split));
    std::vector<std::string> messages = ReadOnce();
    PeerWrite(wire.substr(split));
    for (std::string& message : ReadOnce()) messages.push_back(message);
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(conn_->read_state().total(), 3);
    EXPECT_EQ(conn_->terminate_reason(), Reason::kLive);
  }

  // One byte at a time.
  Reopen();
  std::vector<std::string> messages;
  // One read per byte, so each 4-byte header arrives in four pieces.
  for (char byte : wire) {
    PeerWrite(std::string(1, byte));
    for (std::string& message : ReadOnce()) messages.push_back(message);
  }
  EXPECT_EQ(messages, expected);
}

// A limit on the messages taken leaves the rest buffered, complete or not,
// for FetchBuffered, which does not read the socket.
TEST_F(SunRpcConnectionTest, TakesAtMostTheMessagesAsked) {
  ReadState* read_state = conn_->mutable_read_state();
  // Two complete messages and the first fragment of a third arrive in one read.
  PeerWrite(Fragment("one", true) + Fragment("two", true) +
            Fragment("thr", false));
  // With a limit of one, "two" stays buffered complete and "thr" stays partial.
  std::vector<ZeroCopyBuffer::Ptr> messages = read_state->HandleEpollIn(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Contents(*messages[0]), "one");
  EXPECT_TRUE(read_state->maybe_buffered());
  EXPECT_EQ(read_state->total(), 1);

  // Arrives, but stays in the socket until the next HandleEpollIn.
  PeerWrite(Fragment("ee", true));
  // Asking for five returns only "two": "thr" is incomplete, and its last fragment is still in the
  // socket.
  messages = read_state->FetchBuffered(5);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Contents(*messages[0]), "two");
  // Fewer than asked came out, so nothing complete is left buffered.
  EXPECT_FALSE(read_state->maybe_buffered());
  EXPECT_TRUE(read_state->FetchBuffered(5).empty());

  // This read brings the last fragment, so "thr" + "ee" completes as "three".
  EXPECT_EQ(ReadOnce(), std::vector<std::string>{"three"});
  EXPECT_FALSE(read_state->maybe_buffered());
  EXPECT_EQ(read_state->total(), 3);
}

// However finely the peer cuts a message, into tiny fragments or into tiny
// reads, it arrives whole and holds memory within a small multiple of its
// size, not a bucket and a read page per piece; also when the socket is
// read into receive blocks far larger than the pieces (a client's pool).
TEST_F(SunRpcConnectionTest, TinyPiecesKeepMessageMemoryBounded) {
  std::string large(48 << 10, '\0');  // within kLimit
  // A pattern of period 251 instead of one repeated byte, so a piece that is misplaced or
  // duplicated changes the contents.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  const std::string small = large.substr(0, 8 << 10);
  const int64_t page = FLAGS_zero_copy_buffer_page_size;
  const struct {
    const char* name;
    std::string message;
    std::string wire;
    size_t write_size;  // bytes the peer writes before each read
  } kCases[] = {
      {"one-byte fragments, many per read", large,
       FrameInFragments(large, 1), 64 << 10},
      {"one-byte fragments, one per read", small, FrameInFragments(small, 1),
       5},
      {"one fragment, one byte per read", small, FrameForTest(small), 1},
      {"one fragment, a page per read", large, FrameForTest(large),
       static_cast<size_t>(page)},
  };
  // Each case runs twice: once into fresh pages (0) and once into a pool of 256 KiB blocks, far
  // larger than any piece, where keeping a reference to a block per piece would hold many times
  // the message.
  for (const int64_t receive_block : {int64_t{0}, int64_t{256} << 10}) {
    pool_ = receive_block > 0 ? std::make_shared<BufferPool>(receive_block, 4)
                              : nullptr;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (pool_ ? ", pooled" : ""));
      Reopen();
      std::vector<ZeroCopyBuffer::Ptr> messages;
      // The connection reads right after each write, so each HandleEpollIn sees at most write_size
      // new bytes; "one byte per read" makes one read per wire byte.
      for (size_t at = 0; at < c.wire.size(); at += c.write_size) {
        PeerWrite(c.wire.substr(at, c.write_size));
        for (ZeroCopyBuffer::Ptr& message :
             conn_->mutable_read_state()->HandleEpollIn()) {
          messages.push_back(std::move(message));
        }
      }
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(Contents(*messages[0]), c.message);
      const int64_t size = static_cast<int64_t>(c.message.size());
      // Twice the message plus four pages of FLAGS_zero_copy_buffer_page_size, however many pieces
      // the message arrived in.
      EXPECT_LE(HeldBytesBound(*messages[0]), 2 * size + 4 * page)
          << messages[0]->num_contiguous_buffers() << " buckets";
    }
  }
}

TEST_F(SunRpcConnectionTest, ReadsIntoThePoolsBlocksAgain) {
  // Blocks of 4096 bytes, so each 10000-byte message spans several of them.
  pool_ = std::make_shared<BufferPool>(4096, 64);
  Reopen();
  const std::string large(10000, 'L');
  // The same payload once as one fragment and once split in two, with a small message between
  // them.
  const std::string wire = Fragment(large, true) + Fragment("small", true) +
                           Fragment(large.substr(0, 5000), false) +
                           Fragment(large.substr(5000), true);
  int64_t made = 0;
  // The blocks made in the first round must be enough for the later ones, so once every message is
  // released the count made stays unchanged.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PeerWrite(wire);
    EXPECT_EQ(ReadOnce(),
              (std::vector<std::string>{large, "small", large}));
    // Every block is back once the messages are gone.
    EXPECT_EQ(pool_->idle_count(), pool_->blocks_made());
    if (round == 0) {
      made = pool_->blocks_made();
      EXPECT_GT(made, 0);
    } else {
      EXPECT_EQ(pool_->blocks_made(), made);
    }
  }
  EXPECT_EQ(conn_->terminate_reason(), Reason::kLive);
}

TEST_F(SunRpcConnectionTest, PeerClosedOnRead) {
  // With nothing waiting, or with a message half received.
  for (const std::string& pending : {std::string(), Fragment("abc", false)}) {
    Reopen();
    PeerWrite(pending);
    EXPECT_TRUE(ReadOnce().empty());
    EXPECT_EQ(conn_->terminate_reason(), Reason::kLive);
    // Closing the peer makes the next read return end of file; a half-received message is dropped,
    // so nothing comes out.
    close(peer_);
    peer_ = -1;
    EXPECT_TRUE(ReadOnce().empty());
    EXPECT_EQ(conn_->terminate_reason(), Reason::kTerminatedByPeer);
  }
}

// The first bytes of the connection are kept as they came, record marks
// and all, across reads, and only the first kFirstBytesKept of them;
// messages are read as ever.
TEST_F(SunRpcConnectionTest, KeepsTheConnectionsFirstBytes) {
  // The stream is 19 bytes, and the 16 kept are the first fragment (12 bytes) and the second
  // fragment's header, ending before "xyz".
  const std::string stream = Fragment("abcdefgh", true) + Fragment("xyz", true);
  // Three bytes, part of a header, are kept even though no message is complete.
  PeerWrite(stream.substr(0, 3));
  EXPECT_TRUE(ReadOnce().empty());
  EXPECT_EQ(conn_->read_state().first_bytes(), stream.substr(0, 3));
  PeerWrite(stream.substr(3));
  EXPECT_EQ(ReadOnce(), (std::vector<std::string>{"abcdefgh", "xyz"}));
  EXPECT_EQ(conn_->read_state().first_bytes(),
            stream.substr(0, SunRpcConnection::ReadState::kFirstBytesKept));
  // Later bytes leave the kept prefix unchanged.
  PeerWrite(Fragment("later", true));
  EXPECT_EQ(ReadOnce(), std::vector<std::string>{"later"});
  EXPECT_EQ(conn_->read_state().first_bytes(),
            stream.substr(0, SunRpcConnection::ReadState::kFirstBytesKept));
}

TEST_F(SunRpcConnectionTest, FramesMessages) {
  const struct {
    std::string message;
    std::string wire;
  } kCases[] = {
      {"", std::string("\x80\x00\x00\x00", 4)},
      {"hello", std::string("\x80\x00\x00\x05", 4) + "hello"},
  };
  int64_t total = 0;
  for (const auto& c : kCases) {
    auto message = std::make_shared<ZeroCopyBuffer>();
    message->Append(c.message);
    SunRpcConnection::WriteState* write_state = conn_->mutable_write_state();
    // Queue writes nothing, so writing() stays true until HandleEpollOut; a local socket takes
    // these few bytes in one call.
    write_state->Queue(message);
    EXPECT_TRUE(write_state->writing());
    write_state->HandleEpollOut();
    EXPECT_FALSE(write_state->writing());
    EXPECT_EQ(write_state->total(), ++total);
    EXPECT_EQ(PeerReadAvailable(), c.wire);
    // The caller's message is untouched.
    EXPECT_EQ(Contents(*message), c.message);
  }
  EXPECT_EQ(conn_->terminate_reason(), Reason::kLive);
}

// A peer that reads nothing: the message stays queued until later writable
// events finish it.
TEST_F(SunRpcConnectionTest, SlowPeerKeepsWriting) {
  // The flag is used when the connection is built, hence the Reopen that follows.
  FLAGS_sunrpc_connection_send_buffer_size = 8192;
  Reopen();
  int sndbuf = 0;
  socklen_t len = sizeof(sndbuf);
  ASSERT_EQ(getsockopt(conn_->sock(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len),
            0);
  EXPECT_EQ(sndbuf, 8192);  // Half of it set, doubled by the kernel.

  // 1 MiB is far larger than the 8192-byte send buffer, so the first HandleEpollOut stops short.
  const std::string body(1 << 20, 'm');
  auto message = std::make_shared<ZeroCopyBuffer>();
  message->Append(body);
  SunRpcConnection::WriteState* write_state = conn_->mutable_write_state();
  write_state->Queue(message);
  write_state->HandleEpollOut();
  EXPECT_TRUE(write_state->writing());
  write_state->HandleEpollOut();  // Still full.
  EXPECT_TRUE(write_state->writing());
  EXPECT_EQ(write_state->total(), 0);
  EXPECT_EQ(conn_->terminate_reason(), Reason::kLive);

  std::string received;
  // Drains the peer and lets the connection write more, in turn, until the whole framed message is
  // out.
  while (write_state->writing()) {
    WaitFor(peer_, POLLIN);
    received += PeerReadAvailable();
    WaitFor(conn_->sock(), POLLOUT);
    write_state->HandleEpollOut();
  }
  received += PeerReadAvailable();
  EXPECT_EQ(write_state->total(), 1);
  // Comparing with == inside EXPECT_TRUE reports a mismatch without printing the megabyte strings.
  EXPECT_TRUE(received == Fragment(body, true));
  EXPECT_EQ(conn_->terminate_reason(), Reason::kLive);
}

// The write side of a connection whose peer has gone ends it as terminated
// by the peer. Run in a child process with SIGPIPE at its default
// disposition, which would end it if the write raised the signal.
TEST_F(SunRpcConnectionTest, PeerClosedOnWrite) {
  // With the peer closed before anything is written, the first write fails.
  close(peer_);
  peer_ = -1;
  // The message counts as not written: total() stays 0 and writing() turns false.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        auto message = std::make_shared<ZeroCopyBuffer>();
        message->Append(std::string("x"));
        conn_->mutable_write_state()->Queue(message);
        conn_->mutable_write_state()->HandleEpollOut();
        const bool ok =
            conn_->terminate_reason() == Reason::kTerminatedByPeer &&
            !conn_->write_state().writing() &&
            conn_->write_state().total() == 0;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SunRpcConnectionTest, DestroyedConnectionLeavesHandleNotLive) {
  // This reference keeps the handle alive after the connection is destroyed.
  TcpConnectionHandle::PtrConst held = conn_->tcp_conn_handle();
  EXPECT_EQ(held, handle_);
  EXPECT_TRUE(held->is_live());
  const int sock = conn_->sock();
  Close();
  EXPECT_FALSE(held->is_live());
  EXPECT_EQ(fcntl(sock, F_GETFD), -1);  // The socket is closed.
}

// Completions on other threads read the handle while the owner's thread
// destroys the connection.
TEST_F(SunRpcConnectionTest, HandleReadWhileConnectionIsDestroyed) {
  // Many rounds give the reader thread many chances to call is_live while the destructor runs.
  for (int round = 0; round < 200; ++round) {
    Reopen();
    TcpConnectionHandle::PtrConst held = conn_->tcp_conn_handle();
    std::atomic<bool> started{false};
    std::thread reader([&] {
      started.store(true);
      while (held->is_live()) std::this_thread::yield();
    });
    // Spins until the reader has started, so that Close overlaps its loop.
    while (!started.load()) {
    }
    Close();
    reader.join();
    EXPECT_FALSE(held->is_live());
  }
}

// A close that fails is logged once; the process goes on.
TEST_F(SunRpcConnectionTest, FailingCloseIsLoggedNotFatal) {
  // A descriptor number that is not open.
  int unused = 1000;
  while (fcntl(unused, F_GETFD) != -1) ++unused;
  // The capture starts before the connection is built, so the destructor's error line is caught.
  ScopedLogCapture log;
  auto handle =
      std::make_shared<TcpConnectionHandle>(2, TcpEndpoint(), TcpEndpoint());
  {
    // The socket options also fail on this descriptor and are logged; only the close line is
    // counted, so those lines do not affect the result.
    SunRpcConnection conn(unused, handle);
    conn.set_terminate_reason(Reason::kShuttingDown);
  }
  EXPECT_FALSE(handle->is_live());
  int closing_lines = 0;
  for (const std::string& line : log.Lines(google::GLOG_ERROR)) {
    closing_lines +=
        line.find("Closing socket " + std::to_string(unused) + " failed") !=
        std::string::npos;
  }
  EXPECT_EQ(closing_lines, 1);
}

TEST(SunRpcConnectionStateTest, TerminateReasonTexts) {
  const char* const kTexts[] = {
      "Is live",        "Terminated by peer", "Idle too long",
      "Shutting down",  "Protocol error",     "Connection refused",
      "Connection timeout", "System call error", "Peer speaks HTTP/2",
      "Peer speaks TLS", "Reset by peer"};
  // Values 0 to 10 in enum order; 11 is the first value outside the enum.
  for (int reason = 0; reason < 11; ++reason) {
    EXPECT_STREQ(Reason::ToString(static_cast<Reason::Type>(reason)),
                 kTexts[reason]);
  }
  EXPECT_DEATH(Reason::ToString(static_cast<Reason::Type>(11)),
               "Unknown reason 11");
}

TEST(SunRpcConnectionStateTest, FlagRanges) {
  gflags::FlagSaver flag_saver;
  const struct {
    const char* flag;
    const char* value;
    bool accepted;
  } kCases[] = {
      {"sunrpc_max_message_size", "65536", true},
      {"sunrpc_max_message_size", "1073741824", true},
      {"sunrpc_max_message_size", "65535", false},
      {"sunrpc_max_message_size", "1073741825", false},
      {"sunrpc_max_message_size", "0", false},
      {"sunrpc_max_message_size", "-1", false},
      {"sunrpc_connection_send_buffer_size", "0", true},
      {"sunrpc_connection_send_buffer_size", "1073741824", true},
      {"sunrpc_connection_send_buffer_size", "-1", false},
      {"sunrpc_connection_send_buffer_size", "1073741825", false},
  };
  for (const auto& c : kCases) {
    // SetCommandLineOption returns an empty string when it refuses a value; 65535, 1073741825 and
    // -1 lie just outside the ranges the header gives.
    EXPECT_EQ(!gflags::SetCommandLineOption(c.flag, c.value).empty(),
              c.accepted)
        << c.flag << "=" << c.value;
  }
}

TEST(SunRpcConnectionDeathTest, DestroyingALiveConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  // A connection left at kLive dies in its destructor with the check's text. The death happens in
  // a child, so the descriptors are still open here and are closed below.
  EXPECT_DEATH(
      {
        SunRpcConnection conn(fds[0], std::make_shared<TcpConnectionHandle>(
                                          1, TcpEndpoint(), TcpEndpoint()));
      },
      "terminate_reason_ != TerminateReason::kLive");
  close(fds[0]);
  close(fds[1]);
}

// Over TCP on the loopback address: the socket options are set, and a
// message goes from one connection to the other without a warning.
TEST(SunRpcConnectionTcpTest, OptionsAndRoundTrip) {
  gflags::FlagSaver flag_saver;
  FLAGS_sunrpc_connection_send_buffer_size = 1 << 17;
  // The listener and client stay blocking so that bind, listen and connect finish at once; the
  // client becomes non-blocking after connecting, and the accepted socket through accept4.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname reads
  // back for connect.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  const int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(server, 0);
  close(listener);
  ASSERT_EQ(fcntl(client, F_SETFL, O_NONBLOCK), 0);

  ScopedLogCapture log;
  auto make_handle = [] {
    return std::make_shared<TcpConnectionHandle>(3, TcpEndpoint(),
                                                 TcpEndpoint());
  };
  SunRpcConnection sender(client, make_handle());
  SunRpcConnection receiver(server, make_handle());
  const struct {
    int level;
    int name;
  } kSetOptions[] = {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_NODELAY}};
  // Keepalives and no Nagle delay must be on after the constructor; TCP_QUICKACK is not checked
  // because Linux clears it.
  for (const auto& option : kSetOptions) {
    int value = 0;
    len = sizeof(value);
    ASSERT_EQ(getsockopt(client, option.level, option.name, &value, &len), 0);
    EXPECT_NE(value, 0);
  }
  int sndbuf = 0;
  len = sizeof(sndbuf);
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  // The send buffer size reads back equal to the flag, as on the local pair.
  EXPECT_EQ(sndbuf, 1 << 17);

  const std::string body = "a call over TCP";
  auto message = std::make_shared<ZeroCopyBuffer>();
  message->Append(body);
  sender.mutable_write_state()->Queue(message);
  while (sender.write_state().writing()) {
    WaitFor(client, POLLOUT);
    sender.mutable_write_state()->HandleEpollOut();
  }
  std::vector<ZeroCopyBuffer::Ptr> received;
  // The loop also stops if the receiver has terminated, so a failure ends in the size assertion
  // instead of waiting again.
  while (received.empty() &&
         receiver.terminate_reason() == Reason::kLive) {
    WaitFor(server, POLLIN);
    received = receiver.mutable_read_state()->HandleEpollIn();
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Contents(*received[0]), body);
  // Setting the TCP options on a real TCP socket logs neither a warning nor an error.
  EXPECT_TRUE(log.Lines(google::GLOG_WARNING).empty());
  EXPECT_TRUE(log.Lines(google::GLOG_ERROR).empty());
  // Both connections leave kLive so their destructors may run.
  sender.set_terminate_reason(Reason::kShuttingDown);
  receiver.set_terminate_reason(Reason::kShuttingDown);
}

}  // namespace
}  // namespace net
}  // namespace talvenor
